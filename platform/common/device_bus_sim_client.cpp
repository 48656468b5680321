// The device bus as a client of a velarv-sim daemon.
//
// One connection per bus at a time, made when needed and kept only while something uses it (a
// call under way, an open port or named event, an interface-class subscription), so that no
// thread of the library is left when its user has closed everything. A reader thread takes
// the daemon's answers and notices: answers wake the waiting request, notices
// set the events that the caller registered (they stay in this process, as duplicates of the
// caller's handles) and feed the device-change dispatcher. Ports belong to the connection
// they were opened on; when it is lost they behave as removed devices (kErrorAccessDenied)
// and handle subscribers hear kDbtDeviceRemoveComplete, as they would when the device was
// pulled.
#include "os/device_bus.h"
#include "os/device_bus_port.h"
#include "os/device_bus_socket.h"
#include "os/device_bus_wire.h"
#include "os/thread.h"
#include "os/device_change.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <chrono>
#include <thread>

namespace os {
namespace {

constexpr std::uint32_t kAnswerTimeoutMs = 5000;
// What a transfer's wait allows for the way to the daemon and back.
constexpr std::uint32_t kLinkAllowanceMs = 250;

// Where notices go. Shared by the bus and the reader threads, so a reader never owns the bus.
class Router {
public:
    Router() : m_dispatcher(DeviceChangeDispatcher::Create()) {}

    struct PortEntry {
        std::uint64_t generation = 0;
        NativeHandle notifyHandle = 0;
        // Duplicates of the caller's events (see device_bus.h), released with the entry.
        EventDuplicate events[2];
    };

    void AddPort(std::uint64_t generation, std::uint64_t port, NativeHandle notifyHandle) {
        std::lock_guard<std::mutex> lock(m_mutex);
        PortEntry& entry = m_ports[port];
        entry.generation = generation;
        entry.notifyHandle = notifyHandle;
    }
    void RemovePort(std::uint64_t generation, std::uint64_t port) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_ports.find(port);
        if (it != m_ports.end() && it->second.generation == generation)
            m_ports.erase(it);
    }
    // Puts `event` in place and returns what was there.
    EventDuplicate ExchangePortEvent(std::uint64_t generation, std::uint64_t port,
                                     RegisteredPortEvents::Which which, EventDuplicate event) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_ports.find(port);
        if (it != m_ports.end() && it->second.generation == generation)
            std::swap(it->second.events[which], event);
        return event;
    }
    void SignalPort(std::uint64_t generation, std::uint64_t port,
                    RegisteredPortEvents::Which which) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_ports.find(port);
        if (it != m_ports.end() && it->second.generation == generation)
            it->second.events[which].Set();
    }
    void AddNamedEvent(std::uint64_t generation, std::uint64_t id, std::shared_ptr<Event> event) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_named[id] = {generation, std::move(event)};
    }
    void RemoveNamedEvent(std::uint64_t generation, std::uint64_t id) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_named.find(id);
        if (it != m_named.end() && it->second.first == generation)
            m_named.erase(it);
    }

    // The text of the error notice that ended connection `generation`; empty when none did.
    std::string ErrorNotice(std::uint64_t generation) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lastError.first == generation ? m_lastError.second : std::string();
    }

    void Notice(std::uint64_t generation, wire::Reader& r) {
        switch (r.Kind()) {
        case wire::kNoticeError: { // the daemon ends the connection and says why
            r.U32();
            std::string text = r.Str();
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lastError = {generation, std::move(text)};
            return;
        }
        case wire::kNoticeDataWaiting:
        case wire::kNoticeTxState: {
            std::uint64_t port = r.U64();
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_ports.find(port);
            if (it == m_ports.end() || it->second.generation != generation)
                return;
            it->second
                .events[r.Kind() == wire::kNoticeTxState ? RegisteredPortEvents::kTxState
                                                         : RegisteredPortEvents::kData]
                .Set();
            return;
        }
        case wire::kNoticeNamedEvent: {
            std::uint64_t id = r.U64();
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_named.find(id);
            if (it != m_named.end() && it->second.first == generation)
                it->second.second->Set();
            return;
        }
        case wire::kNoticeDeviceChange: {
            DeviceChangeDispatcher::Change change;
            change.eventCode = r.U32();
            std::uint8_t kind = r.U8();
            change.interfaceClass = r.GuidValue();
            change.path = r.Str();
            std::uint64_t port = r.U64();
            if (!r.Ok())
                return;
            if (kind == 0) {
                change.kind = DeviceChangeDispatcher::Kind::DevNodes;
            } else if (kind == 1) {
                change.kind = DeviceChangeDispatcher::Kind::Interface;
            } else if (kind == 2) {
                std::lock_guard<std::mutex> lock(m_mutex);
                auto it = m_ports.find(port);
                if (it == m_ports.end() || it->second.generation != generation)
                    return;
                change.kind = DeviceChangeDispatcher::Kind::Handle;
                change.handle = it->second.notifyHandle;
            } else {
                return;
            }
            m_dispatcher->Post(std::move(change));
            return;
        }
        default:
            return;
        }
    }

    // The daemon is gone: its ports are dead, their owners hear it as a removal.
    void ConnectionLost(std::uint64_t generation) {
        std::vector<NativeHandle> handles;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (auto it = m_ports.begin(); it != m_ports.end();) {
                if (it->second.generation == generation) {
                    handles.push_back(it->second.notifyHandle);
                    it = m_ports.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (NativeHandle h : handles) {
            DeviceChangeDispatcher::Change change;
            change.eventCode = kDbtDeviceRemoveComplete;
            change.kind = DeviceChangeDispatcher::Kind::Handle;
            change.handle = h;
            m_dispatcher->Post(std::move(change));
        }
        if (!handles.empty()) {
            DeviceChangeDispatcher::Change change;
            change.eventCode = kDbtDevNodesChanged;
            m_dispatcher->Post(std::move(change));
        }
    }

    DeviceChangeDispatcher& Dispatcher() { return *m_dispatcher; }

private:
    std::pair<std::uint64_t, std::string> m_lastError;
    std::mutex m_mutex;
    std::map<std::uint64_t, PortEntry> m_ports;
    std::map<std::uint64_t, std::pair<std::uint64_t, std::shared_ptr<Event>>> m_named;
    std::shared_ptr<DeviceChangeDispatcher> m_dispatcher;
};

// What a request waits for besides its answer.
struct RequestWait {
    std::uint32_t ms = kInfinite; // kInfinite: up to kAnswerTimeoutMs
    // Cancel() of the port counts this up; a change ends the wait.
    const std::atomic<std::uint64_t>* cancels = nullptr;
    std::uint64_t cancelsAtStart = 0;
    // A transfer of this port: when its wait ends first, the daemon is told to give it up.
    bool transfer = false;
    std::uint64_t port = 0;
    // Then waits for the daemon's answer still, which says what really happened (a write
    // may have reached the device just before the cancel).
    bool keepResult = false;
    // Gets the answer of a request given up on, when it comes after all.
    std::function<void(wire::Reader&)> late;
};

// One session with the daemon. Its reader thread holds it too, so that whoever ends the
// session may give up waiting for the reader (one that cannot start while its host holds the
// loader lock, say) without pulling the session from under it.
class Connection {
public:
    // A session for its users: the last of them ends it (see Ended()).
    static std::shared_ptr<Connection> Open(StreamSocket socket, std::shared_ptr<Router> router,
                                            std::uint64_t generation) {
        auto core = std::shared_ptr<Connection>(
            new Connection(std::move(socket), std::move(router), generation));
        if (!core->m_reader.Start([core] { core->ReadLoop(); }))
            core->m_lost = true;
        return std::shared_ptr<Connection>(core.get(), [core](Connection*) { core->Ended(); });
    }

    bool IsLost() const { return m_lost.load(); }
    std::uint64_t Generation() const { return m_generation; }

    // Sends a request and waits for its answer. Returns kErrorSuccess with the answer's
    // reader state in `body`, kErrorDeviceNotConnected when the session is lost or the
    // process is ending,
    // kErrorOperationAborted when the wait expired or was cancelled, or kErrorGenFailure
    // when the daemon did not answer within kAnswerTimeoutMs.
    std::uint32_t Request(std::uint8_t kind, const std::function<void(wire::Writer&)>& fill,
                          std::vector<std::uint8_t>& body, RequestWait wait = {}) {
        // The process is ending (Windows: ExitProcess has ended the reader thread): no answer
        // can come, so a request made from a library's teardown fails at once.
        if (ProcessEnding())
            return kErrorDeviceNotConnected;
        std::uint32_t id;
        Slot slot;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_lost)
                return kErrorDeviceNotConnected;
            id = m_nextId++;
            if (m_nextId == 0)
                m_nextId = 1;
            m_pending[id] = &slot;
        }
        wire::Writer w(kind, id);
        fill(w);
        const auto& frame = w.Frame();
        bool sent;
        {
            std::lock_guard<std::mutex> lock(m_sendMutex);
            sent = m_socket.SendAll(frame.data(), frame.size());
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!sent) {
            m_pending.erase(id);
            return kErrorDeviceNotConnected;
        }
        auto cancelled = [&] {
            return wait.cancels && wait.cancels->load() != wait.cancelsAtStart;
        };
        const bool bounded = wait.ms != kInfinite;
        m_cv.wait_for(lock, std::chrono::milliseconds(bounded ? wait.ms : kAnswerTimeoutMs),
                      [&] { return slot.done || m_lost || cancelled(); });
        const bool givenUp = !slot.done && !m_lost && (bounded || cancelled());
        if (!slot.done && !m_lost && wait.transfer) {
            // The daemon would otherwise go on with it: a write would still reach the device.
            lock.unlock();
            SendCancel(wait.port, id);
            lock.lock();
            if (wait.keepResult)
                m_cv.wait_for(lock, std::chrono::milliseconds(kAnswerTimeoutMs),
                              [&] { return slot.done || m_lost.load(); });
        }
        m_pending.erase(id);
        if (slot.done) {
            body = std::move(slot.body);
            return kErrorSuccess;
        }
        if (m_lost)
            return kErrorDeviceNotConnected;
        if (wait.late)
            m_late[id] = std::move(wait.late);
        return givenUp && !wait.keepResult ? kErrorOperationAborted : kErrorGenFailure;
    }

    // Tells the daemon to give up request `id` of `port`; its answer is not awaited.
    void SendCancel(std::uint64_t port, std::uint32_t id) {
        std::uint32_t cancelId;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            cancelId = m_nextId++;
            if (m_nextId == 0)
                m_nextId = 1;
        }
        wire::Writer w(wire::kCancel, cancelId);
        w.U64(port).U32(id);
        const auto& frame = w.Frame();
        std::lock_guard<std::mutex> lock(m_sendMutex);
        m_socket.SendAll(frame.data(), frame.size());
    }

    // Wakes the requests waiting now, so they look at their cancel counters.
    void Wake() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_cv.notify_all();
    }

private:
    Connection(StreamSocket socket, std::shared_ptr<Router> router, std::uint64_t generation)
        : m_socket(std::move(socket)), m_router(std::move(router)), m_generation(generation) {}

    // The last user has let go: the reader sees the end of the socket and leaves, which it
    // does at once unless it has not even started.
    void Ended() {
        m_socket.Shutdown();
        m_reader.Join(kReaderEndWaitMs);
    }
    static constexpr std::uint32_t kReaderEndWaitMs = 2000;

    struct Slot {
        bool done = false;
        std::vector<std::uint8_t> body;
    };

    void ReadLoop() {
        for (;;) {
            std::uint8_t prefix[4];
            if (!m_socket.ReceiveAll(prefix, 4))
                break;
            std::uint32_t length = static_cast<std::uint32_t>(prefix[0]) |
                                   static_cast<std::uint32_t>(prefix[1]) << 8 |
                                   static_cast<std::uint32_t>(prefix[2]) << 16 |
                                   static_cast<std::uint32_t>(prefix[3]) << 24;
            if (length < 5 || length > wire::kMaxBody)
                break;
            std::vector<std::uint8_t> body(length);
            if (!m_socket.ReceiveAll(body.data(), length))
                break;
            wire::Reader r(body);
            if (r.Kind() & wire::kAnswer) {
                std::function<void(wire::Reader&)> late;
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    auto it = m_pending.find(r.Id());
                    if (it != m_pending.end()) {
                        it->second->done = true;
                        it->second->body = std::move(body);
                        m_cv.notify_all();
                    } else if (auto l = m_late.find(r.Id()); l != m_late.end()) {
                        late = std::move(l->second);
                        m_late.erase(l);
                    }
                }
                // Before the next frame, so it comes before later answers.
                if (late)
                    late(r);
            } else {
                m_router->Notice(m_generation, r);
            }
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lost = true;
            m_cv.notify_all();
        }
        m_router->ConnectionLost(m_generation);
    }

    StreamSocket m_socket;
    std::shared_ptr<Router> m_router;
    std::uint64_t m_generation;
    std::mutex m_sendMutex;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::map<std::uint32_t, Slot*> m_pending;
    std::map<std::uint32_t, std::function<void(wire::Reader&)>> m_late;
    std::uint32_t m_nextId = 1;
    std::atomic<bool> m_lost{false};
    Thread m_reader;
};

// An answer body past its kind and id, with the error read first.
struct Answer {
    std::vector<std::uint8_t> body;
    std::unique_ptr<wire::Reader> reader;
    std::uint32_t error = kErrorSuccess;
};

std::uint32_t Call(Connection& c, std::uint8_t kind, const std::function<void(wire::Writer&)>& fill,
                   Answer& answer, RequestWait wait = {}) {
    std::uint32_t rc = c.Request(kind, fill, answer.body, std::move(wait));
    if (rc != kErrorSuccess)
        return rc;
    answer.reader = std::make_unique<wire::Reader>(answer.body);
    if (answer.reader->Kind() == wire::kNoticeError)
        return answer.reader->U32();
    answer.error = answer.reader->U32();
    return answer.reader->Ok() ? answer.error : kErrorGenFailure;
}

std::atomic<std::intptr_t> g_nextNotifyHandle{0x5100};

class SimClientBus;

// Transfers carry the caller's wait to the daemon, which ends them there; the client waits a
// little longer (the link's allowance). When the client gives up first (its wait, Cancel(),
// Close()) it tells the daemon. A read then ends at once and keeps its data: when its answer
// comes after all, the bytes wait here for the next read and the data event is signalled. A
// write waits for the daemon's answer to the cancel, so its result is the true one: aborted
// only when it never reached the device.
class SimPort final : public TimedDevicePort {
public:
    SimPort(std::shared_ptr<SimClientBus> bus, std::shared_ptr<Connection> connection,
            std::shared_ptr<Router> router, std::uint64_t port, bool overlapped)
        : m_bus(std::move(bus)), m_router(std::move(router)),
          m_generation(connection->Generation()), m_port(port), m_overlapped(overlapped),
          m_notifyHandle(g_nextNotifyHandle++), m_pending(std::make_shared<PendingBytes>()),
          m_connection(std::move(connection)) {
        m_router->AddPort(m_generation, m_port, m_notifyHandle);
    }
    ~SimPort() override { Close(); }

    NativeHandle NotifyHandle() const override { return m_notifyHandle; }
    bool IsOverlapped() const override { return m_overlapped; }
    bool IsOpen() const override { return m_open.load(); }

    void Cancel() override {
        ++m_cancels;
        if (std::shared_ptr<Connection> c = Link())
            c->Wake();
    }

    std::uint32_t Close() override {
        if (!m_open.exchange(false))
            return kErrorSuccess;
        Cancel();
        m_router->RemovePort(m_generation, m_port);
        std::shared_ptr<Connection> c;
        {
            // A closed port keeps no session: the last one to go ends it (and its thread).
            std::lock_guard<std::mutex> lock(m_linkMutex);
            c.swap(m_connection);
        }
        Answer a;
        RequestWait wait;
        wait.ms = kSyncTransferWaitMs;
        Call(
            *c, wire::kClose, [&](wire::Writer& w) { w.U64(m_port); }, a, std::move(wait));
        // Lost session: the daemon has released the device already.
        return kErrorSuccess;
    }

protected:
    std::uint32_t TimedWrite(const void* data, std::uint32_t length, std::uint32_t waitMs,
                             std::uint32_t* transferred) override {
        *transferred = 0;
        RequestWait wait = Waiting(waitMs);
        const std::shared_ptr<Connection> c = Link();
        if (!c || !m_open)
            return kErrorInvalidHandle;
        if (length > wire::kMaxData)
            return kErrorInvalidParameter;
        wait.transfer = true;
        wait.port = m_port;
        wait.keepResult = true;
        Answer a;
        std::uint32_t rc = Call(
            *c, wire::kWrite,
            [&](wire::Writer& w) { w.U64(m_port).U32(waitMs).Bytes(data, length); }, a,
            std::move(wait));
        if (rc == kErrorDeviceNotConnected)
            return kErrorAccessDenied;
        if (a.reader && (rc == kErrorSuccess || rc == kStatusWritePartial))
            *transferred = a.reader->U32();
        return rc;
    }

    std::uint32_t TimedRead(void* buffer, std::uint32_t size, std::uint32_t waitMs,
                            std::uint32_t* transferred) override {
        *transferred = 0;
        RequestWait wait = Waiting(waitMs);
        const std::shared_ptr<Connection> c = Link();
        if (!c || !m_open)
            return kErrorInvalidHandle;
        auto* out = static_cast<std::uint8_t*>(buffer);
        if (std::uint32_t n = m_pending->Take(out, size); n != 0) {
            *transferred = n;
            return kErrorSuccess;
        }
        std::uint32_t ask = size > wire::kMaxData ? wire::kMaxData : size;
        wait.transfer = true;
        wait.port = m_port;
        // Bytes of a read given up on wait for the next read, which the data event calls for.
        wait.late = [pending = m_pending, router = m_router, generation = m_generation,
                     port = m_port](wire::Reader& r) {
            std::uint32_t error = r.U32();
            auto bytes = r.Bytes();
            if (r.Ok() && error == kErrorSuccess && !bytes.empty()) {
                pending->Add(bytes);
                router->SignalPort(generation, port, RegisteredPortEvents::kData);
            }
        };
        Answer a;
        std::uint32_t rc = Call(
            *c, wire::kRead, [&](wire::Writer& w) { w.U64(m_port).U32(ask).U32(waitMs); }, a,
            std::move(wait));
        if (rc == kErrorDeviceNotConnected)
            return kErrorAccessDenied;
        if (rc != kErrorSuccess)
            return rc;
        // Bytes of a read given up on came first.
        m_pending->Add(a.reader->Bytes());
        *transferred = m_pending->Take(out, size);
        return kErrorSuccess;
    }

    std::uint32_t TimedIoControl(std::uint32_t code, void* in, std::uint32_t inLength, void* out,
                                 std::uint32_t outLength, std::uint32_t* returned,
                                 std::uint32_t waitMs) override {
        *returned = 0;
        RequestWait wait = Waiting(waitMs);
        const std::shared_ptr<Connection> c = Link();
        if (!c || !m_open)
            return kErrorInvalidHandle;
        if (inLength > wire::kMaxData || outLength > wire::kMaxData)
            return kErrorInvalidParameter;
        RegisteredPortEvents::Which which = RegisteredPortEvents::kData;
        NativeHandle event = kNoHandle;
        const bool registers =
            IsEventRegistration(code, &which) && DecodeEventHandleInput(in, inLength, &event);
        std::uint8_t flag[4] = {0, 0, 0, 0};
        bool hasIn = in != nullptr;
        const void* sendIn = in;
        EventDuplicate previous;
        if (registers) {
            // The event stays here; the daemon only learns whether one is registered. It is
            // in place before the daemon's answer, whose notice for data already waiting
            // comes first.
            EventDuplicate duplicate(event);
            if (event != kNoHandle && !duplicate.IsValid())
                return kErrorInvalidHandle;
            previous =
                m_router->ExchangePortEvent(m_generation, m_port, which, std::move(duplicate));
            if (in) {
                flag[0] = event != kNoHandle ? 1 : 0;
                sendIn = flag;
                inLength = 4;
            }
        }
        Answer a;
        std::uint32_t rc = Call(
            *c, wire::kIoControl,
            [&](wire::Writer& w) {
                w.U64(m_port).U32(code).U32(inLength).U8(hasIn ? 1 : 0);
                w.Bytes(sendIn, hasIn ? inLength : 0);
                w.U32(outLength);
            },
            a, std::move(wait));
        std::uint32_t got = 0;
        std::vector<std::uint8_t> inAfter, outBytes;
        if (rc == kErrorSuccess) {
            got = a.reader->U32();
            inAfter = a.reader->Bytes();
            outBytes = a.reader->Bytes();
            if (!a.reader->Ok())
                rc = kErrorGenFailure;
        }
        if (rc != kErrorSuccess) {
            if (registers)
                m_router->ExchangePortEvent(m_generation, m_port, which, std::move(previous));
            return rc == kErrorDeviceNotConnected ? kErrorAccessDenied : rc;
        }
        if (!registers && in && inAfter.size() == inLength)
            std::memcpy(in, inAfter.data(), inLength);
        std::uint32_t n = got < outLength ? got : outLength;
        if (n > outBytes.size())
            n = static_cast<std::uint32_t>(outBytes.size());
        if (out && n)
            std::memcpy(out, outBytes.data(), n);
        *returned = n;
        return kErrorSuccess;
    }

private:
    // Bytes that came for a read after it had ended.
    class PendingBytes {
    public:
        void Add(const std::vector<std::uint8_t>& bytes) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
        }
        std::uint32_t Take(std::uint8_t* out, std::uint32_t size) {
            std::lock_guard<std::mutex> lock(m_mutex);
            std::uint32_t n =
                static_cast<std::uint32_t>(std::min<std::size_t>(size, m_bytes.size()));
            std::copy_n(m_bytes.begin(), n, out);
            m_bytes.erase(m_bytes.begin(), m_bytes.begin() + n);
            return n;
        }

    private:
        std::mutex m_mutex;
        std::deque<std::uint8_t> m_bytes;
    };

    // Taken before the port is checked, so a Close() from now on ends the request. The link
    // to the daemon (a socket, and Wine's sockets under Windows) adds a delay that a device on
    // USB does not have: it gets an allowance of its own, so that a short wait (the update
    // tool's 20 ms) does not expire on the link alone.
    RequestWait Waiting(std::uint32_t waitMs) const {
        RequestWait wait;
        wait.ms = waitMs >= kInfinite - kLinkAllowanceMs ? kInfinite : waitMs + kLinkAllowanceMs;
        wait.cancels = &m_cancels;
        wait.cancelsAtStart = m_cancels.load();
        return wait;
    }

    std::shared_ptr<Connection> Link() const {
        std::lock_guard<std::mutex> lock(m_linkMutex);
        return m_connection;
    }

    std::shared_ptr<SimClientBus> m_bus;
    std::shared_ptr<Router> m_router;
    std::uint64_t m_generation;
    std::uint64_t m_port;
    bool m_overlapped;
    NativeHandle m_notifyHandle;
    std::atomic<bool> m_open{true};
    std::atomic<std::uint64_t> m_cancels{0};
    std::shared_ptr<PendingBytes> m_pending;
    mutable std::mutex m_linkMutex;
    std::shared_ptr<Connection> m_connection; // until Close()
};

class SimNamedEvent final : public NamedEvent {
public:
    SimNamedEvent(std::shared_ptr<Connection> connection, std::shared_ptr<Router> router,
                  std::uint64_t id, std::shared_ptr<Event> event)
        : m_connection(std::move(connection)), m_router(std::move(router)), m_id(id),
          m_event(std::move(event)) {}
    ~SimNamedEvent() override {
        m_router->RemoveNamedEvent(m_connection->Generation(), m_id);
        Answer a;
        Call(
            *m_connection, wire::kCloseNamedEvent, [&](wire::Writer& w) { w.U64(m_id); }, a);
    }
    NativeHandle Handle() const override { return m_event->Handle(); }
    bool Wait(std::uint32_t ms) override { return m_event->Wait(ms); }

private:
    std::shared_ptr<Connection> m_connection;
    std::shared_ptr<Router> m_router;
    std::uint64_t m_id;
    std::shared_ptr<Event> m_event;
};

// Hello: the protocol version, and for a TCP daemon its key.
std::function<void(wire::Writer&)> HelloFields(const std::string& address) {
    return [key = SimulatorKey(address)](wire::Writer& w) {
        w.U32(wire::kProtocolVersion);
        if (!key.empty())
            w.Str(key);
    };
}

// Why the daemon did not take the connection: its error notice, else the Hello's error.
std::string RefusalText(std::uint32_t error, const std::string& notice) {
    if (!notice.empty())
        return notice.rfind("the daemon refused", 0) == 0
                   ? notice
                   : "the daemon refused the connection: " + notice;
    if (error == kErrorAccessDenied)
        return "the daemon refused the connection: its key is missing or wrong";
    if (error == kErrorDeviceNotConnected)
        return "the daemon closed the connection";
    return "the daemon refused the connection (error " + std::to_string(error) + ")";
}

class SimClientBus final : public DeviceBus, public std::enable_shared_from_this<SimClientBus> {
public:
    explicit SimClientBus(std::string address)
        : m_address(std::move(address)), m_router(std::make_shared<Router>()) {}

    std::vector<DeviceInterface> ListInterfaces(const Guid& interfaceClass) override {
        std::vector<DeviceInterface> result;
        auto c = GetConnection();
        if (!c)
            return result;
        Answer a;
        if (Call(
                *c, wire::kListInterfaces, [&](wire::Writer& w) { w.GuidValue(interfaceClass); },
                a) != kErrorSuccess)
            return result;
        std::uint32_t n = a.reader->U32();
        for (std::uint32_t i = 0; i < n && a.reader->Ok(); ++i) {
            DeviceInterface d;
            d.path = a.reader->Str();
            d.instanceId = a.reader->Str();
            if (a.reader->Ok())
                result.push_back(std::move(d));
        }
        return result;
    }

    std::unique_ptr<DevicePort> Open(std::string_view path, std::uint32_t flagsAndAttributes,
                                     std::uint32_t* error) override {
        auto c = GetConnection();
        if (!c) {
            *error = kErrorDeviceNotConnected;
            return nullptr;
        }
        Answer a;
        std::uint32_t rc = Call(
            *c, wire::kOpen, [&](wire::Writer& w) { w.Str(path).U32(flagsAndAttributes); }, a);
        *error = rc;
        if (rc != kErrorSuccess)
            return nullptr;
        std::uint64_t port = a.reader->U64();
        return std::make_unique<SimPort>(shared_from_this(), c, m_router, port,
                                         (flagsAndAttributes & kFileFlagOverlapped) != 0);
    }

    std::unique_ptr<NamedEvent> OpenNamedEvent(std::string_view name) override {
        auto c = GetConnection();
        if (!c)
            return nullptr;
        auto event = std::make_shared<Event>(Event::Mode::AutoReset);
        if (!event->IsValid())
            return nullptr;
        Answer a;
        if (Call(
                *c, wire::kOpenNamedEvent, [&](wire::Writer& w) { w.Str(name); }, a) !=
            kErrorSuccess)
            return nullptr;
        std::uint64_t id = a.reader->U64();
        m_router->AddNamedEvent(c->Generation(), id, event);
        return std::make_unique<SimNamedEvent>(c, m_router, id, event);
    }

    std::unique_ptr<DeviceChangeSubscription>
    SubscribeInterfaceClass(const Guid& interfaceClass, DeviceChangeCallback callback) override {
        auto subscription =
            m_router->Dispatcher().SubscribeInterfaceClass(interfaceClass, std::move(callback));
        if (!subscription)
            return nullptr;
        // Notices flow only while connected.
        return std::make_unique<ConnectedSubscription>(GetConnection(), std::move(subscription));
    }
    std::unique_ptr<DeviceChangeSubscription> SubscribeHandle(NativeHandle portHandle,
                                                              DeviceChangeCallback cb) override {
        return m_router->Dispatcher().SubscribeHandle(portHandle, std::move(cb));
    }

private:
    // A subscription that keeps the connection its notices come on.
    class ConnectedSubscription final : public DeviceChangeSubscription {
    public:
        ConnectedSubscription(std::shared_ptr<Connection> connection,
                              std::unique_ptr<DeviceChangeSubscription> subscription)
            : m_connection(std::move(connection)), m_subscription(std::move(subscription)) {}

    private:
        std::shared_ptr<Connection> m_connection;
        // Ended before the connection goes.
        std::unique_ptr<DeviceChangeSubscription> m_subscription;
    };

    std::shared_ptr<Connection> GetConnection() {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (auto current = m_connection.lock(); current && !current->IsLost())
            return current;
        m_connection.reset();
        std::string error;
        StreamSocket socket = StreamSocket::Connect(m_address, &error);
        if (!socket.IsValid()) {
            SetProblem("no daemon at " + m_address + " (" + error + ")");
            return nullptr;
        }
        auto c = Connection::Open(std::move(socket), m_router, ++m_generation);
        Answer a;
        if (const std::uint32_t rc = Call(*c, wire::kHello, HelloFields(m_address), a);
            rc != kErrorSuccess) {
            // The daemon's reason comes before it closes: read to the end of the stream.
            for (int i = 0; i < 1000 && rc == kErrorDeviceNotConnected && !c->IsLost(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            SetProblem(RefusalText(rc, m_router->ErrorNotice(c->Generation())));
            return nullptr;
        }
        SetProblem({});
        m_connection = c;
        return c;
    }

    void SetProblem(std::string problem) {
        std::lock_guard<std::mutex> lock(m_problemMutex);
        m_problem = std::move(problem);
    }

public:
    std::string ConnectionProblem() const override {
        std::lock_guard<std::mutex> lock(m_problemMutex);
        return m_problem;
    }

private:
    mutable std::mutex m_problemMutex;
    std::string m_problem;

    std::string m_address;
    std::shared_ptr<Router> m_router;
    std::mutex m_mutex;
    std::weak_ptr<Connection> m_connection;
    std::uint64_t m_generation = 0;
};

} // namespace

std::string SimulatorKey(std::string_view address) {
    SocketAddress parsed;
    if (!ParseSocketAddress(address, parsed) || parsed.isUnix || !parsed.key.empty())
        return parsed.key;
    std::ifstream file(SimulatorKeyFile(parsed.port));
    std::string key;
    std::getline(file, key);
    while (!key.empty() && (key.back() == '\r' || key.back() == ' '))
        key.pop_back();
    return key;
}

std::shared_ptr<DeviceBus> ConnectSimulatorBus(std::string_view address) {
    SocketAddress parsed;
    if (!ParseSocketAddress(address, parsed))
        return nullptr;
    return std::make_shared<SimClientBus>(std::string(address));
}

} // namespace os
