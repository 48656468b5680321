/*
 * Runs a simulated device hub and server inside the test process, and starts, waits for and kills
 * child processes through Win32 and C runtime calls. Start builds a hub, plugs in a virtual
 * firmware for each device spec, then listens on a loopback TCP address and reports it. Stop and
 * the destructor stop the server before releasing the hub. ChildProcess keeps one process handle
 * in its State, and Wait or Kill close and clear it.
 */
#include "sim_server.h"

#include "sim/device_spec.h"
#include "sim/hub.h"
#include "sim/server.h"
#include "simfw/virtual_firmware.h"

#include <cstdlib>
#include <memory>
#include <process.h>
#include <windows.h>

namespace passthrutest {

struct SimServer::State {
    std::shared_ptr<sim::Hub> hub;
    std::unique_ptr<sim::Server> server;
};

SimServer::SimServer() : m_state(new State) {}

SimServer::~SimServer() {
    Stop();
    delete m_state;
}

// A spec that fails to parse or plug makes Start return false at once. The hub stays in State
// until Stop releases it.
bool SimServer::Start(const std::filesystem::path&, const std::vector<std::string>& specs,
                      std::string& address) {
    m_state->hub = std::make_shared<sim::Hub>();
    // Each firmware gets a weak pointer, so it refers to the hub without owning it.
    std::weak_ptr<sim::Hub> weak = m_state->hub;
    for (const auto& text : specs) {
        sim::DeviceSpec spec;
        std::string error;
        if (!sim::ParseDeviceSpec(text, spec, error))
            return false;
        auto firmware =
            std::make_shared<simfw::VirtualFirmware>(weak, spec.serial, simfw::SettingsFor(spec));
        if (!m_state->hub->Plug(spec, firmware, &error))
            return false;
    }
    m_state->server = std::make_unique<sim::Server>(m_state->hub);
    std::string error;
    // Port 0 means the port is only known after listening, so the address is read back from the
    // server afterwards.
    if (!m_state->server->Listen("tcp:127.0.0.1:0", &error))
        return false;
    m_state->server->Start();
    address = m_state->server->Address();
    return true;
}

bool SimServer::Unplug(const std::string& serial) {
    return m_state->hub && m_state->hub->Unplug(serial);
}

// The server is stopped and released before the hub it was built on. A second call finds both
// empty and does nothing.
void SimServer::Stop() {
    if (m_state->server)
        m_state->server->Stop();
    m_state->server.reset();
    m_state->hub.reset();
}

struct ChildProcess::State {
    HANDLE process = nullptr;
};

ChildProcess::ChildProcess() : m_state(new State) {}

ChildProcess::~ChildProcess() {
    Kill();
    delete m_state;
}

bool ChildProcess::Start(const std::string& program, const std::vector<std::string>& args) {
    // The program and each argument are wrapped in double quotes, so a space inside one does not
    // split it.
    std::string line = "\"" + program + "\"";
    for (const auto& a : args)
        line += " \"" + a + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // CreateProcessA may write into the command line, so it gets a mutable buffer. No environment
    // block is passed, so the child gets this process's environment.
    if (!::CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          nullptr, &startup, &info))
        return false;
    ::CloseHandle(info.hThread);
    m_state->process = info.hProcess;
    return true;
}

bool ChildProcess::Wait(unsigned ms, int& status) {
    // Returns false while no process is held, on timeout, or if the wait fails. The status is only
    // written once the process has ended.
    if (!m_state->process || ::WaitForSingleObject(m_state->process, ms) != WAIT_OBJECT_0)
        return false;
    DWORD code = 0;
    ::GetExitCodeProcess(m_state->process, &code);
    status = static_cast<int>(code);
    ::CloseHandle(m_state->process);
    m_state->process = nullptr;
    return true;
}

void ChildProcess::Kill() {
    if (!m_state->process)
        return;
    ::TerminateProcess(m_state->process, 99);
    ::WaitForSingleObject(m_state->process, INFINITE);
    ::CloseHandle(m_state->process);
    m_state->process = nullptr;
}

void SetEnvironment(const char* name, const std::string& value) {
    _putenv_s(name, value.c_str());
}

int ProcessId() {
    return _getpid();
}

int LibraryThreadCount() {
    return -1;
}

void BalloonWatch::Start() {}

std::optional<std::string> BalloonWatch::Stop() {
    return std::nullopt;
}

} // namespace passthrutest
