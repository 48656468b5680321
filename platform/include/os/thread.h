// Threads that can be joined with a time-out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace os {

class Thread {
public:
    Thread();
    // Destroying a thread that still runs detaches it (the owner has given up on it).
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts `body` on a new thread. False when a thread is already running or the system
    // refuses one. An exception that leaves the body ends it with a note on stderr.
    bool Start(std::function<void()> body);
    // Waits up to `ms` for the body to return; true when it has (the thread is then joined
    // and Start may be called again). False on time-out; the thread goes on running.
    // Safe during a library unload on Windows: no code of the library runs on the thread
    // once the unload goes on (the thread, held at its end, is ended there).
    bool Join(std::uint32_t ms);
    bool IsRunning() const;
    // True when called from this thread's own body.
    bool IsCurrent() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

// True while the process is ending and the system has already ended its other threads
// (Windows, at the unload of libraries during ExitProcess): teardown code must then wait for
// nothing, since whatever it would wait for will never come. Never on posix, where threads
// still run while a process's static objects are destroyed.
bool ProcessEnding();

} // namespace os
