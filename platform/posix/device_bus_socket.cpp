// Simulator sockets on posix: Unix stream sockets, or TCP on the loopback address.
#include "os/device_bus_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace os {
namespace {

// Socket handles are stored as intptr_t; on posix they hold a file descriptor.
int Fd(std::intptr_t s) {
    return static_cast<int>(s);
}

// Reads errno when called, so it must come right after the failing call, before anything else can
// change it.
std::string ErrnoText(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// Builds the socket address; returns its length, 0 when malformed.
socklen_t MakeAddress(const SocketAddress& parsed, sockaddr_storage& storage) {
    // Zeroing first leaves the unused tail of sun_path and the padding of sockaddr_in cleared.
    std::memset(&storage, 0, sizeof storage);
    if (parsed.isUnix) {
        auto* un = reinterpret_cast<sockaddr_un*>(&storage);
        un->sun_family = AF_UNIX;
        // The path must leave room for its NUL: with the 108-byte sun_path of Linux, 107
        // characters at most.
        if (parsed.path.size() >= sizeof un->sun_path)
            return 0;
        std::memcpy(un->sun_path, parsed.path.c_str(), parsed.path.size() + 1);
        // The full structure size is given, not the path length; the path is NUL-terminated inside
        // it.
        return static_cast<socklen_t>(sizeof(sockaddr_un));
    }
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(parsed.port);
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return static_cast<socklen_t>(sizeof(sockaddr_in));
}

// Removes `path` only when it is a socket: a regular file (a mistyped --socket) stays.
// False when something else is there.
bool RemoveStaleSocket(const std::string& path) {
    struct stat st {};
    // lstat judges a symlink itself rather than its target; a missing path counts as removed, any
    // other lstat failure as false.
    if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT;
    if (!S_ISSOCK(st.st_mode))
        return false;
    ::unlink(path.c_str());
    return true;
}

// A socket that a newer daemon put in this one's place is that daemon's: it stays.
void RemoveOwnSocket(const std::string& path, std::uint64_t device, std::uint64_t inode) {
    // Compares the device and inode recorded in Listen after the rename: a socket another daemon
    // bound and renamed over this path has a different inode and is kept.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_dev) == device &&
        static_cast<std::uint64_t>(st.st_ino) == inode)
        ::unlink(path.c_str());
}

std::string FolderOf(const std::string& path) {
    // 'sock' gives '.', '/sock' gives '/', '/run/u/sock' gives '/run/u'.
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Whether the daemon behind a connected Unix socket is this user's (or root's): the socket
// file, its folder (which must let no one else put another socket there) and the process at
// the other end. Anyone else's daemon could watch or fake the devices.
bool TrustedServer(int fd, const std::string& path, std::string* error) {
    // Owner rules for the file and the folder: the caller's effective user or root. A folder owned
    // by root may be group- or world-writable only with the sticky bit, which stops others from
    // replacing files they do not own; a folder owned by the caller passes with any mode. Example:
    // /tmp (root, mode 1777) passes, a root folder with mode 0777 is refused.
    const uid_t self = ::geteuid();
    auto trusted = [self](uid_t owner) { return owner == self || owner == 0; };
    auto refuse = [&](const std::string& why) {
        if (error)
            *error = "refused the simulator socket " + path + ": " + why;
        return false;
    };
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
        return refuse("not a socket");
    if (!trusted(st.st_uid))
        return refuse("it belongs to user " + std::to_string(st.st_uid) + ", not to you (" +
                      std::to_string(self) + ")");
    const std::string folder = FolderOf(path);
    if (::stat(folder.c_str(), &st) != 0)
        return refuse("its folder cannot be checked");
    if (!trusted(st.st_uid) ||
        (st.st_uid != self && (st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX)))
        return refuse("its folder " + folder + " belongs to user " + std::to_string(st.st_uid) +
                      " and others may replace the socket");
    ucred peer{};
    socklen_t length = sizeof peer;
    // SO_PEERCRED gives the credentials of the process that created the listening socket at the
    // other end.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || !trusted(peer.uid))
        return refuse("the daemon runs as user " + std::to_string(peer.uid) + ", not as you (" +
                      std::to_string(self) + ")");
    return true;
}

} // namespace

bool UnixSocketsSupported() {
    return true;
}

StreamSocket::~StreamSocket() {
    Close();
}

// Takes the descriptor and leaves -1 in `other`, so only one object ever closes it.
StreamSocket::StreamSocket(StreamSocket&& other) noexcept
    : m_socket(other.m_socket), m_shutdown(other.m_shutdown.load()) {
    other.m_socket = -1;
}

StreamSocket& StreamSocket::operator=(StreamSocket&& other) noexcept {
    if (this != &other) {
        Close();
        m_socket = other.m_socket;
        m_shutdown = other.m_shutdown.load();
        other.m_socket = -1;
    }
    return *this;
}

// Returns an invalid socket with *error set on every failure. A Unix socket must pass
// TrustedServer after connecting or it is closed; TCP gets TCP_NODELAY.
StreamSocket StreamSocket::Connect(std::string_view address, std::string* error) {
    SocketAddress parsed;
    sockaddr_storage storage;
    socklen_t length = 0;
    if (!ParseSocketAddress(address, parsed) || (length = MakeAddress(parsed, storage)) == 0) {
        if (error)
            *error = "malformed address";
        return StreamSocket();
    }
    int fd = ::socket(parsed.isUnix ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error)
            *error = ErrnoText("socket");
        return StreamSocket();
    }
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&storage), length);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        if (error)
            *error = ErrnoText("connect");
        ::close(fd);
        return StreamSocket();
    }
    if (!parsed.isUnix) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    } else if (!TrustedServer(fd, parsed.path, error)) {
        ::close(fd);
        return StreamSocket();
    }
    return StreamSocket(fd);
}

// MSG_NOSIGNAL makes a closed peer give EPIPE, so false is returned instead of the process getting
// SIGPIPE. EINTR retries; 0 or any other error fails with part of the data possibly sent.
bool StreamSocket::SendAll(const void* data, std::size_t length) {
    const auto* p = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t n = ::send(Fd(m_socket), p, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

bool StreamSocket::ReceiveAll(void* data, std::size_t length) {
    auto* p = static_cast<char*>(data);
    while (length > 0) {
        ssize_t n = ::recv(Fd(m_socket), p, length, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // recv returning 0 means the peer closed before `length` bytes came: false, with the bytes
        // so far already in `data`.
        if (n <= 0)
            return false;
        p += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// Only for Unix sockets, told by the local address family; nullopt for TCP, an invalid socket or a
// failed query.
std::optional<std::uint32_t> StreamSocket::PeerUser() const {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (m_socket < 0 || ::getsockname(Fd(m_socket), reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        local.ss_family != AF_UNIX)
        return std::nullopt;
    ucred peer{};
    length = sizeof peer;
    if (::getsockopt(Fd(m_socket), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0)
        return std::nullopt;
    return static_cast<std::uint32_t>(peer.uid);
}

// Ends both directions while keeping the descriptor open, so a thread blocked in recv or send on
// it returns; the flag is set before the shutdown.
void StreamSocket::Shutdown() {
    m_shutdown = true;
    if (m_socket >= 0)
        ::shutdown(Fd(m_socket), SHUT_RDWR);
}

void StreamSocket::Close() {
    if (m_socket >= 0) {
        ::close(Fd(m_socket));
        m_socket = -1;
    }
}

// Half-closes the write side so the peer sees end of stream, then reads and discards whatever it
// still sends until it closes, an error, or `ms` runs out, and only then closes. Closing with
// unread data pending can make the system reset the connection and drop what was just sent.
void StreamSocket::CloseAfterSending(std::uint32_t ms) {
    if (m_socket < 0)
        return;
    ::shutdown(Fd(m_socket), SHUT_WR);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              end - std::chrono::steady_clock::now())
                              .count();
        pollfd p{Fd(m_socket), POLLIN, 0};
        char buffer[512];
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0 ||
            ::recv(Fd(m_socket), buffer, sizeof buffer, 0) <= 0)
            break;
    }
    Close();
}

// The socket file is removed only while it is still the one this listener renamed into place.
StreamListener::~StreamListener() {
    if (m_reserve >= 0)
        ::close(m_reserve);
    if (m_socket >= 0)
        ::close(Fd(m_socket));
    if (!m_unixPath.empty())
        RemoveOwnSocket(m_unixPath, m_unixDevice, m_unixInode);
}

// Unix path: probe for a live daemon, remove a stale socket file, make the folder, bind under a
// temporary name, listen, rename. For unix:/tmp/s.sock the socket is bound as /tmp/s.sock~ and
// then renamed to /tmp/s.sock. TCP: bind, listen, publish the bound port with its key.
std::unique_ptr<StreamListener> StreamListener::Listen(std::string_view address,
                                                       std::string* error) {
    SocketAddress parsed;
    sockaddr_storage storage;
    socklen_t length = 0;
    if (!ParseSocketAddress(address, parsed) || (length = MakeAddress(parsed, storage)) == 0) {
        if (error)
            *error = "malformed address (want unix:PATH or tcp:127.0.0.1:PORT)";
        return nullptr;
    }
    int fd = ::socket(parsed.isUnix ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (error)
            *error = ErrnoText("socket");
        return nullptr;
    }
    // The listener owns fd from here, so every early return closes it through the destructor,
    // which has no path yet to remove.
    std::unique_ptr<StreamListener> listener(new StreamListener());
    listener->m_socket = fd;
    if (parsed.isUnix) {
        // A file left by a daemon that died is replaced; a live daemon is not disturbed.
        StreamSocket probe = StreamSocket::Connect(address, nullptr);
        if (probe.IsValid()) {
            if (error)
                *error = "another daemon serves " + parsed.path;
            return nullptr;
        }
        if (!RemoveStaleSocket(parsed.path)) {
            if (error)
                *error = parsed.path + " exists and is not a socket (left as it is)";
            return nullptr;
        }
        // A missing folder (the default one in /tmp) is made private to this user.
        const std::string folder = FolderOf(parsed.path);
        // Only a missing folder is created, with mode 0700; an existing folder is used as it is.
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            if (error)
                *error = ErrnoText(("cannot create " + folder).c_str());
            return nullptr;
        }
        // Clients take the file as the sign that the daemon is up, so it appears under its name
        // only once the socket listens: bound under a temporary name, renamed after listen().
        SocketAddress temporary = parsed;
        // The '~' makes the path one byte longer, so a path that just fitted may now be too long,
        // which the check below reports.
        temporary.path += "~";
        sockaddr_storage temporaryStorage;
        const socklen_t temporaryLength = MakeAddress(temporary, temporaryStorage);
        if (temporaryLength == 0) {
            if (error)
                *error = "socket path too long: " + parsed.path;
            return nullptr;
        }
        if (!RemoveStaleSocket(temporary.path)) {
            if (error)
                *error = temporary.path + " exists and is not a socket (left as it is)";
            return nullptr;
        }
        // Created with mode 0600 from the start: no moment in which others may connect.
        mode_t old = ::umask(0177);
        int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&temporaryStorage), temporaryLength);
        ::umask(old);
        if (rc < 0) {
            if (error)
                *error = ErrnoText("bind");
            return nullptr;
        }
        ::chmod(temporary.path.c_str(), 0600);
        // rename replaces the name in one step, so clients find either no file or one that already
        // listens; on failure the temporary file is unlinked.
        const char* step = ::listen(fd, 16) < 0                                        ? "listen"
                           : ::rename(temporary.path.c_str(), parsed.path.c_str()) < 0 ? "rename"
                                                                                       : nullptr;
        if (step) {
            if (error)
                *error = ErrnoText(step);
            ::unlink(temporary.path.c_str());
            return nullptr;
        }
        struct stat st {};
        // Device and inode of the renamed file identify it for RemoveOwnSocket; if lstat fails
        // they keep their initial values.
        if (::lstat(parsed.path.c_str(), &st) == 0) {
            listener->m_unixDevice = static_cast<std::uint64_t>(st.st_dev);
            listener->m_unixInode = static_cast<std::uint64_t>(st.st_ino);
        }
        listener->m_unixPath = parsed.path;
        listener->m_address = std::string(address);
    } else {
        // SO_REUSEADDR lets a restarted daemon bind a port still in TIME_WAIT. With port 0 the
        // system picks a free port, so getsockname reads the port actually bound for the published
        // address.
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        const char* step = ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) < 0 ? "bind"
                           : ::listen(fd, 16) < 0                                        ? "listen"
                                                                                         : nullptr;
        if (step) {
            if (error)
                *error = ErrnoText(step);
            return nullptr;
        }
        sockaddr_in bound{};
        socklen_t boundLength = sizeof bound;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
        // An address without a key gets a new one from NewSocketKey; the key becomes part of
        // m_address.
        listener->m_key = parsed.key.empty() ? NewSocketKey() : parsed.key;
        listener->m_address = TcpAddress(ntohs(bound.sin_port), listener->m_key);
    }
    return listener;
}

StreamSocket StreamListener::Accept(std::uint32_t ms, std::string* refusal) {
    // Keeps one descriptor open on /dev/null in reserve; it is reopened here after being used.
    if (m_reserve < 0)
        m_reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const auto start = std::chrono::steady_clock::now();
    pollfd p{Fd(m_socket), POLLIN, 0};
    // A time-out or poll error returns an invalid socket at once.
    int rc = ::poll(&p, 1, static_cast<int>(ms));
    if (rc <= 0)
        return StreamSocket();
    int fd = ::accept4(Fd(m_socket), nullptr, nullptr, SOCK_CLOEXEC);
    // Out of descriptors: the pending connection would keep the listener readable forever, so the
    // reserve is closed to make room and it is accepted. It is handed back with the reason in
    // *refusal when the caller gave one, otherwise closed at once.
    if (fd < 0 && (errno == EMFILE || errno == ENFILE) && m_reserve >= 0) {
        const std::string why = ErrnoText("accept");
        ::close(m_reserve);
        m_reserve = -1;
        fd = ::accept4(Fd(m_socket), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            if (refusal) {
                *refusal = why;
                return StreamSocket(fd);
            }
            ::close(fd);
        }
    }
    if (fd < 0) {
        // The listener stays ready: wait out the time given rather than spin.
        std::this_thread::sleep_until(start + std::chrono::milliseconds(ms));
        return StreamSocket();
    }
    if (m_unixPath.empty()) {
        // Answers go out in several sends; delayed acknowledgements would hold each back.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return StreamSocket(fd);
}

} // namespace os
