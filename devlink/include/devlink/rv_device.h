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

#include "devlink/h86_file.h"
#include "devlink/tray_notify.h"
#include "devlink/usb_device.h"
#include "os/device_bus.h"
#include "os/event.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class CVelaRvFirmware;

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
    // Unregisters the data event (while the port is open) and then lets it go; an event
    // whose unregistration failed is kept until the port is closed.
    void CloseDataEvent();
    void CloseCompletionEvents();
    void ClosePort();

    void Close();
    // New read and write completion events (driver: manual-reset; update tool: auto-reset,
    // traced). Closes the previous ones. False when either could not be created: a transfer
    // then runs without its completion event.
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
    // Driver: runs once, right after the removed flag was set, in the thread that found the
    // device gone: a transfer's thread, or the notifier thread (handle notification).
    void SetRemovedHandler(std::function<void()> handler);

    // Driver: the device-change callback for the port's handle registration. A completed
    // removal of this handle closes the port, counts as the removal when no transfer has
    // seen it yet (removed flag, removed handler), takes the icon away and destroys the
    // notifier (unless `notify` is null: the owner is tearing it down itself). Always 1.
    std::uint32_t OnHandleNotification(std::uint32_t eventCode, const void* record,
                                       CTrayNotify* notify);

    // A wait for the device: `ms` times VELARV_WAIT_SCALE (a whole number from 1 to
    // kMaxWaitScale, read once; unset or anything else: 1). For tests on loaded or emulated
    // machines, where a device answer can come later than a real device's; the product's
    // waits are the unscaled ones. Every wait for a device answer or transfer goes through it.
    static std::uint32_t DeviceWaitMs(std::uint32_t ms);
    static constexpr std::uint32_t kMaxWaitScale = 100;

    // Waits of the overlapped transfers.
    static constexpr std::uint32_t kDriverTransferWaitMs = 100;
    static constexpr std::uint32_t kUpdateToolTransferWaitMs = 20;
    static constexpr std::uint32_t kRegistrationWaitMs = 2000;
    static constexpr std::uint32_t kWaitAndReadMs = 1000;
    static constexpr std::uint32_t kSendAndReceiveWaitMs = 100;
    static constexpr std::uint32_t kClearBlockSize = 4096;
    static constexpr std::uint32_t kClearMaxReads = 1024;

    // ---- Device commands and firmware download (rv_device_commands.cpp, rv_download.cpp) ----
    // Requests, answers and the procedures built on them. Each runs on the thread that owns
    // the device object and follows the deliverable chosen at construction.

    // Driver and PassThru: 04 00 F0 0C, then 50 ms. Update tool: traced, the request in the
    // current length form, 200 ms after a successful write. True when the request was written.
    bool Reset();
    // 04 00 F4 value; no answer, no pause.
    bool SendControl(std::uint8_t value);
    // Driver: 04 00 04 08. Update tool: traced, request in the current length form. Nothing is
    // read.
    bool StartApplicationInRam();

    // PassThru and update tool: starts the installer for images of `kind`; true when the
    // device then reports the installer running.
    bool LoadInstaller(std::uint8_t kind);

    // Update tool: length, code and check byte in the current length form.
    bool SendCommand(std::uint8_t code);
    // Update tool: 0 no usable answer, 1 bootloader, 2 installer, 3 application, 4 bootloader
    // and the three information blocks were read (when `infoBlocks` and the bootloader is 2.00
    // or newer).
    int ReadDeviceInfo(bool infoBlocks);
    bool OneByteLength() const { return m_bOneByteLength; }

    // Update tool: what the last short answer told, and the information-block slots.
    std::uint16_t GetDeviceId() const { return m_wDeviceId; }
    const char* GetSerialText() const { return m_szSerialText; }
    const char* GetDeviceName() const { return m_szDeviceName; }
    std::uint16_t GetFirmwareCode() const { return m_wFirmwareCode; }
    std::uint16_t GetFirmwareVersion() const { return m_wFirmwareVersion; }
    static constexpr int kSlotCount = 3;
    std::uint16_t GetSlotCode(int index) const;
    const char* GetSlotName(int index) const;
    // The slot holds a firmware: its code is neither 0 nor FFFF.
    bool IsSlotValid(int index) const;

    // PassThru: true and the pending text (cleared), or false when none is pending.
    bool GetErrorText(char* buffer, std::size_t size);
    // PassThru: kept up to 80 characters.
    void SetErrorText(const char* text);
    // Update tool: the last error text of the downloads, empty at first.
    const char* GetLastErrorText() const { return m_szErrorText; }

    // PassThru: overridden by CRVFlash_VelaRV. 0 installed; else a code with a text.
    virtual std::uint8_t InstallFirmware(const char* path, char* errorText, std::size_t errorSize,
                                         std::uint8_t kind);
    // PassThru: overridden by CRVFlash_VelaRV. False when the started firmware reported a text.
    virtual bool StartFirmware();

    // Driver: receives the text (at most 80 characters) that a started firmware reports.
    void SetStartReportHandler(std::function<void(const char* text)> handler);
    // Update tool: flashes `image` (after a successful ReadVersion) through the installer of
    // its kind. 0 installer not started or file not open, 1 flashed, 2 a block failed.
    int FlashImage(CVelaRvFirmware& image);
    // Update tool: called by FlashImage after each acknowledged block with the number of
    // blocks acknowledged so far (the version record is the first). Empty: no calls.
    void SetFlashBlockHandler(std::function<void(std::uint32_t blocks)> handler);
    // Lowest and highest address that the downloads wrote (driver: over the object's life;
    // update tool: the last download).
    const CAddressRange& DownloadedRange() const { return m_oRange; }

    // Waits of the commands and downloads.
    static constexpr std::uint32_t kAnswerWaitMs = 100;
    static constexpr std::uint32_t kStartAnswerWaitMs = 1000;
    static constexpr std::size_t kErrorTextSize = 256;
    static constexpr std::size_t kPassThruErrorChars = 80;

protected:
    // The operations that each deliverable has in its own form. They are published under their
    // common names by CRVDriverDevice, CRVFlash (PassThru) and CRVUpdateDevice, so that a call
    // names the one its deliverable means.

    // Driver: which firmware runs. 0 the driver's runtime firmware, 1 something else (a
    // download is needed), 2 the device was removed, 3 no usable answer, 4 a bootloader older
    // than 2.09. `code` and `version` come from bytes 18 and 20 of the accepted answer.
    int DriverHwSwInfo(std::uint16_t& code, std::uint16_t& version);
    // PassThru: `answer` (128 bytes) receives the answer; `kind` the running firmware's kind.
    bool PassThruHwSwInfo(std::uint8_t& kind, std::uint8_t* answer);
    // Update tool: the answer bytes after the first four go to `buffer` (128 bytes, may be
    // null); their number, 0 when no usable answer came. Two unanswered requests switch the
    // length form for this and every later frame.
    std::uint32_t UpdateToolHwSwInfo(std::uint8_t* buffer);

    // PassThru: the information block `index` (the answer without its first three bytes) into
    // `buffer` (at least 61 bytes, may be null).
    bool PassThruInfoBlock(std::uint8_t index, std::uint8_t* buffer);
    // Update tool: the information block `index` (0 to 2) into its slot.
    bool UpdateToolInfoBlock(std::uint8_t index);

    // Driver: the H86 image at `path` into RAM and started. Success is an empty error text
    // (also returned as true). A damaged image is refused before anything is sent. The text
    // of a start that the firmware reports goes to the start report handler.
    bool DriverDownloadH86(const char* path, char* errorText, std::size_t size);
    // Update tool: the H86 image at `path` into RAM, then StartApplicationInRam.
    bool UpdateToolDownloadH86(const char* path);

    enum class StartAnswer { None, Other, Text };
    // Waits up to 1000 ms for the data event and reads what a started firmware answered. Text:
    // a text answer, its text (possibly empty) in `text`.
    StartAnswer ReadStartAnswer(char* text, std::size_t size);
    void SetErrorTextF(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void ResetDataEvent();
    // Every event of the transport is made here; null when the system could not make it.
    virtual std::shared_ptr<os::Event> NewEvent(os::Event::Mode mode);

private:
    // Update tool: the flash-block acknowledgement, up to ten waits for the missing bytes.
    int AwaitFlashAck();
    int DriverDownloadPass(const char* path, char* errorText, std::size_t size);
    int UpdateToolDownloadPass(const char* path);
    void KeepInfoBlock(std::uint8_t index, const std::uint8_t* block);

    struct InfoSlot {
        std::uint16_t wCode = 0;
        char szName[14] = {};
    };

    char m_szErrorText[kErrorTextSize] = {};
    bool m_bOneByteLength = false;
    std::uint16_t m_wDeviceId = 0;
    char m_szSerialText[8] = {};
    char m_szDeviceName[6] = {};
    std::uint16_t m_wFirmwareCode = 0;
    std::uint16_t m_wFirmwareVersion = 0;
    InfoSlot m_aSlots[kSlotCount];
    CAddressRange m_oRange;
    std::function<void(const char* text)> m_startReport;
    std::function<void(std::uint32_t blocks)> m_flashBlock;

private:
    std::uint32_t TransferWaitMs() const;
    void RemovalCheck(std::uint32_t error);
    // Driver: sets the removed flag; the first to set it runs the removed handler.
    void MarkRemoved();
    std::shared_ptr<os::Event> DataEvent() const;

    mutable std::mutex m_lock;
    std::shared_ptr<os::DevicePort> m_hPort;
    std::shared_ptr<os::Event> m_hDataEvent;
    // Data events whose unregistration failed: kept until the port is closed.
    std::vector<std::shared_ptr<os::Event>> m_retiredEvents;
    std::shared_ptr<os::Event> m_hReadEvent;
    std::shared_ptr<os::Event> m_hWriteEvent;
    std::atomic<std::uint32_t> m_nRemoved{0};
    bool m_bGeneration2 = false;
    std::function<void()> m_removedHandler;
    std::uint8_t m_scratch[kClearBlockSize];
};

// The driver's device object.
class CRVDriverDevice : public CRVDevice {
public:
    CRVDriverDevice() : CRVDevice(Deliverable::Driver) {}

    int GetHwSwInfo(std::uint16_t& code, std::uint16_t& version) {
        return DriverHwSwInfo(code, version);
    }
    bool DownloadH86(const char* path, char* errorText, std::size_t size) {
        return DriverDownloadH86(path, errorText, size);
    }
};

// The update tool's device object.
class CRVUpdateDevice : public CRVDevice {
public:
    CRVUpdateDevice() : CRVDevice(Deliverable::UpdateTool) {}

    std::uint32_t GetHwSwInfo(std::uint8_t* buffer) { return UpdateToolHwSwInfo(buffer); }
    bool GetInfoBlock(std::uint8_t index) { return UpdateToolInfoBlock(index); }
    bool DownloadH86(const char* path) { return UpdateToolDownloadH86(path); }
};
