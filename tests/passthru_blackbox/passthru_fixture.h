// The fixture of the llusbrv black-box tests: the built library loaded by path with its
// exports taken by name, against a simulator with one device per path through the bring-up.
#pragma once

#include "llusbrv/llusbrv.h"
#include "registry_fixture.h"
#include "sim_server.h"

#include "os/event.h"
#include "os/library.h"
#include "os/module.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace passthrutest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

inline constexpr char kKey[] = "Software\\Velmar Test\\PassThru";

// Devices of the simulator, one per path through the bring-up.
inline const std::vector<std::string> kDevices = {
    "serial=000512",                         // bootloader, installer, no firmware
    "serial=000124,pid=0x0C",                // only the IP variant
    "serial=000127,app=01.04,run=app",       // PassThru runtime 01.04 running
    "serial=000128,app=01.05,run=app",       // PassThru runtime 01.05 running
    "serial=000129,app=01.05,run=app",       // the same, for a second connection
    // The same again, one set per host that ends with its connections open: the simulator
    // learns of an ended host when its connection's end arrives, which may come after the
    // host's end and the next host's Init.
    "serial=000130,app=01.05,run=app",
    "serial=000131,app=01.05,run=app",
    "serial=000132,app=01.05,run=app",
    "serial=000777,gen=1,app=01.05,run=app", // only on the generation-1 driver
};

inline std::string RegText(const std::string& text) {
    std::string out;
    for (char c : text)
        out += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return out;
}

inline std::uint32_t Le(const std::uint8_t* p, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

class PassThruLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() /
                ("velarv-ptbb-" + std::to_string(passthrutest::ProcessId()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        m_firmware = (fs::path(VELARV_FIRMWARE_DIR) / "rvpt0105.bin").string();
        ASSERT_TRUE(fs::exists(m_firmware)) << m_firmware;
        std::string address;
        ASSERT_TRUE(m_server.Start(m_dir, kDevices, address)) << "the simulator did not start";
        SetEnvironment("VELARV_DEVICE_BUS", address);
        SetEnvironment("VELARV_PASSTHRU_TRACE", (m_dir / "trace.txt").string());

        const std::string path = os::ModuleDirectory() + VELARV_LLUSBRV_FILE;
        m_library = os::SharedLibrary::Load(path);
        ASSERT_TRUE(m_library.IsLoaded()) << path << ": " << m_library.Error();
        Resolve("Init", m_init);
        Resolve("Deinit", m_deinit);
        Resolve("Write", m_write);
        Resolve("Read", m_read);
        Resolve("GetEvent", m_getEvent);
        Resolve("GetOccupiedTxBuffer", m_occupiedTxBuffer);
        Resolve("GetRxStatus", m_rxStatus);
        Resolve("GetFirmwareFileVersion", m_firmwareFileVersion);
        Resolve("GetHwSwInfo", m_hwSwInfo);
        Resolve("ShowBalloon", m_showBalloon);
        Settings(9, m_firmware);
    }
    void TearDown() override {
        m_library.Unload();
        m_server.Stop();
        SetEnvironment("VELARV_DEVICE_BUS", "");
        SetEnvironment("VELARV_PASSTHRU_TRACE", "");
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    template <typename T> void Resolve(const char* name, T& out) {
        out = reinterpret_cast<T>(m_library.Symbol(name));
        ASSERT_NE(out, nullptr) << name;
    }

    void Settings(std::uint32_t deviceId, const std::string& firmware) {
        char id[16];
        std::snprintf(id, sizeof id, "%08x", deviceId);
        const std::string key = std::string("[HKEY_LOCAL_MACHINE\\") + kKey;
        ASSERT_TRUE(testreg::Install(
            "REGEDIT4\r\n\r\n" + key + "]\r\n\r\n" + key + "\\Parameter]\r\n\"Firmware\"=\"" +
            RegText(firmware) + "\"\r\n\"BC\"=\"500000\"\r\n\"USB Device\"=dword:" + id + "\r\n"));
    }

    std::string Trace() const {
        std::ifstream file(m_dir / "trace.txt", std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    Bytes Record(std::uint32_t id) {
        Bytes record(LLUSBRV_HWSWINFO_SIZE, 0xEE);
        m_hwSwInfo(id, record.data());
        return record;
    }

    // Reads until `count` bytes came or 5 s passed, waiting on the connection's event.
    Bytes ReadBlock(std::uint32_t id, std::size_t count) {
        const os::EventRef event(reinterpret_cast<os::NativeHandle>(m_getEvent(id)));
        Bytes got;
        std::uint8_t buffer[512];
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (got.size() < count && std::chrono::steady_clock::now() < end) {
            const std::uint32_t n = m_read(id, buffer, sizeof buffer);
            got.insert(got.end(), buffer, buffer + n);
            if (n == 0)
                event.Wait(50);
        }
        return got;
    }

    // A block written comes back whole through the loopback and signals the event.
    void Echoes(std::uint32_t id, const Bytes& block) {
        const os::EventRef event(reinterpret_cast<os::NativeHandle>(m_getEvent(id)));
        ASSERT_TRUE(event.IsSet());
        while (event.Wait(0) == 0) {
        }
        ASSERT_EQ(m_write(id, block.data(), static_cast<std::uint32_t>(block.size())),
                  block.size());
        EXPECT_EQ(event.Wait(5000), 0) << "the event tells of the answer";
        EXPECT_EQ(ReadBlock(id, block.size()), block);
    }

    // For a death test: a session on 512, the device pulled out, then the process ends with
    // the connection open and the library loaded.
    [[noreturn]] void PullOutAndExit() {
        std::uint32_t id = 0;
        if (m_init(&id, kKey, "512", 0) != LLUSBRV_OK || !m_server.Unplug("000512"))
            std::exit(2);
        const std::uint8_t block[2] = {0x03, 0x04};
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (m_write(id, block, 2) != 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(20ms);
        // The simulator goes first: a daemon left behind would hold the death test's pipe.
        m_server.Stop();
        std::exit(0);
    }

    fs::path m_dir;
    std::string m_firmware;
    passthrutest::SimServer m_server;
    os::SharedLibrary m_library;
    PFN_LLUSBRV_INIT m_init = nullptr;
    PFN_LLUSBRV_DEINIT m_deinit = nullptr;
    PFN_LLUSBRV_WRITE m_write = nullptr;
    PFN_LLUSBRV_READ m_read = nullptr;
    PFN_LLUSBRV_GETEVENT m_getEvent = nullptr;
    PFN_LLUSBRV_GETOCCUPIEDTXBUFFER m_occupiedTxBuffer = nullptr;
    PFN_LLUSBRV_GETRXSTATUS m_rxStatus = nullptr;
    PFN_LLUSBRV_GETFIRMWAREFILEVERSION m_firmwareFileVersion = nullptr;
    PFN_LLUSBRV_GETHWSWINFO m_hwSwInfo = nullptr;
    PFN_LLUSBRV_SHOWBALLOON m_showBalloon = nullptr;
};

} // namespace passthrutest
