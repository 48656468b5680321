/*
 * Directory of ModulePath with its trailing '/' or '\'; empty when there is no path or no
 * separator.
 */
#include "os/module.h"

namespace os {

std::string ModuleDirectory() {
    const std::optional<std::string> path = ModulePath();
    if (!path)
        return {};
    const std::size_t separator = path->find_last_of("/\\");
    return separator == std::string::npos ? std::string() : path->substr(0, separator + 1);
}

} // namespace os
