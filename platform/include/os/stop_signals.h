// The signals by which a user or the system asks a console program to stop.
#pragma once

#include <vector>

namespace os {

// Ctrl-C (SIGINT) first, then the system's requests: a service manager's stop (SIGTERM) and,
// where there is one, a closed terminal (SIGHUP). Each ends a program's work as Ctrl-C does.
const std::vector<int>& StopSignals();

} // namespace os
