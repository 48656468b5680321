// The per-OS system thread under os::Thread (portable front in common/thread.cpp).
#pragma once

#include <cstdint>

namespace os::detail {

// A started system thread, as the front keeps it; no OS type in it.
struct SystemThread {
    std::uintptr_t handle = 0; // Windows: HANDLE; posix: pthread_t
    std::uint64_t id = 0;      // Windows: thread id; posix: unused
    long process = 0;          // posix: the process that started it (a forked child has none)
};

using ThreadEntry = void (*)(void* argument);

// Runs entry(argument) on a new system thread. Windows: the thread holds a reference to the
// module that contains this code from before it exists until its last instruction.
bool StartSystemThread(ThreadEntry entry, void* argument, SystemThread& thread);
// After its body has returned: waits for the system thread to end and releases it. Inside
// the module's own teardown at unload (whose loader lock an ending thread needs) it only
// releases it: the thread still holds nothing but the system's exit.
void CollectSystemThread(SystemThread& thread);
// Lets a thread whose body still runs go on by itself.
void DetachSystemThread(SystemThread& thread);
bool IsCurrentSystemThread(const SystemThread& thread);
// True in a forked child for a thread of its parent: it does not exist here.
bool IsForeignSystemThread(const SystemThread& thread);

// Windows: the process is ending (ExitProcess has ended the other threads and detaches the
// modules).
bool ProcessEnding();
// Windows: the module is being detached (FreeLibrary or ExitProcess): its loader lock is held
// by the detaching thread.
bool ModuleUnloading();

} // namespace os::detail
