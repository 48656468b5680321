// Window classes registered per load and unregistered at the unload (window_class.h).
#include "window_class.h"

#include "os/lifetime.h"

#include <cstdlib>
#include <cstring>

namespace os::detail {
namespace {

// Plain static storage, without a destructor: the module's other static objects may still
// unregister a class in their own destructors, in any order.
constexpr int kMaxClasses = 8;
SRWLOCK g_lock = SRWLOCK_INIT;
const char* g_registered[kMaxClasses]; // names by this load (the callers' literals)
bool g_unregisterAtExit = false;

// At an unload no thread of the module is left, so no window of its classes either.
void UnregisterAll() {
    if (!TearDownModuleState())
        return;
    ::AcquireSRWLockExclusive(&g_lock);
    for (const char*& name : g_registered) {
        if (name)
            ::UnregisterClassA(name, ThisModule());
        name = nullptr;
    }
    ::ReleaseSRWLockExclusive(&g_lock);
}

const char** Find(const char* name) {
    for (const char*& known : g_registered)
        if (known && std::strcmp(known, name) == 0)
            return &known;
    return nullptr;
}

} // namespace

HINSTANCE ThisModule() {
    HMODULE module = nullptr;
    ::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                             GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCSTR>(&ThisModule), &module);
    return module;
}

bool RegisterModuleWindowClass(const char* name, WNDPROC procedure) {
    ::AcquireSRWLockExclusive(&g_lock);
    bool ok = Find(name) != nullptr;
    const char** free = nullptr;
    for (const char*& slot : g_registered)
        if (!ok && !free && !slot)
            free = &slot;
    if (!ok && free) {
        WNDCLASSEXA info;
        std::memset(&info, 0, sizeof info);
        info.cbSize = sizeof info;
        info.style = CS_HREDRAW | CS_VREDRAW;
        info.lpfnWndProc = procedure;
        info.hInstance = ThisModule();
        info.lpszClassName = name;
        ok = ::RegisterClassExA(&info) != 0 ||
             // Left by an earlier load at this address, which did not unregister it.
             (::GetLastError() == ERROR_CLASS_ALREADY_EXISTS &&
              ::UnregisterClassA(name, info.hInstance) && ::RegisterClassExA(&info) != 0);
        if (ok)
            *free = name;
        if (ok && !g_unregisterAtExit)
            g_unregisterAtExit = std::atexit(UnregisterAll) == 0;
    }
    ::ReleaseSRWLockExclusive(&g_lock);
    return ok;
}

bool UnregisterModuleWindowClass(const char* name) {
    ::AcquireSRWLockExclusive(&g_lock);
    const bool ok = ::UnregisterClassA(name, ThisModule()) != FALSE;
    if (const char** known = Find(name); ok && known)
        *known = nullptr;
    ::ReleaseSRWLockExclusive(&g_lock);
    return ok;
}

} // namespace os::detail
