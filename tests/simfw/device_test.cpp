// The model as the firmware of a device on the in-process bus: frames through a port, late
// answers through the firmware's timer, unplugging, and the flash kept over a replug.
#include "simfw/virtual_firmware.h"

#include "sim/virtual_bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace simfw {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The fixture sets up a hub with a bus and plugs in firmware with serial 000512 and product 0x09.
// It then opens a port on the bus's only Gen2 interface, so tests talk to the firmware only
// through port writes and reads.
class OnBus : public ::testing::Test {
protected:
    void SetUp() override {
        hub = std::make_shared<sim::Hub>();
        bus = sim::VirtualBus::Create(hub);
        firmware = std::make_shared<VirtualFirmware>(hub, "000512");
        ASSERT_TRUE(bus->Plug("pid=0x09,serial=000512", firmware));
        OpenPort();
    }

    // The port is opened again after a replug, and exactly one interface must be listed.
    void OpenPort() {
        const auto interfaces = bus->ListInterfaces(os::kGuidInterfaceGen2);
        ASSERT_EQ(interfaces.size(), 1u);
        std::uint32_t error = 0;
        port = bus->Open(interfaces[0].path, 0, &error);
        ASSERT_TRUE(port) << error;
    }

    // Returns the port's error code, where 0 is success; the written count is dropped.
    std::uint32_t Write(const Bytes& frame) {
        std::uint32_t written = 0;
        return port->Write(frame.data(), static_cast<std::uint32_t>(frame.size()), &written);
    }

    // One read of at most 4096 bytes. A read error is returned as an empty buffer, the same as
    // nothing having arrived.
    Bytes Read() {
        Bytes buffer(4096);
        std::uint32_t n = 0;
        if (port->Read(buffer.data(), static_cast<std::uint32_t>(buffer.size()), &n) != 0)
            return {};
        buffer.resize(n);
        return buffer;
    }

    // Reads until `count` bytes came or 10 s passed.
    Bytes ReadAtLeast(std::size_t count) {
        Bytes all;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Sleeps 5 ms between partial reads. On timeout it returns what it has, so a short result
        // shows up in the caller's check.
        while (all.size() < count && std::chrono::steady_clock::now() < end) {
            const Bytes part = Read();
            all.insert(all.end(), part.begin(), part.end());
            if (all.size() < count)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return all;
    }

    std::shared_ptr<sim::Hub> hub;
    std::shared_ptr<sim::VirtualBus> bus;
    std::shared_ptr<VirtualFirmware> firmware;
    std::unique_ptr<os::DevicePort> port;
};

const Bytes kHwSwInfo{0x04, 0x00, 0x00, 0xFC};

// The last byte is the sum of all the bytes before it, modulo 256: 11+3+3+1+170+187+204 = 579, and
// 579 − 512 = 67 (0x43). The first byte, 0x0B, is the frame's total length of 11 once the sum is
// added.
Bytes Block() {
    Bytes f{0x0B, 0x00, 0x03, 0x03, 0x01, 0x00, 0x00, 0xAA, 0xBB, 0xCC};
    std::uint8_t sum = 0;
    for (auto b : f)
        sum = static_cast<std::uint8_t>(sum + b);
    f.push_back(sum);
    return f;
}

TEST_F(OnBus, AnswersThroughThePort) {
    ASSERT_EQ(Write(kHwSwInfo), 0u);
    const Bytes a = Read();
    ASSERT_EQ(a.size(), 22u);
    // Bytes 18–19 are read little-endian.
    EXPECT_EQ(a[18] | a[19] << 8, 0x01FE);
}

TEST_F(OnBus, LateAcknowledgementArrivesByItself) {
    firmware->Model().InjectAckFault(AckFault::Late, 1, 400);
    ASSERT_EQ(Write(Block()), 0u);
    // Nothing is there at once; the firmware's own timer sends the 6-byte acknowledgement after
    // 400 ms without another write.
    EXPECT_TRUE(Read().empty());
    EXPECT_EQ(ReadAtLeast(6).size(), 6u);
}

TEST_F(OnBus, SplitAcknowledgementCompletes) {
    firmware->Model().InjectAckFault(AckFault::Split, 1);
    ASSERT_EQ(Write(Block()), 0u);
    // The two parts of the split acknowledgement together make up the whole 6 bytes.
    EXPECT_EQ(ReadAtLeast(6).size(), 6u);
}

TEST_F(OnBus, UnplugsAfterTheGivenFramesAndKeepsItsFlashOverAReplug) {
    Flash flash = FactoryFlash();
    flash.slots[kSlotApplication] = {0x0105, "01.05", BuildImage(0x0105, 0x0105, "PT", 600)};
    firmware->Model().SetFlash(flash);
    ASSERT_EQ(Write(Bytes{0x04, 0x00, 0x06, 0x00}), 0u); // start from flash
    // Starting from flash answers 04 02 FF 00 once a sound application is flashed.
    EXPECT_EQ(ReadAtLeast(4), (Bytes{0x04, 0x02, 0xFF, 0x00}));
    firmware->Model().UnplugAfterFrames(1);
    ASSERT_EQ(Write(kHwSwInfo), 0u);

    // The unplug becomes visible through the hub's device list, so the test polls it with a
    // deadline.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!hub->Devices().empty() && hub->Devices()[0].present &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(hub->Devices().at(0).present);
    // A port on an unplugged device refuses writes with access denied.
    EXPECT_EQ(Write(kHwSwInfo), os::kErrorAccessDenied);

    port->Close();
    sim::DeviceSpec spec;
    std::string error;
    ASSERT_TRUE(sim::ParseDeviceSpec("pid=0x09,serial=000512", spec, error)) << error;
    // With no firmware passed, the hub plugs the same serial's firmware again.
    ASSERT_TRUE(hub->Plug(spec, nullptr, &error)) << error; // same firmware, powered up again
    OpenPort();
    ASSERT_EQ(Write(kHwSwInfo), 0u);
    // A replug is a power-up, so the bootloader runs, but the flash set before the unplug is kept.
    EXPECT_EQ(firmware->Model().Runs(), Running::Bootloader);
    EXPECT_EQ(firmware->Model().FlashContents(), flash);
}

TEST_F(OnBus, TransmitStateFollowsTheReceiveBufferByItself) {
    // A firmware whose buffer holds 2000 bytes and drains 1 byte per ms.
    port->Close();
    ASSERT_TRUE(bus->Unplug("000512"));
    Settings settings;
    settings.rxBufferBytes = 2000;
    settings.drainBytesPerMs = 1;
    firmware = std::make_shared<VirtualFirmware>(hub, "000513", settings);
    ASSERT_TRUE(bus->Plug("pid=0x09,serial=000513", firmware));
    OpenPort();
    Flash flash = FactoryFlash();
    flash.slots[kSlotApplication] = {0x0106, "02.01", BuildImage(0x0106, 0x0201, "CL21", 600)};
    firmware->Model().SetFlash(flash);
    ASSERT_EQ(Write(Bytes{0x04, 0x00, 0x06, 0x00}), 0u);
    EXPECT_EQ(ReadAtLeast(4).size(), 4u);

    // The state starts at 99 so that an ioctl that writes nothing cannot pass for state 0.
    auto txState = [this] {
        std::uint32_t state = 99, returned = 0;
        EXPECT_EQ(port->IoControl(os::kIoctlGetTxState, nullptr, 0, &state, 4, &returned), 0u);
        return state;
    };
    EXPECT_EQ(txState(), 0u);
    Bytes ramps;
    // 160 frames of 10 bytes each make 1600 bytes, over 1500, which is three quarters of the
    // 2000-byte buffer.
    for (int i = 0; i < 160; ++i) // 1600 bytes: above three quarters
        ramps.insert(ramps.end(), {0x0A, 0xFF, 0x02, 0x00, 1, 2, 3, 4, 5, 6});
    ASSERT_EQ(Write(ramps), 0u);
    EXPECT_EQ(txState(), 1u);
    // Down to 500 bytes after about 1.1 s; the timer releases the host.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (txState() != 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(txState(), 0u);
}

// A report made due (and the timer woken) before a host write must reach the host before
// that write's echo, however the timer and the write meet.
TEST_F(OnBus, OutputLeavesInTheOrderItWasMade) {
    Flash flash = FactoryFlash();
    flash.slots[kSlotApplication] = {0x0106, "02.01", BuildImage(0x0106, 0x0201, "CL21", 600)};
    firmware->Model().SetFlash(flash);
    ASSERT_EQ(Write(Bytes{0x04, 0x00, 0x06, 0x00}), 0u);
    ASSERT_EQ(ReadAtLeast(4), (Bytes{0x04, 0x02, 0xFF, 0x00}));
    firmware->Model().SetEcho(true);

    // Another client keeps the hub busy, so the timer and the write queue for its lock.
    std::atomic<bool> stop{false};
    // A busy thread contends for the hub so the timer and the write race for its lock.
    std::thread other([&] {
        while (!stop)
            hub->Devices();
    });
    Bytes expected;
    for (int i = 0; i < 2000; ++i) {
        const std::string text = "$" + std::to_string(i);
        firmware->Model().EmitText(text, VirtualFirmware::NowMs());
        firmware->Wake();
        // Varying a little when the write comes makes it meet the timer at every step.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(i % 80);
        while (std::chrono::steady_clock::now() < until) {
        }
        const Bytes echo{0x04, 0x10, 0x01, static_cast<std::uint8_t>(i)};
        ASSERT_EQ(Write(echo), 0u);
        // Each report's frame is a length byte of three plus the text length, then 02 FF, then the
        // text, followed by the write's echo. For i = 7 this gives 05 02 FF '$' '7' and then 04 10
        // 01 07.
        expected.push_back(static_cast<std::uint8_t>(3 + text.size()));
        expected.insert(expected.end(), {0x02, 0xFF});
        expected.insert(expected.end(), text.begin(), text.end());
        expected.insert(expected.end(), echo.begin(), echo.end());
    }
    stop = true;
    other.join();
    // The whole stream is compared at once, so any reordering across the 2000 rounds fails.
    EXPECT_EQ(ReadAtLeast(expected.size()), expected);
}

TEST(VirtualFirmwareIdentity, ComesFromTheDeviceSpec) {
    sim::DeviceSpec spec;
    std::string error;
    ASSERT_TRUE(sim::ParseDeviceSpec("pid=0x0C,serial=004711,model=0x1F", spec, error)) << error;
    const Settings settings = SettingsFor(spec);
    EXPECT_EQ(settings.identity.productId, 0x0C);
    // A DeviceModel works without a hub or bus, and OnHostFrame returns its outputs directly.
    DeviceModel model(settings);
    const auto out = model.OnHostFrame(kHwSwInfo, 0);
    ASSERT_EQ(out.size(), 1u);
    const Bytes& a = out[0].bytes;
    ASSERT_EQ(a.size(), 22u);
    // The spec's model=0x1F appears at byte 4 as 31, and the serial text fills bytes 6–11.
    EXPECT_EQ(a[4], 31);
    EXPECT_EQ(std::string(a.begin() + 6, a.begin() + 12), "004711");
}

TEST(VirtualFirmwareLifetime, HubMayGoFirst) {
    auto hub = std::make_shared<sim::Hub>();
    auto firmware = std::make_shared<VirtualFirmware>(hub, "000777");
    firmware->Model().InjectAckFault(AckFault::Late, 1, 50);
    {
        auto bus = sim::VirtualBus::Create(hub);
        ASSERT_TRUE(bus->Plug("pid=0x09,serial=000777", firmware));
    }
    hub.reset(); // the timer finds no hub and carries on
    firmware->Model().OnHostFrame(Block(), VirtualFirmware::NowMs());
    firmware->Wake();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A cleared due time shows that the timer handled the 50 ms late acknowledgement even with the
    // hub gone.
    while (firmware->Model().NextDueMs() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(firmware->Model().NextDueMs().has_value());
}

} // namespace
} // namespace simfw
