// The transmit ring: records back to back, each starting with its length byte, wrapping from
// the end of the storage to its start. Producers (host threads) and the one consumer (the
// transmit thread) are serialised by the ring's lock; the consumer takes a whole device
// write under it at once.
#pragma once

#include "os/event.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

class CRingBuffer {
public:
    CRingBuffer() = default;
    virtual ~CRingBuffer();
    CRingBuffer(const CRingBuffer&) = delete;
    CRingBuffer& operator=(const CRingBuffer&) = delete;

    // Written records stay in the ring, the ring just refuses them (Write: -1).
    static constexpr int kNoRoom = -1;
    // Stored, but the fill level is above the wait trigger: the writer should slow down.
    static constexpr int kAboveTrigger = -3;

    // New empty storage of `size` bytes; null when memory is short (the ring stays as it was).
    std::uint8_t* Allocate(std::int32_t size);
    // Signalled by a write that finds the ring empty, and by ReadObject when it leaves bytes:
    // while the ring holds bytes the consumer owes itself another look, so a write into a
    // non-empty ring need not wake it. It is set after the ring's lock is released, the
    // record stored before; the ring shares it, so a signal under way when it is replaced
    // still has it. Null for none.
    void SetEvent(std::shared_ptr<os::Event> dataEvent);
    // `length` bytes: `length`, kNoRoom (nothing stored; the ring is never filled to its
    // last byte), or kAboveTrigger.
    int Write(const std::uint8_t* data, std::int32_t length);
    // The oldest record when it has at most `maximum` bytes: its length, else 0.
    int ReadObject(std::uint8_t* buffer, std::int32_t maximum);
    // The oldest records under one lock, as one device write takes them: at most
    // `maxObjects`, the first up to `bufferSize` bytes, the others while the batch stays
    // within `streamSize`; it stops at the first record that does not fit. Bytes copied;
    // `records` gets their number, `more` whether bytes remain. It signals nothing: the
    // consumer that learns of bytes left behind looks again by itself.
    std::int32_t ReadBatch(std::uint8_t* buffer, std::int32_t bufferSize, std::int32_t streamSize,
                           std::int32_t maxObjects, std::int32_t& records, bool& more);
    std::int32_t GetFill();
    std::int32_t Capacity();
    void Clear();
    // False when `value` exceeds the capacity (or there is none); 0 switches it off.
    bool SetWaitTrigger(std::int32_t value);

private:
    std::int32_t FillLocked() const;
    void CopyIn(const std::uint8_t* data, std::int32_t length);
    // The oldest record if it has at most `maximum` bytes (its length), else 0.
    std::int32_t TakeLocked(std::uint8_t* buffer, std::int32_t maximum);

    std::mutex m_lock;
    std::int32_t m_nCapacity = 0;
    std::unique_ptr<std::uint8_t[]> m_pStorage;
    std::int32_t m_nRead = 0;
    std::int32_t m_nWrite = 0;
    std::shared_ptr<os::Event> m_pDataEvent;
    std::atomic<std::int32_t> m_nWaitTrigger{0};
};
