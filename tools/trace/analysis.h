// What velarv-trace works out from a trace in one pass and bounded memory: the sessions with
// their counts, latencies, gaps and anomalies, and a timeline for the plot.
#pragma once

#include "devlink/trace_reader.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tracetool {

// Latencies in whole milliseconds, counted per value: exact percentiles in memory bounded by
// the number of distinct values.
class LatencyHistogram {
public:
    void Add(std::uint64_t ms);
    std::uint64_t Count() const { return m_count; }
    // The smallest value with at least `percent` of the values at or below it; 0 when empty.
    std::uint64_t Percentile(double percent) const;
    std::uint64_t Max() const { return m_counts.empty() ? 0 : m_counts.rbegin()->first; }

private:
    std::map<std::uint64_t, std::uint64_t> m_counts;
    std::uint64_t m_count = 0;
};

struct Gap {
    std::uint64_t ms = 0;
    trace::SourceLine before; // the record ending the silence
    trace::SourceLine after;  // the record before it
};

enum class Outcome { Unknown, Succeeded, Failed };
enum class Firmware { None, Started, Done, Failed };

struct Session {
    std::size_t number = 0; // from 1
    bool hasOpen = false;   // begins with an open line (else: traffic without one)
    bool closed = false;
    trace::SourceLine begin;
    trace::SourceLine end;
    bool haveTime = false;
    std::uint32_t startTick = 0;
    std::uint64_t firstTime = 0;
    std::uint64_t lastTime = 0;

    Outcome outcome = Outcome::Unknown;
    std::string outcomeText;
    trace::SourceLine outcomeLine;
    Firmware firmware = Firmware::None;
    std::string firmwareText;
    trace::SourceLine firmwareLine;

    std::uint64_t records[2] = {0, 0}; // by trace::Direction
    std::uint64_t frames[2] = {0, 0};  // of which not batch records
    std::uint64_t shortWrites = 0;
    std::uint64_t queued = 0;
    std::uint64_t delivered = 0;
    // direction << 16 | group << 8 | identifier, for object records
    std::map<std::uint32_t, std::uint64_t> byObject;

    LatencyHistogram latency;
    std::uint64_t unanswered = 0; // host records without a device record behind them
    std::vector<Gap> gaps;        // the largest, largest first

    std::map<trace::EventKind, std::uint64_t> anomalyCounts;
    std::vector<trace::Event> anomalies; // the first ones of each kind, in order
};

// Records, latencies and anomalies per slice of time over all files, and the session starts.
struct Timeline {
    struct Slice {
        std::uint64_t records[2] = {0, 0};
        std::uint64_t latencyMax = 0;
        std::uint64_t latencySum = 0;
        std::uint64_t latencyCount = 0;
        std::map<trace::EventKind, std::uint64_t> anomalies;

        // Takes in what another slice counted, as when two slices become one.
        void Add(const Slice& other);
    };
    bool haveTime = false;
    std::uint64_t origin = 0; // first stamp
    std::uint64_t last = 0;
    std::uint64_t sliceMs = 1;
    std::map<std::uint64_t, Slice> slices; // by (time - origin) / sliceMs
    // All anomalies by kind; those before the first stamp are in no slice.
    std::map<trace::EventKind, std::uint64_t> anomalyCounts;
    std::vector<std::uint64_t> sessionStarts; // the first ones (AnalysisLimits)
};

struct AnalysisLimits {
    std::size_t anomaliesListed = 50; // per kind and session; 0: all
    std::size_t gapsKept = 5;
    std::size_t pendingHostRecords = 65536;
    std::size_t maxSlices = 4096;
    std::size_t sessionStartsKept = 1000;
    // Off: a session is dropped once OnSessionEnd's callback has seen it, so a trace of
    // many sessions keeps only the one being read.
    bool keepSessions = true;
};

class Analysis : public trace::ReaderSink {
public:
    explicit Analysis(AnalysisLimits limits = {});

    void OnRecord(const trace::Record& record) override;
    void OnEvent(const trace::Event& event) override;
    // Ends the last session; call once after the last file.
    void Finish();

    // Called with each session when it ends (at its close, the next open, or Finish).
    void OnSessionEnd(std::function<void(const Session&)> callback);

    // The sessions ended so far and the current one; see keepSessions.
    const std::vector<Session>& Sessions() const { return m_sessions; }
    std::size_t SessionCount() const { return m_sessionCount; }
    const Timeline& GetTimeline() const { return m_timeline; }

private:
    Session& Current(const trace::SourceLine& at);
    void StartSession(const trace::SourceLine& at, bool hasOpen);
    void EndSession();
    void Stamp(Session& session, std::uint64_t time);
    void AddGap(Session& session, std::uint64_t ms, const trace::SourceLine& before);
    Timeline::Slice& SliceAt(std::uint64_t time);

    AnalysisLimits m_limits;
    std::vector<Session> m_sessions;
    std::size_t m_sessionCount = 0;
    std::function<void(const Session&)> m_onSessionEnd;
    bool m_open = false; // the last session still takes lines
    // Host records still waiting for a device record, by trace::RecordSource: the driver's
    // direct frames are answered by reads that its trace does not show as records.
    std::deque<std::uint64_t> m_pendingHost[2];
    bool m_haveRecord = false;
    std::uint64_t m_lastRecordTime = 0;
    trace::SourceLine m_lastRecordLine;
    Timeline m_timeline;
};

} // namespace tracetool
