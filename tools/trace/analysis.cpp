/*
 * Builds per-session statistics and a global timeline from a stream of trace records and events in
 * one pass. The reader calls OnRecord and OnEvent in trace order; each finds its session through
 * Current, which opens an implicit session when none is open, and Stamp and SliceAt place the line
 * in time. Host-to-device record times wait in a per-source queue until a device-to-host record
 * answers them, which yields the latencies. EndSession, reached by a close event, the next open or
 * Finish, turns host records still waiting into unanswered counts and hands the session to the
 * callback. With keepSessions off, only the current session stays in memory.
 */
#include "analysis.h"

#include <algorithm>
#include <cmath>

namespace tracetool {

using trace::Direction;
using trace::EventKind;

// Each distinct value is one map key, so memory grows with the number of distinct latencies, not
// with how many were added.
void LatencyHistogram::Add(std::uint64_t ms) {
    ++m_counts[ms];
    ++m_count;
}

std::uint64_t LatencyHistogram::Percentile(double percent) const {
    if (m_count == 0)
        return 0;
    // This is a nearest-rank percentile. Counts {5:2, 9:1} hold 3 values: 50 percent wants
    // ceil(1.5)=2 values, first reached at 5, and 99 percent wants ceil(2.97)=3, reached only at
    // 9. The floor of 1 makes 0 percent return the smallest value.
    const auto wanted = std::max<std::uint64_t>(
        1, static_cast<std::uint64_t>(std::ceil(percent / 100.0 * m_count)));
    std::uint64_t seen = 0;
    for (const auto& [value, count] : m_counts) {
        seen += count;
        if (seen >= wanted)
            return value;
    }
    // The loop falls through only when wanted exceeds m_count, as with a percent over 100.
    return Max();
}

void Timeline::Slice::Add(const Slice& other) {
    for (int d = 0; d < 2; ++d)
        records[d] += other.records[d];
    // Merging keeps the larger maximum and adds sums and counts, so the mean stays latencySum /
    // latencyCount.
    latencyMax = std::max(latencyMax, other.latencyMax);
    latencySum += other.latencySum;
    latencyCount += other.latencyCount;
    for (const auto& [kind, count] : other.anomalies)
        anomalies[kind] += count;
}

Analysis::Analysis(AnalysisLimits limits) : m_limits(limits) {}

void Analysis::OnSessionEnd(std::function<void(const Session&)> callback) {
    m_onSessionEnd = std::move(callback);
}

// The previous session always ends first, so its callback sees it before the vector is cleared.
// Numbers count from 1 over the whole run, even when earlier sessions were dropped.
void Analysis::StartSession(const trace::SourceLine& at, bool hasOpen) {
    EndSession();
    if (!m_limits.keepSessions)
        m_sessions.clear();
    Session session;
    session.number = ++m_sessionCount;
    session.hasOpen = hasOpen;
    session.begin = at;
    // begin and end both start at the opening line; Current moves end forward with each later
    // line.
    session.end = at;
    m_sessions.push_back(std::move(session));
    m_open = true;
}

void Analysis::EndSession() {
    if (!m_open)
        return;
    // Host records still waiting when a session ends never get a latency. They are counted as
    // unanswered and dropped, so they cannot pair with the next session's device records.
    for (auto& pending : m_pendingHost) {
        m_sessions.back().unanswered += pending.size();
        pending.clear();
    }
    // Clearing this keeps the silence between two sessions out of either session's gaps.
    m_haveRecord = false;
    m_open = false;
    if (m_onSessionEnd)
        m_onSessionEnd(m_sessions.back());
}

Session& Analysis::Current(const trace::SourceLine& at) {
    // Traffic before any open line, or after a close, gets a session of its own with hasOpen
    // false.
    if (!m_open)
        StartSession(at, false);
    Session& session = m_sessions.back();
    session.end = at;
    return session;
}

void Analysis::Stamp(Session& session, std::uint64_t time) {
    // On the very first stamp the timeline's haveTime is still false here, so that start is pushed
    // once, by the block below. Later sessions push their start here, up to sessionStartsKept.
    if (!session.haveTime) {
        session.haveTime = true;
        session.firstTime = time;
        session.startTick = static_cast<std::uint32_t>(time);
        if (m_timeline.haveTime && m_timeline.sessionStarts.size() < m_limits.sessionStartsKept)
            m_timeline.sessionStarts.push_back(time);
    }
    session.lastTime = std::max(session.lastTime, time);
    if (!m_timeline.haveTime) {
        m_timeline.haveTime = true;
        m_timeline.origin = time;
        m_timeline.sessionStarts.push_back(time);
    }
    m_timeline.last = std::max(m_timeline.last, time);
}

// Slices double in width when there would be too many, so a long trace keeps its memory.
Timeline::Slice& Analysis::SliceAt(std::uint64_t time) {
    Timeline& t = m_timeline;
    const std::uint64_t offset = time >= t.origin ? time - t.origin : 0;
    // Example with maxSlices 4096 and 1 ms slices: an offset of 5000 ms gives index 5000, so the
    // width doubles to 2 ms and index 2500 fits. Old slices 2 and 3 merge into the new slice 1.
    while (offset / t.sliceMs >= m_limits.maxSlices) {
        t.sliceMs *= 2;
        std::map<std::uint64_t, Timeline::Slice> merged;
        for (const auto& [index, slice] : t.slices)
            merged[index / 2].Add(slice);
        t.slices.swap(merged);
    }
    return t.slices[offset / t.sliceMs];
}

void Analysis::AddGap(Session& session, std::uint64_t ms, const trace::SourceLine& before) {
    auto& gaps = session.gaps;
    if (m_limits.gapsKept == 0)
        return;
    // When the list is full, a gap no longer than the smallest kept one is skipped without
    // inserting it.
    if (gaps.size() == m_limits.gapsKept && gaps.back().ms >= ms)
        return;
    // m_lastRecordLine still names the previous record here, because OnRecord updates it only
    // after calling AddGap.
    const Gap gap{ms, before, m_lastRecordLine};
    // gaps stays sorted largest first. upper_bound with a greater-than test places a new gap after
    // gaps of equal length, so the earlier of two equal gaps survives the trim below.
    gaps.insert(std::upper_bound(gaps.begin(), gaps.end(), gap,
                                 [](const Gap& a, const Gap& b) { return a.ms > b.ms; }),
                gap);
    if (gaps.size() > m_limits.gapsKept)
        gaps.pop_back();
}

void Analysis::OnRecord(const trace::Record& record) {
    Session& session = Current(record.origin);
    Stamp(session, record.time);
    const auto d = static_cast<std::size_t>(record.direction);
    ++session.records[d];
    if (record.source == trace::RecordSource::Frame)
        ++session.frames[d];
    if (record.shortWrite)
        ++session.shortWrites;
    if (record.IsObject())
        ++session.byObject[static_cast<std::uint32_t>(d << 16 | record.Group() << 8 |
                                                      record.Identifier())];

    Timeline::Slice& slice = SliceAt(record.time);
    ++slice.records[d];

    // Equal or earlier stamps add no gap.
    if (m_haveRecord && record.time > m_lastRecordTime)
        AddGap(session, record.time - m_lastRecordTime, record.origin);
    m_haveRecord = true;
    m_lastRecordTime = record.time;
    m_lastRecordLine = record.origin;

    auto& pending = m_pendingHost[static_cast<std::size_t>(record.source)];
    if (record.direction == Direction::HostToDevice) {
        // At the limit, the oldest waiting host record is dropped and counted unanswered, so the
        // queue never grows past pendingHostRecords.
        if (pending.size() == m_limits.pendingHostRecords) {
            pending.pop_front();
            ++session.unanswered;
        }
        pending.push_back(record.time);
        return;
    }
    // A device record answers every host record waiting from the same source. Each one gets a
    // latency from its own send time, and then the queue empties: host records at 100 and 130
    // answered at 150 add 50 and 20.
    for (std::uint64_t sent : pending) {
        // Stamps of two threads may be out of order by a tick or so.
        const std::uint64_t ms = record.time > sent ? record.time - sent : 0;
        session.latency.Add(ms);
        slice.latencyMax = std::max(slice.latencyMax, ms);
        slice.latencySum += ms;
        ++slice.latencyCount;
    }
    pending.clear();
}

void Analysis::OnEvent(const trace::Event& event) {
    // An open always starts a new session and ends any session still open.
    if (event.kind == EventKind::Open)
        StartSession(event.origin, true);
    // The update tool closes its interface before it first opens it, and twice at the end.
    if (event.kind == EventKind::Close && !m_open)
        return;
    Session& session = Current(event.origin);
    if (event.hasTick)
        Stamp(session, event.time);

    switch (event.kind) {
    case EventKind::OpenSucceeded:
    case EventKind::OpenFailed:
        // The first failure says why; later lines are its consequences.
        if (session.outcome != Outcome::Failed) {
            session.outcome =
                event.kind == EventKind::OpenFailed ? Outcome::Failed : Outcome::Succeeded;
            session.outcomeText = event.text;
            session.outcomeLine = event.origin;
        }
        break;
    case EventKind::FirmwareDownload:
    case EventKind::FirmwareDone:
    case EventKind::FirmwareFailed:
        // Once the state is Failed, later firmware lines change neither the state nor its text;
        // until then, the latest firmware line wins.
        if (session.firmware != Firmware::Failed) {
            session.firmware = event.kind == EventKind::FirmwareDownload ? Firmware::Started
                               : event.kind == EventKind::FirmwareDone   ? Firmware::Done
                                                                         : Firmware::Failed;
            session.firmwareText = event.text;
            session.firmwareLine = event.origin;
        }
        break;
    case EventKind::Queued:
        ++session.queued;
        break;
    case EventKind::Delivered:
        ++session.delivered;
        break;
    default:
        break;
    }

    if (trace::IsAnomaly(event.kind)) {
        // seen is the count before this event, so with anomaliesListed at 50 the first 50 of each
        // kind are listed and the rest are only counted.
        const std::uint64_t seen = session.anomalyCounts[event.kind]++;
        if (m_limits.anomaliesListed == 0 || seen < m_limits.anomaliesListed)
            session.anomalies.push_back(event);
        ++m_timeline.anomalyCounts[event.kind];
        // A line without a stamp (garbage, say) is placed at the last stamp before it.
        if (event.hasTick || m_timeline.haveTime)
            ++SliceAt(event.hasTick ? event.time : m_timeline.last).anomalies[event.kind];
    }

    // Ending the session after the counting above keeps the close event itself in this session.
    if (event.kind == EventKind::Close) {
        session.closed = true;
        EndSession();
    }
}

void Analysis::Finish() {
    EndSession();
}

} // namespace tracetool
