// --version of every program of the project: the program's name and the product version,
// which is the version of the packages (the project version in the top CMakeLists.txt).
#pragma once

#include <cstdio>
#include <cstring>

#ifndef VELARV_PRODUCT_VERSION
#error "VELARV_PRODUCT_VERSION comes from the target velarv_program_version"
#endif

namespace tools {

inline constexpr const char* kProductVersion = VELARV_PRODUCT_VERSION;

// One line on stdout, "NAME VERSION", as scripts and the packaging check read it.
inline void PrintProgramVersion(const char* program) {
    std::printf("%s %s\n", program, kProductVersion);
}

// Whether the command line asks for the version (`option`, usually "--version", anywhere).
inline bool AsksForVersion(int argc, char** argv, const char* option = "--version") {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], option) == 0)
            return true;
    }
    return false;
}

} // namespace tools
