#include "tx_channel.h"

#include <cstring>

CTxChannel::~CTxChannel() {
    ExitThreadTx();
}

int CTxChannel::WriteObject(const std::uint8_t* /*record*/) {
    return -1;
}

bool CTxChannel::ExitThreadTx() {
    return true;
}

bool CTxChannel::SetupFlowControl() {
    m_dwFlowControlValue.store(0);
    std::lock_guard lock(m_answerLock);
    m_bAnswerPending = false;
    return true;
}

bool CTxChannel::OfferFlowControl(const std::uint8_t* record) {
    // Byte by byte, so a short record is never read beyond its length.
    for (std::size_t i = 0; i < sizeof kFlowControlHead; ++i) {
        if (record[i] != kFlowControlHead[i])
            return false;
    }
    const std::uint32_t value =
        static_cast<std::uint32_t>(record[4]) | static_cast<std::uint32_t>(record[5]) << 8 |
        static_cast<std::uint32_t>(record[6]) << 16 | static_cast<std::uint32_t>(record[7]) << 24;
    if (m_dwFlowControlValue.exchange(value) != value)
        return false;
    std::lock_guard lock(m_answerLock);
    std::memcpy(m_abyAnswer, record, sizeof m_abyAnswer);
    m_bAnswerPending = true;
    return true;
}

bool CTxChannel::TakeFlowControlAnswer(std::uint8_t* buffer) {
    std::lock_guard lock(m_answerLock);
    if (!m_bAnswerPending)
        return false;
    std::memcpy(buffer, m_abyAnswer, sizeof m_abyAnswer);
    m_bAnswerPending = false;
    return true;
}
