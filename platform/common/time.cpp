// Sleeping, with a process-wide hook for tests.
#include "os/time.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

namespace os {
namespace {

// Guards g_hook; Sleep copies the pointer under it, so a hook replaced meanwhile lives until its
// call ends.
std::mutex g_hookMutex;
std::shared_ptr<const SleepHook> g_hook;

} // namespace

void Sleep(std::uint32_t ms) {
    std::shared_ptr<const SleepHook> hook;
    {
        std::lock_guard lock(g_hookMutex);
        hook = g_hook;
    }
    // Runs outside the lock, so a hook may call SetSleepHook.
    if (hook) {
        (*hook)(ms);
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void SetSleepHook(SleepHook hook) {
    std::lock_guard lock(g_hookMutex);
    // An empty hook resets it.
    if (hook)
        g_hook = std::make_shared<const SleepHook>(std::move(hook));
    else
        g_hook.reset();
}

} // namespace os
