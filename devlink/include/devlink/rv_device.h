// One opened interface device: the transport between a deliverable and its device.
//
// The deliverable is chosen once, at construction, and decides how the path is opened
// (overlapped or synchronous), the waits (driver 100 ms, update tool 20 ms), the data-event
// registration, the traces and how a removal is noticed:
// - Driver: overlapped; ERROR_ACCESS_DENIED on a transfer sets the removed flag once and
//   calls the removed handler; the system's handle notification closes the port.
// - PassThru: synchronous; the device object never notices a removal (its connection does).
// - UpdateTool: overlapped; ERROR_ACCESS_DENIED sets the removed flag once and closes.
//
// Threads: the port, the data event and the completion events are held by shared pointers
// swapped under one lock, and every operation works on its own reference. Closing the port
// from another thread (the notifier's handle notification while the receive thread reads)
// cancels the pending transfer, which then fails; the port object goes when the last
// operation using it returns.
#pragma once

#include "devlink/tray_notify.h"
#include "devlink/usb_device.h"
#include "os/device_bus.h"
#include "os/event.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

class CRVDevice : public CUsbDevice {
public:
    explicit CRVDevice(Deliverable deliverable);
    // Closes the device.
    ~CRVDevice() override;

    // Driver and update tool: the device at `port` among the devices of `typeMask` (the
    // update tool uses port 0 and falls back to the generation-1 class). Driver: true when
    // the path is open (a refused registration only drops the data event). Update tool:
    // true when the path is open; the data event exists only after a generation-2 open.
    bool Open(std::uint32_t typeMask, std::uint8_t port);
    // PassThru: the device with this product id and serial text (0 takes any), generation-2
    // class; true when the data event is registered.
    bool Open(std::uint32_t productId, std::string_view serialText);

    // The driver's open procedure runs the pieces in its own order.
    bool OpenPort(std::uint32_t typeMask, std::uint8_t port);
    // Replaces the data event by a new one and registers it; false (and no data event) when
    // it cannot be created or the driver refuses it.
    bool RegisterDataEvent();
    void CloseDataEvent();
    void CloseCompletionEvents();
    void ClosePort();

    void Close();
    // New read and write completion events (driver: manual-reset; update tool: auto-reset,
    // traced). Closes the previous ones.
    bool CreateEvents();

    // One frame in one write. The update tool takes the length from the frame's first byte.
    bool WriteBlock(const std::uint8_t* frame, std::uint32_t length);
    bool WriteBlock(const std::uint8_t* frame) { return WriteBlock(frame, frame[0]); }
    // Bytes read, 0 when nothing came, the port is closed, `size` is 0 or the device is gone.
    std::uint32_t ReadBlock(std::uint8_t* buffer, std::uint32_t size);
    // Update tool: waits up to 1000 ms for the data event, then reads.
    std::uint32_t WaitAndRead(std::uint8_t* buffer, std::uint32_t size);
    // Update tool: writes the frame and reads up to `maxLength` (or `expected` when 0) bytes
    // in at most two reads; true when at least `expected` bytes came.
    bool SendAndReceive(const std::uint8_t* frame, std::uint8_t* answer, std::uint8_t expected,
                        std::uint8_t maxLength);
    // Driver: reads and drops what waits in the device, at most 1024 blocks of 4096 bytes.
    void ClearInterface();
    // PassThru: switches the data event's signalling off or on.
    bool SetEventSignalling(bool on);
    // The port is open and the device not known to be gone.
    bool IsUsable() const;

    // Waits for the data event; false at once when there is none.
    bool WaitDataEvent(std::uint32_t ms);
    bool HasDataEvent() const;
    // The data event's pollable handle, kNoHandle when there is none.
    os::NativeHandle DataEventHandle() const;

    bool IsOpen() const;
    // The open port for operations beyond the transport (control codes, the transmit
    // thread's own transfers); null while closed. Keep the reference only for the call.
    std::shared_ptr<os::DevicePort> Port() const;
    // Through the generation-2 class (false after the update tool's fall-back).
    bool IsGeneration2() const { return m_bGeneration2; }

    bool IsRemoved() const { return m_nRemoved.load() != 0; }
    // The owner clears it when it opens again.
    void ClearRemoved() { m_nRemoved.store(0); }
    // Driver: runs once in the thread whose transfer found the device gone, right after the
    // removed flag was set.
    void SetRemovedHandler(std::function<void()> handler);

    // Driver: the device-change callback for the port's handle registration. A completed
    // removal of this handle closes the port, takes the icon away and destroys the notifier.
    // Always 1.
    std::uint32_t OnHandleNotification(std::uint32_t eventCode, const void* record,
                                       CTrayNotify& notify);

    // Waits of the overlapped transfers.
    static constexpr std::uint32_t kDriverTransferWaitMs = 100;
    static constexpr std::uint32_t kUpdateToolTransferWaitMs = 20;
    static constexpr std::uint32_t kRegistrationWaitMs = 2000;
    static constexpr std::uint32_t kWaitAndReadMs = 1000;
    static constexpr std::uint32_t kSendAndReceiveWaitMs = 100;
    static constexpr std::uint32_t kClearBlockSize = 4096;
    static constexpr std::uint32_t kClearMaxReads = 1024;

private:
    std::uint32_t TransferWaitMs() const;
    void RemovalCheck(std::uint32_t error);
    std::shared_ptr<os::Event> DataEvent() const;

    mutable std::mutex m_lock;
    std::shared_ptr<os::DevicePort> m_hPort;
    std::shared_ptr<os::Event> m_hDataEvent;
    std::shared_ptr<os::Event> m_hReadEvent;
    std::shared_ptr<os::Event> m_hWriteEvent;
    std::atomic<std::uint32_t> m_nRemoved{0};
    bool m_bGeneration2 = false;
    std::function<void()> m_removedHandler;
    std::uint8_t m_scratch[kClearBlockSize];
};
