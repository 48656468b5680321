// What a shared object or program knows about its own file.
#include "os/module.h"

#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

// Defined by the source that velarv_module_version() generates into a module; these weak
// defaults serve modules without one. Hidden, so each module finds its own.
extern "C" __attribute__((weak, visibility("hidden"))) const char* VelaRVModuleFileVersionText() {
    return nullptr;
}
extern "C" __attribute__((weak, visibility("hidden"))) const char* VelaRVModuleBuildDateText() {
    return nullptr;
}

namespace os {
namespace {

// Its address lies in the module that contains this code.
void Anchor() {}

std::optional<std::string> Canonical(const char* path) {
    char resolved[PATH_MAX];
    if (::realpath(path, resolved) == nullptr)
        return std::nullopt;
    return std::string(resolved);
}

} // namespace

std::optional<std::string> ModuleFileVersion() {
    const char* text = VelaRVModuleFileVersionText();
    if (text == nullptr)
        return std::nullopt;
    return std::string(text);
}

std::optional<std::string> ModulePath() {
    Dl_info info{};
    link_map* map = nullptr;
    if (::dladdr1(reinterpret_cast<void*>(&Anchor), &info, reinterpret_cast<void**>(&map),
                  RTLD_DL_LINKMAP) == 0)
        return std::nullopt;
    // The main program's link map has an empty name.
    if (map != nullptr && map->l_name != nullptr && map->l_name[0] != '\0')
        return Canonical(map->l_name);
    return Canonical("/proc/self/exe");
}

std::string ModuleBuildDate() {
    const char* text = VelaRVModuleBuildDateText();
    return text != nullptr ? text : __DATE__ "-" __TIME__;
}

std::optional<std::string> LoadModuleString(NativeHandle, std::uint32_t) {
    return std::nullopt;
}

void DebugOutput(const char*) {}

} // namespace os
