// The driver behind the three exports: one instance per loaded library.
#pragma once

#include "driver_channel.h"
#include "driver_queue.h"
#include "rx_channel.h"
#include "tx_channel.h"

#include "os/handle.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

class CDriver {
public:
    CDriver();
    // Library unload: releases whatever is still open.
    ~CDriver();
    CDriver(const CDriver&) = delete;
    CDriver& operator=(const CDriver&) = delete;

    // TNWROBJECT. A null record changes nothing and is refused with TNERR_CHANNEL_OPEN.
    std::uint16_t WriteObject(const std::uint8_t* record);
    // TNRDOBJECT: the flow-control answer, then the driver's own records, then the device's
    // frames. A null buffer reads nothing and yields TNERR_NO_OBJECT.
    std::uint16_t ReadObject(std::uint8_t* buffer);
    // TNSETEVENT. The driver signals the handle but never closes it.
    std::uint16_t SetEvent(os::NativeHandle hostEvent);

    // Queues a copy of a record that the driver created and signals the host event. While the
    // queue is full it waits for the host to read; once the device is removed, or when
    // `waitForRoom` is false, it drops.
    void PostObject(const std::uint8_t* record, bool waitForRoom = true);
    // The open result: `text` is empty on success, otherwise the reason (at most 80 chars).
    void PostOpenResult(const char* text);
    // A general error record carrying `text` (at most 252 characters).
    void PostGeneralError(const char* text, bool waitForRoom = true);
    void SignalHost();

    // Releases the device, the tray icon and the trace. Also run by device removal.
    void DriverClose();

    CTxChannel& TxChannel() { return m_txChannel; }
    CRxChannel& RxChannel() { return m_rxChannel; }
    CDriverChannel& Channel() { return m_channel; }
    std::atomic<bool>& Opened() { return m_bOpened; }
    std::atomic<bool>& Removed() { return m_bRemoved; }
    std::uint8_t DeviceIndex() const { return m_nDeviceIndex.load(); }
    void SetDeviceIndex(std::uint8_t index) { m_nDeviceIndex.store(index); }

private:
    std::uint16_t OnOpen(const std::uint8_t* record);
    std::uint16_t OnClose();
    std::uint16_t OnInformationRequest();
    std::uint16_t OnUnknownIdentifier(std::uint8_t identifier);

    std::atomic<os::NativeHandle> m_hHostEvent{os::kNoHandle};
    std::atomic<bool> m_bOpened{false};
    std::atomic<bool> m_bRemoved{false};
    // DriverOpen succeeded and nothing has released the device since; set-up may have failed.
    std::atomic<bool> m_bDeviceHeld{false};
    std::atomic<std::uint8_t> m_nDeviceIndex{0};
    // The host's close and a removal found by the receive thread may release at the same
    // time; releasing can find the removal itself, hence recursive.
    std::recursive_mutex m_closeLock;
    CDriverQueue m_queue;
    CTxChannel m_txChannel;
    CRxChannel m_rxChannel;
    CDriverChannel m_channel;
};

// The FileVersion of this library as digits and points ("2, 1, 2, 2" gives 2.1.2.2). False
// when there is none or it does not fit into `size` - 1 characters (`needed` then tells).
bool GetDllVersion(char* out, std::size_t size, std::size_t* needed = nullptr);
