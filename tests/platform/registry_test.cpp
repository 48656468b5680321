// os::RegistryKey over the platform's own store of settings.
#include "os/registry.h"

#include "registry_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#ifndef _WIN32
#include <cstdlib>
#include <unistd.h>
#endif

namespace {

using os::RegistryKey;
using Bytes = std::vector<std::uint8_t>;

class Registry : public testing::Test {
protected:
    static void SetUpTestSuite() {
        s_installed = testreg::Install("REGEDIT4\r\n"
                                       "\r\n"
                                       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\VelaRV Platform Test]\r\n"
                                       "\"Text\"=\"hello\"\r\n"
                                       "\"Number\"=dword:0000002a\r\n"
                                       "\"Bytes\"=hex:40,80,40,a0,\\\r\n"
                                       "  40,a0\r\n"
                                       "@=\"default\"\r\n"
                                       "\r\n"
                                       "[HKEY_LOCAL_MACHINE\\SOFTWARE\\VelaRV Platform "
                                       "Test\\Parameter]\r\n"
                                       "\"Firmware\"=\"C:\\\\fw\\\\vmrv.bin\"\r\n");
    }
    // A failure here fails each test (a failing SetUpTestSuite would only skip them).
    void SetUp() override { ASSERT_TRUE(s_installed) << "the settings could not be installed"; }
    static inline bool s_installed = false;
};

TEST_F(Registry, ReadsEachKindOfValue) {
    auto key = RegistryKey::OpenLocalMachine("Software\\VelaRV Platform Test");
    ASSERT_TRUE(key);
    EXPECT_EQ(key->ReadString("Text"), "hello");
    EXPECT_EQ(key->ReadDword("Number"), 42u);
    EXPECT_EQ(key->ReadBinary("Bytes"), (Bytes{0x40, 0x80, 0x40, 0xA0, 0x40, 0xA0}));
    EXPECT_EQ(key->ReadString(""), "default");
}

TEST_F(Registry, NamesAreCaseInsensitive) {
    auto key = RegistryKey::OpenLocalMachine("software\\VELARV platform test");
    ASSERT_TRUE(key);
    EXPECT_EQ(key->ReadString("TEXT"), "hello");
    EXPECT_EQ(key->ReadDword("number"), 42u);
    auto sub = key->OpenSubKey("PARAMETER");
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->ReadString("firmware"), "C:\\fw\\vmrv.bin");
}

TEST_F(Registry, MissingOrOtherTypeIsNothing) {
    EXPECT_FALSE(RegistryKey::OpenLocalMachine("Software\\VelaRV Platform Test\\Nope"));
    auto key = RegistryKey::OpenLocalMachine("Software\\VelaRV Platform Test");
    ASSERT_TRUE(key);
    EXPECT_FALSE(key->OpenSubKey("Nope"));
    EXPECT_FALSE(key->ReadString("Missing"));
    EXPECT_FALSE(key->ReadString("Number"));
    EXPECT_FALSE(key->ReadDword("Text"));
    EXPECT_FALSE(key->ReadDword("Bytes"));
    EXPECT_FALSE(key->ReadBinary("Text"));
    // The subkey's values are not the key's.
    EXPECT_FALSE(key->ReadString("Firmware"));
}

TEST_F(Registry, KeysOutliveTheirParent) {
    std::optional<RegistryKey> sub;
    {
        auto key = RegistryKey::OpenLocalMachine("Software\\VelaRV Platform Test");
        ASSERT_TRUE(key);
        sub = key->OpenSubKey("Parameter");
    }
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->ReadString("Firmware"), "C:\\fw\\vmrv.bin");
}

#ifndef _WIN32
// A settings file of this process in the temporary folder.
std::string TempRegFile(const std::string& name, const std::string& text) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("velarv-registry-test-" + std::to_string(::getpid()) + "-" + name);
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
}

// What the settings file adds on posix: no file, an unreadable one, a malformed one.
TEST(PosixRegistryFile, MissingOrMalformedFileGivesNoKeysAndSaysWhy) {
    ::unsetenv("VELARV_REGISTRY");
    EXPECT_FALSE(os::RegistryKey::OpenLocalMachine("Software"));

    const std::string missing = TempRegFile("missing.reg", "") + ".gone";
    ::setenv("VELARV_REGISTRY", missing.c_str(), 1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(os::RegistryKey::OpenLocalMachine("Software"));
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find(missing), std::string::npos) << said;

    const std::string bad = TempRegFile(
        "bad.reg",
        "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\T]\r\n\"v\"=\"x\"\r\n\"w\"=zz\r\n");
    ::setenv("VELARV_REGISTRY", bad.c_str(), 1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(os::RegistryKey::OpenLocalMachine("Software\\T"));
    said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find(bad + ":5: "), std::string::npos) << said;
    EXPECT_NE(said.find("unknown value data"), std::string::npos) << said;
    ::unsetenv("VELARV_REGISTRY");
    std::filesystem::remove(bad);
}
#endif

} // namespace
