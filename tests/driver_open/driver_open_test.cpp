// The driver's open and close against one virtual Vela RV on the in-process bus: firmware
// choice, bootloader check and download, the open result, the channel stop record, device
// removal and the trace rotation. Pauses of the open go through the sleep hook.
#include "driver.h"
#include "driver_settings.h"

#include "registry_fixture.h"
#include "virtual_device.h"

#include "devlink/trace.h"
#include "os/notify_area.h"
#include "tnvelarv/tnobject.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The stop record as the bus tap sees it. Tests count these frames: one per close of an opened
// channel, none after a failed open or a removal.
const Bytes kChannelStop{0x04, 0x03, 0x0A, 0x00};
// The exact open-result text expected when the flash carries bootloader 0x0208. The balloon later
// shows the same words split over lines.
const std::string kOldBootloaderText =
    "Bootloader version 2.08 found! At least version 2.09 is needed!";

// Checks the condition, then sleeps 5 ms between checks. It returns true as soon as the condition
// holds, even on the first check. It returns false only once the limit has passed with the
// condition still false. Tests use it for work done on the driver's own threads.
template <typename Condition> bool WaitFor(Condition condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// When shortName is null, the ShortFirmwareName value is left out of the settings entirely; ""
// writes it as an empty value. The name table relies on this difference.
std::string RegText(const std::string& dll, const char* shortName) {
    return DriverSettings(RegString("Dll", dll) +
                          (shortName ? RegString("ShortFirmwareName", shortName) : ""));
}

// The open record: device index, short name at 4, special name at 13.
Bytes OpenRecord(std::uint8_t index, const char* shortName = "", const char* special = "") {
    // Fixed 30-byte record, zero-filled: byte 0 holds the length, bytes 1 and 2 the group and
    // identifier, and the short-name field runs up to byte 12.
    Bytes record(30, 0);
    record[0] = 30;
    record[1] = TNGROUP_DRIVER;
    record[2] = TNID_OPEN;
    record[3] = index;
    // Names are copied without their terminator, and the zero fill ends any shorter name. The
    // special name is cut at 13 characters, so "abcdefghijklmnop" arrives as "abcdefghijklm", and
    // bytes 26..29 stay zero behind it.
    std::memcpy(&record[4], shortName, std::min<std::size_t>(std::strlen(shortName), 9));
    std::memcpy(&record[13], special, std::min<std::size_t>(std::strlen(special), 13));
    return record;
}

// A frame counts as a firmware RAM block when it is longer than 8 bytes, has 0x03 at position 2
// and its first byte equals its size.
bool IsRamBlock(const Bytes& frame) {
    return frame.size() > 8 && frame[2] == 0x03 && frame[0] == frame.size();
}

class DriverOpenTest : public VirtualDevice {
protected:
    // Each test gets its own folder holding the three firmware images next to the library path the
    // settings name. The default settings carry no ShortFirmwareName, and info balloons are
    // recorded.
    void SetUp() override {
        VirtualDevice::SetUp();
        // The counter keeps folder names apart within one process, where a fixture address can
        // repeat.
        static int counter = 0;
        m_home = fs::temp_directory_path() /
                 ("velarv-drvopen-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + "-" +
                  std::to_string(counter++));
        // The name can repeat across test processes; start from an empty folder.
        fs::remove_all(m_home);
        fs::create_directories(m_home);
        for (const char* name : {"vmrvcl21.h86", "VMRVK1.H86", "rvdamaged.h86"})
            fs::copy_file(Image(name), m_home / name);
        // Null leaves ShortFirmwareName unset, so the firmware name comes from the open record.
        Registry(nullptr);
        // Only notifications carrying the info flag are kept, as "title|text", under the same
        // mutex that Balloons takes.
        os::SetNotifyIconObserver(
            [this](os::NotifyIconCommand, const os::NotifyIconRecord& record, bool) {
                if (record.flags & os::kNifInfo) {
                    std::lock_guard<std::mutex> guard(m_balloonMutex);
                    m_balloons.push_back(std::string(record.infoTitle) + "|" + record.info);
                }
            });
    }
    // The driver is destroyed first, while the observer and the virtual device are still in place.
    // The folder removal takes an error_code so a leftover file cannot throw during teardown.
    void TearDown() override {
        m_driver.reset();
        os::SetNotifyIconObserver({});
        VirtualDevice::TearDown();
        std::error_code ignored;
        fs::remove_all(m_home, ignored);
    }

    // An ASSERT inside this void helper ends only the helper, not the calling test.
    void Registry(const char* shortName) {
        ASSERT_TRUE(testreg::Install(RegText((m_home / "libTnVelaRV.so").string(), shortName)));
    }
    // The driver is created on first use, so a test that resets m_driver gets a fresh one on its
    // next call.
    CDriver& Driver() {
        if (!m_driver)
            m_driver = std::make_unique<CDriver>();
        return *m_driver;
    }
    // The driver takes records from a 256-byte buffer: the record goes at the start and the rest
    // stays zero.
    std::uint16_t Write(const Bytes& record) {
        Bytes buffer(256, 0);
        std::copy(record.begin(), record.end(), buffer.begin());
        return Driver().WriteObject(buffer.data());
    }
    // The next record for the host (flow-control answer, driver records, device frames).
    std::uint16_t Read(Bytes& record) {
        Bytes buffer(256, 0);
        const std::uint16_t result = Driver().ReadObject(buffer.data());
        // On TNERR_OK the record length comes from byte 0. Any other result leaves the record
        // empty and returns that code.
        record.assign(buffer.begin(), buffer.begin() + (result == TNERR_OK ? buffer[0] : 0));
        return result;
    }
    // The text of the open's own result: the last open-result record waiting (a started
    // firmware may report before it). Fails when none or another record comes.
    std::string OpenResult() {
        std::string text = "<none>";
        Bytes record;
        for (int n = 0; Read(record) == TNERR_OK; ++n) {
            if (record.size() != TNOPEN_RESULT_LENGTH || record[2] != TNID_OPEN_RESULT) {
                ADD_FAILURE() << "not an open result";
                return "<other>";
            }
            // Checking starts at the text's own terminator. An empty text gives i = 3, so every
            // byte from 3 to the end must be zero.
            for (std::size_t i = 3 + std::strlen(reinterpret_cast<const char*>(&record[3]));
                 i < record.size(); ++i)
                EXPECT_EQ(record[i], 0) << "byte " << i << " behind the text";
            text = reinterpret_cast<const char*>(&record[3]);
        }
        EXPECT_NE(text, "<none>") << "no open result";
        return text;
    }
    // Counts RAM blocks across every frame the tap has seen, so comparing counts before and after
    // an open shows whether it downloaded.
    std::size_t RamBlocks() const {
        std::size_t n = 0;
        for (const Bytes& frame : m_tap->Frames())
            n += IsRamBlock(frame) ? 1 : 0;
        return n;
    }
    std::vector<std::string> Balloons() {
        std::lock_guard<std::mutex> guard(m_balloonMutex);
        return m_balloons;
    }
    void TouchTrace(const std::string& text = "") {
        // Creating DebugLog.txt is what makes the next open trace. The open rotates whatever the
        // file held into backup.log.
        std::ofstream(m_home / "DebugLog.txt", std::ios::binary) << text;
    }
    std::string Trace() const { return ReadWholeFile(m_home / "DebugLog.txt"); }

    fs::path m_home;
    std::unique_ptr<CDriver> m_driver;
    std::mutex m_balloonMutex;
    std::vector<std::string> m_balloons;
};

// ---- Firmware file choice -----------------------------------------------------------------

struct NameCase {
    const char* registry; // ShortFirmwareName, null: no value
    const char* shortName;
    const char* special;
    const char* file;   // the chosen file, or null for a refusal
    const char* reason; // the refusal's text
};

// Each row installs its own settings and asks a fresh channel. A valid registry value wins. A
// null, empty or over-long value falls back to the record's short name. Both empty gives the
// lower-case default. NO_FW is accepted with an empty name, and the SPECIAL rows take the special
// name unless it holds "..", a slash, a backslash or a drive colon.
TEST_F(DriverOpenTest, FirmwareNameTable) {
    const NameCase cases[] = {
        {"C1K1", "", "", "VMRVCL21.H86", nullptr},
        {"K1", "", "", "VMRVK1.H86", nullptr},
        {"CL21", "K1", "", "VMRVCL21.H86", nullptr}, // the registry wins
        {nullptr, "K1", "", "VMRVK1.H86", nullptr},
        {"", "K1", "", "VMRVK1.H86", nullptr},
        {"0123456789ABCDEF", "K1", "", "VMRVK1.H86", nullptr}, // too long counts as empty
        {nullptr, "", "", "vmrvcl21.h86", nullptr},
        {"ABCDE", "", "", nullptr, "FW-name length"},
        {nullptr, "CL210", "", nullptr, "FW-name length"},
        {"NO_FW", "", "", "", nullptr},
        {"SPECIAL", "", "myfirmwa.h86", "myfirmwa.h86", nullptr},
        {nullptr, "SPECIAL", "abcdefghijklmnop", "abcdefghijklm", nullptr},
        {"SPECIAL", "", "../x.h86", nullptr, CDriverChannel::kSpecialNameRefused},
        {"SPECIAL", "", "..", nullptr, CDriverChannel::kSpecialNameRefused},
        {"SPECIAL", "", "fw/x.h86", nullptr, CDriverChannel::kSpecialNameRefused},
        {"SPECIAL", "", "fw\\x.h86", nullptr, CDriverChannel::kSpecialNameRefused},
        {"SPECIAL", "", "c:x.h86", nullptr, CDriverChannel::kSpecialNameRefused},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(std::string(c.registry ? c.registry : "(none)") + " / " + c.shortName + " / " +
                     c.special);
        Registry(c.registry);
        CDriver driver;
        CDriverChannel channel(driver);
        const Bytes record = OpenRecord(0, c.shortName, c.special);
        // Room for 13 characters plus a terminator. The 'x' fill makes a missing terminator show
        // up in EXPECT_STREQ.
        char out[14];
        std::memset(out, 'x', sizeof out);
        char reason[81] = {};
        // The two pointers address the record fields at 4 and 13, exactly as an open record
        // carries them.
        const bool chosen = channel.SelectFirmwareName(out, &record[4], &record[13], reason);
        // The NO_FW row counts as chosen even though its name is empty.
        EXPECT_EQ(chosen, c.file != nullptr);
        if (c.file)
            EXPECT_STREQ(out, c.file);
        else
            EXPECT_STREQ(reason, c.reason);
    }
}

TEST_F(DriverOpenTest, DeviceFlagIsZeroOnlyForTheTwoKnownHosts) {
    // Of the three paths, only this one gives 1.
    EXPECT_EQ(CDriverChannel::DeviceFlag("C:\\Program Files\\Tarnic\\"), 1u);
    EXPECT_EQ(CDriverChannel::DeviceFlag("C:\\QVD\\bin\\"), 0u);
    EXPECT_EQ(CDriverChannel::DeviceFlag("/opt/RuRoDe/"), 0u);
}

// ---- Open ---------------------------------------------------------------------------------

// The whole road: bootloader found, firmware loaded and started, receive thread, transmit
// channel, then the close with its stop record.
TEST_F(DriverOpenTest, OpenLoadsTheRuntimeFirmwareAndCloseStopsTheChannel) {
    // The trace file is created first so this open writes the trace checked at the end.
    TouchTrace();
    // The write itself only reports acceptance; the open's outcome arrives as a record, and empty
    // text means success.
    ASSERT_EQ(Write(OpenRecord(0)), TNERR_OK);
    EXPECT_EQ(OpenResult(), "");
    EXPECT_TRUE(Driver().Opened().load());
    EXPECT_EQ(Model().Runs(), simfw::Running::DriverRuntime);
    EXPECT_GT(RamBlocks(), 0u);
    // The pause is recorded by the sleep hook rather than slept.
    EXPECT_TRUE(Slept(100)) << "the pause before the second GetHwSwInfo";
    // The interface start is sent from the transmit channel's own thread, so it is polled for.
    EXPECT_TRUE(WaitFor([&] { return Model().InterfaceStarted(); }, 10s))
        << "the transmit channel sends the interface start";

    // A K-line request through the channel comes back as the vehicle's answer.
    ASSERT_EQ(Write({0x06, 0xF0, 0x2A, 0x00, 0x10, 0x89}), TNERR_OK);
    Bytes record;
    // The answer arrives through the receive thread, so reads are retried until one succeeds.
    ASSERT_TRUE(WaitFor([&] { return Read(record) == TNERR_OK; }, 10s));
    EXPECT_EQ(record[1], 0xF0);
    // The answer keeps group 0xF0 and carries identifier 0x2B in reply to the request's 0x2A.
    EXPECT_EQ(record[2], 0x2B);

    EXPECT_EQ(m_tap->CountFrames(kChannelStop), 0u);
    // The close record: it must send exactly one stop frame, release the device and remove the
    // notifier window.
    ASSERT_EQ(Write({0x03, 0x00, 0x04}), TNERR_OK);
    EXPECT_FALSE(Driver().Opened().load());
    EXPECT_EQ(m_tap->CountFrames(kChannelStop), 1u);
    EXPECT_FALSE(Driver().Channel().Device().IsOpen());
    EXPECT_FALSE(Driver().Channel().Notifier().HasWindow());
    // After the close, data writes are refused with TNERR_CHANNEL_OPEN.
    EXPECT_EQ(Write({0x05, 0xF0, 0x2A, 0x00, 0x10}), TNERR_CHANNEL_OPEN);

    const std::string trace = Trace();
    // The trace starts with the library's file name. Lines end in CRLF, and the close block ends
    // with an empty line.
    EXPECT_EQ(trace.rfind("libTnVelaRV.so -- ", 0), 0u) << trace.substr(0, 80);
    for (const char* line :
         {" +++++ DriverOpen\r\n", " FW name - from registry:'' - from DriverOpen:''\r\n",
          " FW name:'' -> use:'vmrvcl21.h86'\r\n", " +++++ Open device 0x1\r\n",
          " ----- Open device successful\r\n", " +++++ Firmware Download\r\n",
          " ----- Firmware downloaded address range: 0x00010000..0x00013000\r\n",
          " +++++ DriverClose\r\n", " ----- DriverClose\r\n\r\n"})
        EXPECT_NE(trace.find(line), std::string::npos) << line;
    EXPECT_EQ(trace.find("Driver not opened"), std::string::npos);
}

// The second open finds the runtime firmware still running from the first download, so the
// RAM-block count stays where it was after the first close.
TEST_F(DriverOpenTest, RunningRuntimeFirmwareIsNotLoadedAgain) {
    ASSERT_EQ(Write(OpenRecord(0)), TNERR_OK);
    ASSERT_EQ(OpenResult(), "");
    ASSERT_EQ(Write({0x03, 0x00, 0x04}), TNERR_OK);
    const std::size_t blocks = RamBlocks();

    ASSERT_EQ(Write(OpenRecord(0)), TNERR_OK);
    EXPECT_EQ(OpenResult(), "");
    EXPECT_TRUE(Driver().Opened().load());
    EXPECT_EQ(RamBlocks(), blocks);
}

// The registry names VMRVCL21.H86; the file is vmrvcl21.h86 (names differ only in case).
TEST_F(DriverOpenTest, FirmwareFileIsFoundWhateverTheCaseOfItsName) {
    // The registry gives "C1K1", which chooses the upper-case name even though only the lower-case
    // file exists. The open still succeeds, and FirmwareName keeps the registry's case.
    Registry("C1K1");
    ASSERT_EQ(Write(OpenRecord(0)), TNERR_OK);
    EXPECT_EQ(OpenResult(), "");
    EXPECT_TRUE(Driver().Opened().load());
    EXPECT_STREQ(Driver().Channel().FirmwareName(), "VMRVCL21.H86");
    EXPECT_EQ(Model().Runs(), simfw::Running::DriverRuntime);
}

struct BootloaderCase {
    std::uint16_t version;
    bool opens;
};

TEST_F(DriverOpenTest, BootloaderOlderThan209IsRefusedWithTextAndBalloon) {
    // Version 0x0209 opens and 0x0208 is refused. Each pass resets the driver and plugs a device
    // with new flash, so the passes do not share state.
    for (const BootloaderCase c : {BootloaderCase{0x0209, true}, BootloaderCase{0x0208, false}}) {
        SCOPED_TRACE(c.version);
        m_driver.reset();
        simfw::Settings settings;
        settings.initialFlash = simfw::FactoryFlash(c.version);
        Plug(settings);
        const std::size_t balloonsBefore = Balloons().size();

        ASSERT_EQ(Write(OpenRecord(0)), TNERR_OK);
        const std::string result = OpenResult();
        EXPECT_EQ(Driver().Opened().load(), c.opens);
        if (c.opens) {
            EXPECT_EQ(result, "");
            EXPECT_GT(RamBlocks(), 0u);
            // A successful open has no 10 s pause.
            EXPECT_FALSE(Slept(10000));
            continue;
        }
        EXPECT_EQ(result, kOldBootloaderText);
        EXPECT_EQ(RamBlocks(), 0u);
        // Only the refusal pauses 10 s, through the sleep hook, so the test does not really wait.
        EXPECT_TRUE(Slept(10000)) << "the open waits while the balloon shows";
        const std::vector<std::string> balloons = Balloons();
        // Counted from before this pass, so exactly one balloon belongs to this refusal.
        ASSERT_EQ(balloons.size(), balloonsBefore + 1);
        EXPECT_EQ(balloons.back(),
                  "Vela RV|You have to update Bootloader firmware.\n\nBootloader version 2.08 "
                  "found!\nAt least version 2.09 is needed!\n\nPlease start the Booloader "
                  "Update Tool from your Windows Start Menu entry Norda Tarnic Vela RV");
        EXPECT_FALSE(Driver().Channel().Notifier().HasWindow())
            << "the close took the notifier away";
        EXPECT_FALSE(Driver().Channel().Device().IsOpen());
    }
}

struct FailureCase {
    const char* registry;
    const char* special;
    const char* text;
};

// Each row must fail with its text and leave everything released: no open, no device, no notifier,
// refused writes and nothing to read. NO_FW and the missing VMRVAB.H86 give the same access text,
// while the damaged image downloads but does not run.
TEST_F(DriverOpenTest, FailedDownloadsReleaseTheDeviceAndReportWhy) {
    const FailureCase cases[] = {
        {"NO_FW", "", "Access to board is not possible"},
        {"AB", "", "Access to board is not possible"}, // VMRVAB.H86 does not exist
        {"SPECIAL", "rvdamaged.h86", "Firmware download o.k. - but it is not running"},
        {"SPECIAL", "../vmrvcl21.h86", CDriverChannel::kSpecialNameRefused},
        {"ABCDE", "", "FW-name length"},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.registry);
        Registry(c.registry);
        ASSERT_EQ(Write(OpenRecord(0, "", c.special)), TNERR_OK);
        EXPECT_EQ(OpenResult(), c.text);
        EXPECT_FALSE(Driver().Opened().load());
        EXPECT_FALSE(Driver().Channel().Device().IsOpen());
        EXPECT_FALSE(Driver().Channel().Notifier().HasWindow());
        EXPECT_EQ(Write({0x05, 0xF0, 0x2A, 0x00, 0x10}), TNERR_CHANNEL_OPEN);
        Bytes record;
        EXPECT_EQ(Read(record), TNERR_NO_OBJECT);
    }
    // No row ever reached an opened channel, so no stop frame was sent in any of them.
    EXPECT_EQ(m_tap->CountFrames(kChannelStop), 0u);
}

TEST_F(DriverOpenTest, NoDeviceAtTheIndex) {
    // Only one device is plugged, at index 0, so index 1 fails before any frame goes out. The
    // driver still records the index it was asked for.
    ASSERT_EQ(Write(OpenRecord(1)), TNERR_OK);
    EXPECT_EQ(OpenResult(), "open failed, no VMRV device attached !?");
    EXPECT_FALSE(Driver().Opened().load());
    EXPECT_EQ(Driver().DeviceIndex(), 1);
    EXPECT_FALSE(Driver().Channel().Notifier().HasWindow());
    EXPECT_TRUE(m_tap->Frames().empty());
}

TEST_F(DriverOpenTest, MissingDllValueOpensNothingAndPostsNothing) {
    // Without a Dll value the open is accepted but posts no result and touches no device.
    ASSERT_TRUE(testreg::Install(DriverSettings(RegString("Other", "x"))));
    ASSERT_EQ(Write(OpenRecord(0)), TNERR_OK);
    Bytes record;
    EXPECT_EQ(Read(record), TNERR_NO_OBJECT);
    EXPECT_FALSE(Driver().Opened().load());
    EXPECT_TRUE(m_tap->Frames().empty());
}

TEST_F(DriverOpenTest, CloseWithoutOpenWritesNothing) {
    // Two closes without an open are both accepted and send nothing.
    ASSERT_EQ(Write({0x03, 0x00, 0x04}), TNERR_OK);
    ASSERT_EQ(Write({0x03, 0x00, 0x04}), TNERR_OK);
    EXPECT_TRUE(m_tap->Frames().empty());
    Bytes record;
    EXPECT_EQ(Read(record), TNERR_NO_OBJECT);
}

// The device is open but the transmit channel cannot be set up: 4, one trace line, and the
// device stays held until the close record.
TEST_F(DriverOpenTest, FailedChannelSetUpRefusesTheOpenWithFour) {
    // The large TX Wait Trigger value makes the transmit set-up fail after the device has opened.
    ASSERT_TRUE(testreg::Install(RegText((m_home / "libTnVelaRV.so").string(), nullptr) +
                                 "\"TX Wait Trigger\"=dword:7fffffff\r\n"));
    TouchTrace();
    // Here the write itself returns TNERR_CHANNEL_OPEN, yet an empty open result is still posted.
    ASSERT_EQ(Write(OpenRecord(0)), TNERR_CHANNEL_OPEN);
    EXPECT_EQ(OpenResult(), "");
    EXPECT_FALSE(Driver().Opened().load());
    // The device stays held until the close record below releases it.
    EXPECT_TRUE(Driver().Channel().Device().IsOpen());
    EXPECT_EQ(Write({0x06, 0xF0, 0x2A, 0x00, 0x10, 0x89}), TNERR_CHANNEL_OPEN);

    ASSERT_EQ(Write({0x03, 0x00, 0x04}), TNERR_OK);
    EXPECT_FALSE(Driver().Channel().Device().IsOpen());
    // One open writes at most one failure line: the set-up's, unless the version's came first.
    const std::string trace = Trace();
    // Either outcome is accepted. If the version line is present, the set-up line must be absent;
    // otherwise the set-up line must be there. The total "#####" count differs by one between the
    // two cases.
    const bool noVersion = trace.find("##### Couldn't read DLL Version!!!") != std::string::npos;
    EXPECT_EQ(trace.find(" ##### SetupInterFrameTime() failed!!!\r\n") != std::string::npos,
              !noVersion);
    EXPECT_EQ(CountOf(trace, "#####"), noVersion ? 1u : 2u);
    EXPECT_EQ(trace.find("Driver not opened"), std::string::npos);
}

// ---- Removal ------------------------------------------------------------------------------

TEST_F(DriverOpenTest, RemovalPostsDeviceRemovedExactlyOnce) {
    TouchTrace();
    ASSERT_EQ(Write(OpenRecord(0)), TNERR_OK);
    ASSERT_EQ(OpenResult(), "");
    ASSERT_TRUE(WaitFor([&] { return Model().InterfaceStarted(); }, 10s));

    // The unplug comes while the channel is open and the interface has started.
    ASSERT_TRUE(m_bus->Unplug(kSerial));
    // A host reads until the channel is reported closed (4); the removal record comes first.
    std::vector<Bytes> records;
    Bytes record;
    // Collects every record read until the channel reports closed. The trace is printed if that
    // never happens within 10 s.
    ASSERT_TRUE(WaitFor(
        [&] {
            const std::uint16_t result = Read(record);
            if (result == TNERR_OK)
                records.push_back(record);
            return result == TNERR_CHANNEL_OPEN;
        },
        10s))
        << Trace();
    // The removal record: length 17, group 0x02, identifier 0xFF, then "device removed" with no
    // terminator.
    EXPECT_EQ(records, (std::vector<Bytes>{{17, 0x02, 0xFF, 'd', 'e', 'v', 'i', 'c', 'e', ' ', 'r',
                                            'e', 'm', 'o', 'v', 'e', 'd'}}));
    // Both ways of noticing (the receive thread's read and the handle notification) have
    // had their chance.
    m_bus->FlushNotifications();
    // The receive thread reaches state 0 once both removal paths have run.
    ASSERT_TRUE(WaitFor([&] { return Driver().RxChannel().State() == 0; }, 10s));
    // A transfer failing afterwards changes nothing.
    std::uint8_t scratch[16];
    // A read on the removed device returns no bytes and must not post another removal.
    EXPECT_EQ(Driver().Channel().Device().ReadBlock(scratch, sizeof scratch), 0u);
    EXPECT_EQ(Read(record), TNERR_CHANNEL_OPEN);
    EXPECT_EQ(Write({0x05, 0xF0, 0x2A, 0x00, 0x10}), TNERR_CHANNEL_OPEN);
    EXPECT_FALSE(Driver().Channel().Device().IsOpen());
    EXPECT_EQ(m_tap->CountFrames(kChannelStop), 0u) << "no stop record to a removed device";
    // Both the receive thread and the handle notification see the removal, yet the trace line
    // appears once.
    EXPECT_EQ(CountOf(ReadWholeFile(m_home / "DebugLog.txt"),
                      "### device removed - generate global error object!!!"),
              1u);

    // The close record clears the removal; the next open starts afresh.
    ASSERT_EQ(Write({0x03, 0x00, 0x04}), TNERR_OK);
    // The close clears the removal flag, so the reads that follow answer TNERR_NO_OBJECT instead
    // of TNERR_CHANNEL_OPEN.
    EXPECT_FALSE(Driver().Removed().load());
    EXPECT_EQ(Read(record), TNERR_NO_OBJECT);
}

// The device goes during the firmware download, while the trace is suspended: the failed
// open releases the trace like everything else, and the download's end does not bring it back.
TEST_F(DriverOpenTest, RemovalDuringTheDownloadReleasesTheTrace) {
    TouchTrace();
    // The device vanishes after its sixth frame, which lands inside the download, as the RAM-block
    // count confirms.
    Model().UnplugAfterFrames(6);
    ASSERT_EQ(Write(OpenRecord(0)), TNERR_OK);
    EXPECT_FALSE(Driver().Opened().load());
    EXPECT_GT(RamBlocks(), 0u) << "the device went during the download";
    // The trace that the download suspended must stay off after the failed open released it.
    EXPECT_FALSE(TraceIsOn()) << "the trace was brought back after the release";
    EXPECT_FALSE(Driver().Channel().Device().IsOpen());
    EXPECT_FALSE(Driver().Channel().Notifier().HasWindow());
    const std::string trace = Trace();
    EXPECT_NE(trace.find("+++++ Firmware Download"), std::string::npos) << trace;
}

// ---- Trace --------------------------------------------------------------------------------

TEST_F(DriverOpenTest, EveryOpenRotatesAnExistingTrace) {
    // Without DebugLog.txt, an open and close write neither a trace nor a backup.
    ASSERT_EQ(Write(OpenRecord(0)), TNERR_OK);
    ASSERT_EQ(OpenResult(), "");
    ASSERT_EQ(Write({0x03, 0x00, 0x04}), TNERR_OK);
    EXPECT_FALSE(fs::exists(m_home / "DebugLog.txt")) << "no trace unless the file exists";
    EXPECT_FALSE(fs::exists(m_home / "backup.log"));

    // An existing file is moved to backup.log by the open, which then starts a new trace.
    TouchTrace("earlier run\n");
    ASSERT_EQ(Write(OpenRecord(0)), TNERR_OK);
    ASSERT_EQ(OpenResult(), "");
    ASSERT_EQ(Write({0x03, 0x00, 0x04}), TNERR_OK);
    EXPECT_EQ(ReadWholeFile(m_home / "backup.log"), "earlier run\n");
    const std::string first = Trace();
    EXPECT_NE(first.find("+++++ DriverOpen"), std::string::npos);

    ASSERT_EQ(Write(OpenRecord(0)), TNERR_OK);
    ASSERT_EQ(OpenResult(), "");
    // The third open rotates the second run's trace into backup.log, replacing the earlier backup.
    EXPECT_EQ(ReadWholeFile(m_home / "backup.log"), first);
}

} // namespace
