// The built TnVelaRV library, loaded like the Tarnic host program loads it, against the
// simulator's server: open a device in its bootloader (the runtime firmware is loaded on the
// way), exchange records with the virtual vehicle, close, unload. On Linux the server is a
// velarv-sim daemon process on a Unix socket; on Windows it runs in this process on loopback
// TCP. Unloading ends every thread the library started (on Windows it runs under the loader
// lock, where a thread cannot end), so a hang in it stops this test. The server's side per
// system is in device_server_{posix,win32}.cpp.
#include "device_server.h"
#include "driver_settings.h"
#include "registry_fixture.h"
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
    EXPECT_EQ(Write({0x06, 0xF0, 0x2A, 0x00, 0x10, 0x89}), TNERR_CHANNEL_OPEN);

    const std::string text = Trace();
    EXPECT_NE(text.find("----- Firmware downloaded address range: 0x00010000..0x00013000"),
              std::string::npos);
    EXPECT_NE(text.find("##### DLL Version 2.1.2.2"), std::string::npos);
}

// A host that unloads the library with the channel open: the unload closes the channel (the
// device gets its stop record and is free again), and a fresh load opens it afresh.
TEST_F(DaemonTest, UnloadClosesAnOpenChannel) {
    ASSERT_EQ(Write(OpenRecord()), TNERR_OK);
    ASSERT_EQ(Await(TNGROUP_DRIVER, TNID_OPEN_RESULT).size(), TNOPEN_RESULT_LENGTH);
    Unload();
    const std::string text = Trace();
    EXPECT_NE(text.find(" tx: 04 03 0a 00\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" ----- DriverClose\r\n"), std::string::npos) << text;

    Load();
    ASSERT_EQ(Write(OpenRecord()), TNERR_OK);
    const Bytes result = Await(TNGROUP_DRIVER, TNID_OPEN_RESULT);
    ASSERT_EQ(result.size(), TNOPEN_RESULT_LENGTH);
    EXPECT_STREQ(reinterpret_cast<const char*>(&result[3]), "");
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

} // namespace
