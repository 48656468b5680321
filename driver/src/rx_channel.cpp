#include "rx_channel.h"

#include "devlink/bytes.h"
#include "devlink/trace.h"
#include "os/time.h"

#include <cstdio>
#include <cstring>

namespace {

bool IsGeneralError(const std::uint8_t* record) {
    return record[1] == 0x02 && record[2] == 0xFF;
}

void TraceDebugCounters(const std::uint8_t* record, std::uint32_t length) {
    if (length < 7)
        return;
    const unsigned long tick = TraceTick();
    switch (record[2]) {
    case 0x80:
        TraceRaw("%010lu DEBUG Error:  %lu\n", tick,
                 static_cast<unsigned long>(ReadLe16(record + 3)));
        TraceRaw("%010lu DEBUG Info:   %lu\n", tick,
                 static_cast<unsigned long>(ReadLe16(record + 5)));
        break;
    case 0x81:
        TraceRaw("%010lu DEBUG CAN0:   %lu\n", tick,
                 static_cast<unsigned long>(ReadLe16(record + 3)));
        TraceRaw("%010lu DEBUG KLINE0: %lu\n", tick,
                 static_cast<unsigned long>(ReadLe16(record + 5)));
        break;
    default:
        TraceRaw("%010lu DEBUG UsagePC2MC:   %lu\n", tick, static_cast<unsigned long>(record[3]));
        TraceRaw("%010lu DEBUG UsageMC2PC:   %lu\n", tick, static_cast<unsigned long>(record[4]));
        TraceRaw("%010lu DEBUG UsageCAN:     %lu\n", tick, static_cast<unsigned long>(record[5]));
        TraceRaw("%010lu DEBUG Usage9141:    %lu\n", tick, static_cast<unsigned long>(record[6]));
        break;
    }
}

void TraceKLine(const std::uint8_t* record, std::uint32_t length) {
    if (length < 10)
        return;
    const unsigned errorCode = record[8];
    const unsigned quantity = record[9];
    // Only the triples inside the record are read, whatever the quantity claims.
    unsigned triples = 0;
    while (triples < quantity && 12 + 3 * triples < length)
        ++triples;
    const unsigned long tick = TraceTick();
    if (errorCode != 0)
        TraceRaw("%010lu << K-RX-Error: %02x *********************\n", tick, errorCode);
    // Each line is assembled first and written at once, so no other line comes into it.
    char line[1024]; // 81 triples of at most six characters fit
    int at = std::snprintf(line, sizeof line, "%010lu << K-RX-Data [%02u]", tick, quantity);
    for (unsigned i = 0; i < triples; ++i)
        at += std::snprintf(line + at, sizeof line - static_cast<std::size_t>(at), " %02x", record[12 + 3 * i]);
    TraceRaw("%s <<\n", line);
    at = std::snprintf(line, sizeof line, "%010lu << K-RX-Times    ", tick);
    for (unsigned i = 0; i < triples; ++i)
        at += std::snprintf(line + at, sizeof line - static_cast<std::size_t>(at), " %02u", ReadLe16(record + 10 + 3 * i));
    TraceRaw("%s <<\n", line);
    for (unsigned i = 1; i < triples; ++i) {
        if (ReadLe16(record + 10 + 3 * i) > 256) {
            TraceRaw(" ********** BIG Interbyte-Time at position: %1u ******\n", i);
            break;
        }
    }
    if (quantity > 80)
        TraceRaw(" ********** Quantity is too high, max 80 is allowed: %1u ******\n", quantity);
    unsigned expected = 10 + 3 * quantity;
    if (expected % 2 != 0)
        ++expected;
    if (expected != length)
        TraceRaw(" ********** Quantity*3+10 != Len: %1u <-> %1u ******\n", quantity, length);
}

} // namespace

CRxChannel::CRxChannel(SignalHost signalHost) : m_signalHost(std::move(signalHost)) {}

CRxChannel::~CRxChannel() {
    EndRxThread();
}

void CRxChannel::SetTipHandler(TipHandler handler) {
    m_tipHandler = std::move(handler);
}

CRxChannel::TipHandler CRxChannel::TipToNotifier(CTrayNotify& notify, std::mutex& lock) {
    return [&notify, &lock](std::uint16_t icon, const char* tip) {
        std::lock_guard guard(lock);
        notify.SetIcon(icon);
        notify.SetTip(tip);
        notify.Show(1);
    };
}

std::uint32_t CRxChannel::Waiting() const {
    const std::uint64_t start = m_nStart.load(std::memory_order_acquire);
    std::uint32_t read = m_nRead.load(std::memory_order_acquire);
    if (static_cast<std::uint32_t>(start >> 32) != m_nSeenEpoch.load(std::memory_order_relaxed))
        read = static_cast<std::uint32_t>(start);
    const std::uint32_t write = m_nWrite.load(std::memory_order_acquire);
    return write >= read ? write - read : kSlots - read + write;
}

std::uint32_t CRxChannel::ReadIndex() {
    const std::uint64_t start = m_nStart.load(std::memory_order_acquire);
    const auto epoch = static_cast<std::uint32_t>(start >> 32);
    if (epoch != m_nSeenEpoch.load(std::memory_order_relaxed)) {
        m_nSeenEpoch.store(epoch, std::memory_order_relaxed);
        MoveReadIndex(static_cast<std::uint32_t>(start));
    }
    return m_nRead.load(std::memory_order_relaxed);
}

void CRxChannel::StartReceiveThread(CRVDevice& device, char* text, std::size_t size) {
    std::lock_guard lock(m_threadLock);
    // A thread that ended by itself (removal) is collected here.
    if (m_pThread && !m_pThread->IsRunning()) {
        m_pThread->Join(0);
        m_pThread.reset();
    }
    if (m_pThread) {
        std::snprintf(text, size, "%s", "ReceiveThread is already active !");
        return;
    }
    // No writer runs now. The new thread writes on from here, and a reader that has not yet
    // taken what the last thread left skips it: the read index stays the reader's.
    const std::uint64_t epoch = (m_nStart.load(std::memory_order_relaxed) >> 32) + 1;
    m_nStart.store(epoch << 32 | m_nWrite.load(std::memory_order_relaxed),
                   std::memory_order_release);
    m_nState.store(1);
    auto run = std::make_shared<Run>();
    auto thread = std::make_unique<os::Thread>();
    if (!thread->Start([this, &device, run] { RxThread(device, *run); })) {
        m_nState.store(0);
        std::snprintf(text, size, "%s", "Error starting ReceiveThread !");
        return;
    }
    m_pThread = std::move(thread);
    m_pRun = std::move(run);
}

bool CRxChannel::BeginStore(Run& run) {
    run.busy.store(true, std::memory_order_seq_cst);
    if (!run.retired.load(std::memory_order_seq_cst))
        return true;
    run.busy.store(false, std::memory_order_release);
    return false;
}

void CRxChannel::Retire() {
    m_pRun->retired.store(true, std::memory_order_seq_cst);
    while (m_pRun->busy.load(std::memory_order_seq_cst))
        std::this_thread::yield();
    // What the thread would have done at its end; it no longer may.
    m_rxThreadId.store(std::thread::id());
    m_nState.store(0);
}

void CRxChannel::RequestStop() {
    std::uint32_t state = m_nState.load();
    while (state != 0 && !m_nState.compare_exchange_weak(state, state + 1)) {
    }
}

void CRxChannel::EndRxThread() {
    std::uint32_t running = 1;
    m_nState.compare_exchange_strong(running, 2);
    // From inside the thread (a removal found by its own read): it ends after that read.
    if (m_rxThreadId.load() == std::this_thread::get_id())
        return;
    std::lock_guard lock(m_threadLock);
    if (!m_pThread)
        return;
    // Also after a removal: the thread ends after its current read, and nothing it uses
    // may go away before it has.
    for (int look = 1;; ++look) {
        if (m_nState.load() == 0) {
            TraceLine("DriverClose - RxThread finished");
            break;
        }
        if (look >= 20) {
            TraceLine("DriverClose - EndRxThread timeout");
            break;
        }
        m_pThread->Join(100);
    }
    // The thread may still be tracing its last line. One that is still running is retired: a
    // later thread must be the ring's only writer. It is kept until it has ended, since it
    // may still be inside the device, which the next open uses again.
    if (!m_pThread->Join(1000)) {
        Retire();
        m_pRetired = std::move(m_pThread);
    }
    m_pThread.reset();
    m_pRun.reset();
}

bool CRxChannel::AwaitRetiredThread(std::uint32_t ms) {
    std::lock_guard lock(m_threadLock);
    if (m_pRetired && !m_pRetired->Join(ms))
        return false;
    m_pRetired.reset();
    return true;
}

void CRxChannel::ShowCanDelay(const std::uint8_t* record) {
    if (!m_tipHandler)
        return;
    const std::uint32_t delay = ReadLe32(record + 4);
    char tip[64];
    if (delay != 0) {
        std::snprintf(tip, sizeof tip, "Vela RV (CAN Frame delay %luus)",
                      static_cast<unsigned long>(delay));
        m_tipHandler(kIconCanDelay, tip);
    } else {
        m_tipHandler(kIconNormal, "Vela RV");
    }
}

bool CRxChannel::HandleRecord(CRVDevice& device, Run& run, const std::uint8_t* record,
                              std::uint32_t length, int& counter) {
    if (run.retired.load())
        return false;
    if (TraceIsOn()) {
        if (record[1] == 0xFF && record[2] >= 0x80 && record[2] <= 0x82) {
            TraceDebugCounters(record, length);
        } else {
            if (counter == 0)
                TraceRaw("%010lu RX:\n", TraceTick());
            TraceRecordLine(counter, "<--", record, length);
            ++counter;
        }
    }
    if (record[1] == 0x03 && record[2] == 0x1F && length == 8 && !run.retired.load())
        ShowCanDelay(record);

    const std::uint32_t write = m_nWrite.load(std::memory_order_relaxed);
    std::uint32_t next = write + 1;
    if (next == kSlots) {
        TraceLine("Restart buffer index");
        next = 0;
    }
    while (next == m_nRead.load(std::memory_order_acquire)) {
        if (run.retired.load())
            return false;
        TraceLine("!!! Buffer full, wait on TnRdObject.....!!!");
        m_signalHost();
        os::Sleep(kFullWaitMs);
        if (m_nState.load() >= 2 || device.IsRemoved() || run.retired.load())
            return false;
    }
    if (!BeginStore(run))
        return false;
    std::memcpy(m_slots[write], record, length);
    m_nWrite.store(next, std::memory_order_release);
    // Into an empty ring only: while records wait, each read that leaves some signals again.
    // The fence pairs with the reader's: either it sees this record after its read, or this
    // sees its read having emptied the ring.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (m_nRead.load(std::memory_order_relaxed) == write || Restarted()) {
        if (m_signalHost())
            TraceLine("(SetEvent)");
    }
    run.busy.store(false, std::memory_order_release);
    return true;
}

void CRxChannel::RxThread(CRVDevice& device, Run& run) {
    if (BeginStore(run)) {
        m_rxThreadId.store(std::this_thread::get_id());
        run.busy.store(false, std::memory_order_release);
    }
    std::uint8_t* const assembly = run.assembly;
    // Bytes [start, end) of the assembly buffer are held; a held record that is not yet
    // complete keeps all its bytes until the rest comes (the stream is never spliced).
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    int counter = 0;
    bool incomplete = false;
    while (m_nState.load() <= 1 && !run.retired.load()) {
        if (end == start || incomplete) {
            // After a read that filled the whole size more is likely waiting already.
            if (!(end == start && run.readFull)) {
                if (device.HasDataEvent()) {
                    if (!device.WaitDataEvent(kDataWaitMs))
                        continue;
                } else {
                    os::Sleep(kPollMs);
                }
            }
        }
        if (end == start) {
            start = end = 0;
            assembly[0] = 0;
            end = device.ReadBlock(assembly, kReadSize);
            run.readFull = end == kReadSize;
            counter = 0;
            if (device.IsRemoved()) {
                TraceLine("RxThread 1 device removed");
                break;
            }
            if (end == 0)
                continue;
        }
        const std::uint32_t length = assembly[start];
        if (length <= 2) {
            TraceHex("-- Len=", length, ", <=2, firmware bug !!!");
            start = end = 0;
            incomplete = false;
            continue;
        }
        if (end - start < length) {
            // Move the incomplete record to the front and read its rest behind it.
            std::memmove(assembly, assembly + start, end - start);
            end -= start;
            start = 0;
            bool removed = false;
            while (end < length) {
                const std::uint32_t got = device.ReadBlock(assembly + end, kReadSize);
                if (device.IsRemoved()) {
                    removed = true;
                    break;
                }
                if (got == 0 || run.retired.load())
                    break;
                end += got;
            }
            if (removed) {
                TraceLine("RxThread 2 device removed");
                break;
            }
            incomplete = end < length;
            if (incomplete)
                continue;
        }
        incomplete = false;
        if (!HandleRecord(device, run, assembly + start, length, counter)) {
            start = end = 0;
            continue;
        }
        start += length;
    }
    if (BeginStore(run)) {
        m_rxThreadId.store(std::thread::id());
        m_nState.store(0);
        run.busy.store(false, std::memory_order_release);
    }
    TraceLine("RxThread exit");
}

bool CRxChannel::Restarted() const {
    return static_cast<std::uint32_t>(m_nStart.load(std::memory_order_acquire) >> 32) !=
           m_nSeenEpoch.load(std::memory_order_relaxed);
}

void CRxChannel::MoveReadIndex(std::uint32_t index) {
    m_nRead.store(index, std::memory_order_release);
    // Pairs with the receive thread's fence behind its store of the write index: either this
    // side's next look at the write index sees a record stored meanwhile, or that side sees
    // this read index and signals the host. Without it both could miss.
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

bool CRxChannel::RxBuffRead(std::uint8_t* buffer) {
    for (;;) {
        // The write index after the epoch, and the epoch unchanged after it: then the write
        // index is the current thread's, and the read index belongs to the same thread.
        const std::uint32_t read = ReadIndex();
        const std::uint32_t write = m_nWrite.load(std::memory_order_acquire);
        if (Restarted())
            continue;
        if (read == write) {
            TraceFlush();
            return false;
        }
        const std::uint8_t* record = m_slots[read];
        const std::uint32_t length = record[0];
        const std::uint32_t next = read + 1 == kSlots ? 0 : read + 1;
        // The firmware's debug texts are for the trace only, while there is one.
        if (TraceIsOn() && IsGeneralError(record) && length > 3 && record[3] == '$') {
            TraceRaw("%010lu <<<<GeneralError-Debug: %.*s\n", TraceTick(),
                     static_cast<int>(length - 3), reinterpret_cast<const char*>(record + 3));
            MoveReadIndex(next);
            continue;
        }
        std::memcpy(buffer, record, length);
        MoveReadIndex(next);
        if (next != m_nWrite.load(std::memory_order_acquire)) {
            m_signalHost();
            if (TraceIsOn())
                TraceRaw("%010lu <<<<MORE DATA AVAILABLE SetEvent()\n", TraceTick());
        }
        if (!TraceIsOn())
            return true;
        TraceBytes(">", buffer, length, " <", true);
        if (IsGeneralError(buffer))
            TraceRaw("%010lu <<<<GeneralError: %.*s\n", TraceTick(), static_cast<int>(length - 3),
                     reinterpret_cast<const char*>(buffer + 3));
        else if (buffer[1] == 0xF0 && buffer[2] == 0x2B)
            TraceKLine(buffer, length);
        return true;
    }
}
