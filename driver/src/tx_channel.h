// The transmit channel towards the device. So far it holds the write lock and the
// flow-control answer; the transmit ring and its thread come with the transmit path.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

class CTxChannel {
public:
    CTxChannel() = default;
    ~CTxChannel();
    CTxChannel(const CTxChannel&) = delete;
    CTxChannel& operator=(const CTxChannel&) = delete;

    // Held around each write to the device. The driver's own answers are posted under it
    // as well, so they never overtake a device write that is under way.
    std::mutex& WriteLock() { return m_writeLock; }

    // Copies a device record into the transmit ring: its `length`, 0 after a throttling
    // sleep, -1 when the ring has no room. There is no ring yet, so there is never room.
    int WriteObject(const std::uint8_t* record);

    // Stops the transmit thread and drops what the ring still holds.
    bool ExitThreadTx();

    // Arms the flow-control answer for a new channel: the remembered value is 0 again.
    bool SetupFlowControl();
    // True when `record` repeats the flow-control setting last sent, unchanged: the answer
    // is then pending and the record must not go to the device.
    bool OfferFlowControl(const std::uint8_t* record);
    // Copies a pending answer (8 bytes) into `buffer`; false when none is pending.
    bool TakeFlowControlAnswer(std::uint8_t* buffer);

private:
    static constexpr std::uint8_t kFlowControlHead[4] = {0x08, 0x03, 0x1E, 0x00};

    std::mutex m_writeLock;
    std::atomic<std::uint32_t> m_dwFlowControlValue{0};
    std::mutex m_answerLock;
    std::uint8_t m_abyAnswer[8]{};
    bool m_bAnswerPending = false;
};
