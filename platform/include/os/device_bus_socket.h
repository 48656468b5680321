// Stream sockets between the simulator daemon and its clients: a Unix socket (Linux) or TCP
// on the loopback address only. Addresses: "unix:PATH" or "tcp:127.0.0.1:PORT".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace os {

class StreamSocket {
public:
    StreamSocket() = default;
    ~StreamSocket();
    StreamSocket(StreamSocket&& other) noexcept;
    StreamSocket& operator=(StreamSocket&& other) noexcept;
    StreamSocket(const StreamSocket&) = delete;
    StreamSocket& operator=(const StreamSocket&) = delete;

    // Connects to `address`; an invalid socket on failure (`*error` gets a text).
    static StreamSocket Connect(std::string_view address, std::string* error);

    bool IsValid() const { return m_socket >= 0; }
    // Sends all bytes; false when the peer is gone. Never raises SIGPIPE.
    bool SendAll(const void* data, std::size_t length);
    // Receives exactly `length` bytes; false on end of stream or error.
    bool ReceiveAll(void* data, std::size_t length);
    // The user id of the process at the other end, where the system tells it (Unix
    // sockets); nothing elsewhere.
    std::optional<std::uint32_t> PeerUser() const;
    // Wakes a thread blocked in ReceiveAll (it then fails); the socket stays to be closed.
    void Shutdown();
    void Close();
    // Closes so that what was sent reaches the peer even when the peer's own bytes were
    // never read (a close with unread input resets the connection, and the peer may lose
    // what it had not read yet): ends the sending side, drops what the peer sends until it
    // closes or `ms` have passed, then closes.
    void CloseAfterSending(std::uint32_t ms);

    explicit StreamSocket(std::intptr_t socket) : m_socket(socket) {}

private:
    std::intptr_t m_socket = -1;
    // Set by Shutdown: a blocked receive that the system does not wake notices it.
    std::atomic<bool> m_shutdown{false};
};

class StreamListener {
public:
    ~StreamListener();
    StreamListener(const StreamListener&) = delete;
    StreamListener& operator=(const StreamListener&) = delete;

    // Listens on `address`. Unix: a stale socket is replaced (anything else at the path is
    // left and refused), the new one gets mode 0600, shows under its name only once it
    // accepts connections, and is removed again by the destructor while it is still this
    // listener's (same device and inode). TCP: only 127.0.0.1 is accepted; port 0
    // picks a free one (see Address()). Null on failure (`*error` gets a text).
    static std::unique_ptr<StreamListener> Listen(std::string_view address, std::string* error);

    // Waits up to `ms` for a client; an invalid socket on time-out or failure. A failure
    // never returns early, so that a caller's accept loop does not spin on a listener that
    // stays ready. Out of descriptors (Unix), a client waiting in the backlog is still
    // taken, on a descriptor kept in reserve for it, and `*refusal` says why it cannot be
    // served: the caller tells the client and closes the socket at once.
    StreamSocket Accept(std::uint32_t ms, std::string* refusal = nullptr);
    // The address clients use (with the real port for TCP, and the key).
    const std::string& Address() const { return m_address; }
    // TCP: the key a client must send in its Hello (the one the address named, else a new
    // random one); empty for a Unix socket, whose file is private.
    const std::string& Key() const { return m_key; }

private:
    StreamListener() = default;
    std::string m_key;
    std::intptr_t m_socket = -1;
    std::string m_address;
    std::string m_unixPath;
    std::uint64_t m_unixDevice = 0;
    std::uint64_t m_unixInode = 0;
    // Unix: a descriptor given up to take a client when the process has no other one.
    int m_reserve = -1;
};

// Whether "unix:" addresses work here (Linux yes; Windows builds serve TCP only).
bool UnixSocketsSupported();

// Splits "unix:PATH" / "tcp:HOST:PORT[,key=HEX]"; false when malformed or TCP not on
// 127.0.0.1.
struct SocketAddress {
    bool isUnix = false;
    std::string path;       // unix
    std::uint16_t port = 0; // tcp
    std::string key;        // tcp: the daemon's key, when the address carries it
};
bool ParseSocketAddress(std::string_view address, SocketAddress& parsed);

// A new random key for a TCP daemon (32 hexadecimal digits).
std::string NewSocketKey();
// "tcp:127.0.0.1:PORT" with ",key=KEY" when there is one.
std::string TcpAddress(std::uint16_t port, const std::string& key);

} // namespace os
