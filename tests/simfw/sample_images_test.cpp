// The image tools' sample firmware set, loaded the way the host software loads it: the RAM
// images start (or, damaged, do not), the binary images flash and start from flash.
#include "simfw_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

namespace simfw::test {
namespace {

namespace fs = std::filesystem;

// VELARV_FIRMWARE_DIR is a macro that names where the sample firmware files sit.
fs::path SampleFile(const std::string& name) {
    return fs::path(VELARV_FIRMWARE_DIR) / name;
}

// The macro is an unbraced if around GTEST_SKIP, which returns from the test function. Inside a
// case loop, one missing file skips every remaining case too.
#define REQUIRE_SAMPLE(name)                                                                       \
    if (!fs::exists(SampleFile(name)))                                                             \
    GTEST_SKIP() << "sample firmware not built: " << SampleFile(name)

// std::stoul throws on text that is not hex, so a malformed line ends the test with an exception.
unsigned HexValue(const std::string& text, std::size_t at, std::size_t digits) {
    return static_cast<unsigned>(std::stoul(text.substr(at, digits), nullptr, 16));
}

// Intel HEX to address -> byte; data, extended segment and extended linear records.
std::map<std::uint32_t, std::uint8_t> ReadHex(const fs::path& path) {
    std::map<std::uint32_t, std::uint8_t> bytes;
    std::ifstream in(path);
    std::string line;
    std::uint32_t upper = 0;
    while (std::getline(in, line)) {
        // Lines shorter than the 11 characters of the smallest record, or lacking the leading
        // colon, are ignored.
        if (line.size() < 11 || line[0] != ':')
            continue;
        const unsigned count = HexValue(line, 1, 2);
        const unsigned address = HexValue(line, 3, 4);
        const unsigned type = HexValue(line, 7, 2);
        // Type 02 sets a segment base (value << 4) and type 04 a linear base (value << 16). A 04
        // record with 0001 followed by data at 0020 puts the first byte at 0x10020.
        if (type == 0x02)
            upper = HexValue(line, 9, 4) << 4;
        else if (type == 0x04)
            upper = HexValue(line, 9, 4) << 16;
        else if (type == 0x00)
            for (unsigned i = 0; i < count; ++i)
                bytes[upper + address + i] =
                    static_cast<std::uint8_t>(HexValue(line, 9 + 2 * i, 2));
    }
    // Types other than 00, 02 and 04, including the end record, leave the map unchanged.
    return bytes;
}

// Contiguous runs of at most 64 bytes, each one RAM block.
bool DownloadHex(Device& d, const fs::path& path) {
    // The map is ordered by address, so blocks go out in ascending address order whatever order
    // the file lists them in.
    const auto bytes = ReadHex(path);
    // An empty or unreadable file counts as a failed download.
    if (bytes.empty())
        return false;
    std::uint32_t start = bytes.begin()->first;
    Bytes block;
    // Sends the pending block, if any, as one RAM block. Only a 6-byte answer counts as
    // acknowledged.
    auto flush = [&] {
        if (block.empty())
            return true;
        const bool ok = d.Send(RamBlock(start, block)).size() == 6;
        block.clear();
        return ok;
    };
    for (const auto& [address, value] : bytes) {
        // A gap in addresses or a full 64-byte block starts a new block. Bytes at 0x100..0x13F and
        // 0x140 go out as two blocks.
        if (address != start + block.size() || block.size() == 64) {
            if (!flush())
                return false;
            start = address;
        }
        block.push_back(value);
    }
    // The last partial block is only sent here.
    return flush();
}

struct BinaryFile {
    std::uint16_t code = 0;
    std::string name;
    Bytes image;
};

// The first line is a header: four hex digits of code, then up to 12 characters of name. The rest
// of the file is the image.
BinaryFile ReadBinary(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    Bytes all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    BinaryFile file;
    const auto lf = std::find(all.begin(), all.end(), '\n');
    const std::string header(all.begin(), lf);
    file.code = static_cast<std::uint16_t>(HexValue(header, 0, 4));
    file.name = header.substr(4, 12);
    // Without a newline the whole file is taken as header and the image is empty.
    file.image.assign(lf == all.end() ? lf : lf + 1, all.end());
    return file;
}

TEST(SampleImages, RamImagesStartAsTheirCodeSays) {
    struct Case {
        const char* file;
        Running runs;
        std::uint16_t code;
        std::uint16_t version;
        bool report;
    } cases[] = {
        {"vmrvcl21.h86", Running::DriverRuntime, 0x0106, 0x0201, true},
        {"VMRVK1.H86", Running::DriverRuntime, 0x0206, 0x0100, true},
        {"rvinst0105.h86", Running::Installer, 0x01FD, 0x0105, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        REQUIRE_SAMPLE(c.file);
        Device d;
        // The reset is sent before each download so every case starts from the bootloader.
        d.Send(kReset);
        ASSERT_TRUE(DownloadHex(d, SampleFile(c.file)));
        EXPECT_EQ(d.Send(kStartInRam), c.report ? kTextOk : Bytes{});
        EXPECT_EQ(d.model.Runs(), c.runs);
        const Bytes a = d.Send(kHwSwInfo);
        // Code and version are read little-endian from bytes 18 and 20 of the information answer.
        EXPECT_EQ(Le16(a, 18), c.code);
        EXPECT_EQ(Le16(a, 20), c.version);
    }
}

TEST(SampleImages, DamagedRamImageDoesNotStart) {
    REQUIRE_SAMPLE("rvdamaged.h86");
    Device d;
    ASSERT_TRUE(DownloadHex(d, SampleFile("rvdamaged.h86")));
    d.Send(Control(0x1A));
    const Bytes a = d.Send(kStartInRam);
    // The start is answered with a text record, recognised by its second byte 02, and the model
    // stays in the bootloader.
    ASSERT_GT(a.size(), 4u);
    EXPECT_EQ(a[1], 0x02);
    EXPECT_EQ(d.model.Runs(), Running::Bootloader);
}

TEST(SampleImages, BinaryImagesFlashIntoTheirSlots) {
    struct Case {
        const char* file;
        std::uint8_t kind;
        std::size_t slot;
    } cases[] = {
        {"rvpt0105.bin", 2, kSlotApplication},
        {"rvapp0301.bin", 2, kSlotApplication},
        {"rvboot0210.bin", 0, kSlotBootloader},
        {"rvinst0106.bin", 1, kSlotInstaller},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        REQUIRE_SAMPLE(c.file);
        const BinaryFile file = ReadBinary(SampleFile(c.file));
        Device d;
        d.Send(LoadInstaller(c.kind));
        ASSERT_TRUE(d.FlashBlocks(file.code, file.name, file.image));
        const Bytes block = d.Send(InfoBlock(static_cast<int>(c.slot)));
        EXPECT_EQ(Le16(block, 3), file.code);
        EXPECT_EQ(TextAt(block, 5, 14), file.name);
        // A clean flash adds no anomalies to the model.
        EXPECT_TRUE(d.model.Anomalies().empty());
    }
}

TEST(SampleImages, FlashedRuntimeAndBootloaderRun) {
    REQUIRE_SAMPLE("rvpt0105.bin");
    REQUIRE_SAMPLE("rvboot0210.bin");
    Device d;
    const BinaryFile runtime = ReadBinary(SampleFile("rvpt0105.bin"));
    d.Send(LoadInstaller(2));
    ASSERT_TRUE(d.FlashBlocks(runtime.code, runtime.name, runtime.image));
    d.Send(Control(0x2A));
    EXPECT_EQ(d.Send(kReset), kTextOk);
    // After flashing the PassThru runtime and a reset, its version is at bytes 60 and 61 of the
    // 64-byte information answer.
    EXPECT_EQ(Le16(d.Send(kHwSwInfo), 60), 0x0105);

    const BinaryFile boot = ReadBinary(SampleFile("rvboot0210.bin"));
    d.Send(kReset);
    d.Send(LoadInstaller(0));
    ASSERT_TRUE(d.FlashBlocks(boot.code, boot.name, boot.image));
    d.Send(kReset);
    // The new bootloader's version is read from bytes 20 and 21, where the bootloader reports it.
    EXPECT_EQ(Le16(d.Send(kHwSwInfo), 20), 0x020A);
}

} // namespace
} // namespace simfw::test
