#include "tx_channel.h"

#include "devlink/bytes.h"
#include "devlink/trace.h"
#include "os/registry.h"
#include "os/time.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// A DWORD setting as the signed value the channel keeps; values beyond the signed range
// stay beyond every limit.
std::int32_t ClampDword(std::uint32_t value) {
    return value > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<std::int32_t>(value);
}

// The records of one device write, one trace line each.
void TraceBatch(const std::uint8_t* batch, std::int32_t length) {
    TraceRaw("%010lu TX:\n", TraceTick());
    int n = 0;
    for (std::int32_t at = 0; at < length; at += batch[at])
        TraceRecordLine(++n, "-->", batch + at, batch[at]);
}

} // namespace

CTxChannel::CTxChannel() = default;

CTxChannel::~CTxChannel() {
    ExitThreadTx();
}

bool CTxChannel::SetDriverHandle(std::shared_ptr<os::DevicePort> port) {
    std::lock_guard lock(m_portLock);
    if (!m_hPort || !m_hPort->IsOpen())
        m_retiredEvents.clear();
    m_hPort = std::move(port);
    return true;
}

std::shared_ptr<os::DevicePort> CTxChannel::Port() const {
    std::lock_guard lock(m_portLock);
    return m_hPort;
}

std::shared_ptr<CTxChannel::ThreadEvents> CTxChannel::Events() const {
    std::lock_guard lock(m_portLock);
    return m_pEvents;
}

bool CTxChannel::TransmitAllowed() const {
    std::shared_ptr<ThreadEvents> events = Events();
    return events && events->allowed.load();
}

bool CTxChannel::InitThreadTx() {
    // A second open over a running channel would start a second consumer of the ring.
    if (m_bRunning.load())
        ExitThreadTx();
    if (!m_ring.Allocate(kRingSize))
        return false;
    auto events = std::make_shared<ThreadEvents>();
    if (!events->stop.IsValid() || !events->data.IsValid() || !events->txState.IsValid())
        return false;
    m_ring.SetEvent(std::shared_ptr<os::Event>(events, &events->data));
    auto thread = std::make_unique<os::Thread>();
    if (!thread->Start([this, events] { ThreadTx(events); })) {
        m_ring.SetEvent(nullptr);
        return false;
    }
    {
        std::lock_guard lock(m_portLock);
        m_pEvents = std::move(events);
    }
    m_pThread = std::move(thread);
    m_bRunning.store(true);
    return true;
}

bool CTxChannel::RegisterEventTxState() {
    std::shared_ptr<ThreadEvents> events = Events();
    std::shared_ptr<os::DevicePort> port = Port();
    if (!events || !port)
        return false;
    os::EventHandleInput input(events->txState.Handle());
    os::Event completion(os::Event::Mode::ManualReset);
    std::uint32_t returned = 0;
    // Counted as registered from the attempt on: a registration that timed out may still
    // have reached the driver.
    events->registered.store(true);
    return port->IoControlOverlapped(os::kIoctlRegisterTxStateEvent, input.bytes, input.length,
                                     nullptr, 0, &returned, completion,
                                     kRequestWaitMs) == os::kErrorSuccess;
}

void CTxChannel::UnregisterTxState(std::shared_ptr<ThreadEvents> events) {
    if (!events->registered.load())
        return;
    std::shared_ptr<os::DevicePort> port = Port();
    if (!port || !port->IsOpen())
        return; // the close ended the registration
    os::EventHandleInput none;
    os::Event completion(os::Event::Mode::ManualReset);
    std::uint32_t returned = 0;
    if (port->IoControlOverlapped(os::kIoctlRegisterTxStateEvent, none.bytes, none.length, nullptr,
                                  0, &returned, completion, kRequestWaitMs) == os::kErrorSuccess)
        return;
    // Still registered as far as we know: the events stay until that port is closed.
    std::lock_guard lock(m_portLock);
    m_retiredEvents.push_back(std::move(events));
}

bool CTxChannel::QueryTransmitState(std::uint32_t& state) {
    std::shared_ptr<ThreadEvents> events = Events();
    std::shared_ptr<os::DevicePort> port = Port();
    if (!events || !port)
        return false;
    std::uint8_t out[4] = {};
    os::Event completion(os::Event::Mode::ManualReset);
    std::uint32_t returned = 0;
    if (port->IoControlOverlapped(os::kIoctlGetTxState, nullptr, 0, out, sizeof out, &returned,
                                  completion, kRequestWaitMs) != os::kErrorSuccess ||
        returned < sizeof out)
        return false;
    state = ReadLe32(out);
    return true;
}

bool CTxChannel::ReadTransmitSettings() {
    std::optional<os::RegistryKey> key = os::RegistryKey::OpenLocalMachine(kRegistryKey);
    if (!key)
        return false;
    m_nWaitTrigger.store(ClampDword(key->ReadDword("TX Wait Trigger").value_or(0)));
    m_nStreamSize.store(ClampDword(key->ReadDword("TX Stream Size").value_or(kDefaultStreamSize)));
    m_nMaxObjects.store(ClampDword(key->ReadDword("TX Max Objects").value_or(kDefaultMaxObjects)));
    static constexpr std::int32_t kDefaultRamps[6] = {64, 128, 64, 160, 64, 160};
    std::copy(std::begin(kDefaultRamps), std::end(kDefaultRamps), m_anRamps);
    // A shorter value sets the ramps it has; the others keep their defaults.
    std::optional<std::vector<std::uint8_t>> ramps = key->ReadBinary("TX Ramps");
    if (ramps && ramps->size() <= 6) {
        for (std::size_t i = 0; i < ramps->size(); ++i)
            m_anRamps[i] = (*ramps)[i];
    }
    // A thread resting on "TX Max Objects" 0 looks again at what waits.
    if (std::shared_ptr<ThreadEvents> events = Events())
        events->data.Set();
    return true;
}

bool CTxChannel::SetupInterFrameTime() {
    if (!ReadTransmitSettings())
        return false;
    std::uint8_t ramps[10] = {0x0A, 0xFF, 0x02, 0x00};
    for (int i = 0; i < 6; ++i)
        ramps[4 + i] = static_cast<std::uint8_t>(m_anRamps[i] & 0xFF);
    if (WriteObject(ramps) <= 0)
        return false;
    static constexpr std::uint8_t kInterfaceStart[7] = {0x07, 0xFF, 0x00, 0x00, 0x01, 0x01, 0x01};
    if (WriteObject(kInterfaceStart) <= 0)
        return false;
    return m_ring.SetWaitTrigger(m_nWaitTrigger.load());
}

bool CTxChannel::SetupFlowControl() {
    {
        std::lock_guard lock(m_flowControlLock);
        m_dwFlowControlValue.store(0);
    }
    std::lock_guard lock(m_answerLock);
    m_bAnswerPending = false;
    return true;
}

bool CTxChannel::ExitThreadTx() {
    if (!m_bRunning.load())
        return true;
    m_ring.SetEvent(nullptr);
    m_ring.Clear();
    std::shared_ptr<ThreadEvents> events;
    {
        std::lock_guard lock(m_portLock);
        events = std::move(m_pEvents);
    }
    events->stop.Set();
    // A thread that does not end in time is left to end by itself (it holds its events);
    // destroying its handle detaches it.
    if (!m_pThread->Join(2000))
        TraceLine("!!! ExitThreadTx - transmit thread did not end");
    m_pThread.reset();
    m_bRunning.store(false);
    // Unregistered before the last reference here goes.
    UnregisterTxState(std::move(events));
    return true;
}

int CTxChannel::WriteObject(const std::uint8_t* record) {
    int result;
    if (IsFlowControl(record)) {
        // The value remembered is that of the setting last put into the ring: concurrent
        // writers of settings store in the order in which their records will leave.
        std::lock_guard lock(m_flowControlLock);
        result = m_ring.Write(record, record[0]);
        if (result != CRingBuffer::kNoRoom)
            m_dwFlowControlValue.store(FlowControlValue(record));
    } else {
        result = m_ring.Write(record, record[0]);
    }
    // A full ring is not empty, so the thread already owes itself another look.
    if (result == CRingBuffer::kNoRoom)
        return -1;
    if (result == CRingBuffer::kAboveTrigger) {
        os::Sleep(kThrottleMs);
        return 0;
    }
    return result;
}

bool CTxChannel::IsFlowControl(const std::uint8_t* record) {
    // Byte by byte, so a short record is never read beyond its length.
    for (std::size_t i = 0; i < sizeof kFlowControlHead; ++i) {
        if (record[i] != kFlowControlHead[i])
            return false;
    }
    return true;
}

std::uint32_t CTxChannel::FlowControlValue(const std::uint8_t* record) {
    return ReadLe32(record + 4);
}

bool CTxChannel::OfferFlowControl(const std::uint8_t* record) {
    if (!IsFlowControl(record))
        return false;
    // The value counts as sent only once its record is in the ring (WriteObject): a setting
    // refused for a full ring goes to the device when the host tries again.
    if (m_dwFlowControlValue.load() != FlowControlValue(record))
        return false;
    std::lock_guard lock(m_answerLock);
    std::memcpy(m_abyAnswer, record, sizeof m_abyAnswer);
    m_bAnswerPending = true;
    return true;
}

bool CTxChannel::TakeFlowControlAnswer(std::uint8_t* buffer) {
    if (!m_bAnswerPending.load(std::memory_order_acquire))
        return false;
    std::lock_guard lock(m_answerLock);
    if (!m_bAnswerPending)
        return false;
    std::memcpy(buffer, m_abyAnswer, sizeof m_abyAnswer);
    m_bAnswerPending = false;
    return true;
}

void CTxChannel::ThreadTx(std::shared_ptr<ThreadEvents> events) {
    // The stream size in force now sizes the buffer; it always holds the longest record, so a
    // record longer than a small TX Stream Size still leaves, alone in its write.
    const std::int32_t bufferSize = std::max(m_nStreamSize.load(), kLongestRecord);
    std::vector<std::uint8_t> batch(static_cast<std::size_t>(bufferSize));
    bool lastWriteSucceeded = true;
    std::int32_t batchLength = 0;
    std::uint32_t lastAttempt = 0;
    // The ring held more than the last write took: the next one goes without waiting (the
    // stop and transmit-state events are still looked at first).
    bool more = false;

    // The stop event first: a data event that keeps coming must not hide it.
    os::Event* const waitOn[3] = {&events->stop, &events->txState, &events->data};
    for (;;) {
        // Idle, the thread sleeps until an event comes: its time-out wakes it only to try a
        // failed batch again.
        const bool retryPending = !lastWriteSucceeded && batchLength != 0;
        const int which =
            os::WaitAny(waitOn, more ? 0 : retryPending ? kThreadWaitMs : os::kInfinite);
        m_nPasses.fetch_add(1, std::memory_order_relaxed);
        const bool goOn = more;
        more = false;
        if (which == 0 || which == os::kWaitFailed)
            break;
        if (which == 1) {
            std::uint32_t state = 0;
            if (QueryTransmitState(state))
                events->allowed.store(state == 0);
            // Writes into a non-empty ring wake nobody: what waits is looked at again.
            if (m_ring.GetFill() > 0)
                events->data.Set();
            continue;
        }
        if (which == os::kWaitTimeout && !goOn) {
            // A batch whose write failed is tried again now and then even when nothing
            // else wakes the thread, so its records are not held up indefinitely.
            if (lastWriteSucceeded || batchLength == 0 || !events->allowed.load() ||
                os::TickCount() - lastAttempt < 100)
                continue;
        }
        if (!events->allowed.load()) {
            if (m_ring.GetFill() > 0)
                events->data.Set();
            os::Sleep(kThrottleMs);
            continue;
        }
        // "TX Max Objects" 0 (or less) stops all transmission: the thread rests until the
        // setting or the ring changes, instead of finding "more" that it never takes.
        const std::int32_t maxObjects = m_nMaxObjects.load();
        if (maxObjects <= 0) {
            more = false;
            continue;
        }
        const bool resend = !lastWriteSucceeded;
        if (!resend) {
            // The first record may use the whole buffer (see above).
            std::int32_t records = 0;
            batchLength = m_ring.ReadBatch(batch.data(), bufferSize,
                                           std::min(m_nStreamSize.load(), bufferSize),
                                           maxObjects, records, more);
            if (records > 0) {
                m_nRecordsSent.fetch_add(static_cast<std::uint64_t>(records),
                                         std::memory_order_relaxed);
                if (TraceIsOn())
                    TraceBatch(batch.data(), batchLength);
            }
        }
        if (batchLength == 0)
            continue;
        std::shared_ptr<os::DevicePort> port = Port();
        std::lock_guard lock(m_writeLock);
        std::uint32_t transferred = 0;
        // A write still pending after its wait is cancelled and completed inside the call,
        // so the buffer is free again when it returns. Nothing here waits on a completion
        // event, so none is passed.
        const std::uint32_t error =
            port ? port->WriteWithin(batch.data(), static_cast<std::uint32_t>(batchLength),
                                     kDeviceWriteWaitMs, &transferred)
                 : os::kErrorInvalidHandle;
        lastAttempt = os::TickCount();
        lastWriteSucceeded =
            error == os::kErrorSuccess && transferred == static_cast<std::uint32_t>(batchLength);
        if (!lastWriteSucceeded) {
            // Tried again on the time-out; the records behind it wait for it.
            m_nFailedWrites.fetch_add(1, std::memory_order_relaxed);
            more = false;
            continue;
        }
        m_nDeviceWrites.fetch_add(1, std::memory_order_relaxed);
        // The wake-up that the resent batch used up was meant for records behind it.
        if (resend)
            more = m_ring.GetFill() > 0;
    }
}
