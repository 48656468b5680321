// The driver behind the three exports: one instance per loaded library.
#pragma once

#include "driver_channel.h"
#include "driver_queue.h"
#include "host_event.h"
#include "rx_channel.h"
#include "tx_channel.h"

#include "os/handle.h"

#include <atomic>
#include <condition_variable>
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
    // TNSETEVENT. The driver signals the handle but never closes it; once this returns, it no
    // longer touches the handle it replaced.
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

    // Releases the device, the tray icon and the trace of the current open; waits for a
    // release of it that another thread (a removal) has under way. The host's side.
    void DriverClose();
    // The identity of the current open; every open gets a new one.
    std::uint64_t OpenGeneration() const { return m_nGeneration.load(); }
    // The release of open `generation` by whichever thread found its device gone: does
    // nothing when that open is over or its release has begun elsewhere, and never waits for
    // another release.
    void ReleaseOpen(std::uint64_t generation);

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

    CHostEvent m_hostEvent;
    std::atomic<bool> m_bOpened{false};
    std::atomic<bool> m_bRemoved{false};
    // DriverOpen succeeded and nothing has released the device since; set-up may have failed.
    std::atomic<bool> m_bDeviceHeld{false};
    std::atomic<std::uint8_t> m_nDeviceIndex{0};
    // Teardown has one owner per open: the first release of the current generation claims
    // it (under m_closeLock) and runs without the lock, so the threads that it joins can
    // still ask for the lock, find the release claimed and go on. The host's close waits
    // (m_released) for a release under way before it returns; a new open waits for it too.
    enum class ReleaseMode { Wait, Return };
    void Release(std::uint64_t generation, ReleaseMode mode);
    // A new identity for the open that begins, once no release is under way.
    void BeginOpen();
    std::mutex m_closeLock;
    std::condition_variable m_released;
    std::atomic<std::uint64_t> m_nGeneration{0};
    std::uint64_t m_nReleasedGeneration = ~std::uint64_t{0}; // under m_closeLock
    bool m_bReleasing = false;                               // under m_closeLock
    CDriverQueue m_queue;
    CTxChannel m_txChannel;
    CRxChannel m_rxChannel;
    CDriverChannel m_channel;
};

// The FileVersion of this library as digits and points ("2, 1, 2, 2" gives 2.1.2.2). False
// when there is none or it does not fit into `size` - 1 characters (`needed` then tells).
bool GetDllVersion(char* out, std::size_t size, std::size_t* needed = nullptr);
