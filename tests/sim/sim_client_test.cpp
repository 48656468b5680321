// The simulator client against a scripted daemon: timings that a real daemon does not
// produce on demand (an answer that comes after the client gave up on it).
#include "bus_test_support.h"
#include "os/device_bus.h"
#include "os/device_bus_socket.h"
#include "os/device_bus_wire.h"
#include "os/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

using namespace os;

namespace {

// Answers what the client needs to open a port and register its data event, holds the
// first read and answers it with two bytes when the client cancels it (at the latest after
// a second), and answers later reads with nothing.
class LateReadDaemon {
public:
    LateReadDaemon() {
        std::string error;
        // Port 0 lets the system pick a free port; Serve only runs when the listen worked, so an
        // empty Address() tells the test the daemon failed to start.
        m_listener = StreamListener::Listen("tcp:127.0.0.1:0", &error);
        if (m_listener)
            m_thread = std::thread([this] { Serve(); });
    }
    ~LateReadDaemon() {
        // m_stop is set before the shutdown, so the accept loop returns at its next 100 ms poll
        // and a Receive blocked on the shutdown socket fails and ends the serve loop.
        m_stop = true;
        {
            std::lock_guard<std::mutex> lock(m_sendMutex);
            m_client.Shutdown();
        }
        if (m_thread.joinable())
            m_thread.join();
    }
    std::string Address() const { return m_listener ? m_listener->Address() : std::string(); }
    bool SawCancel() const { return m_sawCancel.load(); }

private:
    void Send(wire::Writer& w) {
        const auto& frame = w.Frame();
        m_client.SendAll(frame.data(), frame.size());
    }
    bool Receive(std::vector<std::uint8_t>& body) {
        std::uint8_t prefix[4];
        if (!m_client.ReceiveAll(prefix, 4))
            return false;
        // Four-byte little-endian length before the body, e.g. bytes 10 00 00 00 give 16;
        // prefix[3] is widened before the 24-bit shift so a set top bit does not overflow int. A
        // length below 5 or above kMaxBody ends the session.
        std::uint32_t length = prefix[0] | prefix[1] << 8 | prefix[2] << 16 |
                               static_cast<std::uint32_t>(prefix[3]) << 24;
        if (length < 5 || length > wire::kMaxBody)
            return false;
        body.resize(length);
        return m_client.ReceiveAll(body.data(), length);
    }

    void Serve() {
        for (;;) {
            StreamSocket client = m_listener->Accept(100);
            // The client is moved into m_client under the send mutex, so the destructor's Shutdown
            // never runs on a socket that is being replaced.
            std::lock_guard<std::mutex> lock(m_sendMutex);
            if (m_stop)
                return;
            if (client.IsValid()) {
                m_client = std::move(client);
                break;
            }
        }
        std::uint32_t heldRead = 0;
        std::thread late;
        std::vector<std::uint8_t> body;
        while (!m_stop && Receive(body)) {
            wire::Reader r(body);
            // Each answer carries the request's kind with the kAnswer bit and its id, which is how
            // the client matches it to the request.
            wire::Writer w(static_cast<std::uint8_t>(r.Kind() | wire::kAnswer), r.Id());
            switch (r.Kind()) {
            case wire::kHello:
                w.U32(kErrorSuccess).U32(r.U32());
                break;
            case wire::kOpen:
                w.U32(kErrorSuccess).U64(7);
                break;
            case wire::kIoControl:
                w.U32(kErrorSuccess).U32(0).Bytes(nullptr, 0).Bytes(nullptr, 0);
                break;
            case wire::kRead:
                // Only the first read is held; once heldRead is set or the late answer has gone
                // out, reads get an immediate empty answer.
                if (heldRead == 0 && !m_answeredLate) {
                    heldRead = r.Id();
                    // An old client never cancels: its answer comes late all the same.
                    late = std::thread([this, id = heldRead] {
                        // Waits in 10 ms steps, up to 100 of them (one second), for the cancel or
                        // for shutdown, and answers the held read either way.
                        for (int i = 0; i < 100 && !m_sawCancel && !m_stop; ++i)
                            std::this_thread::sleep_for(std::chrono::milliseconds(10));
                        AnswerHeld(id);
                    });
                    // Skips the send below, so the held read stays unanswered for now.
                    continue;
                }
                w.U32(kErrorSuccess).Bytes(nullptr, 0);
                break;
            case wire::kCancel:
                m_sawCancel = true;
                w.U32(kErrorSuccess);
                break;
            default:
                w.U32(kErrorSuccess);
                break;
            }
            // The late thread sends too; the mutex keeps its frame from being interleaved with
            // this one.
            std::lock_guard<std::mutex> lock(m_sendMutex);
            Send(w);
        }
        // AnswerHeld uses this object, so the thread is joined before Serve returns and the
        // destructor joins Serve.
        if (late.joinable())
            late.join();
    }

    void AnswerHeld(std::uint32_t id) {
        wire::Writer w(wire::kRead | wire::kAnswer, id);
        const std::uint8_t bytes[] = {0xAA, 0xBB};
        w.U32(kErrorSuccess).Bytes(bytes, 2);
        std::lock_guard<std::mutex> lock(m_sendMutex);
        // Set under the send lock before the frame goes out, so a later read can never be held
        // again.
        m_answeredLate = true;
        Send(w);
    }

    std::unique_ptr<StreamListener> m_listener;
    StreamSocket m_client;
    std::mutex m_sendMutex;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_sawCancel{false};
    std::atomic<bool> m_answeredLate{false};
    std::thread m_thread;
};

// The client's overlapped read times out and is cancelled, the daemon then answers it with two
// bytes, and the client must keep them, signal the registered data event and return them from
// exactly one later Read.
TEST(SimulatorClient, LateReadBytesSignalTheDataEventAndAreReadOnce) {
    LateReadDaemon daemon;
    ASSERT_FALSE(daemon.Address().empty());
    auto bus = ConnectSimulatorBus(daemon.Address());
    ASSERT_NE(bus, nullptr);
    std::uint32_t error = 99;
    auto port =
        bus->Open("\\\\?\\usb#vid_f0e5&pid_0009#000512#{b9b69a15-24fa-4858-afb1-6d9ca3dc1f08}",
                  kFileFlagOverlapped, &error);
    ASSERT_NE(port, nullptr) << error;
    Event data(Event::Mode::AutoReset);
    EventHandleInput input(data.Handle());
    std::uint32_t n = 99;
    ASSERT_EQ(port->IoControl(kIoctlRegisterDataEvent, input.bytes, input.length, nullptr, 0, &n),
              kErrorSuccess);

    Event done(Event::Mode::ManualReset);
    std::uint8_t buffer[8];
    // The 50 ms wait ends long before the daemon's answer can arrive, so the read is aborted with
    // nothing read.
    EXPECT_EQ(port->ReadOverlapped(buffer, sizeof buffer, done, 50, &n), kErrorOperationAborted);
    EXPECT_EQ(n, 0u);
    // What the receive thread of a driver does: it reads after the data event.
    ASSERT_TRUE(data.Wait(5000)) << "the late bytes were kept without a signal";
    EXPECT_TRUE(daemon.SawCancel()) << "the daemon was not told";
    ASSERT_EQ(port->Read(buffer, sizeof buffer, &n), kErrorSuccess);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(buffer[0], 0xAA);
    EXPECT_EQ(buffer[1], 0xBB);
    // The daemon answers later reads with no bytes, so a second read of the two bytes could only
    // come from the client's own buffer.
    EXPECT_EQ(port->Read(buffer, sizeof buffer, &n), kErrorSuccess);
    EXPECT_EQ(n, 0u) << "read once";
}

} // namespace
