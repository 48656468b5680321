// Plain main for fuzz targets in builds without libFuzzer: replays every file named on the
// command line (directories are walked) and then a fixed, reproducible set of generated
// inputs, so parsers still meet odd input in every test run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Inputs built from the seeds: every seed cut at a few lengths and with single bytes
// flipped, plus seeded noise. Fixed generator state, so a failure repeats.
void RunGenerated(const std::vector<std::vector<uint8_t>>& seeds, int& count) {
    uint32_t state = 0x2545F491u;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    LLVMFuzzerTestOneInput(nullptr, 0);
    ++count;
    for (const auto& seed : seeds) {
        for (size_t cut : {size_t{1}, seed.size() / 2, seed.size() - 1}) {
            if (cut < seed.size()) {
                std::vector<uint8_t> part(seed.begin(),
                                          seed.begin() + static_cast<std::ptrdiff_t>(cut));
                LLVMFuzzerTestOneInput(part.data(), part.size());
                ++count;
            }
        }
        for (int i = 0; i < 64 && !seed.empty(); ++i) {
            std::vector<uint8_t> mutated = seed;
            mutated[next() % mutated.size()] ^= static_cast<uint8_t>(1u << (next() % 8));
            LLVMFuzzerTestOneInput(mutated.data(), mutated.size());
            ++count;
        }
    }
    for (int i = 0; i < 512; ++i) {
        std::vector<uint8_t> noise(next() % 512);
        for (auto& b : noise) {
            b = static_cast<uint8_t>(next());
        }
        LLVMFuzzerTestOneInput(noise.data(), noise.size());
        ++count;
    }
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::vector<uint8_t>> seeds;
    int count = 0;
    auto add = [&](const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        auto& bytes = seeds.emplace_back(std::istreambuf_iterator<char>(in),
                                         std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        ++count;
    };
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path arg(argv[i]);
        std::error_code ec;
        if (std::filesystem::is_directory(arg, ec)) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(arg)) {
                if (entry.is_regular_file()) {
                    add(entry.path());
                }
            }
        } else if (std::filesystem::is_regular_file(arg, ec)) {
            add(arg);
        } else {
            std::fprintf(stderr, "no such input: %s\n", argv[i]);
            return 2;
        }
    }
    RunGenerated(seeds, count);
    std::printf("%d inputs ran\n", count);
    return 0;
}
