// The receive path: a receive thread cuts the device's byte stream into records and stores
// them in a ring of fixed slots; the host takes them out with RxBuffRead (TNRDOBJECT).
//
// The ring has one producer (the receive thread) and one consumer (the host's read) and no
// lock: a slot is complete before the write index moves (release), and copied out before
// the read index moves (release); each side loads the other's index with acquire. One host
// thread reads at a time (TNRDOBJECT's callers do not read concurrently). Only the reader
// moves the read index: a new receive thread publishes where its records begin (with a new
// epoch), and the reader skips what lies before on its next read.
//
// The host event: the receive thread signals it when a record lands in an empty ring, the
// read signals it again when it leaves records behind; so it is set whenever records wait.
//
// Removal: the thread reads through CRVDevice::ReadBlock; a read that finds the device gone
// sets the device's removed flag and runs its removed handler (installed by the open
// procedure) in this thread; that handler calls RequestStop (and may call EndRxThread, which
// then only asks the thread to end). The thread sees the flag after the read and ends.
#pragma once

#include "devlink/rv_device.h"
#include "devlink/tray_notify.h"
#include "os/thread.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class CRxChannel {
public:
    static constexpr std::uint32_t kSlots = 500;
    static constexpr std::size_t kSlotSize = 256;
    static constexpr std::uint32_t kReadSize = 4096;
    // One read behind an incomplete record of up to 254 bytes.
    static constexpr std::size_t kAssemblySize = 4360;
    static constexpr std::uint32_t kDataWaitMs = 100;
    static constexpr std::uint32_t kPollMs = 10;
    static constexpr std::uint32_t kFullWaitMs = 20;
    static constexpr std::uint16_t kIconNormal = 102;
    static constexpr std::uint16_t kIconCanDelay = 103;

    // Signals the host event; false when none is set. Called from the receive thread and
    // from RxBuffRead.
    using SignalHost = std::function<bool()>;
    // Shows the icon and tip (CAN frame delay report); runs on the receive thread.
    using TipHandler = std::function<void(std::uint16_t icon, const char* tip)>;

    explicit CRxChannel(SignalHost signalHost);
    ~CRxChannel();
    CRxChannel(const CRxChannel&) = delete;
    CRxChannel& operator=(const CRxChannel&) = delete;

    // Where the CAN frame delay goes (empty: nowhere). Set while no receive thread runs.
    void SetTipHandler(TipHandler handler);
    // A tip handler for a tray notifier: SetIcon, SetTip, Show(1), holding `lock` (which
    // keeps these calls apart from the owner's). Both must outlive the receive thread.
    static TipHandler TipToNotifier(CTrayNotify& notify, std::mutex& lock);

    // Empties the ring (for the reader: the next read skips what is left) and starts the
    // thread on `device`. On failure copies the reason
    // ("ReceiveThread is already active !", "Error starting ReceiveThread !") into `text`
    // (`size` bytes); `text` is left alone on success. `device` must outlive the thread.
    void StartReceiveThread(CRVDevice& device, char* text, std::size_t size);
    // Asks the thread to end and waits for it (about 2 s at most). Called from the receive
    // thread itself (removal found by its read) it only asks. A thread that does not end in
    // that time is retired (it stores nothing more) but still holds its device.
    void EndRxThread();
    // Before the next open uses the device object again: waits up to `ms` for a retired
    // thread to end. False when it still runs (it may still be inside the device).
    bool AwaitRetiredThread(std::uint32_t ms);
    // Removal check: asks a running thread to stop (increments a non-zero state).
    void RequestStop();

    // TNRDOBJECT: copies the oldest record into `buffer` (256 bytes). True when one was copied.
    bool RxBuffRead(std::uint8_t* buffer);

    // 0: no thread; 1: running; 2 or more: asked to stop.
    std::uint32_t State() const { return m_nState.load(); }
    std::uint32_t Waiting() const;

private:
    // What one receive thread owns. A thread that did not end in time is retired and left
    // behind (detached): from then on it must not touch the ring or the receive state,
    // whatever thread runs after it. `busy` marks its stores, so that retiring waits for one
    // under way and a store never begins once retired.
    struct Run {
        std::atomic<bool> retired{false};
        std::atomic<bool> busy{false};
        // The last fresh read filled the whole read size: more is likely waiting.
        bool readFull = false;
        std::uint8_t assembly[kAssemblySize]{};
    };

    void RxThread(CRVDevice& device, Run& run);
    // Traces, tray tip and store of one complete record; false when the thread must end
    // before it could store it.
    bool HandleRecord(CRVDevice& device, Run& run, const std::uint8_t* record,
                      std::uint32_t length, int& counter);
    // Opens a store of `run`; false when it has been retired. Close with busy = false.
    static bool BeginStore(Run& run);
    // Leaves the current thread behind for good; waits for a store of it under way.
    void Retire();
    void ShowCanDelay(const std::uint8_t* record);
    // Reader side: skips to the current thread's first record after a restart; the read index.
    std::uint32_t ReadIndex();
    // Reader side: every move of the read index, with the fence that the wake-ups rely on.
    void MoveReadIndex(std::uint32_t index);
    // A new thread began and the reader has not yet skipped to its records.
    bool Restarted() const;

    SignalHost m_signalHost;
    TipHandler m_tipHandler;
    // The receive thread's id while it runs, so that EndRxThread knows when it is called
    // from inside the thread (removal found by its own read).
    std::atomic<std::thread::id> m_rxThreadId{};

    std::atomic<std::uint32_t> m_nState{0};
    std::unique_ptr<os::Thread> m_pThread;
    std::shared_ptr<Run> m_pRun; // the current thread's, with m_pThread
    std::unique_ptr<os::Thread> m_pRetired; // a retired thread that may still run
    std::mutex m_threadLock;

    // Where the records of the current receive thread begin: epoch << 32 | slot. Written
    // while no receive thread runs; the reader compares the epoch with the one it has seen.
    std::atomic<std::uint64_t> m_nStart{0};
    std::atomic<std::uint32_t> m_nSeenEpoch{0}; // the reader's
    std::atomic<std::uint32_t> m_nRead{0};
    std::atomic<std::uint32_t> m_nWrite{0};
    std::uint8_t m_slots[kSlots][kSlotSize]{};
};
