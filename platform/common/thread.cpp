// Joinable threads with a time-out: the portable front; the system thread is per OS
// (thread_impl.h).
#include "os/thread.h"

#include "os/event.h"
#include "thread_impl.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>

namespace os {

struct Thread::State {
    std::mutex mutex;
    std::condition_variable finished;
    detail::SystemThread system;
    // The process that started the current system thread, readable without the lock: in a
    // forked child the lock may be held for ever by a thread that is not there.
    std::atomic<long> process{0};
    std::function<void()> body;
    bool started = false; // a system thread exists that was neither collected nor let go
    bool running = false; // its body has not returned
};

void Thread::RunBody(void* argument) {
    auto* handed = static_cast<std::shared_ptr<State>*>(argument);
    std::shared_ptr<State> state = std::move(*handed);
    delete handed;
    std::function<void()> body;
    {
        // Start holds the lock until the system thread is stored.
        std::lock_guard<std::mutex> lock(state->mutex);
        body = std::move(state->body);
    }
    try {
        body();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "os::Thread: body ended with an exception: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "os::Thread: body ended with an exception\n");
    }
    // What the body holds goes while its owner still waits for it.
    body = nullptr;
    std::lock_guard<std::mutex> lock(state->mutex);
    state->running = false;
    state->finished.notify_all();
}

namespace {

// A thread of the parent, seen from a forked child (never on Windows).
bool Foreign(const std::atomic<long>& process) {
    detail::SystemThread thread;
    thread.process = process.load();
    return thread.process != 0 && detail::IsForeignSystemThread(thread);
}

} // namespace

Thread::Thread() : m_state(std::make_shared<State>()) {}

Thread::~Thread() {
    if (Foreign(m_state->process))
        return;
    std::unique_lock<std::mutex> lock(m_state->mutex);
    if (!m_state->started)
        return;
    detail::SystemThread system = m_state->system;
    m_state->started = false;
    if (m_state->running) {
        detail::DetachSystemThread(system); // it holds the state and its module
        return;
    }
    lock.unlock();
    detail::CollectSystemThread(system);
}

bool Thread::Start(std::function<void()> body) {
    if (Foreign(m_state->process)) {
        // The parent's thread is not here; start afresh (its lock may be held for ever).
        m_state = std::make_shared<State>();
    }
    std::unique_lock<std::mutex> lock(m_state->mutex);
    if (m_state->running)
        return false;
    if (m_state->started) {
        // The previous body returned but nobody collected its thread yet.
        detail::SystemThread previous = m_state->system;
        m_state->started = false;
        lock.unlock();
        detail::CollectSystemThread(previous);
        lock.lock();
        if (m_state->running || m_state->started)
            return false; // another Start came in between
    }
    m_state->body = std::move(body);
    m_state->running = true;
    m_state->started = true;
    auto* handed = new std::shared_ptr<State>(m_state);
    if (!detail::StartSystemThread(&Thread::RunBody, handed, m_state->system)) {
        delete handed;
        m_state->body = nullptr;
        m_state->running = false;
        m_state->started = false;
        return false;
    }
    m_state->process.store(m_state->system.process);
    return true;
}

bool Thread::Join(std::uint32_t ms) {
    if (Foreign(m_state->process))
        return true;
    std::unique_lock<std::mutex> lock(m_state->mutex);
    if (!m_state->started)
        return !m_state->running;
    if (m_state->running && detail::IsCurrentSystemThread(m_state->system))
        return false;
    if (detail::ProcessEnding()) {
        // The system has ended the thread already; nothing of it runs any more.
        m_state->started = false;
        m_state->running = false;
        return true;
    }
    auto done = [this] { return !m_state->running; };
    if (ms == kInfinite)
        m_state->finished.wait(lock, done);
    else if (!m_state->finished.wait_for(lock, std::chrono::milliseconds(ms), done))
        return false;
    if (!m_state->started)
        return true; // collected by a Join on another thread meanwhile
    detail::SystemThread system = m_state->system;
    m_state->started = false;
    lock.unlock();
    detail::CollectSystemThread(system);
    return true;
}

bool Thread::IsRunning() const {
    if (Foreign(m_state->process))
        return false;
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->running;
}

bool Thread::IsCurrent() const {
    if (Foreign(m_state->process))
        return false;
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->running && detail::IsCurrentSystemThread(m_state->system);
}

bool ProcessEnding() {
    return detail::ProcessEnding();
}

} // namespace os
