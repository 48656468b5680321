/*
 * A byte ring buffer of length-prefixed records. Write appends a record's bytes, wrapping at the
 * end of storage, and TakeLocked removes one record whose first byte gives its length. All index
 * state is guarded by m_lock. The data event is signalled outside the lock when data arrives in an
 * empty buffer or remains after a read. Until Allocate succeeds, Write returns kNoRoom and the
 * reads return 0.
 */
#include "ring_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>

CRingBuffer::~CRingBuffer() = default;

std::uint8_t* CRingBuffer::Allocate(std::int32_t size) {
    if (size <= 0)
        return nullptr;
    // Allocated before the lock is taken, so the lock is not held through the allocation; a failed
    // allocation leaves the old storage in place.
    std::unique_ptr<std::uint8_t[]> storage(new (std::nothrow) std::uint8_t[size]);
    if (!storage)
        return nullptr;
    std::lock_guard lock(m_lock);
    m_pStorage = std::move(storage);
    m_nCapacity = size;
    m_nRead = 0;
    m_nWrite = 0;
    return m_pStorage.get();
}

void CRingBuffer::SetEvent(std::shared_ptr<os::Event> dataEvent) {
    std::lock_guard lock(m_lock);
    m_pDataEvent.swap(dataEvent);
}

std::int32_t CRingBuffer::FillLocked() const {
    // Example: capacity 100, read 90, write 10: the data wraps, so the fill is 100 - 90 + 10 = 20.
    return m_nWrite >= m_nRead ? m_nWrite - m_nRead : m_nCapacity - m_nRead + m_nWrite;
}

void CRingBuffer::CopyIn(const std::uint8_t* data, std::int32_t length) {
    // Copies up to the end of storage, then wraps the rest to the start. Example: capacity 100,
    // write 95, length 10: 5 bytes go to 95..99, 5 to 0..4, and write becomes 5.
    const std::int32_t first = std::min(length, m_nCapacity - m_nWrite);
    std::memcpy(m_pStorage.get() + m_nWrite, data, static_cast<std::size_t>(first));
    m_nWrite += first;
    if (first < length) {
        std::memcpy(m_pStorage.get(), data + first, static_cast<std::size_t>(length - first));
        m_nWrite = length - first;
    }
}

int CRingBuffer::Write(const std::uint8_t* data, std::int32_t length) {
    // Signalled after the unlock, so the consumer it wakes does not find the lock still held;
    // the record is stored before, so that consumer finds it. Held here, the event outlives a
    // concurrent SetEvent(nullptr).
    std::shared_ptr<os::Event> wake;
    int result = length;
    {
        std::lock_guard lock(m_lock);
        if (!m_pStorage || length < 0)
            return kNoRoom;
        const std::int32_t free =
            m_nRead > m_nWrite ? m_nRead - m_nWrite : m_nCapacity - m_nWrite + m_nRead;
        // Never to the last byte: equal indices must keep meaning empty.
        if (length >= free)
            return kNoRoom;
        if (length > 0) {
            const bool wasEmpty = m_nRead == m_nWrite;
            CopyIn(data, length);
            if (wasEmpty)
                wake = m_pDataEvent;
        }
        // With a trigger set, the result tells the caller that the fill now exceeds it; the record
        // is stored either way.
        const std::int32_t trigger = m_nWaitTrigger.load(std::memory_order_relaxed);
        if (trigger != 0 && FillLocked() > trigger)
            result = kAboveTrigger;
    }
    if (wake)
        wake->Set();
    return result;
}

std::int32_t CRingBuffer::TakeLocked(std::uint8_t* buffer, std::int32_t maximum) {
    const std::int32_t fill = FillLocked();
    if (fill <= 0)
        return 0;
    if (maximum > fill)
        maximum = fill;
    // m_nRead can be left at m_nCapacity when a record ends exactly at the end of storage; that
    // position reads as 0.
    const std::int32_t at = m_nRead == m_nCapacity ? 0 : m_nRead;
    const std::int32_t length = m_pStorage[at];
    // A record longer than `maximum` stays in place, so the caller can retry with more room; a
    // length byte of 0 also returns 0.
    if (length > maximum || length <= 0)
        return 0;
    const std::int32_t first = std::min(length, m_nCapacity - at);
    std::memcpy(buffer, m_pStorage.get() + at, static_cast<std::size_t>(first));
    if (first < length)
        std::memcpy(buffer + first, m_pStorage.get(), static_cast<std::size_t>(length - first));
    // Example: capacity 100, at 97, length 6: 3 bytes come from 97..99 and 3 from 0..2, and read
    // becomes 3.
    m_nRead = first < length ? length - first : at + first;
    return length;
}

int CRingBuffer::ReadObject(std::uint8_t* buffer, std::int32_t maximum) {
    std::shared_ptr<os::Event> wake;
    std::int32_t copied;
    {
        std::lock_guard lock(m_lock);
        if (!m_pStorage)
            return 0;
        copied = TakeLocked(buffer, maximum);
        // Also when the record did not fit: the consumer is to look again.
        if (FillLocked() > 0)
            wake = m_pDataEvent;
    }
    if (wake)
        wake->Set();
    return copied;
}

std::int32_t CRingBuffer::ReadBatch(std::uint8_t* buffer, std::int32_t bufferSize,
                                    std::int32_t streamSize, std::int32_t maxObjects,
                                    std::int32_t& records, bool& more) {
    records = 0;
    more = false;
    std::lock_guard lock(m_lock);
    if (!m_pStorage)
        return 0;
    std::int32_t length = 0;
    while (records < maxObjects) {
        // The first record may use the whole buffer; later ones must fit within streamSize in
        // total.
        const std::int32_t room = records == 0 ? bufferSize : streamSize - length;
        if (room <= 0)
            break;
        const std::int32_t taken = TakeLocked(buffer + length, room);
        if (taken == 0)
            break;
        length += taken;
        ++records;
    }
    more = FillLocked() > 0;
    return length;
}

std::int32_t CRingBuffer::GetFill() {
    std::lock_guard lock(m_lock);
    return FillLocked();
}

std::int32_t CRingBuffer::Capacity() {
    std::lock_guard lock(m_lock);
    return m_nCapacity;
}

void CRingBuffer::Clear() {
    std::lock_guard lock(m_lock);
    m_nRead = 0;
    m_nWrite = 0;
}

bool CRingBuffer::SetWaitTrigger(std::int32_t value) {
    const std::int32_t capacity = Capacity();
    // A value equal to the capacity is accepted; 0 turns the trigger off, since Write only checks
    // a trigger that is not 0.
    if (capacity < 0 || value < 0 || value > capacity)
        return false;
    m_nWaitTrigger.store(value);
    return true;
}
