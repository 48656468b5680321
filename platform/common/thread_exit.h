// The per-OS end of a thread's life, for os::Thread.
#pragma once

#include <memory>
#include <thread>

namespace os::detail {

// Where a thread waits after its body, until its collector lets it go (Windows). Posix has
// none (null): a joined thread has ended.
struct ExitGate;
std::shared_ptr<ExitGate> MakeExitGate();
// The thread's last step of its own code after the body (nothing on posix).
void PassExitGate(ExitGate* gate);
// Lets the thread pass its gate without a collector (it is detached).
void OpenExitGate(ExitGate* gate);

// Collects the system thread of a body that has returned. Posix joins it. Windows waits for
// the thread at its gate, where it is certainly done with the library's code, and lets it end;
// inside a library unload, whose loader lock an ending thread would wait for, it is ended there
// instead (it holds nothing by then), so the library's code is never run after the unload.
void CollectThread(std::thread& thread, ExitGate* gate);

// True while the process is ending and its other threads are already gone (their bodies
// will never return). Never on posix.
bool ProcessEnding();

} // namespace os::detail
