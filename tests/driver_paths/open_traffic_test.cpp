// Through the open record: the driver opens a virtual Vela RV whose runtime firmware already
// runs (started from its flash), echoes records under traffic from several host threads, is
// unplugged in the middle, and is opened afresh once it is back.
#include "driver.h"
#include "driver_settings.h"
#include "forwarding_bus.h"
#include "registry_fixture.h"
#include "tap_bus.h"

#include "tnvelarv/tnobject.h"

#include "devlink/trace.h"
#include "os/device_bus.h"
#include "os/event.h"
#include "sim/virtual_bus.h"
#include "simfw/image.h"
#include "simfw/virtual_firmware.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
// The serial that both the plug and unplug calls use, so the replug brings back the same device.
constexpr const char* kSerial = "000512";
// Records in this group are echoed back by the firmware once SetEcho is on, which lets the reader
// tell them from driver records.
constexpr std::uint8_t kGroup = 0x10;

// A 9-byte record in a 256-byte buffer: writer id at byte 2 and the number in native byte order at
// bytes 3..6. Bytes 7 and 8 stay zero, and the reader compares all nine bytes.
std::vector<std::uint8_t> Numbered(std::uint8_t writer, std::uint32_t number) {
    std::vector<std::uint8_t> record(256, 0);
    record[0] = 9;
    record[1] = kGroup;
    record[2] = writer;
    std::memcpy(record.data() + 3, &number, sizeof number);
    return record;
}

// Matches the removal record, whose text has no terminator inside its 17 bytes.
bool IsDeviceRemoved(const std::uint8_t* record) {
    return record[1] == 0x02 && record[2] == 0xFF && record[0] == 17 &&
           std::memcmp(record + 3, "device removed", 14) == 0;
}

// Notes the events that ports register and checks, whenever a registration ends (replaced,
// unregistered, port closed), that the event is still there: an event destroyed while the
// bus could still signal it would let a notice write into whatever took its number.
class RegistrationBus : public ForwardingBus {
public:
    explicit RegistrationBus(std::shared_ptr<os::DeviceBus> inner)
        : ForwardingBus(std::move(inner)) {}

    // registrations counts each non-zero registration. endedAfterDestroy counts each ended
    // registration whose event could no longer be set.
    std::atomic<int> registrations{0};
    std::atomic<int> endedAfterDestroy{0};

private:
    std::unique_ptr<os::DevicePort> WrapPort(std::unique_ptr<os::DevicePort> port) override {
        return std::make_unique<Port>(*this, std::move(port));
    }

    class Port : public ForwardingPort {
    public:
        Port(RegistrationBus& bus, std::unique_ptr<os::DevicePort> inner)
            : ForwardingPort(std::move(inner)), m_bus(bus) {}
        // Closing in the destructor ends any registration still held, even when the driver never
        // closes the port.
        ~Port() override { Close(); }
        std::uint32_t IoControl(std::uint32_t code, void* in, std::uint32_t inLength, void* out,
                                std::uint32_t outLength, std::uint32_t* returned) override {
            // The registration is noted before the call goes through, so a replaced event is
            // checked while the replacement is made.
            Note(code, in, inLength);
            return m_inner->IoControl(code, in, inLength, out, outLength, returned);
        }
        std::uint32_t IoControlOverlapped(std::uint32_t code, void* in, std::uint32_t inLength,
                                          void* out, std::uint32_t outLength,
                                          std::uint32_t* returned, os::Event& done,
                                          std::uint32_t ms) override {
            Note(code, in, inLength);
            return m_inner->IoControlOverlapped(code, in, inLength, out, outLength, returned, done,
                                                ms);
        }
        // Every current registration is ended under the lock before the inner port closes.
        std::uint32_t Close() override {
            std::lock_guard lock(m_mutex);
            for (const auto& [code, handle] : m_registered)
                End(handle);
            m_registered.clear();
            return m_inner->Close();
        }

    private:
        // Only the two registration codes are tracked. The handle is read from the first bytes of
        // the input, up to 8, so a 4-byte input fills only the low half. A new registration for a
        // code ends the previous one, and a zero value ends it without recording another.
        void Note(std::uint32_t code, const void* in, std::uint32_t inLength) {
            if (code != os::kIoctlRegisterDataEvent && code != os::kIoctlRegisterTxStateEvent)
                return;
            std::uint64_t value = 0;
            if (in)
                std::memcpy(&value, in, std::min<std::size_t>(inLength, sizeof value));
            std::lock_guard lock(m_mutex);
            if (auto it = m_registered.find(code); it != m_registered.end()) {
                End(it->second);
                m_registered.erase(it);
            }
            if (value != 0) {
                m_registered[code] = static_cast<os::NativeHandle>(value);
                ++m_bus.registrations;
            }
        }
        // The signal that the bus would give; it fails once the event is gone.
        void End(os::NativeHandle handle) {
            // Set failing is taken to mean the event was destroyed before its registration ended.
            if (!os::EventRef(handle).Set())
                ++m_bus.endedAfterDestroy;
        }

        RegistrationBus& m_bus;
        std::mutex m_mutex;
        // At most one handle per code.
        std::map<std::uint32_t, os::NativeHandle> m_registered;
    };
};

class OpenTrafficTest : public ::testing::Test {
protected:
    // The runtime firmware already sits in the application slot and starts at power-up, since
    // autoStartMs is 0, so Open never has to download. The host event lets reads wait instead of
    // spinning.
    void SetUp() override {
        m_home = fs::temp_directory_path() /
                 ("velarv-drvtxrx-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        fs::create_directories(m_home);
        ASSERT_TRUE(testreg::Install(
            DriverSettings(RegString("Dll", (m_home / "libTnVelaRV.so").string()))));
        // The driver's runtime firmware in the application slot, started at power-up.
        simfw::Settings settings;
        settings.initialFlash = simfw::FactoryFlash();
        simfw::FlashSlot& app = settings.initialFlash->slots[simfw::kSlotApplication];
        app.code = 0x0106;
        app.name = "VMRVCL21";
        app.bytes = simfw::BuildImage(0x0106, 0x0201, "VMRVCL21", 4096);
        settings.autoStartMs = 0;
        m_hub = std::make_shared<sim::Hub>();
        m_bus = sim::VirtualBus::Create(m_hub);
        m_firmware = std::make_shared<simfw::VirtualFirmware>(m_hub, kSerial, settings);
        ASSERT_TRUE(m_bus->Plug(std::string("pid=0x09,serial=") + kSerial, m_firmware));
        // The driver finds the device through the system bus set here.
        os::SetSystemDeviceBus(m_bus);
        m_driver = std::make_unique<CDriver>();
        m_driver->SetEvent(m_hostEvent.Handle());
    }
    void TearDown() override {
        // The driver goes before the bus it uses is cleared.
        m_driver.reset();
        os::SetSystemDeviceBus(nullptr);
        std::error_code ignored;
        fs::remove_all(m_home, ignored);
    }

    // Open record for device 0; true when the open result came with an empty text.
    bool Open() {
        // Waits up to 10 s for the runtime firmware, turns on echo and sends the open for device
        // 0. It then reads until a record in group 0x00 with identifier 0x03 arrives. It fails if
        // the reads run dry first.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (m_firmware->Model().Runs() != simfw::Running::DriverRuntime) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        m_firmware->Model().SetEcho(true);
        std::uint8_t open[256] = {30, 0x00, 0x02, 0};
        if (m_driver->WriteObject(open) != TNERR_OK)
            return false;
        std::uint8_t buffer[256];
        while (m_driver->ReadObject(buffer) == TNERR_OK) {
            if (buffer[1] == 0x00 && buffer[2] == 0x03)
                return buffer[0] == TNOPEN_RESULT_LENGTH && buffer[3] == 0;
        }
        return false;
    }

    fs::path m_home;
    std::shared_ptr<sim::Hub> m_hub;
    std::shared_ptr<sim::VirtualBus> m_bus;
    std::shared_ptr<simfw::VirtualFirmware> m_firmware;
    os::Event m_hostEvent{os::Event::Mode::AutoReset};
    std::unique_ptr<CDriver> m_driver;
};

} // namespace

TEST_F(OpenTrafficTest, UnplugDuringTrafficPostsOneRemovalAndTheNextOpenStartsAfresh) {
    ASSERT_TRUE(Open());
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    // Two writers retry every 1 ms while the transmit queue is full. Each stops when the channel
    // is reported closed or stop is set.
    for (std::uint8_t w = 0; w < 2; ++w) {
        writers.emplace_back([this, w, &stop] {
            for (std::uint32_t n = 0; !stop.load(); ++n) {
                const std::vector<std::uint8_t> record = Numbered(w, n);
                std::uint16_t result;
                while ((result = m_driver->WriteObject(record.data())) == TNERR_TX_FULL)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                if (result == TNERR_CHANNEL_OPEN)
                    return;
            }
        });
    }

    // next[w] is the number expected next from writer w. A gap or a repeat before the removal
    // clears inOrder.
    std::uint32_t next[2] = {};
    int removals = 0;
    bool unplugged = false;
    bool inOrder = true;
    std::uint16_t result = TNERR_OK;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::uint8_t buffer[256];
    while (std::chrono::steady_clock::now() < until) {
        result = m_driver->ReadObject(buffer);
        if (result == TNERR_CHANNEL_OPEN)
            break;
        if (result == TNERR_NO_OBJECT) {
            m_hostEvent.Wait(10);
            continue;
        }
        if (IsDeviceRemoved(buffer)) {
            ++removals;
            continue;
        }
        // Skips anything that is neither writer 0 nor writer 1 in the echo group.
        if (buffer[1] != kGroup || buffer[2] > 1)
            continue;
        std::uint32_t number;
        std::memcpy(&number, buffer + 3, sizeof number);
        inOrder = inOrder && number == next[buffer[2]];
        next[buffer[2]] = number + 1;
        // After 5000 echoes in total the device is unplugged once, while both writers are still
        // busy.
        if (!unplugged && next[0] + next[1] >= 5000) {
            unplugged = true;
            ASSERT_TRUE(m_bus->Unplug(kSerial));
        }
    }
    // Writers may still be retrying, so they are stopped before the join.
    stop = true;
    for (std::thread& writer : writers)
        writer.join();
    EXPECT_TRUE(unplugged);
    EXPECT_TRUE(inOrder) << "every echoed record once and in order until the removal";
    EXPECT_EQ(result, TNERR_CHANNEL_OPEN);
    EXPECT_EQ(removals, 1);
    // Pending notifications are delivered, then the receive thread gets up to 10 s to end.
    m_bus->FlushNotifications();
    const auto ended = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (m_driver->RxChannel().State() != 0 && std::chrono::steady_clock::now() < ended)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(m_driver->RxChannel().State(), 0u) << "the receive thread ended";
    EXPECT_EQ(m_driver->ReadObject(buffer), TNERR_CHANNEL_OPEN) << "no second removal record";

    // The host closes; the device comes back; a new open works from scratch.
    std::uint8_t close[256] = {3, 0x00, 0x04};
    // The close must stop the transmit channel, even though the device is already gone.
    EXPECT_EQ(m_driver->WriteObject(close), TNERR_OK);
    EXPECT_FALSE(m_driver->TxChannel().IsRunning());
    // The same serial comes back, and the new open must carry traffic from scratch.
    ASSERT_TRUE(m_bus->Plug(std::string("pid=0x09,serial=") + kSerial));
    ASSERT_TRUE(Open());
    const std::vector<std::uint8_t> record = Numbered(1, 777);
    ASSERT_EQ(m_driver->WriteObject(record.data()), TNERR_OK);
    bool echoed = false;
    const auto back = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!echoed && std::chrono::steady_clock::now() < back) {
        if (m_driver->ReadObject(buffer) != TNERR_OK) {
            m_hostEvent.Wait(10);
            continue;
        }
        // The echo has to match all nine bytes of the record that was sent.
        echoed = buffer[1] == kGroup && std::memcmp(buffer, record.data(), 9) == 0;
    }
    EXPECT_TRUE(echoed);
    EXPECT_EQ(m_driver->WriteObject(close), TNERR_OK);
}

// The data and transmit-state events stay valid until their registration has ended.
TEST_F(OpenTrafficTest, EventsOutliveTheirRegistrationThroughOpenAndClose) {
    // The virtual bus is wrapped so every event registration is watched. Two rounds of open, write
    // and close must register at least four events, and none may be ended after its event is gone.
    auto bus = std::make_shared<RegistrationBus>(m_bus);
    os::SetSystemDeviceBus(bus);
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(Open());
        ASSERT_EQ(m_driver->WriteObject(Numbered(1, 1).data()), TNERR_OK);
        std::uint8_t close[256] = {3, 0x00, 0x04};
        ASSERT_EQ(m_driver->WriteObject(close), TNERR_OK);
    }
    EXPECT_GE(bus->registrations.load(), 4) << "data and transmit-state event, twice";
    EXPECT_EQ(bus->endedAfterDestroy.load(), 0);
}

// The host closes while the receive thread is finding the device gone: the close does not
// wait for the removal (which ran into the close lock before and held the close about 3 s),
// and the removal's teardown never touches the open that follows.
TEST_F(OpenTrafficTest, HostCloseRacingARemovalNeitherStallsNorReleasesTheNextOpen) {
    // The tap lets the test fail and delay the receive thread's reads.
    auto tap = std::make_shared<TapBus>(m_bus);
    os::SetSystemDeviceBus(tap);
    // The trace file exists so the driver traces, which makes the later TraceIsOn check
    // meaningful.
    std::ofstream(m_home / "DebugLog.txt").put('\n'); // the driver traces into it
    ASSERT_TRUE(Open());
    std::atomic<bool> armed{true};
    std::atomic<bool> reading{false};
    // The receive thread's next read reports the device gone, 300 ms late.
    tap->failNextRead = os::kErrorAccessDenied;
    tap->afterRead = [&](int, std::uint32_t) {
        if (armed.exchange(false)) {
            reading = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    };
    // A written record gives the receive thread a read to make, and the loop below waits until
    // that read is inside the delay.
    ASSERT_EQ(m_driver->WriteObject(Numbered(1, 1).data()), TNERR_OK);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!reading.load() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(reading.load());

    // The close must return within 2 s while the removal is still sleeping in the receive thread.
    const auto start = std::chrono::steady_clock::now();
    std::uint8_t close[256] = {3, 0x00, 0x04};
    ASSERT_EQ(m_driver->WriteObject(close), TNERR_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000))
        << "the close waited for the removal";

    ASSERT_TRUE(Open());
    // The 500 ms wait gives the delayed removal time to finish, so the checks below would catch it
    // releasing the new open.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(m_driver->Channel().Device().IsOpen());
    EXPECT_TRUE(m_driver->Channel().Notifier().HasWindow());
    EXPECT_TRUE(TraceIsOn());
    EXPECT_FALSE(m_driver->Removed().load());
    ASSERT_EQ(m_driver->WriteObject(Numbered(2, 7).data()), TNERR_OK);
    bool echoed = false;
    std::uint8_t buffer[256];
    const auto echoUntil = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!echoed && std::chrono::steady_clock::now() < echoUntil) {
        if (m_driver->ReadObject(buffer) == TNERR_OK)
            echoed = buffer[1] == kGroup && buffer[2] == 2;
        else
            m_hostEvent.Wait(50);
    }
    EXPECT_TRUE(echoed) << "the next open carries traffic";
}
