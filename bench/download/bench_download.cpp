// Host time per RAM block of an H86 download (driver and update tool), against a device on
// the in-process bus that acknowledges every block at once. The fixed pauses of the download
// (reset) run through the sleep hook and take no time, so what is measured is the host's
// work per block: grouping, frame building, the write, the data-event wait and the read of
// the acknowledgement, plus the in-process bus.
#include "devlink/rv_device.h"
#include "one_device_bench.h"
#include "os/device_bus.h"
#include "os/time.h"
#include "sim/firmware.h"
#include "sim/virtual_bus.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

constexpr unsigned kImageBytes = 64 * 1024;
constexpr unsigned kRecordBytes = 32;
constexpr unsigned kBlockBytes = 64; // two 32-byte records per block
constexpr unsigned kBlocks = kImageBytes / kBlockBytes;

// Acknowledges RAM blocks at once, answers GetHwSwInfo as a bootloader and reports a start.
class AckFirmware final : public sim::Firmware {
public:
    void OnHostFrame(sim::DeviceLink& link, std::span<const std::uint8_t> frame) override {
        static const std::uint8_t ack[6] = {0x06, 0x00, 0x03, 0x00, 0x00, 0x00};
        static const std::uint8_t started[4] = {0x04, 0x02, 0xFF, 0x00};
        if (frame.size() < 4)
            return;
        const std::uint8_t command = frame[2];
        if (command == 0x03) {
            link.SendToHost(ack);
        } else if (command == 0x00) {
            std::uint8_t answer[22] = {22,  0, 0,   0,   29,  0, '0', '0',  '0',  '5',  '1',
                                       '2', 0, 'V', 'R', 'V', 0, 0,   0xFE, 0x01, 0x0A, 0x02};
            link.SendToHost(answer);
        } else if (command == 0x04) {
            link.SendToHost(started);
        }
    }
};

const std::string& ImagePath() {
    static const std::string path = [] {
        std::filesystem::path dir =
            std::filesystem::temp_directory_path() / "velarv-bench-download";
        std::filesystem::create_directories(dir);
        std::string file = (dir / "ram.h86").string();
        std::FILE* out = std::fopen(file.c_str(), "w");
        if (out == nullptr)
            std::abort();
        std::fprintf(out, ":020000040001F9\n"); // at 0x10000
        for (unsigned address = 0; address < kImageBytes; address += kRecordBytes) {
            unsigned sum = kRecordBytes + (address >> 8) + (address & 0xFF);
            std::fprintf(out, ":%02X%04X00", kRecordBytes, address & 0xFFFF);
            for (unsigned i = 0; i < kRecordBytes; ++i) {
                const unsigned value = (address + i * 7) & 0xFF;
                std::fprintf(out, "%02X", value);
                sum += value;
            }
            std::fprintf(out, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
        }
        std::fprintf(out, ":00000001FF\n");
        std::fclose(out);
        return file;
    }();
    return path;
}

using Bench = OneDeviceBench<AckFirmware>;

void Report(benchmark::State& state) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBlocks);
    state.counters["per_block"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kBlocks,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_DriverRamDownload(benchmark::State& state) {
    Bench bench;
    CRVDriverDevice device;
    if (!device.Open(CUsbDevice::kTypeMaskDriver, 0) || !device.CreateEvents()) {
        state.SkipWithError("device not opened");
        return;
    }
    const std::string& path = ImagePath();
    char error[81];
    for (auto _ : state) {
        if (!device.DownloadH86(path.c_str(), error, sizeof error)) {
            state.SkipWithError(error);
            break;
        }
    }
    Report(state);
}
BENCHMARK(BM_DriverRamDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UpdateToolRamDownload(benchmark::State& state) {
    Bench bench;
    CRVUpdateDevice device;
    if (!device.Open(CUsbDevice::kTypeMaskUpdateTool, 0) || !device.CreateEvents()) {
        state.SkipWithError("device not opened");
        return;
    }
    const std::string& path = ImagePath();
    for (auto _ : state) {
        if (!device.DownloadH86(path.c_str())) {
            state.SkipWithError(device.GetLastErrorText());
            break;
        }
    }
    Report(state);
}
BENCHMARK(BM_UpdateToolRamDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
