#include "os/stop_signals.h"

#include <csignal>

namespace os {

// The C runtime has no SIGHUP: a closed console ends the process.
const std::vector<int>& StopSignals() {
    static const std::vector<int> signals = {SIGINT, SIGTERM};
    return signals;
}

} // namespace os
