#include "os/lifetime.h"

#include "thread_impl.h"

#include <atomic>

namespace os {
namespace {

std::atomic<bool> g_unloading{false};

} // namespace

bool TearDownModuleState() {
    if (detail::ProcessEnding())
        return false;
    // Static destructors at FreeLibrary (or at the end of a program's main, before
    // ExitProcess): no thread of the module runs its code any more.
    g_unloading.store(true);
    return true;
}

namespace detail {

bool ModuleUnloading() {
    return g_unloading.load();
}

} // namespace detail
} // namespace os
