// The .reg parser: encodings, line ends, value kinds, and what a malformed file yields.
#include "reg_file.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace {

using os::regfile::Keys;
using os::regfile::Parse;
using os::regfile::ValueKind;
using Bytes = std::vector<std::uint8_t>;

// ASCII or UTF-8 text to UTF-16LE with a byte order mark (BMP only).
std::string Utf16(const std::string& utf8) {
    // Each code point is written low byte first after the FF FE mark. Example: "ä" is C3 A4 in
    // UTF-8, giving (0x03 << 6) | 0x24 = 0xE4, written as E4 00.
    std::string out = "\xFF\xFE";
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        std::uint32_t cp = static_cast<unsigned char>(utf8[i]);
        if (cp >= 0xE0) {
            // Three-byte sequence: 4 bits from the lead byte and 6 from each of the two bytes
            // after it.
            cp = (cp & 0x0F) << 12 | (utf8[i + 1] & 0x3F) << 6 | (utf8[i + 2] & 0x3F);
            i += 2;
        } else if (cp >= 0xC0) {
            cp = (cp & 0x1F) << 6 | (utf8[i + 1] & 0x3F);
            i += 1;
        }
        out += static_cast<char>(cp & 0xFF);
        out += static_cast<char>(cp >> 8);
    }
    return out;
}

// Puts a carriage return before each line feed, giving Windows line ends.
std::string Crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// The header comes separately, so the same body can follow either header. It covers a comment,
// escapes, a non-ASCII letter, both dword spellings, a continued hex line, the default value, an
// empty binary, and a second hive.
const std::string kBody = R"(
; exported settings
[HKEY_LOCAL_MACHINE\SOFTWARE\VelaRV\Test]
"Dll"="TnVelaRV.dll"
"Path"="C:\\Program Files\\\"Quoted\" ä"
"TX Wait Trigger"=dword:0000002a
"Big"=DWORD:FFFFFFFF
"TX Ramps"=hex:40,80,40,a0,\
  40,a0
@="default text"

[HKEY_LOCAL_MACHINE\SOFTWARE\VelaRV\Test\Parameter]
"Empty"=hex:
"Firmware"="fw.bin"

[HKEY_CURRENT_USER\Software\VelaRV\Test]
"Dll"="other hive"
)";

struct Encoding {
    const char* name;
    std::string content;
};

void PrintTo(const Encoding& c, std::ostream* os) {
    *os << c.name;
}

class RegFileEncodings : public testing::TestWithParam<Encoding> {};

// The same settings in every form the registry editor writes.
TEST_P(RegFileEncodings, ReadsTheSameValues) {
    // The file name is only used in error messages.
    auto parsed = Parse(GetParam().content, "test.reg");
    ASSERT_TRUE(parsed.Ok()) << parsed.error;
    const Keys& keys = parsed.keys;
    // Key paths are looked up lower-cased and without the hive name, as the parser stores them.
    ASSERT_EQ(keys.count("software\\velarv\\test"), 1u);
    const auto& test = keys.at("software\\velarv\\test");
    EXPECT_EQ(test.at("dll").kind, ValueKind::String);
    EXPECT_EQ(test.at("dll").text, "TnVelaRV.dll");
    EXPECT_EQ(test.at("path").text, "C:\\Program Files\\\"Quoted\" \xC3\xA4");
    EXPECT_EQ(test.at("tx wait trigger").kind, ValueKind::Dword);
    EXPECT_EQ(test.at("tx wait trigger").dword, 42u);
    EXPECT_EQ(test.at("big").dword, 0xFFFFFFFFu);
    EXPECT_EQ(test.at("tx ramps").kind, ValueKind::Binary);
    EXPECT_EQ(test.at("tx ramps").bytes, (Bytes{0x40, 0x80, 0x40, 0xA0, 0x40, 0xA0}));
    // The @ default value is stored under an empty name.
    EXPECT_EQ(test.at("").text, "default text");
    // Six values: dll, path, tx wait trigger, big, tx ramps and the default.
    EXPECT_EQ(test.size(), 6u);

    const auto& parameter = keys.at("software\\velarv\\test\\parameter");
    EXPECT_EQ(parameter.at("empty").kind, ValueKind::Binary);
    EXPECT_TRUE(parameter.at("empty").bytes.empty());
    EXPECT_EQ(parameter.at("firmware").text, "fw.bin");

    // Parents of a named key exist too; the other hive adds nothing.
    EXPECT_EQ(keys.count("software"), 1u);
    EXPECT_EQ(keys.count("software\\velarv"), 1u);
    EXPECT_EQ(keys.size(), 5u); // "", software, velarv, test, parameter
}

const std::string kV5 = "Windows Registry Editor Version 5.00\n" + kBody;
// Covers UTF-16 with CRLF and LF, UTF-8 with and without a byte order mark, the REGEDIT4 header,
// and blank lines before the header.
INSTANTIATE_TEST_SUITE_P(Forms, RegFileEncodings,
                         testing::Values(Encoding{"Utf16Crlf", Utf16(Crlf(kV5))},
                                         Encoding{"Utf16Lf", Utf16(kV5)}, Encoding{"Utf8Lf", kV5},
                                         Encoding{"Utf8Crlf", Crlf(kV5)},
                                         Encoding{"Utf8BomCrlf", "\xEF\xBB\xBF" + Crlf(kV5)},
                                         Encoding{"Regedit4", Crlf("REGEDIT4\n" + kBody)},
                                         Encoding{"LeadingBlankLines", "\r\n\r\n" + Crlf(kV5)}),
                         [](const testing::TestParamInfo<Encoding>& info) {
                             return info.param.name;
                         });

// One value line after a v5 header and a key; what it yields.
struct ValueCase {
    const char* name;
    std::string lines;
    // monostate means value "v" must not exist. Otherwise the alternative held selects which field
    // of the value is compared.
    std::variant<std::monostate, std::string, std::uint32_t, Bytes> expected;
    ValueKind kind = ValueKind::String;
};

void PrintTo(const ValueCase& c, std::ostream* os) {
    *os << c.name;
}

class RegFileValues : public testing::TestWithParam<ValueCase> {};

TEST_P(RegFileValues, Parse) {
    const ValueCase& c = GetParam();
    auto parsed = Parse("Windows Registry Editor Version 5.00\n\n"
                        "[HKEY_LOCAL_MACHINE\\Software\\T]\n" +
                            c.lines,
                        "v.reg");
    ASSERT_TRUE(parsed.Ok()) << parsed.error;
    const auto& values = parsed.keys.at("software\\t");
    auto it = values.find("v");
    if (std::holds_alternative<std::monostate>(c.expected)) {
        EXPECT_EQ(it, values.end());
        return;
    }
    ASSERT_NE(it, values.end());
    EXPECT_EQ(it->second.kind, c.kind);
    if (auto* text = std::get_if<std::string>(&c.expected)) {
        EXPECT_EQ(it->second.text, *text);
    }
    if (auto* dword = std::get_if<std::uint32_t>(&c.expected)) {
        EXPECT_EQ(it->second.dword, *dword);
    }
    if (auto* bytes = std::get_if<Bytes>(&c.expected)) {
        EXPECT_EQ(it->second.bytes, *bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegFileValues,
    testing::Values(
        ValueCase{"NameCaseFolded", "\"V\"=\"x\"\n", std::string("x")},
        ValueCase{"EscapedName", "\"V\"=\"1\"\n\"\\\"v\\\\\"=\"2\"\n", std::string("1")},
        ValueCase{"BlanksAroundEquals", "\"v\" = \"x\"  \n", std::string("x")},
        ValueCase{"EqualsInsideText", "\"v\"=\"a=b;c\"\n", std::string("a=b;c")},
        ValueCase{"LaterLineWins", "\"v\"=\"old\"\n\"V\"=dword:7\n", std::uint32_t{7},
                  ValueKind::Dword},
        ValueCase{"ShortDword", "\"v\"=dword:2a\n", std::uint32_t{42}, ValueKind::Dword},
        ValueCase{"LongContinuation", "\"v\"=hex:01,\\\n  02,\\\n  03\n", Bytes{1, 2, 3},
                  ValueKind::Binary},
        ValueCase{"ContinuationAfterType", "\"v\"=hex:\\\n  0a,0B\n", Bytes{10, 11},
                  ValueKind::Binary},
        ValueCase{"ExpandStringAsHex", "\"v\"=hex(2):25,00,41,00,25,00,00,00\n",
                  std::string("%A%")},
        ValueCase{"DwordAsHex", "\"v\"=hex(4):2a,00,00,01\n", std::uint32_t{0x0100002A},
                  ValueKind::Dword},
        ValueCase{"MultiStringIsOther", "\"v\"=hex(7):41,00,00,00,00,00\n",
                  Bytes{0x41, 0, 0, 0, 0, 0}, ValueKind::Other},
        ValueCase{"DeletedValue", "\"v\"=\"x\"\n\"v\"=-\n", std::monostate{}},
        ValueCase{"DeletingSubkeyKeepsParent",
                  "\"v\"=\"x\"\n[-HKEY_LOCAL_MACHINE\\Software\\T\\Sub]\n"
                  "[HKEY_LOCAL_MACHINE\\software\\t]\n",
                  std::string("x")}),
    [](const testing::TestParamInfo<ValueCase>& info) { return info.param.name; });

TEST(RegFile, DeletedKeyTakesItsSubkeys) {
    // Deleting A\B must also remove A\B\C but keep the sibling A\B2. The value line under the
    // deletion header must not land in any key.
    auto parsed = Parse("REGEDIT4\n[HKEY_LOCAL_MACHINE\\A\\B\\C]\n\"v\"=\"x\"\n"
                        "[HKEY_LOCAL_MACHINE\\A\\B2]\n"
                        "[-HKEY_LOCAL_MACHINE\\A\\B]\n\"ignored\"=\"y\"\n",
                        "d.reg");
    ASSERT_TRUE(parsed.Ok()) << parsed.error;
    EXPECT_EQ(parsed.keys.count("a\\b"), 0u);
    EXPECT_EQ(parsed.keys.count("a\\b\\c"), 0u);
    EXPECT_EQ(parsed.keys.count("a\\b2"), 1u);
    for (const auto& [path, values] : parsed.keys)
        EXPECT_EQ(values.count("ignored"), 0u) << path;
}

struct MalformedCase {
    const char* name;
    std::string content;
    // The message must start with this text.
    std::string messageStart; // file name and line number
    std::string says;         // a part of the explanation
};

void PrintTo(const MalformedCase& c, std::ostream* os) {
    *os << c.name;
}

class RegFileMalformed : public testing::TestWithParam<MalformedCase> {};

// A malformed file gives no values at all and says where and what.
TEST_P(RegFileMalformed, NoValuesAndAMessage) {
    const MalformedCase& c = GetParam();
    auto parsed = Parse(c.content, "bad.reg");
    EXPECT_FALSE(parsed.Ok());
    EXPECT_TRUE(parsed.keys.empty());
    // rfind at position 0 only matches at the start, so this checks a prefix.
    EXPECT_EQ(parsed.error.rfind(c.messageStart, 0), 0u) << parsed.error;
    EXPECT_NE(parsed.error.find(c.says), std::string::npos) << parsed.error;
}

const std::string kHead = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\S]\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, RegFileMalformed,
    testing::Values(
        MalformedCase{"Empty", "", "bad.reg:1: ", "header"},
        MalformedCase{"WrongHeader", "Windows Registry Editor Version 4.00\n[HKEY_LOCAL_MACHINE]\n",
                      "bad.reg:1: ", "header"},
        MalformedCase{"Utf16WithoutMark", Utf16(kHead).substr(2), "bad.reg:1: ", "header"},
        MalformedCase{"ValueBeforeKey", "REGEDIT4\n\n\"v\"=\"x\"\n",
                      "bad.reg:3: ", "before the first"},
        MalformedCase{"UnclosedSection", kHead + "[HKEY_LOCAL_MACHINE\\T\n", "bad.reg:4: ", "']'"},
        MalformedCase{"UnknownRoot", kHead + "[HKEY_NOWHERE\\T]\n", "bad.reg:4: ", "HKEY_NOWHERE"},
        MalformedCase{"EmptyKeyName", kHead + "[HKEY_LOCAL_MACHINE\\A\\\\B]\n",
                      "bad.reg:4: ", "empty key name"},
        MalformedCase{"UnclosedText", kHead + "\"v\"=\"abc\n", "bad.reg:4: ", "closing"},
        MalformedCase{"UnclosedName", kHead + "\"v=\"abc\"\n", "bad.reg:4: ", "'='"},
        MalformedCase{"UnknownEscape", kHead + "\"v\"=\"a\\qb\"\n", "bad.reg:4: ", "escape"},
        MalformedCase{"TextAfterString", kHead + "\"v\"=\"a\" x\n", "bad.reg:4: ", "after"},
        MalformedCase{"NoEquals", kHead + "\"v\" \"x\"\n", "bad.reg:4: ", "'='"},
        MalformedCase{"DwordTooLong", kHead + "\"v\"=dword:123456789\n", "bad.reg:4: ", "1 to 8"},
        MalformedCase{"DwordNotHex", kHead + "\"v\"=dword:12x4\n", "bad.reg:4: ", "hex digit"},
        MalformedCase{"DwordEmpty", kHead + "\"v\"=dword:\n", "bad.reg:4: ", "1 to 8"},
        MalformedCase{"BadByte", kHead + "\"v\"=hex:01,0g\n", "bad.reg:4: ", "hex bytes"},
        MalformedCase{"LongByte", kHead + "\"v\"=hex:012\n", "bad.reg:4: ", "hex bytes"},
        MalformedCase{"DoubleComma", kHead + "\"v\"=hex:01,,02\n", "bad.reg:4: ", "hex bytes"},
        MalformedCase{"TrailingComma", kHead + "\"v\"=hex:01,\n", "bad.reg:4: ", "ends with"},
        MalformedCase{"ContinuationAtEnd", kHead + "\"v\"=hex:01,\\",
                      "bad.reg:4: ", "end of the file"},
        MalformedCase{"ContinuedIntoBlankLine", kHead + "\"v\"=hex:01,\\\n\n",
                      "bad.reg:5: ", "ends with"},
        MalformedCase{"ContinuationWithoutComma", kHead + "\"v\"=hex:01\\\n 02\n",
                      "bad.reg:5: ", "must end with"},
        MalformedCase{"ErrorInContinuedLine", kHead + "\"v\"=hex:01,\\\n 02,zz\n",
                      "bad.reg:5: ", "hex bytes"},
        MalformedCase{"LineCountAfterContinuation", kHead + "\"v\"=hex:01,\\\n 02\n\"w\"=what\n",
                      "bad.reg:6: ", "unknown value data"},
        MalformedCase{"BadHexType", kHead + "\"v\"=hex(z):00\n", "bad.reg:4: ", "type"},
        MalformedCase{"ShortHexDword", kHead + "\"v\"=hex(4):01,02,03\n", "bad.reg:4: ", "4 bytes"},
        MalformedCase{"StrayText", kHead + "Dll=x\n", "bad.reg:4: ", "expected"},
        MalformedCase{"Utf16OddLength", Utf16(kHead) + "x", "bad.reg:", "odd number"},
        MalformedCase{"Utf16BigEndian", std::string("\xFE\xFF\0R", 4), "bad.reg:1: ", "big-endian"},
        MalformedCase{"Utf16LoneSurrogate", Utf16(kHead) + std::string("\x00\xD8", 2),
                      "bad.reg:", "surrogate"},
        // A broken line late in the file also drops the good values before it.
        MalformedCase{"LateError", kHead + "\"good\"=\"x\"\n\n\"bad\"=\n",
                      "bad.reg:6: ", "unknown value data"}),
    [](const testing::TestParamInfo<MalformedCase>& info) { return info.param.name; });

} // namespace
