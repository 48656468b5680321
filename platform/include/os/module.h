// What a library knows about its own file.
#pragma once

#include "os/handle.h"

#include <cstdint>
#include <optional>
#include <string>

namespace os {

// The FileVersion text of the module that contains this code, exactly as stored
// ("2, 1, 2, 2"). Windows: the first language of the VERSIONINFO resource's translation
// table; posix: the version compiled into the library. nullopt when there is none.
std::optional<std::string> ModuleFileVersion();

// Full path of the module (shared library or program) that contains this code.
std::optional<std::string> ModulePath();
// Its folder, with the trailing separator; empty when the path is unknown.
std::string ModuleDirectory();

// Build date and time of the module, "Dec 16 2026-08:52:52" form (month day year-time, the
// compiler's __DATE__ "-" __TIME__, so a day below 10 is padded with a blank: "Dec  6").
// Set by velarv_module_version(); a module without it gets the platform layer's own.
std::string ModuleBuildDate();

// String resource `id` of `module` (Windows: its string table, as LoadString gives it);
// nullopt when there is none. Posix modules have no resources: always nullopt, and a module
// keeps its texts compiled in.
std::optional<std::string> LoadModuleString(NativeHandle module, std::uint32_t id);

// Text for a debugger attached to the process (Windows: OutputDebugString); posix: nothing.
void DebugOutput(const char* text);

} // namespace os
