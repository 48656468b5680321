// The image descriptor, and the sample firmware set that the build makes with velarv-mkimage,
// read back the way the host reads images (H86 reader, binary header).
#include "descriptor.h"
#include "devlink/firmware_image.h"
#include "devlink/h86_file.h"

#include "test_files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// The second check feeds the CRC of the first four bytes in as the running value for the remaining
// five, which must give the same result as one pass over all nine bytes.
TEST(ImageDescriptor, Crc32IsTheUsualOne) {
    const char* text = "123456789";
    EXPECT_EQ(imagekit::Crc32(reinterpret_cast<const std::uint8_t*>(text), 9), 0xCBF43926u);
    auto head = reinterpret_cast<const std::uint8_t*>(text);
    EXPECT_EQ(imagekit::Crc32(head + 4, 5, imagekit::Crc32(head, 4)), 0xCBF43926u);
}

TEST(ImageDescriptor, RoundTripsAndFindsDamage) {
    std::vector<std::uint8_t> image = imagekit::MakeImage(0x0105, 0x0105, "01.05", 1000, 42);
    ASSERT_EQ(image.size(), 1000u);
    // The check covers only the first ten bytes of the image that MakeImage returns.
    const std::uint8_t start[] = {'V', 'R', 'I', 'M', 1, 32, 0x05, 0x01, 0x05, 0x01};
    EXPECT_EQ(std::memcmp(image.data(), start, sizeof start), 0) << "layout of DESCRIPTOR.md";

    imagekit::Descriptor d;
    ASSERT_EQ(imagekit::ReadDescriptor(image.data(), image.size(), d), imagekit::Check::Ok);
    EXPECT_EQ(d.code, 0x0105);
    EXPECT_EQ(d.version, 0x0105);
    EXPECT_EQ(d.length, 1000u);
    EXPECT_STREQ(d.name, "01.05");

    using imagekit::Check;
    struct Damage {
        std::size_t offset;
        Check expected;
    };
    // One bit is flipped at each offset: offset 0 gives BadMagic and offset 4 gives BadFormat;
    // offsets 7, 21 and 30 fail the header check; offsets 32 and 999 fail the body check. Together
    // they show that the header check covers bytes up to 31 and the body check covers everything
    // from 32 up to the stated length.
    for (Damage damage :
         {Damage{0, Check::BadMagic}, Damage{4, Check::BadFormat}, Damage{7, Check::BadHeaderCheck},
          Damage{21, Check::BadHeaderCheck}, Damage{30, Check::BadHeaderCheck},
          Damage{32, Check::BadBodyCheck}, Damage{999, Check::BadBodyCheck}}) {
        std::vector<std::uint8_t> copy = image;
        copy[damage.offset] ^= 0x01;
        EXPECT_EQ(imagekit::ReadDescriptor(copy.data(), copy.size(), d), damage.expected)
            << "byte " << damage.offset;
    }
    // With 999 of the 1000 stated bytes the call reports Truncated, while 31 bytes, one short of
    // the header, report TooShort.
    EXPECT_EQ(imagekit::ReadDescriptor(image.data(), 999, d), Check::Truncated);
    EXPECT_EQ(imagekit::ReadDescriptor(image.data(), 31, d), Check::TooShort);
    // One byte appended after the stated length is ignored, so the stated length, not the buffer
    // size, limits the body check.
    image.push_back(0xAB);
    EXPECT_EQ(imagekit::ReadDescriptor(image.data(), image.size(), d), Check::Ok)
        << "bytes behind the image are not part of it";
}

// Each part is a decimal number stored in one byte, the major part high, so "2.09" becomes 0x0209;
// VersionText prints two digits per part, so 0x0A03 becomes "10.03". A missing part, a trailing
// letter or a part above 255 is refused.
TEST(ImageDescriptor, VersionTexts) {
    std::uint16_t v = 0;
    EXPECT_TRUE(imagekit::ParseVersion("2.09", v));
    EXPECT_EQ(v, 0x0209);
    EXPECT_TRUE(imagekit::ParseVersion("01.05", v));
    EXPECT_EQ(v, 0x0105);
    EXPECT_EQ(imagekit::VersionText(0x0A03), "10.03");
    for (const char* bad : {"", "2", "2.", "x.1", "2.09b", "256.0", "1.256"})
        EXPECT_FALSE(imagekit::ParseVersion(bad, v)) << bad;
}

// Image bytes of an H86 file from its lowest address on (the images are contiguous).
std::vector<std::uint8_t> LoadH86(const std::string& path, std::uint32_t& base) {
    CH86Reader reader;
    std::map<std::uint32_t, std::uint8_t> memory;
    if (!reader.Open(path.c_str()))
        return {};
    H86Record r;
    // Bytes go into an address-ordered map, so records may come in any order, and a later record
    // for the same address overwrites an earlier one.
    while (reader.Next(r)) {
        for (unsigned k = 0; k < r.byCount; ++k)
            memory[r.dwAddress + k] = r.abData[k];
    }
    std::vector<std::uint8_t> bytes;
    base = memory.empty() ? 0 : memory.begin()->first;
    for (auto [address, value] : memory) {
        // Any gap between addresses makes the whole result empty, and an empty file gives base 0
        // and no bytes.
        if (address != base + bytes.size())
            return {};
        bytes.push_back(value);
    }
    return bytes;
}

std::vector<std::uint8_t> LoadBinary(const std::string& path, std::uint16_t& headerCode,
                                     std::string& headerName) {
    CVelaRvFirmware image(path.c_str(), 'A');
    // ReadVersion returns 1 only when the header was read; after that the reads below start at the
    // first image byte.
    if (image.ReadVersion() != 1)
        return {};
    headerCode = static_cast<std::uint16_t>(image.GetCode());
    headerName = image.GetName();
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[250];
    std::size_t n;
    // The image is read in chunks of 250 bytes until ReadImage returns 0.
    while ((n = image.ReadImage(chunk, sizeof chunk)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    return bytes;
}

struct SampleCase {
    const char* file;
    std::uint16_t code;
    std::uint16_t version;
    int kind;
    std::uint32_t base; // H86 only
    imagekit::Check check;
};

void PrintTo(const SampleCase& c, std::ostream* os) {
    *os << c.file;
}

class SampleFirmware : public ::testing::TestWithParam<SampleCase> {};

TEST_P(SampleFirmware, CarriesItsDescriptor) {
    const SampleCase& c = GetParam();
    std::string path = std::string(VELARV_FIRMWARE_DIR) + "/" + c.file;
    std::string name(c.file);
    std::vector<std::uint8_t> bytes;
    // The name.size() > 4 test keeps a bare ".h86" from counting as an H86 file; H86 files are
    // validated and checked for their load address, and binaries for the code and name in their
    // text header.
    if (name.size() > 4 && (name.ends_with(".h86") || name.ends_with(".H86"))) {
        char error[128];
        ASSERT_TRUE(ValidateH86File(path.c_str(), error, sizeof error)) << error;
        std::uint32_t base = 0;
        bytes = LoadH86(path, base);
        EXPECT_EQ(base, c.base);
    } else {
        std::uint16_t headerCode = 0;
        std::string headerName;
        bytes = LoadBinary(path, headerCode, headerName);
        EXPECT_EQ(headerCode, c.code);
        EXPECT_EQ(headerName, imagekit::VersionText(c.version));
    }
    ASSERT_FALSE(bytes.empty()) << path;
    EXPECT_EQ(ImageKindFromCode(c.code), c.kind);
    imagekit::Descriptor d;
    // The damaged H86 image is expected to fail only the body check, and its code and version are
    // still compared afterwards, so ReadDescriptor is expected to fill `d` even when the body
    // check fails.
    ASSERT_EQ(imagekit::ReadDescriptor(bytes.data(), bytes.size(), d), c.check);
    EXPECT_EQ(d.code, c.code);
    EXPECT_EQ(d.version, c.version);
    // The descriptor's length must equal the number of image bytes read, which rules out trailing
    // bytes in the sample files.
    EXPECT_EQ(d.length, bytes.size());
}

INSTANTIATE_TEST_SUITE_P(
    Set, SampleFirmware,
    ::testing::Values(
        SampleCase{"vmrvcl21.h86", 0x0106, 0x0201, FW_KIND_APPLICATION, 0x10000,
                   imagekit::Check::Ok},
        SampleCase{"VMRVK1.H86", 0x0206, 0x0100, FW_KIND_APPLICATION, 0x18000, imagekit::Check::Ok},
        SampleCase{"rvinst0105.h86", 0x01FD, 0x0105, FW_KIND_INSTALLER, 0x20000,
                   imagekit::Check::Ok},
        SampleCase{"rvpt0105.bin", 0x0105, 0x0105, FW_KIND_APPLICATION, 0, imagekit::Check::Ok},
        SampleCase{"rvboot0210.bin", 0x01FE, 0x020A, FW_KIND_BOOTLOADER, 0, imagekit::Check::Ok},
        SampleCase{"rvinst0106.bin", 0x01FD, 0x0106, FW_KIND_INSTALLER, 0, imagekit::Check::Ok},
        SampleCase{"rvapp0301.bin", 0x0107, 0x0301, FW_KIND_APPLICATION, 0, imagekit::Check::Ok},
        SampleCase{"rvdamaged.h86", 0x0106, 0x0201, FW_KIND_APPLICATION, 0x10000,
                   imagekit::Check::BadBodyCheck}),
    [](const auto& info) {
        // Test names in googletest may contain only letters, digits and underscores, so the dot in
        // each file name becomes an underscore.
        std::string name = info.param.file;
        for (char& c : name) {
            if (c == '.')
                c = '_';
        }
        return name;
    });

TEST(SampleFirmware, BrokenRecordIsRefusedBeforeSending) {
    std::string path = std::string(VELARV_FIRMWARE_DIR) + "/rvbadsum.h86";
    char error[81];
    EXPECT_FALSE(ValidateH86File(path.c_str(), error, sizeof error));
    // The error text names the file and the line of the bad record, and its 81-character buffer
    // holds this whole message.
    EXPECT_STREQ(error, "rvbadsum.h86 line 5: wrong record checksum");
}

TEST(SampleFirmware, PassThruHeaderAsTheBringUpReadsIt) {
    std::string path = std::string(VELARV_FIRMWARE_DIR) + "/rvpt0105.bin";
    std::uint8_t buffer[128];
    char error[64] = "";
    ASSERT_TRUE(GetBufFromBinFile(path.c_str(), buffer, sizeof buffer, error, sizeof error));
    FirmwareInfo info;
    // The first 128 bytes of the pass-through binary are enough for the info block, whose code and
    // name must match the descriptor case for rvpt0105.bin.
    ASSERT_TRUE(GetInfoBlockFromBuf(buffer, sizeof buffer, info));
    EXPECT_EQ(info.wCode, 0x0105);
    EXPECT_STREQ(info.szName, "01.05");
}

} // namespace
