/*
 * Implements the driver behind the three exports. WriteObject hands group-0x00 records to the
 * driver's own handlers and every other record to the transmit channel. ReadObject serves the
 * flow-control answer first, then the records the driver queued itself, then the received device
 * frames. The driver's own records go through PostObject into m_queue and signal the host's event.
 * A generation counter ties opens to releases: each open takes a new generation, only the first
 * release of the current generation tears down, and DriverClose waits for a release another thread
 * has begun.
 */
#include "driver.h"

#include "tnvelarv/tnobject.h"

#include "devlink/trace.h"
#include "os/event.h"
#include "os/module.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Texts of the information reply: the device identifiers and product names of the two
// device kinds that this driver opens, and the device family code.
constexpr int kDeviceIdVelaRv = 29;
constexpr int kDeviceIdVelaRvIp = 31;
constexpr const char* kProductVelaRv = "Vela RV";
constexpr const char* kProductVelaRvIp = "Vela RV IP";
constexpr const char* kFamilyCode = "VMRV";

// 80 characters leave the last of the 81 text bytes as the terminator; 252 is what fits behind the
// three header bytes of a 255-byte record.
constexpr std::size_t kOpenResultTextMax = 80;
constexpr std::size_t kGeneralErrorTextMax = TNOBJECT_MAX_LENGTH - 3;

// Counts characters up to a NUL or `max`, and a null text gives 0: a 300-character text with max
// 252 gives 252.
std::size_t BoundedLength(const char* text, std::size_t max) {
    std::size_t length = 0;
    while (text && length < max && text[length] != '\0')
        ++length;
    return length;
}

} // namespace

bool GetDllVersion(char* out, std::size_t size, std::size_t* needed) {
    if (needed)
        *needed = 0;
    if (!out || size == 0)
        return false;
    out[0] = '\0';
    const auto raw = os::ModuleFileVersion();
    if (!raw)
        return false;
    std::string version;
    for (char c : raw->substr(0, 79)) {
        if (c >= '0' && c <= '9')
            version += c;
        else if (c == ',')
            version += '.';
    }
    if (version.empty())
        return false;
    // `size` is at least 1 here, so `size - 1` cannot wrap.
    if (version.size() > size - 1) {
        if (needed)
            *needed = version.size() + 1;
        return false;
    }
    std::memcpy(out, version.c_str(), version.size() + 1);
    return true;
}

// The receive channel signals the host event through this callback, so device frames wake the host
// just as the driver's own records do.
CDriver::CDriver()
    : m_rxChannel([this] { return m_hostEvent.Signal(); }),
      m_channel(*this) {}

CDriver::~CDriver() {
    try {
        DriverClose();
    } catch (...) {
        // Unloading goes on regardless.
    }
}

std::uint16_t CDriver::WriteObject(const std::uint8_t* record) {
    if (!record)
        return TNERR_CHANNEL_OPEN;
    const std::uint8_t group = record[1];
    const std::uint8_t identifier = record[2];
    if (group != TNGROUP_DRIVER) {
        // Device records are refused while no open succeeded and once the device is removed.
        if (!m_bOpened.load() || m_bRemoved.load())
            return TNERR_CHANNEL_OPEN;
        // A record too short to have a group is taken and goes nowhere: in a device write
        // it would end the device's parsing and lose the records behind it.
        if (record[0] < 3)
            return TNERR_OK;
        // A record the flow-control handling takes is answered there and is not written to the
        // ring.
        if (m_txChannel.OfferFlowControl(record))
            return TNERR_OK;
        // A negative result means the ring is full; nothing is traced, and the host writes the
        // record again.
        if (m_txChannel.WriteObject(record) < 0)
            return TNERR_TX_FULL;
        TraceBytes("tx:", record, record[0], "", true);
        return TNERR_OK;
    }
    switch (identifier) {
    case TNID_OPEN:
        return OnOpen(record);
    case TNID_CLOSE:
        return OnClose();
    case TNID_INFO_REQUEST:
        return OnInformationRequest();
    default:
        return OnUnknownIdentifier(identifier);
    }
}

std::uint16_t CDriver::ReadObject(std::uint8_t* buffer) {
    if (!buffer)
        return TNERR_NO_OBJECT;
    if (m_txChannel.TakeFlowControlAnswer(buffer))
        return TNERR_OK;
    if (m_queue.Pop(buffer))
        return TNERR_OK;
    // The queue is drained before this test, so a queued "device removed" error still reaches the
    // host before reads start failing.
    if (m_bRemoved.load())
        return TNERR_CHANNEL_OPEN;
    return m_rxChannel.RxBuffRead(buffer) ? TNERR_OK : TNERR_NO_OBJECT;
}

std::uint16_t CDriver::SetEvent(os::NativeHandle hostEvent) {
    m_hostEvent.Store(hostEvent);
    return TNERR_OK;
}

void CDriver::PostObject(const std::uint8_t* record, bool waitForRoom) {
    // A flag that is always true makes Push drop rather than wait; with m_bRemoved instead, the
    // wait ends once the device is removed. The host is signalled only when a record was queued.
    static const std::atomic<bool> kDrop{true};
    if (!m_queue.Push(record, waitForRoom ? m_bRemoved : kDrop))
        return;
    SignalHost();
}

void CDriver::PostOpenResult(const char* text) {
    // The zero-filled record gives the text its terminator and zeros up to byte 84, whatever the
    // text's length.
    std::uint8_t record[TNOPEN_RESULT_LENGTH] = {TNOPEN_RESULT_LENGTH, TNGROUP_DRIVER,
                                                 TNID_OPEN_RESULT};
    const std::size_t length = BoundedLength(text, kOpenResultTextMax);
    std::memcpy(record + 3, text, length);
    PostObject(record);
}

void CDriver::PostGeneralError(const char* text, bool waitForRoom) {
    std::uint8_t record[TNOBJECT_MAX_LENGTH] = {0, TNGROUP_GENERAL, TNID_GENERAL_ERROR};
    const std::size_t length = BoundedLength(text, kGeneralErrorTextMax);
    std::memcpy(record + 3, text, length);
    // The length byte counts the header and the text, with no terminator: "device removed" gives 3
    // + 14 = 17.
    record[0] = static_cast<std::uint8_t>(3 + length);
    PostObject(record, waitForRoom);
}

void CDriver::SignalHost() {
    m_hostEvent.Signal();
}

void CDriver::DriverClose() {
    Release(m_nGeneration.load(), ReleaseMode::Wait);
}

void CDriver::ReleaseOpen(std::uint64_t generation) {
    Release(generation, ReleaseMode::Return);
}

void CDriver::Release(std::uint64_t generation, ReleaseMode mode) {
    {
        std::unique_lock lock(m_closeLock);
        // Example: the receive thread calls ReleaseOpen(5) and starts teardown; the host's
        // DriverClose then reads generation 5, finds it claimed and waits until m_bReleasing
        // clears.
        if (generation != m_nGeneration.load())
            return; // an older open's: that open is over
        if (m_nReleasedGeneration == generation) {
            if (mode == ReleaseMode::Wait)
                m_released.wait(lock, [this] { return !m_bReleasing; });
            return;
        }
        // The all-ones start means generation 0 is never mistaken for one that was already
        // released.
        m_nReleasedGeneration = generation;
        m_bReleasing = true;
    }
    TraceLine("+++++ DriverClose");
    m_channel.TransferExit();
    m_bDeviceHeld.store(false);
    TraceLine("----- DriverClose\n");
    TraceClose();
    {
        std::lock_guard lock(m_closeLock);
        m_bReleasing = false;
    }
    m_released.notify_all();
}

void CDriver::BeginOpen() {
    std::unique_lock lock(m_closeLock);
    m_released.wait(lock, [this] { return !m_bReleasing; });
    // Bumped only after any release has finished, so a late ReleaseOpen from the previous open
    // sees a stale generation and returns.
    m_nGeneration.fetch_add(1);
}

std::uint16_t CDriver::OnOpen(const std::uint8_t* record) {
    // A host is expected to open only a closed channel. When it does not, the running
    // channel is closed first rather than opened a second time over itself.
    if (m_bOpened.load() || m_bDeviceHeld.load())
        OnClose();

    BeginOpen();
    char version[80];
    const bool haveVersion = GetDllVersion(version, sizeof version);
    m_bRemoved.store(false);
    // The opened flag is set only when DriverOpen succeeds.
    m_bOpened.store(false);
    if (m_channel.DriverOpen(record)) {
        m_bDeviceHeld.store(true);
        m_bOpened.store(true);
    }

    bool versionFailureTraced = false;
    if (haveVersion) {
        if (TraceRaw("%010lu ##### DLL Version %s\n", TraceTick(), version))
            TraceFlush();
    } else {
        // When this line was written, the "not opened" line is left out and SetUpChannel receives
        // false.
        versionFailureTraced = TraceRaw("%010lu ##### Couldn't read DLL Version!!!\n", TraceTick());
        TraceFlush();
    }

    if (m_bOpened.load()) {
        if (m_channel.SetUpChannel(!versionFailureTraced))
            return TNERR_OK;
        // m_bDeviceHeld stays set after a failed set-up, so the next open closes first.
        m_bOpened.store(false);
        return TNERR_CHANNEL_OPEN;
    }
    if (!versionFailureTraced && TraceRaw("%010lu ##### Driver not opened!!!\n", TraceTick()))
        TraceFlush();
    // The export returns 0 even when the device did not open.
    return TNERR_OK;
}

std::uint16_t CDriver::OnClose() {
    // Transmit stops first; DriverClose waits for any release a removal began; only then is the
    // receive thread collected. The cleared flags then refuse device records until the next open.
    m_txChannel.ExitThreadTx();
    DriverClose();
    // A removal's release ran on the receive thread, which could not collect itself.
    m_rxChannel.EndRxThread();
    m_bRemoved.store(false);
    m_bOpened.store(false);
    return TNERR_OK;
}

std::uint16_t CDriver::OnInformationRequest() {
    // A removed device leaves the opened flag set until the host closes; it has nothing to
    // tell about then.
    if (!m_bOpened.load() || m_bRemoved.load())
        return TNERR_CHANNEL_OPEN;
    std::uint8_t reply[TNINFO_REPLY_LENGTH] = {TNINFO_REPLY_LENGTH, TNGROUP_DRIVER, TNID_INFO_REPLY,
                                               2};
    reply[8] = DeviceIndex();
    // Each field is capped at 8 bytes; "29;31" needs 6, and the zero-filled reply pads the rest
    // and keeps bytes 17, 26 and 67 at 0.
    std::snprintf(reinterpret_cast<char*>(reply + 9), 8, "%d;%d", kDeviceIdVelaRv,
                  kDeviceIdVelaRvIp);
    std::snprintf(reinterpret_cast<char*>(reply + 18), 8, "%s", kFamilyCode);
    std::snprintf(reinterpret_cast<char*>(reply + 27), 40, "%s;%s", kProductVelaRv,
                  kProductVelaRvIp);
    std::lock_guard lock(m_txChannel.WriteLock());
    PostObject(reply);
    return TNERR_OK;
}

std::uint16_t CDriver::OnUnknownIdentifier(std::uint8_t identifier) {
    char text[64];
    // Identifier 9 gives "... 0x09", 46 characters, within the 64-byte buffer.
    std::snprintf(text, sizeof text, "Driver group: unknown object identifier 0x%02x", identifier);
    std::lock_guard lock(m_txChannel.WriteLock());
    PostGeneralError(text);
    return TNERR_OK;
}
