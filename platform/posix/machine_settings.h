// The machine-wide settings file: the .reg file that stands for HKEY_LOCAL_MACHINE when
// VELARV_REGISTRY is unset or empty. Private to the platform layer and its tests.
#pragma once

#include <string>

namespace os {

// Where the install rules put the file; one whole string in the library's data, which the
// package check looks for.
extern const char kInstalledMachineSettingsFile[];

// The file read when VELARV_REGISTRY names none.
std::string MachineSettingsFile();

// Tests point the libraries at a file of their own (an empty path restores the built-in
// one), so that they never depend on what the machine has installed.
void SetMachineSettingsFileForTest(std::string path);

} // namespace os
