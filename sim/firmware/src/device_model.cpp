/*
 * Emulates the device's firmware as it moves between bootloader, installer, the two runtimes and
 * an application, with its flash, RAM, receive buffer and injected faults. Each host frame enters
 * OnHostFrame under m_mutex. Due timers run first, then the frame goes to HandleLoader or
 * HandleRuntime according to m_running. Whatever the firmware says is queued with a due time by
 * Enqueue and handed out by TakeDue once due, and callers drive time by calling Poll when
 * NextDueMs says so. SaveFlash writes changed slots to the state directory but holds back a slot
 * the installer is still flashing until FinishFlash.
 */
#include "simfw/device_model.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>

namespace simfw {
namespace {

// The code reported while the bootloader runs, and the code expected in the bootloader slot's
// image.
constexpr std::uint16_t kBootloaderCode = 0x01FE;
// The exact image code that StartImage runs as the PassThru runtime.
constexpr std::uint16_t kPassThruCode = 0x0105;
// Note keeps at most this many anomaly lines; later ones are dropped.
constexpr std::size_t kMaxAnomalies = 256;
// Keeps the low 21 bits of an address, 2 MiB of RAM.
constexpr std::uint32_t kRamMask = 0x1FFFFF;

// Writes low byte first into bytes that must already exist; every caller sizes the vector
// beforehand.
void Put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
    out[at] = static_cast<std::uint8_t>(v);
    out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void Put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i)
        out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Relies on the buffer already being zero. With a width of 7, a serial "12345678" becomes "123456"
// followed by the existing zero.
void PutText(std::vector<std::uint8_t>& out, std::size_t at, std::size_t width,
             const std::string& text) {
    // Always leaves room for the terminator.
    for (std::size_t i = 0; i + 1 < width && i < text.size(); ++i)
        out[at + i] = static_cast<std::uint8_t>(text[i]);
}

// Writes at most `limit` bytes as spaced hex pairs, then " ..." when there were more: 20 bytes
// give 16 pairs and the marker. Each part holds " XX" and its terminator.
std::string Hex(std::span<const std::uint8_t> bytes, std::size_t limit = 16) {
    std::string text;
    char part[4];
    for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
        std::snprintf(part, sizeof part, i ? " %02X" : "%02X", bytes[i]);
        text += part;
    }
    if (bytes.size() > limit)
        text += " ...";
    return text;
}

// Decimal major from the high byte and minor from the low byte: 0x0105 gives "01.05" and 0x020A
// gives "02.10".
std::string VersionText(std::uint16_t version) {
    char text[16];
    std::snprintf(text, sizeof text, "%02u.%02u", static_cast<unsigned>(version >> 8),
                  static_cast<unsigned>(version & 0xFF));
    return text;
}

// Kind of an image by its whole code, as the host tells the kind of an image file.
std::size_t SlotOfImageCode(std::uint16_t code) {
    // Only the two loader codes map to other slots. DownloadFlash uses the result just to note a
    // version record whose code does not fit the target slot.
    if (code == 0x01FE)
        return kSlotBootloader;
    if (code == 0x01FD)
        return kSlotInstaller;
    return kSlotApplication;
}

// Services that the emulated control units answer positively.
bool Supported(std::uint8_t service) {
    // VehicleAnswer answers these positively and every other service negatively.
    static const std::set<std::uint8_t> services = {0x10, 0x11, 0x14, 0x19, 0x1A, 0x21,
                                                    0x22, 0x27, 0x2E, 0x31, 0x3E};
    return services.count(service) != 0;
}

// A positive answer repeats the request with 0x40 added to the service byte, so 22 F1 90 gives 62
// F1 90. An unsupported 0x99 gives 7F 99 11. An empty request gives an empty answer, which
// AnswerKLine reports with error 1.
std::vector<std::uint8_t> VehicleAnswer(std::span<const std::uint8_t> request) {
    if (request.empty())
        return {};
    const std::uint8_t service = request[0];
    if (!Supported(service))
        return {0x7F, service, 0x11};
    std::vector<std::uint8_t> answer(request.begin(), request.end());
    answer[0] = static_cast<std::uint8_t>(service + 0x40);
    return answer;
}

} // namespace

// The flash of a device never flashed. It holds sound bootloader and installer images of the given
// versions, named by VersionText, with fixed seeds so each such device gets the same bytes. The
// application slot stays empty, so StartFlash finds no application until one is flashed.
Flash FactoryFlash(std::uint16_t bootloaderVersion, std::uint16_t installerVersion) {
    Flash flash;
    flash.slots[kSlotBootloader] = {
        kBootloaderCode, VersionText(bootloaderVersion),
        BuildImage(kBootloaderCode, bootloaderVersion, "BOOT", 4096, 7)};
    flash.slots[kSlotInstaller] = {0x01FD, VersionText(installerVersion),
                                   BuildImage(0x01FD, installerVersion, "INST", 4096, 11)};
    return flash;
}

// Used in anomaly lines; "?" covers only a value outside the enum.
const char* RunningName(Running running) {
    switch (running) {
    case Running::Bootloader:
        return "bootloader";
    case Running::Installer:
        return "installer";
    case Running::DriverRuntime:
        return "driver runtime";
    case Running::PassThruRuntime:
        return "PassThru runtime";
    case Running::Application:
        return "application";
    }
    return "?";
}

DeviceModel::DeviceModel(Settings settings) : m_settings(std::move(settings)) {
    if (!m_settings.stateDir.empty() && Flash::Saved(m_settings.stateDir)) {
        // A slot that cannot be loaded costs that slot only.
        std::string error;
        // m_diskSlots records what was read, so SaveFlash later rewrites only slots that change. A
        // slot that failed to load is empty both in memory and in m_diskSlots, and its reason
        // stays in m_loadErrors for StateError.
        if (!m_flash.Load(m_settings.stateDir, error, &m_loadErrors))
            Note("flash state: " + error);
        m_diskSlots = m_flash.slots;
    } else {
        // A new device takes the configured or factory flash and, when a state directory is set,
        // writes it out at once so the next start finds it saved.
        m_flash = m_settings.initialFlash ? *m_settings.initialFlash
                                          : FactoryFlash(m_settings.bootloaderVersion);
        SaveFlash();
    }
    // No lock is taken because no other thread can reach the object yet; the first power-up counts
    // as time 0.
    PowerUpLocked(0);
}

// ---- public surface ------------------------------------------------------------------------

void DeviceModel::PowerUp(std::uint64_t nowMs) {
    std::lock_guard lock(m_mutex);
    PowerUpLocked(nowMs);
}

std::vector<Output> DeviceModel::OnHostFrame(std::span<const std::uint8_t> frame,
                                             std::uint64_t nowMs, WriteResult* result) {
    std::lock_guard lock(m_mutex);
    // Assumes the whole write is taken and the buffer is not full; only LoopBack lowers or sets
    // these.
    m_write = {frame.size(), false};
    // Timers run first, so an automatic start or buffer release that fell due before this frame
    // takes effect before the frame is judged.
    RunTimers(nowMs);
    if (frame.empty()) // a write of nothing carries nothing, not even a lost frame
        return TakeDue(nowMs);
    // Each non-empty frame counts, dropped and lost ones included, and so does the unplug
    // countdown: with unplug-after=3 the third such frame triggers the unplug.
    ++m_frames;
    const bool unplug = m_unplugAfter > 0 && --m_unplugAfter == 0;
    // A held info-block answer goes out at the start of its Nth later frame, ahead of this frame's
    // own answers.
    if (!m_lateAnswer.empty() && --m_lateAnswerFrames == 0) {
        Send(std::move(m_lateAnswer), nowMs);
        m_lateAnswer.clear();
    }
    // The order decides which fault wins: a dropped frame is never treated as hung or booting, and
    // a hung device ignores frames even after its boot time.
    if (m_dropFrames > 0) {
        --m_dropFrames;
    } else if (m_hung) {
        // Hung: nothing is taken or answered until the next power-up.
    } else if (nowMs < m_bootUntilMs) {
        Note("frame while booting, lost: " + Hex(frame));
    } else if (m_running == Running::Bootloader || m_running == Running::Installer) {
        HandleLoader(frame, nowMs);
    } else {
        HandleRuntime(frame, nowMs);
    }
    // Queued behind this frame's answers, since Enqueue never lets an entry overtake.
    if (unplug) {
        Output out;
        out.kind = Output::Kind::Unplug;
        Enqueue(std::move(out), nowMs);
    }
    if (result)
        *result = m_write;
    return TakeDue(nowMs);
}

std::vector<Output> DeviceModel::Poll(std::uint64_t nowMs) {
    std::lock_guard lock(m_mutex);
    RunTimers(nowMs);
    return TakeDue(nowMs);
}

// Returns the earliest of the queue's head, the pending automatic start and buffer release, and,
// in the driver runtime, the debug counters and replay. It is empty when nothing is pending, and
// the caller is expected to call Poll at that time.
std::optional<std::uint64_t> DeviceModel::NextDueMs() const {
    std::lock_guard lock(m_mutex);
    std::optional<std::uint64_t> due;
    auto consider = [&due](std::optional<std::uint64_t> at) {
        if (at && (!due || *at < *due))
            due = at;
    };
    if (!m_queue.empty())
        consider(m_queue.front().dueMs);
    consider(m_autoStartAtMs);
    consider(m_releaseAtMs);
    if (m_running == Running::DriverRuntime)
        consider(m_nextCountersMs);
    if (m_running == Running::DriverRuntime && m_settings.replay)
        consider(m_replay.NextDueMs());
    return due;
}

std::optional<ReplayEngine::Status> DeviceModel::ReplayStatus() const {
    std::lock_guard lock(m_mutex);
    // Returns nothing when the device has no replay set up.
    if (!m_settings.replay)
        return std::nullopt;
    return m_replay.GetStatus();
}

std::vector<std::string> DeviceModel::TakeReplayLog() {
    std::lock_guard lock(m_mutex);
    return m_replay.TakeLog();
}

Running DeviceModel::Runs() const {
    std::lock_guard lock(m_mutex);
    return m_running;
}

std::uint16_t DeviceModel::RunningCode() const {
    std::lock_guard lock(m_mutex);
    return m_code;
}

std::uint16_t DeviceModel::RunningVersion() const {
    std::lock_guard lock(m_mutex);
    return m_version;
}

// Joins the non-empty per-slot load errors and the last save error with "; "; an empty result
// means the state directory had no trouble.
std::string DeviceModel::StateError() const {
    std::lock_guard lock(m_mutex);
    std::string error;
    for (const std::string& problem : m_loadErrors)
        if (!problem.empty())
            error += (error.empty() ? "" : "; ") + problem;
    if (!m_saveError.empty())
        error += (error.empty() ? "" : "; ") + m_saveError;
    return error;
}

Flash DeviceModel::FlashContents() const {
    std::lock_guard lock(m_mutex);
    return m_flash;
}

void DeviceModel::SetFlash(const Flash& flash) {
    std::lock_guard lock(m_mutex);
    // A flash in progress goes on unless its slot is replaced.
    if (m_unsavedSlot && flash.slots[*m_unsavedSlot] != m_flash.slots[*m_unsavedSlot]) {
        // The installer's target goes too, so its next flash block is refused until a new
        // LoadInstaller. SaveFlash below then writes the replaced slot.
        m_unsavedSlot.reset();
        m_targetSlot.reset();
    }
    m_flash = flash;
    SaveFlash();
}

bool DeviceModel::OneByteLength() const {
    std::lock_guard lock(m_mutex);
    return m_oneByte;
}

std::uint64_t DeviceModel::FramesReceived() const {
    std::lock_guard lock(m_mutex);
    return m_frames;
}

std::uint64_t DeviceModel::BlocksAcknowledged() const {
    std::lock_guard lock(m_mutex);
    return m_acks;
}

bool DeviceModel::InterfaceStarted() const {
    std::lock_guard lock(m_mutex);
    return m_started;
}

std::uint64_t DeviceModel::LostBytes() const {
    std::lock_guard lock(m_mutex);
    return m_lostBytes;
}

std::vector<std::uint8_t> DeviceModel::Ramps() const {
    std::lock_guard lock(m_mutex);
    return m_ramps;
}

std::vector<std::string> DeviceModel::Anomalies() const {
    std::lock_guard lock(m_mutex);
    return m_anomalies;
}

std::vector<RamWrite> DeviceModel::RamWrites() const {
    std::lock_guard lock(m_mutex);
    return m_ramWrites;
}

// Each address wraps through kRamMask, and bytes outside the loaded range read 0xFF. For example,
// 0x1FFFFF with a count of 2 reads that byte and then address 0.
std::vector<std::uint8_t> DeviceModel::RamBytes(std::uint32_t address, std::size_t count) const {
    std::lock_guard lock(m_mutex);
    std::vector<std::uint8_t> bytes(count, 0xFF);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t at = (address + static_cast<std::uint32_t>(i)) & kRamMask;
        if (at >= m_ramBase && at - m_ramBase < m_ram.size())
            bytes[i] = m_ram[at - m_ramBase];
    }
    return bytes;
}

void DeviceModel::DropNextFrames(std::uint32_t count) {
    std::lock_guard lock(m_mutex);
    m_dropFrames = count;
}

void DeviceModel::InjectAckFault(AckFault fault, std::uint32_t count, std::uint32_t lateMs) {
    std::lock_guard lock(m_mutex);
    m_ackFault = fault;
    // A None fault zeroes the count so Acknowledge sends normally; any new fault replaces a
    // pending one.
    m_ackFaultCount = fault == AckFault::None ? 0 : count;
    m_ackLateMs = lateMs;
}

void DeviceModel::DelayAckFault(std::uint32_t acks) {
    std::lock_guard lock(m_mutex);
    // The number of clean acknowledgements to let through first; it is consumed only while a fault
    // is pending.
    m_ackFaultAfter = acks;
}

void DeviceModel::ForceHwSwInfoLength(std::uint32_t length, std::uint32_t count) {
    std::lock_guard lock(m_mutex);
    m_forcedLength = length;
    // A length of 0 disables the override whatever the count.
    m_forcedLengthCount = length == 0 ? 0 : count;
}

void DeviceModel::UnplugAfterFrames(std::uint32_t count) {
    std::lock_guard lock(m_mutex);
    m_unplugAfter = count;
}

void DeviceModel::SetStartText(const std::string& text) {
    std::lock_guard lock(m_mutex);
    m_startText = text;
}

void DeviceModel::SetOldBootloader(bool old) {
    std::lock_guard lock(m_mutex);
    m_settings.oldBootloader = old;
}

void DeviceModel::FailInfoBlocks(std::uint32_t count) {
    std::lock_guard lock(m_mutex);
    m_infoBlockFailures = count;
}

void DeviceModel::DelayInfoBlockAnswer(std::uint32_t frames) {
    std::lock_guard lock(m_mutex);
    m_infoBlockLateFrames = frames;
}

void DeviceModel::SetRestartText(const std::string& text) {
    std::lock_guard lock(m_mutex);
    m_settings.restartText = text;
}

void DeviceModel::HangAfterFlashBlocks(std::uint32_t blocks) {
    std::lock_guard lock(m_mutex);
    m_hangAfterBlocks = blocks;
    // A count of 0 also ends a hang that is already in effect.
    if (blocks == 0)
        m_hung = false;
}

void DeviceModel::ForceBufferFull(std::uint32_t count) {
    std::lock_guard lock(m_mutex);
    m_forceFull = count;
}

void DeviceModel::SetEcho(bool on) {
    std::lock_guard lock(m_mutex);
    m_echo = on;
}

void DeviceModel::SetCanFrameDelay(std::uint32_t microseconds, std::uint64_t nowMs) {
    std::lock_guard lock(m_mutex);
    m_canDelayUs = microseconds;
    // Outside the driver runtime the value is only stored.
    if (m_running == Running::DriverRuntime)
        EmitCanDelayLocked(nowMs);
}

void DeviceModel::EmitDebugCounters(std::uint64_t nowMs) {
    std::lock_guard lock(m_mutex);
    if (m_running == Running::DriverRuntime)
        EmitDebugCountersLocked(nowMs);
}

void DeviceModel::EmitText(const std::string& text, std::uint64_t nowMs) {
    std::lock_guard lock(m_mutex);
    // Capped at 252 characters so the length byte 3 + n stays within 255; no terminator is added.
    const std::size_t n = std::min<std::size_t>(text.size(), 252);
    std::vector<std::uint8_t> record{static_cast<std::uint8_t>(3 + n), 0x02, 0xFF};
    record.insert(record.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
    Send(std::move(record), nowMs);
}

void DeviceModel::SetTransmitState(std::uint32_t state, std::uint64_t nowMs) {
    std::lock_guard lock(m_mutex);
    SetTxStateLocked(state, nowMs);
}

// The TxState output is queued like bytes, so it reaches the host in order with what was queued
// before it.
void DeviceModel::SetTxStateLocked(std::uint32_t state, std::uint64_t nowMs) {
    Output out;
    out.kind = Output::Kind::TxState;
    out.txState = state;
    Enqueue(std::move(out), nowMs);
}

// ---- plumbing ------------------------------------------------------------------------------

void DeviceModel::Note(const std::string& line) {
    // Past kMaxAnomalies, further lines are dropped, so Anomalies() shows the first 256.
    if (m_anomalies.size() < kMaxAnomalies)
        m_anomalies.push_back(line);
}

void DeviceModel::Enqueue(Output output, std::uint64_t dueMs) {
    // Nothing overtakes what is already waiting: the link delivers in order.
    if (!m_queue.empty())
        dueMs = std::max(dueMs, m_queue.back().dueMs);
    m_queue.push_back({dueMs, std::move(output)});
}

void DeviceModel::Send(std::vector<std::uint8_t> bytes, std::uint64_t nowMs,
                       std::uint32_t delayMs) {
    Output out;
    out.bytes = std::move(bytes);
    Enqueue(std::move(out), nowMs + delayMs);
}

std::vector<Output> DeviceModel::TakeDue(std::uint64_t nowMs) {
    std::vector<Output> due;
    // Stops at the first entry not yet due; because due times never decrease, nothing due lies
    // behind it.
    while (!m_queue.empty() && m_queue.front().dueMs <= nowMs) {
        due.push_back(std::move(m_queue.front().output));
        m_queue.pop_front();
    }
    return due;
}

void DeviceModel::RunTimers(std::uint64_t nowMs) {
    // The automatic start fires once, and only if the bootloader still runs; any image started
    // meanwhile has already cleared it in StartImage.
    if (m_autoStartAtMs && *m_autoStartAtMs <= nowMs) {
        m_autoStartAtMs.reset();
        if (m_running == Running::Bootloader)
            StartFlash(false, nowMs);
    }
    // Once the buffer has drained to a quarter, the transmit state returns to 0; otherwise the
    // release is checked again 1 ms later.
    if (m_releaseAtMs && *m_releaseAtMs <= nowMs) {
        m_releaseAtMs.reset();
        DrainRx(nowMs);
        if (m_holding && m_rxFill <= m_settings.rxBufferBytes / 4) {
            m_holding = false;
            SetTxStateLocked(0, nowMs);
        } else if (m_holding) {
            m_releaseAtMs = nowMs + 1;
        }
    }
    // The next report is timed from now, not from the missed due time, so a late Poll shifts every
    // later report.
    if (m_running == Running::DriverRuntime && m_nextCountersMs && *m_nextCountersMs <= nowMs) {
        EmitDebugCountersLocked(nowMs);
        m_nextCountersMs = nowMs + m_settings.debugCounterPeriodMs;
    }
    SendReplayed(nowMs);
}

void DeviceModel::SendReplayed(std::uint64_t nowMs) {
    // Replayed records go through Send, so they queue behind answers the firmware already made.
    if (m_running != Running::DriverRuntime || !m_settings.replay)
        return;
    for (auto& record : m_replay.Poll(nowMs))
        Send(std::move(record), nowMs);
}

// Writes the slots that differ from the state directory, except one the installer is still
// flashing: an image is kept only once its last block is in or the installer left it.
void DeviceModel::SaveFlash() {
    if (m_settings.stateDir.empty())
        return;
    std::string failed;
    for (std::size_t i = 0; i < kSlotCount; ++i) {
        // When nothing is being flashed, m_unsavedSlot == i is false. A slot whose write failed
        // still differs from m_diskSlots, so the next SaveFlash tries it again.
        if (m_unsavedSlot == i || m_flash.slots[i] == m_diskSlots[i])
            continue;
        std::string error;
        if (WriteSlot(i, error))
            continue;
        Note("flash state not saved: " + error);
        failed += (failed.empty() ? "" : "; ") + error;
    }
    // Replaced on every pass, so a pass that writes everything clears an earlier failure.
    m_saveError = failed;
}

bool DeviceModel::WriteSlot(std::size_t index, std::string& error) {
    if (!m_flash.SaveSlot(m_settings.stateDir, index, error))
        return false;
    // The disk copy now matches memory, so the slot's earlier load error no longer applies.
    m_diskSlots[index] = m_flash.slots[index];
    m_loadErrors[index].clear();
    return true;
}

// Writes the slot the installer changed. When that fails the flash failed: the slot goes back
// to what it held before (what a restart would find) and the installer takes no more blocks
// until it is loaded again.
bool DeviceModel::FinishFlash() {
    if (!m_unsavedSlot)
        return true;
    const std::size_t index = *m_unsavedSlot;
    // The slot counts as finished in every outcome; without a state directory it lives in memory
    // only.
    m_unsavedSlot.reset();
    if (m_settings.stateDir.empty())
        return true;
    std::string error;
    if (WriteSlot(index, error)) {
        m_saveError.clear();
        return true;
    }
    Note("flash state not saved: " + error);
    m_saveError = error;
    // m_savedSlot holds the slot as it was before this flash's version record or first block, so
    // the slot returns to its pre-flash state. With the target cleared, further blocks are refused
    // without acknowledgement.
    m_flash.slots[index] = std::move(m_savedSlot);
    m_savedSlot = {};
    m_targetSlot.reset();
    m_expectVersionRecord = false;
    return false;
}

void DeviceModel::PowerUpLocked(std::uint64_t nowMs) {
    // Everything queued is dropped first, held answers and a pending unplug included, so that what
    // EnterBootloader queues (a transmit state of 0) is kept.
    m_queue.clear();
    m_lateAnswer.clear();
    m_oneByte = false;
    m_restartApp = false;
    // Info-block failures are re-armed from the settings on each power-up, and a hang ends.
    m_infoBlockFailures = m_settings.infoBlockFailures;
    m_hung = false;
    EnterBootloader(nowMs);
    // An application started at power-up sends no start text.
    if (m_settings.startApplicationAtPowerUp)
        StartFlash(false, nowMs);
}

void DeviceModel::EnterBootloader(std::uint64_t nowMs) {
    FinishFlash(); // the installer is left: a flash that stopped is kept as far as it came
    m_running = Running::Bootloader;
    m_code = kBootloaderCode;
    m_version = m_settings.bootloaderVersion;
    // Reports the flashed bootloader image's version when that image is sound and carries the
    // bootloader code, and the configured version otherwise.
    if (auto info = ReadImage(m_flash.slots[kSlotBootloader].bytes);
        info && info->code == kBootloaderCode)
        m_version = info->version;
    // RAM downloads and the previous firmware's state are forgotten.
    m_ram.clear();
    m_ramWrites.clear();
    m_ramBase = 0;
    m_reportRamStart = false;
    m_installerExternal = false;
    m_targetSlot.reset();
    m_expectVersionRecord = false;
    m_started = false;
    m_ramps.clear();
    m_nextCountersMs.reset();
    m_rxFill = 0;
    m_releaseAtMs.reset();
    if (m_holding) { // the bootloader takes whatever comes
        m_holding = false;
        SetTxStateLocked(0, nowMs);
    }
    // Frames arriving within bootMs of this moment are lost in OnHostFrame.
    m_bootUntilMs = nowMs + m_settings.bootMs;
    m_autoStartAtMs.reset();
    // A negative autoStartMs disables the automatic start. With 500 and now at 1000, the
    // application starts at 1500 if the bootloader still runs then.
    if (m_settings.autoStartMs >= 0)
        m_autoStartAtMs = nowMs + static_cast<std::uint64_t>(m_settings.autoStartMs);
}

// ---- command frames ------------------------------------------------------------------------

bool DeviceModel::ParseCommand(std::span<const std::uint8_t> frame, Command& command) {
    // The two-byte form is tried first, so 04 00 07 01, which fits both forms, reads as command 07
    // with parameter 01 in the two-byte form. 03 07 01 fails that test (0x0703 is not 3) and reads
    // as a one-byte command 07 with parameter 01.
    const std::size_t n = frame.size();
    // 03 00 03 also reads as a two-byte length of 3 with command 03, but no command is that
    // short in the two-byte form: it is GetHwSwInfo with a one-byte length.
    if (n == 3 && frame[0] == 0x03 && frame[1] == 0x00 && frame[2] == 0x03) {
        command = {0x00, frame.subspan(3), true};
    } else if (n >= 3 && static_cast<std::size_t>(frame[0] | frame[1] << 8) == n) {
        command = {frame[2], frame.subspan(3), false};
    } else if (n >= 2 && frame[0] == n) {
        command = {frame[1], frame.subspan(2), true};
    } else {
        return false;
    }
    // Remembers the form of the last parsed command for OneByteLength.
    m_oneByte = command.oneByte;
    return true;
}

// Handles the commands each firmware answers; false hands the command back to the caller's own
// table.
bool DeviceModel::HandleCommonCommand(const Command& command, std::uint64_t nowMs) {
    switch (command.code) {
    case 0x00:
        SendHwSwInfo(nowMs);
        return true;
    case 0x07:
        // An armed failure swallows the request with no answer at all, while a missing index is
        // only noted.
        if (command.params.empty())
            Note("GetInfoBlock without index");
        else if (m_infoBlockFailures > 0)
            --m_infoBlockFailures;
        else
            SendInfoBlock(command.params[0], nowMs);
        return true;
    case 0xF0:
        Reset(nowMs);
        return true;
    case 0xF4:
        if (command.params.empty())
            Note("SendControl without value");
        else
            Control(command.params[0]);
        return true;
    default:
        return false;
    }
}

void DeviceModel::HandleLoader(std::span<const std::uint8_t> frame, std::uint64_t nowMs) {
    Command command;
    if (!ParseCommand(frame, command)) {
        Note("malformed frame: " + Hex(frame));
        return;
    }
    if (HandleCommonCommand(command, nowMs))
        return;
    // 0xFF when there is no parameter, which LoadInstaller and the installer branch reject as a
    // kind above 2.
    const std::uint8_t kindParam = command.params.empty() ? 0xFF : command.params[0];
    if (m_running == Running::Bootloader) {
        // Command 03 is a RAM block to the bootloader and a flash block to the installer.
        switch (command.code) {
        case 0x03:
            DownloadRam(frame, command, nowMs);
            return;
        case 0x04:
            StartRam(nowMs);
            return;
        case 0x05:
            LoadInstaller(kindParam, nowMs);
            return;
        case 0x06:
            StartFlash(true, nowMs);
            return;
        default:
            break;
        }
    } else {
        switch (command.code) {
        case 0x03: {
            // Only acknowledged blocks count toward hang-after, so a refused block brings the hang
            // no closer. The hang starts after that block's acknowledgement is queued.
            const std::uint64_t acks = m_acks;
            DownloadFlash(command, nowMs);
            if (m_acks != acks && m_hangAfterBlocks > 0 && --m_hangAfterBlocks == 0)
                m_hung = true;
            return;
        }
        case 0x05:
            // Already running: the installer takes the kind it is to write.
            if (kindParam > 2) {
                Note("LoadInstaller with kind " + std::to_string(kindParam));
            } else {
                // The slot being flashed is finished, and saved, before the installer turns to its
                // new target, whose first block must again be a version record.
                FinishFlash();
                m_targetSlot = kindParam;
                m_expectVersionRecord = true;
            }
            return;
        default:
            break;
        }
    }
    // Each command not handled above lands here and gets no answer.
    Note(std::string(RunningName(m_running)) + ": unknown command: " + Hex(frame));
}

void DeviceModel::DownloadRam(std::span<const std::uint8_t> frame, const Command& command,
                              std::uint64_t nowMs) {
    // The parameters are a data length L, a three-byte address high byte first, L data bytes and
    // then the check byte, 5 + L bytes in all.
    const auto p = command.params;
    if (p.size() < 5 || p.size() != 5u + p[0]) {
        Note("RAM block of wrong length: " + Hex(frame));
        return;
    }
    // The check byte is the sum modulo 256 of every frame byte before it, the length and command
    // bytes included.
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i + 1 < frame.size(); ++i)
        sum = static_cast<std::uint8_t>(sum + frame[i]);
    if (sum != frame.back()) {
        Note("RAM block with wrong check byte: " + Hex(frame));
        return;
    }
    // 2 MiB of RAM: the top three address bits are not decoded.
    const std::uint32_t received =
        static_cast<std::uint32_t>(p[1]) << 16 | static_cast<std::uint32_t>(p[2]) << 8 | p[3];
    // 0xE01000 is placed at 0x001000, and RamWrites keeps both addresses.
    const std::uint32_t address = received & kRamMask;
    const auto data = p.subspan(4, p[0]);
    if (data.empty()) { // nothing to place: the image keeps its start
        Acknowledge(nowMs);
        return;
    }
    // The image grows in both directions. A write below the base inserts 0xFF filler and moves the
    // base, and a write past the end extends the image with 0xFF, so gaps read 0xFF.
    if (m_ram.empty()) {
        m_ramBase = address;
    } else if (address < m_ramBase) {
        m_ram.insert(m_ram.begin(), m_ramBase - address, 0xFF);
        m_ramBase = address;
    }
    const std::size_t at = address - m_ramBase;
    if (m_ram.size() < at + data.size())
        m_ram.resize(at + data.size(), 0xFF);
    std::copy(data.begin(), data.end(), m_ram.begin() + static_cast<std::ptrdiff_t>(at));
    m_ramWrites.push_back({received, address, static_cast<std::uint32_t>(data.size())});
    Acknowledge(nowMs);
}

void DeviceModel::DownloadFlash(const Command& command, std::uint64_t nowMs) {
    // Without a target (no LoadInstaller, or a failed save), the block is noted and not
    // acknowledged.
    if (!m_targetSlot) {
        Note("flash block before LoadInstaller");
        return;
    }
    const auto p = command.params;
    const std::size_t index = *m_targetSlot;
    FlashSlot& slot = m_flash.slots[index];
    if (m_expectVersionRecord) {
        // Code (little-endian), name, NUL.
        if (p.size() < 3 || p.back() != 0 || p.size() - 3 > 13 ||
            std::find(p.begin() + 2, p.end() - 1, 0) != p.end() - 1) {
            Note("bad version record: " + Hex(p));
            return;
        }
        // A bad record is refused above without acknowledgement, so the next block is again read
        // as a version record. A code that does not fit the slot is only noted, and the record is
        // still taken.
        const std::uint16_t code = static_cast<std::uint16_t>(p[0] | p[1] << 8);
        if (SlotOfImageCode(code) != index)
            Note("version record code " + Hex(p.first(2)) + " does not fit the installer's kind");
        // The pre-flash copy is taken only at the first touch, so FinishFlash can restore the slot
        // as it was before this flash rather than a partial image.
        if (!m_unsavedSlot)
            m_savedSlot = slot;
        m_unsavedSlot = index;
        slot.code = code;
        slot.name.assign(p.begin() + 2, p.end() - 1);
        // The record starts a fresh image, so the slot's earlier bytes are discarded.
        slot.bytes.clear();
        m_expectVersionRecord = false;
        Acknowledge(nowMs);
        return;
    }
    if (!m_unsavedSlot)
        m_savedSlot = slot;
    m_unsavedSlot = index;
    const std::size_t before = slot.bytes.size();
    slot.bytes.insert(slot.bytes.end(), p.begin(), p.end());
    // Saved once, by the block that completes the image; a failed save fails that block,
    // which then gets no acknowledgement (the only failure a block can have on the wire).
    const auto length = DeclaredLength(slot.bytes);
    // Only the block that crosses the declared length saves the slot. With 4096 declared and
    // 1024-byte blocks, the fourth block has before 3072 and after 4096. Later blocks have before
    // at or past the length and are not saved here.
    if (length && before < *length && slot.bytes.size() >= *length && !FinishFlash()) {
        Note("flash block not written: the flash failed");
        return;
    }
    Acknowledge(nowMs);
}

void DeviceModel::Acknowledge(std::uint64_t nowMs) {
    // Six bytes: a two-byte length of 6, then 03 00, then the sequence number low byte first.
    std::vector<std::uint8_t> ack{0x06,
                                  0x00,
                                  0x03,
                                  0x00,
                                  static_cast<std::uint8_t>(m_ackSequence),
                                  static_cast<std::uint8_t>(m_ackSequence >> 8)};
    // The sequence advances even for a missing acknowledgement, so the host sees the gap; m_acks
    // counts every acknowledgement made, sent or not.
    ++m_ackSequence;
    ++m_acks;
    AckFault fault = AckFault::None;
    // With ack-after=3 and ack=late:2:500, the first three acknowledgements go out normally, the
    // next two 500 ms late, and the rest normally again.
    if (m_ackFaultCount > 0 && m_ackFaultAfter > 0) {
        --m_ackFaultAfter;
    } else if (m_ackFaultCount > 0) {
        fault = m_ackFault;
        --m_ackFaultCount;
    }
    switch (fault) {
    case AckFault::None:
        Send(std::move(ack), nowMs);
        break;
    case AckFault::Missing:
        break;
    case AckFault::Short:
        // The last byte is cut, so five bytes arrive under a length of 6.
        ack.resize(5);
        Send(std::move(ack), nowMs);
        break;
    case AckFault::Split:
        // Four bytes go out now and the last two splitDelayMs later; Enqueue keeps later outputs
        // behind the second part.
        Send({ack.begin(), ack.begin() + 4}, nowMs);
        Send({ack.begin() + 4, ack.end()}, nowMs, m_settings.splitDelayMs);
        break;
    case AckFault::Late:
        Send(std::move(ack), nowMs, m_ackLateMs);
        break;
    }
}

// Builds one of three layouts, each with its length in its first two bytes: 24 bytes for an old
// bootloader, 64 for the PassThru runtime and 22 for the rest. Texts are cut by PutText and end in
// a zero.
void DeviceModel::SendHwSwInfo(std::uint64_t nowMs) {
    const Identity& id = m_settings.identity;
    std::vector<std::uint8_t> answer;
    if (m_running == Running::Bootloader && m_settings.oldBootloader) {
        // The first bootloaders: a form of its own that nothing reads.
        answer.assign(24, 0);
        Put16(answer, 0, 24);
        Put16(answer, 4, id.model);
        PutText(answer, 6, 7, id.serial);
        PutText(answer, 13, 5, id.shortName);
        Put16(answer, 18, kBootloaderCode);
        Put16(answer, 20, 0x0101);
    } else if (m_running == Running::PassThruRuntime) {
        answer.assign(64, 0);
        Put16(answer, 0, 64);
        Put16(answer, 4, id.model);
        // The serial's decimal digits are packed into a number and other characters are skipped,
        // so "AB-1234" gives 1234.
        std::uint32_t serial = 0;
        for (char c : id.serial)
            if (c >= '0' && c <= '9')
                serial = serial * 10 + static_cast<std::uint32_t>(c - '0');
        Put32(answer, 6, serial);
        PutText(answer, 10, 5, id.shortName);
        PutText(answer, 15, 9, VersionText(m_version));
        PutText(answer, 24, 16, id.modelName);
        PutText(answer, 40, 16, id.maker);
        Put32(answer, 56, id.productionDate);
        Put16(answer, 60, m_code);
        Put16(answer, 62, m_version);
    } else {
        answer.assign(22, 0);
        Put16(answer, 0, 22);
        Put16(answer, 4, id.model);
        PutText(answer, 6, 7, id.serial);
        PutText(answer, 13, 5, id.shortName);
        Put16(answer, 18, m_code);
        Put16(answer, 20, m_version);
    }
    // A forced length cuts or zero-pads the answer and rewrites its length field; a forced length
    // of 1 leaves a single byte and no length field.
    if (m_forcedLengthCount > 0) {
        --m_forcedLengthCount;
        answer.resize(m_forcedLength, 0);
        if (answer.size() >= 2)
            Put16(answer, 0, static_cast<std::uint16_t>(answer.size()));
    }
    Send(std::move(answer), nowMs);
}

void DeviceModel::SendInfoBlock(std::uint8_t index, std::uint64_t nowMs) {
    std::vector<std::uint8_t> answer{0, 0, 0x07};
    // An index past the slots, or an empty slot, reports code FFFF and no name.
    const FlashSlot* slot = index < kSlotCount ? &m_flash.slots[index] : nullptr;
    if (slot && !slot->Empty()) {
        answer.push_back(static_cast<std::uint8_t>(slot->code));
        answer.push_back(static_cast<std::uint8_t>(slot->code >> 8));
        for (std::size_t i = 0; i < slot->name.size() && i < 13; ++i)
            answer.push_back(static_cast<std::uint8_t>(slot->name[i]));
    } else {
        answer.push_back(0xFF);
        answer.push_back(0xFF);
    }
    // For code 0x0107 and name "1.5", the answer is 09 00 07 07 01 31 2E 35 00.
    answer.push_back(0);
    Put16(answer, 0, static_cast<std::uint16_t>(answer.size()));
    // The delay is used once and holds one answer at a time; a request made while one waits is
    // answered at once. The held answer leaves at the start of the given count of later frames in
    // OnHostFrame.
    if (m_infoBlockLateFrames > 0 && m_lateAnswer.empty()) {
        m_lateAnswer = std::move(answer);
        m_lateAnswerFrames = m_infoBlockLateFrames;
        m_infoBlockLateFrames = 0;
        return;
    }
    Send(std::move(answer), nowMs);
}

void DeviceModel::SendText(const std::string& text, std::uint64_t nowMs) {
    // An empty text still sends a record: length 4 with a single zero byte.
    if (text.empty()) {
        Send({0x04, 0x02, 0xFF, 0x00}, nowMs);
        return;
    }
    const std::size_t n = std::min<std::size_t>(text.size(), 252);
    std::vector<std::uint8_t> record{static_cast<std::uint8_t>(3 + n), 0x02, 0xFF};
    record.insert(record.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
    Send(std::move(record), nowMs);
}

void DeviceModel::Reset(std::uint64_t nowMs) {
    // Read and cleared first, so one restart request serves one reset only.
    const bool restart = m_restartApp;
    m_restartApp = false;
    EnterBootloader(nowMs);
    // On a requested restart the automatic start is cancelled. A restart text, when set, is sent
    // instead of starting the application, and the device stays in the bootloader.
    if (restart) {
        m_autoStartAtMs.reset();
        if (!m_settings.restartText.empty())
            SendText(m_settings.restartText, nowMs);
        else
            StartFlash(true, nowMs);
    }
}

void DeviceModel::Control(std::uint8_t value) {
    // 1A makes a failed RAM start answer with a text, 2A arms the application restart for the next
    // reset, and 2C disarms it and cancels a pending automatic start. Other values are only noted.
    switch (value) {
    case 0x1A:
        m_reportRamStart = true;
        break;
    case 0x2A:
        m_restartApp = true;
        break;
    case 0x2C:
        m_restartApp = false;
        m_autoStartAtMs.reset();
        break;
    default:
        Note("unknown control value " + Hex(std::span<const std::uint8_t>(&value, 1)));
        break;
    }
}

// Switches to the image's firmware and records its code and version for the HW/SW info. An
// installer waits for LoadInstaller to give it a target. Any other image resets the runtime
// counters, schedules the debug counters, reloads the replay in the driver runtime and, with
// `report`, sends the start text.
void DeviceModel::StartImage(const ImageInfo& info, bool fromRam, bool report,
                             std::uint64_t nowMs) {
    m_code = info.code;
    m_version = info.version;
    m_autoStartAtMs.reset();
    if (KindOfCode(info.code) == Kind::Installer) {
        m_running = Running::Installer;
        m_installerExternal = fromRam;
        m_targetSlot.reset();
        m_expectVersionRecord = false;
        return;
    }
    // A code whose low byte is 06 runs as the driver runtime, exactly kPassThruCode runs as the
    // PassThru runtime, and anything else runs as an application.
    if ((info.code & 0xFF) == 0x06)
        m_running = Running::DriverRuntime;
    else if (info.code == kPassThruCode)
        m_running = Running::PassThruRuntime;
    else
        m_running = Running::Application;
    m_started = false;
    m_ramps.clear();
    m_errorCount = m_infoCount = m_canFrames = m_klineMessages = 0;
    m_nextCountersMs.reset();
    if (m_running == Running::DriverRuntime && m_settings.debugCounterPeriodMs > 0)
        m_nextCountersMs = nowMs + m_settings.debugCounterPeriodMs;
    if (m_running == Running::DriverRuntime && m_settings.replay) {
        std::string error; // the steps were checked when the settings were made
        if (!m_replay.Load(*m_settings.replay, m_settings.replayOptions, error))
            Note("replay: " + error);
    }
    if (report) {
        // The start text is sent once and cleared, so the next reported start sends the empty-text
        // record.
        SendText(m_startText, nowMs);
        m_startText.clear();
    }
}

void DeviceModel::StartRam(std::uint64_t nowMs) {
    // m_reportRamStart only decides the failure text; a successful RAM start always reports.
    const bool report = m_reportRamStart;
    m_reportRamStart = false;
    const auto info = ReadImage(m_ram);
    // A bootloader image in RAM is refused, and so is RAM without a sound image, as when nothing
    // was downloaded.
    if (!info || KindOfCode(info->code) == Kind::Bootloader) {
        Note(info ? "RAM image is a bootloader" : "no sound image in RAM");
        if (report)
            SendText("no valid firmware in RAM", nowMs);
        return;
    }
    StartImage(*info, true, true, nowMs);
}

void DeviceModel::StartFlash(bool report, std::uint64_t nowMs) {
    const FlashSlot& slot = m_flash.slots[kSlotApplication];
    const auto info = ReadImage(slot.bytes);
    if (!info || KindOfCode(info->code) != Kind::Application) {
        Note("no sound application in flash");
        if (report)
            SendText("no valid application in flash", nowMs);
        return;
    }
    // A slot code unlike its image's code is only noted; the image's own code is what runs.
    if (info->code != slot.code)
        Note("application slot code differs from its image");
    StartImage(*info, false, report, nowMs);
}

// Kinds 0 to 2 are the slot indexes the installer will write. The installer image comes from
// flash, and StartImage clears the target, so the target is set only afterwards; the next flash
// block must then be a version record.
void DeviceModel::LoadInstaller(std::uint8_t kind, std::uint64_t nowMs) {
    if (kind > 2) {
        Note("LoadInstaller with kind " + std::to_string(kind));
        return;
    }
    const auto info = ReadImage(m_flash.slots[kSlotInstaller].bytes);
    if (!info || KindOfCode(info->code) != Kind::Installer) {
        Note("no sound installer in flash");
        return;
    }
    StartImage(*info, false, false, nowMs);
    m_targetSlot = kind;
    m_expectVersionRecord = true;
}

// ---- runtime firmwares ---------------------------------------------------------------------

void DeviceModel::HandleRuntime(std::span<const std::uint8_t> frame, std::uint64_t nowMs) {
    static const std::uint8_t kOneByteHwSwInfo[] = {0x03, 0x00, 0x03};
    static const std::uint8_t kOneByteReset[] = {0x03, 0xF0, 0xF3};
    // The update tool's one-byte requests, which do not read as records.
    if (std::ranges::equal(frame, kOneByteHwSwInfo)) {
        m_oneByte = true;
        SendHwSwInfo(nowMs);
        return;
    }
    if (std::ranges::equal(frame, kOneByteReset)) {
        m_oneByte = true;
        Reset(nowMs);
        return;
    }
    // The PassThru runtime and an application answer command frames. Anything else is sent back by
    // the PassThru runtime and only noted by an application.
    if (m_running != Running::DriverRuntime) {
        Command command;
        if (ParseCommand(frame, command) && HandleCommonCommand(command, nowMs))
            return;
        if (m_running == Running::PassThruRuntime)
            LoopBack(frame, nowMs);
        else
            Note("application: unknown frame: " + Hex(frame));
        return;
    }
    // The driver's runtime firmware: records back to back, several per write.
    if (!TakeIntoRx(frame.size(), nowMs))
        return;
    // The whole write was charged to the receive buffer first and is lost whole on overflow. Each
    // record starts with its length, at least 3, so 04 FF 00 00 04 FF 02 01 holds an interface
    // start followed by the transmit ramps.
    std::size_t at = 0;
    while (at < frame.size()) {
        const std::size_t length = frame[at];
        // A broken length stops the rest of the write; records before it have already been
        // handled.
        if (length < 3 || at + length > frame.size()) {
            Note("broken record stream: " + Hex(frame.subspan(at)));
            ++m_errorCount;
            return;
        }
        HandleDriverRecord(frame.subspan(at, length), nowMs);
        if (m_running != Running::DriverRuntime)
            return; // a reset ends the firmware, and the rest of the write with it
        at += length;
    }
}

// Raw blocks of the PassThru runtime come back unchanged, as far as its buffer takes them.
void DeviceModel::LoopBack(std::span<const std::uint8_t> frame, std::uint64_t nowMs) {
    // A buffer size of 0 takes everything. With capacity 1024 and 1000 bytes still held, a
    // 100-byte block has 24 bytes taken and sent back, 76 counted as lost, and the write reports
    // the buffer full.
    std::size_t take = frame.size();
    if (const std::uint64_t capacity = m_settings.passThruBufferBytes; capacity > 0) {
        DrainRx(nowMs);
        take = static_cast<std::size_t>(std::min<std::uint64_t>(take, capacity - m_rxFill));
        m_rxFill += take;
        if (m_rxFill >= capacity)
            m_write.bufferFull = true;
        if (take < frame.size()) {
            m_lostBytes += frame.size() - take;
            Note("PassThru buffer full: " + std::to_string(frame.size() - take) +
                 " bytes not taken");
        }
    }
    if (m_forceFull > 0) {
        --m_forceFull;
        m_write.bufferFull = true;
    }
    // OnHostFrame reports this count back as what the write took.
    m_write.accepted = take;
    if (take > 0)
        Send({frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(take)}, nowMs);
}

void DeviceModel::HandleDriverRecord(std::span<const std::uint8_t> record, std::uint64_t nowMs) {
    const std::uint8_t group = record[1];
    const std::uint8_t id = record[2];
    const auto data = record.subspan(3);
    // With a replay, records the firmware does not own go to the trace and get no firmware answer,
    // while the firmware's own records go on below. Due replayed records are sent right away, so
    // an answer the trace gives at once leaves with this write.
    if (m_settings.replay) {
        // The recorded session starts with the driver's first record after its open.
        m_replay.Start(nowMs);
        const bool own = IsFirmwareRecord(record);
        if (!own)
            m_replay.OnHostRecord(record, nowMs);
        SendReplayed(nowMs);
        if (!own)
            return;
    }
    if (group == 0x00) {
        if (!HandleCommonCommand({id, data, false}, nowMs)) {
            Note("driver runtime: unknown command record: " + Hex(record));
            ++m_errorCount;
        }
        return;
    }
    if (group == 0x03 && id == 0x0A) { // channel stop
        m_started = false;
        if (m_settings.replay)
            m_replay.Stop();
        return;
    }
    // Echoed only when it is exactly 8 bytes; any other length falls through to the checks below.
    if (group == 0x03 && id == 0x1E && record.size() == 8) { // flow-control setting
        Send({record.begin(), record.end()}, nowMs);
        return;
    }
    if (group == 0xFF && id == 0x00) { // interface start
        m_started = true;
        return;
    }
    if (group == 0xFF && id == 0x02) { // transmit ramps
        m_ramps.assign(data.begin(), data.end());
        return;
    }
    if (group == 0xF7 && id == 0x01 && !data.empty()) { // echo mode
        m_echo = data[0] != 0;
        return;
    }
    // Echo mode sends back each record not handled above, K-line and CAN requests included.
    if (m_echo) {
        Send({record.begin(), record.end()}, nowMs);
        return;
    }
    if (group == 0xF0 && id == 0x2A) {
        AnswerKLine(record, nowMs);
        return;
    }
    if (group == 0xF1 && id == 0x20) {
        AnswerCan(record, nowMs);
        return;
    }
    // Any other object counts as an error and is answered with a text naming its group and id.
    ++m_errorCount;
    char text[64];
    std::snprintf(text, sizeof text, "unknown object 0x%02X 0x%02X", group, id);
    SendText(text, nowMs);
}

// The answer record has 10 header bytes and 3 per answer byte, rounded up to even: 3 bytes give
// 19, sent as 20. Each answer byte follows a 16-bit value, 250 for the first and 10 for the rest.
// Cutting answers at 80 bytes keeps the length at most 250, so it fits its byte.
void DeviceModel::AnswerKLine(std::span<const std::uint8_t> record, std::uint64_t nowMs) {
    if (!m_started) {
        ++m_errorCount;
        SendText("interface not started", nowMs);
        return;
    }
    ++m_klineMessages;
    // The request starts at byte 4; a record of 3 or 4 bytes gives an empty request, hence error 1
    // and no answer bytes.
    const auto request = record.subspan(std::min<std::size_t>(4, record.size()));
    std::vector<std::uint8_t> answer = VehicleAnswer(request);
    std::uint8_t error = 0;
    if (answer.empty())
        error = 1; // nothing was sent: no answer from the vehicle
    if (answer.size() > 80)
        answer.resize(80);
    const std::size_t n = answer.size();
    std::size_t length = 10 + 3 * n;
    if (length % 2)
        ++length;
    std::vector<std::uint8_t> out(length, 0);
    out[0] = static_cast<std::uint8_t>(length);
    out[1] = 0xF0;
    out[2] = 0x2B;
    // Stamped with the low 32 bits of the model's clock.
    Put32(out, 4, static_cast<std::uint32_t>(nowMs));
    out[8] = error;
    out[9] = static_cast<std::uint8_t>(n);
    for (std::size_t i = 0; i < n; ++i) {
        Put16(out, 10 + 3 * i, static_cast<std::uint16_t>(i == 0 ? 250 : 10));
        out[12 + 3 * i] = answer[i];
    }
    Send(std::move(out), nowMs);
}

// Only ID 0x7DF, answered from 0x7E8, and IDs 0x7E0 to 0x7E7, answered 8 higher (0x7E3 by 0x7EB),
// get an answer. Frames to other IDs are counted and dropped silently.
void DeviceModel::AnswerCan(std::span<const std::uint8_t> record, std::uint64_t nowMs) {
    if (!m_started) {
        ++m_errorCount;
        SendText("interface not started", nowMs);
        return;
    }
    // [len] F1 20 00 id(4) dlc data(dlc)
    if (record.size() < 9 || record.size() != 9u + record[8] || record[8] > 8) {
        ++m_errorCount;
        SendText("bad CAN record", nowMs);
        return;
    }
    ++m_canFrames;
    const std::uint32_t canId =
        static_cast<std::uint32_t>(record[4]) | static_cast<std::uint32_t>(record[5]) << 8 |
        static_cast<std::uint32_t>(record[6]) << 16 | static_cast<std::uint32_t>(record[7]) << 24;
    const auto data = record.subspan(9);
    std::uint32_t answerId = 0;
    if (canId == 0x7DF)
        answerId = 0x7E8;
    else if (canId >= 0x7E0 && canId <= 0x7E7)
        answerId = canId + 8;
    // Only single frames (first byte 0x01..0x07: the payload length) reach a control unit.
    if (answerId == 0 || data.empty() || data[0] == 0 || data[0] > 7 || data[0] > data.size() - 1)
        return;
    // The answer has the request's length or 3 bytes, so it fits in the 7 bytes after its length
    // byte. The reply is 17 bytes: F1 21 00, the answer ID, length 8, the payload length and the
    // payload, padded with 0xAA. For example, 02 01 0D sent to 0x7DF gives 03 7F 01 11 from 0x7E8.
    const std::vector<std::uint8_t> payload = VehicleAnswer(data.subspan(1, data[0]));
    std::vector<std::uint8_t> out(9 + 8, 0xAA);
    out[0] = static_cast<std::uint8_t>(out.size());
    out[1] = 0xF1;
    out[2] = 0x21;
    out[3] = 0x00;
    Put32(out, 4, answerId);
    out[8] = 8;
    out[9] = static_cast<std::uint8_t>(payload.size());
    std::copy(payload.begin(), payload.end(), out.begin() + 10);
    Send(std::move(out), nowMs);
}

void DeviceModel::DrainRx(std::uint64_t nowMs) {
    // Bytes leave at drainBytesPerMs since the last update, never going below zero: 2 bytes/ms
    // over 100 ms drains 200.
    const std::uint64_t drained = (nowMs - m_rxFillAtMs) * m_settings.drainBytesPerMs;
    m_rxFill = drained >= m_rxFill ? 0 : m_rxFill - drained;
    m_rxFillAtMs = nowMs;
}

bool DeviceModel::TakeIntoRx(std::size_t bytes, std::uint64_t nowMs) {
    const std::uint64_t capacity = m_settings.rxBufferBytes;
    if (capacity == 0)
        return true;
    DrainRx(nowMs);
    // A write that does not fit whole is lost whole; it is counted in LostBytes and answered with
    // a text.
    if (m_rxFill + bytes > capacity) {
        m_lostBytes += bytes;
        ++m_errorCount;
        Note("receive buffer overflow: " + std::to_string(bytes) + " bytes lost");
        SendText("receive buffer overflow", nowMs);
        return false;
    }
    m_rxFill += bytes;
    // Above three quarters full, the transmit state goes to 1 and stays there until the fill
    // drains to a quarter.
    if (!m_holding && m_rxFill > capacity * 3 / 4) {
        m_holding = true;
        SetTxStateLocked(1, nowMs);
    }
    // Each write moves the release to when the fill reaches a quarter: with 4096 bytes, 3500 held
    // and 10 bytes/ms, the excess of 2476 takes 248 ms. Without a drain rate no release is
    // scheduled, and the state stays 1 until the bootloader is entered.
    if (m_holding && m_settings.drainBytesPerMs > 0) {
        const std::uint64_t excess = m_rxFill - std::min(m_rxFill, capacity / 4);
        m_releaseAtMs =
            nowMs + (excess + m_settings.drainBytesPerMs - 1) / m_settings.drainBytesPerMs;
    }
    return true;
}

// Sends three 7-byte records, FF 80, FF 81 and FF 82. They carry the error and info counts, then
// the CAN and K-line counts, each as its low 16 bits, then four usage bytes each capped at 100.
void DeviceModel::EmitDebugCountersLocked(std::uint64_t nowMs) {
    std::vector<std::uint8_t> errors(7, 0), traffic(7, 0), usage(7, 0);
    errors[0] = traffic[0] = usage[0] = 7;
    errors[1] = traffic[1] = usage[1] = 0xFF;
    errors[2] = 0x80;
    Put16(errors, 3, m_errorCount);
    Put16(errors, 5, m_infoCount);
    traffic[2] = 0x81;
    Put16(traffic, 3, m_canFrames);
    Put16(traffic, 5, m_klineMessages);
    usage[2] = 0x82;
    // m_frames % 101 cycles through 0 to 100.
    usage[3] = static_cast<std::uint8_t>(std::min<std::uint64_t>(100, m_frames % 101));
    usage[4] = static_cast<std::uint8_t>(std::min<std::uint64_t>(100, m_queue.size()));
    usage[5] = static_cast<std::uint8_t>(std::min<std::uint16_t>(100, m_canFrames));
    usage[6] = static_cast<std::uint8_t>(std::min<std::uint16_t>(100, m_klineMessages));
    Send(std::move(errors), nowMs);
    Send(std::move(traffic), nowMs);
    Send(std::move(usage), nowMs);
}

// An 8-byte record 03 1F, a zero byte, then the delay in microseconds, low byte first.
void DeviceModel::EmitCanDelayLocked(std::uint64_t nowMs) {
    std::vector<std::uint8_t> report(8, 0);
    report[0] = 8;
    report[1] = 0x03;
    report[2] = 0x1F;
    Put32(report, 4, m_canDelayUs);
    Send(std::move(report), nowMs);
}

} // namespace simfw
