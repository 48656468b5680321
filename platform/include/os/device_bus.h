// The device bus: where the interface's kernel driver sits.
//
// Everything above the platform layer reaches the device through these two classes:
// DeviceBus (enumerate device interfaces of a class, open a path exclusively, open the
// generation-1 named event, hear about device changes) and DevicePort (one open path:
// transfers, control codes, close). Results are Windows error numbers, because the callers
// reason in them: kErrorAccessDenied on a transfer means the device is gone.
//
// Backends, chosen once per process by SystemDeviceBus():
// - VELARV_DEVICE_BUS="unix:PATH" or "tcp:127.0.0.1:PORT": client of a velarv-sim daemon;
// - unset, Windows: the real kernel driver (SetupAPI, CreateFile, DeviceIoControl);
// - unset, elsewhere: the daemon at DefaultSimulatorAddress();
// - a bus installed with SetSystemDeviceBus (tests: the in-process virtual bus of sim/).
//
// Thread safety: a DeviceBus may be used from any thread. One DevicePort may be used by
// several threads at once (a receive thread reading while a transmit thread writes, a
// notifier thread asking for presence); Close() may race with transfers on other threads:
// those then fail with kErrorInvalidHandle, none touches freed memory.
#pragma once

#include "os/event.h"
#include "os/handle.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace os {

// ---------------------------------------------------------------------------------------
// Interface classes

// A GUID in the Windows layout (16 bytes, Data1..Data3 in host byte order).
struct Guid {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};
static_assert(sizeof(Guid) == 16);

inline bool operator==(const Guid& a, const Guid& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3)
        return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i])
            return false;
    return true;
}

// The device interface classes of the two kernel driver generations. They must match the
// installed driver; these are the only definitions.
// Generation 2: {b9b69a15-24fa-4858-afb1-6d9ca3dc1f08}
inline constexpr Guid kGuidInterfaceGen2 = {
    0xb9b69a15, 0x24fa, 0x4858, {0xaf, 0xb1, 0x6d, 0x9c, 0xa3, 0xdc, 0x1f, 0x08}};
// Generation 1: {02a26995-88ff-4f17-8542-5a439d9e9182}
inline constexpr Guid kGuidInterfaceGen1 = {
    0x02a26995, 0x88ff, 0x4f17, {0x85, 0x42, 0x5a, 0x43, 0x9d, 0x9e, 0x91, 0x82}};

// "{b9b69a15-24fa-4858-afb1-6d9ca3dc1f08}" (lower case unless `upperCase`).
std::string GuidToString(const Guid& guid, bool upperCase = false);
// Parses the braced form (either case); false when malformed.
bool GuidFromString(std::string_view text, Guid& guid);

// ---------------------------------------------------------------------------------------
// Windows error numbers used as results

inline constexpr std::uint32_t kErrorSuccess = 0;
inline constexpr std::uint32_t kErrorInvalidFunction = 1; // control code not supported
inline constexpr std::uint32_t kErrorFileNotFound = 2;    // no such device path
inline constexpr std::uint32_t kErrorAccessDenied = 5;    // the device is gone
inline constexpr std::uint32_t kErrorInvalidHandle = 6;   // port closed
inline constexpr std::uint32_t kErrorNotEnoughMemory = 8;
inline constexpr std::uint32_t kErrorGenFailure = 31;       // device did not take it
inline constexpr std::uint32_t kErrorSharingViolation = 32; // path already open
inline constexpr std::uint32_t kErrorNotSupported = 50;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;
inline constexpr std::uint32_t kErrorNoMoreItems = 259;
inline constexpr std::uint32_t kErrorOperationAborted = 995; // wait expired, cancelled
inline constexpr std::uint32_t kErrorIoPending = 997;
inline constexpr std::uint32_t kErrorDeviceNotConnected = 1167; // simulator not reachable
// Driver status of a synchronous write that the device took only in part: the reported
// count was transferred.
inline constexpr std::uint32_t kStatusWritePartial = 0xA0000102;

// ---------------------------------------------------------------------------------------
// Control codes of the kernel driver

// Generation 2 (buffered).
inline constexpr std::uint32_t kIoctlRegisterDataEvent = 0x00222400;    // in: event handle
inline constexpr std::uint32_t kIoctlPresent = 0x00222404;              // no buffers
inline constexpr std::uint32_t kIoctlGetSerial = 0x00222408;            // out: 4 bytes
inline constexpr std::uint32_t kIoctlEventSignalling = 0x0022240C;      // in: 0 or 1, 4 bytes
inline constexpr std::uint32_t kIoctlRegisterTxStateEvent = 0x00222410; // in: event handle
inline constexpr std::uint32_t kIoctlGetTxState = 0x00222414;           // out: 4 bytes
// Generation 1 (caller's buffers).
inline constexpr std::uint32_t kIoctlRegisterDataEventGen1 = 0x00222003; // in: event handle
inline constexpr std::uint32_t kIoctlPresentGen1 = 0x00222007;           // no buffers
inline constexpr std::uint32_t kIoctlGetSerialGen1 = 0x00222017;         // in: 4-byte result

// An event handle travels in the input buffer as its NativeHandle value, either in 4 bytes
// (the value must fit) or in sizeof(NativeHandle) bytes, little-endian as the host stores it.
// Value 0, or no buffer with length 4, unregisters. The driver signals a registered event
// with os::EventRef semantics (Windows SetEvent, eventfd write of 1 elsewhere).
//
// The bus holds its own reference to a registered event: the other backends keep an
// os::EventDuplicate of the handle; the kernel backend hands the handle to the kernel driver,
// which has to take a reference to the event object itself (a driver cannot keep a handle
// value of the calling process). It is released when the event is unregistered or replaced,
// or the port is closed. So a caller may close
// its handle while the registration is live: the event is still signalled as long as it is
// registered, and a file or socket that gets the closed handle's number is never written to.
// A registration whose handle cannot be referenced fails with kErrorInvalidHandle. Data that
// wait unread when the data event is registered (or signalling is switched on) signal it at
// once.

// An event handle as an input buffer: 4 bytes when the value fits, else its full width. The
// default (value 0 in 4 bytes) unregisters.
struct EventHandleInput {
    explicit EventHandleInput(NativeHandle handle = kNoHandle) {
        if (static_cast<std::uint64_t>(handle) <= 0xFFFFFFFFu) {
            const std::uint32_t narrow = static_cast<std::uint32_t>(handle);
            std::memcpy(bytes, &narrow, sizeof narrow);
            length = sizeof narrow;
        } else {
            std::memcpy(bytes, &handle, sizeof handle);
            length = sizeof handle;
        }
    }
    std::uint8_t bytes[sizeof(NativeHandle)] = {};
    std::uint32_t length = 0;
};

// The handle of a registration input (kNoHandle: unregister); false when the buffer has
// neither form.
bool DecodeEventHandleInput(const void* in, std::uint32_t inLength, NativeHandle* handle);

// ---------------------------------------------------------------------------------------
// CreateFile flags that matter to an open

inline constexpr std::uint32_t kFileFlagOverlapped = 0x40000000;   // FILE_FLAG_OVERLAPPED
inline constexpr std::uint32_t kFileFlagWriteThrough = 0x80000000; // FILE_FLAG_WRITE_THROUGH

// ---------------------------------------------------------------------------------------
// Device-change records (WM_DEVICECHANGE), in the native Windows layout of the build

inline constexpr std::uint32_t kDbtDevNodesChanged = 0x0007;      // record: none (null)
inline constexpr std::uint32_t kDbtDeviceArrival = 0x8000;        // DBT_DEVICEARRIVAL
inline constexpr std::uint32_t kDbtDeviceRemoveComplete = 0x8004; // DBT_DEVICEREMOVECOMPLETE

inline constexpr std::uint32_t kDbtDevTypOem = 0;
inline constexpr std::uint32_t kDbtDevTypVolume = 2;
inline constexpr std::uint32_t kDbtDevTypPort = 3;
inline constexpr std::uint32_t kDbtDevTypDeviceInterface = 5;
inline constexpr std::uint32_t kDbtDevTypHandle = 6;

// DEV_BROADCAST_HDR
struct DevBroadcastHdr {
    std::uint32_t dbch_size;
    std::uint32_t dbch_devicetype;
    std::uint32_t dbch_reserved;
};

// DEV_BROADCAST_DEVICEINTERFACE_A: the path starts at offset 28 and is zero-terminated;
// dbcc_size covers the whole record including the terminator. (A registration record has
// size 32: the fixed part with padding.)
struct DevBroadcastDeviceInterfaceA {
    std::uint32_t dbcc_size;
    std::uint32_t dbcc_devicetype; // kDbtDevTypDeviceInterface
    std::uint32_t dbcc_reserved;
    Guid dbcc_classguid;
    char dbcc_name[1];
};
static_assert(offsetof(DevBroadcastDeviceInterfaceA, dbcc_name) == 28);
static_assert(sizeof(DevBroadcastDeviceInterfaceA) == 32);

// DEV_BROADCAST_HANDLE: 44 bytes with 4-byte handles (32-bit Windows), 56 with 8-byte ones.
struct DevBroadcastHandle {
    std::uint32_t dbch_size;
    std::uint32_t dbch_devicetype; // kDbtDevTypHandle
    std::uint32_t dbch_reserved;
    NativeHandle dbch_handle;     // DevicePort::NotifyHandle() of the port
    NativeHandle dbch_hdevnotify; // the registration that asked for it
    Guid dbch_eventguid;          // zero for the standard events
    std::int32_t dbch_nameoffset;
    std::uint8_t dbch_data[1];
};
static_assert(sizeof(DevBroadcastHandle) == (sizeof(NativeHandle) == 4 ? 44 : 56));

// Receives WM_DEVICECHANGE: the event code and the record (null for kDbtDevNodesChanged).
// The record is valid only during the call.
using DeviceChangeCallback = std::function<void(std::uint32_t eventCode, const void* record)>;

// A registration for device changes. Destroying it unregisters: when the destructor returns,
// the callback is not running and will not run again (except when the destructor runs inside
// the callback itself, which is allowed and does not wait for it).
class DeviceChangeSubscription {
public:
    virtual ~DeviceChangeSubscription() = default;
};

// ---------------------------------------------------------------------------------------
// An open device path

class DevicePort {
public:
    // Closes the port if still open.
    virtual ~DevicePort() = default;
    DevicePort(const DevicePort&) = delete;
    DevicePort& operator=(const DevicePort&) = delete;

    // The value a DBT_DEVTYP_HANDLE record carries for this port (the HANDLE on Windows),
    // also after Close(). Never kNoHandle.
    virtual NativeHandle NotifyHandle() const = 0;
    // True when opened with kFileFlagOverlapped.
    virtual bool IsOverlapped() const = 0;

    // Synchronous transfers. Write sends one frame in one piece; Read returns what the
    // device has sent so far, at most `size` bytes, possibly nothing (success with 0).
    // `*transferred` is always set (0 on failure; on kStatusWritePartial the count taken).
    // On an overlapped port they run as an overlapped transfer with an internal completion
    // record and a wait of kSyncTransferWaitMs. On a port without kFileFlagOverlapped they
    // wait until the transfer ends, Cancel() or Close() (the simulator client gives up on a
    // daemon that has not answered in 5 s: kErrorGenFailure).
    // Results: kErrorSuccess; kErrorAccessDenied when the device is gone; kErrorInvalidHandle
    // after Close; kStatusWritePartial; other Windows errors as the driver reports them.
    virtual std::uint32_t Write(const void* data, std::uint32_t length,
                                std::uint32_t* transferred) = 0;
    virtual std::uint32_t Read(void* buffer, std::uint32_t size, std::uint32_t* transferred) = 0;

    // Overlapped transfers (the pattern ReadFile/WriteFile + OVERLAPPED + wait +
    // GetOverlappedResult). `completion` is the caller's event: it is reset when the transfer
    // starts and set when it completes (immediately or later). The call waits up to `waitMs`
    // for the completion; a transfer still pending then is cancelled and has completed before
    // the call returns, so buffer and event may be reused at once. The result is that of the
    // transfer: kErrorSuccess with the count (also when it completed during the cancel, so
    // no data is lost), kErrorOperationAborted when the wait expired and nothing moved, or
    // the errors of the synchronous calls. A transfer that ended with kErrorOperationAborted
    // (here, by Cancel() or by Close()) never reaches the device, not later either; bytes
    // that the device sent meanwhile wait for the next read (and signal the data event). On
    // a port opened without kFileFlagOverlapped these behave as the synchronous calls (and
    // still set `completion`).
    virtual std::uint32_t WriteOverlapped(const void* data, std::uint32_t length, Event& completion,
                                          std::uint32_t waitMs, std::uint32_t* transferred) = 0;
    virtual std::uint32_t ReadOverlapped(void* buffer, std::uint32_t size, Event& completion,
                                         std::uint32_t waitMs, std::uint32_t* transferred) = 0;

    // Transfers bounded by a wait, for callers that do not wait on a completion event: the
    // overlapped calls' contract without `completion` (the wait, the cancel at its end, the
    // results, Cancel() and Close() giving kErrorOperationAborted, kErrorAccessDenied when the
    // device is gone, kErrorInvalidHandle after Close). A backend needs no event of the
    // caller's for them, so they cost no event calls where the transfer is a call that ends
    // by itself. The defaults run the overlapped calls with an event of their own (a wrapper
    // that overrides only those still sees every transfer).
    virtual std::uint32_t WriteWithin(const void* data, std::uint32_t length, std::uint32_t waitMs,
                                      std::uint32_t* transferred);
    virtual std::uint32_t ReadWithin(void* buffer, std::uint32_t size, std::uint32_t waitMs,
                                     std::uint32_t* transferred);

    // DeviceIoControl with the codes above. `in` may be written by the driver (the
    // generation-1 serial code returns its result there), hence not const. `*returned` is
    // set to the output byte count (0 on failure). Unknown codes: kErrorInvalidFunction;
    // a buffer too small for the code: kErrorInsufficientBuffer or kErrorInvalidParameter.
    // On an overlapped port the call waits up to kSyncTransferWaitMs for the driver.
    virtual std::uint32_t IoControl(std::uint32_t code, void* in, std::uint32_t inLength, void* out,
                                    std::uint32_t outLength, std::uint32_t* returned) = 0;
    // The same with the caller's completion event and wait (the driver's overlapped
    // registration: 2000 ms); expiry cancels as for the overlapped transfers.
    virtual std::uint32_t IoControlOverlapped(std::uint32_t code, void* in, std::uint32_t inLength,
                                              void* out, std::uint32_t outLength,
                                              std::uint32_t* returned, Event& completion,
                                              std::uint32_t waitMs) = 0;

    // Cancels transfers pending on this port from any thread (CancelIoEx); they complete
    // with kErrorOperationAborted promptly (within a few milliseconds, not at the end of their
    // wait). Transfers that start later are not affected.
    virtual void Cancel() = 0;
    // Releases the device (it may be opened again at once) and unregisters its events (the
    // bus drops its references to them). Transfers pending on other threads are cancelled
    // first and end promptly with kErrorOperationAborted; later calls fail with
    // kErrorInvalidHandle. Idempotent.
    virtual std::uint32_t Close() = 0;
    virtual bool IsOpen() const = 0;

protected:
    DevicePort() = default;
};

// Upper bound of the waits that the synchronous calls make on an overlapped port.
inline constexpr std::uint32_t kSyncTransferWaitMs = 2000;

// The generation-1 driver's named event, opened for waiting only.
class NamedEvent {
public:
    virtual ~NamedEvent() = default;
    // Waitable / pollable handle (an eventfd on Linux, an event HANDLE on Windows); owned by
    // this object.
    virtual NativeHandle Handle() const = 0;
    // True when signalled within `ms` (consumes the signal: it behaves as auto-reset).
    virtual bool Wait(std::uint32_t ms) = 0;
};

// One device interface found by enumeration.
struct DeviceInterface {
    // "\\?\usb#vid_vvvv&pid_pppp#<serial>#{class guid}" (SetupAPI form).
    std::string path;
    // "USB\VID_VVVV&PID_PPPP\<serial>" (upper case; the device instance id).
    std::string instanceId;
};

class DeviceBus {
public:
    virtual ~DeviceBus() = default;

    // The present interfaces of `interfaceClass`, in enumeration order (SetupDiEnum...
    // order; the simulator: plug order). Empty when none or when the class query fails.
    virtual std::vector<DeviceInterface> ListInterfaces(const Guid& interfaceClass) = 0;

    // Opens `path` (case-insensitive) exclusively for reading and writing.
    // `flagsAndAttributes`: kFileFlagOverlapped and/or kFileFlagWriteThrough.
    // Errors: kErrorFileNotFound (no such present device), kErrorSharingViolation (open
    // elsewhere, in this or another process), kErrorDeviceNotConnected (simulator not
    // reachable), others as the system reports them. On success `*error` is kErrorSuccess.
    virtual std::unique_ptr<DevicePort>
    Open(std::string_view path, std::uint32_t flagsAndAttributes, std::uint32_t* error) = 0;

    // The generation-1 named event (name: the device path without its first four
    // characters). Null when there is no such event (no such gen-1 device).
    virtual std::unique_ptr<NamedEvent> OpenNamedEvent(std::string_view name) = 0;

    // Device changes. Callbacks run on a thread of the bus (never on the caller's thread),
    // one at a time, in the order the changes happened.
    // - Interface class: kDbtDeviceArrival and kDbtDeviceRemoveComplete with a
    //   DevBroadcastDeviceInterfaceA record of that class (path in the notification form
    //   "\\?\USB#VID_VVVV&PID_PPPP#<serial>#{GUID}"), and kDbtDevNodesChanged.
    // - Handle (DevicePort::NotifyHandle()): kDbtDeviceRemoveComplete with a
    //   DevBroadcastHandle record when that port's device goes, and kDbtDevNodesChanged.
    // On unplug the order is: handle records, interface records, kDbtDevNodesChanged.
    // Null when the bus cannot deliver (Windows: no window could be made).
    virtual std::unique_ptr<DeviceChangeSubscription>
    SubscribeInterfaceClass(const Guid& interfaceClass, DeviceChangeCallback callback) = 0;
    virtual std::unique_ptr<DeviceChangeSubscription>
    SubscribeHandle(NativeHandle portHandle, DeviceChangeCallback callback) = 0;

    // Why the bus could not reach the devices the last time it tried (the simulator
    // client: no daemon, a socket that is not the user's, a daemon that refused the
    // connection, with its reason); empty when it could, or when the bus cannot tell.
    virtual std::string ConnectionProblem() const { return {}; }
};

// The process's bus (see the top of this file); created on first use, never null.
std::shared_ptr<DeviceBus> SystemDeviceBus();
// True only when SystemDeviceBus() is the Windows kernel driver backend: then the system
// itself sends WM_DEVICECHANGE to windows, and a window that registers with the system must
// not also take the bus subscription (every change would come twice). False for a
// simulator client and for a bus set with SetSystemDeviceBus.
bool SystemDeviceBusIsKernel();
// Test hook: makes SystemDeviceBus() return `bus` from now on; null restores the configured
// backend. Ports opened earlier keep their own bus alive.
void SetSystemDeviceBus(std::shared_ptr<DeviceBus> bus);

// A client of a velarv-sim daemon at `address` ("unix:PATH" or "tcp:127.0.0.1:PORT"); it
// connects on first use and again after the daemon went away. Null for a malformed address.
std::shared_ptr<DeviceBus> ConnectSimulatorBus(std::string_view address);
// Linux: "unix:$XDG_RUNTIME_DIR/velarv-sim.sock", or "unix:/tmp/velarv-sim-<uid>/velarv-sim.sock"
// without XDG_RUNTIME_DIR (the daemon makes that folder with mode 0700). Windows: "tcp:127.0.0.1:47123".
std::string DefaultSimulatorAddress();
// Where a TCP daemon on `port` writes its key, readable by its user only. Linux:
// "$XDG_RUNTIME_DIR/velarv-sim-PORT.key", or in the folder of the default socket without
// XDG_RUNTIME_DIR; Windows: the user's temporary folder.
std::string SimulatorKeyFile(std::uint16_t port);
// The key a client sends in its Hello to the daemon at `address`: the one a TCP address
// carries (",key=..."), else the one in the daemon's key file; empty for a Unix socket or
// when there is none.
std::string SimulatorKey(std::string_view address);

} // namespace os
