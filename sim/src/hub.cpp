/*
 * Simulates a bus of USB devices for a host that uses Windows-style device paths and change
 * notices. Devices are plugged and unplugged by serial, each running a Firmware that answers
 * through its Link. Host ports open a device by path to read, write and send control codes. All
 * hub state is guarded by m_mutex. Bytes a device sends queue in its toHost buffer, and the
 * signals announcing them are collected under the lock, then fired either at once or after the
 * unlock. m_signalsUnderWay lets Close and CloseNamedEvent wait for a batch still being fired.
 * Device records outlive an unplug, so a replug keeps its firmware, until Forget releases them.
 */
#include "sim/hub.h"

#include "os/device_change.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace sim {

using namespace os;

// One record per serial ever plugged, kept with present false after an unplug. Port and
// named-event entries point at it, so it is erased only by ReleaseForgotten.
struct Hub::Device {
    DeviceSpec spec;
    std::shared_ptr<Firmware> firmware;
    bool present = false;
    std::uint64_t instance = 0; // changes with every plug
    std::uint64_t openPort = 0; // 0: not open
    std::deque<std::uint8_t> toHost;
    // Gates data notices for generation 2 devices only; kIoctlEventSignalling switches it.
    bool signalling = true;
    std::uint32_t txState = 0;
    bool stalled = false;
    // Incremented and decremented around the wait in WaitUnstalled, and read by HeldTransfers.
    std::size_t held = 0; // transfers waiting on the stall
    std::unique_ptr<Link> link;
    bool forgotten = false; // released once nothing refers to it
};

namespace {
// Bytes from a device that wait for its host; what comes beyond is lost, as a device whose
// host does not read loses it (a program that never reads cannot make the daemon grow).
// While the device is not open less is kept: what it sends then waits for the next open.
constexpr std::size_t kMaxToHostBytes = 32u << 20;
constexpr std::size_t kMaxToHostBytesClosed = 1u << 20;
} // namespace

// A host handle on one device. dataEvent and txEvent record whether an event was registered with a
// real handle, and only then is the sink told of data or a tx-state change. cancels lets a waiting
// transfer notice a CancelTransfers made after it began waiting.
struct Hub::Port {
    Device* device = nullptr;
    PortSink* sink = nullptr;
    bool dataEvent = false;
    bool txEvent = false;
    std::uint64_t cancels = 0; // counts CancelTransfers calls
};

// The firmware's way back into the hub. It takes no lock: Deliver and SetTxState expect m_mutex to
// be held, as it is when Plug and Write call into the firmware.
class Hub::Link : public DeviceLink {
public:
    Link(Hub& hub, Device& device) : m_hub(hub), m_device(device) {}
    void SendToHost(std::span<const std::uint8_t> bytes) override {
        m_hub.Deliver(m_device, bytes);
    }
    void SetTxState(std::uint32_t state) override { m_hub.SetTxState(m_device, state); }
    std::uint32_t TxState() const override { return m_device.txState; }

private:
    Hub& m_hub;
    Device& m_device;
};

namespace {

// The casts to unsigned char keep tolower from receiving negative values for bytes above 0x7F.
bool EqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Reads only the leading decimal digits: "123ab" gives 123, "ab12" gives 0. Longer runs wrap
// modulo 2^32.
std::uint32_t SerialNumber(const std::string& serial) {
    std::uint32_t n = 0;
    for (char c : serial) {
        if (c < '0' || c > '9')
            break;
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return n;
}

// Codes are grouped by all but their low byte. IoControl refuses a code of one generation's group
// on a device of the other generation.
bool IsGen2Code(std::uint32_t code) {
    return (code & 0xFFFFFF00u) == 0x00222400u;
}
bool IsGen1Code(std::uint32_t code) {
    return (code & 0xFFFFFF00u) == 0x00222000u;
}

} // namespace

Hub::Hub() = default;
Hub::~Hub() = default;

std::string Hub::DevicePath(const DeviceSpec& spec) {
    char prefix[40];
    std::snprintf(prefix, sizeof prefix, "\\\\?\\usb#vid_%04x&pid_%04x#", spec.vendorId,
                  spec.productId);
    return prefix + spec.serial + "#" + GuidToString(InterfaceClass(spec));
}

// The whole id is uppercased, serial included: serial "abc" gives "USB\VID_1234&PID_00AB\ABC".
std::string Hub::InstanceId(const DeviceSpec& spec) {
    char prefix[40];
    std::snprintf(prefix, sizeof prefix, "USB\\VID_%04X&PID_%04X\\", spec.vendorId, spec.productId);
    std::string id = prefix + spec.serial;
    for (char& c : id)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return id;
}

// Generation 1 selects the gen1 class; every other generation value selects gen2.
const Guid& Hub::InterfaceClass(const DeviceSpec& spec) {
    return spec.generation == 1 ? kGuidInterfaceGen1 : kGuidInterfaceGen2;
}

// Unplugged records with the same serial are skipped, so only a plugged device is found.
Hub::Device* Hub::FindPresent(std::string_view serial) const {
    for (const auto& d : m_devices)
        if (d->present && d->spec.serial == serial)
            return d.get();
    return nullptr;
}

// Refuses a serial already present, but reuses the record of an unplugged one. A non-null firmware
// replaces the old one; a null one keeps it, or falls back to a new Responder. Per-plug state is
// reset and a fresh instance is taken, so named events opened during an earlier plug no longer
// fire.
bool Hub::Plug(const DeviceSpec& spec, std::shared_ptr<Firmware> firmware, std::string* error) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (FindPresent(spec.serial)) {
        if (error)
            *error = "a device with serial " + spec.serial + " is plugged in";
        return false;
    }
    Device* device = nullptr;
    for (auto& d : m_devices)
        if (d->spec.serial == spec.serial)
            device = d.get();
    if (!device) {
        m_devices.push_back(std::make_unique<Device>());
        device = m_devices.back().get();
        device->link = std::make_unique<Link>(*this, *device);
    } else {
        // Back in: it goes to the end of the enumeration order, as a new device node would.
        auto it = std::find_if(m_devices.begin(), m_devices.end(),
                               [&](const auto& d) { return d.get() == device; });
        // Moves just this record to the end; the others keep their relative order.
        std::rotate(it, it + 1, m_devices.end());
    }
    device->spec = spec;
    device->forgotten = false;
    if (firmware)
        device->firmware = std::move(firmware);
    if (!device->firmware)
        device->firmware = std::make_shared<Responder>();
    // Set before OnPowerUp so bytes the firmware sends at power-up pass Deliver's present check.
    // With openPort 0 they fall under the smaller closed limit.
    device->present = true;
    // Instances share the m_nextId counter with port and named-event ids, so none repeats within
    // this hub.
    device->instance = m_nextId++;
    device->openPort = 0;
    device->toHost.clear();
    device->signalling = true;
    device->txState = 0;
    device->stalled = false;
    std::string failure;
    const bool started = device->firmware->OnPowerUp(*device->link, failure);
    // What it sent at power-up is announced here, under the lock, like anything that is not
    // a transfer's.
    SignalCollectedNow();
    if (!started) {
        // Not there after all; no notice went out.
        device->present = false;
        if (error)
            *error = "device " + spec.serial + " cannot start: " + failure;
        return false;
    }

    DeviceChange arrival;
    arrival.eventCode = kDbtDeviceArrival;
    arrival.interfaceClass = InterfaceClass(spec);
    arrival.path =
        NotificationPath(spec.vendorId, spec.productId, spec.serial, arrival.interfaceClass);
    DeviceChange nodes;
    nodes.eventCode = kDbtDevNodesChanged;
    nodes.devNodes = true;
    // Change sinks are called while the hub lock is held.
    for (ChangeSink* sink : m_changeSinks) {
        sink->DeviceChanged(arrival);
        sink->DeviceChanged(nodes);
    }
    return true;
}

// Order matters. Marking the device absent first makes Deliver drop anything the firmware sends
// during OnPowerDown. Transfers woken here then fail LivePort with kErrorAccessDenied. The port
// entry stays in m_ports until its Close.
bool Hub::Unplug(std::string_view serial) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Device* device = FindPresent(serial);
    if (!device)
        return false;
    device->present = false;
    device->toHost.clear();
    device->firmware->OnPowerDown();
    SignalCollectedNow();
    m_transfers.notify_all();
    if (device->openPort) {
        auto it = m_ports.find(device->openPort);
        device->openPort = 0;
        if (it != m_ports.end() && it->second.sink)
            it->second.sink->Removed();
    }
    DeviceChange removal;
    removal.eventCode = kDbtDeviceRemoveComplete;
    removal.interfaceClass = InterfaceClass(device->spec);
    removal.path = NotificationPath(device->spec.vendorId, device->spec.productId,
                                    device->spec.serial, removal.interfaceClass);
    DeviceChange nodes;
    nodes.eventCode = kDbtDevNodesChanged;
    nodes.devNodes = true;
    for (ChangeSink* sink : m_changeSinks) {
        sink->DeviceChanged(removal);
        sink->DeviceChanged(nodes);
    }
    return true;
}

// Only unplugged records are marked. A record still referred to by a port or named event is
// released later, by the ReleaseForgotten in Close or CloseNamedEvent.
void Hub::Forget(std::string_view serial) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& d : m_devices)
        if (!d->present && d->spec.serial == serial)
            d->forgotten = true;
    ReleaseForgotten();
}

// Caller holds m_mutex. A record is erased only when forgotten, absent and no longer pointed to by
// any port or named event, since those hold raw pointers to it.
void Hub::ReleaseForgotten() {
    auto referred = [&](const Device* device) {
        for (const auto& [id, port] : m_ports)
            if (port.device == device)
                return true;
        for (const auto& [id, entry] : m_namedEvents)
            if (entry.device == device)
                return true;
        return false;
    };
    std::erase_if(m_devices, [&](const std::unique_ptr<Device>& d) {
        return d->forgotten && !d->present && !referred(d.get());
    });
}

// Lists unplugged records too, in enumeration order, where a replug puts a device last.
std::vector<DeviceStatus> Hub::Devices() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<DeviceStatus> result;
    for (const auto& d : m_devices)
        result.push_back(DeviceStatus{d->spec, d->present, d->openPort != 0});
    return result;
}

// Also matches unplugged records, so a caller can tell whether a replug would keep the existing
// firmware.
std::shared_ptr<Firmware> Hub::FirmwareOf(std::string_view serial) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& d : m_devices)
        if (d->spec.serial == serial)
            return d->firmware;
    return nullptr;
}

bool Hub::SendToHost(std::string_view serial, std::span<const std::uint8_t> bytes) {
    SignalsToSend signals;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Device* device = FindPresent(serial);
        if (!device)
            return false;
        Deliver(*device, bytes);
        TakeDataSignals(signals);
    }
    SignalAfterUnlock(signals);
    return true;
}

bool Hub::SetTxState(std::string_view serial, std::uint32_t state) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Device* device = FindPresent(serial);
    if (!device)
        return false;
    SetTxState(*device, state);
    return true;
}

// Both setting and clearing wake held transfers. Only when cleared does their wait predicate let
// them proceed.
bool Hub::Stall(std::string_view serial, bool stalled) {
    std::lock_guard<std::mutex> lock(m_mutex);
    Device* device = FindPresent(serial);
    if (!device)
        return false;
    device->stalled = stalled;
    m_transfers.notify_all();
    return true;
}

std::size_t Hub::HeldTransfers(std::string_view serial) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    Device* device = FindPresent(serial);
    return device ? device->held : 0;
}

void Hub::AddChangeSink(ChangeSink* sink) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_changeSinks.push_back(sink);
}

void Hub::RemoveChangeSink(ChangeSink* sink) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_changeSinks.erase(std::remove(m_changeSinks.begin(), m_changeSinks.end(), sink),
                        m_changeSinks.end());
}

// All or nothing: a chunk that would push the queue past the limit is dropped whole. With an open
// port and 32 MiB minus 10 bytes queued, a 20-byte chunk is lost while a 10-byte chunk fits. Empty
// chunks and absent devices are ignored.
void Hub::Deliver(Device& device, std::span<const std::uint8_t> bytes) {
    const std::size_t limit = device.openPort ? kMaxToHostBytes : kMaxToHostBytesClosed;
    if (!device.present || bytes.empty() || device.toHost.size() + bytes.size() > limit)
        return;
    device.toHost.insert(device.toHost.end(), bytes.begin(), bytes.end());
    CollectDataSignals(device);
}

// Fires nothing; it appends sinks to m_dataSignals. A port sink is added only after a data event
// was registered, and only when generation 2 signalling is on or gen1Registration is set.
// Generation 1 named events opened during the current plug are added on every delivery, whether or
// not a port is open.
void Hub::CollectDataSignals(Device& device) {
    if (device.toHost.empty())
        return;
    if (device.openPort) {
        Port& port = m_ports[device.openPort];
        bool canSignal =
            device.spec.generation == 2 ? device.signalling : device.spec.gen1Registration;
        // A second delivery before the unlock needs no second signal.
        if (port.dataEvent && canSignal && port.sink &&
            (m_dataSignals.ports.empty() || m_dataSignals.ports.back() != port.sink))
            m_dataSignals.ports.push_back(port.sink);
    }
    if (device.spec.generation == 1) {
        for (auto& [id, entry] : m_namedEvents)
            if (entry.device == &device && entry.instance == device.instance)
                m_dataSignals.named.push_back(entry.sink);
    }
}

// Moves the collected sinks into the fixed arrays of out, spilling the rest into out.more.
void Hub::TakeDataSignals(SignalsToSend& out) {
    if (m_dataSignals.Empty())
        return;
    for (PortSink* sink : m_dataSignals.ports) {
        if (out.portCount < out.ports.size())
            out.ports[out.portCount++] = sink;
        else
            out.more.ports.push_back(sink);
    }
    for (NamedEventSink* sink : m_dataSignals.named) {
        if (out.namedCount < out.named.size())
            out.named[out.namedCount++] = sink;
        else
            out.more.named.push_back(sink);
    }
    // Cleared, not swapped: the collection keeps its storage.
    m_dataSignals.ports.clear();
    m_dataSignals.named.clear();
    // Counted before the caller unlocks, so a Close that takes the lock afterwards waits in
    // WaitForSignals until SignalAfterUnlock has called these sinks. The matching decrement is in
    // SignalAfterUnlock.
    m_signalsUnderWay.fetch_add(1, std::memory_order_relaxed);
}

void Hub::DataSignals::SignalAndClear() {
    for (PortSink* sink : ports)
        sink->DataWaiting();
    for (NamedEventSink* sink : named)
        sink->Signal();
    ports.clear();
    named.clear();
}

// Fires under the hub lock; used where no after-unlock batch is carried (Plug, Unplug, IoControl).
void Hub::SignalCollectedNow() {
    m_dataSignals.SignalAndClear();
}

void Hub::SignalAfterUnlock(SignalsToSend& out) {
    if (out.portCount == 0 && out.namedCount == 0)
        return;
    for (std::size_t i = 0; i < out.portCount; ++i)
        out.ports[i]->DataWaiting();
    for (std::size_t i = 0; i < out.namedCount; ++i)
        out.named[i]->Signal();
    out.more.SignalAndClear();
    m_signalsUnderWay.fetch_sub(1, std::memory_order_release);
}

// Runs without the hub lock. The acquire load pairs with the release decrement in
// SignalAfterUnlock.
void Hub::WaitForSignals() const {
    // Signals are a handful of event calls: this ends at once but for a preempted signaller.
    while (m_signalsUnderWay.load(std::memory_order_acquire) != 0)
        std::this_thread::yield();
}

void Hub::SignalData(Device& device) {
    CollectDataSignals(device);
    SignalCollectedNow();
}

// An unchanged value notifies no one. The new state is stored even while the device is closed, so
// TxState and kIoctlGetTxState see it later, but the sink is told only when open, present and
// registered.
void Hub::SetTxState(Device& device, std::uint32_t state) {
    if (device.txState == state)
        return;
    device.txState = state;
    if (!device.present || !device.openPort)
        return;
    Port& port = m_ports[device.openPort];
    if (port.txEvent && port.sink)
        port.sink->TxStateChanged();
}

// Only present devices whose class matches are listed, each with its path and instance id.
std::vector<DeviceInterface> Hub::ListInterfaces(const Guid& interfaceClass) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<DeviceInterface> result;
    for (const auto& d : m_devices)
        if (d->present && InterfaceClass(d->spec) == interfaceClass)
            result.push_back(DeviceInterface{DevicePath(d->spec), InstanceId(d->spec)});
    return result;
}

// The flags are ignored. A present device with an exact path match takes precedence; otherwise the
// first case-insensitive match in enumeration order is opened. With "abc" and "ABC" plugged, the
// path for "Abc" opens whichever comes first. Each device takes one port at a time, so a second
// Open gives kErrorSharingViolation.
std::uint32_t Hub::Open(std::string_view path, std::uint32_t, PortSink* sink, std::uint64_t* port) {
    std::lock_guard<std::mutex> lock(m_mutex);
    *port = 0;
    // Paths compare ignoring case, as on Windows; but where serials differ only in case
    // ("abc" and "ABC" both plugged) the path names exactly one of them.
    const bool exact = std::any_of(m_devices.begin(), m_devices.end(), [&](const auto& d) {
        return d->present && DevicePath(d->spec) == path;
    });
    for (const auto& d : m_devices) {
        if (!d->present || !(exact ? DevicePath(d->spec) == path
                                   : EqualNoCase(DevicePath(d->spec), path)))
            continue;
        if (d->openPort)
            return kErrorSharingViolation;
        std::uint64_t id = m_nextId++;
        m_ports[id] = Port{d.get(), sink, false, false};
        d->openPort = id;
        *port = id;
        return kErrorSuccess;
    }
    return kErrorFileNotFound;
}

std::uint32_t Hub::Close(std::uint64_t port) {
    std::unique_lock<std::mutex> lock(m_mutex);
    auto it = m_ports.find(port);
    if (it == m_ports.end())
        return kErrorInvalidHandle;
    // After an unplug and replug, openPort may belong to a newer port, which must not be cleared.
    if (it->second.device->openPort == port) {
        it->second.device->openPort = 0;
        it->second.device->toHost.clear(); // this session's unread bytes are no one else's
    }
    m_ports.erase(it);
    // Wakes transfers held on this port; their predicate no longer finds the port and they end
    // with kErrorOperationAborted.
    m_transfers.notify_all();
    ReleaseForgotten();
    lock.unlock();
    // A signal collected before may still be on its way to the sink.
    WaitForSignals();
    return kErrorSuccess;
}

// An unknown port is ignored. The bump aborts only transfers already waiting, which compare it
// with their snapshot.
void Hub::CancelTransfers(std::uint64_t port) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_ports.find(port);
    if (it == m_ports.end())
        return;
    ++it->second.cancels;
    m_transfers.notify_all();
}

// Errors: the port is unknown (closed) or its device went away since it was opened.
std::uint32_t Hub::LivePort(std::uint64_t port, Port*& found) {
    // found is set even when the device is gone, so callers can still reach the entry.
    auto it = m_ports.find(port);
    if (it == m_ports.end())
        return kErrorInvalidHandle;
    found = &it->second;
    if (!found->device->present || found->device->openPort != port)
        return kErrorAccessDenied;
    return kErrorSuccess;
}

// A live port whose device is not stalled, waiting for that while it is.
std::uint32_t Hub::WaitUnstalled(std::unique_lock<std::mutex>& lock, std::uint64_t port,
                                 std::uint32_t waitMs, const std::atomic<bool>* abandoned,
                                 Port*& found) {
    // Returns at once unless the port is live and its device stalled; then it waits until the
    // stall clears or the port dies, is closed or cancelled, abandoned is set, or waitMs runs out.
    if (std::uint32_t rc = LivePort(port, found); rc != kErrorSuccess || !found->device->stalled)
        return rc;
    const std::uint64_t cancels = found->cancels;
    Device& device = *found->device;
    std::uint32_t rc = kErrorSuccess;
    auto ended = [&] {
        auto it = m_ports.find(port);
        if (it == m_ports.end() || it->second.cancels != cancels ||
            (abandoned && abandoned->load())) {
            rc = kErrorOperationAborted; // closed or cancelled while pending
            return true;
        }
        rc = LivePort(port, found);
        return rc != kErrorSuccess || !found->device->stalled;
    };
    // Counted only while waiting, so HeldTransfers reports transfers blocked by the stall.
    ++device.held;
    if (waitMs == kInfinite)
        m_transfers.wait(lock, ended);
    else if (!m_transfers.wait_for(lock, std::chrono::milliseconds(waitMs), ended))
        rc = kErrorOperationAborted;
    --device.held;
    return rc;
}

// *written is set to the full frame size before the firmware runs, and the firmware may lower it.
// An empty frame succeeds without reaching the firmware. The result is the firmware's own code.
std::uint32_t Hub::Write(std::uint64_t port, std::span<const std::uint8_t> frame,
                         std::uint32_t* written, std::uint32_t waitMs,
                         const std::atomic<bool>* abandoned) {
    SignalsToSend signals;
    std::uint32_t rc;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        *written = 0;
        Port* p = nullptr;
        if (rc = WaitUnstalled(lock, port, waitMs, abandoned, p); rc != kErrorSuccess)
            return rc;
        Device& d = *p->device;
        *written = static_cast<std::uint32_t>(frame.size());
        if (frame.empty())
            return kErrorSuccess;
        // The firmware's answers are delivered under the lock and announced after it.
        rc = d.firmware->OnHostWrite(*d.link, frame, *written);
        TakeDataSignals(signals);
    }
    SignalAfterUnlock(signals);
    return rc;
}

// Waits only for a stall, never for data: with nothing queued it succeeds with 0 bytes. With 10
// bytes queued and size 4, 4 are returned and 6 remain.
std::uint32_t Hub::Read(std::uint64_t port, std::uint8_t* buffer, std::uint32_t size,
                        std::uint32_t* read, std::uint32_t waitMs,
                        const std::atomic<bool>* abandoned) {
    std::unique_lock<std::mutex> lock(m_mutex);
    *read = 0;
    Port* p = nullptr;
    if (std::uint32_t rc = WaitUnstalled(lock, port, waitMs, abandoned, p); rc != kErrorSuccess)
        return rc;
    Device& d = *p->device;
    std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(size, d.toHost.size()));
    std::copy_n(d.toHost.begin(), n, buffer);
    d.toHost.erase(d.toHost.begin(), d.toHost.begin() + n);
    *read = n;
    return kErrorSuccess;
}

// Control codes do not wait on a stall, but the port must be live.
std::uint32_t Hub::IoControl(std::uint64_t port, std::uint32_t code, std::uint8_t* in,
                             std::uint32_t inLength, std::uint8_t* out, std::uint32_t outLength,
                             std::uint32_t* returned) {
    std::lock_guard<std::mutex> lock(m_mutex);
    *returned = 0;
    Port* p = nullptr;
    if (std::uint32_t rc = LivePort(port, p); rc != kErrorSuccess)
        return rc;
    Device& d = *p->device;
    const int generation = d.spec.generation;
    if ((IsGen2Code(code) && generation != 2) || (IsGen1Code(code) && generation != 1))
        return kErrorInvalidFunction;
    switch (code) {
    case kIoctlRegisterDataEventGen1:
        if (!d.spec.gen1Registration)
            return kErrorInvalidFunction;
        [[fallthrough]];
    case kIoctlRegisterDataEvent: {
        NativeHandle handle;
        if (!DecodeEventHandleInput(in, inLength, &handle))
            return kErrorInvalidParameter;
        // A null handle unregisters. SignalData then fires at once, under the lock, for bytes
        // already queued.
        p->dataEvent = handle != kNoHandle;
        // Data that came before the registration is not left unannounced.
        SignalData(d);
        return kErrorSuccess;
    }
    case kIoctlRegisterTxStateEvent: {
        NativeHandle handle;
        if (!DecodeEventHandleInput(in, inLength, &handle))
            return kErrorInvalidParameter;
        p->txEvent = handle != kNoHandle;
        return kErrorSuccess;
    }
    case kIoctlPresent:
    case kIoctlPresentGen1:
        return kErrorSuccess;
    case kIoctlGetSerial: {
        if (!d.spec.serialQuery)
            return kErrorInvalidFunction;
        if (!out || outLength < 4)
            return kErrorInsufficientBuffer;
        std::uint32_t serial = SerialNumber(d.spec.serial);
        std::memcpy(out, &serial, 4);
        *returned = 4;
        return kErrorSuccess;
    }
    case kIoctlGetSerialGen1: {
        if (!d.spec.serialQuery)
            return kErrorInvalidFunction;
        if (!in || inLength < 4)
            return kErrorInvalidParameter;
        std::uint32_t serial = SerialNumber(d.spec.serial);
        // The generation 1 query writes the serial into the input buffer, not the output one, and
        // leaves *returned at 0.
        std::memcpy(in, &serial, 4);
        return kErrorSuccess;
    }
    case kIoctlEventSignalling: {
        if (!in || inLength < 4)
            return kErrorInvalidParameter;
        std::uint32_t on;
        std::memcpy(&on, in, 4);
        d.signalling = on != 0;
        // Turning signalling on announces any bytes that arrived while it was off.
        if (d.signalling)
            SignalData(d);
        return kErrorSuccess;
    }
    case kIoctlGetTxState: {
        if (!out || outLength < 4)
            return kErrorInsufficientBuffer;
        std::memcpy(out, &d.txState, 4);
        *returned = 4;
        return kErrorSuccess;
    }
    default:
        return kErrorInvalidFunction;
    }
}

// Only present generation 1 devices match. The name is compared, ignoring case, with the device
// path minus its first four characters. The same name may be opened many times, each with its own
// id, bound to the current plug's instance.
std::uint32_t Hub::OpenNamedEvent(std::string_view name, NamedEventSink* sink, std::uint64_t* id) {
    std::lock_guard<std::mutex> lock(m_mutex);
    *id = 0;
    for (const auto& d : m_devices) {
        if (!d->present || d->spec.generation != 1)
            continue;
        std::string path = DevicePath(d->spec);
        if (!EqualNoCase(std::string_view(path).substr(4), name))
            continue;
        *id = m_nextId++;
        m_namedEvents[*id] = NamedEntry{d.get(), d->instance, sink};
        return kErrorSuccess;
    }
    return kErrorFileNotFound;
}

// An unknown id does nothing. The wait runs after the unlock, so no earlier batch still calls this
// sink once it returns.
void Hub::CloseNamedEvent(std::uint64_t id) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_namedEvents.erase(id);
        ReleaseForgotten();
    }
    WaitForSignals();
}

} // namespace sim
