#include "sim/server.h"
#include "os/device_bus_socket.h"
#include "os/device_bus_wire.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <new>

namespace sim {

using namespace os;
using namespace os::wire;

namespace {

// What a session may hold for its client, so the daemon's memory has a bound: answers and
// notices the client has not read yet (a client that lets more pile up is dropped), and
// transfers waiting for their port (more are refused with kErrorNotEnoughMemory). With
// kMaxSessions clients and a frame being read by each, the daemon holds at most
// kMaxSessions x (kMaxQueuedBytes + kMaxPendingBytes + kMaxBody) = 192 MiB for its clients.
constexpr std::size_t kMaxQueuedBytes = 1u << 20;
constexpr std::size_t kMaxPendingBytes = 1u << 20;
constexpr std::size_t kMaxSessions = 64;
// Where the system tells the client's user (Unix sockets), one user takes at most this many:
// the others keep a share.
constexpr std::size_t kMaxSessionsPerUser = 48;
// Named events one client may hold open.
constexpr std::size_t kMaxNamedEvents = 64;
// What a waiting transfer costs besides its data.
constexpr std::size_t kJobOverhead = 128;
// How long a refused client may take to hang up after it heard why (its unread requests
// are dropped meanwhile, so that the close does not reset the connection under the notice).
constexpr std::uint32_t kRefusalLingerMs = 200;

std::uint32_t ReadLength(const std::uint8_t prefix[4]) {
    return static_cast<std::uint32_t>(prefix[0]) | static_cast<std::uint32_t>(prefix[1]) << 8 |
           static_cast<std::uint32_t>(prefix[2]) << 16 |
           static_cast<std::uint32_t>(prefix[3]) << 24;
}

// A thread, or an empty one when the system has none to give.
std::thread TryThread(std::function<void()> body, std::string* error) {
    try {
        return std::thread(std::move(body));
    } catch (const std::exception& e) {
        if (error)
            *error = e.what();
        return std::thread();
    }
}

} // namespace

class Server::Session : public ChangeSink {
public:
    // `key`: what the client must send in its Hello before anything else (TCP); empty: no
    // Hello needed (a Unix socket, private to its user).
    Session(Hub& hub, const FirmwareFactory& factory, const ControlHandler& control,
            const LogHandler& log, StreamSocket socket, std::uint64_t number, std::string key,
            bool forgetUnplugged)
        : m_hub(hub), m_factory(factory), m_control(control), m_log(log),
          m_socket(std::move(socket)), m_number(number), m_forgetUnplugged(forgetUnplugged),
          m_key(std::move(key)),
          m_admitted(m_key.empty()), m_user(m_socket.PeerUser()),
          m_since(std::chrono::steady_clock::now()) {}

    std::optional<std::uint32_t> User() const { return m_user; }
    // Ends the session when the client sent no frame within `ms` of connecting.
    void CloseIfSilent(std::uint32_t ms) {
        if (m_spoke || m_finished || m_silenced ||
            std::chrono::steady_clock::now() - m_since <= std::chrono::milliseconds(ms))
            return;
        m_silenced = true;
        Log("closed: no request within " + std::to_string(ms) + " ms");
        Shutdown();
    }

    ~Session() override {
        Shutdown();
        if (m_reader.joinable())
            m_reader.join();
        if (m_writer.joinable())
            m_writer.join();
    }

    // Starts serving; false (the client told why, nothing left running) when the system
    // has no thread for it.
    bool Start() {
        std::string error;
        m_writer = TryThread([this] { WriteLoop(); }, &error);
        if (m_writer.joinable()) {
            m_hub.AddChangeSink(this);
            m_reader = TryThread([this] { ReadLoop(); }, &error);
            if (m_reader.joinable())
                return true;
            m_hub.RemoveChangeSink(this);
            {
                std::lock_guard<std::mutex> lock(m_queueMutex);
                m_closing = true;
            }
            m_queueCv.notify_one();
            m_writer.join();
        }
        Log("refused: no thread to serve it (" + error + ")");
        Writer w(kNoticeError, 0);
        w.U32(kErrorNotEnoughMemory).Str("the daemon cannot serve another client now");
        const auto& frame = w.Frame();
        m_socket.SendAll(frame.data(), frame.size());
        m_socket.CloseAfterSending(kRefusalLingerMs);
        m_finished = true;
        return false;
    }

    bool Finished() const { return m_finished.load(); }
    // Ends the session: the reader sees the end, closes the ports (which ends their held
    // transfers) and stops.
    void Shutdown() { m_socket.Shutdown(); }

    void DeviceChanged(const DeviceChange& change) override {
        if (!m_admitted)
            return;
        Writer w(kNoticeDeviceChange, 0);
        w.U32(change.eventCode).U8(change.devNodes ? 0 : 1).GuidValue(change.interfaceClass);
        w.Str(change.path).U64(0);
        Queue(w.Frame());
    }

private:
    // A read or write waiting for its port's worker.
    struct Job {
        std::uint32_t requestId = 0;
        std::uint8_t kind = 0;
        std::vector<std::uint8_t> data; // the frame of a write
        std::uint32_t size = 0;         // of a read
        std::uint32_t waitMs = kInfinite;
        std::chrono::steady_clock::time_point received;
        std::size_t bytes = 0; // counted against kMaxPendingBytes
        std::atomic<bool> abandoned{false};
    };

    // One port of this session. Its reads and writes run one after the other on a worker of
    // their own, so a transfer held by a stalled device delays nothing but later transfers
    // of this port; control codes, Cancel and Close are served by the reader at once. The
    // hub calls the sink under its lock: it only queues notices.
    class Port : public PortSink {
    public:
        explicit Port(Session& session) : m_session(session) {}
        std::atomic<std::uint64_t> id{0};

        void DataWaiting() override { Notice(kNoticeDataWaiting); }
        void TxStateChanged() override { Notice(kNoticeTxState); }
        void Removed() override {
            Writer w(kNoticeDeviceChange, 0);
            w.U32(kDbtDeviceRemoveComplete).U8(2).GuidValue(Guid{}).Str("").U64(id.load());
            m_session.Queue(w.Frame());
        }

        bool StartWorker(std::string* error) {
            m_worker = TryThread([this] { Work(); }, error);
            return m_worker.joinable();
        }
        // Ends the worker once the jobs it has are answered (the caller ends a held one).
        void StopWorker() {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_stopping = true;
            }
            m_cv.notify_one();
            if (m_worker.joinable())
                m_worker.join();
        }
        void Add(std::shared_ptr<Job> job) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_jobs.push_back(std::move(job));
            }
            m_cv.notify_one();
        }
        // Abandons request `requestId` (0: all): jobs still waiting stay in line and are
        // answered as aborted when their turn comes, so that no answer overtakes an earlier
        // one of the port; the running one is marked, and true says that the hub's wait
        // must be woken for it.
        bool Abandon(std::uint32_t requestId) {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (auto& job : m_jobs)
                if (requestId == 0 || job->requestId == requestId)
                    job->abandoned = true;
            if (m_running && (requestId == 0 || m_running->requestId == requestId)) {
                m_running->abandoned = true;
                return true;
            }
            return false;
        }

    private:
        void Notice(std::uint8_t kind) {
            Writer w(kind, 0);
            w.U64(id.load());
            m_session.Queue(w.Frame());
        }

        void Work() {
            for (;;) {
                std::shared_ptr<Job> job;
                {
                    std::unique_lock<std::mutex> lock(m_mutex);
                    m_cv.wait(lock, [&] { return m_stopping || !m_jobs.empty(); });
                    if (m_jobs.empty())
                        return;
                    job = std::move(m_jobs.front());
                    m_jobs.pop_front();
                    m_running = job;
                }
                Writer answer(static_cast<std::uint8_t>(job->kind | kAnswer), job->requestId);
                m_session.Run(id.load(), *job, answer);
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_running.reset();
                }
                m_session.Finish(*job, answer);
            }
        }

        Session& m_session;
        std::mutex m_mutex;
        std::condition_variable m_cv;
        std::deque<std::shared_ptr<Job>> m_jobs;
        std::shared_ptr<Job> m_running;
        bool m_stopping = false;
        std::thread m_worker;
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

    void Log(const std::string& text) {
        if (m_log)
            m_log("client " + std::to_string(m_number) + ": " + text);
    }

    void Queue(const std::vector<std::uint8_t>& frame) {
        std::size_t waiting = 0;
        bool dropped = false;
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            if (m_closing)
                return;
            if (m_queueBytes + frame.size() > kMaxQueuedBytes) {
                // The client does not read: it is dropped rather than letting memory grow.
                waiting = m_queueBytes;
                dropped = true;
                m_closing = true;
                m_socket.Shutdown();
            } else {
                try {
                    m_queue.push_back(frame);
                    m_queueBytes += frame.size();
                } catch (const std::bad_alloc&) {
                    m_closing = true;
                    m_socket.Shutdown();
                }
            }
        }
        m_queueCv.notify_one();
        if (waiting || dropped)
            Log("dropped: it does not read what the daemon sends (" + std::to_string(waiting) +
                " bytes wait for it, " + std::to_string(frame.size()) + " more came)");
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
            m_queueBytes -= frame.size();
            if (!ok) {
                m_closing = true;
                m_queue.clear();
                m_queueBytes = 0;
                return;
            }
        }
    }

    void ReadLoop() {
        try {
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
                m_spoke = true;
                Reader r(body);
                Writer answer(static_cast<std::uint8_t>(r.Kind() | kAnswer), r.Id());
                if (!m_admitted) {
                    const bool admitted = Admit(r, answer);
                    Queue(answer.Frame());
                    if (admitted)
                        continue;
                    Log("refused: no Hello with the daemon's key");
                    Writer w(kNoticeError, 0);
                    w.U32(kErrorAccessDenied)
                        .Str("the daemon refused the connection: its key is missing or wrong "
                             "(use the address it prints, tcp:127.0.0.1:PORT,key=..., or its "
                             "key file)");
                    Queue(w.Frame());
                    break;
                }
                if (Handle(r, answer))
                    Queue(Bounded(answer));
            }
        } catch (const std::exception& e) {
            Log(std::string("ended: ") + e.what());
        }
        End();
    }

    // Releases everything the client held; the writer sends what is queued, then stops.
    void End() {
        m_hub.RemoveChangeSink(this);
        std::map<std::uint64_t, std::shared_ptr<Port>> ports;
        {
            std::lock_guard<std::mutex> lock(m_portsMutex);
            ports.swap(m_ports);
        }
        for (auto& [id, port] : ports)
            ClosePort(id, *port);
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

    std::shared_ptr<Port> FindPort(std::uint64_t id) {
        std::lock_guard<std::mutex> lock(m_portsMutex);
        auto it = m_ports.find(id);
        return it == m_ports.end() ? nullptr : it->second;
    }

    // Closing ends the port's held transfer in the hub; jobs behind it end unrun.
    std::uint32_t ClosePort(std::uint64_t id, Port& port) {
        port.Abandon(0);
        std::uint32_t rc = m_hub.Close(id);
        port.StopWorker();
        return rc;
    }

    // On the port's worker.
    void Run(std::uint64_t id, Job& job, Writer& answer) {
        std::uint32_t waitMs = job.waitMs;
        if (waitMs != kInfinite) {
            auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - job.received)
                             .count();
            waitMs = spent >= waitMs ? 0 : waitMs - static_cast<std::uint32_t>(spent);
        }
        if (job.kind == kWrite) {
            std::uint32_t written = 0;
            std::uint32_t rc = job.abandoned
                                   ? kErrorOperationAborted
                                   : m_hub.Write(id, job.data, &written, waitMs, &job.abandoned);
            answer.U32(rc).U32(written);
            return;
        }
        std::uint32_t got = 0;
        std::uint32_t rc = kErrorOperationAborted;
        std::vector<std::uint8_t> buffer;
        if (!job.abandoned) {
            buffer.resize(job.size);
            rc = m_hub.Read(id, buffer.data(), job.size, &got, waitMs, &job.abandoned);
        }
        answer.U32(rc).Bytes(buffer.data(), got);
    }

    void Finish(const Job& job, Writer& answer) {
        {
            std::lock_guard<std::mutex> lock(m_pendingMutex);
            m_pendingBytes -= job.bytes;
        }
        Queue(answer.Frame());
    }

    // A read or write for a port of this session goes to the port's worker (true: answer
    // now, with what `answer` holds).
    bool Enqueue(std::uint64_t id, std::shared_ptr<Job> job, Writer& answer) {
        auto port = FindPort(id);
        if (!port) {
            answer.U32(kErrorInvalidHandle);
            if (job->kind == kWrite)
                answer.U32(0);
            else
                answer.Bytes(nullptr, 0);
            return true;
        }
        job->bytes = job->data.size() + job->size + kJobOverhead;
        {
            std::lock_guard<std::mutex> lock(m_pendingMutex);
            if (m_pendingBytes + job->bytes > kMaxPendingBytes) {
                answer.U32(kErrorNotEnoughMemory);
                if (job->kind == kWrite)
                    answer.U32(0);
                else
                    answer.Bytes(nullptr, 0);
                return true;
            }
            m_pendingBytes += job->bytes;
        }
        port->Add(std::move(job));
        return false;
    }

    static bool Malformed(Writer& answer) {
        answer.U32(kErrorInvalidParameter).Str("malformed request");
        return true;
    }

    // An answer over the frame limit cannot go out: the client gets error 8 in its place,
    // and the daemon's log says so.
    std::vector<std::uint8_t> Bounded(Writer& answer) {
        const auto& frame = answer.Frame();
        if (frame.size() <= 4 + kMaxBody)
            return frame;
        Reader r(std::vector<std::uint8_t>(frame.begin() + 4, frame.begin() + 9));
        Log("answer of kind " + std::to_string(r.Kind()) + " dropped: " +
            std::to_string(frame.size() - 4) + " bytes are over the frame limit");
        Writer small(r.Kind(), r.Id());
        small.U32(kErrorNotEnoughMemory);
        return small.Frame();
    }

    // The first frame of a client that must prove it knows the key: a Hello carrying it.
    // True when it does (the Hello is answered as usual).
    bool Admit(Reader& r, Writer& answer) {
        if (r.Kind() != kHello) {
            answer.U32(kErrorAccessDenied);
            return false;
        }
        const std::uint32_t version = r.U32();
        const std::string key = r.AtEnd() ? std::string() : r.Str();
        if (!r.Ok() || !r.AtEnd())
            return !Malformed(answer);
        // Every byte is compared: the time taken tells nothing about the key.
        unsigned differ = key.size() != m_key.size();
        for (std::size_t i = 0; i < m_key.size(); ++i)
            differ |= static_cast<unsigned char>(m_key[i]) ^
                      static_cast<unsigned char>(i < key.size() ? key[i] : 0);
        if (differ) {
            answer.U32(kErrorAccessDenied).U32(kProtocolVersion);
            return false;
        }
        m_admitted = true;
        answer.U32(version == kProtocolVersion ? kErrorSuccess : kErrorNotSupported)
            .U32(kProtocolVersion);
        return true;
    }

    bool Handle(Reader& r, Writer& answer) {
        switch (r.Kind()) {
        case kHello: {
            std::uint32_t version = r.U32();
            if (!r.AtEnd())
                r.Str(); // the key: only the first Hello of a TCP client needs it
            if (!r.Ok() || !r.AtEnd())
                return Malformed(answer);
            answer.U32(version == kProtocolVersion ? kErrorSuccess : kErrorNotSupported)
                .U32(kProtocolVersion);
            return true;
        }
        case kListInterfaces: {
            Guid guid = r.GuidValue();
            if (!r.Ok() || !r.AtEnd())
                return Malformed(answer);
            auto list = m_hub.ListInterfaces(guid);
            answer.U32(kErrorSuccess).U32(static_cast<std::uint32_t>(list.size()));
            for (const auto& d : list)
                answer.Str(d.path).Str(d.instanceId);
            return true;
        }
        case kOpen: {
            std::string path = r.Str();
            std::uint32_t flags = r.U32();
            if (!r.Ok() || !r.AtEnd())
                return Malformed(answer);
            auto port = std::make_shared<Port>(*this);
            std::string error;
            if (!port->StartWorker(&error)) {
                Log("open refused: no thread for the port (" + error + ")");
                answer.U32(kErrorNotEnoughMemory).U64(0);
                return true;
            }
            std::uint64_t id = 0;
            std::uint32_t rc = m_hub.Open(path, flags, port.get(), &id);
            if (rc != kErrorSuccess) {
                port->StopWorker();
                answer.U32(rc).U64(0);
                return true;
            }
            port->id = id;
            {
                std::lock_guard<std::mutex> lock(m_portsMutex);
                m_ports[id] = std::move(port);
            }
            answer.U32(rc).U64(id);
            return true;
        }
        case kClose: {
            std::uint64_t id = r.U64();
            if (!r.Ok() || !r.AtEnd())
                return Malformed(answer);
            std::shared_ptr<Port> port;
            {
                std::lock_guard<std::mutex> lock(m_portsMutex);
                auto it = m_ports.find(id);
                if (it != m_ports.end()) {
                    port = std::move(it->second);
                    m_ports.erase(it);
                }
            }
            answer.U32(port ? ClosePort(id, *port) : kErrorInvalidHandle);
            return true;
        }
        case kCancel: {
            std::uint64_t id = r.U64();
            std::uint32_t requestId = r.U32();
            if (!r.Ok() || !r.AtEnd())
                return Malformed(answer);
            auto port = FindPort(id);
            if (!port) {
                answer.U32(kErrorInvalidHandle);
                return true;
            }
            if (port->Abandon(requestId))
                m_hub.CancelTransfers(id);
            answer.U32(kErrorSuccess);
            return true;
        }
        case kWrite: {
            auto job = std::make_shared<Job>();
            std::uint64_t id = r.U64();
            job->waitMs = r.U32();
            job->data = r.Bytes();
            if (!r.Ok() || !r.AtEnd())
                return Malformed(answer);
            job->kind = kWrite;
            job->requestId = r.Id();
            job->received = std::chrono::steady_clock::now();
            return Enqueue(id, std::move(job), answer);
        }
        case kRead: {
            auto job = std::make_shared<Job>();
            std::uint64_t id = r.U64();
            job->size = r.U32();
            job->waitMs = r.U32();
            if (!r.Ok() || !r.AtEnd() || job->size > kMaxData)
                return Malformed(answer);
            job->kind = kRead;
            job->requestId = r.Id();
            job->received = std::chrono::steady_clock::now();
            return Enqueue(id, std::move(job), answer);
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
            if (!FindPort(id)) {
                // Nothing of a port that is not this client's, not even its own bytes back.
                answer.U32(kErrorInvalidHandle).U32(0).Bytes(nullptr, 0).Bytes(nullptr, 0);
                return true;
            }
            std::vector<std::uint8_t> out(outLength);
            std::uint32_t returned = 0;
            std::uint32_t rc = m_hub.IoControl(id, code, hasIn ? in.data() : nullptr, inLength,
                                               out.data(), outLength, &returned);
            answer.U32(rc).U32(returned).Bytes(in.data(), static_cast<std::uint32_t>(in.size()));
            answer.Bytes(out.data(), returned);
            return true;
        }
        case kOpenNamedEvent: {
            std::string name = r.Str();
            if (!r.Ok() || !r.AtEnd())
                return Malformed(answer);
            if (m_named.size() >= kMaxNamedEvents) {
                answer.U32(kErrorNotEnoughMemory).U64(0);
                return true;
            }
            auto named = std::make_unique<Named>(*this);
            std::uint64_t id = 0;
            std::uint32_t rc = m_hub.OpenNamedEvent(name, named.get(), &id);
            if (rc == kErrorSuccess) {
                named->id = id;
                m_named[id] = std::move(named);
            }
            answer.U32(rc).U64(id);
            return true;
        }
        case kCloseNamedEvent: {
            std::uint64_t id = r.U64();
            if (!r.Ok() || !r.AtEnd())
                return Malformed(answer);
            auto it = m_named.find(id);
            if (it == m_named.end()) {
                answer.U32(kErrorInvalidHandle);
                return true;
            }
            m_hub.CloseNamedEvent(id);
            m_named.erase(it);
            answer.U32(kErrorSuccess);
            return true;
        }
        case kPlug: {
            std::string text = r.Str();
            if (!r.Ok() || !r.AtEnd())
                return Malformed(answer);
            DeviceSpec spec;
            std::string error;
            if (!ParseDeviceSpec(text, spec, error)) {
                answer.U32(kErrorInvalidParameter).Str(error);
                return true;
            }
            for (const auto& d : m_hub.Devices()) {
                if (d.present && d.spec.serial == spec.serial) {
                    answer.U32(kErrorInvalidParameter)
                        .Str("a device with serial " + spec.serial + " is plugged in");
                    return true;
                }
            }
            // A device plugged back in keeps its firmware (and flash) when it comes as it
            // was; with another spec (another firmware set) it is a new device.
            bool same = false;
            for (const auto& d : m_hub.Devices())
                same = same || (d.spec.serial == spec.serial &&
                                FormatDeviceSpec(d.spec) == FormatDeviceSpec(spec));
            std::shared_ptr<Firmware> firmware;
            try {
                if (m_factory && !(same && m_hub.FirmwareOf(spec.serial)))
                    firmware = m_factory(spec);
            } catch (const std::invalid_argument& e) {
                // A file the device text names cannot be used (a replay file): the plug is
                // refused as a bad parameter, with the reason.
                answer.U32(kErrorInvalidParameter).Str(e.what());
                return true;
            } catch (const std::exception& e) {
                error = "device " + spec.serial + " cannot be made: " + e.what();
            }
            if (!error.empty() || !m_hub.Plug(spec, std::move(firmware), &error)) {
                // The daemon is short of threads or memory: this plug is refused, not more.
                Log("plug refused: " + error);
                answer.U32(kErrorNotEnoughMemory).Str(error);
                return true;
            }
            answer.U32(kErrorSuccess).Str("plugged " + FormatDeviceSpec(spec));
            return true;
        }
        case kUnplug: {
            std::string serial = r.Str();
            if (!r.Ok() || !r.AtEnd())
                return Malformed(answer);
            if (!m_hub.Unplug(serial)) {
                answer.U32(kErrorFileNotFound).Str("no device with serial " + serial);
                return true;
            }
            if (m_forgetUnplugged)
                m_hub.Forget(serial); // its flash stays in the state folder
            answer.U32(kErrorSuccess).Str("unplugged " + serial);
            return true;
        }
        case kListDevices: {
            if (!r.Ok() || !r.AtEnd())
                return Malformed(answer);
            auto devices = m_hub.Devices();
            answer.U32(kErrorSuccess).U32(static_cast<std::uint32_t>(devices.size()));
            for (const auto& d : devices)
                answer.Str(FormatDeviceSpec(d.spec)).U8(d.present ? 1 : 0).U8(d.open ? 1 : 0);
            return true;
        }
        case kDeviceControl: {
            std::string serial = r.Str();
            std::string text = r.Str();
            if (!r.Ok() || !r.AtEnd())
                return Malformed(answer);
            if (!m_control) {
                answer.U32(kErrorNotSupported).Str("this daemon takes no control texts");
                return true;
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
            return true;
        }
        default:
            answer.U32(kErrorInvalidFunction).Str("unknown request");
            return true;
        }
    }

    Hub& m_hub;
    const FirmwareFactory& m_factory;
    const ControlHandler& m_control;
    const LogHandler& m_log;
    StreamSocket m_socket;
    const std::uint64_t m_number;
    const bool m_forgetUnplugged;
    const std::string m_key;
    std::atomic<bool> m_admitted; // a client without the key hears of no device
    const std::optional<std::uint32_t> m_user;
    const std::chrono::steady_clock::time_point m_since;
    std::atomic<bool> m_spoke{false};
    bool m_silenced = false; // by the accept loop only
    // Changed by the reader only; looked up by the workers' answers too.
    std::mutex m_portsMutex;
    std::map<std::uint64_t, std::shared_ptr<Port>> m_ports;
    // Reader only.
    std::map<std::uint64_t, std::unique_ptr<Named>> m_named;
    std::mutex m_pendingMutex;
    std::size_t m_pendingBytes = 0;
    std::mutex m_queueMutex;
    std::condition_variable m_queueCv;
    std::deque<std::vector<std::uint8_t>> m_queue;
    std::size_t m_queueBytes = 0;
    bool m_closing = false;
    std::atomic<bool> m_finished{false};
    std::thread m_writer;
    std::thread m_reader;
};

Server::Server(std::shared_ptr<Hub> hub)
    : m_hub(std::move(hub)), m_log([](const std::string& text) {
          std::fprintf(stderr, "velarv-sim: %s\n", text.c_str());
      }) {}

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
        std::string refusal;
        StreamSocket client = m_listener->Accept(100, &refusal);
        Reap(false);
        CloseSilent();
        if (!refusal.empty())
            Refuse(client, ++m_sessionNumber, refusal);
        else if (client.IsValid())
            Take(std::move(client));
    }
    Reap(true);
}

void Server::Serve(StreamSocket client) {
    Reap(false);
    Take(std::move(client));
}

void Server::Take(StreamSocket client) {
    {
        const std::uint64_t number = ++m_sessionNumber;
        std::string refusal;
        std::size_t ofUser = 0;
        const auto user = client.PeerUser();
        if (SessionCount() >= kMaxSessions)
            refusal = std::to_string(kMaxSessions) + " clients are served already";
        else if (user && TooManyOf(*user, ofUser))
            refusal = "user " + std::to_string(*user) + " has " + std::to_string(ofUser) +
                      " connections already";
        if (!refusal.empty()) {
            Refuse(client, number, "the daemon serves too many clients (" + refusal + ")");
            return;
        }
        try {
            auto session = std::make_unique<Session>(
                *m_hub, m_factory, m_control, m_log, std::move(client), number,
                m_listener ? m_listener->Key() : std::string(), m_forgetUnplugged);
            if (!session->Start())
                return;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_sessions.push_back(std::move(session));
        } catch (const std::exception& e) {
            // Out of memory for this client: it is refused, the others are served on.
            if (m_log)
                m_log("client " + std::to_string(number) + ": refused: " + e.what());
        }
    }
}

void Server::Refuse(StreamSocket& client, std::uint64_t number, const std::string& why) {
    if (m_log)
        m_log("client " + std::to_string(number) + ": refused: " + why);
    Writer w(kNoticeError, 0);
    w.U32(kErrorNotEnoughMemory).Str(why);
    const std::vector<std::uint8_t> frame = w.Frame();
    client.SendAll(frame.data(), frame.size());
    client.CloseAfterSending(kRefusalLingerMs);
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

bool Server::TooManyOf(std::uint32_t user, std::size_t& count) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    count = 0;
    for (const auto& s : m_sessions)
        count += !s->Finished() && s->User() == user ? 1 : 0;
    return count >= kMaxSessionsPerUser;
}

void Server::CloseSilent() {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& s : m_sessions)
        s->CloseIfSilent(m_firstFrameWaitMs);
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
