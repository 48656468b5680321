// Asking the user for a file to open, with the desktop's own file chooser.
#pragma once

#include <optional>
#include <string>

namespace os {

// Shows the desktop's file chooser for one existing file, starting in `folder`, offering
// files that match `pattern` (named `patternName`) and all files. The chosen path, or
// nothing when the user cancelled or no chooser can be shown (no display). Windows: nothing
// without asking (a Start-menu entry starts its program in the program's folder).
std::optional<std::string> ChooseFileToOpen(const std::string& title, const std::string& folder,
                                            const std::string& patternName,
                                            const std::string& pattern);

} // namespace os
