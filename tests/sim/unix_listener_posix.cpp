// A Unix-socket listener seen from a client that connects the moment the socket file shows:
// the file is how clients (and the tests that start a daemon) know the daemon is up.
#include "os/device_bus_socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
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

} // namespace
