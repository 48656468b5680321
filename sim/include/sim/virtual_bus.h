// The in-process device bus for unit tests: os::DeviceBus over a Hub of virtual devices.
//
//   auto bus = sim::VirtualBus::Create();
//   auto responder = std::make_shared<sim::Responder>();
//   bus->Plug("pid=0x09,serial=000512", responder);
//   os::SetSystemDeviceBus(bus);
//
// Registered events are signalled from the thread that caused the data (the one that wrote
// the frame, or called Hub::SendToHost). Device-change callbacks run on the bus's own thread.
#pragma once

#include "os/device_bus.h"
#include "os/device_change.h"
#include "sim/hub.h"

#include <memory>
#include <string_view>

namespace sim {

class VirtualBus final : public os::DeviceBus,
                         public ChangeSink,
                         public std::enable_shared_from_this<VirtualBus> {
public:
    // A bus over `hub` (a new empty one when null). Several buses may share one hub; each
    // open port holds the device exclusively across all of them.
    static std::shared_ptr<VirtualBus> Create(std::shared_ptr<Hub> hub = nullptr);
    ~VirtualBus() override;

    Hub& GetHub() { return *m_hub; }
    // Shorthands for the hub's plug and unplug. Plug takes the text form of a DeviceSpec;
    // false (with a message on stderr) for a bad spec or a serial already plugged in.
    bool Plug(std::string_view spec, std::shared_ptr<Firmware> firmware = nullptr);
    bool Unplug(std::string_view serial) { return m_hub->Unplug(serial); }
    // Waits until every device change so far has reached the subscribers.
    bool FlushNotifications(std::uint32_t ms = 5000) { return m_dispatcher->Flush(ms); }

    std::vector<os::DeviceInterface> ListInterfaces(const os::Guid& interfaceClass) override;
    std::unique_ptr<os::DevicePort> Open(std::string_view path, std::uint32_t flagsAndAttributes,
                                         std::uint32_t* error) override;
    std::unique_ptr<os::NamedEvent> OpenNamedEvent(std::string_view name) override;
    std::unique_ptr<os::DeviceChangeSubscription>
    SubscribeInterfaceClass(const os::Guid& interfaceClass,
                            os::DeviceChangeCallback callback) override;
    std::unique_ptr<os::DeviceChangeSubscription>
    SubscribeHandle(os::NativeHandle portHandle, os::DeviceChangeCallback callback) override;

    void DeviceChanged(const DeviceChange& change) override;
    os::DeviceChangeDispatcher& Dispatcher() { return *m_dispatcher; }

private:
    explicit VirtualBus(std::shared_ptr<Hub> hub);

    std::shared_ptr<Hub> m_hub;
    std::shared_ptr<os::DeviceChangeDispatcher> m_dispatcher;
};

} // namespace sim
