// The text form of a virtual device, as the command line and tests write it.
#include "os/device_bus.h"
#include "sim/device_spec.h"
#include "sim/virtual_bus.h"

#include <gtest/gtest.h>

namespace {

TEST(DeviceSpec, ParsesKeysWithDefaultsFromTheProductId) {
    sim::DeviceSpec spec;
    std::string error;
    ASSERT_TRUE(sim::ParseDeviceSpec("pid=0x0C,serial=123456", spec, error)) << error;
    EXPECT_EQ(spec.productId, 0x0C);
    EXPECT_EQ(spec.serial, "123456");
    EXPECT_EQ(spec.model, 0x1F);
    EXPECT_EQ(spec.name, "Vela RV IP");
    EXPECT_EQ(spec.generation, 2);

    ASSERT_TRUE(sim::ParseDeviceSpec("serial=AB12,pid=15,model=0x23,gen=1,register=1,vid=0x1234",
                                     spec, error))
        << error;
    EXPECT_EQ(spec.productId, 15);
    EXPECT_EQ(spec.model, 0x23) << "an explicit model wins over the table";
    EXPECT_EQ(spec.generation, 1);
    EXPECT_TRUE(spec.gen1Registration);
    EXPECT_EQ(spec.vendorId, 0x1234);

    sim::DeviceSpec again;
    ASSERT_TRUE(sim::ParseDeviceSpec(sim::FormatDeviceSpec(spec), again, error)) << error;
    EXPECT_EQ(sim::FormatDeviceSpec(again), sim::FormatDeviceSpec(spec));
}

TEST(DeviceSpec, RefusesMalformedText) {
    for (const char* bad :
         {"", "pid=0x09", "serial=", "serial=12#4", "serial=000512,pid=0x10000",
          "serial=1,pid=", "serial=1,gen=3", "serial=1,register=yes", "serial=1,colour=red",
          "serial=1,,pid=9", "serial=1,model=256", "serial=123456789012345678901234567890123"}) {
        sim::DeviceSpec spec;
        std::string error;
        EXPECT_FALSE(sim::ParseDeviceSpec(bad, spec, error)) << bad;
        EXPECT_FALSE(error.empty()) << bad;
    }
}

TEST(SystemDeviceBus, TheTestHookReplacesTheConfiguredBus) {
    auto bus = sim::VirtualBus::Create();
    os::SetSystemDeviceBus(bus);
    EXPECT_EQ(os::SystemDeviceBus(), bus);
    os::SetSystemDeviceBus(nullptr);
    auto configured = os::SystemDeviceBus();
    EXPECT_NE(configured, nullptr);
    EXPECT_NE(configured, bus);
}

TEST(Guid, TextFormRoundTrips) {
    EXPECT_EQ(os::GuidToString(os::kGuidInterfaceGen2), "{b9b69a15-24fa-4858-afb1-6d9ca3dc1f08}");
    EXPECT_EQ(os::GuidToString(os::kGuidInterfaceGen1, true),
              "{02A26995-88FF-4F17-8542-5A439D9E9182}");
    os::Guid g{};
    ASSERT_TRUE(os::GuidFromString("{02A26995-88ff-4F17-8542-5a439D9E9182}", g));
    EXPECT_TRUE(g == os::kGuidInterfaceGen1);
    EXPECT_FALSE(os::GuidFromString("{02A26995-88ff-4F17-8542-5a439D9E918}", g));
    EXPECT_FALSE(os::GuidFromString("02A26995-88ff-4F17-8542-5a439D9E9182", g));
    EXPECT_FALSE(os::GuidFromString("{02A26995-88ff-4F17-8542-5a439D9E918g}", g));
}

} // namespace
