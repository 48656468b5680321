// The vehicle of a recorded session: once the driver's runtime firmware runs, the host's
// records are matched against the host records of a trace, and the device records that
// followed them there are sent back at their recorded delays. The firmware keeps answering
// what is its own (commands, channel and interface records, the flow-control echo); the
// trace supplies everything the vehicle said. Time is passed in by the caller, as in
// DeviceModel. Not thread-safe: the model calls it under its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace simfw {

// One record of a recorded session, in the order of the trace.
struct ReplayStep {
    enum class Direction { HostToDevice, DeviceToHost };
    std::uint64_t tickMs = 0; // the trace's millisecond stamp
    Direction direction = Direction::HostToDevice;
    std::vector<std::uint8_t> bytes; // the whole record, its length byte first
    std::size_t line = 0;            // line number in the trace, from 1
};

struct ReplayOptions {
    std::uint32_t speed = 1; // recorded delays are divided by it; 0: no delays at all
    bool strict = false;     // a divergence ends the replay
};

// A host record that was not the one the trace expected next.
struct Divergence {
    std::size_t line = 0;               // trace line of the expected record; 0: trace ended
    std::vector<std::uint8_t> expected; // empty when the trace had no host record left
    std::vector<std::uint8_t> got;
};

// Records that the firmware answers itself and the trace does not: commands (group 00), the
// channel stop and flow-control setting (03 0A, 03 1E), the interface records (FF 00, FF 02).
bool IsFirmwareRecord(std::span<const std::uint8_t> record);
// Device records that come without a request: the CAN frame delay report (03 1F), the debug
// counters (FF 80-82) and the firmware's debug texts (02 FF with a text beginning with '$').
bool IsReportRecord(std::span<const std::uint8_t> record);
// The object records of a driver trace file (DebugLog.txt): what the transmit thread handed
// to the device and what the receive thread took from it, in the trace's order. False with
// `error` when the file cannot be read or holds no record of the host.
bool ReadReplaySteps(const std::string& path, std::vector<ReplayStep>& steps, std::string& error);

// "replay divergence: got BYTES, expected BYTES (trace line N)", as logged and listed.
std::string DivergenceText(const Divergence& divergence);

class ReplayEngine {
public:
    static constexpr std::size_t kKeptDivergences = 8;

    struct Status {
        std::size_t hostRecords = 0;   // host records of the trace the replay waits for
        std::size_t matched = 0;       // of them, met by the host in this session
        std::size_t deviceRecords = 0; // device records sent in this session
        std::uint64_t sessions = 0;    // started so far
        std::uint64_t divergences = 0;
        bool started = false;
        bool ended = false;          // by a divergence in strict mode
        bool stopped = false;        // by the channel stop
        std::deque<Divergence> last; // the last kKeptDivergences, oldest first
    };

    // The host records the firmware answers itself are left out, and so are the device
    // records it makes itself (the flow-control echo). False with `error` when the steps
    // hold no host record for the replay to follow.
    bool Load(std::vector<ReplayStep> steps, ReplayOptions options, std::string& error);

    // The runtime took its first record of the host: the recorded session's time starts now.
    // Its origin is the trace's first host record (of any kind), the driver's first write
    // after its open. Records the trace shows before any vehicle request go out from here on.
    // A Start after a Stop begins the session again (the channel's next open); the
    // divergences seen so far are kept.
    void Start(std::uint64_t nowMs);
    // The channel stop: the session is over, and what it had still to send is dropped.
    void Stop();

    // A record of the host that the firmware does not answer itself.
    void OnHostRecord(std::span<const std::uint8_t> record, std::uint64_t nowMs);
    // Device records due by `nowMs`, in order.
    std::vector<std::vector<std::uint8_t>> Poll(std::uint64_t nowMs);
    std::optional<std::uint64_t> NextDueMs() const;

    const Status& GetStatus() const { return m_status; }
    // Divergence lines not yet handed out, for the daemon's log.
    std::vector<std::string> TakeLog();

private:
    // A device record with what it follows: the host record it answers, or (unrequested)
    // the time since the session's origin.
    struct DeviceRecord {
        std::vector<std::uint8_t> bytes;
        std::uint64_t tickMs = 0;
        bool unrequested = false;
    };
    struct HostRecord {
        std::vector<std::uint8_t> bytes;
        std::uint64_t tickMs = 0;
        std::size_t line = 0;
        std::vector<DeviceRecord> after; // device records up to the next host record
    };
    struct Due {
        std::uint64_t atMs;
        std::vector<std::uint8_t> bytes;
    };

    std::uint64_t Scaled(std::uint64_t ms) const;
    void Queue(std::uint64_t atMs, const std::vector<std::uint8_t>& bytes);
    void QueueAfter(const std::vector<DeviceRecord>& records, std::uint64_t tickMs,
                    std::uint64_t nowMs);
    void Diverge(std::span<const std::uint8_t> got);

    ReplayOptions m_options;
    std::uint64_t m_originTick = 0;
    std::vector<DeviceRecord> m_before; // device records before the first vehicle request
    std::vector<HostRecord> m_host;
    std::size_t m_next = 0;            // index of the host record expected next
    bool m_diverged = false;           // the last host record was not in the trace (from m_next on)
    std::uint64_t m_answerFloorMs = 0; // due time of the last answer queued
    std::deque<Due> m_queue;           // due times never decrease: nothing overtakes
    Status m_status;
    std::vector<std::string> m_log;
};

} // namespace simfw
