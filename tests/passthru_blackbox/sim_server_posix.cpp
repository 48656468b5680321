/*
 * Runs the simulator of the black-box tests on posix and starts and watches other programs as
 * children. SimServer forks the velarv-sim daemon with its device specs, waits for its socket
 * file, and runs a short-lived velarv-sim to unplug a device. ChildProcess forks and execs a
 * program, polls for its end and kills it if asked. Each keeps its pid in a heap State, where -1
 * means none, so Stop, Wait and Kill do nothing twice.
 */
#include "sim_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {
// Taken once when the program loads, in the test process; a forked child keeps this value but has
// another pid.
const pid_t g_testProcess = ::getpid();
} // namespace

// A forked child (a death test) has its parent's memory but only the forking thread: what the
// parent's other threads hold on their stacks looks leaked there. The parent checks.
extern "C" int __lsan_is_turned_off() {
    return ::getpid() != g_testProcess ? 1 : 0;
}

namespace passthrutest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct SimServer::State {
    pid_t daemon = -1;
    std::string socket;
};

SimServer::SimServer() : m_state(new State) {}

SimServer::~SimServer() {
    Stop();
    delete m_state;
}

bool SimServer::Start(const fs::path& dir, const std::vector<std::string>& specs,
                      std::string& address) {
    // The socket lives in the test's own folder, and its appearance marks the daemon as ready.
    m_state->socket = (dir / "sim.sock").string();
    std::vector<std::string> args = {VELARV_SIM_FILE, "serve", "--socket", m_state->socket};
    for (const auto& spec : specs) {
        args.push_back("--device");
        args.push_back(spec);
    }
    m_state->daemon = ::fork();
    if (m_state->daemon < 0)
        return false;
    if (m_state->daemon == 0) {
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string out = (dir / "sim.log").string();
        // The daemon's output goes to sim.log in that folder instead of the test's stdout.
        std::freopen(out.c_str(), "w", stdout);
        ::execv(VELARV_SIM_FILE, argv.data());
        ::_exit(127);
    }
    // Waits up to 20 s in 20 ms steps; a daemon that never makes its socket fails Start but runs
    // on until Stop kills it.
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(m_state->socket) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    address = "unix:" + m_state->socket;
    return fs::exists(m_state->socket);
}

bool SimServer::Unplug(const std::string& serial) {
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        std::freopen("/dev/null", "w", stdout);
        ::execl(VELARV_SIM_FILE, VELARV_SIM_FILE, "unplug", "--socket", m_state->socket.c_str(),
                serial.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // True only when the unplug tool exited normally with status 0; an exec that failed gives 127.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void SimServer::Stop() {
    // Nothing to do when no daemon runs: never started, fork failed or already stopped.
    if (m_state->daemon <= 0)
        return;
    ::kill(m_state->daemon, SIGTERM);
    int status = 0;
    ::waitpid(m_state->daemon, &status, 0);
    m_state->daemon = -1;
}

struct ChildProcess::State {
    pid_t pid = -1;
};

ChildProcess::ChildProcess() : m_state(new State) {}

ChildProcess::~ChildProcess() {
    Kill();
    delete m_state;
}

bool ChildProcess::Start(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    m_state->pid = ::fork();
    if (m_state->pid < 0)
        return false;
    if (m_state->pid == 0) {
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    return true;
}

bool ChildProcess::Wait(unsigned ms, int& status) {
    if (m_state->pid <= 0)
        return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int raw = 0;
        // WNOHANG makes each check return at once; the loop sleeps 2 ms between checks until the
        // deadline.
        if (::waitpid(m_state->pid, &raw, WNOHANG) == m_state->pid) {
            m_state->pid = -1;
            // A child ended by a signal reports 128 plus its number: SIGKILL (9) gives 137. The
            // pid is cleared first, so a later Wait or Kill does nothing.
            status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            return true;
        }
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(2ms);
    }
}

void ChildProcess::Kill() {
    if (m_state->pid <= 0)
        return;
    ::kill(m_state->pid, SIGKILL);
    int raw = 0;
    ::waitpid(m_state->pid, &raw, 0);
    m_state->pid = -1;
}

void SetEnvironment(const char* name, const std::string& value) {
    ::setenv(name, value.c_str(), 1);
}

int LibraryThreadCount() {
    // A sanitizer's runtime starts a thread of its own with the process's first thread: let
    // that happen before anything is counted.
    static const bool warmedUp = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)warmedUp;
    int n = 0;
    // Each entry is one thread of this process; an unreadable folder throws here.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

int ProcessId() {
    return static_cast<int>(::getpid());
}

void BalloonWatch::Start() {
    testing::internal::CaptureStderr();
    m_started = true;
}

std::optional<std::string> BalloonWatch::Stop() {
    // Without a Start nothing was captured, which gives an empty text.
    if (!m_started)
        return std::string();
    m_started = false;
    return testing::internal::GetCapturedStderr();
}

} // namespace passthrutest
