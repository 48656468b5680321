/*
 * VirtualBus puts a shared Hub behind the os device-bus interface. Open builds a VirtualPort that
 * attaches to a hub port and forwards reads, writes and control codes to it, and OpenNamedEvent
 * ties a hub named event to a local auto-reset Event. The hub calls back into ports through
 * PortSink, to signal registered events or report removal, and into the bus through DeviceChanged.
 * Both removal and device-change notices end in the bus's DeviceChangeDispatcher. Each port holds
 * a shared_ptr to the bus, so the bus lives at least as long as every port it opened.
 */
#include "sim/virtual_bus.h"
#include "os/device_bus_port.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace sim {

using namespace os;

namespace {

// Handle values for DBT_DEVTYP_HANDLE records; distinct from the simulator client's.
std::atomic<NativeHandle> g_nextNotifyHandle{0x7100};

class VirtualPort final : public TimedDevicePort, public PortSink {
public:
    // Each port takes the next value of the global counter, so ports get distinct notify handles
    // for their removal notices.
    VirtualPort(std::shared_ptr<VirtualBus> bus, bool overlapped)
        : m_bus(std::move(bus)), m_overlapped(overlapped), m_notifyHandle(g_nextNotifyHandle++) {}
    // Close is a no-op once the port is already closed, so an explicit Close followed by
    // destruction closes the hub port only once.
    ~VirtualPort() override { Close(); }

    // Second step of the construction: the hub needs the sink's final address.
    std::uint32_t Attach(std::string_view path, std::uint32_t flags) {
        // The hub keeps `this` as the sink and fills m_port. m_open is set only on success, so
        // after a failed Attach every I/O call returns kErrorInvalidHandle and Close does nothing.
        std::uint32_t rc = m_bus->GetHub().Open(path, flags, this, &m_port);
        m_open = rc == kErrorSuccess;
        return rc;
    }

    NativeHandle NotifyHandle() const override { return m_notifyHandle; }
    bool IsOverlapped() const override { return m_overlapped; }
    bool IsOpen() const override { return m_open.load(); }

    void Cancel() override {
        if (m_open)
            m_bus->GetHub().CancelTransfers(m_port);
    }

    std::uint32_t Close() override {
        // The exchange lets exactly one caller clear the flag and close the hub port, even if
        // Close races with itself.
        if (!m_open.exchange(false))
            return kErrorSuccess;
        // The hub ends transfers pending on the port; after this no sink call comes.
        m_bus->GetHub().Close(m_port);
        // Registered event duplicates are dropped only after the hub has stopped calling the sink.
        m_events.Clear();
        return kErrorSuccess;
    }

    // PortSink: called under the hub's lock.
    void DataWaiting() override { m_events.Signal(RegisteredPortEvents::kData); }
    void TxStateChanged() override { m_events.Signal(RegisteredPortEvents::kTxState); }
    // Posts a remove-complete notice of handle kind carrying this port's notify handle, not the
    // hub's port id.
    void Removed() override {
        DeviceChangeDispatcher::Change change;
        change.eventCode = kDbtDeviceRemoveComplete;
        change.kind = DeviceChangeDispatcher::Kind::Handle;
        change.handle = m_notifyHandle;
        m_bus->Dispatcher().Post(std::move(change));
    }

protected:
    std::uint32_t TimedWrite(const void* data, std::uint32_t length, std::uint32_t waitMs,
                             std::uint32_t* transferred) override {
        *transferred = 0;
        if (!m_open)
            return kErrorInvalidHandle;
        return m_bus->GetHub().Write(
            m_port, std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), length),
            transferred, waitMs);
    }
    std::uint32_t TimedRead(void* buffer, std::uint32_t size, std::uint32_t waitMs,
                            std::uint32_t* transferred) override {
        *transferred = 0;
        if (!m_open)
            return kErrorInvalidHandle;
        return m_bus->GetHub().Read(m_port, static_cast<std::uint8_t*>(buffer), size, transferred,
                                    waitMs);
    }
    // Control codes are answered at once.
    std::uint32_t TimedIoControl(std::uint32_t code, void* in, std::uint32_t inLength, void* out,
                                 std::uint32_t outLength, std::uint32_t* returned,
                                 std::uint32_t) override {
        *returned = 0;
        if (!m_open)
            return kErrorInvalidHandle;
        RegisteredPortEvents::Which which = RegisteredPortEvents::kData;
        NativeHandle handle = kNoHandle;
        // A registration needs both a registration control code and an input that decodes to a
        // handle. Any other code goes straight to the hub.
        const bool registers =
            IsEventRegistration(code, &which) && DecodeEventHandleInput(in, inLength, &handle);
        EventDuplicate previous;
        if (registers) {
            // In place before the hub sees the registration: it signals data already waiting.
            EventDuplicate event(handle);
            // A kNoHandle input skips the validity check and installs an empty duplicate in place
            // of the current one.
            if (handle != kNoHandle && !event.IsValid())
                return kErrorInvalidHandle;
            // The replaced registration is kept so that a hub failure can put it back.
            previous = m_events.Exchange(which, std::move(event));
        }
        std::uint32_t rc =
            m_bus->GetHub().IoControl(m_port, code, static_cast<std::uint8_t*>(in), inLength,
                                      static_cast<std::uint8_t*>(out), outLength, returned);
        // If the hub rejects the call, the earlier registration is restored, so a failed call
        // leaves the port's events as they were.
        if (registers && rc != kErrorSuccess)
            m_events.Exchange(which, std::move(previous));
        return rc;
    }

private:
    std::shared_ptr<VirtualBus> m_bus;
    bool m_overlapped;
    NativeHandle m_notifyHandle;
    std::uint64_t m_port = 0;
    std::atomic<bool> m_open{false};
    RegisteredPortEvents m_events;
};

class VirtualNamedEvent final : public NamedEvent, public NamedEventSink {
public:
    explicit VirtualNamedEvent(std::shared_ptr<Hub> hub)
        : m_hub(std::move(hub)), m_event(Event::Mode::AutoReset) {}
    // An m_id of zero means Attach never succeeded, so there is nothing to close at the hub.
    ~VirtualNamedEvent() override {
        if (m_id)
            m_hub->CloseNamedEvent(m_id);
    }
    bool Attach(std::string_view name) {
        // The local event is checked first, so no sink is registered whose Signal could not set a
        // usable event.
        return m_event.IsValid() && m_hub->OpenNamedEvent(name, this, &m_id) == kErrorSuccess;
    }
    NativeHandle Handle() const override { return m_event.Handle(); }
    bool Wait(std::uint32_t ms) override { return m_event.Wait(ms); }
    void Signal() override { m_event.Set(); }

private:
    std::shared_ptr<Hub> m_hub;
    Event m_event;
    std::uint64_t m_id = 0;
};

} // namespace

std::shared_ptr<VirtualBus> VirtualBus::Create(std::shared_ptr<Hub> hub) {
    // A null hub is replaced by a new private Hub. The bus must be owned by a shared_ptr because
    // Open calls shared_from_this.
    std::shared_ptr<VirtualBus> bus(new VirtualBus(hub ? std::move(hub) : std::make_shared<Hub>()));
    // The bus is registered only after it is fully built. The destructor removes it, so the hub
    // never calls a destroyed bus.
    bus->m_hub->AddChangeSink(bus.get());
    return bus;
}

VirtualBus::VirtualBus(std::shared_ptr<Hub> hub)
    : m_hub(std::move(hub)), m_dispatcher(DeviceChangeDispatcher::Create()) {}

VirtualBus::~VirtualBus() {
    m_hub->RemoveChangeSink(this);
}

bool VirtualBus::Plug(std::string_view text, std::shared_ptr<Firmware> firmware) {
    DeviceSpec spec;
    std::string error;
    if (!ParseDeviceSpec(text, spec, error) || !m_hub->Plug(spec, std::move(firmware), &error)) {
        // Prints with %.*s because the string_view need not be null-terminated. The message comes
        // from either the parser or the hub.
        std::fprintf(stderr, "VirtualBus::Plug(\"%.*s\"): %s\n", static_cast<int>(text.size()),
                     text.data(), error.c_str());
        return false;
    }
    return true;
}

std::vector<DeviceInterface> VirtualBus::ListInterfaces(const Guid& interfaceClass) {
    return m_hub->ListInterfaces(interfaceClass);
}

std::unique_ptr<DevicePort>
VirtualBus::Open(std::string_view path, std::uint32_t flagsAndAttributes, std::uint32_t* error) {
    // Whether the port is overlapped is fixed here from kFileFlagOverlapped. The full flags still
    // go to the hub.
    auto port = std::make_unique<VirtualPort>(shared_from_this(),
                                              (flagsAndAttributes & kFileFlagOverlapped) != 0);
    *error = port->Attach(path, flagsAndAttributes);
    if (*error != kErrorSuccess)
        return nullptr;
    return port;
}

std::unique_ptr<NamedEvent> VirtualBus::OpenNamedEvent(std::string_view name) {
    auto event = std::make_unique<VirtualNamedEvent>(m_hub);
    if (!event->Attach(name))
        return nullptr;
    return event;
}

std::unique_ptr<DeviceChangeSubscription>
VirtualBus::SubscribeInterfaceClass(const Guid& interfaceClass, DeviceChangeCallback callback) {
    return m_dispatcher->SubscribeInterfaceClass(interfaceClass, std::move(callback));
}

std::unique_ptr<DeviceChangeSubscription>
VirtualBus::SubscribeHandle(NativeHandle portHandle, DeviceChangeCallback callback) {
    return m_dispatcher->SubscribeHandle(portHandle, std::move(callback));
}

void VirtualBus::DeviceChanged(const DeviceChange& change) {
    DeviceChangeDispatcher::Change c;
    c.eventCode = change.eventCode;
    // A dev-node change carries only the event code. Otherwise the interface class and path are
    // copied for interface subscribers.
    if (change.devNodes) {
        c.kind = DeviceChangeDispatcher::Kind::DevNodes;
    } else {
        c.kind = DeviceChangeDispatcher::Kind::Interface;
        c.interfaceClass = change.interfaceClass;
        c.path = change.path;
    }
    m_dispatcher->Post(std::move(c));
}

} // namespace sim
