// os::RegistryKey over the platform's own store of settings.
#include "os/registry.h"

#include "registry_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

using os::RegistryKey;
using Bytes = std::vector<std::uint8_t>;

// Each test reads one set of keys, installed once for the whole suite by testreg::Install. The
// text has a parent key with a string, a dword, a binary value and a default value "@", plus a
// subkey Parameter with one string.
class Registry : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // The hex value's line ends in a backslash and goes on to the next line, so all six bytes
        // are one value. The doubled backslashes in Firmware are escapes of the .reg form, read
        // back as C:\fw\vmrv.bin.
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
    // Set once by SetUpTestSuite and checked by each SetUp, so a failed install fails every test
    // instead of letting them read stale settings.
    static inline bool s_installed = false;
};

TEST_F(Registry, ReadsEachKindOfValue) {
    auto key = RegistryKey::OpenLocalMachine("Software\\VelaRV Platform Test");
    ASSERT_TRUE(key);
    EXPECT_EQ(key->ReadString("Text"), "hello");
    EXPECT_EQ(key->ReadDword("Number"), 42u);
    EXPECT_EQ(key->ReadBinary("Bytes"), (Bytes{0x40, 0x80, 0x40, 0xA0, 0x40, 0xA0}));
    // The default value ("@" in the text) is read under the empty name.
    EXPECT_EQ(key->ReadString(""), "default");
}

TEST_F(Registry, NamesAreCaseInsensitive) {
    // The text installs "SOFTWARE" and mixed-case names; every lookup here uses another case for
    // keys, subkeys and value names.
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
    // A value of another type reads as nothing, not as a conversion: the dword is no string, and
    // the string is neither a dword nor binary.
    EXPECT_FALSE(key->ReadString("Number"));
    EXPECT_FALSE(key->ReadDword("Text"));
    EXPECT_FALSE(key->ReadDword("Bytes"));
    EXPECT_FALSE(key->ReadBinary("Text"));
    // The subkey's values are not the key's.
    EXPECT_FALSE(key->ReadString("Firmware"));
}

TEST_F(Registry, KeysOutliveTheirParent) {
    // The subkey is kept after the optional holding its parent is destroyed at the end of the
    // block, so reading it proves it does not depend on the parent staying alive.
    std::optional<RegistryKey> sub;
    {
        auto key = RegistryKey::OpenLocalMachine("Software\\VelaRV Platform Test");
        ASSERT_TRUE(key);
        sub = key->OpenSubKey("Parameter");
    }
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->ReadString("Firmware"), "C:\\fw\\vmrv.bin");
}

} // namespace
