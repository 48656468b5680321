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

    // Keys may come in any order, numbers may be decimal or 0x hex, and the same spec object is
    // parsed into a second time; the explicit model must override the value the first parse took
    // from the product id.
    ASSERT_TRUE(sim::ParseDeviceSpec("serial=AB12,pid=15,model=0x23,gen=1,register=1,vid=0x1234",
                                     spec, error))
        << error;
    EXPECT_EQ(spec.productId, 15);
    EXPECT_EQ(spec.model, 0x23) << "an explicit model wins over the table";
    EXPECT_EQ(spec.generation, 1);
    EXPECT_TRUE(spec.gen1Registration);
    EXPECT_EQ(spec.vendorId, 0x1234);

    // Round trip: formatting, parsing that text into a fresh spec and formatting again must give
    // identical text, so the formatted text carries every key needed to rebuild the spec.
    sim::DeviceSpec again;
    ASSERT_TRUE(sim::ParseDeviceSpec(sim::FormatDeviceSpec(spec), again, error)) << error;
    EXPECT_EQ(sim::FormatDeviceSpec(again), sim::FormatDeviceSpec(spec));
}

TEST(DeviceSpec, FirmwareKeys) {
    sim::DeviceSpec spec;
    std::string error;
    // Slot values take either a bare name or code:name in hex, and a slot may be `empty`;
    // restart-text may hold a space, and buffer=0x100 must come back as 256.
    ASSERT_TRUE(sim::ParseDeviceSpec("serial=1,boot=02.08,inst=empty,app=0206:02.06,run=app,"
                                     "infoblock-fail=199,restart-text=flash error,buffer=0x100,"
                                     "drain=2,serial-query=0",
                                     spec, error))
        << error;
    const sim::FirmwareSpec& f = spec.firmware;
    ASSERT_TRUE(f.bootloader && f.installer && f.application);
    EXPECT_FALSE(f.bootloader->empty);
    EXPECT_EQ(f.bootloader->code, 0x01FE) << "the slot's own code unless given";
    EXPECT_EQ(f.bootloader->name, "02.08");
    EXPECT_TRUE(f.installer->empty);
    EXPECT_EQ(f.application->code, 0x0206);
    EXPECT_EQ(f.application->name, "02.06");
    EXPECT_TRUE(f.runApplication);
    EXPECT_EQ(f.infoBlockFailures, 199u);
    EXPECT_EQ(f.restartText, "flash error");
    EXPECT_EQ(f.bufferBytes, 256u);
    EXPECT_EQ(f.drainBytesPerMs, 2u);
    EXPECT_FALSE(spec.serialQuery);

    // With only a name, the test expects the application code 0x0105, and with no boot key it
    // expects the bootloader entry to stay unset.
    ASSERT_TRUE(sim::ParseDeviceSpec("serial=1,app=01.05", spec, error)) << error;
    EXPECT_EQ(spec.firmware.application->code, 0x0105) << "PassThru runtime by default";
    EXPECT_FALSE(spec.firmware.bootloader) << "factory content";

    // The text form keeps them.
    ASSERT_TRUE(sim::ParseDeviceSpec("serial=1,boot=02FE:2.00,app=empty,run=app,"
                                     "infoblock-fail=3,restart-text=x y,buffer=64,serial-query=0",
                                     spec, error))
        << error;
    // The formatted text must keep the explicit boot code as four hex digits before the colon and
    // write restart-text with its space unquoted, and it must parse back to the same text.
    const std::string text = sim::FormatDeviceSpec(spec);
    sim::DeviceSpec again;
    ASSERT_TRUE(sim::ParseDeviceSpec(text, again, error)) << text << ": " << error;
    EXPECT_EQ(sim::FormatDeviceSpec(again), text);
    EXPECT_NE(text.find("boot=02FE:2.00"), std::string::npos) << text;
    EXPECT_NE(text.find("restart-text=x y"), std::string::npos) << text;
}

// Speed is 1 when replay-speed is absent and 0 for `max`; in the formatted text the replay keys
// come last, speed 1 is left out, and replay-strict follows replay-speed whatever order the input
// used.
TEST(DeviceSpec, ReplayKeysAndTheirTextForm) {
    struct Case {
        const char* text;
        std::uint32_t speed;
        bool strict;
        // Compared with ends_with, so only the tail of the formatted text is fixed.
        const char* formatted; // behind the rest of the device text
    };
    for (const Case& c : {Case{"serial=1,replay=/tmp/a b.txt", 1, false, ",replay=/tmp/a b.txt"},
                          Case{"serial=1,replay=t.txt,replay-speed=max", 0, false,
                               ",replay=t.txt,replay-speed=max"},
                          Case{"serial=1,replay-strict=1,replay=t.txt,replay-speed=4", 4, true,
                               ",replay=t.txt,replay-speed=4,replay-strict=1"}}) {
        sim::DeviceSpec spec;
        std::string error;
        ASSERT_TRUE(sim::ParseDeviceSpec(c.text, spec, error)) << c.text << ": " << error;
        EXPECT_EQ(spec.firmware.replaySpeed, c.speed) << c.text;
        EXPECT_EQ(spec.firmware.replayStrict, c.strict) << c.text;
        const std::string text = sim::FormatDeviceSpec(spec);
        EXPECT_TRUE(text.ends_with(c.formatted)) << text;
        sim::DeviceSpec again;
        ASSERT_TRUE(sim::ParseDeviceSpec(text, again, error)) << text << ": " << error;
        EXPECT_EQ(sim::FormatDeviceSpec(again), text);
    }
}

// Covers empty text, a missing or empty serial, a character outside the serial's set, values out
// of range (pid 0x10000, gen 3, model 256, a 33-character serial), booleans other than 0 and 1,
// unknown keys, an empty field, malformed slot values, speed 0 given literally, and replay options
// without replay.
TEST(DeviceSpec, RefusesMalformedText) {
    for (const char* bad : {"",
                            "pid=0x09",
                            "serial=",
                            "serial=12#4",
                            "serial=000512,pid=0x10000",
                            "serial=1,pid=",
                            "serial=1,gen=3",
                            "serial=1,register=yes",
                            "serial=1,colour=red",
                            "serial=1,,pid=9",
                            "serial=1,model=256",
                            "serial=123456789012345678901234567890123",
                            "serial=1,boot=",
                            "serial=1,app=FFFF:01.00",
                            "serial=1,app=01X5:01.05",
                            "serial=1,app=12345678901234",
                            "serial=1,run=ram",
                            "serial=1,infoblock-fail=-1",
                            "serial=1,buffer=x",
                            "serial=1,restart-text=",
                            "serial=1,serial-query=2",
                            "serial=1,replay=",
                            "serial=1,replay=t.txt,replay-speed=0",
                            "serial=1,replay=t.txt,replay-speed=fast",
                            "serial=1,replay=t.txt,replay-strict=yes",
                            "serial=1,replay-speed=2",
                            "serial=1,replay-strict=1"}) {
        sim::DeviceSpec spec;
        std::string error;
        EXPECT_FALSE(sim::ParseDeviceSpec(bad, spec, error)) << bad;
        // Every refusal must also fill `error`, so a caller can always report why.
        EXPECT_FALSE(error.empty()) << bad;
    }
}

TEST(SystemDeviceBus, TheTestHookReplacesTheConfiguredBus) {
    auto bus = sim::VirtualBus::Create();
    // Installing a bus replaces the configured one; passing nullptr restores it, and the restored
    // bus must be non-null and differ from the installed one.
    os::SetSystemDeviceBus(bus);
    EXPECT_EQ(os::SystemDeviceBus(), bus);
    os::SetSystemDeviceBus(nullptr);
    auto configured = os::SystemDeviceBus();
    EXPECT_NE(configured, nullptr);
    EXPECT_NE(configured, bus);
}

TEST(Guid, TextFormRoundTrips) {
    // Text is lowercase by default and uppercase with the second argument; parsing ignores case
    // but refuses a missing digit, missing braces and a non-hex character.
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
