/*
 * Returns SIGINT, SIGTERM and SIGHUP as one fixed list, built once.
 */
#include "os/stop_signals.h"

#include <csignal>

namespace os {

const std::vector<int>& StopSignals() {
    static const std::vector<int> signals = {SIGINT, SIGTERM, SIGHUP};
    return signals;
}

} // namespace os
