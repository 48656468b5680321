// The daemon's state directory when things go wrong: a daemon killed in the middle of a flash
// or of a save, and a state directory that cannot take a slot file (a file size limit on the
// daemon stands in for a full disk). The daemon runs as a child process of the test.
#include "bus_test_support.h"
#include "os/device_bus.h"
#include "os/device_bus_socket.h"
#include "os/module.h"
#include "simfw/image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using bustest::Eventually;

const char kSerial[] = "000512";

fs::path SimExe() {
    auto self = os::ModulePath();
    return self ? fs::path(*self).parent_path() / VELARV_SIM_EXE_NAME : fs::path();
}

// A velarv-sim daemon with one device and a state directory; killed, never stopped.
class DaemonProcess {
public:
    // `user`: run as that uid and gid (a test as root drops to another user this way).
    DaemonProcess(const std::string& socket, const fs::path& stateDir, rlim_t fileSizeLimit = 0,
                  uid_t user = 0) {
        const std::string exe = SimExe().string();
        std::vector<std::string> args = {
            exe,           "serve",           "--socket", socket,
            "--state-dir", stateDir.string(), "--device", std::string("serial=") + kSerial};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (user)
            fs::remove(socket); // a killed daemon's file: the new one shows when it listens
        const int null = ::open("/dev/null", O_WRONLY);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(null, 1);
            if (fileSizeLimit) {
                // Writes past the limit fail with EFBIG instead of ending the process.
                struct sigaction ignore {};
                ignore.sa_handler = SIG_IGN;
                ::sigaction(SIGXFSZ, &ignore, nullptr);
                struct rlimit limit {
                    fileSizeLimit, fileSizeLimit
                };
                ::setrlimit(RLIMIT_FSIZE, &limit);
            }
            if (user && (::setgid(user) != 0 || ::setuid(user) != 0))
                ::_exit(126);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(null);
        if (user) { // a client of this user refuses another user's daemon
            Eventually([&] { return fs::exists(socket); });
            return;
        }
        m_bus = os::ConnectSimulatorBus("unix:" + socket);
        Eventually([&] { return !m_bus->ListInterfaces(os::kGuidInterfaceGen2).empty(); });
    }
    ~DaemonProcess() { Kill(); }
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    void Kill() {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
    }

    std::unique_ptr<os::DevicePort> Open() {
        const auto interfaces = m_bus->ListInterfaces(os::kGuidInterfaceGen2);
        if (interfaces.empty())
            return nullptr;
        std::uint32_t error = 0;
        return m_bus->Open(interfaces[0].path, 0, &error);
    }

private:
    pid_t m_pid = -1;
    std::shared_ptr<os::DeviceBus> m_bus;
};

// Writes `frame` and reads what comes within `ms` (at most `count` bytes).
Bytes Exchange(os::DevicePort& port, const Bytes& frame, std::size_t count, int ms = 5000) {
    std::uint32_t n = 0;
    if (port.Write(frame.data(), static_cast<std::uint32_t>(frame.size()), &n) != 0)
        return {};
    Bytes got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < count && std::chrono::steady_clock::now() < end) {
        std::uint8_t buffer[64];
        if (port.Read(buffer, static_cast<std::uint32_t>(count - got.size()), &n) != 0)
            break;
        got.insert(got.end(), buffer, buffer + n);
        if (got.size() < count)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return got;
}

Bytes FlashBlock(const Bytes& payload) {
    const std::size_t length = payload.size() + 3;
    Bytes frame{static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8), 0x03};
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

// The PassThru layer's way: LoadInstaller for the application slot, the version record, then
// the image in blocks of 250 while each is acknowledged, up to `upTo` bytes. Returns the
// number of blocks acknowledged (the version record counts).
std::size_t Flash(os::DevicePort& port, const std::string& name, const Bytes& image,
                  std::size_t upTo = SIZE_MAX, int lastAckMs = 5000) {
    Exchange(port, {0x04, 0x00, 0xF0, 0x0C}, 0, 0);
    Exchange(port, {0x04, 0x00, 0x05, 0x02}, 0, 0);
    Bytes record{0x05, 0x01};
    record.insert(record.end(), name.begin(), name.end());
    record.push_back(0);
    if (Exchange(port, FlashBlock(record), 6).size() != 6)
        return 0;
    std::size_t acknowledged = 1;
    for (std::size_t at = 0; at < std::min(upTo, image.size()); at += 250) {
        const auto end =
            image.begin() + static_cast<std::ptrdiff_t>(std::min(at + 250, image.size()));
        const bool last = at + 250 >= image.size();
        if (Exchange(port, FlashBlock(Bytes(image.begin() + static_cast<std::ptrdiff_t>(at), end)),
                     6, last ? lastAckMs : 5000)
                .size() != 6)
            return acknowledged;
        ++acknowledged;
    }
    return acknowledged;
}

std::string FileText(const fs::path& path) {
    std::stringstream text;
    text << std::ifstream(path, std::ios::binary).rdbuf();
    return text.str();
}

std::string SlotFile(const std::string& name, const Bytes& image) {
    const std::string body = name + "\n" + std::string(image.begin(), image.end());
    char head[80];
    std::snprintf(head, sizeof head, "velarv-slot 2 0105 %zu %08X %zu\n", image.size(),
                  static_cast<unsigned>(simfw::Crc32(
                      {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()})),
                  name.size());
    return head + body;
}

class StateDirDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string tag = std::to_string(std::random_device{}());
        root = fs::temp_directory_path() / ("velarv-state-" + tag);
        fs::create_directories(root);
        socket = (root / "sim.sock").string();
        slots = root / "state" / kSerial;
    }
    void TearDown() override { fs::remove_all(root); }

    // A daemon whose application slot holds `oldImage` as 01.04.
    std::unique_ptr<DaemonProcess> WithOldImage(rlim_t fileSizeLimit = 0) {
        auto daemon = std::make_unique<DaemonProcess>(socket, root / "state", fileSizeLimit);
        auto port = daemon->Open();
        EXPECT_NE(port, nullptr);
        if (port) {
            EXPECT_EQ(Flash(*port, "01.04", oldImage), 1 + (oldImage.size() + 249) / 250);
        }
        EXPECT_EQ(FileText(slots / "application.slot"), SlotFile("01.04", oldImage));
        return daemon;
    }

    fs::path root;
    std::string socket;
    fs::path slots;
    const Bytes oldImage = simfw::BuildImage(0x0105, 0x0104, "PT", 3000, 1);
    const Bytes newImage = simfw::BuildImage(0x0105, 0x0105, "PT", 64 * 1024, 2);
};

TEST_F(StateDirDaemon, AKillInTheMiddleOfAFlashKeepsTheOldImage) {
    auto daemon = WithOldImage();
    auto port = daemon->Open();
    ASSERT_NE(port, nullptr);
    ASSERT_EQ(Flash(*port, "01.05", newImage, newImage.size() / 2), 1 + 132u);
    daemon->Kill();
    EXPECT_EQ(FileText(slots / "application.slot"), SlotFile("01.04", oldImage));

    // Restarted, the device has it; a whole flash then replaces it.
    DaemonProcess again(socket, root / "state");
    port = again.Open();
    ASSERT_NE(port, nullptr);
    const Bytes info = Exchange(*port, {0x04, 0x00, 0x07, 0x02}, 11);
    EXPECT_EQ(std::string(info.begin() + 5, info.end() - 1), "01.04");
    EXPECT_EQ(Flash(*port, "01.05", newImage), 1 + 263u);
    again.Kill();
    EXPECT_EQ(FileText(slots / "application.slot"), SlotFile("01.05", newImage));
}

// The save of the finished image is held up (a pipe stands where the new file goes) and the
// daemon is killed while it writes: the old file is untouched.
TEST_F(StateDirDaemon, AKillInTheMiddleOfASaveKeepsTheOldImage) {
    auto daemon = WithOldImage();
    auto port = daemon->Open();
    ASSERT_NE(port, nullptr);
    ASSERT_EQ(::mkfifo((slots / "application.slot.new").c_str(), 0600), 0);
    std::thread flash([&] { Flash(*port, "01.05", newImage, SIZE_MAX, 10000); });

    // The pipe holds less than the file: the daemon is stuck in the middle of writing it
    // as long as nothing is read.
    const int pipe = ::open((slots / "application.slot.new").c_str(), O_RDONLY | O_NONBLOCK);
    int waiting = 0;
    Eventually([&] { return ::ioctl(pipe, FIONREAD, &waiting) == 0 && waiting >= 8192; });
    daemon->Kill();
    std::string saved(64, '\0');
    saved.resize(static_cast<std::size_t>(std::max<ssize_t>(0, ::read(pipe, saved.data(), 64))));
    ::close(pipe);
    flash.join();
    EXPECT_GE(waiting, 8192) << "the save had begun";
    EXPECT_EQ(saved.substr(0, 19), "velarv-slot 2 0105 ");
    EXPECT_EQ(FileText(slots / "application.slot"), SlotFile("01.04", oldImage));
}

// `velarv-sim ARGS --socket SOCKET` as `user` (0: the test's own): its output.
std::string SimCommand(const fs::path& root, const std::string& socket, const std::string& args,
                       uid_t user = 0) {
    const std::string out = (root / "command.txt").string();
    const std::string command =
        SimExe().string() + " " + args + " --socket " + socket + " > " + out + " 2>&1";
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (user && (::setgid(user) != 0 || ::setuid(user) != 0))
            ::_exit(126);
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = -1;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0) << command << "\n" << FileText(out);
    return FileText(out);
}

// The host stops in the middle of the application image and goes (the device is left in its
// installer); a control text then saves the flash. The slot file keeps the old image: the
// half image is never saved as the new version.
TEST_F(StateDirDaemon, AnotherSaveInTheMiddleOfAFlashKeepsTheOldImage) {
    auto daemon = WithOldImage();
    {
        auto port = daemon->Open();
        ASSERT_NE(port, nullptr);
        ASSERT_EQ(Flash(*port, "01.05", newImage, newImage.size() / 2), 1 + 132u);
    }
    SimCommand(root, socket, std::string("control ") + kSerial + " flash-installer=01.05");
    daemon->Kill();
    EXPECT_EQ(FileText(slots / "application.slot"), SlotFile("01.04", oldImage));
    EXPECT_NE(FileText(slots / "installer.slot").find("\n01.05\n"), std::string::npos)
        << "the other change was saved";
}

// The daemon runs as another user than the files of its state folder where the test can be
// that user (as root); else the test's own user, held back by file modes.
class StateDirOtherOwner : public StateDirDaemon {
protected:
    static constexpr uid_t kNobody = 65534;
    void SetUp() override {
        StateDirDaemon::SetUp();
        if (::geteuid() == 0) {
            user = kNobody;
            ASSERT_EQ(::chown(root.c_str(), kNobody, kNobody), 0);
        }
    }
    std::unique_ptr<DaemonProcess> Start() {
        return std::make_unique<DaemonProcess>(socket, root / "state", 0, user);
    }
    uid_t user = 0;
};

// A slot file the daemon cannot read is reported, and left alone when other slots are saved:
// it is not taken as an empty slot and removed.
TEST_F(StateDirOtherOwner, AnUnreadableSlotFileIsNeverRemoved) {
    Start()->Kill(); // the factory flash
    const fs::path boot = slots / "bootloader.slot";
    const std::string saved = FileText(boot);
    ASSERT_FALSE(saved.empty());
    ASSERT_EQ(::chown(boot.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(boot.c_str(), user ? 0600 : 0), 0);

    auto daemon = Start();
    const std::string listing = SimCommand(root, socket, "list", user);
    EXPECT_NE(listing.find("cannot read " + boot.string()), std::string::npos) << listing;
    SimCommand(root, socket, std::string("control ") + kSerial + " flash-installer=01.05", user);
    daemon->Kill();
    ::chmod(boot.c_str(), 0600);
    EXPECT_EQ(FileText(boot), saved);
    EXPECT_NE(FileText(slots / "installer.slot").find("\n01.05\n"), std::string::npos);
}

// A state folder the daemon cannot write says so, not "disk full".
TEST_F(StateDirOtherOwner, AReadOnlyStateFolderIsReportedAsSuch) {
    auto daemon = Start();
    ASSERT_EQ(::chmod(slots.c_str(), 0555), 0);
    SimCommand(root, socket, std::string("control ") + kSerial + " flash-installer=01.05", user);
    const std::string listing = SimCommand(root, socket, "list", user);
    ::chmod(slots.c_str(), 0755);
    EXPECT_NE(listing.find("state directory error: cannot write " + (slots / "installer.slot.new").string() +
                           ": Permission denied"),
              std::string::npos)
        << listing;
    EXPECT_EQ(listing.find("disk full"), std::string::npos) << listing;
}

// A slot file that cannot be written fails the flash: the block that completes the image is
// not acknowledged, `velarv-sim list` names the trouble, and a restart finds the old image.
TEST_F(StateDirDaemon, AFullStateDirectoryFailsTheFlashAndSaysSo) {
    auto daemon = WithOldImage(32 * 1024);
    auto port = daemon->Open();
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(Flash(*port, "01.05", newImage, SIZE_MAX, 1000), 263u) << "all but the last block";

    const std::string listing = (root / "list.txt").string();
    const std::string command = SimExe().string() + " list --socket " + socket + " > " + listing;
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string text = FileText(listing);
    EXPECT_NE(text.find("serial=000512"), std::string::npos) << text;
    EXPECT_NE(text.find("\n  state directory error: cannot write "), std::string::npos) << text;
    EXPECT_NE(text.find("application.slot"), std::string::npos) << text;

    daemon->Kill();
    EXPECT_EQ(FileText(slots / "application.slot"), SlotFile("01.04", oldImage));
    EXPECT_FALSE(fs::exists(slots / "application.slot.new")) << "no partial file holds the space";
}

} // namespace
