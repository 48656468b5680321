// The PassThru layer against virtual devices on the in-process bus: registry settings, a
// firmware file, a fault bus around the virtual bus, the layer's trace and the balloons.
#pragma once

#include "comm.h"
#include "llusbrv/llusbrv.h"

#include "registry_fixture.h"
#include "test_support.h"

#include "annalist.h"
#include "os/device_bus.h"
#include "os/notify_area.h"
#include "os/time.h"
#include "sim/virtual_bus.h"
#include "simfw/image.h"
#include "simfw/virtual_firmware.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

inline const char* const kKey = "Software\\Norda Velmar GmbH\\PassThru\\VelaRV";

// Requests the bring-up sends, by their first bytes.
inline const Bytes kHwSwRequest{0x04, 0x00, 0x00};
inline const Bytes kResetRequest{0x04, 0x00, 0xF0};
inline const Bytes kInfoBootloader{0x04, 0x00, 0x07, 0x00};
inline const Bytes kInfoApp{0x04, 0x00, 0x07, 0x02};
inline const Bytes kStartFirmware{0x04, 0x00, 0x06};
inline const Bytes kControl2A{0x04, 0x00, 0xF4, 0x2A};
inline const Bytes kControl2C{0x04, 0x00, 0xF4, 0x2C};
inline const Bytes kLoadInstaller{0x04, 0x00, 0x05};

inline bool StartsWith(const Bytes& frame, const Bytes& prefix) {
    return frame.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), frame.begin());
}

// A named event of a generation-1 driver, made by the fault bus.
class TestNamedEvent : public os::NamedEvent {
public:
    // Gives out the handle of its own event, so code that waits on the named event waits on
    // m_event; m_event is public, so a test that reaches this object through
    // FaultBus::LastNamedEvent can signal it.
    os::NativeHandle Handle() const override { return m_event.Handle(); }
    bool Wait(std::uint32_t ms) override { return m_event.Wait(ms); }
    // Auto-reset: each signal releases one Wait and then clears again.
    os::Event m_event{os::Event::Mode::AutoReset};
};

// The virtual bus with faults of the kernel driver and the device that the virtual device
// itself does not make: dropped requests, refused opens, a device seen through the
// generation-1 class for the port, refused control codes, partial writes, failing reads.
class FaultBus : public os::DeviceBus {
public:
    // Every call that no knob below catches goes on to the inner bus; the shared pointer keeps the
    // virtual bus alive as long as this wrapper.
    explicit FaultBus(std::shared_ptr<os::DeviceBus> inner) : m_inner(std::move(inner)) {}

    // Knobs (set before the bring-up, or between steps of a test).
    // Drops `count` frames that start with `prefix`, after letting `skip` of them through.
    void Drop(const Bytes& prefix, int count, int skip = 0) {
        // Rules are kept in the order they were added, and Record walks them under this same
        // mutex, because ports on several threads write at once.
        std::lock_guard<std::mutex> guard(m_mutex);
        m_drops.push_back({prefix, count, skip});
    }
    // Compared with the opens counted so far: 0 refuses every open, 2 lets two succeed and answers
    // the third with file-not-found.
    std::atomic<int> refuseOpensAfter{-1};    // opens that still work, -1 all
    // Takes effect only after the first successful open, so the first lookup still finds the
    // device under its own class.
    std::atomic<bool> portThroughGen1{false}; // the port finds the device only as generation 1
    // An old generation-1 driver: ERROR_INVALID_FUNCTION for the event registration.
    std::atomic<bool> refuseRegistration{false};
    // Refuses the serial codes of both generations.
    std::atomic<bool> refuseSerialCodes{false};
    // Writes still to be cut in half; each partial write uses up one.
    std::atomic<int> partialWrites{0};
    // Checked before blockReads, so a failing read wins over a blocking one.
    std::atomic<bool> failReads{false};
    // Reads wait for data that never comes, as a synchronous read in the kernel driver does,
    // until the port is closed.
    std::atomic<bool> blockReads{false};
    // Reads now waiting inside a blocked read, for a test to wait on with WaitFor.
    std::atomic<int> blockedReads{0};
    // Ends blocked reads without a close (a test that gives up on them).
    std::atomic<bool> releaseBlockedReads{false};
    // Both presence codes get a general failure; this is checked before absentGen2.
    std::atomic<bool> absent{false};     // presence codes fail
    std::atomic<bool> absentGen2{false}; // only the generation-1 presence code answers
    // Runs at the start of every open (set it before the bring-up it is to hold).
    std::function<void()> beforeOpen;

    // Returns a copy taken under the lock, so the caller can walk it while ports keep writing;
    // dropped frames are never in it.
    std::vector<Bytes> Frames() const {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_frames;
    }
    // Counts the recorded frames that start with the prefix; with two hardware requests and one
    // reset recorded, Count(kHwSwRequest) is 2.
    std::size_t Count(const Bytes& prefix) const {
        std::size_t n = 0;
        for (const Bytes& frame : Frames())
            n += StartsWith(frame, prefix) ? 1 : 0;
        return n;
    }
    // Every IoControl code in call order, refused and failed ones included; overlapped control
    // calls are not recorded.
    std::vector<std::uint32_t> Codes() const {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_codes;
    }
    // Also zeroes the open count, so refuseOpensAfter and portThroughGen1 count from here; drop
    // rules and knobs stay as they are.
    void Clear() {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_frames.clear();
        m_codes.clear();
        m_opens = 0;
    }
    // The event last handed out by OpenNamedEvent; the bus does not own it, so the pointer is
    // usable only while the layer still holds that event.
    TestNamedEvent* LastNamedEvent() const { return m_named.load(); }
    int Opens() const { return m_opens.load(); }

    // After the first open with portThroughGen1 set, the generation-2 class lists nothing and any
    // other class lists the generation-2 devices.
    std::vector<os::DeviceInterface> ListInterfaces(const os::Guid& interfaceClass) override {
        if (portThroughGen1 && m_opens.load() > 0) {
            if (interfaceClass == os::kGuidInterfaceGen2)
                return {};
            return m_inner->ListInterfaces(os::kGuidInterfaceGen2);
        }
        return m_inner->ListInterfaces(interfaceClass);
    }
    // Order: the hook, then the refusal, then the inner open; `error` is set here only on refusal,
    // otherwise by the inner bus.
    std::unique_ptr<os::DevicePort> Open(std::string_view path, std::uint32_t flags,
                                         std::uint32_t* error) override {
        if (beforeOpen)
            beforeOpen();
        const int allowed = refuseOpensAfter.load();
        if (allowed >= 0 && m_opens.load() >= allowed) {
            *error = os::kErrorFileNotFound;
            return nullptr;
        }
        std::unique_ptr<os::DevicePort> port = m_inner->Open(path, flags, error);
        if (!port)
            return nullptr;
        // Counted only after the inner open succeeds, so refused and failed opens never count.
        ++m_opens;
        // Wrapped so that writes, reads and control codes pass through the fault checks.
        return std::make_unique<Port>(*this, std::move(port));
    }
    // The name is ignored; every call makes a new event, which becomes LastNamedEvent.
    std::unique_ptr<os::NamedEvent> OpenNamedEvent(std::string_view) override {
        auto event = std::make_unique<TestNamedEvent>();
        m_named.store(event.get());
        return event;
    }
    std::unique_ptr<os::DeviceChangeSubscription>
    SubscribeInterfaceClass(const os::Guid& interfaceClass,
                            os::DeviceChangeCallback callback) override {
        // When the inner bus gives no subscription, null goes back unwrapped.
        auto inner = m_inner->SubscribeInterfaceClass(interfaceClass, std::move(callback));
        if (!inner)
            return nullptr;
        return std::make_unique<Subscription>(*this, std::move(inner));
    }
    // An unregistration that takes this long (a notifier's thread is slow to end).
    std::atomic<int> unsubscribeMs{0};
    // Handle subscriptions pass straight through and get no unregistration delay.
    std::unique_ptr<os::DeviceChangeSubscription>
    SubscribeHandle(os::NativeHandle handle, os::DeviceChangeCallback callback) override {
        return m_inner->SubscribeHandle(handle, std::move(callback));
    }

private:
    // Wraps a class subscription only to delay its destruction.
    class Subscription : public os::DeviceChangeSubscription {
    public:
        Subscription(FaultBus& bus, std::unique_ptr<os::DeviceChangeSubscription> inner)
            : m_bus(bus), m_inner(std::move(inner)) {}
        // The inner subscription ends first, then the destructor sleeps; the delay is read at
        // destruction time, so it also applies to subscriptions made before it was set.
        ~Subscription() override {
            m_inner.reset();
            std::this_thread::sleep_for(std::chrono::milliseconds(m_bus.unsubscribeMs.load()));
        }

    private:
        FaultBus& m_bus;
        std::unique_ptr<os::DeviceChangeSubscription> m_inner;
    };

    // The port every successful Open returns; synchronous writes, reads and control codes pass the
    // fault knobs, overlapped calls go straight through.
    class Port : public os::DevicePort {
    public:
        Port(FaultBus& bus, std::unique_ptr<os::DevicePort> inner)
            : m_bus(bus), m_inner(std::move(inner)) {}
        os::NativeHandle NotifyHandle() const override { return m_inner->NotifyHandle(); }
        bool IsOverlapped() const override { return m_inner->IsOverlapped(); }
        // Record both logs the frame and decides whether it is dropped.
        std::uint32_t Write(const void* data, std::uint32_t length, std::uint32_t* n) override {
            const auto* bytes = static_cast<const std::uint8_t*>(data);
            // A dropped frame is reported as fully written with success, so the layer sees no
            // error while the device never gets it.
            if (m_bus.Record(Bytes(bytes, bytes + length))) {
                *n = length;
                return os::kErrorSuccess;
            }
            // A partial write is still recorded in Frames, though nothing reaches the device; a
            // 64-byte write reports 32 taken and the partial status.
            if (m_bus.partialWrites.load() > 0) {
                // The device's buffer is full: half is taken, and nothing reaches the device
                // that would signal the event by itself.
                --m_bus.partialWrites;
                *n = length / 2;
                return os::kStatusWritePartial;
            }
            return m_inner->Write(data, length, n);
        }
        // Failing reads are checked first, then blocking ones, then the inner read.
        std::uint32_t Read(void* buffer, std::uint32_t size, std::uint32_t* n) override {
            if (m_bus.failReads) {
                *n = 0;
                return os::kErrorGenFailure;
            }
            if (m_bus.blockReads) {
                // Counted before waiting, so a test sees blockedReads above 0 while this read
                // waits.
                ++m_bus.blockedReads;
                // Polls every millisecond until the inner port closes or the test releases it;
                // either way the read ends aborted with nothing read.
                while (m_inner->IsOpen() && !m_bus.releaseBlockedReads)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                --m_bus.blockedReads;
                *n = 0;
                return os::kErrorOperationAborted;
            }
            return m_inner->Read(buffer, size, n);
        }
        // Overlapped writes and reads are neither recorded nor faulted.
        std::uint32_t WriteOverlapped(const void* data, std::uint32_t length, os::Event& done,
                                      std::uint32_t ms, std::uint32_t* n) override {
            return m_inner->WriteOverlapped(data, length, done, ms, n);
        }
        std::uint32_t ReadOverlapped(void* buffer, std::uint32_t size, os::Event& done,
                                     std::uint32_t ms, std::uint32_t* n) override {
            return m_inner->ReadOverlapped(buffer, size, done, ms, n);
        }
        std::uint32_t IoControl(std::uint32_t code, void* in, std::uint32_t inLength, void* out,
                                std::uint32_t outLength, std::uint32_t* returned) override {
            // Recorded before any check, so calls on a closed port also appear in Codes.
            m_bus.RecordCode(code);
            *returned = 0;
            const bool gen1 = code == os::kIoctlRegisterDataEventGen1 ||
                              code == os::kIoctlPresentGen1 || code == os::kIoctlGetSerialGen1;
            const bool present = code == os::kIoctlPresent || code == os::kIoctlPresentGen1;
            // A closed port fails before any knob is looked at.
            if (!IsOpen())
                return os::kErrorInvalidHandle;
            if (present && m_bus.absent)
                return os::kErrorGenFailure;
            // A driver that knows only the generation-1 presence code.
            if (code == os::kIoctlPresent && m_bus.absentGen2)
                return os::kErrorInvalidFunction;
            // This driver answers the generation-1 presence code as if it were its own presence
            // code.
            if (code == os::kIoctlPresentGen1 && m_bus.absentGen2)
                return m_inner->IoControl(os::kIoctlPresent, in, inLength, out, outLength,
                                          returned);
            if (code == os::kIoctlRegisterDataEventGen1 && m_bus.refuseRegistration)
                return os::kErrorInvalidFunction;
            // Checked before the portThroughGen1 mapping, so a refusal wins over it.
            if ((code == os::kIoctlGetSerial || code == os::kIoctlGetSerialGen1) &&
                m_bus.refuseSerialCodes)
                return os::kErrorInvalidFunction;
            // Generation-1 codes reach the virtual (generation-2) device as its own codes.
            if (gen1 && m_bus.portThroughGen1) {
                // The generation-1 serial request is answered through the caller's in buffer: in
                // and inLength become the output of the generation-2 serial code, with no input
                // sent and out left untouched.
                if (code == os::kIoctlGetSerialGen1)
                    return m_inner->IoControl(os::kIoctlGetSerial, nullptr, 0, in, inLength,
                                              returned);
                // Presence maps to presence; the event registration maps to the generation-2
                // registration.
                return m_inner->IoControl(
                    code == os::kIoctlPresentGen1 ? os::kIoctlPresent : os::kIoctlRegisterDataEvent,
                    in, inLength, out, outLength, returned);
            }
            return m_inner->IoControl(code, in, inLength, out, outLength, returned);
        }
        // Overlapped control codes are neither recorded nor faulted.
        std::uint32_t IoControlOverlapped(std::uint32_t code, void* in, std::uint32_t inLength,
                                          void* out, std::uint32_t outLength,
                                          std::uint32_t* returned, os::Event& done,
                                          std::uint32_t ms) override {
            return m_inner->IoControlOverlapped(code, in, inLength, out, outLength, returned, done,
                                                ms);
        }
        void Cancel() override { m_inner->Cancel(); }
        std::uint32_t Close() override { return m_inner->Close(); }
        bool IsOpen() const override { return m_inner->IsOpen(); }

    private:
        FaultBus& m_bus;
        std::unique_ptr<os::DevicePort> m_inner;
    };

    // True when the frame is to be dropped.
    bool Record(Bytes frame) {
        std::lock_guard<std::mutex> guard(m_mutex);
        // The first rule with count left that matches decides; a match that is still being skipped
        // goes on to later rules. Drop(kResetRequest, 1, 2) lets two resets through, drops the
        // third and passes every one after it.
        for (auto& drop : m_drops)
            if (drop.count > 0 && StartsWith(frame, drop.prefix)) {
                if (drop.skip > 0) {
                    --drop.skip;
                    continue;
                }
                --drop.count;
                return true;
            }
        // The log stops at 100000 frames; later frames still reach the device but are not kept.
        if (m_frames.size() < 100000)
            m_frames.push_back(std::move(frame));
        return false;
    }
    // Control codes are logged with no cap.
    void RecordCode(std::uint32_t code) {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_codes.push_back(code);
    }

    // One Drop call: the prefix, the drops still to make and the matches still to let through
    // first.
    struct DropRule {
        Bytes prefix;
        int count;
        int skip;
    };
    std::shared_ptr<os::DeviceBus> m_inner;
    // Guards m_drops, m_frames and m_codes; it is mutable so the const readers can lock it.
    mutable std::mutex m_mutex;
    std::vector<DropRule> m_drops;
    std::vector<Bytes> m_frames;
    std::vector<std::uint32_t> m_codes;
    // Atomic because ListInterfaces and Open read it outside the mutex.
    std::atomic<int> m_opens{0};
    // Atomic because OpenNamedEvent and LastNamedEvent can run on different threads.
    std::atomic<TestNamedEvent*> m_named{nullptr};
};

// A PassThru image file: header line (code, name), then a sound image of that firmware.
inline void WriteFirmwareFile(const std::filesystem::path& path, std::uint16_t code,
                              const std::string& name, std::uint16_t imageCode,
                              std::uint16_t imageVersion, std::size_t size = 2048) {
    // Four hex digits, the name, a newline and the terminator must fit in 32 bytes, so names
    // longer than 26 characters are cut; code 0x0105 with "01.05" gives "010501.05\n".
    char header[32];
    std::snprintf(header, sizeof header, "%04X%s\n", code, name.c_str());
    // The image bytes follow the header line directly, with no separator.
    Bytes image = simfw::BuildImage(imageCode, imageVersion, "PT", size);
    // An existing file is overwritten.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << header;
    out.write(reinterpret_cast<const char*>(image.data()),
              static_cast<std::streamsize>(image.size()));
}

// Flash with the factory bootloader and installer and, when `appCode` is set, an application.
inline simfw::Flash MakeFlash(std::uint16_t bootloader, std::uint16_t appCode = 0,
                              std::uint16_t appVersion = 0, const std::string& appName = "") {
    // The application slot is filled only when appCode is nonzero; otherwise the factory flash is
    // returned as it is.
    simfw::Flash flash = simfw::FactoryFlash(bootloader);
    if (appCode != 0) {
        simfw::FlashSlot& slot = flash.slots[simfw::kSlotApplication];
        slot.code = appCode;
        slot.name = appName;
        slot.bytes = simfw::BuildImage(appCode, appVersion, "PT", 2048);
    }
    return flash;
}

// Values for WriteRegistry; an empty firmware or bc text leaves that value out.
struct RegistryRows {
    std::string firmware;
    std::string bc = "bc-text";
    // 9 is written as dword:00000009.
    long usbDevice = 9; // negative: absent
    // The default -1 leaves ReloadFirmware out.
    long reload = -1;
    const char* deviceId = nullptr;     // a text
    // Copied after the '=' with no escaping; if deviceId is also set, two DeviceId lines are
    // written.
    const char* deviceIdData = nullptr; // what follows "DeviceId"= (any type)
    // False leaves out the Parameter key, and with it Firmware, BC, USB Device and ReloadFirmware.
    bool parameterKey = true;
};

// Puts a backslash before each backslash and quote, as .reg strings need: C:\fw becomes C:\\fw.
inline std::string Escaped(const std::string& value) {
    std::string out;
    for (char c : value) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out;
}

class PassThruTest : public ::testing::Test {
public:
    void SetUp() override {
        // Static across all tests; together with the fixture's address and the seed it keeps two
        // fixtures from sharing a directory.
        static std::atomic<int> counter{0};
        m_dir = std::filesystem::temp_directory_path() /
                ("velarv-passthru-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + "-" +
                 std::to_string(counter++) + "-" +
                 std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
        // Removes anything left behind under the same name before the directory is made again.
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
        m_trace = m_dir / "passthru-trace.txt";
        m_sleeps.clear();
        m_balloons.clear();
        m_tips.clear();
        m_iconsShown.clear();
        m_shellTakesIcons = false;
        // Set before the layer starts, so its trace goes to m_trace, which Trace() reads.
        SetEnv(CAnnalist::kFileVariable, m_trace.string());
        m_firmwareFile = (m_dir / "rvpt0105.bin").string();
        WriteFirmwareFile(m_firmwareFile, 0x0105, "01.05", 0x0105, 0x0105);
        m_hub = std::make_shared<sim::Hub>();
        m_bus = sim::VirtualBus::Create(m_hub);
        m_faults = std::make_shared<FaultBus>(m_bus);
        // The layer under test finds devices through the fault wrapper, never through the virtual
        // bus directly.
        os::SetSystemDeviceBus(m_faults);
        // Every requested sleep is logged for SleepsOf; sleeps of 20 ms or less take 1 ms of real
        // time, and longer ones return at once.
        os::SetSleepHook([this](std::uint32_t ms) {
            {
                std::lock_guard<std::mutex> guard(m_mutex);
                m_sleeps.push_back(ms);
            }
            if (ms <= 20)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        os::SetNotifyIconObserver(
            [this](os::NotifyIconCommand command, const os::NotifyIconRecord& record, bool ok) {
                std::lock_guard<std::mutex> guard(m_mutex);
                // A balloon is kept as "title|text".
                if (command != os::NotifyIconCommand::Delete && (record.flags & os::kNifInfo))
                    m_balloons.push_back(std::string(record.infoTitle) + "|" + record.info);
                if (command != os::NotifyIconCommand::Delete && (record.flags & os::kNifTip))
                    m_tips.push_back(record.tip);
                // Delete removes the window whether or not it succeeded; other commands add it
                // only when the shell accepted them.
                if (command == os::NotifyIconCommand::Delete)
                    m_iconsShown.erase(record.window);
                else if (ok)
                    m_iconsShown.insert(record.window);
                // Set once any Add succeeds and never cleared within a test; OneIcon reads it.
                if (command == os::NotifyIconCommand::Add && ok)
                    m_shellTakesIcons = true;
            });
        WriteRegistry(RegistryRows{m_firmwareFile});
    }
    void TearDown() override {
        // Connections are closed first, while the fault bus is still the system bus.
        CommList().Clear();
        os::SetNotifyIconObserver({});
        os::SetSleepHook({});
        os::SetSystemDeviceBus(nullptr);
        m_firmwares.clear();
        m_faults.reset();
        m_bus.reset();
        m_hub.reset();
        // Errors while removing the directory are ignored, so teardown cannot fail on them.
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    static void SetEnv(const char* name, const std::string& value) { SetTestEnv(name, value); }

    // Builds REGEDIT4 text with CRLF line ends and installs it; an ASSERT failure here returns
    // only from this helper, and the calling test goes on.
    void WriteRegistry(const RegistryRows& rows) {
        std::string text = "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\" + std::string(kKey) + "]\r\n";
        if (rows.deviceId)
            text += "\"DeviceId\"=\"" + Escaped(rows.deviceId) + "\"\r\n";
        if (rows.deviceIdData)
            text += std::string("\"DeviceId\"=") + rows.deviceIdData + "\r\n";
        if (rows.parameterKey) {
            text += "\r\n[HKEY_LOCAL_MACHINE\\" + std::string(kKey) + "\\Parameter]\r\n";
            if (!rows.firmware.empty())
                text += "\"Firmware\"=\"" + Escaped(rows.firmware) + "\"\r\n";
            if (!rows.bc.empty())
                text += "\"BC\"=\"" + Escaped(rows.bc) + "\"\r\n";
            char number[64];
            // %08lx gives eight hex digits: 9 becomes 00000009 and 300 becomes 0000012c.
            if (rows.usbDevice >= 0) {
                std::snprintf(number, sizeof number, "\"USB Device\"=dword:%08lx\r\n",
                              rows.usbDevice);
                text += number;
            }
            if (rows.reload >= 0) {
                std::snprintf(number, sizeof number, "\"ReloadFirmware\"=dword:%08lx\r\n",
                              rows.reload);
                text += number;
            }
        }
        ASSERT_TRUE(testreg::Install(text));
    }

    // A virtual device on the bus; its model is reachable through Firmware(serial).
    void PlugDevice(const std::string& spec, simfw::Settings settings = {}) {
        // The spec is parsed here only for its serial and to fail early; Plug takes the text
        // again.
        sim::DeviceSpec parsed;
        std::string error;
        ASSERT_TRUE(sim::ParseDeviceSpec(spec, parsed, error)) << error;
        auto firmware = std::make_shared<simfw::VirtualFirmware>(
            m_hub, parsed.serial, simfw::SettingsFor(parsed, std::move(settings)));
        ASSERT_TRUE(m_bus->Plug(spec, firmware));
        // Plugging the same serial again replaces the earlier firmware in the map.
        m_firmwares[parsed.serial] = firmware;
    }
    simfw::DeviceModel& Model(const std::string& serial = "000512") {
        // map::at throws std::out_of_range for a serial that was never plugged.
        return m_firmwares.at(serial)->Model();
    }
    // A device already running the PassThru firmware of `version` from its flash.
    void PlugRunning(const std::string& spec, std::uint16_t version, const std::string& name) {
        simfw::Settings settings;
        // The application goes into flash under the same code that the default firmware file
        // carries, with the given version and name.
        settings.initialFlash = MakeFlash(0x020A, 0x0105, version, name);
        PlugDevice(spec, settings);
        sim::DeviceSpec parsed;
        std::string error;
        // The result is not checked here: PlugDevice has already asserted that this spec parses.
        sim::ParseDeviceSpec(spec, parsed, error);
        {
            // Scoped so the flash connection is closed before the model is checked.
            CRVFlash_VelaRV device;
            ASSERT_TRUE(device.Open(parsed.productId, parsed.serial));
            device.StartFirmwareFromFlash();
            device.Close();
        }
        ASSERT_EQ(Model(parsed.serial).RunningCode(), 0x0105);
        ASSERT_EQ(Model(parsed.serial).RunningVersion(), version);
        // Drops the frames, codes and opens of this start-up, so a test counts only its own.
        m_faults->Clear();
    }
    // Returns whatever the parser left in serial; a parse failure is not reported.
    static std::string Serial(const std::string& spec) {
        sim::DeviceSpec parsed;
        std::string error;
        sim::ParseDeviceSpec(spec, parsed, error);
        return parsed.serial;
    }

    std::string Trace() const {
        // A trace file that does not exist yet gives an empty text.
        std::ifstream in(m_trace, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::vector<std::string> Balloons() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_balloons;
    }
    std::vector<std::string> Tips() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_tips;
    }
    // Windows whose icon is in the notification area now.
    std::size_t IconsShown() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_iconsShown.size();
    }
    // What IconsShown() gives for one icon added: 0 where the shell takes none (Wine without
    // a notification area).
    std::size_t OneIcon() {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_shellTakesIcons ? 1 : 0;
    }
    // Counts the sleep-hook calls that asked for exactly `ms`.
    std::size_t SleepsOf(std::uint32_t ms) {
        std::lock_guard<std::mutex> guard(m_mutex);
        return static_cast<std::size_t>(std::count(m_sleeps.begin(), m_sleeps.end(), ms));
    }

    std::filesystem::path m_dir;
    std::filesystem::path m_trace;
    std::string m_firmwareFile;
    std::shared_ptr<sim::Hub> m_hub;
    std::shared_ptr<sim::VirtualBus> m_bus;
    std::shared_ptr<FaultBus> m_faults;
    std::map<std::string, std::shared_ptr<simfw::VirtualFirmware>> m_firmwares;
    // Guards the five fields below it, which the sleep hook and the icon observer write from the
    // layer's threads.
    std::mutex m_mutex;
    std::vector<std::uint32_t> m_sleeps;
    std::vector<std::string> m_balloons;
    std::vector<std::string> m_tips;
    std::set<os::NativeHandle> m_iconsShown;
    bool m_shellTakesIcons = false;
};

// The condition is checked at least once; after that it is polled every 2 ms until it holds or
// `ms` has passed (3 s by default).
template <typename Condition> bool WaitFor(Condition condition, int ms = 3000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Overlapping matches count, because the search resumes one character after each match: "aa"
// occurs twice in "aaa".
inline std::size_t CountOf(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}
