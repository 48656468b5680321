// Which bus counts as the kernel driver. What the kernel backend shows without the
// interface's driver is part of the typed contract suite (BusWithoutDevices/Kernel).
#include "os/device_bus.h"

#include <gtest/gtest.h>

using namespace os;

namespace {

TEST(KernelBus, AnInstalledBusIsNeverTheKernel) {
    struct NoBus : DeviceBus {
        std::vector<DeviceInterface> ListInterfaces(const Guid&) override { return {}; }
        std::unique_ptr<DevicePort> Open(std::string_view, std::uint32_t,
                                         std::uint32_t* error) override {
            *error = kErrorFileNotFound;
            return nullptr;
        }
        std::unique_ptr<NamedEvent> OpenNamedEvent(std::string_view) override { return nullptr; }
        std::unique_ptr<DeviceChangeSubscription>
        SubscribeInterfaceClass(const Guid&, DeviceChangeCallback) override {
            return nullptr;
        }
        std::unique_ptr<DeviceChangeSubscription> SubscribeHandle(NativeHandle,
                                                                  DeviceChangeCallback) override {
            return nullptr;
        }
    };
    bool before = SystemDeviceBusIsKernel();
    SetSystemDeviceBus(std::make_shared<NoBus>());
    EXPECT_FALSE(SystemDeviceBusIsKernel());
    SetSystemDeviceBus(nullptr);
    EXPECT_EQ(SystemDeviceBusIsKernel(), before);
}

} // namespace
