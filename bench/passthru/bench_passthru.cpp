// llusbrv's raw block path and bring-up, device on the in-process bus.
//
// Round trip: Write of one block, then Read until it is back from the loopback firmware;
// p50 and p99 per block. Write: blocks of 64 bytes and 4 KiB (the loopback's echoes are read
// away outside the timing). Each beside the same through a device-bus port opened directly,
// so the layer's own cost shows as the ratio (the port registers a data event, as Init does). Bring-up: Init of a device with bootloader and
// installer only, which flashes the PassThru firmware (pauses skipped by the sleep hook:
// host cost only), with the host's time per flashed block.
#include "comm.h"
#include "llusbrv/llusbrv.h"
#include "registry_fixture.h"

#include "devlink/rv_flash.h"
#include "os/device_bus.h"
#include "os/time.h"
#include "sim/virtual_bus.h"
#include "simfw/image.h"
#include "simfw/virtual_firmware.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char* kKey = "Software\\Norda Velmar GmbH\\PassThru\\Bench";

std::string FirmwareFile() {
    static const std::string path = [] {
        const std::filesystem::path file =
            std::filesystem::temp_directory_path() / "velarv-bench-rvpt0105.bin";
        std::vector<std::uint8_t> image = simfw::BuildImage(0x0105, 0x0105, "PT", 20000);
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << "010501.05\n";
        out.write(reinterpret_cast<const char*>(image.data()),
                  static_cast<std::streamsize>(image.size()));
        return file.string();
    }();
    return path;
}

void InstallRegistry() {
    std::string text = "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\" + std::string(kKey) +
                       "\\Parameter]\r\n\"Firmware\"=\"";
    for (char c : FirmwareFile()) {
        if (c == '\\' || c == '"')
            text += '\\';
        text += c;
    }
    text += "\"\r\n\"BC\"=\"bench\"\r\n\"USB Device\"=dword:00000009\r\n";
    testreg::Install(text);
}

// A bus with one device; `running`: the PassThru firmware already runs from flash.
struct Rig {
    explicit Rig(bool running) {
        os::SetSleepHook([](std::uint32_t) {});
        InstallRegistry();
        hub = std::make_shared<sim::Hub>();
        bus = sim::VirtualBus::Create(hub);
        simfw::Settings settings;
        if (running) {
            settings.initialFlash = simfw::FactoryFlash();
            simfw::FlashSlot& app = settings.initialFlash->slots[simfw::kSlotApplication];
            app.code = 0x0105;
            app.name = "01.05";
            app.bytes = simfw::BuildImage(0x0105, 0x0105, "PT", 4096);
        }
        sim::DeviceSpec spec;
        firmware = std::make_shared<simfw::VirtualFirmware>(hub, spec.serial,
                                                            simfw::SettingsFor(spec, settings));
        bus->Plug("pid=0x09,serial=000512", firmware);
        os::SetSystemDeviceBus(bus);
        if (running) {
            CRVFlash_VelaRV device;
            device.Open(9, "000512");
            device.StartFirmwareFromFlash();
            device.Close();
        }
    }
    ~Rig() {
        CommList().Clear();
        os::SetSystemDeviceBus(nullptr);
        os::SetSleepHook({});
    }
    std::shared_ptr<sim::Hub> hub;
    std::shared_ptr<sim::VirtualBus> bus;
    std::shared_ptr<simfw::VirtualFirmware> firmware;
};

// The two ways to a running device: the layer's exports, or a bus port of our own.
struct LayerPath {
    explicit LayerPath(Rig&) { ok = Init(&id, kKey, "512", 0) == 0; }
    ~LayerPath() { Deinit(id); }
    std::uint32_t WriteBlock(const void* data, std::uint32_t n) { return Write(id, data, n); }
    std::uint32_t ReadBlock(void* data, std::uint32_t n) { return Read(id, data, n); }
    std::uint32_t id = 0;
    bool ok = false;
};

// The data event registered as Init registers the connection's: the bus then signals it for
// every answer, as it does for the layer, so the ratio shows only the layer's own cost.
struct BusPath {
    explicit BusPath(Rig& rig) {
        for (const os::DeviceInterface& found : rig.bus->ListInterfaces(os::kGuidInterfaceGen2)) {
            std::uint32_t error = 0;
            port = rig.bus->Open(found.path, os::kFileFlagWriteThrough, &error);
            break;
        }
        if (!port || !data.IsValid())
            return;
        const os::EventHandleInput input(data.Handle());
        std::uint8_t bytes[sizeof input.bytes];
        std::copy(std::begin(input.bytes), std::end(input.bytes), bytes);
        std::uint32_t returned = 0;
        ok = port->IoControl(os::kIoctlRegisterDataEvent, bytes, input.length, nullptr, 0,
                             &returned) == os::kErrorSuccess;
    }
    std::uint32_t WriteBlock(const void* data, std::uint32_t n) {
        std::uint32_t done = 0;
        return port->Write(data, n, &done) == os::kErrorSuccess ? done : 0;
    }
    std::uint32_t ReadBlock(void* data, std::uint32_t n) {
        std::uint32_t done = 0;
        return port->Read(data, n, &done) == os::kErrorSuccess ? done : 0;
    }
    os::Event data{os::Event::Mode::AutoReset};
    std::unique_ptr<os::DevicePort> port;
    bool ok = false;
};

template <typename Path> void RoundTrip(benchmark::State& state) {
    Rig rig(true);
    Path path(rig);
    if (!path.ok) {
        state.SkipWithError("no connection");
        return;
    }
    const std::uint32_t size = static_cast<std::uint32_t>(state.range(0));
    std::vector<std::uint8_t> block(size, 0x5A);
    std::vector<std::uint8_t> buffer(size + 4096);
    std::vector<double> micros;
    micros.reserve(1 << 16);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        path.WriteBlock(block.data(), size);
        std::uint32_t got = 0;
        while (got < size)
            got += path.ReadBlock(buffer.data(), static_cast<std::uint32_t>(buffer.size()));
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(micros.begin(), micros.end());
    if (micros.empty())
        return;
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

template <typename Path> void WriteOnly(benchmark::State& state) {
    Rig rig(true);
    Path path(rig);
    if (!path.ok) {
        state.SkipWithError("no connection");
        return;
    }
    const std::uint32_t size = static_cast<std::uint32_t>(state.range(0));
    std::vector<std::uint8_t> block(size, 0xA5);
    std::vector<std::uint8_t> buffer(1 << 20);
    std::int64_t n = 0;
    for (auto _ : state) {
        if (path.WriteBlock(block.data(), size) != size) {
            state.SkipWithError("write failed");
            break;
        }
        if (++n % 256 == 0) {
            state.PauseTiming();
            while (path.ReadBlock(buffer.data(), static_cast<std::uint32_t>(buffer.size())) != 0) {
            }
            state.ResumeTiming();
        }
    }
    state.SetBytesProcessed(state.iterations() * size);
}

void BM_RoundTripLayer(benchmark::State& state) {
    RoundTrip<LayerPath>(state);
}
void BM_RoundTripBus(benchmark::State& state) {
    RoundTrip<BusPath>(state);
}
void BM_WriteLayer(benchmark::State& state) {
    WriteOnly<LayerPath>(state);
}
void BM_WriteBus(benchmark::State& state) {
    WriteOnly<BusPath>(state);
}
BENCHMARK(BM_RoundTripLayer)->Arg(64)->UseRealTime();
BENCHMARK(BM_RoundTripBus)->Arg(64)->UseRealTime();
BENCHMARK(BM_WriteLayer)->Arg(64)->Arg(4096)->UseRealTime();
BENCHMARK(BM_WriteBus)->Arg(64)->Arg(4096)->UseRealTime();

// Init of a device with an empty application slot: the PassThru firmware is flashed.
void BM_BringUpWithInstall(benchmark::State& state) {
    double blocks = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto rig = std::make_unique<Rig>(false);
        const std::uint64_t before = rig->firmware->Model().BlocksAcknowledged();
        state.ResumeTiming();
        std::uint32_t id = 0;
        if (Init(&id, kKey, "512", 0) != 0) {
            state.SkipWithError("bring-up failed");
            break;
        }
        state.PauseTiming();
        blocks += static_cast<double>(rig->firmware->Model().BlocksAcknowledged() - before);
        Deinit(id);
        rig.reset();
        state.ResumeTiming();
    }
    state.counters["blocks"] =
        blocks / std::max<double>(1.0, static_cast<double>(state.iterations()));
    state.counters["per_block"] =
        benchmark::Counter(blocks, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BringUpWithInstall)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
