// Simulator sockets on Windows: TCP on the loopback address (winsock). Unix sockets are
// not offered here.
#include "os/device_bus_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "win32.h"

#include <mutex>

namespace os {
namespace {

// Converts the stored std::intptr_t back to winsock's SOCKET type. The classes keep -1 to mean "no
// socket" and test for it with >= 0.
SOCKET S(std::intptr_t s) {
    return static_cast<SOCKET>(s);
}

// Winsock is started at most once per process, on first use, through a function-local static set
// by a lambda. A failed start is remembered, so later calls return false without trying again.
bool StartWinsock() {
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

// Reads the calling thread's last winsock error, so it must run straight after the failing call
// and before any other winsock call.
std::string WsaText(const char* what) {
    return std::string(what) + ": winsock error " + std::to_string(::WSAGetLastError());
}

// Every socket here connects or binds to 127.0.0.1. Only the port comes from the parsed address,
// converted to network byte order.
sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return in;
}

} // namespace

// Returning false tells callers to use the TCP form of addresses on this platform.
bool UnixSocketsSupported() {
    return false;
}

StreamSocket::~StreamSocket() {
    Close();
}

// Moves ownership of the socket. The source is left at -1 so its destructor does not close it. The
// atomic shutdown flag cannot be moved, so its current value is copied.
StreamSocket::StreamSocket(StreamSocket&& other) noexcept
    : m_socket(other.m_socket), m_shutdown(other.m_shutdown.load()) {
    other.m_socket = -1;
}

// Self-move is skipped, because Close would otherwise close the very socket being kept.
StreamSocket& StreamSocket::operator=(StreamSocket&& other) noexcept {
    if (this != &other) {
        Close();
        m_socket = other.m_socket;
        m_shutdown = other.m_shutdown.load();
        other.m_socket = -1;
    }
    return *this;
}

// Every failure returns a default StreamSocket, and error, when given, says which step failed.
StreamSocket StreamSocket::Connect(std::string_view address, std::string* error) {
    SocketAddress parsed;
    if (!ParseSocketAddress(address, parsed) || parsed.isUnix) {
        if (error)
            *error = parsed.isUnix ? "unix sockets are not supported here" : "malformed address";
        return StreamSocket();
    }
    if (!StartWinsock()) {
        if (error)
            *error = "winsock did not start";
        return StreamSocket();
    }
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        if (error)
            *error = WsaText("socket");
        return StreamSocket();
    }
    sockaddr_in in = Loopback(parsed.port);
    // No StreamSocket owns the raw socket yet, so a failed connect must close it here.
    if (::connect(s, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) {
        if (error)
            *error = WsaText("connect");
        ::closesocket(s);
        return StreamSocket();
    }
    // Turns off Nagle's algorithm so small messages go out at once. A failure to set it is
    // ignored.
    BOOL one = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    return StreamSocket(static_cast<std::intptr_t>(s));
}

// send takes an int length, so data goes out in pieces of at most 0x10000 bytes. For example,
// 150000 bytes go as 65536, 65536 and 18928, and a short send just continues from where it
// stopped. An error or a zero return gives false, and the caller cannot tell how much was sent. A
// length of 0 returns true.
bool StreamSocket::SendAll(const void* data, std::size_t length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        int chunk = length > 0x10000 ? 0x10000 : static_cast<int>(length);
        int n = ::send(S(m_socket), p, chunk, 0);
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

bool StreamSocket::ReceiveAll(void* data, std::size_t length) {
    char* p = static_cast<char*>(data);
    while (length > 0) {
        // A blocked recv is not woken by a shutdown from another thread here, so wait in
        // steps and look at the flag.
        fd_set set;
        FD_ZERO(&set);
        FD_SET(S(m_socket), &set);
        // 100000 microseconds is 100 ms, so a Shutdown from another thread is seen within about
        // that long. select ignores its first argument on Windows.
        timeval tv{0, 100000};
        int ready = ::select(0, &set, nullptr, nullptr, &tv);
        // The flag is checked even when data is ready, so nothing more is read after Shutdown.
        if (m_shutdown.load() || ready < 0)
            return false;
        if (ready == 0)
            continue;
        int chunk = length > 0x10000 ? 0x10000 : static_cast<int>(length);
        int n = ::recv(S(m_socket), p, chunk, 0);
        // A return of 0 means the peer closed before length bytes arrived, which is treated like
        // an error.
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::uint32_t> StreamSocket::PeerUser() const {
    return std::nullopt; // loopback TCP does not tell
}

// The flag is set before the socket is shut down, so a ReceiveAll loop leaves on its next pass.
// The handle stays open until Close.
void StreamSocket::Shutdown() {
    m_shutdown = true;
    if (m_socket >= 0)
        ::shutdown(S(m_socket), SD_BOTH);
}

void StreamSocket::Close() {
    if (m_socket >= 0) {
        ::closesocket(S(m_socket));
        m_socket = -1;
    }
}

// Half-closes the sending side, then reads and discards incoming data until the peer closes, an
// error occurs or ms elapses, and then closes. Unsigned DWORD subtraction keeps spent correct
// across a GetTickCount wrap.
void StreamSocket::CloseAfterSending(std::uint32_t ms) {
    if (m_socket < 0)
        return;
    ::shutdown(S(m_socket), SD_SEND);
    const DWORD start = ::GetTickCount();
    for (;;) {
        const DWORD spent = ::GetTickCount() - start;
        if (spent >= ms)
            break;
        fd_set set;
        FD_ZERO(&set);
        FD_SET(S(m_socket), &set);
        const DWORD left = ms - spent;
        // For example, ms 1500 with 400 already spent leaves 1100, giving {1, 100000}.
        timeval tv{static_cast<long>(left / 1000), static_cast<long>((left % 1000) * 1000)};
        char buffer[512];
        if (::select(0, &set, nullptr, nullptr, &tv) <= 0 ||
            ::recv(S(m_socket), buffer, sizeof buffer, 0) <= 0)
            break;
    }
    Close();
}

StreamListener::~StreamListener() {
    if (m_socket >= 0)
        ::closesocket(S(m_socket));
}

std::unique_ptr<StreamListener> StreamListener::Listen(std::string_view address,
                                                       std::string* error) {
    SocketAddress parsed;
    if (!ParseSocketAddress(address, parsed) || parsed.isUnix) {
        if (error)
            *error = parsed.isUnix ? "unix sockets are not supported here"
                                   : "malformed address (want tcp:127.0.0.1:PORT)";
        return nullptr;
    }
    if (!StartWinsock()) {
        if (error)
            *error = "winsock did not start";
        return nullptr;
    }
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        if (error)
            *error = WsaText("socket");
        return nullptr;
    }
    // From here the listener owns the socket, so returning nullptr deletes it, and its destructor
    // closes the socket.
    std::unique_ptr<StreamListener> listener(new StreamListener());
    listener->m_socket = static_cast<std::intptr_t>(s);
    // No address sharing: a second daemon on the same port must fail.
    BOOL exclusive = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                 sizeof exclusive);
    sockaddr_in in = Loopback(parsed.port);
    // The backlog is 16. A failure of either bind or listen is reported as "bind".
    if (::bind(s, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 || ::listen(s, 16) != 0) {
        if (error)
            *error = WsaText("bind");
        return nullptr;
    }
    sockaddr_in bound{};
    int boundLength = sizeof bound;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &boundLength);
    // Keeps the key from the address when one was given, otherwise makes a new one. m_address then
    // pairs the bound port with that key.
    listener->m_key = parsed.key.empty() ? NewSocketKey() : parsed.key;
    listener->m_address = TcpAddress(ntohs(bound.sin_port), listener->m_key);
    return listener;
}

// Waits up to ms for one connection. A timeout or a select error returns an invalid StreamSocket,
// and the error argument is ignored.
StreamSocket StreamListener::Accept(std::uint32_t ms, std::string*) {
    const DWORD start = ::GetTickCount();
    fd_set set;
    FD_ZERO(&set);
    FD_SET(S(m_socket), &set);
    // For example, ms 2500 gives {2, 500000}.
    timeval tv{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
    if (::select(0, &set, nullptr, nullptr, &tv) <= 0)
        return StreamSocket();
    SOCKET s = ::accept(S(m_socket), nullptr, nullptr);
    if (s == INVALID_SOCKET) {
        // The listener stays ready: wait out the time given rather than spin.
        const DWORD spent = ::GetTickCount() - start;
        if (spent < ms)
            ::Sleep(ms - spent);
        return StreamSocket();
    }
    // Answers go out in several sends; delayed acknowledgements would hold each back.
    BOOL one = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    return StreamSocket(static_cast<std::intptr_t>(s));
}

} // namespace os
