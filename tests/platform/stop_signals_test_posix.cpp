// The stop requests of a POSIX system: a closed terminal too, not only Ctrl-C and a service
// manager's stop (programs end their work on each as on Ctrl-C).
#include "os/stop_signals.h"

#include <gtest/gtest.h>

#include <csignal>

TEST(StopSignals, AreCtrlCAServiceStopAndAClosedTerminal) {
    EXPECT_EQ(os::StopSignals(), (std::vector<int>{SIGINT, SIGTERM, SIGHUP}));
}
