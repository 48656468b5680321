// The daemon's side of the wire protocol (sim/PROTOCOL.md): serves a Hub to clients over a
// Unix socket or loopback TCP. Each client connection is a session; a session that ends, by
// closing or by the client process dying, releases every port and named event it held.
// A malformed request gets an error answer; a frame over the size limit ends that session
// only. The server never stops because of a client: a client that does not read is dropped,
// and one that the daemon has no thread or memory for is refused (see PROTOCOL.md, limits).
#pragma once

#include "os/device_bus_socket.h"
#include "sim/hub.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace os {
class StreamListener;
}

namespace sim {

class Server {
public:
    explicit Server(std::shared_ptr<Hub> hub);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Makes the firmware of a device that a client plugs in for the first time (a device
    // plugged in again keeps its firmware). Without one, such devices get a Responder.
    using FirmwareFactory = std::function<std::shared_ptr<Firmware>(const DeviceSpec&)>;
    void SetFirmwareFactory(FirmwareFactory factory) { m_factory = std::move(factory); }

    // Applies a control text (fault injection, device reports) to a device's firmware and
    // returns a Windows error number with the message for the client. Without one, control
    // requests are answered with error 50.
    using ControlHandler = std::function<std::uint32_t(
        const std::string& serial, const std::string& text, std::string& message)>;
    void SetControlHandler(ControlHandler handler) { m_control = std::move(handler); }

    // Where the server says why it dropped or refused a client, a port or a plug (by
    // default stderr, one line each). Set before Start/Run.
    using LogHandler = std::function<void(const std::string& text)>;
    void SetLogHandler(LogHandler handler) { m_log = std::move(handler); }

    // Starts listening ("unix:PATH" or "tcp:127.0.0.1:PORT"; port 0 picks one).
    bool Listen(const std::string& address, std::string* error);
    // The address clients use (TCP: with the real port).
    std::string Address() const;
    // Accepts and serves clients until `stop` becomes true (checked every 100 ms).
    void Run(const std::atomic<bool>& stop);
    // Run on a thread of the server's own, and its end (tests).
    void Start();
    void Stop();
    // Serves a client that is connected already (one end of a socket pair: fuzzing), as one
    // the listener accepted.
    void Serve(os::StreamSocket client);
    std::size_t SessionCount() const;
    // A client that has sent no frame this long after it connected (a TCP client: no Hello
    // with the key) is closed, so idle connections cannot take every place. Default 5 s; may
    // be changed while the server runs.
    void SetFirstFrameWait(std::uint32_t ms) { m_firstFrameWaitMs = ms; }
    // Unplugged devices are forgotten (a daemon whose devices keep their flash in a state
    // folder: a plug makes the device anew from there), so plug cycles do not add up.
    void SetForgetUnplugged(bool forget) { m_forgetUnplugged = forget; }

private:
    class Session;
    void Reap(bool all);
    void Take(os::StreamSocket client);
    // Tells a client why it is not served (error 8) and logs it; the caller drops it.
    void Refuse(os::StreamSocket& client, std::uint64_t number, const std::string& why);
    void CloseSilent();
    bool TooManyOf(std::uint32_t user, std::size_t& count) const;

    std::shared_ptr<Hub> m_hub;
    FirmwareFactory m_factory;
    ControlHandler m_control;
    LogHandler m_log;
    std::uint64_t m_sessionNumber = 0;
    std::unique_ptr<os::StreamListener> m_listener;
    mutable std::mutex m_mutex;
    std::list<std::unique_ptr<Session>> m_sessions;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::atomic<std::uint32_t> m_firstFrameWaitMs{5000};
    bool m_forgetUnplugged = false;
};

} // namespace sim
