/*
 * Starts, joins, detaches and compares pthreads behind SystemThread, which stores the pthread_t as
 * an integer and the process id that created it. A thread recorded by another process id counts as
 * foreign, and join and detach skip it.
 */
#include "thread_impl.h"

#include <pthread.h>
#include <unistd.h>

namespace os::detail {
namespace {

struct Start {
    ThreadEntry entry;
    void* argument;
};

// Copies the start data and frees it before running the entry, so an entry that never returns
// leaks nothing.
void* Trampoline(void* start) {
    const Start begin = *static_cast<Start*>(start);
    delete static_cast<Start*>(start);
    begin.entry(begin.argument);
    return nullptr;
}

pthread_t Native(const SystemThread& thread) {
    return static_cast<pthread_t>(thread.handle);
}

} // namespace

bool StartSystemThread(ThreadEntry entry, void* argument, SystemThread& thread) {
    // On the heap because the new thread may start after this frame is gone; it owns the block
    // once created.
    auto* start = new Start{entry, argument};
    pthread_t native;
    if (::pthread_create(&native, nullptr, &Trampoline, start) != 0) {
        delete start;
        return false;
    }
    thread.handle = static_cast<std::uintptr_t>(native);
    // Lets IsForeignSystemThread tell a handle copied into a forked child.
    thread.process = static_cast<long>(::getpid());
    return true;
}

void CollectSystemThread(SystemThread& thread) {
    if (!IsForeignSystemThread(thread))
        ::pthread_join(Native(thread), nullptr);
}

void DetachSystemThread(SystemThread& thread) {
    if (!IsForeignSystemThread(thread))
        ::pthread_detach(Native(thread));
}

bool IsCurrentSystemThread(const SystemThread& thread) {
    return !IsForeignSystemThread(thread) && ::pthread_equal(::pthread_self(), Native(thread));
}

bool IsForeignSystemThread(const SystemThread& thread) {
    return thread.process != static_cast<long>(::getpid());
}

// Always false on POSIX.
bool ProcessEnding() {
    return false;
}

} // namespace os::detail
