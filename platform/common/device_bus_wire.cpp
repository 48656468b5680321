// Encoding of the simulator's wire frames and of socket addresses.
#include "os/device_bus_wire.h"
#include "os/device_bus_socket.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <random>

namespace os::wire {

// The first four bytes hold the body length, which Frame fills in later. Kind and id follow, so
// every frame starts with a 9-byte header.
Writer::Writer(std::uint8_t kind, std::uint32_t id) {
    m_frame.assign(4, 0);
    U8(kind);
    U32(id);
}

Writer& Writer::U8(std::uint8_t v) {
    m_frame.push_back(v);
    return *this;
}

// Little-endian, lowest byte first: 0x01020304 is written as 04 03 02 01.
Writer& Writer::U32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        m_frame.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
}

Writer& Writer::U64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        m_frame.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
}

// A 32-bit length comes before the raw bytes. With a zero length nothing is copied, so data is
// never read.
Writer& Writer::Bytes(const void* data, std::uint32_t length) {
    U32(length);
    const auto* p = static_cast<const std::uint8_t*>(data);
    if (length)
        m_frame.insert(m_frame.end(), p, p + length);
    return *this;
}

// Writes sixteen bytes: Data1 as four little-endian bytes, Data2 and Data3 as two each, then Data4
// as it stands. Reader::GuidValue reads the same layout.
Writer& Writer::GuidValue(const Guid& guid) {
    U32(guid.Data1);
    U8(static_cast<std::uint8_t>(guid.Data2));
    U8(static_cast<std::uint8_t>(guid.Data2 >> 8));
    U8(static_cast<std::uint8_t>(guid.Data3));
    U8(static_cast<std::uint8_t>(guid.Data3 >> 8));
    m_frame.insert(m_frame.end(), guid.Data4, guid.Data4 + 8);
    return *this;
}

// The prefix counts everything after itself, so a frame holding only kind and id gives 5. Calling
// this again after more writes rewrites the prefix.
const std::vector<std::uint8_t>& Writer::Frame() {
    auto body = static_cast<std::uint32_t>(m_frame.size() - 4);
    for (int i = 0; i < 4; ++i)
        m_frame[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(body >> (8 * i));
    return m_frame;
}

// The body is a frame without its length prefix, so it begins with kind and id. A body shorter
// than 5 bytes leaves the reader failed.
Reader::Reader(const std::vector<std::uint8_t>& body) : m_body(body) {
    m_kind = U8();
    m_id = U32();
}

// Comparing the remaining size avoids overflow in m_pos + n. Once one read fails, every later read
// fails too and fills its output with zeros.
bool Reader::Take(void* out, std::size_t n) {
    if (!m_ok || m_body.size() - m_pos < n) {
        m_ok = false;
        std::memset(out, 0, n);
        return false;
    }
    std::memcpy(out, m_body.data() + m_pos, n);
    m_pos += n;
    return true;
}

std::uint8_t Reader::U8() {
    std::uint8_t v = 0;
    Take(&v, 1);
    return v;
}

std::uint32_t Reader::U32() {
    std::uint8_t b[4];
    Take(b, 4);
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

std::uint64_t Reader::U64() {
    std::uint64_t lo = U32();
    std::uint64_t hi = U32();
    return lo | hi << 32;
}

// The length field is consumed even when it is rejected. A length over maxLength or past the end
// fails the reader and yields an empty vector.
std::vector<std::uint8_t> Reader::Bytes(std::uint32_t maxLength) {
    std::uint32_t n = U32();
    if (!m_ok || n > maxLength || m_body.size() - m_pos < n) {
        m_ok = false;
        return {};
    }
    std::vector<std::uint8_t> v(m_body.begin() + static_cast<std::ptrdiff_t>(m_pos),
                                m_body.begin() + static_cast<std::ptrdiff_t>(m_pos + n));
    m_pos += n;
    return v;
}

// Bytes are copied as they are, with embedded zeros kept.
std::string Reader::Str(std::uint32_t maxLength) {
    auto v = Bytes(maxLength);
    return std::string(v.begin(), v.end());
}

Guid Reader::GuidValue() {
    Guid g{};
    g.Data1 = U32();
    std::uint8_t b[4];
    Take(b, 4);
    g.Data2 = static_cast<std::uint16_t>(b[0] | b[1] << 8);
    g.Data3 = static_cast<std::uint16_t>(b[2] | b[3] << 8);
    Take(g.Data4, 8);
    return g;
}

} // namespace os::wire

namespace os {

// parsed is reset first, so a failure leaves it at its defaults. A unix path must be nonempty and
// shorter than 108 bytes.
bool ParseSocketAddress(std::string_view address, SocketAddress& parsed) {
    parsed = SocketAddress{};
    if (address.substr(0, 5) == "unix:") {
        parsed.isUnix = true;
        parsed.path = std::string(address.substr(5));
        return !parsed.path.empty() && parsed.path.size() < 108;
    }
    constexpr std::string_view tcp = "tcp:127.0.0.1:";
    if (address.substr(0, tcp.size()) != tcp)
        return false;
    std::string_view digits = address.substr(tcp.size());
    // The daemon's key may follow: ",key=HEX".
    if (const auto comma = digits.find(','); comma != std::string_view::npos) {
        constexpr std::string_view keyField = ",key=";
        const std::string_view key = digits.substr(comma + keyField.size());
        if (digits.substr(comma, keyField.size()) != keyField || key.empty() || key.size() > 64 ||
            key.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
            return false;
        parsed.key = std::string(key);
        digits = digits.substr(0, comma);
    }
    unsigned port = 0;
    // from_chars accepts no sign or spaces. The parse must reach the last character, so "80x"
    // fails, and "70000" fails the range check.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || port > 65535)
        return false;
    parsed.port = static_cast<std::uint16_t>(port);
    return true;
}

// Four random words, each printed as at least eight lowercase hex digits, so the key passes the
// hex check in ParseSocketAddress.
std::string NewSocketKey() {
    std::random_device random;
    std::string key;
    for (int i = 0; i < 4; ++i) {
        char word[9];
        std::snprintf(word, sizeof word, "%08x", static_cast<unsigned>(random()));
        key += word;
    }
    return key;
}

// Builds the form that ParseSocketAddress reads back. An empty key leaves out the key field.
std::string TcpAddress(std::uint16_t port, const std::string& key) {
    return "tcp:127.0.0.1:" + std::to_string(port) + (key.empty() ? "" : ",key=" + key);
}

} // namespace os
