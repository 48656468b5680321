#include "sim/server.h"
#include "os/device_bus_socket.h"
#include "os/device_bus_wire.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <set>

namespace sim {

using namespace os;
using namespace os::wire;

namespace {

// Frames a session may have queued for a client that does not read before it is dropped.
constexpr std::size_t kMaxQueuedFrames = 4096;

std::uint32_t ReadLength(const std::uint8_t prefix[4]) {
    return static_cast<std::uint32_t>(prefix[0]) | static_cast<std::uint32_t>(prefix[1]) << 8 |
           static_cast<std::uint32_t>(prefix[2]) << 16 |
           static_cast<std::uint32_t>(prefix[3]) << 24;
}

} // namespace

class Server::Session : public ChangeSink {
public:
    Session(Hub& hub, const FirmwareFactory& factory, const ControlHandler& control,
            StreamSocket socket)
        : m_hub(hub), m_factory(factory), m_control(control), m_socket(std::move(socket)) {
        m_hub.AddChangeSink(this);
        m_writer = std::thread([this] { WriteLoop(); });
        m_reader = std::thread([this] { ReadLoop(); });
    }

    ~Session() override {
        Shutdown();
        if (m_reader.joinable())
            m_reader.join();
        if (m_writer.joinable())
            m_writer.join();
    }

    bool Finished() const { return m_finished.load(); }
    // Also ends a transfer that waits on a stalled device, so the reader can see the end.
    void Shutdown() {
        m_socket.Shutdown();
        std::lock_guard<std::mutex> lock(m_liveMutex);
        for (std::uint64_t id : m_live)
            m_hub.CancelTransfers(id);
    }

    void DeviceChanged(const DeviceChange& change) override {
        Writer w(kNoticeDeviceChange, 0);
        w.U32(change.eventCode).U8(change.devNodes ? 0 : 1).GuidValue(change.interfaceClass);
        w.Str(change.path).U64(0);
        Queue(w.Frame());
    }

private:
    // One port of this session; the hub calls it under its lock, it only queues notices.
    class Port : public PortSink {
    public:
        Port(Session& session) : m_session(session) {}
        std::uint64_t id = 0;
        void DataWaiting() override { Notice(kNoticeDataWaiting); }
        void TxStateChanged() override { Notice(kNoticeTxState); }
        void Removed() override {
            Writer w(kNoticeDeviceChange, 0);
            w.U32(kDbtDeviceRemoveComplete).U8(2).GuidValue(Guid{}).Str("").U64(id);
            m_session.Queue(w.Frame());
        }

    private:
        void Notice(std::uint8_t kind) {
            Writer w(kind, 0);
            w.U64(id);
            m_session.Queue(w.Frame());
        }
        Session& m_session;
    };

    class Named : public NamedEventSink {
    public:
        Named(Session& session) : m_session(session) {}
        std::uint64_t id = 0;
        void Signal() override {
            Writer w(kNoticeNamedEvent, 0);
            w.U64(id);
            m_session.Queue(w.Frame());
        }

    private:
        Session& m_session;
    };

    void Queue(const std::vector<std::uint8_t>& frame) {
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            if (m_closing)
                return;
            if (m_queue.size() >= kMaxQueuedFrames) {
                // The client does not read: it is dropped rather than letting memory grow.
                m_closing = true;
                m_socket.Shutdown();
            } else {
                m_queue.push_back(frame);
            }
        }
        m_queueCv.notify_one();
    }

    void WriteLoop() {
        std::unique_lock<std::mutex> lock(m_queueMutex);
        for (;;) {
            m_queueCv.wait(lock, [&] { return m_closing || !m_queue.empty(); });
            if (m_queue.empty())
                return;
            std::vector<std::uint8_t> frame = std::move(m_queue.front());
            m_queue.pop_front();
            lock.unlock();
            bool ok = m_socket.SendAll(frame.data(), frame.size());
            lock.lock();
            if (!ok) {
                m_closing = true;
                m_queue.clear();
                return;
            }
        }
    }

    void ReadLoop() {
        for (;;) {
            std::uint8_t prefix[4];
            if (!m_socket.ReceiveAll(prefix, 4))
                break;
            std::uint32_t length = ReadLength(prefix);
            if (length < 5 || length > kMaxBody) {
                // The stream cannot be resynchronised: say why, then end this session.
                Writer w(kNoticeError, 0);
                w.U32(kErrorInvalidParameter).Str("frame length out of range");
                Queue(w.Frame());
                break;
            }
            std::vector<std::uint8_t> body(length);
            if (!m_socket.ReceiveAll(body.data(), length))
                break;
            Reader r(body);
            Writer answer(static_cast<std::uint8_t>(r.Kind() | kAnswer), r.Id());
            Handle(r, answer);
            Queue(answer.Frame());
        }
        End();
    }

    // Releases everything the client held; the writer sends what is queued, then stops.
    void End() {
        m_hub.RemoveChangeSink(this);
        for (auto& [id, port] : m_ports)
            m_hub.Close(id);
        m_ports.clear();
        {
            std::lock_guard<std::mutex> lock(m_liveMutex);
            m_live.clear();
        }
        for (auto& [id, named] : m_named)
            m_hub.CloseNamedEvent(id);
        m_named.clear();
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            m_closing = true;
        }
        m_queueCv.notify_one();
        if (m_writer.joinable())
            m_writer.join();
        m_socket.Shutdown();
        m_finished = true;
    }

    static void Malformed(Writer& answer) {
        answer.U32(kErrorInvalidParameter).Str("malformed request");
    }

    void Handle(Reader& r, Writer& answer) {
        switch (r.Kind()) {
        case kHello: {
            std::uint32_t version = r.U32();
            if (!r.Ok() || !r.AtEnd())
                return Malformed(answer);
            answer.U32(version == kProtocolVersion ? kErrorSuccess : kErrorNotSupported)
                .U32(kProtocolVersion);
            return;
        }
        case kListInterfaces: {
            Guid guid = r.GuidValue();
            if (!r.Ok() || !r.AtEnd())
                return Malformed(answer);
            auto list = m_hub.ListInterfaces(guid);
            answer.U32(kErrorSuccess).U32(static_cast<std::uint32_t>(list.size()));
            for (const auto& d : list)
                answer.Str(d.path).Str(d.instanceId);
            return;
        }
        case kOpen: {
            std::string path = r.Str();
            std::uint32_t flags = r.U32();
            if (!r.Ok() || !r.AtEnd())
                return Malformed(answer);
            auto port = std::make_unique<Port>(*this);
            std::uint64_t id = 0;
            std::uint32_t rc = m_hub.Open(path, flags, port.get(), &id);
            if (rc == kErrorSuccess) {
                port->id = id;
                m_ports[id] = std::move(port);
                std::lock_guard<std::mutex> lock(m_liveMutex);
                m_live.insert(id);
            }
            answer.U32(rc).U64(id);
            return;
        }
        case kClose: {
            std::uint64_t id = r.U64();
            if (!r.Ok() || !r.AtEnd())
                return Malformed(answer);
            auto it = m_ports.find(id);
            if (it == m_ports.end()) {
                answer.U32(kErrorInvalidHandle);
                return;
            }
            std::uint32_t rc = m_hub.Close(id);
            m_ports.erase(it);
            {
                std::lock_guard<std::mutex> lock(m_liveMutex);
                m_live.erase(id);
            }
            answer.U32(rc);
            return;
        }
        case kWrite: {
            std::uint64_t id = r.U64();
            auto data = r.Bytes();
            if (!r.Ok() || !r.AtEnd())
                return Malformed(answer);
            std::uint32_t written = 0;
            std::uint32_t rc = OwnPort(id) ? m_hub.Write(id, data, &written) : kErrorInvalidHandle;
            answer.U32(rc).U32(written);
            return;
        }
        case kRead: {
            std::uint64_t id = r.U64();
            std::uint32_t size = r.U32();
            if (!r.Ok() || !r.AtEnd() || size > kMaxData)
                return Malformed(answer);
            std::vector<std::uint8_t> buffer(size);
            std::uint32_t got = 0;
            std::uint32_t rc =
                OwnPort(id) ? m_hub.Read(id, buffer.data(), size, &got) : kErrorInvalidHandle;
            answer.U32(rc).Bytes(buffer.data(), got);
            return;
        }
        case kIoControl: {
            std::uint64_t id = r.U64();
            std::uint32_t code = r.U32();
            std::uint32_t inLength = r.U32();
            bool hasIn = r.U8() != 0;
            auto in = r.Bytes();
            std::uint32_t outLength = r.U32();
            if (!r.Ok() || !r.AtEnd() || inLength > kMaxData || outLength > kMaxData ||
                (hasIn && in.size() != inLength) || (!hasIn && !in.empty()))
                return Malformed(answer);
            std::vector<std::uint8_t> out(outLength);
            std::uint32_t returned = 0;
            std::uint32_t rc = OwnPort(id)
                                   ? m_hub.IoControl(id, code, hasIn ? in.data() : nullptr,
                                                     inLength, out.data(), outLength, &returned)
                                   : kErrorInvalidHandle;
            answer.U32(rc).U32(returned).Bytes(in.data(), static_cast<std::uint32_t>(in.size()));
            answer.Bytes(out.data(), returned);
            return;
        }
        case kOpenNamedEvent: {
            std::string name = r.Str();
            if (!r.Ok() || !r.AtEnd())
                return Malformed(answer);
            auto named = std::make_unique<Named>(*this);
            std::uint64_t id = 0;
            std::uint32_t rc = m_hub.OpenNamedEvent(name, named.get(), &id);
            if (rc == kErrorSuccess) {
                named->id = id;
                m_named[id] = std::move(named);
            }
            answer.U32(rc).U64(id);
            return;
        }
        case kCloseNamedEvent: {
            std::uint64_t id = r.U64();
            if (!r.Ok() || !r.AtEnd())
                return Malformed(answer);
            auto it = m_named.find(id);
            if (it == m_named.end()) {
                answer.U32(kErrorInvalidHandle);
                return;
            }
            m_hub.CloseNamedEvent(id);
            m_named.erase(it);
            answer.U32(kErrorSuccess);
            return;
        }
        case kPlug: {
            std::string text = r.Str();
            if (!r.Ok() || !r.AtEnd())
                return Malformed(answer);
            DeviceSpec spec;
            std::string error;
            bool ok = ParseDeviceSpec(text, spec, error);
            std::shared_ptr<Firmware> firmware;
            if (ok && m_factory && !m_hub.FirmwareOf(spec.serial))
                firmware = m_factory(spec);
            if (!ok || !m_hub.Plug(spec, std::move(firmware), &error)) {
                answer.U32(kErrorInvalidParameter).Str(error);
                return;
            }
            answer.U32(kErrorSuccess).Str("plugged " + FormatDeviceSpec(spec));
            return;
        }
        case kUnplug: {
            std::string serial = r.Str();
            if (!r.Ok() || !r.AtEnd())
                return Malformed(answer);
            if (!m_hub.Unplug(serial)) {
                answer.U32(kErrorFileNotFound).Str("no device with serial " + serial);
                return;
            }
            answer.U32(kErrorSuccess).Str("unplugged " + serial);
            return;
        }
        case kListDevices: {
            if (!r.Ok() || !r.AtEnd())
                return Malformed(answer);
            auto devices = m_hub.Devices();
            answer.U32(kErrorSuccess).U32(static_cast<std::uint32_t>(devices.size()));
            for (const auto& d : devices)
                answer.Str(FormatDeviceSpec(d.spec)).U8(d.present ? 1 : 0).U8(d.open ? 1 : 0);
            return;
        }
        case kDeviceControl: {
            std::string serial = r.Str();
            std::string text = r.Str();
            if (!r.Ok() || !r.AtEnd())
                return Malformed(answer);
            if (!m_control) {
                answer.U32(kErrorNotSupported).Str("this daemon takes no control texts");
                return;
            }
            std::string message;
            std::uint32_t rc = kErrorGenFailure;
            try {
                rc = m_control(serial, text, message);
            } catch (const std::exception& e) {
                // A client's text must not end the daemon.
                message = std::string("control failed: ") + e.what();
                rc = kErrorGenFailure;
            }
            if (message.size() > 4096)
                message.resize(4096);
            answer.U32(rc).Str(message);
            return;
        }
        default:
            answer.U32(kErrorInvalidFunction).Str("unknown request");
            return;
        }
    }

    bool OwnPort(std::uint64_t id) const { return m_ports.count(id) != 0; }

    Hub& m_hub;
    const FirmwareFactory& m_factory;
    const ControlHandler& m_control;
    StreamSocket m_socket;
    // Touched by the reader thread only (the hub calls the sinks, which do not use these).
    std::map<std::uint64_t, std::unique_ptr<Port>> m_ports;
    // The ids of m_ports, for Shutdown() from another thread.
    std::mutex m_liveMutex;
    std::set<std::uint64_t> m_live;
    std::map<std::uint64_t, std::unique_ptr<Named>> m_named;
    std::mutex m_queueMutex;
    std::condition_variable m_queueCv;
    std::deque<std::vector<std::uint8_t>> m_queue;
    bool m_closing = false;
    std::atomic<bool> m_finished{false};
    std::thread m_writer;
    std::thread m_reader;
};

Server::Server(std::shared_ptr<Hub> hub) : m_hub(std::move(hub)) {}

Server::~Server() {
    Stop();
    Reap(true);
}

bool Server::Listen(const std::string& address, std::string* error) {
    m_listener = StreamListener::Listen(address, error);
    return m_listener != nullptr;
}

std::string Server::Address() const {
    return m_listener ? m_listener->Address() : std::string();
}

void Server::Run(const std::atomic<bool>& stop) {
    if (!m_listener)
        return;
    while (!stop.load() && !m_stop.load()) {
        StreamSocket client = m_listener->Accept(100);
        Reap(false);
        if (!client.IsValid())
            continue;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sessions.push_back(
            std::make_unique<Session>(*m_hub, m_factory, m_control, std::move(client)));
    }
    Reap(true);
}

void Server::Start() {
    m_stop = false;
    m_thread = std::thread([this] { Run(m_stop); });
}

void Server::Stop() {
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

std::size_t Server::SessionCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::size_t n = 0;
    for (const auto& s : m_sessions)
        n += s->Finished() ? 0 : 1;
    return n;
}

void Server::Reap(bool all) {
    std::list<std::unique_ptr<Session>> done;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_sessions.begin(); it != m_sessions.end();) {
            if (all || (*it)->Finished()) {
                if (all)
                    (*it)->Shutdown();
                done.push_back(std::move(*it));
                it = m_sessions.erase(it);
            } else {
                ++it;
            }
        }
    }
    done.clear(); // joins their threads outside the lock
}

} // namespace sim
