// Building blocks for device bus backends whose transfers are calls that end within a wait
// of their own (the simulator client, the in-process bus of sim/): the overlapped calls of
// the DevicePort contract over such calls, and the events a port keeps for its caller.
#pragma once

#include "os/device_bus.h"
#include "os/event.h"

#include <mutex>

namespace os {

// Such a backend implements the three timed calls; this class gives them the synchronous and
// overlapped forms of DevicePort. A timed call returns once the transfer has ended, at the
// latest when `waitMs` has passed (kErrorOperationAborted when nothing moved), on Cancel()
// or on Close(); kInfinite waits until one of those.
class TimedDevicePort : public DevicePort {
public:
    std::uint32_t Write(const void* data, std::uint32_t length, std::uint32_t* transferred) final {
        return TimedWrite(data, length, SyncWaitMs(), transferred);
    }
    std::uint32_t Read(void* buffer, std::uint32_t size, std::uint32_t* transferred) final {
        return TimedRead(buffer, size, SyncWaitMs(), transferred);
    }
    std::uint32_t IoControl(std::uint32_t code, void* in, std::uint32_t inLength, void* out,
                            std::uint32_t outLength, std::uint32_t* returned) final {
        return TimedIoControl(code, in, inLength, out, outLength, returned, SyncWaitMs());
    }

    // The completion event is reset when the transfer starts and set when it has ended, as
    // for a transfer that completed at once or at the end of its wait. A port opened without
    // kFileFlagOverlapped ignores the wait, as the synchronous calls do.
    std::uint32_t WriteOverlapped(const void* data, std::uint32_t length, Event& completion,
                                  std::uint32_t waitMs, std::uint32_t* transferred) final {
        completion.Reset();
        std::uint32_t rc = TimedWrite(data, length, OverlappedWaitMs(waitMs), transferred);
        completion.Set();
        return rc;
    }
    std::uint32_t ReadOverlapped(void* buffer, std::uint32_t size, Event& completion,
                                 std::uint32_t waitMs, std::uint32_t* transferred) final {
        completion.Reset();
        std::uint32_t rc = TimedRead(buffer, size, OverlappedWaitMs(waitMs), transferred);
        completion.Set();
        return rc;
    }
    // The bare timed transfer: nothing to reset or set.
    std::uint32_t WriteWithin(const void* data, std::uint32_t length, std::uint32_t waitMs,
                              std::uint32_t* transferred) final {
        return TimedWrite(data, length, OverlappedWaitMs(waitMs), transferred);
    }
    std::uint32_t ReadWithin(void* buffer, std::uint32_t size, std::uint32_t waitMs,
                             std::uint32_t* transferred) final {
        return TimedRead(buffer, size, OverlappedWaitMs(waitMs), transferred);
    }
    std::uint32_t IoControlOverlapped(std::uint32_t code, void* in, std::uint32_t inLength,
                                      void* out, std::uint32_t outLength, std::uint32_t* returned,
                                      Event& completion, std::uint32_t waitMs) final {
        completion.Reset();
        std::uint32_t rc =
            TimedIoControl(code, in, inLength, out, outLength, returned, OverlappedWaitMs(waitMs));
        completion.Set();
        return rc;
    }

protected:
    TimedDevicePort() = default;

    virtual std::uint32_t TimedWrite(const void* data, std::uint32_t length, std::uint32_t waitMs,
                                     std::uint32_t* transferred) = 0;
    virtual std::uint32_t TimedRead(void* buffer, std::uint32_t size, std::uint32_t waitMs,
                                    std::uint32_t* transferred) = 0;
    virtual std::uint32_t TimedIoControl(std::uint32_t code, void* in, std::uint32_t inLength,
                                         void* out, std::uint32_t outLength,
                                         std::uint32_t* returned, std::uint32_t waitMs) = 0;

private:
    std::uint32_t SyncWaitMs() const { return IsOverlapped() ? kSyncTransferWaitMs : kInfinite; }
    std::uint32_t OverlappedWaitMs(std::uint32_t waitMs) const {
        return IsOverlapped() ? waitMs : kInfinite;
    }
};

// The data and transmit-state events registered on one port, kept as duplicates (see
// device_bus.h), signalled and replaced under one lock, so a signal never meets a handle
// being released.
class RegisteredPortEvents {
public:
    enum Which { kData = 0, kTxState = 1 };

    // Puts `event` in place and returns what was there (to put back when the registration
    // fails).
    EventDuplicate Exchange(Which which, EventDuplicate event) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::swap(m_events[which], event);
        return event;
    }
    void Signal(Which which) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events[which].Set();
    }
    void Clear() {
        EventDuplicate released[2];
        std::lock_guard<std::mutex> lock(m_mutex);
        std::swap(released[0], m_events[0]);
        std::swap(released[1], m_events[1]);
    }

private:
    mutable std::mutex m_mutex;
    EventDuplicate m_events[2];
};

// Which registration a control code makes, if any.
inline bool IsEventRegistration(std::uint32_t code, RegisteredPortEvents::Which* which) {
    if (code == kIoctlRegisterDataEvent || code == kIoctlRegisterDataEventGen1) {
        *which = RegisteredPortEvents::kData;
        return true;
    }
    if (code == kIoctlRegisterTxStateEvent) {
        *which = RegisteredPortEvents::kTxState;
        return true;
    }
    return false;
}

} // namespace os
