// Native handles as plain integers, so no OS header leaks above the platform layer.
#pragma once

#include <cstdint>

namespace os {

// A HANDLE on Windows, a file descriptor on Linux, widened to pointer size. Zero means "none"
// for the handles that hosts pass in (a host never passes descriptor 0 as its event).
using NativeHandle = std::intptr_t;

inline constexpr NativeHandle kNoHandle = 0;

} // namespace os
