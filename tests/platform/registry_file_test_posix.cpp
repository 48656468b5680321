// What the settings file adds on posix (the platform's store there is a .reg file).
#include "os/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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

} // namespace
