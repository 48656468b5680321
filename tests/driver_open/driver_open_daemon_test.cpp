// The built TnVelaRV library, loaded like the Tarnic host program loads it, against the
// simulator's server: open a device in its bootloader (the runtime firmware is loaded on the
// way), exchange records with the virtual vehicle, close, unload. On Linux the server is a
// velarv-sim daemon process on a Unix socket; on Windows it runs in this process on loopback
// TCP. A channel left open keeps the library loaded (its threads hold it), so each case
// closes before it unloads. The server's side per system is in device_server_{posix,win32}.cpp.
#include "device_server.h"
#include "driver_settings.h"
#include "registry_fixture.h"
#include "sim_server.h"
#include "tnvelarv/tnobject.h"

#include "os/event.h"
#include "os/library.h"
#include "os/module.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The library is found beside the test program.
std::string LibraryPath() {
    return os::ModuleDirectory() + VELARV_DRIVER_FILE;
}

class DaemonTest : public ::testing::Test {
protected:
    // More registry lines for the driver's key.
    virtual std::string ExtraSettings() const { return {}; }

    void SetUp() override {
        m_dir = fs::temp_directory_path() / ("velarv-drvopen-d-" + std::to_string(ProcessId()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        fs::copy_file(fs::path(VELARV_FIRMWARE_DIR) / "vmrvcl21.h86", m_dir / "vmrvcl21.h86");
        std::ofstream(m_dir / "DebugLog.txt");
        ASSERT_TRUE(testreg::Install(DriverSettings(
            RegString("Dll", (m_dir / VELARV_DRIVER_FILE).string()) + ExtraSettings())));

        std::string address;
        ASSERT_TRUE(m_server.Start(m_dir, address)) << "the simulator did not start";
        SetBusAddress(address);
        Load();
    }
    void TearDown() override {
        if (m_write)
            Write({0x03, 0x00, TNID_CLOSE});
        Unload();
        m_server.Stop();
        SetBusAddress("");
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    void Load() {
        m_library = os::SharedLibrary::Load(LibraryPath());
        ASSERT_TRUE(m_library.IsLoaded()) << LibraryPath() << ": " << m_library.Error();
        m_read = reinterpret_cast<PFN_TNRDOBJECT>(m_library.Symbol("TNRDOBJECT"));
        m_setEvent = reinterpret_cast<PFN_TNSETEVENT>(m_library.Symbol("TNSETEVENT"));
        m_write = reinterpret_cast<PFN_TNWROBJECT>(m_library.Symbol("TNWROBJECT"));
        ASSERT_TRUE(m_read && m_setEvent && m_write);
        m_setEvent(reinterpret_cast<void*>(m_event.Handle()));
    }
    void Unload() {
        if (m_setEvent)
            m_setEvent(nullptr);
        m_read = nullptr;
        m_setEvent = nullptr;
        m_write = nullptr;
        m_library.Unload();
    }

    std::uint16_t Write(const Bytes& bytes) {
        TNOBJECT record{};
        std::memcpy(&record, bytes.data(), bytes.size());
        return m_write(&record);
    }
    // The next record with this group and identifier, skipping others; empty after 10 s.
    Bytes Await(std::uint8_t group, std::uint8_t identifier) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < end) {
            TNOBJECT buffer{};
            if (m_read(&buffer) != TNERR_OK) {
                m_event.Wait(100);
                continue;
            }
            if (buffer.group == group && buffer.identifier == identifier) {
                const auto* bytes = reinterpret_cast<const std::uint8_t*>(&buffer);
                return Bytes(bytes, bytes + buffer.length);
            }
        }
        return {};
    }

    // A fresh server and device. Under Wine, the Wine server at times keeps a socket of an
    // ended process open, and with it that host's hold on the device, until the simulator's
    // server ends; a real device is free once its host has ended.
    void RestartServer() {
        m_server.Stop();
        std::string address;
        ASSERT_TRUE(m_server.Start(m_dir, address)) << "the simulator did not start";
        SetBusAddress(address);
    }

    std::string Trace() const { return ReadWholeFile(m_dir / "DebugLog.txt"); }
    static Bytes OpenRecord() {
        Bytes open(30, 0);
        open[0] = 30;
        open[2] = TNID_OPEN;
        return open;
    }

    fs::path m_dir;
    DeviceServer m_server;
    os::Event m_event{os::Event::Mode::AutoReset};
    os::SharedLibrary m_library;
    PFN_TNRDOBJECT m_read = nullptr;
    PFN_TNSETEVENT m_setEvent = nullptr;
    PFN_TNWROBJECT m_write = nullptr;
};

TEST_F(DaemonTest, OpenLoadsTheFirmwareAndRecordsReachTheVehicle) {
    const int threads = passthrutest::LibraryThreadCount();
    ASSERT_EQ(Write(OpenRecord()), TNERR_OK);
    const Bytes result = Await(TNGROUP_DRIVER, TNID_OPEN_RESULT);
    ASSERT_EQ(result.size(), TNOPEN_RESULT_LENGTH);
    EXPECT_STREQ(reinterpret_cast<const char*>(&result[3]), "") << Trace();

    // K-line: StartDiagnosticSession 10 89, answered positively with 50 89.
    ASSERT_EQ(Write({0x06, 0xF0, 0x2A, 0x00, 0x10, 0x89}), TNERR_OK);
    const Bytes kline = Await(0xF0, 0x2B);
    ASSERT_GE(kline.size(), 16u);
    EXPECT_EQ(kline[9], 2) << "two bytes received";
    EXPECT_EQ(kline[12], 0x50);
    EXPECT_EQ(kline[15], 0x89);

    // CAN: a single frame to 0x7E0, answered from 0x7E8.
    ASSERT_EQ(Write({0x11, 0xF1, 0x20, 0x00, 0xE0, 0x07, 0x00, 0x00, 0x08, 0x02, 0x3E, 0x00, 0x00,
                     0x00, 0x00, 0x00, 0x00}),
              TNERR_OK);
    const Bytes can = Await(0xF1, 0x21);
    ASSERT_EQ(can.size(), 17u);
    EXPECT_EQ(can[4], 0xE8);
    EXPECT_EQ(can[5], 0x07);
    EXPECT_EQ(can[10], 0x7E);

    EXPECT_EQ(Write({0x03, 0x00, 0x04}), TNERR_OK);
    // The close has ended every thread of the channel.
    EXPECT_EQ(passthrutest::LibraryThreadCount(), threads);
    EXPECT_EQ(Write({0x06, 0xF0, 0x2A, 0x00, 0x10, 0x89}), TNERR_CHANNEL_OPEN);

    const std::string text = Trace();
    EXPECT_NE(text.find("----- Firmware downloaded address range: 0x00010000..0x00013000"),
              std::string::npos);
    EXPECT_NE(text.find("##### DLL Version 2.1.2.2"), std::string::npos);
}

// A host that unloads the library with the channel open: the session and the library stay
// (nothing is torn down under the unload), and the library loaded again still has it: its
// next open closes that channel first (the device gets its stop record) and opens afresh.
TEST_F(DaemonTest, UnloadWithTheChannelOpenKeepsItUntilTheNextOpen) {
    ASSERT_EQ(Write(OpenRecord()), TNERR_OK);
    ASSERT_EQ(Await(TNGROUP_DRIVER, TNID_OPEN_RESULT).size(), TNOPEN_RESULT_LENGTH);
    Unload();
    std::string text = Trace();
    EXPECT_EQ(text.find(" tx: 04 03 0a 00\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find(" ----- DriverClose\r\n"), std::string::npos) << text;

    Load();
    // Still open: a record goes through without a new open.
    ASSERT_EQ(Write({0x06, 0xF0, 0x2A, 0x00, 0x10, 0x89}), TNERR_OK);
    EXPECT_FALSE(Await(0xF0, 0x2B).empty());
    ASSERT_EQ(Write(OpenRecord()), TNERR_OK);
    const Bytes result = Await(TNGROUP_DRIVER, TNID_OPEN_RESULT);
    ASSERT_EQ(result.size(), TNOPEN_RESULT_LENGTH);
    EXPECT_STREQ(reinterpret_cast<const char*>(&result[3]), "");
    // The new open's trace put the old one aside.
    text = ReadWholeFile(m_dir / "backup.log");
    EXPECT_NE(text.find(" tx: 04 03 0a 00\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" ----- DriverClose\r\n"), std::string::npos) << text;
    ASSERT_EQ(Write({0x06, 0xF0, 0x2A, 0x00, 0x10, 0x89}), TNERR_OK);
    EXPECT_FALSE(Await(0xF0, 0x2B).empty());
}

// A wait trigger beyond the ring makes the transmit set-up fail after a good device open.
class DaemonSetUpFailureTest : public DaemonTest {
protected:
    std::string ExtraSettings() const override { return "\"TX Wait Trigger\"=dword:7fffffff\n"; }
};

TEST_F(DaemonSetUpFailureTest, OpenIsRefusedWithFourAndOneFailureLine) {
    ASSERT_EQ(Write(OpenRecord()), TNERR_CHANNEL_OPEN) << Trace();
    const Bytes result = Await(TNGROUP_DRIVER, TNID_OPEN_RESULT);
    ASSERT_EQ(result.size(), TNOPEN_RESULT_LENGTH);
    EXPECT_STREQ(reinterpret_cast<const char*>(&result[3]), "");
    EXPECT_EQ(Write({0x06, 0xF0, 0x2A, 0x00, 0x10, 0x89}), TNERR_CHANNEL_OPEN);
    EXPECT_EQ(Write({0x03, 0x00, 0x04}), TNERR_OK);

    const std::string text = Trace();
    EXPECT_NE(text.find("##### DLL Version 2.1.2.2\r\n"), std::string::npos);
    EXPECT_NE(text.find(" ##### SetupInterFrameTime() failed!!!\r\n"), std::string::npos);
    EXPECT_EQ(text.find("SetupFlowControl"), std::string::npos);
    EXPECT_EQ(text.find("Driver not opened"), std::string::npos);
}

// A forked child of a host that used the library ends: it has none of its parent's threads
// and waits for none, with the channel open and after a close.
TEST_F(DaemonTest, AForkedChildEnds) {
    GTEST_FLAG_SET(death_test_style, "fast");
    ASSERT_EQ(Write(OpenRecord()), TNERR_OK);
    ASSERT_EQ(Await(TNGROUP_DRIVER, TNID_OPEN_RESULT).size(), TNOPEN_RESULT_LENGTH);
    EXPECT_EXIT(std::exit(0), ::testing::ExitedWithCode(0), "") << "channel open";
    ASSERT_EQ(Write({0x03, 0x00, TNID_CLOSE}), TNERR_OK);
    EXPECT_EXIT(std::exit(0), ::testing::ExitedWithCode(0), "") << "channel closed";
}

// A host that ends with the channel open, while another of its threads is inside the open,
// or after unloading the library with the channel open, ends about as fast as one that
// closed first: nothing at exit waits for the device or for a thread (driver_exit_host). The
// bound leaves room for a loaded machine; the faults it catches took 7 s and forever.
TEST_F(DaemonTest, AHostEndsAsFastWithTheChannelOpen) {
    constexpr long long kSlowerBoundMs = 2000;
    const std::string host = os::ModuleDirectory() + VELARV_EXIT_HOST_FILE;
    long long baselineMs = -1;
    for (const char* mode : {"closed", "open", "inside-open", "unload-open"}) {
        SCOPED_TRACE(mode);
        RestartServer();
        const fs::path mark = m_dir / "ended";
        fs::remove(mark);
        passthrutest::ChildProcess child;
        ASSERT_TRUE(child.Start(host, {LibraryPath(), mark.string(), mode})) << host;
        int status = -1;
        bool ended = false;
        const auto setUpEnd = std::chrono::steady_clock::now() + 60s;
        while (!fs::exists(mark) && !ended && std::chrono::steady_clock::now() < setUpEnd)
            ended = child.Wait(5, status);
        ASSERT_TRUE(fs::exists(mark))
            << "the host did not get to its end, status " << status << "\n" << Trace();
        const auto marked = std::chrono::steady_clock::now();
        if (!ended)
            ended = child.Wait(30000, status);
        const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - marked)
                                 .count();
        if (!ended)
            child.Kill();
        ASSERT_TRUE(ended) << "still running 30 s after its end";
        EXPECT_EQ(status, 0);
        std::printf("%s: ended %lld ms after its end\n", mode, ms);
        if (baselineMs < 0)
            baselineMs = ms;
        else
            EXPECT_LE(ms, baselineMs + kSlowerBoundMs) << "the baseline took " << baselineMs;
    }
    // The library here still opens after the hosts' ends.
    RestartServer();
    ASSERT_EQ(Write(OpenRecord()), TNERR_OK);
    const Bytes result = Await(TNGROUP_DRIVER, TNID_OPEN_RESULT);
    ASSERT_EQ(result.size(), TNOPEN_RESULT_LENGTH);
    EXPECT_STREQ(reinterpret_cast<const char*>(&result[3]), "") << Trace();
}

} // namespace
