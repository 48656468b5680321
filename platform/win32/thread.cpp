// System threads created with CreateThread (not through winpthreads, whose start wrapper
// would be code of this module that runs before the module is pinned). Each thread holds a
// reference to this module from before it exists until FreeLibraryAndExitThread, its last
// instruction, which runs in the system's code: the module stays mapped while any of its
// threads exists or waits to start, whatever its owner gave up on.
#include "thread_impl.h"
#include "win32.h"

#include <cstddef>
#include <cstdint>

namespace os::detail {
namespace {

// How long a Join waits for a thread whose body has returned to leave through the system's
// exit, which takes the loader lock: at once, unless the caller holds that lock (a host that
// calls from its own DllMain); then the thread is only released.
constexpr DWORD kSystemExitWaitMs = 1000;

struct Start {
    ThreadEntry entry;
    void* argument;
    HMODULE module;
};

DWORD WINAPI Trampoline(void* start) {
    const Start begin = *static_cast<Start*>(start);
    delete static_cast<Start*>(start);
    begin.entry(begin.argument);
    ::FreeLibraryAndExitThread(begin.module, 0);
}

HANDLE Native(const SystemThread& thread) {
    return reinterpret_cast<HANDLE>(thread.handle);
}

// The thread that holds the process's loader lock (the critical section that the PEB points
// to; the thread's TEB holds the PEB's address), or 0.
DWORD LoaderLockOwner() {
    const std::uint8_t* peb;
#if defined(_WIN64)
    constexpr std::size_t kLoaderLockOffset = 0x110;
    __asm__("movq %%gs:0x60, %0" : "=r"(peb));
#else
    constexpr std::size_t kLoaderLockOffset = 0xA0;
    __asm__("movl %%fs:0x30, %0" : "=r"(peb));
#endif
    const auto* lock = *reinterpret_cast<const CRITICAL_SECTION* const*>(peb + kLoaderLockOffset);
    return lock ? static_cast<DWORD>(reinterpret_cast<DWORD_PTR>(lock->OwningThread)) : 0;
}

// How long another thread may hold the loader lock before a wait for a thread's exit, which
// needs that lock, gives up: longer than a thread's start or end takes, shorter than anything
// a person would notice. A layer library that closes its sessions from its own DllMain holds
// it throughout.
constexpr DWORD kForeignLoaderLockMs = 50;

// Waits up to kSystemExitWaitMs for a thread whose body has returned to leave.
void AwaitSystemExit(HANDLE thread) {
    const DWORD start = ::GetTickCount();
    DWORD holder = 0;
    DWORD heldSince = start;
    while (::WaitForSingleObject(thread, 5) == WAIT_TIMEOUT &&
           ::GetTickCount() - start < kSystemExitWaitMs) {
        const DWORD owner = LoaderLockOwner();
        if (owner != holder) {
            holder = owner;
            heldSince = ::GetTickCount();
        } else if (owner != 0 && ::GetTickCount() - heldSince >= kForeignLoaderLockMs) {
            return; // it leaves once that thread lets go of the lock
        }
    }
}

} // namespace

bool StartSystemThread(ThreadEntry entry, void* argument, SystemThread& thread) {
    HMODULE module = nullptr;
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                              reinterpret_cast<LPCWSTR>(&Trampoline), &module))
        return false;
    auto* start = new Start{entry, argument, module};
    DWORD id = 0;
    HANDLE handle = ::CreateThread(nullptr, 0, &Trampoline, start, 0, &id);
    if (!handle) {
        delete start;
        ::FreeLibrary(module);
        return false;
    }
    thread.handle = reinterpret_cast<std::uintptr_t>(handle);
    thread.id = id;
    return true;
}

void CollectSystemThread(SystemThread& thread) {
    // Inside the module's own detach, or in a caller that holds the loader lock otherwise, the
    // thread waits for this very lock to leave (or is this thread, whose
    // FreeLibraryAndExitThread brought the detach about).
    if (!ModuleUnloading() && thread.id != ::GetCurrentThreadId() &&
        LoaderLockOwner() != ::GetCurrentThreadId())
        AwaitSystemExit(Native(thread));
    ::CloseHandle(Native(thread));
}

void DetachSystemThread(SystemThread& thread) {
    ::CloseHandle(Native(thread));
}

bool IsCurrentSystemThread(const SystemThread& thread) {
    return thread.id == ::GetCurrentThreadId();
}

bool IsForeignSystemThread(const SystemThread&) {
    return false;
}

} // namespace os::detail
