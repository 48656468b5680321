// A tiny shared library for the loading and module-version tests.
#include "os/module.h"

#include <string>

namespace {
std::string g_version;
std::string g_date;
std::string g_path;
} // namespace

extern "C" {

int VelaRVTestAnswer() {
    return 42;
}

const char* VelaRVTestFileVersion() {
    g_version = os::ModuleFileVersion().value_or("<none>");
    return g_version.c_str();
}

const char* VelaRVTestBuildDate() {
    g_date = os::ModuleBuildDate();
    return g_date.c_str();
}

const char* VelaRVTestModulePath() {
    g_path = os::ModulePath().value_or("<none>");
    return g_path.c_str();
}
}
