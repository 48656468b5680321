// Puts registry settings where os::RegistryKey reads them on this platform.
#pragma once

#include <string>

namespace testreg {

// Installs the settings of `regText` (a registry editor export, "REGEDIT4" form); false
// when that failed.
bool Install(const std::string& regText);

} // namespace testreg
