// Waitable events in the two flavours the system uses.
//
// Contract (both platforms):
// - A manual-reset event stays signalled after Set() until Reset(); every waiter wakes.
// - An auto-reset event is consumed by exactly one successful Wait(): Set() with no waiter
//   leaves it signalled until one waits, so a signal is never lost; two Set() calls before a
//   Wait() still wake only one waiter (it is a flag, not a counter).
// - Wait(0) polls; Wait(kInfinite) does not time out.
// - The native handle is pollable by the outside world: an eventfd on Linux (readable while
//   signalled), an event HANDLE on Windows.
#pragma once

#include "os/handle.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace os {

inline constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

class Event {
public:
    enum class Mode { AutoReset, ManualReset };

    // Creation failure (descriptor exhaustion) leaves an invalid event: IsValid() is false,
    // Set/Reset do nothing and Wait returns false at once.
    explicit Event(Mode mode, bool initiallySignalled = false);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    bool IsValid() const;
    void Set();
    void Reset();
    // True when signalled within `ms` milliseconds (consumes it for an auto-reset event).
    bool Wait(std::uint32_t ms);
    Mode GetMode() const { return m_mode; }
    NativeHandle Handle() const { return m_handle; }

private:
    friend int WaitAny(std::span<Event* const> events, std::uint32_t ms);
    // Set() counts up with release, a successful wait reads with acquire: what was written
    // before Set() is visible after Wait() also to race detectors, which do not see the
    // ordering that the kernel object gives.
    void Published() const { m_published.load(std::memory_order_acquire); }

    Mode m_mode;
    NativeHandle m_handle;
    std::atomic<std::uint32_t> m_published{0};
};

// A non-owning reference to an event that somebody else created, such as the host event
// handed to TNSETEVENT. Set() signals it (Linux: writes 1 to the eventfd). Never closes it.
class EventRef {
public:
    EventRef() = default;
    explicit EventRef(NativeHandle handle) : m_handle(handle) {}
    bool IsSet() const { return m_handle != kNoHandle; }
    NativeHandle Handle() const { return m_handle; }
    // False when the handle is none or the system refused it.
    bool Set() const;
    // Waits up to `ms` for the event as a waiter of an auto-reset event does (the signal is
    // consumed; Linux: the eventfd is read). 0 when signalled, kWaitTimeout, or kWaitFailed
    // when the handle is none or the system refused it.
    int Wait(std::uint32_t ms) const;

private:
    NativeHandle m_handle = kNoHandle;
};

// At most this many events in one WaitAny (the Windows limit).
inline constexpr std::size_t kMaxWaitEvents = 64;
inline constexpr int kWaitTimeout = -1;
inline constexpr int kWaitFailed = -2;

// Waits until one of `events` is signalled. Returns the lowest index of a signalled event
// (consuming it when auto-reset), kWaitTimeout when `ms` passed, kWaitFailed for an empty
// list, more than kMaxWaitEvents, or an invalid event.
int WaitAny(std::span<Event* const> events, std::uint32_t ms);

} // namespace os
