// What the module's own unload and the end of the process look like from inside: a TLS
// callback of the module, which the loader calls before the module's entry point (and so
// before its static destructors), and the loader's own word on whether the process is ending
// (the callback's reserved argument says so on Windows, but not under Wine).
#include "os/lifetime.h"

#include "thread_impl.h"
#include "win32.h"

#include <atomic>

namespace os {
namespace {

std::atomic<bool> g_detaching{false};

void NTAPI OnModuleEvent(PVOID, DWORD reason, PVOID) {
    if (reason == DLL_PROCESS_DETACH)
        g_detaching.store(true);
}

} // namespace

bool TearDownModuleState() {
    return !detail::ProcessEnding();
}

unsigned ForkGeneration() {
    return 0;
}

namespace detail {

bool ModuleUnloading() {
    return g_detaching.load();
}

bool ProcessEnding() {
    // ExitProcess, which has ended every other thread before it detaches the modules.
    using ShutdownInProgress = BOOLEAN(WINAPI*)();
    static const auto inProgress = reinterpret_cast<ShutdownInProgress>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlDllShutdownInProgress")));
    return inProgress && inProgress();
}

} // namespace detail
} // namespace os

// The loader finds the callback in the module's TLS directory (the C runtime's .CRT$XL*).
extern "C" __attribute__((section(".CRT$XLY"), used))
const PIMAGE_TLS_CALLBACK velarv_module_event_callback = os::OnModuleEvent;
