// The C host program (velarv_dll_host) with each shipping DLL against the simulator's server
// in this process: the settings go into the registry, the host runs as a process of its own
// and its output is shown when it fails.
#include "device_server.h"
#include "driver_settings.h"
#include "registry_fixture.h"
#include "sim_server.h"
#include "test_time_scale.h"

#include "os/module.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

// The limits below are for this machine, wider on a slower one.
DWORD Scaled(DWORD ms) {
    return ms * static_cast<DWORD>(velarv_test::TimeScale());
}

struct HostRun {
    DWORD exitCode = 0xFFFFFFFF;
    std::string output;
};

// A host process whose output goes to the file `log`.
class Host {
public:
    Host(const std::string& arguments, fs::path log) : m_log(std::move(log)) {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE output = CreateFileA(m_log.string().c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                    &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (output == INVALID_HANDLE_VALUE) {
            m_failure = "cannot create " + m_log.string();
            return;
        }
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = output;
        startup.hStdError = output;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        std::string command = "\"";
        command += os::ModuleDirectory();
        command += VELARV_DLL_HOST_FILE;
        command += "\" ";
        command += arguments;
        if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                            &startup, &m_process))
            m_failure = "CreateProcess failed: " + std::to_string(GetLastError());
        CloseHandle(output);
    }
    ~Host() {
        if (m_process.hProcess) {
            TerminateProcess(m_process.hProcess, 3);
            CloseHandle(m_process.hThread);
            CloseHandle(m_process.hProcess);
        }
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Waits for its end; one that takes longer than `limitMs` is ended as hung.
    HostRun Finish(DWORD limitMs) {
        HostRun run;
        if (!m_process.hProcess) {
            run.output = m_failure;
            return run;
        }
        if (WaitForSingleObject(m_process.hProcess, limitMs) != WAIT_OBJECT_0) {
            TerminateProcess(m_process.hProcess, 3);
            WaitForSingleObject(m_process.hProcess, 10000);
            run.output = "(hung: ended after " + std::to_string(limitMs / 1000) + " s)\n";
        }
        GetExitCodeProcess(m_process.hProcess, &run.exitCode);
        CloseHandle(m_process.hThread);
        CloseHandle(m_process.hProcess);
        m_process = PROCESS_INFORMATION{};
        run.output += ReadWholeFile(m_log);
        return run;
    }

private:
    fs::path m_log;
    PROCESS_INFORMATION m_process{};
    std::string m_failure;
};

HostRun RunHost(const std::string& arguments, const fs::path& log) {
    return Host(arguments, log).Finish(Scaled(60000));
}

class DllHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A folder per case: Wine may close the host's output file a moment after its exit.
        m_dir = fs::temp_directory_path() /
                ("velarv-dllhost-" + std::to_string(ProcessId()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
        fs::create_directories(m_dir);
    }
    void TearDown() override {
        SetBusAddress("");
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }
    fs::path m_dir;
};

void DriverSettingsIn(const fs::path& dir) {
    fs::copy_file(fs::path(VELARV_FIRMWARE_DIR) / "vmrvcl21.h86", dir / "vmrvcl21.h86");
    ASSERT_TRUE(testreg::Install(DriverSettings(RegString("Dll", (dir / "TnVelaRV.dll").string()))));
}

const char kPassThruKey[] = "Software\\Velmar Test\\DllHost";

void PassThruSettings() {
    std::string firmware;
    for (char c : (fs::path(VELARV_FIRMWARE_DIR) / "rvpt0105.bin").string())
        firmware += c == '\\' ? std::string("\\\\") : std::string(1, c);
    const std::string section = std::string("[HKEY_LOCAL_MACHINE\\") + kPassThruKey;
    ASSERT_TRUE(testreg::Install("REGEDIT4\r\n\r\n" + section + "]\r\n\r\n" + section +
                                 "\\Parameter]\r\n\"Firmware\"=\"" + firmware +
                                 "\"\r\n\"BC\"=\"500000\"\r\n\"USB Device\"=dword:00000009\r\n"));
}

// One host per library side by side, each against a simulator of its own (the PassThru one
// with `passThruDevice`): `MODE COUNT driver` and `MODE COUNT passthru KEY 512`. Each must end
// with exit status 0 after all COUNT rounds ("<library> <rounds>: COUNT of") and say
// "<library> <rounds>: passed"; a crash ends a host at once, a hang is ended after the limit.
void BothLibrariesSideBySide(const fs::path& dir, const std::string& mode, int count,
                             const std::string& passThruDevice, const std::string& rounds,
                             bool show) {
    constexpr DWORD kLimitMs = 480000;
    DriverSettingsIn(dir);
    PassThruSettings();
    DeviceServer driverServer;
    passthrutest::SimServer passThruServer;
    std::string address;
    ASSERT_TRUE(driverServer.Start(dir, address)) << "the simulator did not start";
    SetBusAddress(address);
    const std::string arguments = mode + " " + std::to_string(count);
    Host driver(arguments + " driver", dir / "driver.txt");
    ASSERT_TRUE(passThruServer.Start(dir, {passThruDevice}, address)) << "no simulator";
    SetBusAddress(address);
    Host passThru(arguments + " passthru \"" + kPassThruKey + "\" 512", dir / "passthru.txt");
    for (auto [name, host] : {std::pair{"driver", &driver}, std::pair{"passthru", &passThru}}) {
        SCOPED_TRACE(name);
        const HostRun run = host->Finish(Scaled(kLimitMs));
        const std::string said = std::string(name) + " " + rounds + ": ";
        EXPECT_EQ(run.exitCode, 0u) << run.output;
        EXPECT_NE(run.output.find(said + std::to_string(count) + " of"), std::string::npos)
            << run.output;
        EXPECT_NE(run.output.find(said + "passed"), std::string::npos) << run.output;
        if (show)
            std::printf("%s", run.output.c_str());
    }
    driverServer.Stop();
    passThruServer.Stop();
}

TEST_F(DllHostTest, DriverSessionByOrdinalWithCdeclCalls) {
    DriverSettingsIn(m_dir);
    DeviceServer server;
    std::string address;
    ASSERT_TRUE(server.Start(m_dir, address)) << "the simulator did not start";
    SetBusAddress(address);

    const HostRun run = RunHost("driver", m_dir / "host.txt");
    server.Stop();
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_NE(run.output.find("driver session: passed"), std::string::npos) << run.output;
}

TEST_F(DllHostTest, PassThruSessionByOrdinalWithCdeclCalls) {
    PassThruSettings();
    passthrutest::SimServer server;
    std::string address;
    ASSERT_TRUE(server.Start(m_dir, {"serial=000512"}, address)) << "the simulator did not start";
    SetBusAddress(address);

    const HostRun run = RunHost(std::string("passthru \"") + kPassThruKey + "\" 512", m_dir / "host.txt");
    server.Stop();
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_NE(run.output.find("passthru session: passed"), std::string::npos) << run.output;
}

// A host that loads, uses and unloads the library again and again, the unload at another
// moment each time (velarv_dll_host.c, Cycles): no crash, no hang, a session left open keeps
// the library until it is closed, and at the end neither the library nor a thread of it is
// left. A crash ends the host at once; a hang is ended after the limit. One host per library,
// side by side, each with a simulator of its own.
TEST_F(DllHostTest, LoadCyclesOfEitherLibraryNeverCrashOrHang) {
    BothLibrariesSideBySide(m_dir, "cycles", 200, "serial=000512", "cycles", false);
}

// A host that loads a library per job: 1,200 loads of each (more than the process has TLS
// slots), and after a warm-up no TLS slot, no handle and no memory beyond the allocators'
// noise is left behind per load (the host counts them itself: velarv_dll_host.c, LoadLeaks).
// One host per library, side by side.
TEST_F(DllHostTest, LoadsLeaveNothingBehind) {
    BothLibrariesSideBySide(m_dir, "leaks", 1200, "serial=000512,app=01.05,run=app", "loads",
                            true);
}

// Every cycle unloads the library for real (the session closed first), or with the channel
// left open to the next load; with the tray window as this prefix gives it and with none at
// all (the host in a window station without a desktop, as a service may run).
TEST_F(DllHostTest, EveryCycleUnloadsWithOrWithoutATrayWindow) {
    constexpr int kCycles = 10;
    DriverSettingsIn(m_dir);
    for (const char* desktop : {"", " --no-desktop"}) {
        for (const char* moment : {"close", "exchange"}) {
            SCOPED_TRACE(std::string(moment) + desktop);
            DeviceServer server;
            std::string address;
            ASSERT_TRUE(server.Start(m_dir, address)) << "the simulator did not start";
            SetBusAddress(address);
            // A log per run: Wine may close the last host's file a moment after its end.
            const HostRun run = RunHost(std::string("cycles ") + std::to_string(kCycles) +
                                            " driver " + moment + desktop,
                                        m_dir / (std::string(moment) + (*desktop ? "-nd" : "") +
                                                 ".txt"));
            server.Stop();
            EXPECT_EQ(run.exitCode, 0u) << run.output;
            EXPECT_NE(run.output.find("driver cycles: " + std::to_string(kCycles) + " of"),
                      std::string::npos)
                << run.output;
        }
    }
}

// The number after `label` in the host's output; -1 when it is not there.
long NumberAfter(const std::string& output, const std::string& label) {
    const std::size_t at = output.find(label);
    return at == std::string::npos ? -1 : std::strtol(output.c_str() + at + label.size(), nullptr, 10);
}

// A layer library (velarv_layer.dll) that closes its llusbrv connection in its own DllMain,
// as a J2534 library may: at its unload the close and the unload of llusbrv take no more than
// a host's own close would, and a host that ends with it loaded is gone within a second (a
// request at the process's end fails at once instead of waiting for an answer).
TEST_F(DllHostTest, ALayerClosingInItsDllMainUnloadsAndEndsPromptly) {
    PassThruSettings();
    passthrutest::SimServer server;
    std::string address;
    ASSERT_TRUE(server.Start(m_dir, {"serial=000512,app=01.05,run=app"}, address)) << "no simulator";
    SetBusAddress(address);
    const std::string args = std::string(" \"") + kPassThruKey + "\" 512";

    HostRun run = RunHost("layer unload" + args, m_dir / "unload.txt");
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_NE(run.output.find("layer: Deinit closed"), std::string::npos) << run.output;
    const long unloadMs = NumberAfter(run.output, "layer: unloaded in ");
    EXPECT_GE(unloadMs, 0) << run.output;
    EXPECT_LE(unloadMs, static_cast<long>(Scaled(1000))) << run.output;

    Host ending("layer end" + args, m_dir / "end.txt");
    run = ending.Finish(Scaled(60000));
    const DWORD ended = GetTickCount();
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    const long lastTick = NumberAfter(run.output, "layer: the host ends at tick ");
    ASSERT_GE(lastTick, 0) << run.output;
    const long endMs = static_cast<long>(ended - static_cast<DWORD>(lastTick));
    EXPECT_LE(endMs, static_cast<long>(Scaled(1000))) << run.output;
    std::printf("layer: unloaded in %ld ms; the host ended %ld ms after its last line\n",
                unloadMs, endMs);
    server.Stop();
}

} // namespace
