/*
 * Returns Windows' milliseconds since system start, wrapping at 2^32.
 */
#include "os/time.h"

#include "win32.h"

namespace os {

std::uint32_t TickCount() {
    return ::GetTickCount();
}

} // namespace os
