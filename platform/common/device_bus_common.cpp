// The portable parts of the device bus: GUID texts, device-change records and their
// dispatcher, and the choice of the process's bus.
#include "device_bus_internal.h"
#include "os/device_bus.h"
#include "os/device_change.h"
#include "os/lifetime.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace os {

// ---------------------------------------------------------------------------------------
// Event handles in control inputs

bool DecodeEventHandleInput(const void* in, std::uint32_t inLength, NativeHandle* handle) {
    *handle = kNoHandle;
    // A null input is accepted only with length 4 and yields kNoHandle. Null with any other length
    // fails.
    if (!in)
        return inLength == 4;
    // A 4-byte input is widened to a native handle. A native-size input is taken as is. Every
    // other length fails with kNoHandle in *handle.
    if (inLength == 4) {
        std::uint32_t narrow;
        std::memcpy(&narrow, in, sizeof narrow);
        *handle = static_cast<NativeHandle>(narrow);
        return true;
    }
    if (inLength == sizeof(NativeHandle)) {
        std::memcpy(handle, in, sizeof(NativeHandle));
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------------------
// Transfers within a wait, for ports that have only the overlapped forms

std::uint32_t DevicePort::WriteWithin(const void* data, std::uint32_t length,
                                      std::uint32_t waitMs, std::uint32_t* transferred) {
    // Each call makes its own manual-reset event, so concurrent transfers never share one. If the
    // event cannot be made, nothing is transferred.
    Event done(Event::Mode::ManualReset);
    if (!done.IsValid()) {
        *transferred = 0;
        return kErrorNotEnoughMemory;
    }
    return WriteOverlapped(data, length, done, waitMs, transferred);
}

std::uint32_t DevicePort::ReadWithin(void* buffer, std::uint32_t size, std::uint32_t waitMs,
                                     std::uint32_t* transferred) {
    Event done(Event::Mode::ManualReset);
    if (!done.IsValid()) {
        *transferred = 0;
        return kErrorNotEnoughMemory;
    }
    return ReadOverlapped(buffer, size, done, waitMs, transferred);
}

// ---------------------------------------------------------------------------------------
// GUID texts

std::string GuidToString(const Guid& guid, bool upperCase) {
    // 38 characters plus the terminator fit in 40.
    char text[40];
    std::snprintf(text, sizeof text,
                  upperCase ? "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}"
                            : "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0],
                  guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                  guid.Data4[6], guid.Data4[7]);
    return text;
}

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads exactly `digits` characters from pos. The caller must make sure they exist; GuidFromString
// checks the length 38 first. For example, "1A" gives 0x1A.
bool ParseHex(std::string_view text, std::size_t pos, std::size_t digits, std::uint32_t& value) {
    value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        int d = HexDigit(text[pos + i]);
        if (d < 0)
            return false;
        value = value * 16 + static_cast<std::uint32_t>(d);
    }
    return true;
}

} // namespace

// The last group is split into the first two Data4 bytes at positions 20 and 22, skipping the dash
// at 24. The remaining six start at 25. guid is written only when every group parses.
bool GuidFromString(std::string_view text, Guid& guid) {
    // {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}
    if (text.size() != 38 || text[0] != '{' || text[37] != '}' || text[9] != '-' ||
        text[14] != '-' || text[19] != '-' || text[24] != '-')
        return false;
    std::uint32_t v = 0;
    Guid g{};
    if (!ParseHex(text, 1, 8, v))
        return false;
    g.Data1 = v;
    if (!ParseHex(text, 10, 4, v))
        return false;
    g.Data2 = static_cast<std::uint16_t>(v);
    if (!ParseHex(text, 15, 4, v))
        return false;
    g.Data3 = static_cast<std::uint16_t>(v);
    const std::size_t bytePos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i) {
        if (!ParseHex(text, bytePos[i], 2, v))
            return false;
        g.Data4[i] = static_cast<std::uint8_t>(v);
    }
    guid = g;
    return true;
}

// ---------------------------------------------------------------------------------------
// Records

std::vector<std::uint8_t> MakeInterfaceRecord(const Guid& interfaceClass, std::string_view path) {
    // The vector is at least the full struct size and zero-filled, so the path is terminated.
    // dbcc_size counts only up to the path's terminator. For example, a 10-character path gives
    // nameOffset + 11.
    const std::size_t nameOffset = offsetof(DevBroadcastDeviceInterfaceA, dbcc_name);
    std::vector<std::uint8_t> record(
        std::max(nameOffset + path.size() + 1, sizeof(DevBroadcastDeviceInterfaceA)), 0);
    DevBroadcastDeviceInterfaceA header{};
    header.dbcc_size = static_cast<std::uint32_t>(nameOffset + path.size() + 1);
    header.dbcc_devicetype = kDbtDevTypDeviceInterface;
    header.dbcc_classguid = interfaceClass;
    // Only the header up to the name offset is copied, so the path written next is not
    // overwritten.
    std::memcpy(record.data(), &header, nameOffset);
    std::memcpy(record.data() + nameOffset, path.data(), path.size());
    return record;
}

std::vector<std::uint8_t> MakeHandleRecord(NativeHandle handle, NativeHandle notification) {
    DevBroadcastHandle header{};
    header.dbch_size = sizeof(DevBroadcastHandle);
    header.dbch_devicetype = kDbtDevTypHandle;
    header.dbch_handle = handle;
    header.dbch_hdevnotify = notification;
    // The handle record carries no name; the name offset is set to -1.
    header.dbch_nameoffset = -1;
    std::vector<std::uint8_t> record(sizeof header);
    std::memcpy(record.data(), &header, sizeof header);
    return record;
}

std::string NotificationPath(std::uint16_t vendorId, std::uint16_t productId,
                             std::string_view serial, const Guid& interfaceClass) {
    char prefix[40];
    // For example, vendor 0x1234 and product 0x0001 give the prefix with "VID_1234&PID_0001#". The
    // serial, a '#' and the GUID text follow it.
    std::snprintf(prefix, sizeof prefix, "\\\\?\\USB#VID_%04X&PID_%04X#", vendorId, productId);
    std::string path = prefix;
    path.append(serial);
    path += '#';
    path += GuidToString(interfaceClass);
    return path;
}

// ---------------------------------------------------------------------------------------
// Dispatcher

class DeviceChangeDispatcher::Registration : public DeviceChangeSubscription {
public:
    // A weak owner, so a subscription that outlives the dispatcher destroys quietly. Otherwise
    // destroying it removes its id.
    Registration(std::weak_ptr<DeviceChangeDispatcher> owner, std::uint64_t id)
        : m_owner(std::move(owner)), m_id(id) {}
    ~Registration() override {
        if (auto owner = m_owner.lock())
            owner->Remove(m_id);
    }

private:
    std::weak_ptr<DeviceChangeDispatcher> m_owner;
    std::uint64_t m_id;
};

std::shared_ptr<DeviceChangeDispatcher> DeviceChangeDispatcher::Create() {
    return std::shared_ptr<DeviceChangeDispatcher>(new DeviceChangeDispatcher());
}

// Join is skipped when the dispatcher's last reference is dropped on its own thread, because a
// thread cannot join itself.
DeviceChangeDispatcher::~DeviceChangeDispatcher() {
    // The thread holds the dispatcher while it runs: it has ended, or this is its own end.
    if (!m_thread.IsCurrent())
        m_thread.Join(kInfinite);
}

// Called with m_mutex held. A thread that already left Run() is joined before a new one starts.
// The new thread holds a shared reference, so the dispatcher lives while it runs.
void DeviceChangeDispatcher::StartLocked() {
    if (m_started)
        return;
    // The last thread left Run() (it ends once nobody listens); collect it first.
    m_thread.Join(kInfinite);
    m_started = m_thread.Start([self = shared_from_this()] { self->Run(); });
}

// A change posted while nobody is subscribed is dropped, not queued. The wake-up is sent after the
// lock is released.
void DeviceChangeDispatcher::Post(Change change) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_subscribers.empty())
            return; // nobody listens: nothing to keep
        m_queue.push_back(std::move(change));
        StartLocked();
    }
    m_wake.notify_all();
}

std::unique_ptr<DeviceChangeSubscription>
DeviceChangeDispatcher::SubscribeInterfaceClass(const Guid& interfaceClass,
                                                DeviceChangeCallback cb) {
    return Add(Subscriber{0, Kind::Interface, interfaceClass, 0, std::move(cb)});
}

std::unique_ptr<DeviceChangeSubscription>
DeviceChangeDispatcher::SubscribeHandle(NativeHandle handle, DeviceChangeCallback cb) {
    return Add(Subscriber{0, Kind::Handle, Guid{}, handle, std::move(cb)});
}

// A subscriber without a callback gets no subscription. Ids rise from m_nextId, and Run relies on
// that to walk subscribers in order.
std::unique_ptr<DeviceChangeSubscription> DeviceChangeDispatcher::Add(Subscriber subscriber) {
    if (!subscriber.callback)
        return nullptr;
    std::lock_guard<std::mutex> lock(m_mutex);
    subscriber.id = m_nextId++;
    std::uint64_t id = subscriber.id;
    m_subscribers.push_back(std::move(subscriber));
    return std::make_unique<Registration>(weak_from_this(), id);
}

std::size_t DeviceChangeDispatcher::SubscriberCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_subscribers.size();
}

// After erasing, the caller waits until no callback of this id runs, so its callback has finished
// when this returns. The exception is removal on the dispatcher thread itself, which would wait
// forever.
void DeviceChangeDispatcher::Remove(std::uint64_t id) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_subscribers.erase(std::remove_if(m_subscribers.begin(), m_subscribers.end(),
                                       [id](const Subscriber& s) { return s.id == id; }),
                        m_subscribers.end());
    if (m_thread.IsCurrent())
        return; // unsubscribing from inside a callback
    m_idle.wait(lock, [&] { return m_running != id; });
    if (!m_subscribers.empty() || !m_started)
        return;
    // The last one: the thread ends, and is gone when this returns. Bounded, for a thread
    // held in another subscriber's callback that unsubscribed itself and waits for us.
    m_wake.notify_all();
    if (m_idle.wait_for(lock, std::chrono::milliseconds(kLastRemoveWaitMs),
                        [&] { return !m_started; }))
        m_thread.Join(kInfinite);
}

// True once the queue is empty and no change is mid-dispatch within ms. Otherwise false on
// timeout.
bool DeviceChangeDispatcher::Flush(std::uint32_t ms) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_idle.wait_for(lock, std::chrono::milliseconds(ms),
                           [&] { return m_queue.empty() && !m_busy; });
}

// Each change is dispatched to its matching subscribers before the next change is taken. The
// thread ends only when the subscriber list is empty.
void DeviceChangeDispatcher::Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [&] { return !m_queue.empty() || m_subscribers.empty(); });
        if (m_subscribers.empty()) {
            // Nobody listens: the thread is not kept (a library's thread keeps its module).
            m_queue.clear();
            m_started = false;
            m_idle.notify_all();
            return;
        }
        Change change = std::move(m_queue.front());
        m_queue.pop_front();
        m_busy = true;
        std::vector<std::uint8_t> record;
        if (change.kind == Kind::Interface)
            record = MakeInterfaceRecord(change.interfaceClass, change.path);
        // Walk by id: the list may change while a callback runs unlocked.
        std::uint64_t after = 0;
        for (;;) {
            const Subscriber* next = nullptr;
            for (const Subscriber& s : m_subscribers) {
                // Each pass looks for the smallest id above `after`. For example, with ids 1, 3
                // and 5 all matching, the calls go 1, 3, 5. If 3 is removed during 1's callback,
                // the next pass picks 5.
                if (s.id <= after || (next && s.id > next->id))
                    continue;
                // A DevNodes change goes to every subscriber. Other changes go to subscribers of
                // the same kind with the same interface class or handle.
                bool match = change.kind == Kind::DevNodes ||
                             (change.kind == s.kind &&
                              (s.kind == Kind::Interface ? s.interfaceClass == change.interfaceClass
                                                         : s.handle == change.handle));
                if (match)
                    next = &s;
            }
            if (!next)
                break;
            after = next->id;
            DeviceChangeCallback callback = next->callback;
            m_running = next->id;
            // Handle records are rebuilt per subscriber, with the subscriber's id in the
            // notification field.
            if (change.kind == Kind::Handle)
                record = MakeHandleRecord(change.handle, static_cast<NativeHandle>(next->id));
            lock.unlock();
            // The callback runs unlocked, so it may subscribe or unsubscribe. DevNodes changes
            // build no record and pass null.
            callback(change.eventCode, record.empty() ? nullptr : record.data());
            lock.lock();
            m_running = 0;
            m_idle.notify_all();
        }
        m_busy = false;
        m_idle.notify_all();
    }
}

// ---------------------------------------------------------------------------------------
// The process's bus

namespace {

// The buses live with the library that holds them (os/lifetime.h).
struct ProcessBuses {
    // Guards both buses and the kernel flag.
    std::mutex mutex;
    // When set, it overrides the configured bus and makes SystemDeviceBusIsKernel false.
    std::shared_ptr<DeviceBus> installed;
    std::shared_ptr<DeviceBus> configured;
    // Set only when the default bus is chosen, so a simulator bus reports false.
    bool configuredIsKernel = false;
};

ProcessBuses& Buses() {
    static ModuleObject<ProcessBuses> buses;
    return *buses;
}

// Chosen once and cached; the environment is read only on the first call. A malformed simulator
// address prints a message and falls back to the default bus.
std::shared_ptr<DeviceBus> ConfiguredLocked(ProcessBuses& buses) {
    if (!buses.configured) {
        const char* setting = std::getenv("VELARV_DEVICE_BUS");
        if (setting && *setting) {
            buses.configured = ConnectSimulatorBus(setting);
            if (!buses.configured)
                std::fprintf(stderr, "VELARV_DEVICE_BUS: malformed address \"%s\"\n", setting);
        }
        if (!buses.configured) {
            buses.configured = detail::CreateDefaultDeviceBus();
            buses.configuredIsKernel = detail::DefaultDeviceBusIsKernel();
        }
    }
    return buses.configured;
}

} // namespace

std::shared_ptr<DeviceBus> SystemDeviceBus() {
    ProcessBuses& buses = Buses();
    std::lock_guard<std::mutex> lock(buses.mutex);
    if (buses.installed)
        return buses.installed;
    return ConfiguredLocked(buses);
}

bool SystemDeviceBusIsKernel() {
    ProcessBuses& buses = Buses();
    std::lock_guard<std::mutex> lock(buses.mutex);
    if (buses.installed)
        return false;
    ConfiguredLocked(buses);
    return buses.configuredIsKernel;
}

// Passing null removes the installed bus, and the configured bus applies again.
void SetSystemDeviceBus(std::shared_ptr<DeviceBus> bus) {
    ProcessBuses& buses = Buses();
    std::lock_guard<std::mutex> lock(buses.mutex);
    buses.installed = std::move(bus);
}

} // namespace os
