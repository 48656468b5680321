// The notification area and the hidden window on Windows: Shell_NotifyIconA with the
// version-2 or version-3 ANSI record, a window class per module, RegisterDeviceNotificationA
// with an interface-class or a handle record.
//
// With a bus other than the kernel driver (a simulator), the device changes come from the
// bus subscription instead and are posted to the window, which hands them to its handler as
// WM_DEVICECHANGE would.
#include "win32.h"
#include "window_class.h"

#include "os/device_bus.h"
#include "os/notify_area.h"

#include <dbt.h>
#include <shellapi.h>
#include <shlwapi.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace os {
namespace {

constexpr char kClassName[] = "NordaVelmarWndClassTrayNotify";
constexpr char kWindowTitle[] = "NordaVelmarTrayNotify";
// A device change taken from the bus: wParam the event code, lParam a heap copy of the record.
constexpr UINT kBusChangeMessage = WM_APP + 0x21;

// The records as the shell and the device notification take them. The shipping i686 build:
// icon records of 488 (version 2) and 504 bytes (version 3), registration records of 32
// (interface class) and 44 bytes (handle). With 8-byte pointers: 504, 520, 32 and 56.
static_assert(NOTIFYICONDATAA_V2_SIZE == (sizeof(void*) == 4 ? 488 : 504));
static_assert(NOTIFYICONDATAA_V3_SIZE == (sizeof(void*) == 4 ? 504 : 520));
// The interface-class record is 32 bytes on both pointer sizes, because it holds no pointer.
static_assert(sizeof(DEV_BROADCAST_DEVICEINTERFACE_A) == 32);
static_assert(sizeof(DEV_BROADCAST_HANDLE) == (sizeof(HANDLE) == 4 ? 44 : 56));
// The bus hands its device changes over in the layout of the system's records.
static_assert(sizeof(DEV_BROADCAST_HANDLE) == sizeof(DevBroadcastHandle));
// With equal sizes and offsets, a record that the bus delivers can be read through the system's
// structure by the same handler code.
static_assert(offsetof(DEV_BROADCAST_HANDLE, dbch_handle) ==
              offsetof(DevBroadcastHandle, dbch_handle));
static_assert(offsetof(DEV_BROADCAST_HANDLE, dbch_eventguid) ==
              offsetof(DevBroadcastHandle, dbch_eventguid));
static_assert(offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name) ==
              offsetof(DevBroadcastDeviceInterfaceA, dbcc_name));

// Allocated by CreateNotifyWindow and reached from the window through GWLP_USERDATA. It is freed
// by DestroyNotifyWindow after a successful destroy, or by CreateNotifyWindow when creation fails,
// and never by the window procedure.
struct WindowData {
    DeviceChangeHandler handler;
};

// Carried in lParam of kBusChangeMessage. Whoever removes the message deletes it: WindowProc when
// it dispatches the message, or FreePostedChanges when the window is destroyed. An empty record
// reaches the handler as a null pointer.
struct BusChange {
    std::vector<std::uint8_t> record;
};

// The handle returned by Register points to this. Only one route is tried, so at most one of
// `system` and `bus` is set.
struct Registration {
    HDEVNOTIFY system = nullptr;
    std::unique_ptr<DeviceChangeSubscription> bus;
};

// shellOverridden tells "override set to nullopt" apart from "no override", which shellOverride
// alone cannot express. All fields are guarded by `lock`.
struct Hooks {
    std::mutex lock;
    bool shellOverridden = false;
    std::optional<int> shellOverride;
    NotifyIconObserver observer;
};

Hooks& Global() {
    // The object is allocated once and never deleted, so it stays usable while other statics are
    // being destroyed.
    static Hooks* hooks = new Hooks;
    return *hooks;
}

// The kernel driver's bus reports through the system; any other bus through a subscription.
bool BusRoute() {
    return !SystemDeviceBusIsKernel();
}

// Removes every bus change still queued for the window and deletes its copy, since the window can
// no longer dispatch them.
void FreePostedChanges(HWND window) {
    MSG msg;
    while (::PeekMessageA(&msg, window, kBusChangeMessage, kBusChangeMessage, PM_REMOVE))
        delete reinterpret_cast<BusChange*>(msg.lParam);
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // The pointer is null before WM_NCCREATE stores it and after WM_NCDESTROY clears it, which is
    // why the cases below test `data`.
    auto* data = reinterpret_cast<WindowData*>(::GetWindowLongPtrA(window, GWLP_USERDATA));
    switch (message) {
    case WM_NCCREATE: {
        // lpCreateParams is the WindowData that CreateNotifyWindow passed to CreateWindowExA.
        auto* create = reinterpret_cast<CREATESTRUCTA*>(lParam);
        ::SetWindowLongPtrA(window, GWLP_USERDATA,
                            reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        return ::DefWindowProcA(window, message, wParam, lParam);
    }
    case WM_CREATE:
        return 0;
    case WM_DEVICECHANGE:
        if (data && data->handler)
            return static_cast<LRESULT>(data->handler(static_cast<std::uint32_t>(wParam),
                                                      reinterpret_cast<const void*>(lParam)));
        return 0;
    // The handler's result is returned, and the copy is deleted whether or not a handler ran.
    case kBusChangeMessage: {
        auto* change = reinterpret_cast<BusChange*>(lParam);
        LRESULT result = 0;
        if (data && data->handler)
            result = static_cast<LRESULT>(
                data->handler(static_cast<std::uint32_t>(wParam),
                              change->record.empty() ? nullptr : change->record.data()));
        delete change;
        return result;
    }
    case WM_NCDESTROY:
        // The data stays its creator's: a window that fails after WM_NCCREATE (no display
        // driver, say) is destroyed inside CreateWindowEx, whose caller still frees it.
        FreePostedChanges(window);
        ::SetWindowLongPtrA(window, GWLP_USERDATA, 0);
        return ::DefWindowProcA(window, message, wParam, lParam);
    default:
        return ::DefWindowProcA(window, message, wParam, lParam);
    }
}

// Runs in the bus's callback. The record is copied so that the window thread reads its own bytes
// later. The first DWORD is the record's size: a 32-byte interface record becomes a 32-byte copy,
// while sizes below the header or above 4096 are dropped. If the post fails, the copy is deleted.
DeviceChangeCallback PostTo(HWND window) {
    return [window](std::uint32_t eventCode, const void* record) {
        auto* change = new BusChange;
        if (record) {
            DWORD size = 0;
            std::memcpy(&size, record, sizeof size);
            if (size < sizeof(DEV_BROADCAST_HDR) || size > 4096) {
                delete change;
                return;
            }
            const auto* bytes = static_cast<const std::uint8_t*>(record);
            change->record.assign(bytes, bytes + size);
        }
        if (!::PostMessageA(window, kBusChangeMessage, eventCode, reinterpret_cast<LPARAM>(change)))
            delete change;
    };
}

// BusRoute picks one route. `subscribe` gets the caller's `what`, and `filter` is used only on the
// system route. Returns kNoHandle when the chosen route gave nothing.
NativeHandle Register(HWND window, void* filter,
                      std::unique_ptr<DeviceChangeSubscription> (*subscribe)(HWND, const void*),
                      const void* what) {
    auto* registration = new Registration;
    if (BusRoute())
        registration->bus = subscribe(window, what);
    else
        registration->system =
            ::RegisterDeviceNotificationA(window, filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    if (!registration->bus && !registration->system) {
        delete registration;
        return kNoHandle;
    }
    return reinterpret_cast<NativeHandle>(registration);
}

} // namespace

std::uint32_t NotifyIconRecordSize(NotifyIconLayout layout) {
    // The values are 488 or 504 bytes on 32-bit builds and 504 or 520 on 64-bit builds, as the
    // assertions above check.
    return layout == NotifyIconLayout::Version3 ? NOTIFYICONDATAA_V3_SIZE : NOTIFYICONDATAA_V2_SIZE;
}

bool ShellNotifyIcon(NotifyIconCommand command, const NotifyIconRecord& record) {
    NOTIFYICONDATAA data;
    std::memset(&data, 0, sizeof data);
    // cbSize comes from the caller's record, so the shell reads only the version-2 or version-3
    // part that NotifyIconRecordSize describes, even though the whole structure is filled.
    data.cbSize = record.size;
    data.hWnd = reinterpret_cast<HWND>(record.window);
    data.uID = record.id;
    data.uFlags = record.flags;
    data.uCallbackMessage = record.callbackMessage;
    data.hIcon = reinterpret_cast<HICON>(record.icon);
    // The text fields are copied at their full fixed sizes, so the caller's arrays must be at
    // least that long.
    std::memcpy(data.szTip, record.tip, sizeof data.szTip);
    data.dwState = record.state;
    data.dwStateMask = record.stateMask;
    std::memcpy(data.szInfo, record.info, sizeof data.szInfo);
    data.uTimeout = record.timeout;
    std::memcpy(data.szInfoTitle, record.infoTitle, sizeof data.szInfoTitle);
    data.dwInfoFlags = record.infoFlags;

    // Any command other than Add or Modify deletes the icon.
    DWORD message = command == NotifyIconCommand::Add      ? NIM_ADD
                    : command == NotifyIconCommand::Modify ? NIM_MODIFY
                                                           : NIM_DELETE;
    bool ok = ::Shell_NotifyIconA(message, &data) != FALSE;

    // The observer is copied under the lock and called outside it, so it may call
    // SetNotifyIconObserver itself without deadlock. It sees the command's result, whether success
    // or failure.
    NotifyIconObserver observer;
    {
        std::lock_guard<std::mutex> guard(Global().lock);
        observer = Global().observer;
    }
    if (observer)
        observer(command, record, ok);
    return ok;
}

// A set override wins, even when it is nullopt. Otherwise the function returns nullopt only if
// Shell32 does not load, and 0 when DllGetVersion is missing or fails.
std::optional<int> ShellMajorVersion() {
    {
        std::lock_guard<std::mutex> guard(Global().lock);
        if (Global().shellOverridden)
            return Global().shellOverride;
    }
    HMODULE shell = ::LoadLibraryA("Shell32.dll");
    if (!shell)
        return std::nullopt;
    int major = 0;
    auto getVersion = reinterpret_cast<DLLGETVERSIONPROC>(
        reinterpret_cast<void*>(::GetProcAddress(shell, "DllGetVersion")));
    if (getVersion) {
        DLLVERSIONINFO info;
        std::memset(&info, 0, sizeof info);
        info.cbSize = sizeof info;
        // An HRESULT of zero or more means success.
        if (getVersion(&info) >= 0)
            major = static_cast<int>(info.dwMajorVersion);
    }
    ::FreeLibrary(shell);
    return major;
}

void SetShellVersionOverride(std::optional<int> major) {
    std::lock_guard<std::mutex> guard(Global().lock);
    // Setting nullopt here simulates an unreadable version; ClearShellVersionOverride returns to
    // asking the shell.
    Global().shellOverridden = true;
    Global().shellOverride = major;
}

void ClearShellVersionOverride() {
    std::lock_guard<std::mutex> guard(Global().lock);
    Global().shellOverridden = false;
    Global().shellOverride.reset();
}

void SetNotifyIconObserver(NotifyIconObserver observer) {
    std::lock_guard<std::mutex> guard(Global().lock);
    Global().observer = std::move(observer);
}

NativeHandle CurrentModule() {
    // The allocation base of the region holding a static of this module is the module's load
    // address, which serves as its handle.
    static const int anchor = 0;
    MEMORY_BASIC_INFORMATION info;
    if (::VirtualQuery(&anchor, &info, sizeof info) == 0 || !info.AllocationBase)
        return kNoHandle;
    return reinterpret_cast<NativeHandle>(info.AllocationBase);
}

NativeHandle LoadModuleIcon(NativeHandle module, std::uint16_t id) {
    return reinterpret_cast<NativeHandle>(
        ::LoadIconA(reinterpret_cast<HINSTANCE>(module), MAKEINTRESOURCEA(id)));
}

bool IsNotifyWindowClassRegistered(NativeHandle module) {
    WNDCLASSEXA info;
    std::memset(&info, 0, sizeof info);
    info.cbSize = sizeof info;
    return ::GetClassInfoExA(reinterpret_cast<HINSTANCE>(module), kClassName, &info) != FALSE;
}

// The class is this module's (window_class.h): unregistered at its unload, and one left by an
// earlier load at the same address is replaced.
bool RegisterNotifyWindowClass(NativeHandle module) {
    // Any module other than this one gets false without a class being registered.
    return module == reinterpret_cast<NativeHandle>(detail::ThisModule()) &&
           detail::RegisterModuleWindowClass(kClassName, WindowProc);
}

bool UnregisterNotifyWindowClass(NativeHandle module) {
    return module == reinterpret_cast<NativeHandle>(detail::ThisModule()) &&
           detail::UnregisterModuleWindowClass(kClassName);
}

NativeHandle CreateNotifyWindow(NativeHandle module, DeviceChangeHandler handler) {
    // The data reaches WM_NCCREATE through lpCreateParams. It is freed here if creation fails,
    // because WM_NCDESTROY leaves it alone.
    auto* data = new WindowData{std::move(handler)};
    HWND window = ::CreateWindowExA(0, kClassName, kWindowTitle, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                    CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                                    reinterpret_cast<HINSTANCE>(module), data);
    if (!window) {
        delete data;
        return kNoHandle;
    }
    return reinterpret_cast<NativeHandle>(window);
}

bool DestroyNotifyWindow(NativeHandle window) {
    const HWND hwnd = reinterpret_cast<HWND>(window);
    // The pointer is read before DestroyWindow, because WM_NCDESTROY clears the window's copy. The
    // data is freed only if destruction succeeded.
    auto* data = reinterpret_cast<WindowData*>(::GetWindowLongPtrA(hwnd, GWLP_USERDATA));
    if (!::DestroyWindow(hwnd))
        return false;
    delete data;
    return true;
}

bool DispatchOneWindowMessage(NativeHandle window) {
    MSG msg;
    // Handles at most one queued message for this window without blocking, and returns false when
    // none is queued.
    if (!::PeekMessageA(&msg, reinterpret_cast<HWND>(window), 0, 0, PM_REMOVE))
        return false;
    ::TranslateMessage(&msg);
    ::DispatchMessageA(&msg);
    return true;
}

NativeHandle RegisterInterfaceClassNotification(NativeHandle window, const void* interfaceClass) {
    DEV_BROADCAST_DEVICEINTERFACE_A filter;
    std::memset(&filter, 0, sizeof filter);
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    // interfaceClass must point to a GUID-sized value; the bus lambda copies the same bytes into a
    // Guid.
    std::memcpy(&filter.dbcc_classguid, interfaceClass, sizeof filter.dbcc_classguid);
    return Register(
        reinterpret_cast<HWND>(window), &filter,
        [](HWND target, const void* what) {
            Guid guid;
            std::memcpy(&guid, what, sizeof guid);
            return SystemDeviceBus()->SubscribeInterfaceClass(guid, PostTo(target));
        },
        interfaceClass);
}

NativeHandle RegisterHandleNotification(NativeHandle window, NativeHandle device) {
    DEV_BROADCAST_HANDLE filter;
    std::memset(&filter, 0, sizeof filter);
    filter.dbch_size = sizeof filter;
    filter.dbch_devicetype = DBT_DEVTYP_HANDLE;
    filter.dbch_handle = reinterpret_cast<HANDLE>(device);
    return Register(
        reinterpret_cast<HWND>(window), &filter,
        [](HWND target, const void* what) {
            // `what` points at the parameter `device`, which lives only during this call. Register
            // calls `subscribe` before returning, so the pointer is read while still valid.
            return SystemDeviceBus()->SubscribeHandle(*static_cast<const NativeHandle*>(what),
                                                      PostTo(target));
        },
        &device);
}

bool UnregisterDeviceChangeNotification(NativeHandle notification) {
    auto* registration = reinterpret_cast<Registration*>(notification);
    // A null handle gives false. On the bus route the result is true, and on the system route it
    // is the result of UnregisterDeviceNotification.
    if (!registration)
        return false;
    bool ok = true;
    if (registration->system)
        ok = ::UnregisterDeviceNotification(registration->system) != FALSE;
    delete registration; // drops the bus subscription, waiting for a running delivery
    return ok;
}

} // namespace os
