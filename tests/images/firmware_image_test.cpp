/*
 * Tests the host's firmware image reading: the text header of four hex code digits and a name
 * ended by a line feed, the image kind taken from the code, the CVelaRvFirmware file object, and
 * the buffer helpers GetBufFromBinFile and GetInfoBlockFromBuf. CVelaRvFirmware opens its file in
 * ReadVersion, which parses the header and leaves the file at the first image byte; ReadImage then
 * continues from there, and after Close the next ReadVersion starts over. Each case writes its
 * files into its own scratch directory.
 */
#include "devlink/firmware_image.h"
#include "devlink/trace.h"

#include "test_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::uint8_t> Text(const std::string& s) {
    return {s.begin(), s.end()};
}

struct HeaderCase {
    const char* what;
    std::string bytes;
    // Cap on the name's length; the cases show that a name never keeps more than 13 characters,
    // even with a larger cap.
    std::size_t maxName;
    bool valid;
    std::uint16_t code;
    const char* name;
    // Index of the first image byte, just past the line feed; for "010501.05\r\n" this is 11, and
    // the carriage return is not part of the name.
    std::size_t offset;
};

void PrintTo(const HeaderCase& c, std::ostream* os) {
    *os << c.what;
}

class ImageHeaderParsing : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(ImageHeaderParsing, ReadsCodeNameAndImageStart) {
    const HeaderCase& c = GetParam();
    std::vector<std::uint8_t> bytes = Text(c.bytes);
    ImageHeader header;
    ASSERT_EQ(ParseImageHeader(bytes.data(), bytes.size(), c.maxName, header), c.valid);
    if (!c.valid)
        return;
    EXPECT_EQ(header.wCode, c.code);
    EXPECT_STREQ(header.szName, c.name);
    EXPECT_EQ(header.nImageOffset, c.offset);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, ImageHeaderParsing,
    ::testing::Values(HeaderCase{"installer", "01FD02.09\nimage", 12, true, 0x01FD, "02.09", 10},
                      HeaderCase{"lower_case_code", "01fe02.10\n", 12, true, 0x01FE, "02.10", 10},
                      HeaderCase{"carriage_return", "010501.05\r\n", 12, true, 0x0105, "01.05", 11},
                      HeaderCase{"empty_name", "0105\n", 12, true, 0x0105, "", 5},
                      HeaderCase{"name_cut", "0107ABCDEFGHIJKLMNOP\n", 12, true, 0x0107,
                                 "ABCDEFGHIJKL", 21},
                      HeaderCase{"name_cut_at_13", "0107ABCDEFGHIJKLMNOP\n", 40, true, 0x0107,
                                 "ABCDEFGHIJKLM", 21},
                      HeaderCase{"no_line_feed", "010501.05", 12, false, 0, "", 0},
                      HeaderCase{"line_feed_too_early", "010\n", 12, false, 0, "", 0},
                      HeaderCase{"code_not_hex", "01G501.05\n", 12, false, 0, "", 0},
                      HeaderCase{"empty", "", 12, false, 0, "", 0}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(ImageKind, FollowsTheWholeCode) {
    EXPECT_EQ(ImageKindFromCode(0x01FE), FW_KIND_BOOTLOADER);
    EXPECT_EQ(ImageKindFromCode(0x01FD), FW_KIND_INSTALLER);
    // 0x02FE is an application even though its low byte matches the bootloader's, so the kind
    // depends on all 16 bits.
    EXPECT_EQ(ImageKindFromCode(0x02FE), FW_KIND_APPLICATION);
    EXPECT_EQ(ImageKindFromCode(0x0105), FW_KIND_APPLICATION);
    EXPECT_EQ(ImageKindFromCode(0), FW_KIND_APPLICATION);
}

class FirmwareFile : public ::testing::Test {
protected:
    imagetest::ScratchDir m_dir;
};

TEST_F(FirmwareFile, ReadsHeaderAndStandsAtTheImage) {
    std::string path = m_dir.File("inst.bin");
    imagetest::WriteText(path, "01FD02.09\nIMAGE-BYTES");
    CVelaRvFirmware image(path.c_str(), 'I');
    // Before ReadVersion nothing is open and the code reads as 0.
    EXPECT_EQ(image.GetCode(), 0u);
    EXPECT_FALSE(image.IsOpen());

    ASSERT_EQ(image.ReadVersion(), 1);
    EXPECT_EQ(image.GetCode(), 0x01FDu);
    EXPECT_EQ(image.GetKind(), FW_KIND_INSTALLER);
    EXPECT_STREQ(image.GetName(), "02.09");
    EXPECT_EQ(image.GetTag(), 'I');
    EXPECT_EQ(image.GetPath(), path);

    std::uint8_t record[CVelaRvFirmware::NAME_CHARS + 3];
    // The version record is the code in little-endian order, then the name and its terminator: 2 +
    // 5 + 1 = 8 bytes for "02.09", within the NAME_CHARS + 3 buffer.
    ASSERT_EQ(image.GetVersionRecord(record), 8u);
    const std::uint8_t expected[] = {0xFD, 0x01, '0', '2', '.', '0', '9', 0x00};
    EXPECT_EQ(std::memcmp(record, expected, sizeof expected), 0);

    std::uint8_t first[5];
    ASSERT_EQ(image.ReadImage(first, sizeof first), 5u);
    EXPECT_EQ(std::string(first, first + 5), "IMAGE");
    // "IMAGE-BYTES" is 11 bytes: 5 are read here, and a second ReadVersion on the open file keeps
    // the position, so 6 remain and then 0.
    EXPECT_EQ(image.ReadVersion(), 1) << "an open image is read once";
    std::uint8_t rest[32];
    ASSERT_EQ(image.ReadImage(rest, sizeof rest), 6u) << "ReadVersion again must not rewind";
    EXPECT_EQ(image.ReadImage(rest, sizeof rest), 0u);

    image.Close();
    EXPECT_FALSE(image.IsOpen());
    ASSERT_EQ(image.ReadVersion(), 1);
    EXPECT_EQ(image.ReadImage(first, sizeof first), 5u) << "a reopened image starts again";
}

TEST_F(FirmwareFile, HeaderBeyondThirtyTwoBytesIsNoVersion) {
    std::string path = m_dir.File("long.bin");
    // The line feed falls 44 bytes into the file, past the 32 bytes in which the header must end,
    // so ReadVersion returns 0 and ReadImage yields nothing.
    imagetest::WriteText(path, "0105" + std::string(40, 'x') + "\nimage");
    CVelaRvFirmware image(path.c_str(), 'A');
    EXPECT_EQ(image.ReadVersion(), 0);
    std::uint8_t b[4];
    EXPECT_EQ(image.ReadImage(b, sizeof b), 0u);
}

TEST_F(FirmwareFile, EmptyFileStaysWithoutVersion) {
    std::string path = m_dir.File("empty.bin");
    imagetest::WriteText(path, "");
    CVelaRvFirmware image(path.c_str(), 'A');
    // An empty file can be opened but has no header, so ReadVersion returns 0 while IsOpen stays
    // true.
    EXPECT_EQ(image.ReadVersion(), 0);
    EXPECT_TRUE(image.IsOpen());
    // A second call must not report a version that was never read: the update tool would
    // then flash an image without code and name.
    EXPECT_EQ(image.ReadVersion(), 0);
    EXPECT_EQ(image.GetCode(), 0u);
}

TEST_F(FirmwareFile, MissingFileIsTraced) {
    std::string trace = m_dir.File("debug.log");
    imagetest::WriteText(trace, "");
    TraceSelectForm(TraceForm::UpdateTool);
    ASSERT_TRUE(TraceOpen(trace.c_str(), nullptr));
    std::string missing = m_dir.File("none.bin");
    CVelaRvFirmware image(missing.c_str(), 'A');
    // A file that cannot be opened returns -1 rather than 0, and the UpdateTool trace form writes
    // the "not found" line into the trace file opened above.
    EXPECT_EQ(image.ReadVersion(), -1);
    EXPECT_FALSE(image.IsOpen());
    TraceClose();
    std::ifstream in(trace);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("Binary " + missing + " not found."), std::string::npos)
        << text.str();
}

TEST_F(FirmwareFile, BufferReadNeedsAllBytes) {
    std::string path = m_dir.File("pt.bin");
    std::vector<std::uint8_t> bytes = imagetest::Noise(200, 3);
    imagetest::WriteBytes(path, bytes.data(), bytes.size());
    std::uint8_t buffer[128];
    char error[64] = "untouched";
    ASSERT_TRUE(GetBufFromBinFile(path.c_str(), buffer, sizeof buffer, error, sizeof error));
    EXPECT_EQ(std::memcmp(buffer, bytes.data(), sizeof buffer), 0);

    imagetest::WriteBytes(path, bytes.data(), 100);
    // A file shorter than the buffer fails without touching the error text, because no system
    // error occurred.
    EXPECT_FALSE(GetBufFromBinFile(path.c_str(), buffer, sizeof buffer, error, sizeof error));
    EXPECT_STREQ(error, "untouched");

    std::string missing = m_dir.File("none.bin");
    // With an error size of 0 the buffer is left untouched; with room, the system error text for
    // the missing file is written.
    EXPECT_FALSE(GetBufFromBinFile(missing.c_str(), buffer, sizeof buffer, error, 0));
    EXPECT_STREQ(error, "untouched");
    EXPECT_FALSE(GetBufFromBinFile(missing.c_str(), buffer, sizeof buffer, error, sizeof error));
    EXPECT_STREQ(error, std::strerror(ENOENT));
}

TEST(InfoBlockFromBuffer, TakesCodeAndThirteenCharacters) {
    std::vector<std::uint8_t> buffer = Text("010501.05\n");
    buffer.resize(128, 0xEE);
    FirmwareInfo info;
    ASSERT_TRUE(GetInfoBlockFromBuf(buffer.data(), buffer.size(), info));
    EXPECT_EQ(info.wCode, 0x0105);
    EXPECT_STREQ(info.szName, "01.05");

    buffer = Text("0107ABCDEFGHIJKLMNOP\n");
    ASSERT_TRUE(GetInfoBlockFromBuf(buffer.data(), buffer.size(), info));
    EXPECT_STREQ(info.szName, "ABCDEFGHIJKLM");

    buffer = imagetest::Noise(128, 11);
    // Replacing every line feed in the noise with zero ensures that no header end is found,
    // whatever the noise contains, so the call must fail.
    std::replace(buffer.begin(), buffer.end(), std::uint8_t{'\n'}, std::uint8_t{0});
    EXPECT_FALSE(GetInfoBlockFromBuf(buffer.data(), buffer.size(), info));
}

} // namespace
