// Flashing a 64 KiB application image through the installer, against a device on the
// in-process bus that acknowledges every block at once: the host's time per flash block
// (CRVDevice::FlashImage), and a whole velarv-flash run (open, versions, schedule, flash,
// versions after). The fixed pauses go through the sleep hook and take no time.
//
// BM_FlashModel64K flashes into the firmware model, with and without its state directory,
// while another client of the same hub asks a second device for its hardware/software answer
// in a loop: per_block is the host's time per flash block, other_max_us and other_mean_us how
// long that other client's round trips took meanwhile (what the flash made it wait).
#include "devlink/rv_device.h"
#include "flash_tool.h"
#include "one_device_bench.h"
#include "os/device_bus.h"
#include "os/time.h"
#include "sim/firmware.h"
#include "sim/virtual_bus.h"
#include "simfw/image.h"
#include "simfw/virtual_firmware.h"
#include "updater/update_wizard.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kImageBytes = 64 * 1024;

// A bootloader 02.10 with installer 01.06 in flash: GetHwSwInfo, GetInfoBlock, LoadInstaller,
// Reset, and every flash block acknowledged at once. Frames use the two-byte length.
class AckFirmware final : public sim::Firmware {
public:
    void OnHostFrame(sim::DeviceLink& link, std::span<const std::uint8_t> frame) override {
        static const std::uint8_t ack[6] = {0x06, 0x00, 0x03, 0x00, 0x00, 0x00};
        if (frame.size() < 3)
            return;
        switch (frame[2]) {
        case 0x03:
            link.SendToHost(ack);
            break;
        case 0x00: {
            std::uint8_t answer[22] = {22,  0, 0,   0,   29,  0, '0', '0',  '0',  '5',  '1',
                                       '2', 0, 'V', 'R', 'V', 0, 0,   0xFE, 0x01, 0x0A, 0x02};
            if (m_installer) {
                answer[18] = 0xFD;
                answer[20] = 0x06;
                answer[21] = 0x01;
            }
            link.SendToHost(answer);
            break;
        }
        case 0x05:
            m_installer = true;
            break;
        case 0x07: {
            const std::uint8_t index = frame.size() > 3 ? frame[3] : 0;
            static const std::uint8_t boot[] = {11,  0,   0x07, 0xFE, 0x01, '0',
                                                '2', '.', '1',  '0',  0};
            static const std::uint8_t inst[] = {11,  0,   0x07, 0xFD, 0x01, '0',
                                                '1', '.', '0',  '6',  0};
            static const std::uint8_t empty[] = {6, 0, 0x07, 0xFF, 0xFF, 0};
            if (index == 0)
                link.SendToHost(boot);
            else if (index == 1)
                link.SendToHost(inst);
            else
                link.SendToHost(empty);
            break;
        }
        case 0xF0:
            m_installer = false;
            break;
        default:
            break;
        }
    }

private:
    bool m_installer = false;
};

// The image (header line "0107" "03.01", then 64 KiB) and a configuration naming it.
const std::filesystem::path& WorkDir() {
    static const std::filesystem::path dir = [] {
        std::filesystem::path d = std::filesystem::temp_directory_path() / "velarv-bench-flash";
        std::filesystem::create_directories(d);
        std::FILE* out = std::fopen((d / "app.bin").string().c_str(), "wb");
        if (out == nullptr)
            std::abort();
        std::fputs("010703.01\n", out);
        std::vector<unsigned char> bytes(kImageBytes);
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<unsigned char>(i * 7);
        std::fwrite(bytes.data(), 1, bytes.size(), out);
        std::fclose(out);
        out = std::fopen((d / "update.cfg").string().c_str(), "w");
        if (out == nullptr)
            std::abort();
        std::fprintf(out, ":A:%s\n", (d / "app.bin").string().c_str());
        std::fclose(out);
        return d;
    }();
    return dir;
}

using Bench = OneDeviceBench<AckFirmware>;

void Report(benchmark::State& state, std::uint32_t blocks) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * blocks);
    state.counters["blocks"] = blocks;
    state.counters["per_block"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * blocks,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_FlashImage64K(benchmark::State& state) {
    Bench bench;
    const std::string path = (WorkDir() / "app.bin").string();
    const std::uint32_t blocks = CUpdateWizard::FlashBlockCount(path.c_str());
    CRVUpdateDevice device;
    if (!device.Open(CUsbDevice::kTypeMaskUpdateTool, 0) || !device.CreateEvents()) {
        state.SkipWithError("device not opened");
        return;
    }
    for (auto _ : state) {
        CVelaRvFirmware image(path.c_str(), 'A');
        if (image.ReadVersion() != 1 || device.FlashImage(image) != 1) {
            state.SkipWithError("flash failed");
            break;
        }
    }
    Report(state, blocks);
}
BENCHMARK(BM_FlashImage64K)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VelarvFlash64K(benchmark::State& state) {
    Bench bench;
    const std::string config = (WorkDir() / "update.cfg").string();
    const std::uint32_t blocks =
        CUpdateWizard::FlashBlockCount((WorkDir() / "app.bin").string().c_str());
    std::FILE* sink = std::tmpfile();
    std::vector<std::string> args = {"velarv-flash", "--config", config, "--yes"};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    for (auto _ : state) {
        std::rewind(sink);
        if (RunFlashTool(static_cast<int>(argv.size()), argv.data(), sink, sink, nullptr, false) !=
            FLASH_EXIT_OK) {
            state.SkipWithError("velarv-flash failed");
            break;
        }
    }
    std::fclose(sink);
    Report(state, blocks);
}
BENCHMARK(BM_VelarvFlash64K)->Unit(benchmark::kMillisecond)->UseRealTime();

// A sound application image of 64 KiB for the model (it checks the descriptor), as a binary
// image file with its header line.
const std::string& ModelImagePath() {
    static const std::string path = [] {
        const auto file = WorkDir() / "model_app.bin";
        std::FILE* out = std::fopen(file.string().c_str(), "wb");
        if (out == nullptr)
            std::abort();
        std::fputs("010703.01\n", out);
        const auto image = simfw::BuildImage(0x0107, 0x0301, "APP", kImageBytes, 5);
        std::fwrite(image.data(), 1, image.size(), out);
        std::fclose(out);
        return file.string();
    }();
    return path;
}

// Two devices with the firmware model on one hub: 000512 is flashed (its flash kept in a
// state directory when asked), 000513 serves the other client.
struct ModelRig {
    explicit ModelRig(bool stateDir) {
        hub = std::make_shared<sim::Hub>();
        bus = sim::VirtualBus::Create(hub);
        simfw::Settings settings;
        if (stateDir) {
            dir = std::filesystem::temp_directory_path() /
                  ("velarv-bench-state-" + std::to_string(std::random_device{}()));
            settings.stateDir = dir.string();
        }
        if (!bus->Plug("pid=0x09,serial=000512",
                       std::make_shared<simfw::VirtualFirmware>(hub, "000512", settings)) ||
            !bus->Plug("pid=0x09,serial=000513",
                       std::make_shared<simfw::VirtualFirmware>(hub, "000513")))
            std::abort();
        os::SetSystemDeviceBus(bus);
        os::SetSleepHook([](std::uint32_t) {});
    }
    ~ModelRig() {
        os::SetSleepHook({});
        os::SetSystemDeviceBus(nullptr);
        if (!dir.empty())
            std::filesystem::remove_all(dir);
    }
    std::shared_ptr<sim::Hub> hub;
    std::shared_ptr<sim::VirtualBus> bus;
    std::filesystem::path dir;
};

// Hardware/software requests to device 000513 in a loop; the time of each round trip.
class OtherClient {
public:
    explicit OtherClient(sim::VirtualBus& bus) {
        std::uint32_t error = 0;
        for (const auto& d : bus.ListInterfaces(os::kGuidInterfaceGen2))
            if (d.path.find("#000513#") != std::string::npos)
                m_port = bus.Open(d.path, 0, &error);
        if (!m_port)
            std::abort();
        m_thread = std::thread([this] { Run(); });
    }
    ~OtherClient() {
        m_stop = true;
        m_thread.join();
    }
    // Longest and mean round trip in microseconds since the last call.
    void Take(double& maxUs, double& meanUs) {
        std::lock_guard lock(m_mutex);
        maxUs = m_maxUs;
        meanUs = m_count ? m_sumUs / static_cast<double>(m_count) : 0;
        m_maxUs = m_sumUs = 0;
        m_count = 0;
    }

private:
    void Run() {
        static const std::uint8_t request[] = {0x04, 0x00, 0x00, 0xFC};
        std::uint8_t answer[64];
        while (!m_stop) {
            const auto start = std::chrono::steady_clock::now();
            std::uint32_t n = 0, got = 0;
            if (m_port->Write(request, sizeof request, &n) != 0)
                std::abort();
            while (got < 22 && !m_stop) {
                if (m_port->Read(answer, sizeof answer, &n) != 0)
                    std::abort();
                got += n;
            }
            const double us =
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                    .count();
            std::lock_guard lock(m_mutex);
            m_maxUs = std::max(m_maxUs, us);
            m_sumUs += us;
            ++m_count;
        }
    }

    std::unique_ptr<os::DevicePort> m_port;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    double m_maxUs = 0, m_sumUs = 0;
    std::uint64_t m_count = 0;
};

void BM_FlashModel64K(benchmark::State& state) {
    ModelRig rig(state.range(0) != 0);
    const std::string& path = ModelImagePath();
    const std::uint32_t blocks = CUpdateWizard::FlashBlockCount(path.c_str());
    CRVUpdateDevice device;
    if (!device.Open(CUsbDevice::kTypeMaskUpdateTool, 0) || !device.CreateEvents()) {
        state.SkipWithError("device not opened");
        return;
    }
    OtherClient other(*rig.bus);
    double maxUs = 0, sumMean = 0, mean = 0, peak = 0;
    other.Take(peak, mean); // what came before the flash does not count
    for (auto _ : state) {
        CVelaRvFirmware image(path.c_str(), 'A');
        if (image.ReadVersion() != 1 || device.FlashImage(image) != 1) {
            state.SkipWithError("flash failed");
            break;
        }
        other.Take(peak, mean);
        maxUs = std::max(maxUs, peak);
        sumMean += mean;
    }
    Report(state, blocks);
    state.counters["other_max_us"] = maxUs;
    state.counters["other_mean_us"] =
        state.iterations() ? sumMean / static_cast<double>(state.iterations()) : 0;
}
BENCHMARK(BM_FlashModel64K)
    ->ArgName("state_dir")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
