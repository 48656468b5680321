// Helpers of the image tests: a scratch folder per test and Intel HEX lines built from their
// fields (the checksum computed here, independently of the reader).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace imagetest {

class ScratchDir {
public:
    // The folder is named after the suite and the test under the system temporary folder.
    // Parameterized names contain '/', which is replaced so the name stays one path component.
    // Leftovers from an earlier run are removed first.
    ScratchDir() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name =
            std::string("velarv-images-") + info->test_suite_name() + "-" + info->name();
        for (char& c : name) {
            if (c == '/')
                c = '_';
        }
        m_path = std::filesystem::temp_directory_path() / name;
        std::filesystem::remove_all(m_path);
        std::filesystem::create_directories(m_path);
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    // Gives the path of a file inside the folder; the file is not created here.
    std::string File(const std::string& name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

inline void WriteBytes(const std::string& path, const void* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

inline void WriteText(const std::string& path, const std::string& text) {
    WriteBytes(path, text.data(), text.size());
}

inline std::vector<std::uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ":" count address type data checksum, upper-case digits, no line end.
inline std::string Rec(unsigned type, unsigned address, const std::vector<std::uint8_t>& data) {
    char digits[24];
    std::string line = ":";
    // The checksum is the two's complement of the low byte of the sum of count, both address
    // bytes, type and data. For Rec(1, 0, {}) the sum is 1, giving 0xFF and ":00000001FF".
    // Addresses above 0xFFFF keep only their low 16 bits, in both the sum and the text.
    unsigned sum =
        static_cast<unsigned>(data.size()) + (address >> 8 & 0xFF) + (address & 0xFF) + type;
    std::snprintf(digits, sizeof digits, "%02X%04X%02X", static_cast<unsigned>(data.size()),
                  address & 0xFFFF, type);
    line += digits;
    for (std::uint8_t b : data) {
        std::snprintf(digits, sizeof digits, "%02X", b);
        line += digits;
        sum += b;
    }
    std::snprintf(digits, sizeof digits, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
    return line + digits;
}

// Counts up from first and wraps modulo 256, so Bytes(3, 0xFF) is FF 00 01.
inline std::vector<std::uint8_t> Bytes(std::size_t count, std::uint8_t first) {
    std::vector<std::uint8_t> v(count);
    for (std::size_t i = 0; i < count; ++i)
        v[i] = static_cast<std::uint8_t>(first + i);
    return v;
}

// Pseudo-random bytes, fixed by the seed.
inline std::vector<std::uint8_t> Noise(std::size_t count, std::uint32_t seed) {
    std::vector<std::uint8_t> v(count);
    for (auto& b : v) {
        // A linear congruential step. The byte taken is bits 24 to 31 of the new state, so the
        // same seed always gives the same bytes.
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(seed >> 24);
    }
    return v;
}

} // namespace imagetest
