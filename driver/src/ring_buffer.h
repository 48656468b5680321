// The transmit ring: records back to back, each starting with its length byte, wrapping from
// the end of the storage to its start. Producers (host threads) and the one consumer (the
// transmit thread) are serialised by the ring's lock.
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
    // Signalled after every non-empty write and after a read that leaves bytes behind.
    // The event must outlive its use here; null for none.
    void SetEvent(os::Event* dataEvent);
    // `length` bytes: `length`, kNoRoom (nothing stored; the ring is never filled to its
    // last byte), or kAboveTrigger.
    int Write(const std::uint8_t* data, std::int32_t length);
    // The oldest record when it has at most `maximum` bytes: its length, else 0.
    int ReadObject(std::uint8_t* buffer, std::int32_t maximum);
    std::int32_t GetFill();
    std::int32_t Capacity();
    void Clear();
    // False when `value` exceeds the capacity (or there is none); 0 switches it off.
    bool SetWaitTrigger(std::int32_t value);

private:
    std::int32_t FillLocked() const;
    void CopyIn(const std::uint8_t* data, std::int32_t length);

    std::mutex m_lock;
    std::int32_t m_nCapacity = 0;
    std::unique_ptr<std::uint8_t[]> m_pStorage;
    std::int32_t m_nRead = 0;
    std::int32_t m_nWrite = 0;
    os::Event* m_pDataEvent = nullptr;
    std::atomic<std::int32_t> m_nWaitTrigger{0};
};
