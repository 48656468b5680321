// System threads created with CreateThread (not through winpthreads, whose start wrapper
// would be code of this module that runs before the module is pinned). Each thread holds a
// reference to this module from before it exists until FreeLibraryAndExitThread, its last
// instruction, which runs in the system's code: the module stays mapped while any of its
// threads exists or waits to start, whatever its owner gave up on.
#include "thread_impl.h"
#include "win32.h"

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
    // Inside the module's own detach the thread waits for this very loader lock (or is this
    // thread, whose FreeLibraryAndExitThread brought the detach about).
    if (!ModuleUnloading() && thread.id != ::GetCurrentThreadId())
        ::WaitForSingleObject(Native(thread), kSystemExitWaitMs);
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
