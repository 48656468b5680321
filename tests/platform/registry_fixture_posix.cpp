// posix: the settings file named by VELARV_REGISTRY.
#include "registry_fixture.h"

#include "os/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <vector>

namespace testreg {
namespace {

// Removes the files written by this process when it ends.
struct TempFiles {
    ~TempFiles() {
        std::error_code ignored;
        for (const auto& path : paths)
            std::filesystem::remove(path, ignored);
    }
    std::vector<std::filesystem::path> paths;
} g_tempFiles;

std::string WriteFile(const std::string& name, const std::string& text) {
    auto path = std::filesystem::temp_directory_path() /
                ("velarv-" + std::to_string(::getpid()) + "-" + name);
    std::ofstream(path, std::ios::binary) << text;
    g_tempFiles.paths.push_back(path);
    return path.string();
}

} // namespace

bool Install(const std::string& regText) {
    return ::setenv("VELARV_REGISTRY", WriteFile("settings.reg", regText).c_str(), 1) == 0;
}

// What the settings file adds on posix: no file, an unreadable one, a malformed one.
TEST(PosixRegistryFile, MissingOrMalformedFileGivesNoKeysAndSaysWhy) {
    ::unsetenv("VELARV_REGISTRY");
    EXPECT_FALSE(os::RegistryKey::OpenLocalMachine("Software"));

    const std::string missing = WriteFile("missing.reg", "") + ".gone";
    ::setenv("VELARV_REGISTRY", missing.c_str(), 1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(os::RegistryKey::OpenLocalMachine("Software"));
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find(missing), std::string::npos) << said;

    const std::string bad = WriteFile(
        "bad.reg",
        "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\T]\r\n\"v\"=\"x\"\r\n\"w\"=zz\r\n");
    ::setenv("VELARV_REGISTRY", bad.c_str(), 1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(os::RegistryKey::OpenLocalMachine("Software\\T"));
    said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find(bad + ":5: "), std::string::npos) << said;
    EXPECT_NE(said.find("unknown value data"), std::string::npos) << said;
    ::unsetenv("VELARV_REGISTRY");
}

} // namespace testreg
