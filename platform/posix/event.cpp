// Events as eventfd descriptors, so a host can poll() them like any other descriptor.
//
// The descriptor is non-blocking. An auto-reset event is consumed by read(): the counter
// drops to zero in one read however many Set() calls came before, which makes it a flag.
// When two waiters see it readable, only one read succeeds; the other gets EAGAIN and goes
// on waiting for the rest of its time. A manual-reset event is only polled; Reset() drains it.
#include "os/event.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace os {
namespace {

using Clock = std::chrono::steady_clock;

// Remaining time of a wait in poll() form (-1 = no limit).
class Deadline {
public:
    explicit Deadline(std::uint32_t ms) : m_infinite(ms == kInfinite) {
        if (!m_infinite)
            m_end = Clock::now() + std::chrono::milliseconds(ms);
    }
    int PollTimeout() const {
        if (m_infinite)
            return -1;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(m_end - Clock::now()).count();
        return left <= 0 ? 0 : static_cast<int>(left);
    }
    bool Expired() const { return !m_infinite && Clock::now() >= m_end; }

private:
    bool m_infinite;
    Clock::time_point m_end{};
};

int Fd(NativeHandle handle) {
    return static_cast<int>(handle);
}

// True when the read took the signal; false when another waiter was quicker.
bool Consume(NativeHandle handle) {
    std::uint64_t value = 0;
    for (;;) {
        ssize_t n = ::read(Fd(handle), &value, sizeof value);
        if (n == static_cast<ssize_t>(sizeof value))
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        return false;
    }
}

bool Signal(NativeHandle handle) {
    const std::uint64_t one = 1;
    for (;;) {
        ssize_t n = ::write(Fd(handle), &one, sizeof one);
        if (n == static_cast<ssize_t>(sizeof one))
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        // A full counter is still signalled.
        return n < 0 && errno == EAGAIN;
    }
}

} // namespace

Event::Event(Mode mode, bool initiallySignalled) : m_mode(mode), m_handle(kNoHandle) {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd == 0) {
        // Descriptor 0 means "no handle" to our callers; move it out of the way.
        int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        ::close(fd);
        fd = moved;
    }
    if (fd < 0)
        return;
    m_handle = fd;
    if (initiallySignalled)
        Set();
}

Event::~Event() {
    if (IsValid())
        ::close(Fd(m_handle));
}

bool Event::IsValid() const {
    return m_handle != kNoHandle;
}

void Event::Set() {
    if (!IsValid())
        return;
    m_published.fetch_add(1, std::memory_order_release);
    Signal(m_handle);
}

void Event::Reset() {
    if (IsValid())
        Consume(m_handle);
}

bool Event::Wait(std::uint32_t ms) {
    Event* self = this;
    return WaitAny(std::span<Event* const>(&self, 1), ms) == 0;
}

bool EventRef::Set() const {
    if (!IsSet())
        return false;
    return Signal(m_handle);
}

int EventRef::Wait(std::uint32_t ms) const {
    if (!IsSet())
        return kWaitFailed;
    pollfd fd{Fd(m_handle), POLLIN, 0};
    const Deadline deadline(ms);
    for (;;) {
        int ready = ::poll(&fd, 1, deadline.PollTimeout());
        if (ready < 0 && errno != EINTR)
            return kWaitFailed;
        if (ready > 0) {
            if (fd.revents & (POLLERR | POLLNVAL))
                return kWaitFailed;
            if ((fd.revents & POLLIN) && Consume(m_handle))
                return 0;
        }
        if (deadline.Expired())
            return kWaitTimeout;
    }
}

int WaitAny(std::span<Event* const> events, std::uint32_t ms) {
    if (events.empty() || events.size() > kMaxWaitEvents)
        return kWaitFailed;
    pollfd fds[kMaxWaitEvents];
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i] == nullptr || !events[i]->IsValid())
            return kWaitFailed;
        fds[i] = pollfd{Fd(events[i]->Handle()), POLLIN, 0};
    }
    const Deadline deadline(ms);
    for (;;) {
        int ready = ::poll(fds, events.size(), deadline.PollTimeout());
        if (ready < 0) {
            if (errno != EINTR)
                return kWaitFailed;
        } else if (ready > 0) {
            for (std::size_t i = 0; i < events.size(); ++i) {
                if (fds[i].revents & (POLLERR | POLLNVAL))
                    return kWaitFailed;
                if (!(fds[i].revents & POLLIN))
                    continue;
                if (events[i]->GetMode() == Event::Mode::ManualReset ||
                    Consume(events[i]->Handle())) {
                    events[i]->Published();
                    return static_cast<int>(i);
                }
                // Another waiter took this one; look at the rest, then wait again.
            }
        }
        if (deadline.Expired())
            return kWaitTimeout;
    }
}

} // namespace os
