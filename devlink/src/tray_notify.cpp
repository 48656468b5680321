#include "devlink/tray_notify.h"

#include <cstring>

namespace {

constexpr std::uint32_t kWindowWaitMs = 1000;
constexpr std::uint32_t kThreadWaitMs = 1000;
constexpr std::uint32_t kLoopWaitMs = 10;

// Copies at most `limit` characters and always terminates; `size` is the field size.
void CopyText(char* field, std::size_t size, const char* text, std::size_t limit) {
    std::memset(field, 0, size);
    std::size_t n = std::strlen(text);
    if (n > limit)
        n = limit;
    std::memcpy(field, text, n);
}

} // namespace

// Callback and filter: written by the owner's threads, read by the notifier thread.
struct CTrayNotify::CallbackSlot {
    enum class Filter { None, InterfaceClass, Handle };

    std::mutex lock;
    DeviceCallback callback;
    Filter filter = Filter::None;
    const void* interfaceClass = nullptr;
    os::NativeHandle deviceHandle = os::kNoHandle;
};

// Everything one Create starts; Destroy ends it.
struct CTrayNotify::Session {
    explicit Session(std::shared_ptr<CallbackSlot> callbacks, os::NativeHandle ownModule)
        : slot(std::move(callbacks)), module(ownModule) {}

    os::Event windowCreated{os::Event::Mode::AutoReset};
    os::Event stop{os::Event::Mode::AutoReset};
    os::Event registerRequest{os::Event::Mode::AutoReset};
    os::Event unregisterRequest{os::Event::Mode::AutoReset};
    os::Event registerHandled{os::Event::Mode::AutoReset};
    os::Thread thread;
    std::atomic<os::NativeHandle> window{os::kNoHandle};
    std::shared_ptr<CallbackSlot> slot;
    os::NativeHandle module;
};

CTrayNotify::CTrayNotify(Deliverable build)
    : m_eBuild(build), m_pSlot(std::make_shared<CallbackSlot>()) {}

CTrayNotify::~CTrayNotify() {
    Destroy();
    // A thread that still runs (deleted from inside its own callback, or stuck there) holds
    // its session and ends by itself.
    ReapRetired(kThreadWaitMs);
}

std::shared_ptr<CTrayNotify::Session> CTrayNotify::CurrentSession() const {
    std::lock_guard<std::mutex> guard(m_sessionLock);
    return m_pSession;
}

bool CTrayNotify::HasWindow() const {
    std::shared_ptr<Session> session = CurrentSession();
    return session && session->window.load() != os::kNoHandle;
}

void CTrayNotify::ReapRetired(std::uint32_t waitMs) {
    for (auto it = m_retired.begin(); it != m_retired.end();) {
        if (!(*it)->thread.IsCurrent() && (*it)->thread.Join(waitMs))
            it = m_retired.erase(it);
        else
            ++it;
    }
}

std::uint32_t CTrayNotify::Fail(std::shared_ptr<Session> session) {
    m_bBalloonPending = 0;
    m_bIconAdded = 0;
    // The thread was told to stop or never got its window; it ends by itself.
    if (session && session->thread.IsRunning() && !session->thread.Join(kThreadWaitMs))
        m_retired.push_back(std::move(session));
    return 0;
}

std::uint32_t CTrayNotify::Create() {
    ReapRetired(kThreadWaitMs);
    if (CurrentSession())
        Destroy(); // a second Create without Destroy must not orphan the running thread

    std::optional<int> shell = os::ShellMajorVersion();
    m_nBalloonLevel = (shell && *shell >= 5) ? 2 : 1;

    m_hModule = os::CurrentModule();
    if (m_hModule == os::kNoHandle)
        return Fail(nullptr);
    if (!os::IsNotifyWindowClassRegistered(m_hModule) && !os::RegisterNotifyWindowClass(m_hModule))
        return Fail(nullptr);

    auto session = std::make_shared<Session>(m_pSlot, m_hModule);
    if (!session->windowCreated.IsValid() || !session->stop.IsValid() ||
        !session->registerRequest.IsValid() || !session->unregisterRequest.IsValid() ||
        !session->registerHandled.IsValid())
        return Fail(nullptr);
    // The thread holds its session: an owner that gives up on it never frees what it uses.
    if (!session->thread.Start([session] { ThreadMain(*session); }))
        return Fail(nullptr);

    if (!session->windowCreated.Wait(kWindowWaitMs) || session->window.load() == os::kNoHandle) {
        // No tray then; the owner goes on without one.
        session->stop.Set();
        return Fail(std::move(session));
    }

    m_oIconData = os::NotifyIconRecord{};
    m_oIconData.size =
        os::NotifyIconRecordSize(m_eBuild == Deliverable::Driver ? os::NotifyIconLayout::Version3
                                                                 : os::NotifyIconLayout::Version2);
    m_oIconData.window = session->window.load();
    m_oIconData.id = 0;
    m_oIconData.flags = os::kNifMessage | os::kNifIcon;
    m_oIconData.callbackMessage = kCallbackMessage;
    m_oIconData.timeout = kBalloonTimeoutDefault;

    m_bBalloonPending = 0;
    m_bIconAdded = 0;
    std::lock_guard<std::mutex> guard(m_sessionLock);
    m_pSession = std::move(session);
    return 1;
}

void CTrayNotify::ThreadMain(Session& session) {
    // The handler holds the slot, not this object, so a late message never reaches a
    // notifier that is gone.
    std::shared_ptr<CallbackSlot> slot = session.slot;
    os::NativeHandle window = os::CreateNotifyWindow(
        session.module, [slot](std::uint32_t eventCode, const void* record) -> std::uint32_t {
            DeviceCallback callback;
            {
                std::lock_guard<std::mutex> guard(slot->lock);
                callback = slot->callback;
            }
            return callback ? callback(eventCode, record) : 0;
        });
    session.window.store(window);
    // Also without a window (no desktop, no display): Create need not wait its time out.
    session.windowCreated.Set();
    if (window == os::kNoHandle)
        return;

    os::NativeHandle notification = os::kNoHandle;
    bool stopped = false;
    os::Event* const wake[] = {&session.stop, &session.registerRequest};
    do {
        // A registration request is served at once: its requester waits for it.
        const int woken = os::WaitAny(wake, kLoopWaitMs);
        stopped = woken == 0;
        const bool registerAsked = woken == 1 || session.registerRequest.Wait(0);
        if (registerAsked && notification == os::kNoHandle) {
            CallbackSlot::Filter filter;
            const void* interfaceClass;
            os::NativeHandle deviceHandle;
            {
                std::lock_guard<std::mutex> guard(slot->lock);
                filter = slot->filter;
                interfaceClass = slot->interfaceClass;
                deviceHandle = slot->deviceHandle;
            }
            if (filter == CallbackSlot::Filter::InterfaceClass && interfaceClass)
                notification = os::RegisterInterfaceClassNotification(window, interfaceClass);
            else if (filter == CallbackSlot::Filter::Handle)
                notification = os::RegisterHandleNotification(window, deviceHandle);
        }
        if (registerAsked)
            session.registerHandled.Set();
        if (session.unregisterRequest.Wait(0) && notification != os::kNoHandle) {
            os::UnregisterDeviceChangeNotification(notification);
            notification = os::kNoHandle;
        }
        os::DispatchOneWindowMessage(window);
    } while (!stopped);

    if (notification != os::kNoHandle)
        os::UnregisterDeviceChangeNotification(notification);
    if (os::DestroyNotifyWindow(window))
        session.window.store(os::kNoHandle);
}

std::uint32_t CTrayNotify::SetIcon(std::uint16_t resourceId) {
    if (m_hModule == os::kNoHandle) {
        m_oIconData.icon = os::kNoHandle;
        return 0;
    }
    m_oIconData.icon = os::LoadModuleIcon(m_hModule, resourceId);
    return 1;
}

std::uint32_t CTrayNotify::SetTip(const char* text) {
    if (m_nBalloonLevel == 0) {
        m_oIconData.flags &= ~os::kNifTip;
        return 0;
    }
    std::memset(m_oIconData.tip, 0, sizeof m_oIconData.tip);
    if (!text) {
        m_oIconData.flags &= ~os::kNifTip;
        return 1;
    }
    CopyText(m_oIconData.tip, sizeof m_oIconData.tip, text, m_nBalloonLevel == 2 ? 127 : 63);
    m_oIconData.flags |= os::kNifTip;
    return 1;
}

std::uint32_t CTrayNotify::SetBalloon(const char* text, const char* title, std::uint32_t iconFlags,
                                      std::uint32_t timeoutMs) {
    if (m_nBalloonLevel != 2)
        return 0;
    std::memset(m_oIconData.info, 0, sizeof m_oIconData.info);
    std::memset(m_oIconData.infoTitle, 0, sizeof m_oIconData.infoTitle);
    if (!text) {
        m_bBalloonPending = 0;
        return 1;
    }
    CopyText(m_oIconData.info, sizeof m_oIconData.info, text, 255);
    m_bBalloonPending = 1;
    if (title)
        CopyText(m_oIconData.infoTitle, sizeof m_oIconData.infoTitle, title, 63);
    m_oIconData.infoFlags = iconFlags;
    m_oIconData.timeout = timeoutMs;
    return 1;
}

std::uint32_t CTrayNotify::AddOrModify() {
    if (!m_bIconAdded) {
        if (os::ShellNotifyIcon(os::NotifyIconCommand::Add, m_oIconData))
            m_bIconAdded = 1;
    } else {
        os::ShellNotifyIcon(os::NotifyIconCommand::Modify, m_oIconData);
    }
    return 1;
}

std::uint32_t CTrayNotify::Show(std::uint32_t mode) {
    if (m_nBalloonLevel == 0)
        return 0;
    if (m_nBalloonLevel == 2 && mode == 2) {
        if (!m_bBalloonPending)
            return 0;
        m_oIconData.flags |= os::kNifInfo;
        return AddOrModify();
    }
    m_oIconData.flags &= ~os::kNifInfo;
    switch (mode) {
    case 1:
    case 2:
        return AddOrModify();
    case 0:
        if (m_bIconAdded) {
            os::ShellNotifyIcon(os::NotifyIconCommand::Delete, m_oIconData);
            m_bIconAdded = 0;
        }
        return 1;
    default:
        return 0;
    }
}

std::uint32_t CTrayNotify::SetDeviceCallback(const void* interfaceClassGuid,
                                             DeviceCallback callback) {
    bool given = static_cast<bool>(callback);
    {
        std::lock_guard<std::mutex> guard(m_pSlot->lock);
        if (given)
            m_pSlot->callback = std::move(callback);
        m_pSlot->filter = CallbackSlot::Filter::InterfaceClass;
        m_pSlot->interfaceClass = interfaceClassGuid;
    }
    RequestRegistration();
    return given ? 1 : 0;
}

std::uint32_t CTrayNotify::SetDeviceCallback(os::NativeHandle deviceHandle,
                                             DeviceCallback callback) {
    bool given = static_cast<bool>(callback);
    {
        std::lock_guard<std::mutex> guard(m_pSlot->lock);
        if (given)
            m_pSlot->callback = std::move(callback);
        m_pSlot->filter = CallbackSlot::Filter::Handle;
        m_pSlot->deviceHandle = deviceHandle;
    }
    RequestRegistration();
    return given ? 1 : 0;
}

void CTrayNotify::RequestRegistration() {
    std::shared_ptr<Session> session = CurrentSession();
    if (!session)
        return;
    session->registerRequest.Set();
    // A device change right after the caller's next step must already be heard: a removal
    // missed here would never reach the owner.
    if (!session->thread.IsCurrent())
        session->registerHandled.Wait(kThreadWaitMs);
}

std::uint32_t CTrayNotify::Destroy() {
    {
        std::lock_guard<std::mutex> guard(m_pSlot->lock);
        m_pSlot->callback = nullptr;
    }
    ReapRetired(0);

    std::shared_ptr<Session> session;
    {
        std::lock_guard<std::mutex> guard(m_sessionLock);
        session = std::move(m_pSession);
    }
    if (session) {
        session->unregisterRequest.Set();
        session->stop.Set();
        if (session->thread.IsCurrent()) {
            // Called from the callback: the thread unregisters, destroys its window and ends
            // as soon as the callback returns. Waiting here could only time out.
            m_retired.push_back(std::move(session));
            m_bBalloonPending = 0;
            return 1;
        }
        if (!session->thread.Join(kThreadWaitMs)) {
            // Stuck in the owner's callback. The window belongs to that thread, so it
            // cannot be destroyed from here; the thread finishes the teardown itself.
            m_retired.push_back(std::move(session));
            m_bBalloonPending = 0;
            return 0;
        }
        if (session->window.load() != os::kNoHandle) {
            m_bBalloonPending = 0;
            return 0;
        }
    }

    m_bBalloonPending = 0;
    if (m_hModule != os::kNoHandle && os::IsNotifyWindowClassRegistered(m_hModule))
        return os::UnregisterNotifyWindowClass(m_hModule) ? 1 : 0;
    return 1;
}
