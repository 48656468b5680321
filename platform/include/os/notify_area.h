// The notification-area icon and the hidden window that receives device-change messages.
//
// Windows: Shell_NotifyIcon with an ANSI icon record, a hidden window of its own class on the
// thread that creates it, RegisterDeviceNotification for that window. Elsewhere the icons are
// kept in the process (observable through the observer below) and shown on the desktop's
// session bus where there is one: balloons as notifications, the icon as a status notifier
// item. A balloon that no notification service takes is written to stderr (always with
// VELARV_TRAY_STDERR=1). Device changes come from the device bus.
//
// A window belongs to the thread that created it: only that thread destroys it, registers
// and unregisters its device notifications and dispatches its messages. Device changes for a
// window reach only that window's handler.
#pragma once

#include "os/handle.h"

#include <cstdint>
#include <functional>
#include <optional>

namespace os {

// Flags of the icon record.
inline constexpr std::uint32_t kNifMessage = 0x01;
inline constexpr std::uint32_t kNifIcon = 0x02;
inline constexpr std::uint32_t kNifTip = 0x04;
inline constexpr std::uint32_t kNifInfo = 0x10;

// The fields of the shell's ANSI icon record; the platform lays it out for the shell.
struct NotifyIconRecord {
    std::uint32_t size = 0; // the record size given to the shell (NotifyIconRecordSize)
    NativeHandle window = kNoHandle;
    std::uint32_t id = 0;
    std::uint32_t flags = 0;
    std::uint32_t callbackMessage = 0;
    NativeHandle icon = kNoHandle;
    char tip[128] = {};
    std::uint32_t state = 0;
    std::uint32_t stateMask = 0;
    char info[256] = {};
    std::uint32_t timeout = 0;
    char infoTitle[64] = {};
    std::uint32_t infoFlags = 0;
    // The version-3 layout adds the item GUID, which stays zero.
};

// Version 2: up to the balloon icon flags; version 3: with the item GUID.
enum class NotifyIconLayout { Version2, Version3 };

// Size of the ANSI record in the layout: 488 and 504 bytes in a 32-bit Windows program (and
// on posix, which has no shell to hand it to); the 64-bit Windows sizes are larger.
std::uint32_t NotifyIconRecordSize(NotifyIconLayout layout);

enum class NotifyIconCommand { Add = 0, Modify = 1, Delete = 2 };

// One call of the shell (NIM_ADD, NIM_MODIFY, NIM_DELETE); true when it reported success.
// Posix: an add of an icon that is there, or a modify or delete of one that is not, fails.
bool ShellNotifyIcon(NotifyIconCommand command, const NotifyIconRecord& record);

// Major version of the shell library: nullopt when it cannot be loaded, 0 when it gives no
// version information.
std::optional<int> ShellMajorVersion();

// Test hooks, process-wide, on both platforms. An override makes ShellMajorVersion return
// it (an override holding nullopt: "cannot be loaded"); ClearShellVersionOverride undoes it.
// The observer sees every ShellNotifyIcon call with its result (an empty one removes it).
void SetShellVersionOverride(std::optional<int> major);
void ClearShellVersionOverride();
using NotifyIconObserver =
    std::function<void(NotifyIconCommand command, const NotifyIconRecord& record, bool ok)>;
void SetNotifyIconObserver(NotifyIconObserver observer);

// The module (DLL or program) that contains the platform layer: the allocation base of one
// of its static variables. kNoHandle when the system cannot say.
NativeHandle CurrentModule();
// Icon resource `id` of `module`; kNoHandle when there is none.
NativeHandle LoadModuleIcon(NativeHandle module, std::uint16_t id);

// The hidden window's class ("NordaVelmarWndClassTrayNotify"), registered per module.
bool IsNotifyWindowClassRegistered(NativeHandle module);
bool RegisterNotifyWindowClass(NativeHandle module);
// Fails while windows of the class exist, as on Windows.
bool UnregisterNotifyWindowClass(NativeHandle module);

// Gets WM_DEVICECHANGE: the event code and the DEV_BROADCAST record (or null); its result
// is the window procedure's result. Runs on the window's thread.
using DeviceChangeHandler =
    std::function<std::uint32_t(std::uint32_t eventCode, const void* record)>;

// A hidden window ("NordaVelmarTrayNotify", never shown) owned by the calling thread;
// kNoHandle on failure (the class must be registered).
NativeHandle CreateNotifyWindow(NativeHandle module, DeviceChangeHandler handler);
// Only on the window's own thread.
bool DestroyNotifyWindow(NativeHandle window);
// Takes at most one waiting message of the window and dispatches it. Sent messages (device
// changes) are delivered while looking. True when one was dispatched.
bool DispatchOneWindowMessage(NativeHandle window);

// Device-change registrations of a window (its own thread only); kNoHandle on failure.
// The interface class is a GUID in the Windows layout (16 bytes).
NativeHandle RegisterInterfaceClassNotification(NativeHandle window, const void* interfaceClass);
// Notifications about the device behind an open device-bus handle.
NativeHandle RegisterHandleNotification(NativeHandle window, NativeHandle device);
bool UnregisterDeviceChangeNotification(NativeHandle notification);

} // namespace os
