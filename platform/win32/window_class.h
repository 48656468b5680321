// Window classes of this module (the DLL or program that contains the platform layer).
//
// A class that a DLL registers outlives the DLL unless it is unregistered: the next load at
// the same address would find it with a window procedure of code that is gone (or of another
// build of the library). So each class is registered for this load, replacing one left by an
// earlier load, and every class this load registered is unregistered when the module is torn
// down at an unload.
#pragma once

#include "win32.h"

namespace os::detail {

// The module's instance handle.
HINSTANCE ThisModule();

// Registers `name` for this module with `procedure`, once per load; true when it is there.
bool RegisterModuleWindowClass(const char* name, WNDPROC procedure);

// Unregisters `name` now (it is registered again at the next RegisterModuleWindowClass);
// false while windows of the class exist.
bool UnregisterModuleWindowClass(const char* name);

} // namespace os::detail
