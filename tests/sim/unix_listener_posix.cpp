// A Unix-socket listener seen from a client that connects the moment the socket file shows:
// the file is how clients (and the tests that start a daemon) know the daemon is up.
#include "os/device_bus_socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <chrono>
#include <thread>
#include <unistd.h>

namespace {

TEST(UnixListener, ASocketFileThatShowsAcceptsConnections) {
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("velarv-listen-" + std::to_string(::getpid()) + ".sock"))
                                 .string();
    const std::string address = "unix:" + path;
    int refused = 0;
    for (int round = 0; round < 2000; ++round) {
        std::atomic<bool> connected{false};
        std::thread watcher([&] {
            // Spins on the file, as a client polling for the daemon would, and connects the
            // moment it shows (plain system calls: as little time as possible in between).
            sockaddr_un where{};
            where.sun_family = AF_UNIX;
            std::memcpy(where.sun_path, path.c_str(), path.size() + 1);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            while (::access(path.c_str(), F_OK) != 0) {
            }
            connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0;
            ::close(fd);
        });
        std::string error;
        auto listener = os::StreamListener::Listen(address, &error);
        ASSERT_TRUE(listener) << error;
        watcher.join();
        if (!connected)
            ++refused;
        listener.reset();
        ASSERT_FALSE(std::filesystem::exists(path)) << "the file goes with the listener";
    }
    EXPECT_EQ(refused, 0) << "connections refused although the socket file was there";
}

// The listener removes a socket only, and only its own: a regular file at the path is left
// (and refused), and a listener that ends after a newer one took the path leaves the newer
// one's socket.
TEST(UnixListener, OnlyItsOwnSocketIsRemoved) {
    namespace fs = std::filesystem;
    const fs::path path =
        fs::temp_directory_path() / ("velarv-own-" + std::to_string(::getpid()) + ".sock");
    const std::string address = "unix:" + path.string();
    std::ofstream(path) << "not a socket";
    std::string error;
    EXPECT_FALSE(os::StreamListener::Listen(address, &error));
    EXPECT_NE(error.find("not a socket"), std::string::npos) << error;
    std::stringstream kept;
    kept << std::ifstream(path).rdbuf();
    EXPECT_EQ(kept.str(), "not a socket");
    fs::remove(path);

    auto first = os::StreamListener::Listen(address, &error);
    ASSERT_TRUE(first) << error;
    fs::remove(path);
    auto second = os::StreamListener::Listen(address, &error);
    ASSERT_TRUE(second) << error;
    first.reset();
    EXPECT_TRUE(fs::exists(path)) << "the newer listener's socket was removed";
    EXPECT_TRUE(os::StreamSocket::Connect(address, nullptr).IsValid());
    second.reset();
    EXPECT_FALSE(fs::exists(path));
}

// A client uses only a daemon of its own user (or root's): another user's socket, or one in a
// folder where another user could have put it, is refused with the reason. (As root, the
// test plays the other user; elsewhere it cannot.)
TEST(UnixListener, AClientRefusesAnotherUsersSocket) {
    namespace fs = std::filesystem;
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to play another user";
    constexpr uid_t kNobody = 65534;
    const fs::path root =
        fs::temp_directory_path() / ("velarv-owner-" + std::to_string(::getpid()));
    fs::create_directories(root);
    const struct {
        const char* what;
        uid_t listener;     // who runs the daemon
        uid_t folderOwner;  // of the socket's folder
        mode_t folderMode;
        const char* reason; // in the client's refusal
    } cases[] = {
        {"another user's daemon and socket", kNobody, 0, 01777,
         "it belongs to user 65534, not to you"},
        {"a folder another user can write", 0, kNobody, 0777, "its folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = root / std::to_string(&c - cases);
        fs::create_directories(folder);
        ASSERT_EQ(::chown(folder.c_str(), c.folderOwner, c.folderOwner), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
        const std::string address = "unix:" + (folder / "sim.sock").string();
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (c.listener && (::setgid(c.listener) != 0 || ::setuid(c.listener) != 0))
                ::_exit(126);
            auto listener = os::StreamListener::Listen(address, nullptr);
            const char byte = listener ? 1 : 0;
            (void)!::write(ready[1], &byte, 1);
            ::pause();
            ::_exit(0);
        }
        char byte = 0;
        EXPECT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        ::close(ready[1]);
        EXPECT_EQ(byte, 1) << "the listener started";
        std::string error;
        EXPECT_FALSE(os::StreamSocket::Connect(address, &error).IsValid());
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    fs::remove_all(root);
}

} // namespace
