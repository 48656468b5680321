// The update configuration as a table of files.
#include "trace_capture.h"
#include "updater/update_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// One row of the table. name becomes the test name and file is the raw bytes written. installers
// is the expected joined installer string, and images lists the expected images in order.
struct ConfigCase {
    const char* name;
    std::string file;
    std::string installers;
    std::vector<std::string> images; // tag, then path: "A rvapp.bin"
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const ConfigCase& c, std::ostream* out) {
    *out << c.name;
}

// Flattens the configuration's image slots into "tag path" strings and skips empty slots. A table
// row can then check tags, paths and order with one equality, but not which slot held each image.
std::vector<std::string> Images(const CUpdateConfiguration& config) {
    std::vector<std::string> images;
    for (const auto& image : config.m_pImages) {
        if (image)
            images.push_back(std::string(1, image->GetTag()) + " " + image->GetPath());
    }
    return images;
}

class ConfigFile : public ::testing::Test {
protected:
    void SetUp() override {
        // Parameterized test names contain '/', which the file name would take as a directory
        // separator.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        m_path = fs::temp_directory_path() / ("velarv-update-" + name + ".cfg");
    }
    void TearDown() override {
        // The error_code form keeps TearDown from throwing when the file was never written or
        // cannot be removed.
        std::error_code ignored;
        fs::remove(m_path, ignored);
    }
    void Write(const std::string& content) {
        // Binary mode writes \r\n and byte order marks exactly as given. trunc drops whatever an
        // earlier write left.
        std::ofstream out(m_path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    fs::path m_path;
};

// ':A:' plus these 600 characters makes a 603-character entry, over the 511 limit that the trace
// message names.
const std::string kLong(600, 'x');

// The rows expect the following: entries split on any white space, and paths ending in lower-case
// .h86 go to the installer string, joined with no separator. At most four images are kept. The
// second character of an entry is the tag and the path starts at the fourth, whatever the first
// and third are. So a byte order mark away from the start is just an entry: "\xEF\xBB\xBF:B:b.bin"
// gives tag \xBB and path ":B:b.bin". An entry of 3 + 508 = 511 characters is still taken.
const ConfigCase kCases[] = {
    {"ImagesInOrderWithTheirTags", ":A:app.bin\n:B:boot.bin", "", {"A app.bin", "B boot.bin"}},
    {"AnyWhiteSpaceSeparates",
     "  :A:a.bin\t\t:B:b.bin\r\n\r\n:C:c.bin \n",
     "",
     {"A a.bin", "B b.bin", "C c.bin"}},
    {"InstallersJoinedWithoutSeparator",
     ":A:inst1.h86 :B:inst2.h86",
     ":A:inst1.h86:B:inst2.h86",
     {}},
    {"UpperCaseH86IsAnImage", ":A:INST.H86 :A:x.h86", ":A:x.h86", {"A INST.H86"}},
    {"FifthImageIgnoredInstallerAfterItTaken",
     ":1:a :2:b :3:c :4:d :5:e :Z:late.h86",
     ":Z:late.h86",
     {"1 a", "2 b", "3 c", "4 d"}},
    {"InstallersBeforeAndBetweenImages",
     ":B:i.h86 :B:boot.bin :A:j.h86 :A:app.bin",
     ":B:i.h86:A:j.h86",
     {"B boot.bin", "A app.bin"}},
    {"OnlyInstallers", ":A:x.h86", ":A:x.h86", {}},
    {"EmptyFile", "", "", {}},
    {"PrefixCharactersAreAnyCharacters", "xAyC:\\fw\\app.bin", "", {"A C:\\fw\\app.bin"}},
    // Our choices: entries without a path and over-long entries take nothing.
    {"ShortEntriesTakeNoSlot", "a :A: ab :A:p", "", {"A p"}},
    {"OverLongEntrySkippedWhole",
     ":A:" + kLong + " :B:b.bin " + ":A:" + kLong + ".h86",
     "",
     {"B b.bin"}},
    {"ByteOrderMarkSkipped", "\xEF\xBB\xBF:A:app.bin :B:b.h86", ":B:b.h86", {"A app.bin"}},
    {"ByteOrderMarkOnlyAtTheStart",
     ":A:a.bin \xEF\xBB\xBF:B:b.bin",
     "",
     {"A a.bin", "\xBB :B:b.bin"}},
    {"TwoBytesOfAMarkAreAnEntry", "\xEF\xBB:A:a.bin", "", {"\xBB A:a.bin"}},
    {"EntryOfExactly511Taken", ":A:" + std::string(508, 'p'), "", {"A " + std::string(508, 'p')}},
};

class ConfigTable : public ConfigFile, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(ConfigTable, Reads) {
    const ConfigCase& c = GetParam();
    Write(c.file);
    CUpdateConfiguration config;
    // Every row reads as a success, even the empty file.
    EXPECT_TRUE(ReadUpdateConfiguration(m_path.string().c_str(), config));
    EXPECT_EQ(config.m_strInstallers, c.installers);
    EXPECT_EQ(Images(config), c.images);
}

INSTANTIATE_TEST_SUITE_P(Files, ConfigTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A failed read must leave nothing from before: the stale installer string and the image in slot 2
// are both expected to be gone.
TEST_F(ConfigFile, MissingFileGivesEmptyConfiguration) {
    CUpdateConfiguration config;
    config.m_strInstallers = "stale";
    config.m_pImages[2] = std::make_unique<CVelaRvFirmware>("old.bin", 'A');
    EXPECT_FALSE(ReadUpdateConfiguration(m_path.string().c_str(), config));
    EXPECT_TRUE(config.m_strInstallers.empty());
    EXPECT_TRUE(Images(config).empty());
}

// A folder at the path fails the read like a missing file. The folder is removed here, so
// TearDown's remove finds nothing, and its error code is ignored.
TEST_F(ConfigFile, FolderIsNoConfiguration) {
    fs::create_directories(m_path);
    CUpdateConfiguration config;
    EXPECT_FALSE(ReadUpdateConfiguration(m_path.string().c_str(), config));
    EXPECT_TRUE(Images(config).empty());
    fs::remove(m_path);
}

TEST_F(ConfigFile, SkippedEntriesLeaveATraceLine) {
    // TraceCapture collects what is traced, in the update tool's form, while it is in scope.
    TraceCapture trace(TraceForm::UpdateTool);
    // There are two bad entries: ':A' has no file name, and ':A:' plus kLong is 603 characters.
    Write(":A " + std::string(":A:") + kLong);
    CUpdateConfiguration config;
    // The return value is not checked here; only the trace text is.
    ReadUpdateConfiguration(m_path.string().c_str(), config);
    const std::string text = trace.Text();
    EXPECT_NE(text.find("!!! entry ':A' ignored (no file name)"), std::string::npos) << text;
    // The expected text stops after ':A:xxx', so only the start of the long entry has to appear in
    // the quote.
    EXPECT_NE(text.find("!!! entry of 603 characters ignored (more than 511): ':A:xxx"),
              std::string::npos)
        << text;
}

} // namespace
