/*
 * Tests the H86 reader, the block builder and the line checker. ReadAll turns text into Placed
 * values, which hold a type, an absolute address and bytes. Group feeds Placed values to
 * CH86BlockBuilder, keeps every block it sends and widens the CAddressRange passed in.
 * Parameterized cases cover how extended segment and linear records move addresses, how records
 * are cut into blocks of at most H86_BLOCK_MAX bytes, and which reason CheckH86Line names for each
 * damaged line. The last test checks the "file line N: reason" text of ValidateH86File and
 * ValidateH86Text and its cut to the buffer size.
 */
#include "devlink/h86_file.h"

#include "test_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

using imagetest::Bytes;
using imagetest::Rec;

namespace {

// One record as the reader placed it: its address already includes the extended address. The
// defaulted == lets EXPECT_EQ compare whole vectors of them.
struct Placed {
    unsigned type;
    std::uint32_t address;
    std::vector<std::uint8_t> data;
    bool operator==(const Placed&) const = default;
};

// gtest prints failing Placed values through this. The bytes appear only as a count, so a mismatch
// in the data alone prints two identical lines.
void PrintTo(const Placed& p, std::ostream* os) {
    *os << "type " << p.type << " at 0x" << std::hex << p.address << " with " << std::dec
        << p.data.size() << " bytes";
}

// Reads until Next returns false and copies byCount bytes of abData for each record. A zero-count
// record, such as end-of-file, gets an empty data vector.
std::vector<Placed> ReadAll(const std::string& text) {
    CH86Reader reader;
    reader.OpenMemory(text.data(), text.size());
    std::vector<Placed> out;
    H86Record r;
    while (reader.Next(r))
        out.push_back({r.byType, r.dwAddress, {r.abData, r.abData + r.byCount}});
    return out;
}

// Builds an H86Record from each Placed value. The casts keep only the low byte of type and size,
// so data must stay at or below 255 bytes. Every Add and the Finish must return true. With finish
// false, whatever the builder still holds is left out of the result.
std::vector<H86Block> Group(const std::vector<Placed>& records, CAddressRange& range,
                            bool finish = true) {
    CH86BlockBuilder builder(range);
    std::vector<H86Block> blocks;
    auto send = [&](const H86Block& b) {
        blocks.push_back(b);
        return true;
    };
    for (const Placed& p : records) {
        H86Record r;
        r.byType = static_cast<std::uint8_t>(p.type);
        r.dwAddress = p.address;
        r.byCount = static_cast<std::uint8_t>(p.data.size());
        std::copy(p.data.begin(), p.data.end(), r.abData);
        EXPECT_TRUE(builder.Add(r, send));
    }
    if (finish) {
        EXPECT_TRUE(builder.Finish(send));
    }
    return blocks;
}

// Digits are read in either case and the first pair is the high byte, so "beEF" gives 0xBEEF.
TEST(HexDigits, ReadBothCasesAndHighByteFirst) {
    EXPECT_EQ(HexByte("00"), 0x00u);
    EXPECT_EQ(HexByte("FF"), 0xFFu);
    EXPECT_EQ(HexByte("a5"), 0xA5u);
    EXPECT_EQ(HexByte("bC"), 0xBCu);
    EXPECT_EQ(HexWord("1234"), 0x1234u);
    EXPECT_EQ(HexWord("beEF"), 0xBEEFu);
    EXPECT_EQ(HexWord("beef"), HexWord("BEEF"));
}

struct ReadCase {
    const char* what;
    std::string text;
    std::vector<Placed> expected;
};

void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.what;
}

class H86Reading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(H86Reading, PlacesRecordBytes) {
    EXPECT_EQ(ReadAll(GetParam().text), GetParam().expected);
}

// Worked addresses: ":020000040001F9" sets the upper linear address to 0x0001, so data at 0x1234
// lands at 0x11234. The segment record with 0x1000 adds 0x1000 * 16 = 0x10000, which gives the
// same 0x11234. A later linear record replaces the segment base rather than adding to it. The
// end-of-file record is placed at 0x10000, its extended address. In the short line
// ":040010000102", count 04 has only two data bytes; the reader still returns four bytes, filling
// the absent digits with zeros.
INSTANTIATE_TEST_SUITE_P(
    Records, H86Reading,
    ::testing::Values(
        ReadCase{"linear",
                 ":020000040001F9\n" + Rec(0, 0x1234, {1, 2}) + "\n:00000001FF\n",
                 {{0, 0x11234, {1, 2}}, {1, 0x10000, {}}}},
        ReadCase{"segment", ":020000021000EC\n" + Rec(0, 0x1234, {7}) + "\n", {{0, 0x11234, {7}}}},
        ReadCase{"segment then linear replaces the extended address",
                 ":020000021000EC\n:020000040002F8\n" + Rec(0, 0x0010, {9}) + "\n",
                 {{0, 0x20010, {9}}}},
        ReadCase{"lower case", ":020000040001f9\n:0212340001abb5\n", {{0, 0x11234, {0x01, 0xAB}}}},
        ReadCase{"CRLF and blank lines",
                 Rec(0, 0x0100, {1, 2, 3}) + "\r\n\r\n   \n" + Rec(0, 0x0103, {4}) + "\r\n",
                 {{0, 0x0100, {1, 2, 3}}, {0, 0x0103, {4}}}},
        ReadCase{"start address records place no bytes",
                 Rec(3, 0, {0x10, 0x00, 0x23, 0x40}) + "\n" + Rec(5, 0, {0, 0, 0x80, 0}) + "\n" +
                     Rec(0, 0x0000, {0xAA}) + "\n",
                 {{0, 0x0000, {0xAA}}}},
        ReadCase{"missing digits read as zero",
                 ":040010000102\n",
                 {{0, 0x0010, {0x01, 0x02, 0x00, 0x00}}}},
        ReadCase{"no final line end", Rec(0, 0x0040, {5, 6}), {{0, 0x0040, {5, 6}}}}),
    [](const auto& info) {
        // gtest test names may hold only letters, digits and underscores, so each other character
        // becomes '_'. For example, "CRLF and blank lines" becomes "CRLF_and_blank_lines".
        std::string name = info.param.what;
        for (char& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        }
        return name;
    });

// Opening again resets the extended address to zero. The second pass therefore still sees 0x10000
// rather than a doubled offset, and text without an address record reads at 0x0000. After the only
// record, LineNumber is 1 and Next reports the end.
TEST(H86Reader, ExtendedAddressStartsAtZeroOnEveryOpen) {
    std::string text = ":020000040001F9\n" + Rec(0, 0x0000, {1}) + "\n";
    CH86Reader reader;
    H86Record r;
    for (int pass = 0; pass < 2; ++pass) {
        reader.OpenMemory(text.data(), text.size());
        ASSERT_TRUE(reader.Next(r));
        EXPECT_EQ(r.dwAddress, 0x10000u);
    }
    std::string plain = Rec(0, 0x0000, {1}) + "\n";
    reader.OpenMemory(plain.data(), plain.size());
    ASSERT_TRUE(reader.Next(r));
    EXPECT_EQ(r.dwAddress, 0x0000u);
    EXPECT_EQ(reader.LineNumber(), 1u);
    EXPECT_FALSE(reader.Next(r));
}

// Linear 0x0003 puts these records at 0x38000 and 0x38020. Open on a file must yield exactly what
// OpenMemory yields on the same text. A failed Open leaves the reader not open.
TEST(H86Reader, ReadsFileLikeMemory) {
    imagetest::ScratchDir dir;
    std::string text = ":020000040003F7\n" + Rec(0, 0x8000, Bytes(32, 0)) + "\n" +
                       Rec(0, 0x8020, Bytes(16, 32)) + "\n:00000001FF\n";
    imagetest::WriteText(dir.File("a.h86"), text);
    CH86Reader reader;
    ASSERT_TRUE(reader.Open(dir.File("a.h86").c_str()));
    std::vector<Placed> fromFile;
    H86Record r;
    while (reader.Next(r))
        fromFile.push_back({r.byType, r.dwAddress, {r.abData, r.abData + r.byCount}});
    EXPECT_EQ(fromFile, ReadAll(text));
    EXPECT_FALSE(reader.Open(dir.File("missing.h86").c_str()));
    EXPECT_FALSE(reader.IsOpen());
}

// The data runs from 0x11000 to 0x11FF0 + 16 = 0x12000, and dwHighest is that end, one past the
// last byte. dwLowest is 0x10000 only because the end-of-file record counts at the extended
// address, even though it carries no bytes.
TEST(H86AddressRange, EndOfFileRecordCountsAtExtendedAddress) {
    std::string text = ":020000040001F9\n";
    for (unsigned a = 0x1000; a < 0x2000; a += 16)
        text += Rec(0, a, Bytes(16, 0)) + "\n";
    text += ":00000001FF\n";
    CAddressRange range;
    EXPECT_TRUE(range.IsEmpty());
    Group(ReadAll(text), range);
    EXPECT_EQ(range.dwLowest, 0x10000u);
    EXPECT_EQ(range.dwHighest, 0x12000u);
}

// Address and length of one sent block, without its data, so the grouping cases compare only where
// blocks were cut.
struct BlockSpan {
    std::uint32_t address;
    unsigned count;
    bool operator==(const BlockSpan&) const = default;
};

void PrintTo(const BlockSpan& b, std::ostream* os) {
    *os << "{0x" << std::hex << b.address << ", " << std::dec << b.count << "}";
}

std::vector<BlockSpan> Spans(const std::vector<H86Block>& blocks) {
    std::vector<BlockSpan> out;
    for (const H86Block& b : blocks)
        out.push_back({b.dwAddress, b.byCount});
    return out;
}

// The payload counts up from the low byte of the address, so neighbouring records carry different
// bytes.
Placed Data(std::uint32_t address, std::size_t count) {
    return {0, address, Bytes(count, static_cast<std::uint8_t>(address))};
}

// End-of-file record at address 0 with no data.
const Placed kEnd{1, 0, {}};

struct GroupCase {
    const char* what;
    std::vector<Placed> records;
    std::vector<BlockSpan> expected;
};

void PrintTo(const GroupCase& c, std::ostream* os) {
    *os << c.what;
}

class H86Grouping : public ::testing::TestWithParam<GroupCase> {};

TEST_P(H86Grouping, CutsBlocks) {
    CAddressRange range;
    EXPECT_EQ(Spans(Group(GetParam().records, range)), GetParam().expected);
}

// Cases with an end-of-file record expect the last data record in a block of its own: 48 + 16 for
// four 16-byte records and 64 + 32 for three 32-byte records. Without that record, the two records
// share one block of 32. 30 + 220 = 250 bytes must not share a block. A 255-byte record splits
// into 247 bytes and 8 bytes at 0x10 + 247 = 0x107.
INSTANTIATE_TEST_SUITE_P(
    Blocks, H86Grouping,
    ::testing::Values(
        GroupCase{"gap", {Data(0x0000, 16), Data(0x0020, 16), kEnd}, {{0x0000, 16}, {0x0020, 16}}},
        GroupCase{"sixteen_byte_records",
                  {Data(0x0000, 16), Data(0x0010, 16), Data(0x0020, 16), Data(0x0030, 16), kEnd},
                  {{0x0000, 48}, {0x0030, 16}}},
        GroupCase{"thirty_two_byte_records",
                  {Data(0x100, 32), Data(0x120, 32), Data(0x140, 32), kEnd},
                  {{0x100, 64}, {0x140, 32}}},
        GroupCase{"no_end_of_file_record", {Data(0x0000, 16), Data(0x0010, 16)}, {{0x0000, 32}}},
        GroupCase{"record_would_pass_the_block_limit",
                  {Data(0x0000, 30), Data(0x001E, 220), kEnd},
                  {{0x0000, 30}, {0x001E, 220}}},
        GroupCase{"record_longer_than_a_block",
                  {Data(0x0000, 16), Data(0x0010, 255), kEnd},
                  {{0x0000, 16}, {0x0010, 247}, {0x0107, 8}}},
        GroupCase{"end_of_file_contiguous_with_the_block",
                  {{0, 0xFFF0, Bytes(16, 0)}, {1, 0x10000, {}}},
                  {{0xFFF0, 16}}}),
    [](const auto& info) { return std::string(info.param.what); });

// The fixed seed makes the 400 records repeatable. There is a gap of 1 to 300 bytes before about
// one record in five, records of 0 to 255 bytes follow each other otherwise, and a zero-length
// record places nothing. Each byte must come back in exactly one block, each block must hold 1 to
// H86_BLOCK_MAX bytes, and dwHighest must be the final address, one past the last byte.
TEST(H86Grouping, BlocksRebuildTheImageWithinTheLimit) {
    std::mt19937 rng(7);
    std::vector<Placed> records;
    std::map<std::uint32_t, std::uint8_t> memory;
    std::uint32_t address = 0x4000;
    for (int i = 0; i < 400; ++i) {
        if (i > 0 && rng() % 5 == 0)
            address += 1 + rng() % 300;
        std::size_t count = rng() % 256;
        std::vector<std::uint8_t> data = imagetest::Noise(count, static_cast<std::uint32_t>(i));
        for (std::size_t k = 0; k < count; ++k)
            memory[address + static_cast<std::uint32_t>(k)] = data[k];
        records.push_back({0, address, data});
        address += static_cast<std::uint32_t>(count);
    }
    CAddressRange range;
    std::map<std::uint32_t, std::uint8_t> rebuilt;
    for (const H86Block& b : Group(records, range)) {
        ASSERT_GT(b.byCount, 0u);
        ASSERT_LE(b.byCount, H86_BLOCK_MAX);
        for (unsigned k = 0; k < b.byCount; ++k)
            ASSERT_TRUE(rebuilt.emplace(b.dwAddress + k, b.abData[k]).second) << "overlap";
    }
    EXPECT_EQ(rebuilt, memory);
    EXPECT_EQ(range.dwLowest, 0x4000u);
    EXPECT_EQ(range.dwHighest, address);
}

// The first Add only holds its 16 bytes, so the sink is not called. The record at 0x100 is not
// contiguous with them, so the held block must be sent; the sink refuses it, Add returns false,
// and the sink has been called exactly once.
TEST(H86Grouping, StopsWhenSendingFails) {
    CAddressRange range;
    CH86BlockBuilder builder(range);
    int calls = 0;
    auto refuse = [&](const H86Block&) {
        ++calls;
        return false;
    };
    H86Record r;
    r.byCount = 16;
    r.dwAddress = 0;
    EXPECT_TRUE(builder.Add(r, refuse));
    r.dwAddress = 0x100;
    EXPECT_FALSE(builder.Add(r, refuse));
    EXPECT_EQ(calls, 1);
}

struct CheckCase {
    const char* what;
    std::string line;
    const char* reason; // null: sound
};

void PrintTo(const CheckCase& c, std::ostream* os) {
    *os << c.what;
}

class H86LineCheck : public ::testing::TestWithParam<CheckCase> {};

// When a sound line is expected, the streamed reason shows which complaint came back instead.
TEST_P(H86LineCheck, FindsDamage) {
    const CheckCase& c = GetParam();
    const char* reason = CheckH86Line(c.line.data(), c.line.size());
    if (c.reason == nullptr) {
        EXPECT_EQ(reason, nullptr) << reason;
    } else {
        EXPECT_STREQ(reason, c.reason);
    }
}

// Worked damage cases: ":021234000102B6" differs from the correct checksum B5 by one.
// ":10123400010203" declares 0x10 = 16 bytes but holds three. Rec(4, 0, {1}) is an address record
// with one data byte instead of two. Both a CRLF end and no line end are accepted.
INSTANTIATE_TEST_SUITE_P(
    Lines, H86LineCheck,
    ::testing::Values(
        CheckCase{"data", Rec(0, 0x1234, Bytes(16, 0)) + "\r\n", nullptr},
        CheckCase{"lower_case", ":020000040001f9", nullptr},
        CheckCase{"end_of_file", ":00000001FF\n", nullptr},
        CheckCase{"start_linear", Rec(5, 0, {0, 0, 1, 0}), nullptr},
        CheckCase{"non_hex_digit", ":0212340001GBB5", "not a hex digit"},
        CheckCase{"blank_inside", ":02123400 1ABB5", "not a hex digit"},
        CheckCase{"count_past_line", ":10123400010203", "byte count runs past the line"},
        CheckCase{"truncated_header", ":0212", "line too short"},
        CheckCase{"checksum", ":021234000102B6", "wrong record checksum"},
        CheckCase{"no_colon", "021234000102B5", "no start character"},
        CheckCase{"trailing_digits", ":021234000102B500", "characters after the checksum"},
        CheckCase{"unknown_type", Rec(6, 0, {1}), "unknown record type"},
        CheckCase{"short_address_record", Rec(4, 0, {1}), "address record without two data bytes"},
        CheckCase{"end_of_file_with_data", Rec(1, 0, {1}), "end-of-file record with data"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(H86Validation, NamesFileAndLine) {
    imagetest::ScratchDir dir;
    std::string good = ":020000040001F9\n" + Rec(0, 0, Bytes(16, 0)) + "\n\n:00000001FF\n";
    imagetest::WriteText(dir.File("good.h86"), good);
    char error[81] = "stale";
    EXPECT_TRUE(ValidateH86File(dir.File("good.h86").c_str(), error, sizeof error));
    EXPECT_STREQ(error, "");

    std::string bad = good;
    bad.insert(bad.rfind(':'), ":1000100000010203\n"); // line 4, ahead of the end record
    imagetest::WriteText(dir.File("bad.h86"), bad);
    EXPECT_FALSE(ValidateH86File(dir.File("bad.h86").c_str(), error, sizeof error));
    EXPECT_STREQ(error, "bad.h86 line 4: byte count runs past the line");

    std::string missing = dir.File("none.h86");
    EXPECT_FALSE(ValidateH86File(missing.c_str(), error, sizeof error));
    // The open failure text is cut to 80 characters, the most an 81-byte buffer holds with its
    // terminator.
    EXPECT_EQ(std::string(error), ("Error opening " + missing + " !").substr(0, 80));

    // With 12 bytes, only "x.h86 line " fits, 11 characters plus the terminator, so the line
    // number and reason are dropped.
    char tiny[12];
    EXPECT_FALSE(ValidateH86Text(bad.data(), bad.size(), "x.h86", tiny, sizeof tiny));
    EXPECT_STREQ(tiny, "x.h86 line ");
}

} // namespace
