// The notification area on the desktop's session bus: balloons become notifications of the
// freedesktop notification service, the icon a status notifier item where a watcher exists.
// One thread of the platform layer makes every bus call, so the host needs no main loop.
#pragma once

#include "os/notify_area.h"

namespace os::posix {

// Hands one successful ShellNotifyIcon call to the desktop and waits (bounded) until it is
// done. True when a balloon in it reached the notification service; false when there was
// none to show or no service took it (no session bus, no libsystemd, no server).
bool DesktopNotify(NotifyIconCommand command, const NotifyIconRecord& record);

} // namespace os::posix
