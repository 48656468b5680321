/*
 * Fixed-slot record queue: writers fill the slot at m_nWrite under m_writeLock, then publish it by
 * advancing m_nWrite with release order. The single reader copies the slot at m_nRead and frees it
 * by advancing m_nRead. One slot always stays unused, so equal indices mean empty and 50 slots
 * hold 49 records.
 */
#include "driver_queue.h"

#include "os/time.h"

#include <cstring>

bool CDriverQueue::Push(const std::uint8_t* record, const std::atomic<bool>& dropWhenFull) {
    std::unique_lock lock(m_writeLock);
    for (;;) {
        const std::uint16_t write = m_nWrite.load(std::memory_order_relaxed);
        const std::uint16_t next = Next(write);
        if (next != m_nRead.load(std::memory_order_acquire)) {
            // The first byte is the record's length: only that many bytes are copied, and Pop
            // copies the same count back out.
            std::memcpy(m_slots[write], record, record[0]);
            m_nWrite.store(next, std::memory_order_release);
            return true;
        }
        if (dropWhenFull.load())
            return false;
        lock.unlock();
        os::Sleep(kFullWaitMs);
        lock.lock();
    }
}

bool CDriverQueue::Pop(std::uint8_t* buffer) {
    const std::uint16_t read = m_nRead.load(std::memory_order_relaxed);
    if (read == m_nWrite.load(std::memory_order_acquire))
        return false;
    std::memcpy(buffer, m_slots[read], m_slots[read][0]);
    m_nRead.store(Next(read), std::memory_order_release);
    return true;
}

bool CDriverQueue::IsEmpty() const {
    return m_nRead.load(std::memory_order_acquire) == m_nWrite.load(std::memory_order_acquire);
}
