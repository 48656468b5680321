// Threads that can be joined with a time-out, and the lifetime of a library's threads.
//
// A thread never outlives the code it runs. On Windows each thread holds a reference to the
// module that created it from before it is created until its last instruction
// (FreeLibraryAndExitThread), so a library is not unmapped while one of its threads exists or
// still waits to start, whatever its owner gave up on. On posix the libraries are never
// unmapped (they are linked with -z nodelete). Giving up on a thread (a Join that timed out,
// destroying a running Thread) is therefore always safe; the body goes on and ends by itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace os {

class Thread {
public:
    Thread();
    // Destroying a thread whose body still runs lets it go on by itself; one whose body has
    // returned is collected. Never waits for a body.
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts `body` on a new thread. False when a body is already running or the system
    // refuses a thread. An exception that leaves the body ends it with a note on stderr.
    bool Start(std::function<void()> body);
    // Waits up to `ms` for the body to return; true when it has: the system thread has then
    // ended too (it let go of its module), except inside a library's own teardown at unload
    // or while the loader lock is held (by the caller, or by another thread for longer than a
    // thread's start takes), where it only releases it, and Start may be called again. False on time-out (the body goes
    // on running) and from the body itself. In a forked child, which has none of its parent's
    // threads, true at once.
    bool Join(std::uint32_t ms);
    bool IsRunning() const;
    // True when called from this thread's own body.
    bool IsCurrent() const;

private:
    struct State;
    static void RunBody(void* argument);
    std::shared_ptr<State> m_state;
};

// True while the process is ending and the system has already ended its other threads
// (Windows, at the unload of libraries during ExitProcess): code must then wait for nothing,
// since whatever it would wait for will never come. Never on posix.
bool ProcessEnding();

} // namespace os
