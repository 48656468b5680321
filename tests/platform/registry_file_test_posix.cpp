// What the settings file adds on posix (the platform's store there is a .reg file).
#include "os/registry.h"

#include "machine_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>

namespace {

// A settings file of this process in the temporary folder.
std::string TempRegFile(const std::string& name, const std::string& text) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("velarv-registry-test-" + std::to_string(::getpid()) + "-" + name);
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
}

// The machine-wide file of these tests: never the one the machine may have installed.
class PosixRegistryFile : public testing::Test {
protected:
    void SetUp() override {
        m_machine = TempRegFile("machine.reg", "");
        std::filesystem::remove(m_machine); // none until a case writes one
        os::SetMachineSettingsFileForTest(m_machine);
    }
    void TearDown() override {
        ::unsetenv("VELARV_REGISTRY");
        os::SetMachineSettingsFileForTest("");
        std::filesystem::remove(m_machine);
    }
    void WriteMachineFile(const std::string& text) {
        std::ofstream(m_machine, std::ios::binary | std::ios::trunc) << text;
    }
    static std::optional<std::string> Value(const char* key) {
        auto opened = os::RegistryKey::OpenLocalMachine(key);
        return opened ? opened->ReadString("v") : std::nullopt;
    }
    std::string m_machine;
};

// What the settings file adds on posix: no file, an unreadable one, a malformed one.
TEST_F(PosixRegistryFile, MissingOrMalformedFileGivesNoKeysAndSaysWhy) {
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

// Without VELARV_REGISTRY (unset or empty) the machine-wide file is read; a file that the
// variable names replaces it whole.
TEST_F(PosixRegistryFile, MachineFileStandsInWhenNoFileIsNamed) {
    WriteMachineFile("Windows Registry Editor Version 5.00\r\n\r\n"
                     "[HKEY_LOCAL_MACHINE\\Software\\M]\r\n\"v\"=\"machine\"\r\n");
    for (const char* variable : {static_cast<const char*>(nullptr), ""}) {
        SCOPED_TRACE(variable ? "empty" : "unset");
        if (variable)
            ::setenv("VELARV_REGISTRY", variable, 1);
        else
            ::unsetenv("VELARV_REGISTRY");
        EXPECT_EQ(Value("Software\\M"), "machine");
        EXPECT_FALSE(os::RegistryKey::OpenLocalMachine("Software\\Other"));
    }

    const std::string named = TempRegFile(
        "named.reg",
        "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\N]\r\n"
        "\"v\"=\"named\"\r\n");
    ::setenv("VELARV_REGISTRY", named.c_str(), 1);
    EXPECT_EQ(Value("Software\\N"), "named");
    EXPECT_FALSE(os::RegistryKey::OpenLocalMachine("Software\\M"));
    std::filesystem::remove(named);
}

// No machine-wide file is the usual case (no package installed): no keys, not a word. A
// malformed one is refused and named, like a file named by the variable.
TEST_F(PosixRegistryFile, MachineFileMissingIsSilentMalformedSaysWhy) {
    ::unsetenv("VELARV_REGISTRY");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(os::RegistryKey::OpenLocalMachine("Software"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    WriteMachineFile("REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\M]\r\n\"v\"=zz\r\n");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(os::RegistryKey::OpenLocalMachine("Software\\M"));
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find(m_machine + ":4: "), std::string::npos) << said;
}

} // namespace
