// The transmit channel towards the device: host threads copy records into a 2 MiB ring, a
// transmit thread packs them into device writes (at most TX Max Objects records and TX Stream
// Size bytes each) and holds back while the device's transmit state is non-zero. A repeated,
// unchanged flow-control setting is answered here instead of being sent again.
//
// Set-up after a device open, in this order, each step true on success: SetDriverHandle,
// InitThreadTx, RegisterEventTxState, SetupInterFrameTime, SetupFlowControl. ExitThreadTx
// stops the thread and drops what the ring still holds.
#pragma once

#include "registry_key.h"
#include "ring_buffer.h"

#include "os/device_bus.h"
#include "os/event.h"
#include "os/thread.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class CTxChannel {
public:
    static constexpr std::int32_t kRingSize = 2097152;
    static constexpr std::int32_t kDefaultStreamSize = 256;
    static constexpr std::int32_t kDefaultMaxObjects = 14;
    static constexpr std::int32_t kLongestRecord = 255;
    static constexpr std::uint32_t kRequestWaitMs = 2000;
    static constexpr std::uint32_t kDeviceWriteWaitMs = 1000;
    // The wait of a thread with a failed batch to try again.
    static constexpr std::uint32_t kThreadWaitMs = 10;
    static constexpr std::uint32_t kThrottleMs = 10;
    static constexpr const char* kRegistryKey = kDriverRegistryKey;

    CTxChannel();
    ~CTxChannel();
    CTxChannel(const CTxChannel&) = delete;
    CTxChannel& operator=(const CTxChannel&) = delete;

    // Held around each write to the device. The driver's own answers are posted under it
    // as well, so they never overtake a device write that is under way.
    std::mutex& WriteLock() { return m_writeLock; }

    // The open device port (CRVDevice::Port()); null forgets it. Always true.
    bool SetDriverHandle(std::shared_ptr<os::DevicePort> port);
    // New ring storage, the thread's events and the thread. A thread still running from an
    // earlier open is stopped first.
    bool InitThreadTx();
    // Registers the transmit-state event with the device (up to 2000 ms).
    bool RegisterEventTxState();
    // Reads the transmit settings, queues the ramp and interface start records and arms the
    // wait trigger; false when the registry key is missing, a record does not fit or the
    // wait trigger exceeds the ring.
    bool SetupInterFrameTime();
    // Arms the flow-control answer for a new channel: the remembered value is 0 again.
    bool SetupFlowControl();
    // Stops the transmit thread (up to 2000 ms), drops what the ring still holds and ends the
    // transmit-state event's registration (while the port is open) before the event goes.
    bool ExitThreadTx();

    // "TX Wait Trigger", "TX Stream Size", "TX Max Objects", "TX Ramps"; a value missing or
    // of another type takes its default. False only when the key cannot be opened.
    bool ReadTransmitSettings();
    // The device's transmit state: 0 the thread may send. False when the request fails.
    bool QueryTransmitState(std::uint32_t& state);

    // Copies a device record into the transmit ring: its `length`, 0 after a throttling
    // sleep (stored above the wait trigger), -1 when the ring has no room. A flow-control
    // setting counts as sent once it is stored.
    int WriteObject(const std::uint8_t* record);

    // True when `record` repeats the flow-control setting last sent, unchanged: the answer
    // is then pending and the record must not go to the device.
    bool OfferFlowControl(const std::uint8_t* record);
    // Copies a pending answer (8 bytes) into `buffer`; false when none is pending.
    bool TakeFlowControlAnswer(std::uint8_t* buffer);

    bool IsRunning() const { return m_bRunning.load(); }
    // What the thread last learnt of the device's transmit state (true: it may send).
    bool TransmitAllowed() const;
    std::int32_t StreamSize() const { return m_nStreamSize.load(); }
    std::int32_t MaxObjects() const { return m_nMaxObjects.load(); }
    std::int32_t WaitTrigger() const { return m_nWaitTrigger.load(); }
    // Counters of the device writes since the library was loaded.
    std::uint64_t DeviceWrites() const { return m_nDeviceWrites.load(); }
    std::uint64_t RecordsSent() const { return m_nRecordsSent.load(); }
    std::uint64_t FailedWrites() const { return m_nFailedWrites.load(); }
    // How often the thread has woken (an event or its wait's time-out).
    std::uint64_t Passes() const { return m_nPasses.load(); }
    CRingBuffer& Ring() { return m_ring; }

private:
    // What the thread uses besides the channel; it keeps its own reference, so a thread that
    // did not end in time never finds its events gone.
    struct ThreadEvents {
        os::Event stop{os::Event::Mode::AutoReset};
        os::Event data{os::Event::Mode::AutoReset};
        os::Event txState{os::Event::Mode::AutoReset};
        std::atomic<bool> allowed{true};
        std::atomic<bool> registered{false};
    };

    void ThreadTx(std::shared_ptr<ThreadEvents> events);
    static bool IsFlowControl(const std::uint8_t* record);
    static std::uint32_t FlowControlValue(const std::uint8_t* record);
    std::shared_ptr<os::DevicePort> Port() const;
    std::shared_ptr<ThreadEvents> Events() const;
    // Ends the transmit-state event's registration before `events` may go.
    void UnregisterTxState(std::shared_ptr<ThreadEvents> events);

    static constexpr std::uint8_t kFlowControlHead[4] = {0x08, 0x03, 0x1E, 0x00};

    // Guards the port and the events, which the host's threads and the thread look at.
    mutable std::mutex m_portLock;
    std::shared_ptr<os::DevicePort> m_hPort;
    std::shared_ptr<ThreadEvents> m_pEvents;
    // Events whose unregistration failed, kept until their port is closed.
    std::vector<std::shared_ptr<ThreadEvents>> m_retiredEvents;
    std::unique_ptr<os::Thread> m_pThread;
    std::atomic<bool> m_bRunning{false};
    CRingBuffer m_ring;
    std::mutex m_writeLock;

    std::atomic<std::int32_t> m_nWaitTrigger{0};
    std::atomic<std::int32_t> m_nStreamSize{kDefaultStreamSize};
    std::atomic<std::int32_t> m_nMaxObjects{kDefaultMaxObjects};
    std::int32_t m_anRamps[6] = {64, 128, 64, 160, 64, 160};

    // Serialises the writers of flow-control settings from their ring write to the store of
    // the value, so the value remembered is the one that leaves last.
    std::mutex m_flowControlLock;
    std::atomic<std::uint32_t> m_dwFlowControlValue{0};
    std::mutex m_answerLock;
    std::uint8_t m_abyAnswer[8]{};
    // Looked at without the lock, so a read finds no answer pending at the cost of one load.
    std::atomic<bool> m_bAnswerPending{false};

    std::atomic<std::uint64_t> m_nDeviceWrites{0};
    std::atomic<std::uint64_t> m_nRecordsSent{0};
    std::atomic<std::uint64_t> m_nFailedWrites{0};
    std::atomic<std::uint64_t> m_nPasses{0};
};
