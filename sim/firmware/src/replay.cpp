/*
 * Replays a recorded driver trace as the device. Host records that arrive are matched in order
 * against the trace's host records, and the device records the trace shows after each one are
 * queued as its answers. ReadReplaySteps turns a trace file into steps, and Load groups them into
 * host records, each with the device records that follow it. Start queues records that are not
 * answers, OnHostRecord queues answers or reports a divergence, and the caller drains due records
 * with Poll, waiting until NextDueMs. Trace timing is divided by the speed option; speed 0 sends
 * everything as soon as ordering allows.
 */
#include "simfw/replay.h"

#include "devlink/trace_reader.h"

#include <algorithm>
#include <utility>

namespace simfw {

// Host records with these group and id bytes, at indexes 1 and 2, are dropped by Load and never
// matched; group 0x00 matches any id. Records shorter than three bytes never match.
bool IsFirmwareRecord(std::span<const std::uint8_t> record) {
    if (record.size() < 3)
        return false;
    const std::uint8_t group = record[1], id = record[2];
    return group == 0x00 || (group == 0x03 && (id == 0x0A || id == 0x1E)) ||
           (group == 0xFF && (id == 0x00 || id == 0x02));
}

// Device records with these bytes, or with group 0x02, id 0xFF and '$' at index 3, are marked
// unrequested rather than treated as answers to the preceding host record.
bool IsReportRecord(std::span<const std::uint8_t> record) {
    if (record.size() < 3)
        return false;
    const std::uint8_t group = record[1], id = record[2];
    return (group == 0x03 && id == 0x1F) || (group == 0xFF && id >= 0x80 && id <= 0x82) ||
           (group == 0x02 && id == 0xFF && record.size() > 3 && record[3] == '$');
}

namespace {

// Keeps the batch records: the driver's own device frames (its hardware/software request
// during the open, the channel stop at the close) are not the vehicle's.
class StepSink final : public trace::ReaderSink {
public:
    explicit StepSink(std::vector<ReplayStep>& steps) : m_steps(steps) {}
    // Records that are not objects are skipped; each kept one carries its trace time, direction,
    // bytes and source line.
    void OnRecord(const trace::Record& record) override {
        if (!record.IsObject())
            return;
        m_steps.push_back({record.time,
                           record.direction == trace::Direction::HostToDevice
                               ? ReplayStep::Direction::HostToDevice
                               : ReplayStep::Direction::DeviceToHost,
                           record.bytes, static_cast<std::size_t>(record.origin.line)});
    }
    void OnEvent(const trace::Event&) override {}

private:
    std::vector<ReplayStep>& m_steps;
};

// The echo of a flow-control setting: the firmware sends it itself.
bool IsFirmwareAnswer(std::span<const std::uint8_t> record) {
    return record.size() >= 3 && record[1] == 0x03 && record[2] == 0x1E;
}

} // namespace

// A line of 0 means no host record was left to expect, so the text says nothing was expected.
std::string DivergenceText(const Divergence& d) {
    std::string text = "replay divergence: got " + trace::HexText(d.got) + ", expected ";
    return text + (d.line
                       ? trace::HexText(d.expected) + " (trace line " + std::to_string(d.line) + ")"
                       : std::string("nothing (the trace has no host record left)"));
}

// Fills steps from a single trace file; a trace that reads but holds no host record fails, since
// nothing could be matched.
bool ReadReplaySteps(const std::string& path, std::vector<ReplayStep>& steps, std::string& error) {
    steps.clear();
    StepSink sink(steps);
    trace::ReaderStats stats;
    if (!trace::ReadFiles({path}, sink, stats, error))
        return false;
    if (std::ranges::none_of(steps, [](const ReplayStep& step) {
            return step.direction == ReplayStep::Direction::HostToDevice;
        })) {
        error = "no host record in it (a driver trace of an open channel is needed)";
        return false;
    }
    return true;
}

// Resets the engine first, discarding any earlier load. The origin is the tick of the first host
// record, even if that record is then dropped as the firmware's own. Device records that come
// before the first kept host record go to m_before; later ones go to the list of the most recent
// kept host record.
bool ReplayEngine::Load(std::vector<ReplayStep> steps, ReplayOptions options, std::string& error) {
    *this = ReplayEngine();
    m_options = options;
    bool haveOrigin = false;
    for (auto& step : steps) {
        if (step.direction == ReplayStep::Direction::HostToDevice) {
            if (!haveOrigin) {
                m_originTick = step.tickMs;
                haveOrigin = true;
            }
            if (IsFirmwareRecord(step.bytes))
                continue;
            m_host.push_back({std::move(step.bytes), step.tickMs, step.line, {}});
            continue;
        }
        if (IsFirmwareAnswer(step.bytes))
            continue;
        DeviceRecord record{std::move(step.bytes), step.tickMs, false};
        // An empty m_host means no host record has been kept yet, so every record that goes to
        // m_before is unrequested.
        record.unrequested = m_host.empty() || IsReportRecord(record.bytes);
        (m_host.empty() ? m_before : m_host.back().after).push_back(std::move(record));
    }
    if (!haveOrigin) {
        error = "no host record in it";
        return false;
    }
    m_status.hostRecords = m_host.size();
    return true;
}

// Divides trace milliseconds by the speed: at speed 2, 300 ms becomes 150, and speed 0 makes every
// delay 0.
std::uint64_t ReplayEngine::Scaled(std::uint64_t ms) const {
    return m_options.speed == 0 ? 0 : ms / m_options.speed;
}

// Sorted by due time; a record due at the same time as others goes behind them.
void ReplayEngine::Queue(std::uint64_t atMs, const std::vector<std::uint8_t>& bytes) {
    // upper_bound places the new record after all records with the same due time: inserting 20
    // into 10, 20, 20 puts it last of the 20s, so equal times keep queueing order.
    auto at = std::upper_bound(m_queue.begin(), m_queue.end(), atMs,
                               [](std::uint64_t t, const Due& due) { return t < due.atMs; });
    m_queue.insert(at, Due{atMs, bytes});
}

void ReplayEngine::Start(std::uint64_t nowMs) {
    // A running session is left alone, so OnHostRecord can call this for every record. After Stop,
    // a new session starts with the matched and sent counts reset and matching from the first host
    // record.
    if (m_status.started && !m_status.stopped)
        return;
    m_status.started = true;
    m_status.stopped = m_status.ended = false;
    m_status.matched = m_status.deviceRecords = 0;
    ++m_status.sessions;
    m_next = 0;
    m_diverged = false;
    m_answerFloorMs = 0;
    // With delays, unrequested records keep their time since the origin; without, their
    // place between the answers.
    auto sinceOrigin = [this](std::uint64_t tick) {
        return Scaled(tick > m_originTick ? tick - m_originTick : 0);
    };
    for (const auto& record : m_before)
        Queue(nowMs + sinceOrigin(record.tickMs), record.bytes);
    // Without delays only m_before is queued here; unrequested records after a host record go out
    // with that record's answers instead.
    if (m_options.speed == 0)
        return;
    for (const auto& host : m_host)
        for (const auto& record : host.after)
            if (record.unrequested)
                Queue(nowMs + sinceOrigin(record.tickMs), record.bytes);
}

void ReplayEngine::Stop() {
    // started stays true, so the next host record restarts the replay through Start.
    m_status.stopped = true;
    m_queue.clear();
}

void ReplayEngine::QueueAfter(const std::vector<DeviceRecord>& records, std::uint64_t tickMs,
                              std::uint64_t nowMs) {
    for (const auto& record : records) {
        if (record.unrequested && m_options.speed != 0)
            continue; // queued at the start by its time
        // The delay counts from the host record's own trace tick: an answer recorded 40 ms after
        // its request goes out 40 ms, scaled, after the host's record arrives.
        const std::uint64_t delay = Scaled(record.tickMs > tickMs ? record.tickMs - tickMs : 0);
        // An answer never overtakes the answers to an earlier request.
        m_answerFloorMs = std::max(nowMs + delay, m_answerFloorMs);
        // If an earlier answer is due at 150 and this one works out to 130, this one is also
        // queued at 150.
        Queue(m_answerFloorMs, record.bytes);
    }
}

// Compares record with the next expected host record and queues that record's answers when they
// match. Otherwise it searches further on in the trace, and whether it reports a divergence
// depends on the m_diverged flag left by the previous call.
void ReplayEngine::OnHostRecord(std::span<const std::uint8_t> record, std::uint64_t nowMs) {
    if (m_status.ended)
        return;
    Start(nowMs);
    auto same = [record](const HostRecord& host) { return std::ranges::equal(host.bytes, record); };
    // Read and cleared in one step, so the excuse applies only to the record right after an
    // unmatched one.
    const bool afterDivergence = std::exchange(m_diverged, false);
    if (m_next < m_host.size() && same(m_host[m_next])) {
        QueueAfter(m_host[m_next].after, m_host[m_next].tickMs, nowMs);
        ++m_next;
        ++m_status.matched;
        return;
    }
    const auto found =
        std::find_if(m_host.begin() + static_cast<std::ptrdiff_t>(m_next), m_host.end(), same);
    // A record found further on right after one the trace does not hold: the host changed
    // that one, which was reported already. Otherwise the host left records out.
    if (found == m_host.end() || !afterDivergence)
        Diverge(record);
    // A strict replay ends at its first divergence.
    if (m_status.ended)
        return;
    if (found == m_host.end()) {
        m_diverged = true;
        return; // no answer; the trace still waits for the record it expected
    }
    // Skipped over: their answers are not sent, the unrequested records in between are.
    for (; m_host.begin() + static_cast<std::ptrdiff_t>(m_next) != found; ++m_next) {
        std::vector<DeviceRecord> unrequested;
        for (const auto& r : m_host[m_next].after)
            if (r.unrequested)
                unrequested.push_back(r);
        QueueAfter(unrequested, m_host[m_next].tickMs, nowMs);
    }
    QueueAfter(found->after, found->tickMs, nowMs);
    ++m_next;
    ++m_status.matched;
}

// The expected record is the next unmatched host record; when none is left, line stays 0. Every
// divergence goes to the log, but the status keeps only the last kKeptDivergences, dropping the
// oldest first.
void ReplayEngine::Diverge(std::span<const std::uint8_t> got) {
    Divergence d;
    d.got.assign(got.begin(), got.end());
    if (m_next < m_host.size()) {
        d.line = m_host[m_next].line;
        d.expected = m_host[m_next].bytes;
    }
    ++m_status.divergences;
    std::string line = DivergenceText(d);
    if (m_options.strict) {
        m_status.ended = true;
        m_queue.clear();
        line += "; replay ended";
    }
    m_log.push_back(std::move(line));
    m_status.last.push_back(std::move(d));
    if (m_status.last.size() > kKeptDivergences)
        m_status.last.pop_front();
}

// Hands out every queued record due at nowMs or earlier, in queue order, and counts them as sent.
std::vector<std::vector<std::uint8_t>> ReplayEngine::Poll(std::uint64_t nowMs) {
    std::vector<std::vector<std::uint8_t>> out;
    while (!m_queue.empty() && m_queue.front().atMs <= nowMs) {
        out.push_back(std::move(m_queue.front().bytes));
        m_queue.pop_front();
    }
    m_status.deviceRecords += out.size();
    return out;
}

// The front holds the earliest due time because Queue keeps the queue sorted.
std::optional<std::uint64_t> ReplayEngine::NextDueMs() const {
    if (m_queue.empty())
        return std::nullopt;
    return m_queue.front().atMs;
}

// Swapping empties the log, so each line is taken only once.
std::vector<std::string> ReplayEngine::TakeLog() {
    std::vector<std::string> out;
    out.swap(m_log);
    return out;
}

} // namespace simfw
