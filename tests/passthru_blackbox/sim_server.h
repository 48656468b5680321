// The simulator for the black-box tests of llusbrv: a velarv-sim daemon process on a Unix
// socket (posix), a server inside the test program on loopback TCP (Windows, where the
// library under test runs under Wine).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace passthrutest {

class SimServer {
public:
    SimServer();
    ~SimServer();
    SimServer(const SimServer&) = delete;
    SimServer& operator=(const SimServer&) = delete;

    // Serves the devices `specs` (velarv-sim SPEC texts); `address` for VELARV_DEVICE_BUS.
    bool Start(const std::filesystem::path& dir, const std::vector<std::string>& specs,
               std::string& address);
    // Pulls a device out, as `velarv-sim unplug` does.
    bool Unplug(const std::string& serial);
    void Stop();

private:
    struct State;
    State* m_state;
};

// Another program of this build, run as a child process with this process's environment.
class ChildProcess {
public:
    ChildProcess();
    // Kills a child that still runs.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Start(const std::string& program, const std::vector<std::string>& args);
    // Waits up to `ms` for the child to end; true with its exit status when it has.
    bool Wait(unsigned ms, int& status);
    void Kill();

private:
    struct State;
    State* m_state;
};

void SetEnvironment(const char* name, const std::string& value);
int ProcessId();
// Threads of this process now; -1 where they say nothing about the library under test
// (Windows, where the simulator's server runs inside the test program).
int LibraryThreadCount();

// What the notification area showed as balloons since Start(): the text written for each
// one (posix: the lines the notification area writes to stderr). nullopt where the
// notification area cannot be watched from a test (Windows, the system's own).
class BalloonWatch {
public:
    void Start();
    std::optional<std::string> Stop();

private:
    bool m_started = false;
};

} // namespace passthrutest
