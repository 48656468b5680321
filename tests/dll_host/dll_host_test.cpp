// The C host program (velarv_dll_host) with each shipping DLL against the simulator's server
// in this process: the settings go into the registry, the host runs as a process of its own
// and its output is shown when it fails.
#include "device_server.h"
#include "driver_settings.h"
#include "registry_fixture.h"
#include "sim_server.h"

#include "os/module.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

struct HostRun {
    DWORD exitCode = 0xFFFFFFFF;
    std::string output;
};

// Runs the host with `arguments`, its output going to the file `log`; ended after `limitMs`.
HostRun RunHost(const std::string& arguments, const fs::path& log, DWORD limitMs = 60000) {
    HostRun run;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE output = CreateFileA(log.string().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (output == INVALID_HANDLE_VALUE)
        return run;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = output;
    startup.hStdError = output;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION process{};
    std::string command = "\"";
    command += os::ModuleDirectory();
    command += VELARV_DLL_HOST_FILE;
    command += "\" ";
    command += arguments;
    const BOOL started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, nullptr, &startup, &process);
    const DWORD error = GetLastError();
    CloseHandle(output);
    if (!started) {
        run.output = "CreateProcess failed: " + std::to_string(error);
        return run;
    }
    if (WaitForSingleObject(process.hProcess, limitMs) != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 3);
        WaitForSingleObject(process.hProcess, 10000);
        run.output = "(hung: ended after " + std::to_string(limitMs / 1000) + " s)\n";
    }
    GetExitCodeProcess(process.hProcess, &run.exitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    run.output += ReadWholeFile(log);
    return run;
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
// left. A crash ends the host at once; a hang is ended after the limit.
constexpr int kLoadCycles = 200;
constexpr DWORD kCyclesLimitMs = 540000;

TEST_F(DllHostTest, DriverLoadCyclesNeverCrashOrHang) {
    DriverSettingsIn(m_dir);
    DeviceServer server;
    std::string address;
    ASSERT_TRUE(server.Start(m_dir, address)) << "the simulator did not start";
    SetBusAddress(address);

    const HostRun run = RunHost("cycles " + std::to_string(kLoadCycles) + " driver",
                                m_dir / "host.txt", kCyclesLimitMs);
    server.Stop();
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_NE(run.output.find("driver cycles: passed"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("driver cycles: " + std::to_string(kLoadCycles) + " of"),
              std::string::npos)
        << run.output;
}

TEST_F(DllHostTest, PassThruLoadCyclesNeverCrashOrHang) {
    PassThruSettings();
    passthrutest::SimServer server;
    std::string address;
    ASSERT_TRUE(server.Start(m_dir, {"serial=000512"}, address)) << "the simulator did not start";
    SetBusAddress(address);

    const HostRun run =
        RunHost("cycles " + std::to_string(kLoadCycles) + " passthru \"" + kPassThruKey + "\" 512",
                m_dir / "host.txt", kCyclesLimitMs);
    server.Stop();
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_NE(run.output.find("passthru cycles: passed"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("passthru cycles: " + std::to_string(kLoadCycles) + " of"),
              std::string::npos)
        << run.output;
}

} // namespace
