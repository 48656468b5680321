#include "thread_exit.h"
#include "win32.h"

#include <pthread.h>

namespace os::detail {

namespace {

// Long enough for a body that has returned to leave the library's code.
constexpr DWORD kExitGraceMs = 100;

} // namespace

void CollectThread(std::thread& thread) {
    const HANDLE handle = static_cast<HANDLE>(pthread_gethandle(thread.native_handle()));
    if (handle && ::WaitForSingleObject(handle, kExitGraceMs) == WAIT_TIMEOUT) {
        // Blocked at its exit behind the loader lock of an unload: it ends after the unload.
        thread.detach();
        return;
    }
    thread.join();
}

bool ProcessEnding() {
    // At process exit the system has ended every other thread before it unloads libraries.
    using ShutdownInProgress = BOOLEAN(WINAPI*)();
    static const auto inProgress = reinterpret_cast<ShutdownInProgress>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlDllShutdownInProgress")));
    return inProgress && inProgress();
}

} // namespace os::detail
