// The queue of records that the driver creates for the host (open result, information reply,
// general error records): fixed slots, several writers serialised by a lock, one reader that
// takes no lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

class CDriverQueue {
public:
    static constexpr std::uint16_t kSlots = 50;
    static constexpr std::size_t kSlotSize = 256;
    static constexpr std::uint32_t kFullWaitMs = 100;

    // Appends a copy of `record` (its `length` bytes). While the queue is full it waits in
    // steps of kFullWaitMs without holding the lock, unless `dropWhenFull` is set: then the
    // record is dropped and the result is false.
    bool Push(const std::uint8_t* record, const std::atomic<bool>& dropWhenFull);

    // Reader side (one reader at a time): copies the oldest record, exactly its `length`
    // bytes, into `buffer` and frees its slot. False when the queue is empty.
    bool Pop(std::uint8_t* buffer);

    bool IsEmpty() const;

private:
    static std::uint16_t Next(std::uint16_t index) {
        return static_cast<std::uint16_t>(index + 1 == kSlots ? 0 : index + 1);
    }

    std::mutex m_writeLock;
    // The writers move m_nWrite only after the slot is complete; the reader moves m_nRead
    // only after it has copied the slot out.
    std::atomic<std::uint16_t> m_nRead{0};
    std::atomic<std::uint16_t> m_nWrite{0};
    std::uint8_t m_slots[kSlots][kSlotSize]{};
};
