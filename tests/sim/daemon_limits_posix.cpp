// The velarv-sim daemon as a process under pressure: no threads to be had, a flood of plugs,
// a client that sends without reading. The daemon must refuse or drop the one client or plug
// and serve the others on, with its threads and memory bounded.
#include "bus_test_support.h"
#include "os/device_bus.h"
#include "os/device_bus_socket.h"
#include "os/device_bus_wire.h"
#include "os/module.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace os;
using bustest::Eventually;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

std::string TempPath(const char* suffix) {
    std::random_device rd;
    return (std::filesystem::temp_directory_path() / ("velarv-l-" + std::to_string(rd()) + suffix))
        .string();
}

// One daemon process with device 000512 (the firmware model); its stderr goes to a file.
class DaemonProcess : public ::testing::Test {
protected:
    void SetUp() override {
        m_socket = TempPath(".sock");
        m_log = TempPath(".log");
        auto self = ModulePath();
        ASSERT_TRUE(self);
        const std::string exe =
            (std::filesystem::path(*self).parent_path() / VELARV_SIM_EXE_NAME).string();
        m_pid = fork();
        ASSERT_GE(m_pid, 0);
        if (m_pid == 0) {
            int fd = open(m_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 2);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            execl(exe.c_str(), exe.c_str(), "serve", "--socket", m_socket.c_str(), "--device",
                  "serial=000512", static_cast<char*>(nullptr));
            _exit(127);
        }
        m_address = "unix:" + m_socket;
        // Listening (the file is made before the first accept); a probe would leave a session.
        ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(m_socket); }))
            << "the daemon did not start";
    }
    void TearDown() override {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int status = 0;
            if (!Eventually([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, 5000)) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
            }
        }
        std::filesystem::remove(m_log);
        std::filesystem::remove(m_socket);
    }

    bool Alive() const { return waitpid(m_pid, nullptr, WNOHANG) == 0; }
    std::string Log() const {
        std::stringstream text;
        text << std::ifstream(m_log).rdbuf();
        return text.str();
    }
    // A field of /proc/PID/status in kB (or the count, for Threads).
    long Status(const char* field) const {
        std::ifstream in("/proc/" + std::to_string(m_pid) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(std::string(field) + ":", 0) == 0)
                return std::stol(line.substr(std::strlen(field) + 1));
        return -1;
    }
    // The soft limit only: raising it again needs no privilege.
    bool SetAddressSpaceLimit(rlim_t bytes) {
        rlimit limit{bytes, RLIM_INFINITY};
        return prlimit(m_pid, RLIMIT_AS, &limit, nullptr) == 0;
    }

    pid_t m_pid = -1;
    std::string m_socket, m_log, m_address;
};

// A connection that speaks the wire protocol frame by frame.
class RawClient {
public:
    explicit RawClient(const std::string& address)
        : m_socket(StreamSocket::Connect(address, nullptr)) {
        // A daemon that neither answers nor hangs up must fail the test, not hang it.
        m_watchdog = std::thread([this] {
            std::unique_lock<std::mutex> lock(m_mutex);
            while (!m_done) {
                if (std::chrono::steady_clock::now() >= m_deadline) {
                    m_socket.Shutdown();
                    return;
                }
                m_cv.wait_until(lock, m_deadline);
            }
        });
    }
    ~RawClient() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_cv.notify_all();
        m_watchdog.join();
    }
    bool IsValid() const { return m_socket.IsValid(); }
    bool Send(const std::vector<std::uint8_t>& frame) {
        return m_socket.SendAll(frame.data(), frame.size());
    }
    // The next answer or error notice (other notices are skipped); empty when the daemon
    // closed the connection.
    std::vector<std::uint8_t> Next() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        }
        for (;;) {
            std::uint8_t prefix[4];
            if (!m_socket.ReceiveAll(prefix, 4))
                return {};
            std::uint32_t length = prefix[0] | prefix[1] << 8 | prefix[2] << 16 |
                                   static_cast<std::uint32_t>(prefix[3]) << 24;
            if (length < 5 || length > wire::kMaxBody)
                return {};
            std::vector<std::uint8_t> body(length);
            if (!m_socket.ReceiveAll(body.data(), length))
                return {};
            if ((body[0] & wire::kAnswer) || body[0] == wire::kNoticeError)
                return body;
        }
    }
    // Sends a request and returns the error of its answer (~0u: no answer, the session
    // ended; the error notice's error when the daemon refused the session).
    std::uint32_t Call(wire::Writer& request, std::string* message = nullptr) {
        if (!Send(request.Frame()))
            return ~0u;
        auto body = Next();
        if (body.empty())
            return ~0u;
        wire::Reader r(body);
        std::uint32_t error = r.U32();
        if (message &&
            (r.Kind() == wire::kNoticeError || r.Kind() == (wire::kPlug | wire::kAnswer)))
            *message = r.Str();
        return error;
    }

private:
    StreamSocket m_socket;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    // Each wait for the daemon's answer gets 30 s.
    std::chrono::steady_clock::time_point m_deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::thread m_watchdog;
};

std::uint32_t Hello(RawClient& c) {
    wire::Writer w(wire::kHello, 1);
    w.U32(wire::kProtocolVersion);
    return c.Call(w);
}

const char kPath[] = "\\\\?\\usb#vid_f0e5&pid_0009#000512#{b9b69a15-24fa-4858-afb1-6d9ca3dc1f08}";

TEST_F(DaemonProcess, NoThreadForAClientAPortOrAPlugRefusesThatOneOnly) {
    if (kSanitized)
        GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address space limit";
    RawClient before(m_address);
    ASSERT_EQ(Hello(before), kErrorSuccess);

    // Room for small allocations, not for another thread's stack.
    const long sizeKb = Status("VmSize");
    ASSERT_GT(sizeKb, 0);
    ASSERT_TRUE(SetAddressSpaceLimit(static_cast<rlim_t>(sizeKb + 2048) * 1024));

    // A client the daemon cannot serve hears why, unasked, and is let go. (The system may
    // still have a stack or two of ended threads to give: the first clients may be served.)
    std::vector<std::unique_ptr<RawClient>> clients;
    std::vector<std::uint8_t> notice;
    while (notice.empty() && clients.size() < 8) {
        clients.push_back(std::make_unique<RawClient>(m_address));
        ASSERT_TRUE(clients.back()->IsValid());
        wire::Writer hello(wire::kHello, 1);
        hello.U32(wire::kProtocolVersion);
        clients.back()->Send(hello.Frame());
        auto first = clients.back()->Next();
        ASSERT_FALSE(first.empty()) << "closed without a word";
        if (first[0] == wire::kNoticeError) {
            notice = first;
            EXPECT_TRUE(clients.back()->Next().empty()) << "the refused session goes on";
        }
    }
    ASSERT_FALSE(notice.empty()) << "every client was served";
    wire::Reader r(notice);
    EXPECT_EQ(r.U32(), kErrorNotEnoughMemory);
    std::string message;
    wire::Writer open(wire::kOpen, 2);
    open.Str(kPath).U32(0);
    EXPECT_EQ(before.Call(open), kErrorNotEnoughMemory) << "a port needs its own thread";
    wire::Writer plug(wire::kPlug, 3);
    plug.Str("serial=000900");
    EXPECT_EQ(before.Call(plug, &message), kErrorNotEnoughMemory) << "its timer needs a thread";
    EXPECT_NE(message.find("000900"), std::string::npos) << message;
    ASSERT_TRUE(Alive()) << "the daemon died:\n" << Log();

    // With room again, everything works: the same client, the refused plug, new clients.
    ASSERT_TRUE(SetAddressSpaceLimit(RLIM_INFINITY));
    wire::Writer open2(wire::kOpen, 4);
    open2.Str(kPath).U32(0);
    EXPECT_EQ(before.Call(open2), kErrorSuccess);
    wire::Writer plug2(wire::kPlug, 5);
    plug2.Str("serial=000900");
    EXPECT_EQ(before.Call(plug2), kErrorSuccess);
    auto bus = ConnectSimulatorBus(m_address);
    EXPECT_EQ(bus->ListInterfaces(kGuidInterfaceGen2).size(), 2u);
    EXPECT_NE(Log().find("refused"), std::string::npos) << Log();
}

// Out of descriptors, a client waiting to be accepted hears why and is let go; once there
// are descriptors again, new clients are served.
TEST_F(DaemonProcess, NoDescriptorForAClientRefusesIt) {
    RawClient before(m_address);
    ASSERT_EQ(Hello(before), kErrorSuccess);

    // New descriptors take the lowest free number: with the limit there, none is to be had.
    int lowestFree = 0;
    const std::string fds = "/proc/" + std::to_string(m_pid) + "/fd/";
    while (std::filesystem::exists(fds + std::to_string(lowestFree)))
        ++lowestFree;
    rlimit original{};
    ASSERT_EQ(prlimit(m_pid, RLIMIT_NOFILE, nullptr, &original), 0);
    rlimit low{static_cast<rlim_t>(lowestFree), original.rlim_max};
    ASSERT_EQ(prlimit(m_pid, RLIMIT_NOFILE, &low, nullptr), 0);

    // A plain socket, to tell a clean end of stream from a reset: its Hello stays unread.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const timeval wait{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::strncpy(to.sun_path, m_socket.c_str(), sizeof to.sun_path - 1);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    wire::Writer hello(wire::kHello, 1);
    hello.U32(wire::kProtocolVersion);
    const auto frame = hello.Frame();
    ASSERT_EQ(send(fd, frame.data(), frame.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(frame.size()));
    std::vector<std::uint8_t> received;
    std::uint8_t buffer[4096];
    ssize_t n = 0;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0)
        received.insert(received.end(), buffer, buffer + n);
    const int end = n == 0 ? 0 : errno;
    close(fd);
    EXPECT_EQ(end, 0) << "the stream did not end cleanly: " << std::strerror(end);
    ASSERT_GT(received.size(), 4u) << "no word from the daemon:\n" << Log();
    const std::vector<std::uint8_t> body(received.begin() + 4, received.end());
    wire::Reader r(body);
    EXPECT_EQ(r.Kind(), wire::kNoticeError);
    EXPECT_EQ(r.U32(), kErrorNotEnoughMemory);
    EXPECT_NE(r.Str().find("open files"), std::string::npos);

    ASSERT_EQ(prlimit(m_pid, RLIMIT_NOFILE, &original, nullptr), 0);
    RawClient after(m_address);
    EXPECT_EQ(Hello(after), kErrorSuccess);
    EXPECT_EQ(Hello(before), kErrorSuccess);
    EXPECT_NE(Log().find("refused: accept"), std::string::npos) << Log();
}

TEST_F(DaemonProcess, PlugAndUnplugCyclesLeaveNoThreadsBehind) {
    RawClient c(m_address);
    ASSERT_EQ(Hello(c), kErrorSuccess);
    const long threads = Status("Threads");
    ASSERT_GT(threads, 0);
    // Fewer under a sanitizer, where each thread costs far more.
    const int cycles = kSanitized ? 200 : 1000;
    for (int i = 0; i < cycles; ++i) {
        const std::string serial = std::to_string(100000 + i);
        wire::Writer plug(wire::kPlug, 10);
        plug.Str("serial=" + serial);
        ASSERT_EQ(c.Call(plug), kErrorSuccess) << i;
        wire::Writer unplug(wire::kUnplug, 11);
        unplug.Str(serial);
        ASSERT_EQ(c.Call(unplug), kErrorSuccess) << i;
    }
    // A powered-down device's timer ends on its own, soon.
    EXPECT_TRUE(Eventually([&] { return Status("Threads") <= threads; }))
        << Status("Threads") << " threads, " << threads << " before";
    // A device plugged in again runs its timer again.
    const long after = Status("Threads");
    wire::Writer plug(wire::kPlug, 12);
    plug.Str("serial=100007");
    ASSERT_EQ(c.Call(plug), kErrorSuccess);
    EXPECT_EQ(Status("Threads"), after + 1);
    EXPECT_TRUE(Alive());
}

TEST_F(DaemonProcess, AClientThatDoesNotReadIsDroppedWithinTheMemoryBound) {
    RawClient greedy(m_address);
    ASSERT_EQ(Hello(greedy), kErrorSuccess);
    wire::Writer open(wire::kOpen, 2);
    open.Str(kPath).U32(0);
    ASSERT_TRUE(greedy.Send(open.Frame()));
    auto opened = greedy.Next();
    wire::Reader r(opened);
    ASSERT_EQ(r.U32(), kErrorSuccess);
    const std::uint64_t port = r.U64();
    const std::vector<std::uint8_t> input(wire::kMaxData, 0x5A);
    const long before = Status("VmHWM");
    int sent = 0;
    for (; sent < 4000; ++sent) {
        // A control code's answer carries its input back.
        wire::Writer w(wire::kIoControl, static_cast<std::uint32_t>(100 + sent));
        w.U64(port).U32(kIoctlPresent).U32(wire::kMaxData).U8(1);
        w.Bytes(input.data(), wire::kMaxData).U32(0);
        if (!greedy.Send(w.Frame()))
            break;
    }
    EXPECT_LT(sent, 4000) << "the daemon never dropped the client";
    const long peak = Status("VmHWM");
    // The stated bound is per client 1 MiB of answers, 1 MiB of waiting transfers and the
    // frame being read; much less than the 256 MiB these requests would echo.
    EXPECT_LT(peak - before, 32 * 1024) << "kB more at the peak";
    EXPECT_TRUE(Eventually([&] { return Log().find("does not read") != std::string::npos; }))
        << Log();

    // The others are served on.
    auto bus = ConnectSimulatorBus(m_address);
    std::uint32_t error = 99;
    EXPECT_TRUE(Eventually([&] {
        auto port = bus->Open(kPath, 0, &error);
        return port != nullptr;
    })) << "the dropped client's port was not released: "
        << error;
    EXPECT_TRUE(Alive());
}

} // namespace
