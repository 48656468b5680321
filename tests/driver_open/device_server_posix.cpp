// A velarv-sim daemon process on a Unix socket.
#include "device_server.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The forked daemon's process id, or -1 when none runs; Stop skips any value not above zero.
struct DeviceServer::State {
    pid_t daemon = -1;
};

DeviceServer::DeviceServer() : m_state(std::make_unique<State>()) {}

DeviceServer::~DeviceServer() {
    Stop();
}

bool DeviceServer::Start(const fs::path& dir, std::string& address, const std::string& spec) {
    const std::string socket = (dir / "sim.sock").string();
    fs::remove(socket);   // of a daemon before: the new one's shows that it serves
    std::fflush(nullptr); // or the child's freopen writes this process's pending output again
    // The child (0) sends its output to sim.log and replaces itself with the simulator; if exec
    // fails, _exit ends it with 127 without running this process's exit handlers.
    m_state->daemon = ::fork();
    if (m_state->daemon < 0)
        return false;
    if (m_state->daemon == 0) {
        const std::string out = (dir / "sim.log").string();
        std::freopen(out.c_str(), "a", stdout);
        std::freopen(out.c_str(), "a", stderr);
        ::execl(VELARV_SIM_FILE, VELARV_SIM_FILE, "serve", "--socket", socket.c_str(), "--device",
                spec.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The socket file must appear within 20 s for Start to succeed; address is set even when Start
    // returns false.
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(socket) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    address = "unix:" + socket;
    return fs::exists(socket);
}

void DeviceServer::Stop() {
    if (m_state->daemon <= 0)
        return;
    ::kill(m_state->daemon, SIGTERM);
    // Reaping the ended daemon leaves no zombie, and -1 afterwards makes the destructor's Stop
    // after an explicit one do nothing.
    int status = 0;
    ::waitpid(m_state->daemon, &status, 0);
    m_state->daemon = -1;
}

int ProcessId() {
    return ::getpid();
}

void SetBusAddress(const std::string& address) {
    ::setenv("VELARV_DEVICE_BUS", address.c_str(), 1);
}
