/*
 * Writes an analysis as text for a person: one block per session, then the reader's line and
 * record totals. PrintSummary walks the sessions the analysis kept and ends with PrintTotals.
 * PrintSession prints one block and a blank line, so a caller can print each session as it ends
 * and the totals last. Every source position is written by Where as file and line.
 */
#include "summary.h"

#include <cinttypes>

namespace tracetool {

namespace {

using trace::EventKind;

// Indexed by direction, as the records arrays are: 0 host to device, 1 device to host.
const char* kDirections[2] = {"host->device", "device->host"};

const char* OutcomeName(Outcome outcome) {
    switch (outcome) {
    case Outcome::Succeeded:
        return "succeeded";
    case Outcome::Failed:
        return "FAILED";
    case Outcome::Unknown:
        break;
    }
    // Reached by Unknown and by any value the switch does not name.
    return "unknown";
}

const char* FirmwareName(Firmware firmware) {
    switch (firmware) {
    case Firmware::Started:
        return "started, no result line";
    case Firmware::Done:
        return "downloaded";
    case Firmware::Failed:
        return "FAILED";
    case Firmware::None:
        break;
    }
    return "none";
}

double Seconds(std::uint64_t ms) {
    return static_cast<double>(ms) / 1000.0;
}

void PrintSessionLines(std::FILE* out, const std::vector<std::string>& files, const Session& s) {
    std::fprintf(out, "Session %zu: %s .. %s%s%s\n", s.number, Where(files, s.begin).c_str(),
                 Where(files, s.end).c_str(), s.hasOpen ? "" : " (no open line)",
                 s.closed ? "" : " (no close line)");
    // Without times the duration is 0, which prints as 0.000 s and leaves out the rates below.
    const std::uint64_t duration = s.haveTime ? s.lastTime - s.firstTime : 0;
    if (s.haveTime)
        std::fprintf(out, "  start tick      %010" PRIu32 "\n", s.startTick);
    std::fprintf(out, "  duration        %.3f s\n", Seconds(duration));
    std::fprintf(out, "  open            %s", OutcomeName(s.outcome));
    // A line and text are printed only once an outcome was seen.
    if (s.outcome != Outcome::Unknown)
        std::fprintf(out, " (%s: %s)", Where(files, s.outcomeLine).c_str(), s.outcomeText.c_str());
    std::fprintf(out, "\n  firmware        %s", FirmwareName(s.firmware));
    if (s.firmware != Firmware::None)
        std::fprintf(out, " (%s: %s)", Where(files, s.firmwareLine).c_str(),
                     s.firmwareText.c_str());
    std::fprintf(out, "\n");
    for (int d = 0; d < 2; ++d) {
        std::fprintf(out, "  records %s %" PRIu64, kDirections[d], s.records[d]);
        if (s.frames[d] > 0)
            std::fprintf(out, " (%" PRIu64 " direct frames)", s.frames[d]);
        // Rates only for a positive duration, so no division by zero: 500 records in 2.000 s print
        // 250.0/s.
        if (duration > 0)
            std::fprintf(out, ", %.1f/s", static_cast<double>(s.records[d]) / Seconds(duration));
        std::fprintf(out, "\n");
    }
    if (s.shortWrites > 0)
        std::fprintf(out, "  short writes    %" PRIu64 "\n", s.shortWrites);
    if (s.queued > 0 || s.delivered > 0)
        std::fprintf(out, "  host calls      %" PRIu64 " records queued, %" PRIu64 " taken\n",
                     s.queued, s.delivered);
    if (!s.byObject.empty()) {
        std::fprintf(out, "  by group/identifier\n");
        // The key holds the direction from bit 16, the group in bits 8 to 15 and the identifier in
        // bits 0 to 7: 0x10A03 prints as device->host 0A 03.
        for (const auto& [key, count] : s.byObject)
            std::fprintf(out, "    %s %02X %02X  %" PRIu64 "\n", kDirections[key >> 16],
                         (key >> 8) & 0xFF, key & 0xFF, count);
    }
    if (s.latency.Count() > 0)
        std::fprintf(out,
                     "  latency         host record to next device record: %" PRIu64
                     " measured, p50 %" PRIu64 " ms, p99 %" PRIu64 " ms, max %" PRIu64 " ms\n",
                     s.latency.Count(), s.latency.Percentile(50), s.latency.Percentile(99),
                     s.latency.Max());
    if (s.unanswered > 0)
        std::fprintf(
            out, "  unanswered      %" PRIu64 " host records with no device record after them\n",
            s.unanswered);
    if (!s.gaps.empty()) {
        std::fprintf(out, "  largest gaps between records\n");
        // Each gap names the line it follows and the line it precedes.
        for (const Gap& gap : s.gaps)
            std::fprintf(out, "    %" PRIu64 " ms  %s .. %s\n", gap.ms,
                         Where(files, gap.after).c_str(), Where(files, gap.before).c_str());
    }
    // A session without anomalies ends here after one "none" line.
    if (s.anomalyCounts.empty()) {
        std::fprintf(out, "  anomalies       none\n");
        return;
    }
    std::fprintf(out, "  anomalies");
    for (const auto& [kind, count] : s.anomalyCounts)
        std::fprintf(out, " %s %" PRIu64, trace::EventKindName(kind), count);
    std::fprintf(out, "\n");
    // The session may keep fewer anomalies than it counted; the difference is reported below
    // rather than listed.
    std::uint64_t listed = 0;
    for (const trace::Event& e : s.anomalies) {
        ++listed;
        std::fprintf(out, "    %s  %s", Where(files, e.origin).c_str(),
                     trace::EventKindName(e.kind));
        if (!e.text.empty())
            std::fprintf(out, "  %s", e.text.c_str());
        std::fprintf(out, "\n");
    }
    // Summed over every kind: counts 3 and 4 with 5 listed print "... 2 more not listed".
    std::uint64_t total = 0;
    for (const auto& entry : s.anomalyCounts)
        total += entry.second;
    if (total > listed)
        std::fprintf(out, "    ... %" PRIu64 " more not listed (--list 0 lists all)\n",
                     total - listed);
}

} // namespace

std::string Where(const std::vector<std::string>& files, const trace::SourceLine& at) {
    // A file index beyond the list gives "?", as in "?:12".
    const std::string name = at.file < files.size() ? files[at.file] : "?";
    return name + ":" + std::to_string(at.line);
}

void PrintSession(std::FILE* out, const std::vector<std::string>& files, const Session& s) {
    PrintSessionLines(out, files, s);
    std::fprintf(out, "\n");
}

void PrintSummary(std::FILE* out, const std::vector<std::string>& files,
                  const trace::ReaderStats& stats, const Analysis& analysis) {
    for (const Session& session : analysis.Sessions())
        PrintSession(out, files, session);
    PrintTotals(out, stats, analysis.SessionCount());
}

void PrintTotals(std::FILE* out, const trace::ReaderStats& stats, std::size_t sessions) {
    // The note comes first and the counts still follow, so empty input is reported too.
    if (sessions == 0)
        std::fprintf(out, "No session: the files hold no trace line.\n\n");
    std::fprintf(out,
                 "Lines %" PRIu64 ": %" PRIu64 " stamped, %" PRIu64 " continuation, %" PRIu64
                 " blank, %" PRIu64 " header, %" PRIu64 " not trace lines, %" PRIu64
                 " too long, %" PRIu64 " truncated\n",
                 stats.lines, stats.stampedLines, stats.continuationLines, stats.blankLines,
                 stats.headerLines, stats.notTraceLines, stats.overLongLines, stats.truncatedLines);
    std::fprintf(out, "Records %s %" PRIu64 ", %s %" PRIu64 "\n", kDirections[0], stats.records[0],
                 kDirections[1], stats.records[1]);
}

} // namespace tracetool
