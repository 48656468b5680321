// The device bus on Windows: the interface's own kernel driver, reached through SetupAPI,
// CreateFile, DeviceIoControl and overlapped ReadFile/WriteFile.
#include "os/device_bus.h"
#include "../common/device_bus_internal.h"
#include "os/thread.h"
#include "win32.h"
#include "window_class.h"

#include <dbt.h>
#include <setupapi.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace os {
namespace {

// A handle as the input of a control code is 4 bytes for the kernel driver: in the shipping
// i686 build every handle goes whole into them.
static_assert(sizeof(HANDLE) == sizeof(NativeHandle));
// When HANDLE is not 4 bytes this condition holds whatever the input's size.
static_assert(sizeof(HANDLE) != 4 || sizeof(EventHandleInput::bytes) == 4);

// Turns the stored integer back into a HANDLE; the sizes match per the assertion above.
HANDLE H(NativeHandle h) {
    return reinterpret_cast<HANDLE>(h);
}

// Copies the bytes unchanged, so Guid must lay out its fields as GUID does.
GUID ToGuid(const Guid& g) {
    static_assert(sizeof(GUID) == sizeof(Guid));
    GUID out;
    std::memcpy(&out, &g, sizeof out);
    return out;
}

// An event of our own for the synchronous calls on an overlapped port.
class ScopedEvent {
public:
    // Manual-reset, initially unsignalled and unnamed; Get is null when creation failed and
    // callers check it.
    ScopedEvent() : m_event(::CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    ~ScopedEvent() {
        if (m_event)
            ::CloseHandle(m_event);
    }
    HANDLE Get() const { return m_event; }

private:
    HANDLE m_event;
};

// Transfers and control calls use the handle without holding a lock while they block: a
// synchronous read may wait in the driver for as long as the device is silent, and a lock held
// across it would keep Close waiting (for good when the system has ended the reading thread at
// process exit). They count themselves in instead; Close cancels them and closes the handle
// once the last one has left.
class Win32Port final : public DevicePort {
public:
    // The notify handle is a copy that keeps the original value after Close resets m_handle.
    Win32Port(HANDLE handle, bool overlapped)
        : m_handle(handle), m_notifyHandle(reinterpret_cast<NativeHandle>(handle)),
          m_overlapped(overlapped) {}
    // Close first waits out every other user; only then is the spare event freed.
    ~Win32Port() override {
        Close();
        if (HANDLE spare = m_spareEvent.exchange(nullptr))
            ::CloseHandle(spare);
    }

    NativeHandle NotifyHandle() const override { return m_notifyHandle; }
    bool IsOverlapped() const override { return m_overlapped; }
    // Reports closed as soon as a Close has begun, before the handle is actually closed.
    bool IsOpen() const override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_handle != INVALID_HANDLE_VALUE && !m_closing;
    }

    std::uint32_t Write(const void* data, std::uint32_t length,
                        std::uint32_t* transferred) override {
        // Sync takes one non-const pointer for both directions; with write set it only goes to
        // WriteFile.
        return Sync(true, const_cast<void*>(data), length, transferred);
    }
    std::uint32_t Read(void* buffer, std::uint32_t size, std::uint32_t* transferred) override {
        return Sync(false, buffer, size, transferred);
    }
    std::uint32_t WriteOverlapped(const void* data, std::uint32_t length, Event& completion,
                                  std::uint32_t waitMs, std::uint32_t* transferred) override {
        return WithEvent(true, const_cast<void*>(data), length, completion, waitMs, transferred);
    }
    std::uint32_t ReadOverlapped(void* buffer, std::uint32_t size, Event& completion,
                                 std::uint32_t waitMs, std::uint32_t* transferred) override {
        return WithEvent(false, buffer, size, completion, waitMs, transferred);
    }

    std::uint32_t WriteWithin(const void* data, std::uint32_t length, std::uint32_t waitMs,
                              std::uint32_t* transferred) override {
        return Within(true, const_cast<void*>(data), length, waitMs, transferred);
    }
    std::uint32_t ReadWithin(void* buffer, std::uint32_t size, std::uint32_t waitMs,
                             std::uint32_t* transferred) override {
        return Within(false, buffer, size, waitMs, transferred);
    }

    // Blocks in DeviceIoControl on a plain handle; on an overlapped one it uses a per-call event
    // and cancels after kSyncTransferWaitMs.
    std::uint32_t IoControl(std::uint32_t code, void* in, std::uint32_t inLength, void* out,
                            std::uint32_t outLength, std::uint32_t* returned) override {
        *returned = 0;
        Use use(*this);
        if (!use)
            return kErrorInvalidHandle;
        if (!m_overlapped) {
            DWORD n = 0;
            if (!::DeviceIoControl(use.Handle(), code, in, inLength, out, outLength, &n, nullptr))
                return ::GetLastError();
            *returned = n;
            return kErrorSuccess;
        }
        ScopedEvent event;
        if (!event.Get())
            return ::GetLastError();
        return IoctlOverlapped(use.Handle(), code, in, inLength, out, outLength, returned,
                               event.Get(), kSyncTransferWaitMs);
    }

    std::uint32_t IoControlOverlapped(std::uint32_t code, void* in, std::uint32_t inLength,
                                      void* out, std::uint32_t outLength, std::uint32_t* returned,
                                      Event& completion, std::uint32_t waitMs) override {
        *returned = 0;
        // A plain handle has no overlapped form: the call runs synchronously and completion is
        // signalled afterwards, so a waiter on it still wakes.
        if (!m_overlapped) {
            std::uint32_t rc = IoControl(code, in, inLength, out, outLength, returned);
            completion.Set();
            return rc;
        }
        Use use(*this);
        if (!use)
            return kErrorInvalidHandle;
        // Finish waits on the caller's event for up to waitMs and cancels on timeout, so the call
        // has completed when this returns.
        return IoctlOverlapped(use.Handle(), code, in, inLength, out, outLength, returned,
                               H(completion.Handle()), waitMs);
    }

    // Cancels every pending transfer on the handle, from any thread; does nothing once closing has
    // begun.
    void Cancel() override {
        Use use(*this);
        if (use)
            ::CancelIoEx(use.Handle(), nullptr);
    }

    // A second Close, or one during another, returns success at once without waiting for the first
    // to finish.
    std::uint32_t Close() override {
        HANDLE handle;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (m_handle == INVALID_HANDLE_VALUE || m_closing)
                return kErrorSuccess;
            m_closing = true;
            handle = m_handle;
            // m_closing stays set, so new uses are refused, but the handle is neither cancelled
            // nor closed here.
            if (ProcessEnding())
                return kErrorSuccess; // their threads are gone; the system closes the handle
            // Transfers of other threads end first: cancelled, they return promptly. Again
            // each round, for one that counted itself in but started only after the cancel.
            do
                ::CancelIoEx(handle, nullptr);
            // wait_for releases the lock so a Use destructor can count itself out; the cancel
            // repeats every 10 ms until m_users is 0.
            while (!m_idle.wait_for(lock, std::chrono::milliseconds(10),
                                    [this] { return m_users == 0; }));
            // Reset under the lock; CloseHandle runs after the lock is released.
            m_handle = INVALID_HANDLE_VALUE;
        }
        return ::CloseHandle(handle) ? kErrorSuccess : ::GetLastError();
    }

private:
    // One use of the handle: it stays open until the use ends.
    class Use {
    public:
        // Counted in under the lock; when the port is closed or closing it takes no count and
        // stays false.
        explicit Use(Win32Port& port) : m_port(port) {
            std::lock_guard<std::mutex> lock(port.m_mutex);
            if (port.m_handle == INVALID_HANDLE_VALUE || port.m_closing)
                return;
            ++port.m_users;
            m_handle = port.m_handle;
        }
        // Only a counted use counts out; the last one out wakes Close.
        ~Use() {
            if (m_handle == INVALID_HANDLE_VALUE)
                return;
            std::lock_guard<std::mutex> lock(m_port.m_mutex);
            if (--m_port.m_users == 0)
                m_port.m_idle.notify_all();
        }
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        explicit operator bool() const { return m_handle != INVALID_HANDLE_VALUE; }
        HANDLE Handle() const { return m_handle; }

    private:
        Win32Port& m_port;
        HANDLE m_handle = INVALID_HANDLE_VALUE;
    };

    std::uint32_t Sync(bool write, void* buffer, std::uint32_t length, std::uint32_t* transferred) {
        *transferred = 0;
        Use use(*this);
        if (!use)
            return kErrorInvalidHandle;
        if (!m_overlapped) {
            DWORD n = 0;
            BOOL ok = write ? ::WriteFile(use.Handle(), buffer, length, &n, nullptr)
                            : ::ReadFile(use.Handle(), buffer, length, &n, nullptr);
            *transferred = n;
            return ok ? kErrorSuccess : ::GetLastError();
        }
        ScopedEvent event;
        if (!event.Get())
            return ::GetLastError();
        // An overlapped handle needs an OVERLAPPED even for a blocking call, so a per-call event
        // is made and the wait is bounded by kSyncTransferWaitMs.
        return Overlapped(use.Handle(), write, buffer, length, event.Get(), kSyncTransferWaitMs,
                          transferred);
    }

    std::uint32_t WithEvent(bool write, void* buffer, std::uint32_t length, Event& completion,
                            std::uint32_t waitMs, std::uint32_t* transferred) {
        *transferred = 0;
        // Reset before and set after the synchronous transfer, so a caller waiting on completion
        // sees the same signal as in overlapped mode.
        if (!m_overlapped) {
            completion.Reset();
            std::uint32_t rc = Sync(write, buffer, length, transferred);
            completion.Set();
            return rc;
        }
        Use use(*this);
        if (!use)
            return kErrorInvalidHandle;
        return Overlapped(use.Handle(), write, buffer, length, H(completion.Handle()), waitMs,
                          transferred);
    }

    // The overlapped event is the port's own: one spare is kept between transfers (a manual-reset
    // event, which ReadFile and WriteFile reset when they start), a second one is made only for
    // transfers that overlap on other threads.
    std::uint32_t Within(bool write, void* buffer, std::uint32_t length, std::uint32_t waitMs,
                         std::uint32_t* transferred) {
        *transferred = 0;
        if (!m_overlapped)
            return Sync(write, buffer, length, transferred);
        Use use(*this);
        if (!use)
            return kErrorInvalidHandle;
        // Taking the spare atomically means a concurrent transfer finds none and creates its own.
        HANDLE event = m_spareEvent.exchange(nullptr);
        if (!event && !(event = ::CreateEventA(nullptr, TRUE, FALSE, nullptr)))
            return ::GetLastError();
        const std::uint32_t rc =
            Overlapped(use.Handle(), write, buffer, length, event, waitMs, transferred);
        HANDLE none = nullptr;
        // Returns the event to an empty spare slot; if another thread has already put one back,
        // this one is closed, so at most one spare is kept.
        if (!m_spareEvent.compare_exchange_strong(none, event))
            ::CloseHandle(event);
        return rc;
    }

    // Starts the transfer, waits for it, and cancels it when the wait expires; either way it
    // has completed on return, so `ov` and the buffer are no longer in use.
    static std::uint32_t Overlapped(HANDLE handle, bool write, void* buffer, std::uint32_t length,
                                    HANDLE event, std::uint32_t waitMs,
                                    std::uint32_t* transferred) {
        // On the stack because Finish does not return until the transfer has completed.
        OVERLAPPED ov{};
        ov.hEvent = event;
        BOOL ok = write ? ::WriteFile(handle, buffer, length, nullptr, &ov)
                        : ::ReadFile(handle, buffer, length, nullptr, &ov);
        return Finish(handle, ok, ov, waitMs, transferred);
    }

    static std::uint32_t IoctlOverlapped(HANDLE handle, std::uint32_t code, void* in,
                                         std::uint32_t inLength, void* out, std::uint32_t outLength,
                                         std::uint32_t* returned, HANDLE event,
                                         std::uint32_t waitMs) {
        OVERLAPPED ov{};
        ov.hEvent = event;
        BOOL ok = ::DeviceIoControl(handle, code, in, inLength, out, outLength, nullptr, &ov);
        return Finish(handle, ok, ov, waitMs, returned);
    }

    // started means the driver completed at once, and GetOverlappedResult only collects the count.
    // Otherwise it waits up to waitMs, cancels on timeout, then waits for completion: with waitMs
    // 100 and a silent device, the cancelled transfer fails and the caller gets that error plus
    // any bytes moved.
    static std::uint32_t Finish(HANDLE handle, BOOL started, OVERLAPPED& ov, std::uint32_t waitMs,
                                std::uint32_t* transferred) {
        DWORD n = 0;
        if (!started) {
            DWORD error = ::GetLastError();
            if (error != ERROR_IO_PENDING)
                return error;
            // A transfer that finishes just as the wait expires has nothing to cancel and still
            // reports success below.
            if (::WaitForSingleObject(ov.hEvent, waitMs) != WAIT_OBJECT_0)
                ::CancelIoEx(handle, &ov);
            // Waits for the cancelled transfer to complete (at once for a finished one).
            if (!::GetOverlappedResult(handle, &ov, &n, TRUE)) {
                *transferred = n;
                return ::GetLastError();
            }
            *transferred = n;
            return kErrorSuccess;
        }
        ::GetOverlappedResult(handle, &ov, &n, FALSE);
        *transferred = n;
        return kErrorSuccess;
    }

    // Guards m_handle, m_users and m_closing; m_idle is signalled when m_users reaches 0.
    mutable std::mutex m_mutex;
    std::condition_variable m_idle;
    HANDLE m_handle;
    int m_users = 0;
    bool m_closing = false;
    // Atomic, taken and returned without the mutex.
    std::atomic<HANDLE> m_spareEvent{nullptr};
    NativeHandle m_notifyHandle;
    bool m_overlapped;
};

class Win32NamedEvent final : public NamedEvent {
public:
    // Owns the handle; opened with only SYNCHRONIZE access, so it can only be waited on.
    explicit Win32NamedEvent(HANDLE event) : m_event(event) {}
    ~Win32NamedEvent() override { ::CloseHandle(m_event); }
    NativeHandle Handle() const override { return reinterpret_cast<NativeHandle>(m_event); }
    // True only when the event is signalled within ms; a timeout or failed wait gives false.
    bool Wait(std::uint32_t ms) override {
        return ::WaitForSingleObject(m_event, ms) == WAIT_OBJECT_0;
    }

private:
    HANDLE m_event;
};

// A hidden top-level window on a thread of its own (message-only windows do not get the
// DBT_DEVNODES_CHANGED broadcast), registered for one kind of device notification.
class WindowSubscription final : public DeviceChangeSubscription {
public:
    // Shared between the subscription and the window thread, so it outlives whichever ends last;
    // started and ready form the start-up handshake.
    struct State {
        DeviceChangeCallback callback;
        std::mutex mutex;
        std::condition_variable ready;
        bool started = false;
        HWND window = nullptr;
        DWORD threadId = 0;
        std::atomic<bool> ended{false};
    };

    static std::unique_ptr<DeviceChangeSubscription>
    Create(DeviceChangeCallback callback, const Guid* interfaceClass, NativeHandle handle) {
        // The window class must be registered before Run can create its window.
        if (!callback || !RegisterClassOnce())
            return nullptr;
        auto state = std::make_shared<State>();
        state->callback = std::move(callback);
        // Guid{} is only a placeholder when subscribing by handle; byClass picks the filter kind.
        Guid guid = interfaceClass ? *interfaceClass : Guid{};
        bool byClass = interfaceClass != nullptr;
        auto thread = std::make_unique<Thread>();
        if (!thread->Start([state, guid, byClass, handle] { Run(state, guid, byClass, handle); }))
            return nullptr;
        std::unique_lock<std::mutex> lock(state->mutex);
        // Run sets started even when it fails, so this wait always ends.
        state->ready.wait(lock, [&] { return state->started; });
        // On failure Run has already returned, so the join does not block for long.
        if (!state->window) {
            lock.unlock();
            thread->Join(kInfinite);
            return nullptr;
        }
        return std::unique_ptr<DeviceChangeSubscription>(
            new WindowSubscription(state, std::move(thread)));
    }

    ~WindowSubscription() override {
        // Set first so WindowProc drops notifications arriving while the thread shuts down;
        // WM_QUIT then ends its GetMessageA loop.
        m_state->ended = true;
        ::PostThreadMessageA(m_state->threadId, WM_QUIT, 0, 0);
        // Ended from inside its own callback, the thread is left to end by itself.
        if (!m_thread->IsCurrent())
            m_thread->Join(kInfinite);
    }

private:
    WindowSubscription(std::shared_ptr<State> state, std::unique_ptr<Thread> thread)
        : m_state(std::move(state)), m_thread(std::move(thread)) {}

    static const char* ClassName() { return "VelaRVDeviceBusWindow"; }

    static HINSTANCE Module() { return detail::ThisModule(); }

    // Registered per load, unregistered at the unload (window_class.h).
    static bool RegisterClassOnce() { return detail::RegisterModuleWindowClass(ClassName(), WindowProc); }

    // The state pointer is 0 until Run stores it, so early messages make no callback; returning
    // TRUE also grants query requests such as DBT_QUERYREMOVEDEVICE.
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == WM_DEVICECHANGE) {
            auto* state = reinterpret_cast<State*>(::GetWindowLongPtrA(window, GWLP_USERDATA));
            if (state && !state->ended)
                state->callback(static_cast<std::uint32_t>(wParam),
                                reinterpret_cast<const void*>(lParam));
            return TRUE;
        }
        return ::DefWindowProcA(window, message, wParam, lParam);
    }

    static void Run(std::shared_ptr<State> state, Guid guid, bool byClass, NativeHandle handle) {
        // No WS_VISIBLE and zero size, so the window stays hidden.
        HWND window = ::CreateWindowExA(0, ClassName(), "", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                        nullptr, Module(), nullptr);
        HDEVNOTIFY notification = nullptr;
        if (window) {
            ::SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state.get()));
            if (byClass) {
                DEV_BROADCAST_DEVICEINTERFACE_A filter{};
                filter.dbcc_size = sizeof filter;
                filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
                filter.dbcc_classguid = ToGuid(guid);
                notification =
                    ::RegisterDeviceNotificationA(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
            } else {
                DEV_BROADCAST_HANDLE filter{};
                filter.dbch_size = sizeof filter;
                filter.dbch_devicetype = DBT_DEVTYP_HANDLE;
                // Handle notifications concern that open handle, such as removal of its device.
                filter.dbch_handle = H(handle);
                notification =
                    ::RegisterDeviceNotificationA(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
            }
            // A failed registration counts as a failed subscription: Create sees a null window.
            if (!notification) {
                ::DestroyWindow(window);
                window = nullptr;
            }
        }
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->window = window;
            // The thread id is kept for PostThreadMessageA in the destructor; the window belongs
            // to this thread, so its messages arrive here.
            state->threadId = ::GetCurrentThreadId();
            state->started = true;
        }
        state->ready.notify_all();
        if (!window)
            return;
        MSG msg;
        // GetMessageA gives 0 on WM_QUIT and -1 on error; both end the loop.
        while (!state->ended && ::GetMessageA(&msg, nullptr, 0, 0) > 0) {
            ::TranslateMessage(&msg);
            ::DispatchMessageA(&msg);
        }
        ::UnregisterDeviceNotification(notification);
        ::DestroyWindow(window);
    }

    std::shared_ptr<State> m_state;
    std::unique_ptr<Thread> m_thread;
};

class Win32DeviceBus final : public DeviceBus {
public:
    // Lists present devices only; indexes that fail to enumerate or to give details are skipped,
    // and the list ends at ERROR_NO_MORE_ITEMS.
    std::vector<DeviceInterface> ListInterfaces(const Guid& interfaceClass) override {
        std::vector<DeviceInterface> result;
        GUID guid = ToGuid(interfaceClass);
        HDEVINFO set =
            ::SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        if (set == INVALID_HANDLE_VALUE)
            return result;
        for (DWORD index = 0;; ++index) {
            SP_DEVICE_INTERFACE_DATA data{};
            data.cbSize = sizeof data;
            if (!::SetupDiEnumDeviceInterfaces(set, nullptr, &guid, index, &data)) {
                if (::GetLastError() == ERROR_NO_MORE_ITEMS)
                    break;
                // Another error skips just this index; the next one is tried.
                continue;
            }
            DWORD size = 0;
            ::SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &size, nullptr);
            // The sizing call is expected to fail with ERROR_INSUFFICIENT_BUFFER and give the
            // size; less than a DWORD could not even hold cbSize.
            if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size < sizeof(DWORD))
                continue;
            std::vector<std::uint8_t> buffer(size);
            auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
            // cbSize is the fixed structure size, not the buffer size, as SetupAPI requires.
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
            SP_DEVINFO_DATA info{};
            info.cbSize = sizeof info;
            if (!::SetupDiGetDeviceInterfaceDetailA(set, &data, detail, size, nullptr, &info))
                continue;
            DeviceInterface entry;
            entry.path = detail->DevicePath;
            char id[512];
            // The instance id stays empty when it does not fit in 512 chars or the call fails.
            if (::SetupDiGetDeviceInstanceIdA(set, &info, id, sizeof id, nullptr))
                entry.instanceId = id;
            result.push_back(std::move(entry));
        }
        ::SetupDiDestroyDeviceInfoList(set);
        return result;
    }

    // Share mode 0 keeps other openers out while open; the overlapped mode follows
    // kFileFlagOverlapped in the given flags.
    std::unique_ptr<DevicePort> Open(std::string_view path, std::uint32_t flagsAndAttributes,
                                     std::uint32_t* error) override {
        std::string p(path);
        HANDLE h = ::CreateFileA(p.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 flagsAndAttributes, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            *error = ::GetLastError();
            return nullptr;
        }
        *error = kErrorSuccess;
        return std::make_unique<Win32Port>(h, (flagsAndAttributes & kFileFlagOverlapped) != 0);
    }

    std::unique_ptr<NamedEvent> OpenNamedEvent(std::string_view name) override {
        std::string n(name);
        // SYNCHRONIZE is enough to wait; null when no event has that name or access is refused.
        HANDLE h = ::OpenEventA(SYNCHRONIZE, FALSE, n.c_str());
        if (!h)
            return nullptr;
        return std::make_unique<Win32NamedEvent>(h);
    }

    std::unique_ptr<DeviceChangeSubscription>
    SubscribeInterfaceClass(const Guid& interfaceClass, DeviceChangeCallback callback) override {
        return WindowSubscription::Create(std::move(callback), &interfaceClass, kNoHandle);
    }
    std::unique_ptr<DeviceChangeSubscription>
    SubscribeHandle(NativeHandle portHandle, DeviceChangeCallback callback) override {
        return WindowSubscription::Create(std::move(callback), nullptr, portHandle);
    }
};

} // namespace

std::string SimulatorKeyFile(std::uint16_t port) {
    char folder[MAX_PATH + 1] = {};
    const DWORD n = ::GetTempPathA(sizeof folder, folder);
    return std::string(folder, n <= MAX_PATH ? n : 0) + "velarv-sim-" + std::to_string(port) +
           ".key";
}

std::string DefaultSimulatorAddress() {
    return "tcp:127.0.0.1:47123";
}

namespace detail {

std::shared_ptr<DeviceBus> CreateDefaultDeviceBus() {
    return std::make_shared<Win32DeviceBus>();
}

// Always true on Windows: the bus is a kernel driver.
bool DefaultDeviceBusIsKernel() {
    return true;
}

} // namespace detail
} // namespace os
