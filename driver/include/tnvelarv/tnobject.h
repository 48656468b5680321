// Object records and the three exports of TnVelaRV, as a host program sees them.
#pragma once

#include <cstddef>
#include <cstdint>

// One object record: `length` bytes in all, this byte included (at most 255); numbers in
// `data` are little-endian. The struct is the 256-byte buffer that a read needs.
struct TNOBJECT {
    std::uint8_t length;
    std::uint8_t group;
    std::uint8_t identifier;
    std::uint8_t data[253];
};
static_assert(sizeof(TNOBJECT) == 256);

inline constexpr std::size_t TNOBJECT_MAX_LENGTH = 255;

// Results of the exports.
inline constexpr std::uint16_t TNERR_OK = 0;
inline constexpr std::uint16_t TNERR_NO_OBJECT = 1;    // TNRDOBJECT: nothing waiting
inline constexpr std::uint16_t TNERR_TX_FULL = 2;      // TNWROBJECT: not taken, write it again
inline constexpr std::uint16_t TNERR_CHANNEL_OPEN = 4; // channel not open, or device removed

// Groups and identifiers that the driver itself handles or creates.
inline constexpr std::uint8_t TNGROUP_DRIVER = 0x00;
inline constexpr std::uint8_t TNGROUP_GENERAL = 0x02;
inline constexpr std::uint8_t TNID_OPEN = 0x02;
inline constexpr std::uint8_t TNID_OPEN_RESULT = 0x03;
inline constexpr std::uint8_t TNID_CLOSE = 0x04;
inline constexpr std::uint8_t TNID_INFO_REQUEST = 0x06;
inline constexpr std::uint8_t TNID_INFO_REPLY = 0x07;
inline constexpr std::uint8_t TNID_GENERAL_ERROR = 0xFF;

inline constexpr std::uint8_t TNOPEN_RESULT_LENGTH = 84;
inline constexpr std::uint8_t TNINFO_REPLY_LENGTH = 68;

// The exports (cdecl, undecorated). TNSETEVENT takes the host's event handle: an event
// HANDLE on Windows, an eventfd descriptor elsewhere, passed as a pointer-sized value; null
// stops the signalling.
//
// Unloading: the close record ends every thread of the channel before TNWROBJECT returns, so
// the library unloads at once after it. A library unloaded with the channel open stays loaded
// with it (its threads hold it) until the process ends or the host loads it again: the next
// open record closes that channel first, a close record closes it. At process exit nothing is
// closed or waited for: a host ends as fast with the channel open, or with another thread
// inside an export, as after a close.
extern "C" {
std::uint16_t TNRDOBJECT(TNOBJECT* buffer);
std::uint16_t TNSETEVENT(void* event);
std::uint16_t TNWROBJECT(const TNOBJECT* record);
}

// How a host that loads the library by name calls them.
using PFN_TNRDOBJECT = std::uint16_t (*)(TNOBJECT* buffer);
using PFN_TNSETEVENT = std::uint16_t (*)(void* event);
using PFN_TNWROBJECT = std::uint16_t (*)(const TNOBJECT* record);
