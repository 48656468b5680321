/*
 * Offers no native file chooser: every open request returns no file.
 */
#include "os/file_chooser.h"

namespace os {

std::optional<std::string> ChooseFileToOpen(const std::string&, const std::string&,
                                            const std::string&, const std::string&) {
    return std::nullopt;
}

} // namespace os
