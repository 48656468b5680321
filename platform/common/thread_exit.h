// The per-OS end of a thread's life, for os::Thread.
#pragma once

#include <thread>

namespace os::detail {

// Collects the system thread of a body that has returned. Posix joins it. Windows waits a
// moment and otherwise leaves it to end by itself: an ending thread needs the loader lock,
// which a library unload holds while it destroys the library's objects.
void CollectThread(std::thread& thread);

// True while the process is ending and its other threads are already gone (their bodies
// will never return). Never on posix.
bool ProcessEnding();

} // namespace os::detail
