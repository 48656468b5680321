// What the module's own unload and the end of the process look like from inside: a TLS
// callback of the module, which the loader calls before the module's entry point (and so
// before its static destructors) with the same reason and reserved argument.
#include "os/lifetime.h"

#include "thread_impl.h"
#include "win32.h"

#include <atomic>

namespace os {
namespace {

std::atomic<bool> g_detaching{false};
std::atomic<bool> g_processEnding{false};

void NTAPI OnModuleEvent(PVOID, DWORD reason, PVOID reserved) {
    if (reason != DLL_PROCESS_DETACH)
        return;
    // A non-null reserved argument: ExitProcess, which has ended every other thread already.
    g_processEnding.store(reserved != nullptr);
    g_detaching.store(true);
}

} // namespace

bool TearDownModuleState() {
    return !g_processEnding.load();
}

namespace detail {

bool ModuleUnloading() {
    return g_detaching.load();
}

bool ProcessEnding() {
    return g_processEnding.load();
}

} // namespace detail
} // namespace os

// The loader finds the callback in the module's TLS directory (the C runtime's .CRT$XL*).
extern "C" __attribute__((section(".CRT$XLY"), used))
const PIMAGE_TLS_CALLBACK velarv_module_event_callback = os::OnModuleEvent;
