// Intel HEX from other tools (objcopy, srec_cat) against our reader, and our writer against
// their readers: the same bytes at the same addresses both ways.
#include "descriptor.h"
#include "devlink/h86_file.h"

#include "test_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

// Asks the shell's "command -v" whether the tool is on the path and discards its output. Only a
// zero status counts as installed.
bool HaveTool(const std::string& tool) {
    return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// stderr is merged into stdout so the tool's complaints appear in the test log. The caller treats
// only a zero status as success.
int RunTool(const std::string& command) {
    return std::system((command + " 2>&1").c_str());
}

using Memory = std::map<std::uint32_t, std::uint8_t>;

// Maps each byte to base + its index: the memory image a correct HEX file must describe.
Memory Expected(const std::vector<std::uint8_t>& data, std::uint32_t base) {
    Memory m;
    for (std::size_t i = 0; i < data.size(); ++i)
        m[base + static_cast<std::uint32_t>(i)] = data[i];
    return m;
}

// What our reader places, and what the RAM blocks built from it carry.
void ReadBack(const std::string& path, Memory& records, Memory& blocks) {
    // Later bytes at the same address overwrite earlier ones in both maps. The sink accepts every
    // block, and the results of Add and Finish are not checked; differences appear only in the map
    // comparison.
    CH86Reader reader;
    ASSERT_TRUE(reader.Open(path.c_str()));
    CAddressRange range;
    CH86BlockBuilder builder(range);
    auto send = [&](const H86Block& b) {
        for (unsigned k = 0; k < b.byCount; ++k)
            blocks[b.dwAddress + k] = b.abData[k];
        return true;
    };
    H86Record r;
    while (reader.Next(r)) {
        for (unsigned k = 0; k < r.byCount; ++k)
            records[r.dwAddress + k] = r.abData[k];
        builder.Add(r, send);
    }
    builder.Finish(send);
}

// base is the address the tool is told to place the first byte at; size is the number of random
// input bytes.
struct ForeignCase {
    const char* what;
    const char* tool;
    std::string command; // %IN% and %OUT% are replaced
    std::uint32_t base;
    std::size_t size;
};

void PrintTo(const ForeignCase& c, std::ostream* os) {
    *os << c.what;
}

class ForeignHex : public ::testing::TestWithParam<ForeignCase> {};

TEST_P(ForeignHex, OurReaderPlacesTheSameBytes) {
    const ForeignCase& c = GetParam();
    if (!HaveTool(c.tool))
        GTEST_SKIP() << c.tool << " is not installed";
    imagetest::ScratchDir dir;
    // The seed depends on the base, so each case writes different bytes.
    std::vector<std::uint8_t> data = imagetest::Noise(c.size, c.base ^ 0x5EED);
    std::string in = dir.File("in.bin"), out = dir.File("out.hex");
    imagetest::WriteBytes(in, data.data(), data.size());
    std::string command = c.command;
    // Each placeholder is replaced once, by the scratch path of the input or output file.
    command.replace(command.find("%IN%"), 4, in);
    command.replace(command.find("%OUT%"), 5, out);
    ASSERT_EQ(RunTool(command), 0) << command;

    char error[256];
    // Every line the tool wrote must pass the line check before it is read. The buffer is larger
    // than 81 so long paths stay readable.
    EXPECT_TRUE(ValidateH86File(out.c_str(), error, sizeof error)) << error;
    Memory records, blocks;
    ReadBack(out, records, blocks);
    Memory expected = Expected(data, c.base);
    EXPECT_TRUE(records == expected) << "records differ from " << c.tool << "'s placement";
    EXPECT_TRUE(blocks == expected) << "blocks differ from " << c.tool << "'s placement";
}

INSTANTIATE_TEST_SUITE_P(
    Tools, ForeignHex,
    ::testing::Values(
        ForeignCase{"objcopy_at_zero", "objcopy", "objcopy -I binary -O ihex %IN% %OUT%", 0, 5000},
        // A base above 64 KiB: segment records plus a start-address record.
        ForeignCase{"objcopy_moved", "objcopy",
                    "objcopy -I binary -O ihex --change-addresses 0x12340 %IN% %OUT%", 0x12340,
                    70000},
        ForeignCase{"srec_cat_linear", "srec_cat",
                    "srec_cat %IN% -binary -offset 0x2F000 -o %OUT% -intel", 0x2F000, 9000},
        ForeignCase{"srec_cat_segment", "srec_cat",
                    "srec_cat %IN% -binary -offset 0x1FF00 -o %OUT% -intel -address-length=3",
                    0x1FF00, 9000},
        ForeignCase{"srec_cat_sixteen_byte_records", "srec_cat",
                    "srec_cat %IN% -binary -offset 0x10000 -o %OUT% -intel -obs=16", 0x10000,
                    3001}),
    [](const auto& info) { return std::string(info.param.what); });

// record is the number of data bytes per HEX line, and addressing selects segment or linear
// extended-address records.
struct OwnCase {
    const char* what;
    std::uint32_t base;
    unsigned record;
    imagekit::Addressing addressing;
};

void PrintTo(const OwnCase& c, std::ostream* os) {
    *os << c.what;
}

class OwnHex : public ::testing::TestWithParam<OwnCase> {};

TEST_P(OwnHex, ForeignReadersSeeTheSameBytes) {
    const OwnCase& c = GetParam();
    imagetest::ScratchDir dir;
    // 70001 bytes exceed 64 KiB, so the writer must emit at least one extended-address record.
    // Unaligned bases such as 0x2FFF1 make that switch fall in the middle of a record's span.
    std::vector<std::uint8_t> data = imagetest::Noise(70001, c.base + c.record);
    std::string text;
    ASSERT_TRUE(
        imagekit::WriteIntelHex(data.data(), data.size(), c.base, c.record, c.addressing, text));
    std::string hex = dir.File("own.hex"), bin = dir.File("own.bin");
    imagetest::WriteText(hex, text);

    Memory records, blocks;
    ReadBack(hex, records, blocks);
    EXPECT_TRUE(records == Expected(data, c.base));

    if (HaveTool("objcopy")) {
        // objcopy writes from the lowest address on.
        ASSERT_EQ(RunTool("objcopy -I ihex -O binary " + hex + " " + bin), 0);
        EXPECT_TRUE(imagetest::ReadBytes(bin) == data) << "objcopy reads other bytes";
    }
    if (HaveTool("srec_cat")) {
        // srec_cat checks every record checksum and refuses overlapping records.
        char offset[32];
        // The negative offset moves the data back to address zero, so the binary starts with
        // data[0]. A base of 0x2FFF1 gives "-0x2FFF1".
        std::snprintf(offset, sizeof offset, "-0x%X", c.base);
        ASSERT_EQ(
            RunTool("srec_cat " + hex + " -intel -offset " + offset + " -o " + bin + " -binary"),
            0);
        EXPECT_TRUE(imagetest::ReadBytes(bin) == data) << "srec_cat reads other bytes";
    }
    // The skip is reported only after the reader check has already run. When just one tool is
    // present, its check alone counts.
    if (!HaveTool("objcopy") && !HaveTool("srec_cat"))
        GTEST_SKIP() << "neither objcopy nor srec_cat is installed";
}

INSTANTIATE_TEST_SUITE_P(
    Writer, OwnHex,
    ::testing::Values(OwnCase{"linear_16", 0x0000, 16, imagekit::Addressing::Linear},
                      OwnCase{"linear_32_unaligned", 0x2FFF1, 32, imagekit::Addressing::Linear},
                      OwnCase{"segment_16", 0x18000, 16, imagekit::Addressing::Segment},
                      OwnCase{"segment_32_unaligned", 0xDFFF3, 32, imagekit::Addressing::Segment}),
    [](const auto& info) { return std::string(info.param.what); });

} // namespace
