// The notification area without a shell: icons are kept per process and shown to the
// observer and to the desktop (desktop_notify.h), balloons that no notification service
// takes go to stderr, and device changes come from the device bus into a message queue per
// window that its thread empties one message at a time.
//
// Unlike Windows, a window hears kDbtDevNodesChanged only while it holds a registration
// (the bus delivers it with every subscription).
#include "os/notify_area.h"
#include "os/device_bus.h"

#include "desktop_notify.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <utility>
#include <vector>

namespace os {
namespace {

// Records bigger than this are not device-change records of the bus.
constexpr std::uint32_t kMaxRecordSize = 4096;

// Holds its own copy of the record bytes, so dispatching later needs nothing from the bus.
struct Message {
    std::uint32_t eventCode;
    std::vector<std::uint8_t> record; // empty: no record
};

// Shared between bus callbacks, which append to queue under lock, and DispatchOneWindowMessage,
// which removes from it under the same lock. It is held by shared_ptr so a callback can outlive
// the map entry.
struct Window {
    NativeHandle module;
    DeviceChangeHandler handler;
    std::mutex lock;
    std::deque<Message> queue;
};

struct Registration {
    NativeHandle window;
    std::unique_ptr<DeviceChangeSubscription> subscription;
};

// All fields are guarded by lock. Classes are module handles, windows and registrations are keyed
// by handles drawn from next, and icons by window and icon id.
struct State {
    std::mutex lock;
    std::set<NativeHandle> classes;
    std::map<NativeHandle, std::shared_ptr<Window>> windows;
    std::map<NativeHandle, Registration> registrations;
    std::map<std::pair<NativeHandle, std::uint32_t>, NotifyIconRecord> icons;
    bool shellOverridden = false;
    std::optional<int> shellOverride;
    NotifyIconObserver observer;
    // Windows and registrations share this counter, so their handles never collide: 0x1000,
    // 0x1004, 0x1008 and so on.
    NativeHandle next = 0x1000;
};

State& Global() {
    // Never destroyed: a notifier thread may still run while the process exits. It sits in
    // static storage rather than on the heap, so unloading the library leaves no block behind.
    alignas(State) static unsigned char storage[sizeof(State)];
    // As a function-local static it is constructed once, even when the first callers race.
    static State* state = new (storage) State;
    return *state;
}

const char* CommandName(NotifyIconCommand command) {
    switch (command) {
    case NotifyIconCommand::Add:
        return "add";
    case NotifyIconCommand::Modify:
        return "modify";
    // Any command other than Add or Modify prints as delete.
    default:
        return "delete";
    }
}

// The callback holds only a weak reference, so a subscription never keeps a destroyed window
// alive.
DeviceChangeCallback QueueInto(std::weak_ptr<Window> target) {
    return [target](std::uint32_t eventCode, const void* record) {
        std::shared_ptr<Window> window = target.lock();
        // The window is gone, so the change is dropped.
        if (!window)
            return;
        Message message{eventCode, {}};
        if (record) {
            std::uint32_t size = 0;
            std::memcpy(&size, record, sizeof size);
            // The first four bytes give the record's size; a record shorter than a header or over
            // kMaxRecordSize is dropped and nothing is queued.
            if (size < sizeof(DevBroadcastHdr) || size > kMaxRecordSize)
                return;
            const auto* bytes = static_cast<const std::uint8_t*>(record);
            message.record.assign(bytes, bytes + size);
        }
        std::lock_guard<std::mutex> guard(window->lock);
        window->queue.push_back(std::move(message));
    };
}

// The window is looked up under the global lock, but subscribe runs after it is released. The lock
// is taken again only to number and store the registration; an unknown window or a failed
// subscribe returns kNoHandle.
NativeHandle AddRegistration(
    NativeHandle window,
    const std::function<std::unique_ptr<DeviceChangeSubscription>(DeviceChangeCallback)>&
        subscribe) {
    std::shared_ptr<Window> target;
    {
        State& state = Global();
        std::lock_guard<std::mutex> guard(state.lock);
        auto it = state.windows.find(window);
        if (it == state.windows.end())
            return kNoHandle;
        target = it->second;
    }
    std::unique_ptr<DeviceChangeSubscription> subscription = subscribe(QueueInto(target));
    if (!subscription)
        return kNoHandle;
    State& state = Global();
    std::lock_guard<std::mutex> guard(state.lock);
    NativeHandle handle = state.next;
    state.next += 4;
    state.registrations.emplace(handle, Registration{window, std::move(subscription)});
    return handle;
}

} // namespace

std::uint32_t NotifyIconRecordSize(NotifyIconLayout layout) {
    return layout == NotifyIconLayout::Version3 ? 504 : 488;
}

// Icons are keyed by window and id. Add succeeds only for a new key with a real window; Modify and
// Delete succeed only for an existing key.
bool ShellNotifyIcon(NotifyIconCommand command, const NotifyIconRecord& record) {
    State& state = Global();
    NotifyIconObserver observer;
    bool ok = false;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        auto key = std::make_pair(record.window, record.id);
        auto it = state.icons.find(key);
        switch (command) {
        case NotifyIconCommand::Add:
            ok = it == state.icons.end() && record.window != kNoHandle;
            if (ok)
                state.icons.emplace(key, record);
            break;
        case NotifyIconCommand::Modify:
            ok = it != state.icons.end();
            if (ok)
                it->second = record;
            break;
        case NotifyIconCommand::Delete:
            ok = it != state.icons.end();
            if (ok)
                state.icons.erase(it);
            break;
        }
        // Copied under the lock so the desktop call, the stderr line and the observer all run
        // after it is released. An observer can then call functions that take the global lock
        // without deadlocking.
        observer = state.observer;
    }
    // Scripts ask for the stderr line with VELARV_TRAY_STDERR=1, whatever the desktop does.
    const char* toStderr = std::getenv("VELARV_TRAY_STDERR");
    const bool notified = ok && posix::DesktopNotify(command, record);
    // The balloon line appears only for a successful Add or Modify with kNifInfo, when no desktop
    // notification was shown or VELARV_TRAY_STDERR is exactly "1". The title is cut at 64
    // characters and the text at 256.
    if (ok && command != NotifyIconCommand::Delete && (record.flags & kNifInfo) &&
        (!notified || (toStderr && std::strcmp(toStderr, "1") == 0)))
        std::fprintf(stderr, "velarv tray (%s): balloon \"%.64s\": %.256s\n", CommandName(command),
                     record.infoTitle, record.info);
    // The observer also sees rejected commands, with ok false.
    if (observer)
        observer(command, record, ok);
    return ok;
}

std::optional<int> ShellMajorVersion() {
    State& state = Global();
    std::lock_guard<std::mutex> guard(state.lock);
    // An override of nullopt makes this report no version at all.
    if (state.shellOverridden)
        return state.shellOverride;
    return 6;
}

void SetShellVersionOverride(std::optional<int> major) {
    State& state = Global();
    std::lock_guard<std::mutex> guard(state.lock);
    state.shellOverridden = true;
    state.shellOverride = major;
}

// Restores the default answer of 6.
void ClearShellVersionOverride() {
    State& state = Global();
    std::lock_guard<std::mutex> guard(state.lock);
    state.shellOverridden = false;
    state.shellOverride.reset();
}

void SetNotifyIconObserver(NotifyIconObserver observer) {
    State& state = Global();
    std::lock_guard<std::mutex> guard(state.lock);
    state.observer = std::move(observer);
}

NativeHandle CurrentModule() {
    // The address of a static local lies in this library's image, so dli_fbase is its load
    // address, which serves as the module handle.
    static const int anchor = 0;
    Dl_info info{};
    if (::dladdr(&anchor, &info) == 0 || !info.dli_fbase)
        return kNoHandle;
    return reinterpret_cast<NativeHandle>(info.dli_fbase);
}

NativeHandle LoadModuleIcon(NativeHandle module, std::uint16_t id) {
    // No resources here: a stand-in value that names the icon.
    return module == kNoHandle ? kNoHandle : static_cast<NativeHandle>(0x10000 + id);
}

bool IsNotifyWindowClassRegistered(NativeHandle module) {
    State& state = Global();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.classes.count(module) != 0;
}

bool RegisterNotifyWindowClass(NativeHandle module) {
    State& state = Global();
    std::lock_guard<std::mutex> guard(state.lock);
    // Fails for kNoHandle and for a module that is already registered.
    return module != kNoHandle && state.classes.insert(module).second;
}

bool UnregisterNotifyWindowClass(NativeHandle module) {
    State& state = Global();
    std::lock_guard<std::mutex> guard(state.lock);
    if (!state.classes.count(module))
        return false;
    // Refused while any window created for this module still exists.
    for (const auto& entry : state.windows)
        if (entry.second->module == module)
            return false;
    state.classes.erase(module);
    return true;
}

NativeHandle CreateNotifyWindow(NativeHandle module, DeviceChangeHandler handler) {
    State& state = Global();
    std::lock_guard<std::mutex> guard(state.lock);
    // A window can only be made for a registered class; its handler later runs on whichever thread
    // calls DispatchOneWindowMessage.
    if (!state.classes.count(module))
        return kNoHandle;
    auto window = std::make_shared<Window>();
    window->module = module;
    window->handler = std::move(handler);
    NativeHandle handle = state.next;
    state.next += 4;
    state.windows.emplace(handle, std::move(window));
    return handle;
}

// Removes the window and every registration that feeds it. Messages still queued are discarded
// with the Window object.
bool DestroyNotifyWindow(NativeHandle window) {
    std::vector<std::unique_ptr<DeviceChangeSubscription>> dropped;
    std::shared_ptr<Window> gone;
    {
        State& state = Global();
        std::lock_guard<std::mutex> guard(state.lock);
        auto it = state.windows.find(window);
        if (it == state.windows.end())
            return false;
        // Keeps the Window alive until return, so its last release happens outside the global
        // lock.
        gone = std::move(it->second);
        state.windows.erase(it);
        for (auto r = state.registrations.begin(); r != state.registrations.end();) {
            if (r->second.window == window) {
                dropped.push_back(std::move(r->second.subscription));
                r = state.registrations.erase(r);
            } else {
                ++r;
            }
        }
    }
    dropped.clear(); // outside the lock: unsubscribing waits for a running delivery
    return true;
}

// Takes at most one message. Returns false for an unknown window or an empty queue.
bool DispatchOneWindowMessage(NativeHandle window) {
    std::shared_ptr<Window> target;
    {
        State& state = Global();
        std::lock_guard<std::mutex> guard(state.lock);
        auto it = state.windows.find(window);
        if (it == state.windows.end())
            return false;
        target = it->second;
    }
    Message message;
    {
        std::lock_guard<std::mutex> guard(target->lock);
        if (target->queue.empty())
            return false;
        message = std::move(target->queue.front());
        target->queue.pop_front();
    }
    // The handler runs with neither lock held, so it may register, unregister or destroy windows;
    // an empty record is passed as null.
    if (target->handler)
        target->handler(message.eventCode,
                        message.record.empty() ? nullptr : message.record.data());
    return true;
}

NativeHandle RegisterInterfaceClassNotification(NativeHandle window, const void* interfaceClass) {
    Guid guid;
    // interfaceClass must point at a full Guid's bytes.
    std::memcpy(&guid, interfaceClass, sizeof guid);
    // Capturing guid by reference works because AddRegistration calls subscribe before it returns.
    return AddRegistration(window, [&guid](DeviceChangeCallback callback) {
        return SystemDeviceBus()->SubscribeInterfaceClass(guid, std::move(callback));
    });
}

NativeHandle RegisterHandleNotification(NativeHandle window, NativeHandle device) {
    return AddRegistration(window, [device](DeviceChangeCallback callback) {
        return SystemDeviceBus()->SubscribeHandle(device, std::move(callback));
    });
}

// The subscription leaves the map under the lock, but its destructor runs only when dropped goes
// out of scope, after the lock is released.
bool UnregisterDeviceChangeNotification(NativeHandle notification) {
    std::unique_ptr<DeviceChangeSubscription> dropped;
    {
        State& state = Global();
        std::lock_guard<std::mutex> guard(state.lock);
        auto it = state.registrations.find(notification);
        if (it == state.registrations.end())
            return false;
        dropped = std::move(it->second.subscription);
        state.registrations.erase(it);
    }
    return true;
}

} // namespace os
