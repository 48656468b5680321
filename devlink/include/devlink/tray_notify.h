// Notification-area icon with tip and balloon, and device-change notifications, for libraries
// without a window of their own. A hidden window on a thread of its own (the notifier thread)
// receives the device changes and hands them to the owner's callback.
//
// Each notifier's window delivers to that notifier's own callback, so several live notifiers
// (one per connection, short-lived ones for failure balloons) never take each other's
// device changes.
//
// SetIcon, SetTip, SetBalloon and Show run on the calling thread without a lock; an owner that
// calls them from several threads keeps the calls apart.
#pragma once

#include "devlink/variant.h"
#include "os/event.h"
#include "os/handle.h"
#include "os/notify_area.h"
#include "os/thread.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class CTrayNotify {
public:
    // Runs on the notifier thread with the WM_DEVICECHANGE event code and the DEV_BROADCAST
    // record (or null); its result is the window procedure's result.
    using DeviceCallback =
        std::function<std::uint32_t(std::uint32_t eventCode, const void* record)>;

    static constexpr std::uint32_t kCallbackMessage = 0x401;
    static constexpr std::uint32_t kBalloonTimeoutDefault = 10000;

    // The driver's build uses the version-3 icon record, the PassThru layer's version 2.
    explicit CTrayNotify(Deliverable build);
    virtual ~CTrayNotify();
    CTrayNotify(const CTrayNotify&) = delete;
    CTrayNotify& operator=(const CTrayNotify&) = delete;

    // 1 = done, 0 = not done.
    std::uint32_t Create();
    std::uint32_t SetIcon(std::uint16_t resourceId);
    std::uint32_t SetTip(const char* text);
    std::uint32_t SetBalloon(const char* text, const char* title, std::uint32_t iconFlags,
                             std::uint32_t timeoutMs);
    // 0 remove the icon, 1 add or update it, 2 add or update it with the pending balloon.
    std::uint32_t Show(std::uint32_t mode);
    // Stores the callback (unless empty) and the filter, and asks the notifier thread to
    // register; from another thread, returns once the thread has done so (at most 1 s).
    // 1 when a callback was given. The interface class GUID (16 bytes, Windows
    // layout) is the caller's and is read only when the thread registers.
    std::uint32_t SetDeviceCallback(const void* interfaceClassGuid, DeviceCallback callback);
    // Notifications about one open device handle.
    std::uint32_t SetDeviceCallback(os::NativeHandle deviceHandle, DeviceCallback callback);
    // Undoes Create; leaves the icon (call Show(0) first). From inside the callback it does not
    // wait for its own thread: the thread ends itself once the callback has returned.
    std::uint32_t Destroy();

    std::uint32_t BalloonLevel() const { return m_nBalloonLevel; }
    bool IsBalloonPending() const { return m_bBalloonPending != 0; }
    bool IsIconAdded() const { return m_bIconAdded != 0; }
    const os::NotifyIconRecord& IconRecord() const { return m_oIconData; }
    // True while a notifier thread runs with its window (between Create and Destroy).
    bool HasWindow() const;

private:
    struct Session;
    struct CallbackSlot;

    static void ThreadMain(Session& session);
    std::uint32_t Fail(std::shared_ptr<Session> session);
    std::shared_ptr<Session> CurrentSession() const;
    void RequestRegistration();
    std::uint32_t AddOrModify();
    void ReapRetired(std::uint32_t waitMs);

    Deliverable m_eBuild;
    os::NativeHandle m_hModule = os::kNoHandle;
    os::NotifyIconRecord m_oIconData;
    // Atomic so that an owner may look at them while its callback runs.
    std::atomic<std::uint32_t> m_nBalloonLevel{0};
    std::atomic<std::uint32_t> m_bBalloonPending{0};
    std::atomic<std::uint32_t> m_bIconAdded{0};

    // Thread, window, events and registration of the current Create.
    std::shared_ptr<Session> m_pSession;
    mutable std::mutex m_sessionLock;
    // Sessions whose thread could not be waited for (Destroy from the callback, or a thread
    // that did not end in time); joined later from another thread. Each thread holds its own
    // session, so letting go of one here never frees what its thread uses.
    std::vector<std::shared_ptr<Session>> m_retired;
    // Callback and filter, shared with the notifier thread.
    std::shared_ptr<CallbackSlot> m_pSlot;
};
