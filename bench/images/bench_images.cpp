// Reading a 4 MiB H86 image (32-byte records, extended linear addresses): our reader alone,
// reader plus block grouping (a download without the device), the whole-file check, and
// `objcopy -I ihex -O binary` on the same file, timed as a subprocess. All in real time,
// since the subprocess's work does not count as this process's CPU time.
#include "descriptor.h"
#include "devlink/h86_file.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kImageBytes = 4u << 20;

// Built once per process on first call: the 4 MiB image is written as Intel hex text at base
// 0x100000 in 32-byte records with linear addressing, then saved under the temp directory; any
// failure to open or fully write the file aborts the process.
const std::string& ImagePath() {
    static const std::string path = [] {
        std::filesystem::path dir = std::filesystem::temp_directory_path() / "velarv-bench-images";
        std::filesystem::create_directories(dir);
        std::string file = (dir / "big.h86").string();
        std::vector<std::uint8_t> image =
            imagekit::MakeImage(0x0106, 0x0201, "02.01", kImageBytes, 1);
        std::string text;
        imagekit::WriteIntelHex(image.data(), image.size(), 0x100000, 32,
                                imagekit::Addressing::Linear, text);
        std::FILE* out = std::fopen(file.c_str(), "wb");
        if (out == nullptr || std::fwrite(text.data(), 1, text.size(), out) != text.size())
            std::abort();
        std::fclose(out);
        return file;
    }();
    return path;
}

// A fresh reader each iteration, so opening the file is part of the timed work.
void BM_H86Read(benchmark::State& state) {
    const std::string& path = ImagePath();
    for (auto _ : state) {
        CH86Reader reader;
        if (!reader.Open(path.c_str()))
            std::abort();
        H86Record record;
        std::size_t bytes = 0;
        while (reader.Next(record))
            bytes += record.byCount;
        // The data bytes of all records must add up to the 4 MiB image, otherwise the whole run
        // aborts instead of reporting a wrong rate.
        if (bytes != kImageBytes)
            std::abort();
        benchmark::DoNotOptimize(bytes);
    }
    // Bytes per run times the image size, so the result is read as throughput.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageBytes));
}
BENCHMARK(BM_H86Read)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_H86ReadAndGroup(benchmark::State& state) {
    const std::string& path = ImagePath();
    for (auto _ : state) {
        CH86Reader reader;
        if (!reader.Open(path.c_str()))
            std::abort();
        // Range and builder are new per iteration; the callback only counts blocks and touches
        // each first byte so the grouping cannot be optimized away.
        CAddressRange range;
        CH86BlockBuilder builder(range);
        std::size_t blocks = 0;
        auto send = [&](const H86Block& block) {
            benchmark::DoNotOptimize(block.abData[0]);
            ++blocks;
            return true;
        };
        H86Record record;
        while (reader.Next(record))
            builder.Add(record, send);
        // Finish gets the same callback after the last record.
        builder.Finish(send);
        benchmark::DoNotOptimize(blocks);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageBytes));
}
BENCHMARK(BM_H86ReadAndGroup)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_H86Validate(benchmark::State& state) {
    const std::string& path = ImagePath();
    char error[128];
    for (auto _ : state) {
        // The error text goes into the 128-byte buffer; a failed check aborts.
        if (!ValidateH86File(path.c_str(), error, sizeof error))
            std::abort();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageBytes));
}
BENCHMARK(BM_H86Validate)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ObjcopyIhexToBinary(benchmark::State& state) {
    const std::string& path = ImagePath();
    // Looks objcopy up through the shell; without it this benchmark is skipped, not failed.
    if (std::system("command -v objcopy >/dev/null 2>&1") != 0) {
        state.SkipWithError("objcopy is not installed");
        return;
    }
    std::string out = path + ".bin";
    std::string command = "objcopy -I ihex -O binary " + path + " " + out;
    // Each iteration starts a shell and objcopy, so process start-up is part of every timed run.
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("objcopy failed");
            return;
        }
    }
    // Only the last output file is checked; a wrong size marks the run skipped, though the byte
    // rate is still set.
    if (std::filesystem::file_size(out) != kImageBytes)
        state.SkipWithError("objcopy wrote another size");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageBytes));
}
BENCHMARK(BM_ObjcopyIhexToBinary)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
