// Windows: the settings go into the registry with the registry tool, from the same text.
#include "registry_fixture.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace testreg {

bool Install(const std::string& regText) {
    // Test programs run side by side: each imports its own file.
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    auto path = std::filesystem::temp_directory_path() /
                ("velarv-platform-test-" + std::to_string(stamp) + ".reg");
    std::ofstream(path, std::ios::binary) << regText;
    std::string command = "reg import \"" + path.string() + "\" >NUL 2>&1";
    bool imported = false;
    for (int attempt = 0; attempt < 3 && !imported; ++attempt)
        imported = std::system(command.c_str()) == 0;
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return imported;
}

} // namespace testreg
