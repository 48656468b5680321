// Tick count and sleeping.
#pragma once

#include <cstdint>
#include <functional>

namespace os {

// Milliseconds since system start as 32 bits; wraps after about 49.7 days.
std::uint32_t TickCount();

// Sleeps `ms` milliseconds, unless a hook is installed: then the hook gets the request and
// Sleep returns at once. The hook exists for single-threaded paths whose pauses run to
// seconds (bring-up, wizard, download) so their tests need not wait.
void Sleep(std::uint32_t ms);

using SleepHook = std::function<void(std::uint32_t ms)>;
// Installs `hook` for the whole process (an empty hook restores real sleeping). Not for use
// while other threads sleep.
void SetSleepHook(SleepHook hook);

} // namespace os
