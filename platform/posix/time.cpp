// Tick count from the boot-time clock, which goes on counting during suspend like the
// Windows tick count does.
#include "os/time.h"

#include <ctime>

namespace os {

std::uint32_t TickCount() {
    timespec now{};
    if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0)
        ::clock_gettime(CLOCK_MONOTONIC, &now);
    auto ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u +
              static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<std::uint32_t>(ms);
}

} // namespace os
