// Byte layouts that the device link shares: little-endian fields of records and answers,
// and an event handle as the kernel driver takes it in a registration.
#pragma once

#include "os/handle.h"

#include <cstdint>
#include <cstring>

inline std::uint16_t ReadLe16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

inline std::uint32_t ReadLe32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// The event handle as the driver takes it: 4 bytes when the value fits, else its full width.
// A default one (value 0, 4 bytes) unregisters.
struct EventHandleInput {
    explicit EventHandleInput(os::NativeHandle handle = os::kNoHandle) {
        const auto value = static_cast<std::uint64_t>(handle);
        if (value <= 0xFFFFFFFFu) {
            const std::uint32_t narrow = static_cast<std::uint32_t>(value);
            std::memcpy(bytes, &narrow, sizeof narrow);
            length = sizeof narrow;
        } else {
            std::memcpy(bytes, &handle, sizeof handle);
            length = sizeof handle;
        }
    }
    std::uint8_t bytes[sizeof(os::NativeHandle) < 4 ? 4 : sizeof(os::NativeHandle)] = {};
    std::uint32_t length = 0;
};
