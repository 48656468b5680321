// posix: the settings file named by VELARV_REGISTRY.
#include "registry_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace testreg {

bool Install(const std::string& regText) {
    // One file per process, removed when the process ends.
    static const std::filesystem::path path =
        std::filesystem::temp_directory_path() /
        ("velarv-settings-" + std::to_string(::getpid()) + ".reg");
    static struct Remover {
        ~Remover() {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
    } remover;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << regText;
    return ::setenv("VELARV_REGISTRY", path.string().c_str(), 1) == 0;
}

} // namespace testreg
