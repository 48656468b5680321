// Joinable threads with a time-out on top of std::thread (mingw uses the posix thread model,
// so this serves both platforms); the end of the system thread is per OS (thread_exit.h).
#include "os/thread.h"

#include "os/event.h"
#include "thread_exit.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace os {

struct Thread::State {
    std::mutex mutex;
    std::condition_variable finished;
    std::thread thread;
    std::thread::id id;
    std::shared_ptr<detail::ExitGate> gate;
    bool running = false;
};

Thread::Thread() : m_state(std::make_shared<State>()) {}

Thread::~Thread() {
    std::unique_lock lock(m_state->mutex);
    if (!m_state->thread.joinable())
        return;
    if (m_state->running || m_state->id == std::this_thread::get_id()) {
        // The body still runs (or destroys its own Thread); it keeps the state alive.
        detail::OpenExitGate(m_state->gate.get());
        m_state->thread.detach();
    } else {
        std::thread finished = std::move(m_state->thread);
        std::shared_ptr<detail::ExitGate> gate = m_state->gate;
        lock.unlock();
        detail::CollectThread(finished, gate.get());
    }
}

bool Thread::Start(std::function<void()> body) {
    std::unique_lock lock(m_state->mutex);
    if (m_state->running)
        return false;
    if (m_state->thread.joinable()) {
        // The previous body returned but nobody joined it yet.
        std::thread previous = std::move(m_state->thread);
        std::shared_ptr<detail::ExitGate> gate = m_state->gate;
        lock.unlock();
        detail::CollectThread(previous, gate.get());
        lock.lock();
        if (m_state->running || m_state->thread.joinable())
            return false;
    }
    auto state = m_state;
    std::shared_ptr<detail::ExitGate> gate = detail::MakeExitGate();
    try {
        // The new thread blocks on the mutex until `thread` and `id` are stored.
        m_state->thread = std::thread([state, gate, body = std::move(body)]() mutable {
            { std::lock_guard started(state->mutex); }
            try {
                body();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "os::Thread: body ended with an exception: %s\n", e.what());
            } catch (...) {
                std::fprintf(stderr, "os::Thread: body ended with an exception\n");
            }
            // What the body holds goes while its owner still waits for it.
            body = nullptr;
            {
                std::lock_guard done(state->mutex);
                state->running = false;
                state->finished.notify_all();
            }
            state.reset();
            detail::PassExitGate(gate.get());
        });
    } catch (const std::system_error&) {
        return false;
    }
    m_state->id = m_state->thread.get_id();
    m_state->gate = std::move(gate);
    m_state->running = true;
    return true;
}

bool Thread::Join(std::uint32_t ms) {
    std::unique_lock lock(m_state->mutex);
    if (!m_state->thread.joinable())
        return !m_state->running;
    if (m_state->id == std::this_thread::get_id())
        return false;
    if (detail::ProcessEnding()) {
        // The system has ended the thread already; nothing of it runs any more.
        detail::OpenExitGate(m_state->gate.get());
        m_state->thread.detach();
        m_state->running = false;
        return true;
    }
    auto done = [this] { return !m_state->running; };
    if (ms == kInfinite)
        m_state->finished.wait(lock, done);
    else if (!m_state->finished.wait_for(lock, std::chrono::milliseconds(ms), done))
        return false;
    std::thread finished = std::move(m_state->thread);
    std::shared_ptr<detail::ExitGate> gate = m_state->gate;
    lock.unlock();
    detail::CollectThread(finished, gate.get());
    return true;
}

bool ProcessEnding() {
    return detail::ProcessEnding();
}

bool Thread::IsRunning() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->running;
}

bool Thread::IsCurrent() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->running && m_state->id == std::this_thread::get_id();
}

} // namespace os
