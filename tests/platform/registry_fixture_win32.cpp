// Windows: the settings go into the registry with the registry tool, from the same text.
#include "registry_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace testreg {

bool Install(const std::string& regText) {
    auto path = std::filesystem::temp_directory_path() / "velarv-platform-test.reg";
    std::ofstream(path, std::ios::binary) << regText;
    std::string command = "reg import \"" + path.string() + "\" >NUL 2>&1";
    return std::system(command.c_str()) == 0;
}

} // namespace testreg
