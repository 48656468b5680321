// The wire protocol between the simulator daemon and its clients (see sim/PROTOCOL.md).
// Frames: u32 body length, then the body: u8 kind, u32 request id, payload. Little-endian.
#pragma once

#include "os/device_bus.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace os::wire {

// 2: transfers carry the caller's wait; Cancel; answers in order per port only.
inline constexpr std::uint32_t kProtocolVersion = 2;
// Bodies larger than this are refused (the connection is then dropped).
inline constexpr std::uint32_t kMaxBody = 1u << 20;
// Largest transfer or control buffer a request may carry or ask for.
inline constexpr std::uint32_t kMaxData = 65536;

enum Kind : std::uint8_t {
    // Requests (answered with kind | kAnswer and the same id).
    kHello = 1,           // u32 version -> u32 error, u32 version
    kListInterfaces = 2,  // guid -> u32 error, u32 n, n x (str path, str instance id)
    kOpen = 3,            // str path, u32 flags -> u32 error, u64 port
    kClose = 4,           // u64 port -> u32 error
    kWrite = 5,           // u64 port, u32 wait ms (kInfinite: none), bytes -> u32 error, u32 count
    kRead = 6,            // u64 port, u32 size, u32 wait ms -> u32 error, bytes
    kIoControl = 7,       // u64 port, u32 code, u32 in length, u8 has in, bytes in,
                          // u32 out length -> u32 error, u32 returned, bytes in, bytes out
    kOpenNamedEvent = 8,  // str name -> u32 error, u64 event
    kCloseNamedEvent = 9, // u64 event -> u32 error
    kPlug = 10,           // str spec -> u32 error, str message
    kUnplug = 11,         // str serial -> u32 error, str message
    kListDevices = 12,    // -> u32 error, u32 n, n x (str spec, u8 present, u8 open)
    kDeviceControl = 13,  // str serial, str control text -> u32 error, str message
    kCancel = 14,         // u64 port, u32 request id (0: all of the port's) -> u32 error
    kAnswer = 0x80,
    // Notices from the daemon (id 0).
    kNoticeDataWaiting = 0x40,  // u64 port
    kNoticeTxState = 0x41,      // u64 port
    kNoticeNamedEvent = 0x42,   // u64 event
    kNoticeDeviceChange = 0x43, // u32 code, u8 kind (0 nodes, 1 interface, 2 handle),
                                // guid, str path, u64 port
    kNoticeError = 0x44,        // u32 error, str message (for a request that could not be
                                // parsed; id as far as it was read)
};

class Writer {
public:
    explicit Writer(std::uint8_t kind, std::uint32_t id);
    Writer& U8(std::uint8_t v);
    Writer& U32(std::uint32_t v);
    Writer& U64(std::uint64_t v);
    Writer& Bytes(const void* data, std::uint32_t length); // u32 length + bytes
    Writer& Str(std::string_view text) {
        return Bytes(text.data(), static_cast<std::uint32_t>(text.size()));
    }
    Writer& GuidValue(const Guid& guid);
    // The complete frame, length prefix included.
    const std::vector<std::uint8_t>& Frame();

private:
    std::vector<std::uint8_t> m_frame;
};

class Reader {
public:
    // `body` excludes the length prefix.
    explicit Reader(const std::vector<std::uint8_t>& body);
    std::uint8_t Kind() const { return m_kind; }
    std::uint32_t Id() const { return m_id; }
    std::uint8_t U8();
    std::uint32_t U32();
    std::uint64_t U64();
    std::vector<std::uint8_t> Bytes(std::uint32_t maxLength = kMaxData);
    std::string Str(std::uint32_t maxLength = 4096);
    Guid GuidValue();
    // False once any read ran past the end or over a limit; values read then are zero.
    bool Ok() const { return m_ok; }
    bool AtEnd() const { return m_pos == m_body.size(); }

private:
    bool Take(void* out, std::size_t n);
    const std::vector<std::uint8_t>& m_body;
    std::size_t m_pos = 0;
    bool m_ok = true;
    std::uint8_t m_kind = 0;
    std::uint32_t m_id = 0;
};

} // namespace os::wire
