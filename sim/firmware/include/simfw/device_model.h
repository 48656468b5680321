// The firmware side of a virtual Vela RV: bootloader, installer and the runtime firmwares as
// one state machine that takes the host's frames and gives back what the device sends, with
// no transport of its own. Time is passed in by the caller (milliseconds of any monotonic
// clock), so late answers are deterministic in tests: OnHostFrame returns what is due at
// once, Poll what has become due since. The wire behaviour and the choices made where the
// host side leaves the device open are described in ../README.md.
//
// Thread-safe: every public member takes the model's own lock and never calls out.
#pragma once

#include "simfw/flash.h"
#include "simfw/image.h"
#include "simfw/replay.h"

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace simfw {

struct Identity {
    std::uint16_t productId = 0x09;
    std::string serial = "000512"; // six digits
    std::uint16_t model = 29;      // device identifier in the hardware/software answer
    std::string shortName = "VRV"; // 4 characters at most (5-byte field with its NUL)
    std::string modelName = "Vela RV";
    std::string maker = "Norda Velmar"; // 15 characters at most
    std::uint32_t productionDate = 20240315;
};

struct Settings {
    Identity identity;
    // The bootloader's own version, used while the bootloader slot holds no sound image.
    std::uint16_t bootloaderVersion = 0x020A; // 2.10
    // Answers GetHwSwInfo in the 24-byte form of the first bootloaders.
    bool oldBootloader = false;
    // Frames arriving this long after a reset or power-up are lost (the device is booting).
    std::uint32_t bootMs = 0;
    // When >= 0, the bootloader starts a sound application from flash this long after a
    // reset or power-up, unless control value 2C came first.
    std::int32_t autoStartMs = -1;
    // Flash slots are read from here at construction and written back when they changed: a
    // flash by the installer once its image is complete (the length its descriptor gives) or
    // when the installer leaves the slot (reset, power-up, another LoadInstaller).
    std::string stateDir;
    // The flash at first power-up when stateDir holds nothing (see FactoryFlash).
    std::optional<Flash> initialFlash;
    // Interval of the debug counter records of the driver's runtime firmware; 0: only on
    // request (EmitDebugCounters).
    std::uint32_t debugCounterPeriodMs = 0;
    // Delay between the two halves of a split acknowledgement.
    std::uint32_t splitDelayMs = 20;
    // Receive buffer of the driver's runtime firmware, drained at `drainBytesPerMs`: above
    // three quarters full the device asks the host to hold back (TxState 1) until it is
    // down to a quarter (TxState 0); bytes beyond it are lost. 0: no flow control.
    std::uint32_t rxBufferBytes = 0;
    std::uint32_t drainBytesPerMs = 64;
    // At power-up the bootloader starts the application slot's firmware at once (silently),
    // as a device that was left running it; without it the bootloader waits.
    bool startApplicationAtPowerUp = false;
    // The first N information-block requests after power-up go unanswered.
    std::uint32_t infoBlockFailures = 0;
    // When not empty, a restart from flash (control 2A, then Reset) does not start the
    // application: the device stays in the bootloader and answers with this text.
    std::string restartText;
    // Receive buffer of the PassThru runtime firmware, drained at `drainBytesPerMs`: a raw
    // block is taken as far as it fits, and a write that leaves the buffer full completes
    // with the driver's buffer-full status. 0: unlimited.
    std::uint32_t passThruBufferBytes = 0;
    // A recorded session whose vehicle the driver's runtime firmware plays (simfw/replay.h)
    // instead of the emulated one; each start of that runtime replays it from the beginning.
    std::shared_ptr<const std::vector<ReplayStep>> replay;
    ReplayOptions replayOptions;
};

// How the kernel driver completes one write.
struct WriteResult {
    std::size_t accepted = 0; // bytes taken
    bool bufferFull = false;  // the driver status 0xA0000102: only `accepted` bytes went
};

// Bootloader 02.10 (code 01FE), installer 01.06 (01FD), empty application slot, each a sound
// image.
Flash FactoryFlash(std::uint16_t bootloaderVersion = 0x020A,
                   std::uint16_t installerVersion = 0x0106);

enum class Running { Bootloader, Installer, DriverRuntime, PassThruRuntime, Application };
const char* RunningName(Running running);

// Something the device does towards the host.
struct Output {
    enum class Kind { Data, TxState, Unplug };
    Kind kind = Kind::Data;
    std::vector<std::uint8_t> bytes; // Data
    std::uint32_t txState = 0;       // TxState
    bool operator==(const Output&) const = default;
};

enum class AckFault { None, Missing, Short, Split, Late };

// One RAM block as the bootloader took it: the address the frame carried, where its first
// byte went in the RAM (the top address bits are not decoded) and how many bytes it held.
struct RamWrite {
    std::uint32_t received = 0;
    std::uint32_t placed = 0;
    std::uint32_t count = 0;
    bool operator==(const RamWrite&) const = default;
};

class DeviceModel {
public:
    explicit DeviceModel(Settings settings = {});
    DeviceModel(const DeviceModel&) = delete;
    DeviceModel& operator=(const DeviceModel&) = delete;

    // Plugged in: bootloader, RAM cleared, pending controls and late answers dropped.
    void PowerUp(std::uint64_t nowMs);
    // One write of the host.
    std::vector<Output> OnHostFrame(std::span<const std::uint8_t> frame, std::uint64_t nowMs,
                                    WriteResult* result = nullptr);
    // What has become due by `nowMs` (late answers, automatic starts, periodic records).
    std::vector<Output> Poll(std::uint64_t nowMs);
    // When Poll next has something to give; nothing when no timer runs.
    std::optional<std::uint64_t> NextDueMs() const;

    // State, for tests and the simulator's control.
    Running Runs() const;
    std::uint16_t RunningCode() const;
    std::uint16_t RunningVersion() const;
    Flash FlashContents() const;
    void SetFlash(const Flash& flash); // also saved when a state directory is set
    // What went wrong with the state directory: damaged slot files found at construction, or
    // the last save that failed. Empty once a save went through.
    std::string StateError() const;
    const Identity& GetIdentity() const { return m_settings.identity; }
    bool OneByteLength() const; // the last command frame used the 1-byte length
    std::uint64_t FramesReceived() const;
    std::uint64_t BlocksAcknowledged() const;
    bool InterfaceStarted() const;
    // Bytes the receive buffer could not take (flow control ignored by the host).
    std::uint64_t LostBytes() const;
    std::vector<std::uint8_t> Ramps() const;
    // Frames the device could not make sense of, as readable lines.
    std::vector<std::string> Anomalies() const;
    // The RAM blocks taken since the last reset or power-up, in order, and what the RAM
    // holds: `count` bytes from `address` on (FF where nothing was written).
    std::vector<RamWrite> RamWrites() const;
    std::vector<std::uint8_t> RamBytes(std::uint32_t address, std::size_t count) const;

    // Fault injection; each applies to what comes next.
    void DropNextFrames(std::uint32_t count); // lost: neither handled nor answered
    void InjectAckFault(AckFault fault, std::uint32_t count = 1, std::uint32_t lateMs = 0);
    // The injected acknowledgement fault starts only after `acks` more sound ones (a failure
    // in the middle of a download or flash).
    void DelayAckFault(std::uint32_t acks);
    void ForceHwSwInfoLength(std::uint32_t length, std::uint32_t count = 1); // 0 ends it
    void UnplugAfterFrames(std::uint32_t count);                             // 0 ends it
    void SetStartText(const std::string& text); // next runtime start reports it
    void SetOldBootloader(bool old);
    void FailInfoBlocks(std::uint32_t count); // the next N requests unanswered
    // The answer to the next information-block request comes late: it is held back until
    // `frames` more frames have come and then sent ahead of what they bring (a host that
    // asked again meanwhile gets it after its own answer). 0 ends it.
    void DelayInfoBlockAnswer(std::uint32_t frames);
    void SetRestartText(const std::string& text); // empty: restarts succeed again
    void ForceBufferFull(std::uint32_t count);    // the next N raw blocks: buffer full
    // The device hangs after `blocks` more flash blocks (each taken and acknowledged): no
    // later write is handled or answered until it is powered up again. 0 ends it.
    void HangAfterFlashBlocks(std::uint32_t blocks);

    // The replayed session: nothing while no replay is set up.
    std::optional<ReplayEngine::Status> ReplayStatus() const;
    // Divergence lines since the last call, for a log.
    std::vector<std::string> TakeReplayLog();

    // The runtime firmwares.
    void SetEcho(bool on);
    void SetCanFrameDelay(std::uint32_t microseconds, std::uint64_t nowMs);
    void EmitDebugCounters(std::uint64_t nowMs);
    void EmitText(const std::string& text, std::uint64_t nowMs); // general error record
    void SetTransmitState(std::uint32_t state, std::uint64_t nowMs);

private:
    struct Pending {
        std::uint64_t dueMs;
        Output output;
    };
    struct Command {
        std::uint8_t code = 0;
        std::span<const std::uint8_t> params;
        bool oneByte = false;
    };

    void PowerUpLocked(std::uint64_t nowMs);
    void Send(std::vector<std::uint8_t> bytes, std::uint64_t nowMs, std::uint32_t delayMs = 0);
    void Note(const std::string& line);
    bool ParseCommand(std::span<const std::uint8_t> frame, Command& command);
    void HandleLoader(std::span<const std::uint8_t> frame, std::uint64_t nowMs);
    void HandleRuntime(std::span<const std::uint8_t> frame, std::uint64_t nowMs);
    void LoopBack(std::span<const std::uint8_t> frame, std::uint64_t nowMs);
    void HandleDriverRecord(std::span<const std::uint8_t> record, std::uint64_t nowMs);
    bool HandleCommonCommand(const Command& command, std::uint64_t nowMs);
    void DownloadRam(std::span<const std::uint8_t> frame, const Command& command,
                     std::uint64_t nowMs);
    void DownloadFlash(const Command& command, std::uint64_t nowMs);
    void Acknowledge(std::uint64_t nowMs);
    void SendHwSwInfo(std::uint64_t nowMs);
    void SendInfoBlock(std::uint8_t index, std::uint64_t nowMs);
    void SendText(const std::string& text, std::uint64_t nowMs);
    void Reset(std::uint64_t nowMs);
    void EnterBootloader(std::uint64_t nowMs);
    void StartImage(const ImageInfo& info, bool fromRam, bool report, std::uint64_t nowMs);
    void StartRam(std::uint64_t nowMs);
    void StartFlash(bool report, std::uint64_t nowMs);
    void LoadInstaller(std::uint8_t kind, std::uint64_t nowMs);
    void Control(std::uint8_t value);
    void SaveFlash();
    bool WriteSlot(std::size_t index, std::string& error);
    bool FinishFlash();
    std::vector<std::uint8_t> RamImage() const;
    void AnswerKLine(std::span<const std::uint8_t> record, std::uint64_t nowMs);
    void AnswerCan(std::span<const std::uint8_t> record, std::uint64_t nowMs);
    void EmitDebugCountersLocked(std::uint64_t nowMs);
    void EmitCanDelayLocked(std::uint64_t nowMs);
    void DrainRx(std::uint64_t nowMs);
    bool TakeIntoRx(std::size_t bytes, std::uint64_t nowMs);
    void SetTxStateLocked(std::uint32_t state, std::uint64_t nowMs);
    void RunTimers(std::uint64_t nowMs);
    void SendReplayed(std::uint64_t nowMs);
    void Enqueue(Output output, std::uint64_t dueMs);
    std::vector<Output> TakeDue(std::uint64_t nowMs);

    mutable std::mutex m_mutex;
    Settings m_settings;
    Flash m_flash;

    Running m_running = Running::Bootloader;
    std::uint16_t m_code = 0x01FE;
    std::uint16_t m_version = 0;
    bool m_oneByte = false;
    std::uint64_t m_bootUntilMs = 0;
    std::optional<std::uint64_t> m_autoStartAtMs;

    // Bootloader
    std::uint32_t m_ramBase = 0;
    std::vector<std::uint8_t> m_ram; // from m_ramBase on; never written bytes are FF
    std::vector<RamWrite> m_ramWrites;
    bool m_reportRamStart = false; // control 1A
    bool m_restartApp = false;     // control 2A

    // Installer
    bool m_installerExternal = false;
    std::optional<std::size_t> m_targetSlot;
    bool m_expectVersionRecord = false;
    // The slot the installer changed since it was last saved, and what it held then.
    std::optional<std::size_t> m_unsavedSlot;
    FlashSlot m_savedSlot;
    // What the state directory holds as far as this model knows; a slot equal to it is not
    // written. A slot that failed to load is empty on both sides, so it is never written or
    // removed until it is flashed.
    std::array<FlashSlot, kSlotCount> m_diskSlots;
    std::array<std::string, kSlotCount> m_loadErrors; // until the slot is written
    std::string m_saveError;                          // until a save goes through

    // Runtime firmwares
    bool m_echo = false;
    bool m_started = false;
    std::vector<std::uint8_t> m_ramps;
    std::uint32_t m_canDelayUs = 0;
    std::uint16_t m_errorCount = 0;
    std::uint16_t m_infoCount = 0;
    std::uint16_t m_canFrames = 0;
    std::uint16_t m_klineMessages = 0;
    std::optional<std::uint64_t> m_nextCountersMs;
    std::uint64_t m_rxFill = 0; // bytes in the receive buffer at m_rxFillAtMs
    std::uint64_t m_rxFillAtMs = 0;
    bool m_holding = false; // TxState 1 sent
    std::optional<std::uint64_t> m_releaseAtMs;
    std::uint64_t m_lostBytes = 0;
    ReplayEngine m_replay; // loaded at each start of the driver's runtime when replaying
    std::string m_startText;
    std::uint32_t m_forceFull = 0;
    WriteResult m_write; // of the write being handled

    // Faults
    std::uint32_t m_dropFrames = 0;
    AckFault m_ackFault = AckFault::None;
    std::uint32_t m_ackFaultCount = 0;
    std::uint32_t m_ackLateMs = 0;
    std::uint32_t m_ackFaultAfter = 0;
    std::uint32_t m_forcedLength = 0;
    std::uint32_t m_forcedLengthCount = 0;
    std::uint32_t m_unplugAfter = 0;
    std::uint32_t m_infoBlockFailures = 0;
    std::uint32_t m_infoBlockLateFrames = 0; // the next answer is held this many frames
    std::vector<std::uint8_t> m_lateAnswer;  // held back; sent when its frames have come
    std::uint32_t m_lateAnswerFrames = 0;
    std::uint32_t m_hangAfterBlocks = 0;
    bool m_hung = false;

    std::uint64_t m_frames = 0;
    std::uint64_t m_acks = 0;
    std::uint16_t m_ackSequence = 0;
    std::vector<std::string> m_anomalies;
    std::deque<Pending> m_queue; // what goes to the host, in order; due times never decrease
};

} // namespace simfw
