// The kernel-driver backend on a system without the interface's driver (Windows builds
// only; elsewhere the process's bus is a simulator client and this is skipped).
#include "os/device_bus.h"

#include <gtest/gtest.h>

using namespace os;

namespace {

TEST(KernelBus, WithoutTheDriverNothingIsFoundAndNothingOpens) {
    if (!SystemDeviceBusIsKernel())
        GTEST_SKIP() << "the process's bus is not the kernel driver";
    auto bus = SystemDeviceBus();
    EXPECT_TRUE(bus->ListInterfaces(kGuidInterfaceGen2).empty());
    EXPECT_TRUE(bus->ListInterfaces(kGuidInterfaceGen1).empty());

    std::uint32_t error = 0;
    auto port =
        bus->Open("\\\\?\\usb#vid_f0e5&pid_0009#000512#{b9b69a15-24fa-4858-afb1-6d9ca3dc1f08}",
                  kFileFlagOverlapped | kFileFlagWriteThrough, &error);
    EXPECT_EQ(port, nullptr);
    EXPECT_NE(error, kErrorSuccess);
    EXPECT_EQ(bus->OpenNamedEvent("usb#vid_f0e5&pid_0009#000512#{none}"), nullptr);

    // The registration needs a window of its own; it must come and go cleanly.
    auto subscription =
        bus->SubscribeInterfaceClass(kGuidInterfaceGen2, [](std::uint32_t, const void*) {});
    EXPECT_NE(subscription, nullptr);
    subscription.reset();
}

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
