// velarv-trace's analysis, summary, JSON lines and plot, in-process, on small fixtures and
// on the recorded traces in data/.
#include "analysis.h"
#include "json_output.h"
#include "plot.h"
#include "summary.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using tracetool::Analysis;
using tracetool::Session;

// VELARV_TRACE_DATA names the directory of recorded trace files.
const std::string kData = VELARV_TRACE_DATA;

// Joins lines with "\r\n" after each, the line end the trace writer produces.
std::string Lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines)
        text += line + "\r\n";
    return text;
}

// Reads `texts` as consecutive files into an analysis.
struct Analysed {
    Analysis analysis;
    trace::ReaderStats stats;

    // Every text goes through the same reader, so line numbers and session state run on from one
    // text into the next, like files read in order.
    explicit Analysed(const std::vector<std::string>& texts, tracetool::AnalysisLimits limits = {})
        : analysis(limits) {
        trace::Reader reader(analysis);
        for (const auto& text : texts) {
            std::istringstream in(text);
            reader.ReadStream(in);
        }
        // Finish ends the analysis after the last text, closing a session still open so it is
        // counted.
        analysis.Finish();
        stats = reader.Stats();
    }
    const std::vector<Session>& Sessions() const { return analysis.Sessions(); }
};

// Everything a FILE* received.
template <typename Write> std::string Captured(Write write) {
    // The callback writes to a temporary file, which is rewound and read back in 4096-byte pieces,
    // then closed.
    std::FILE* file = std::tmpfile();
    write(file);
    std::string text;
    std::rewind(file);
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, got);
    std::fclose(file);
    return text;
}

std::vector<std::string> FileLines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        // Trace files end lines with "\r\n"; getline leaves the '\r', which is removed so lines
        // compare as plain text.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

TEST(LatencyHistogram, PercentilesAreValuesThatOccurred) {
    tracetool::LatencyHistogram h;
    // An empty histogram reports 0 for any percentile.
    EXPECT_EQ(h.Percentile(50), 0u);
    for (std::uint64_t ms = 1; ms <= 100; ++ms)
        h.Add(ms);
    h.Add(5000);
    EXPECT_EQ(h.Count(), 101u);
    // With 101 values the 50th percentile is the 51st smallest, 51; the 99th is 100 and the 100th
    // the lone 5000, so each result is a value that was actually added.
    EXPECT_EQ(h.Percentile(50), 51u);
    EXPECT_EQ(h.Percentile(99), 100u);
    EXPECT_EQ(h.Percentile(100), 5000u);
    EXPECT_EQ(h.Max(), 5000u);
}

// Two sessions: a driver session with traffic, then an open that fails.
const std::vector<std::string> kTwoSessions = {
    "0000001000 +++++ DriverOpen",
    "0000001001 +++++ Firmware Download",
    "0000001200 ----- Firmware downloaded address range: 0x00010000..0x00013000",
    "0000001300 ##### DLL Version 1",
    "0000001400 TX:",
    "0000001400   (01) --> 05 f0 2a 00 3e", // answered after 10 ms
    "0000001410 RX:",
    "0000001410   (00) <-- 03 f0 2b",
    "0000002000 TX:",
    "0000002000   (01) --> 05 f0 2a 00 3e", // both answered after 30 and 25 ms
    "0000002005 TX:",
    "0000002005   (01) --> 05 f1 20 00 01",
    "0000002030 RX:",
    "0000002030   (00) <-- 03 f0 2b",
    "0000002031 !!! Buffer full, wait on TnRdObject.....!!!",
    "0000003000 TX:",
    "0000003000   (01) --> 05 f0 2a 00 3e", // never answered
    "0000003100 ----- DriverClose",
    "0000004000 +++++ DriverOpen",
    "0000004001 ----- Open device failed",
    "0000004002 ----- DriverClose",
};

TEST(TraceAnalysis, SessionsCountsLatenciesAndGaps) {
    const Analysed a({Lines(kTwoSessions)});
    ASSERT_EQ(a.Sessions().size(), 2u);
    const Session& s = a.Sessions()[0];
    EXPECT_TRUE(s.hasOpen);
    EXPECT_TRUE(s.closed);
    EXPECT_EQ(s.begin.line, 1u);
    EXPECT_EQ(s.end.line, 18u);
    EXPECT_EQ(s.startTick, 1000u);
    EXPECT_EQ(s.lastTime - s.firstTime, 2100u);
    EXPECT_EQ(s.outcome, tracetool::Outcome::Succeeded);
    EXPECT_EQ(s.firmware, tracetool::Firmware::Done);
    // Index 0 counts host-to-device records and index 1 device-to-host: four "-->" lines and two
    // "<--" lines.
    EXPECT_EQ(s.records[0], 4u);
    EXPECT_EQ(s.records[1], 2u);
    // The keys expected here are 0x00F02A for the host frames "f0 2a", 0x00F120 for "f1 20" and
    // 0x01F02B for the device frames "f0 2b".
    EXPECT_EQ(s.byObject.at(0x00F02A), 3u);
    EXPECT_EQ(s.byObject.at(0x00F120), 1u);
    EXPECT_EQ(s.byObject.at(0x01F02B), 2u);

    // Each host record is answered by the next device record: 1410 - 1400 = 10, 2030 - 2000 = 30
    // and 2030 - 2005 = 25, so the median is 25 and the maximum 30; the record at 3000 has no
    // answer.
    EXPECT_EQ(s.latency.Count(), 3u);
    EXPECT_EQ(s.latency.Percentile(50), 25u);
    EXPECT_EQ(s.latency.Max(), 30u);
    EXPECT_EQ(s.unanswered, 1u);

    ASSERT_EQ(s.gaps.size(), 5u);
    const std::vector<std::uint64_t> gaps = {970, 590, 25, 10, 5};
    for (std::size_t i = 0; i < gaps.size(); ++i)
        EXPECT_EQ(s.gaps[i].ms, gaps[i]) << i;
    EXPECT_EQ(s.gaps[0].after.line, 14u);
    EXPECT_EQ(s.gaps[0].before.line, 17u);

    ASSERT_EQ(s.anomalies.size(), 1u);
    EXPECT_EQ(s.anomalies[0].kind, trace::EventKind::BufferFull);
    EXPECT_EQ(s.anomalies[0].origin.line, 15u);

    const Session& failed = a.Sessions()[1];
    EXPECT_EQ(failed.outcome, tracetool::Outcome::Failed);
    EXPECT_EQ(failed.outcomeText, "----- Open device failed");
    // The failed session has no records, and its latencies start empty rather than inheriting the
    // first session's.
    EXPECT_EQ(failed.records[0] + failed.records[1], 0u);
    // Nothing carried over from the first session.
    EXPECT_EQ(failed.latency.Count(), 0u);
    EXPECT_EQ(failed.unanswered, 0u);
}

TEST(TraceAnalysis, TrafficWithoutOpenLineAndWrappedTicks) {
    const Analysed a({Lines({
        "4294967200 RX:",
        "4294967200   (00) <-- 03 10 01",
        "0000000100 TX:",
        "0000000100   (01) --> 03 10 02",
    })});
    ASSERT_EQ(a.Sessions().size(), 1u);
    const Session& s = a.Sessions()[0];
    EXPECT_FALSE(s.hasOpen);
    EXPECT_FALSE(s.closed);
    // Ticks wrap at 2^32: 4294967296 - 4294967200 = 96 ticks to the wrap plus 100 after it gives
    // 196, and the wrap is counted as an anomaly.
    EXPECT_EQ(s.lastTime - s.firstTime, 196u);
    EXPECT_EQ(s.gaps.at(0).ms, 196u);
    EXPECT_EQ(s.anomalyCounts.at(trace::EventKind::TickWrapped), 1u);
}

TEST(TraceAnalysis, AnomaliesBeyondTheListAreCountedNotKept) {
    std::vector<std::string> lines = {"0000000001 +++++ DriverOpen"};
    for (int i = 0; i < 30; ++i)
        lines.push_back("garbage " + std::to_string(i));
    tracetool::AnalysisLimits limits;
    limits.anomaliesListed = 10;
    const Analysed a({Lines(lines)}, limits);
    const Session& s = a.Sessions().at(0);
    EXPECT_EQ(s.anomalyCounts.at(trace::EventKind::NotTraceLine), 30u);
    EXPECT_EQ(s.anomalies.size(), 10u);
    EXPECT_EQ(s.anomalies.back().origin.line, 11u);
    const std::string summary =
        Captured([&](std::FILE* f) { tracetool::PrintSummary(f, {"t.log"}, a.stats, a.analysis); });
    // The summary lists each kept anomaly with its file and line, then reports how many more were
    // not listed.
    EXPECT_NE(summary.find("t.log:11  not-trace-line  garbage 9\n"), std::string::npos) << summary;
    EXPECT_NE(summary.find("... 20 more not listed"), std::string::npos) << summary;
}

TEST(TraceAnalysis, TimelineStaysBoundedAndKeepsEveryRecord) {
    // One record a second for an hour: far more slices of the first width than allowed.
    std::string text = "0000000000 TX:\r\n";
    for (std::uint64_t t = 0; t < 3600; ++t) {
        char line[64];
        std::snprintf(line, sizeof line, "%010llu   (01) --> 03 10 01\r\n",
                      static_cast<unsigned long long>(t * 1000));
        text += line;
    }
    tracetool::AnalysisLimits limits;
    limits.maxSlices = 100;
    const Analysed a({text}, limits);
    const tracetool::Timeline& t = a.analysis.GetTimeline();
    EXPECT_LE(t.slices.size(), 100u);
    std::uint64_t records = 0;
    for (const auto& entry : t.slices)
        records += entry.second.records[0];
    // However the slices are merged to stay within the limit, the sum of their host record counts
    // is still all 3600.
    EXPECT_EQ(records, 3600u);
}

TEST(TraceAnalysis, SessionsCanBeHandedOnInsteadOfKept) {
    std::string text;
    for (int i = 0; i < 1000; ++i)
        text += Lines({"0000000001 +++++ DriverOpen", "0000000002 ----- DriverClose"});
    tracetool::AnalysisLimits limits;
    // With keepSessions off, each finished session is handed to the callback instead of being
    // stored.
    limits.keepSessions = false;
    Analysis analysis(limits);
    std::vector<std::size_t> numbers;
    analysis.OnSessionEnd([&](const Session& s) {
        EXPECT_TRUE(s.closed);
        numbers.push_back(s.number);
    });
    trace::Reader reader(analysis);
    std::istringstream in(text);
    reader.ReadStream(in);
    analysis.Finish();
    ASSERT_EQ(numbers.size(), 1000u);
    EXPECT_EQ(numbers.back(), 1000u);
    EXPECT_EQ(analysis.SessionCount(), 1000u);
    // SessionCount still counts every session, while at most one stays stored.
    EXPECT_LE(analysis.Sessions().size(), 1u);
}

// The recorded driver trace: the summary's counts are those of the files' lines.
TEST(TraceToolOnRecordedTrace, SummaryCountsAgreeWithTheFiles) {
    const std::vector<std::string> files = {kData + "/driver-backup.log",
                                            kData + "/driver-DebugLog.txt"};
    std::uint64_t lines = 0, hostBatch = 0, deviceBatch = 0, directFrames = 0, queued = 0;
    for (const auto& file : files) {
        const auto text = FileLines(file);
        lines += text.size();
        for (std::size_t i = 0; i < text.size(); ++i) {
            hostBatch += text[i].find(") --> ") != std::string::npos;
            deviceBatch += text[i].find(") <-- ") != std::string::npos;
            // A " tx: " line right after a " Send" line counts as a direct host record; any other
            // " tx: " line counts as queued and not as a record.
            const bool tx = text[i].find(" tx: ") == 10;
            const bool afterSend = i > 0 && text[i - 1].size() > 10 &&
                                   text[i - 1].compare(10, std::string::npos, " Send") == 0;
            directFrames += tx && afterSend;
            queued += tx && !afterSend;
        }
    }
    ASSERT_GT(hostBatch, 0u);
    ASSERT_GT(deviceBatch, 0u);

    trace::ReaderStats stats;
    Analysis analysis;
    std::string error;
    ASSERT_TRUE(trace::ReadFiles(files, analysis, stats, error)) << error;
    analysis.Finish();
    EXPECT_EQ(stats.lines, lines);
    EXPECT_EQ(stats.notTraceLines, 0u);
    // Host records are the "-->" batch lines plus the direct frames; queued frames appear only in
    // the sessions' queued counts.
    EXPECT_EQ(stats.records[0], hostBatch + directFrames);
    EXPECT_EQ(stats.records[1], deviceBatch);
    ASSERT_EQ(analysis.Sessions().size(), 2u);
    std::uint64_t sessionRecords = 0, sessionQueued = 0;
    for (const Session& s : analysis.Sessions()) {
        EXPECT_TRUE(s.closed);
        EXPECT_EQ(s.outcome, tracetool::Outcome::Succeeded);
        sessionRecords += s.records[0] + s.records[1];
        sessionQueued += s.queued;
    }
    EXPECT_EQ(sessionRecords, hostBatch + directFrames + deviceBatch);
    EXPECT_EQ(sessionQueued, queued);
    // The second session carries the single device-removed anomaly in the recorded trace.
    EXPECT_EQ(analysis.Sessions()[1].anomalyCounts.at(trace::EventKind::DeviceRemoved), 1u);

    const std::string summary =
        Captured([&](std::FILE* f) { tracetool::PrintSummary(f, files, stats, analysis); });
    EXPECT_NE(summary.find("Lines " + std::to_string(lines) + ": "), std::string::npos);
    EXPECT_NE(summary.find("Records host->device " + std::to_string(hostBatch + directFrames) +
                           ", device->host " + std::to_string(deviceBatch) + "\n"),
              std::string::npos)
        << summary;
}

// The update tool closes its interface before the first open and twice at the end: one
// session, from the open to the first of those closes.
TEST(TraceToolOnRecordedTrace, UpdateToolLogIsOneSession) {
    const std::vector<std::string> files = {kData + "/update-tool-debug.log"};
    const auto text = FileLines(files[0]);
    std::uint64_t tx = 0, rx = 0;
    for (const auto& line : text) {
        tx += line.find(" tx: ") == 10;
        rx += line.find(" rx: ") == 10;
    }
    trace::ReaderStats stats;
    Analysis analysis;
    std::string error;
    ASSERT_TRUE(trace::ReadFiles(files, analysis, stats, error)) << error;
    analysis.Finish();
    ASSERT_EQ(analysis.Sessions().size(), 1u);
    const Session& s = analysis.Sessions()[0];
    EXPECT_TRUE(s.hasOpen);
    EXPECT_TRUE(s.closed);
    EXPECT_EQ(s.begin.line, 2u);
    EXPECT_EQ(s.outcome, tracetool::Outcome::Succeeded);
    EXPECT_EQ(s.records[0], tx);
    EXPECT_EQ(s.records[1], rx);
    // Every " tx: " record in this log gets a latency, which means each is answered.
    EXPECT_EQ(s.latency.Count(), tx);
}

// Every record's bytes in the JSON lines are those on the line it names; the update tool's
// debug.log as well as the driver's trace.
TEST(TraceToolOnRecordedTrace, JsonRoundTripsEveryRecord) {
    for (const std::string name : {"driver-DebugLog.txt", "update-tool-debug.log"}) {
        SCOPED_TRACE(name);
        const std::vector<std::string> files = {kData + "/" + name};
        const auto text = FileLines(files[0]);
        std::uint64_t byteLines = 0;
        for (const auto& line : text) {
            byteLines += line.find(") --> ") != std::string::npos ||
                         line.find(") <-- ") != std::string::npos || line.find(" tx: ") == 10 ||
                         line.find(" rx: ") == 10;
        }

        trace::ReaderStats stats;
        std::string error;
        const std::string json = Captured([&](std::FILE* f) {
            tracetool::JsonWriter writer(f, files);
            // A failed read ends only this lambda, so the checks below then see whatever output
            // was captured.
            ASSERT_TRUE(trace::ReadFiles(files, writer, stats, error)) << error;
        });
        std::istringstream in(json);
        std::string object;
        std::uint64_t records = 0, queued = 0;
        while (std::getline(in, object)) {
            ASSERT_EQ(object.front(), '{');
            ASSERT_EQ(object.back(), '}');
            const auto field = [&](const std::string& key) {
                const auto at = object.find("\"" + key + "\":");
                EXPECT_NE(at, std::string::npos) << key << " in " << object;
                // The value starts past the quote, key, quote and colon; a string value skips its
                // opening quote and ends at the next quote, any other value at the next comma.
                const auto start = at + key.size() + 3;
                const bool quoted = object[start] == '"';
                const auto end = object.find(quoted ? '"' : ',', start + quoted);
                return object.substr(start + quoted, end - start - quoted);
            };
            if (object.find("\"event\":\"queued\"") != std::string::npos)
                ++queued;
            if (object.find("\"type\":\"record\"") == std::string::npos)
                continue;
            ++records;
            // The "line" field counts from 1, so the record's source line is text[line - 1].
            const std::string& line = text.at(std::stoul(field("line")) - 1);
            const std::string bytes = field("bytes");
            ASSERT_FALSE(bytes.empty());
            // The bytes text must be exactly the end of that source line, and the tick its first
            // ten characters.
            EXPECT_EQ(line.substr(line.size() - bytes.size()), bytes) << line;
            EXPECT_EQ(std::stoul(field("tick")), std::stoul(line.substr(0, 10)));
        }
        // Every byte line is a record or, in the driver, a queued host record.
        EXPECT_EQ(records + queued, byteLines);
        EXPECT_EQ(records, stats.records[0] + stats.records[1]);
    }
}

TEST(TraceToolJson, TextsOfAnyBytesStayValidJson) {
    EXPECT_EQ(tracetool::JsonString("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(tracetool::JsonString(std::string("\x01\xff", 2)), "\"\\u0001\\u00ff\"");
}

TEST(TraceToolPlot, DrawsRecordsAndAMarkForEachAnomaly) {
    // A line of garbage has no stamp: it is marked where the trace was then.
    const Analysed a({Lines(kTwoSessions) + "garbage\r\n"});
    const std::string svg = tracetool::PlotSvg({"dir/DebugLog.txt"}, a.stats, a.analysis);
    // The SVG must start with the XML declaration and end with the closing tag and a newline.
    EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
    EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
    EXPECT_NE(svg.find("Trace: DebugLog.txt"), std::string::npos);
    const auto count = [&](const std::string& what) {
        std::size_t n = 0;
        for (auto at = svg.find(what); at != std::string::npos; at = svg.find(what, at + 1))
            ++n;
        return n;
    };
    // The buffer-full line, the failed open and the garbage, each a triangle.
    EXPECT_EQ(count("<polygon"), 3u);
    EXPECT_NE(svg.find(">not-trace-line 1<"), std::string::npos);
    EXPECT_EQ(count(">S"), 2u);               // two session starts
    EXPECT_GE(count("fill=\"#2b6cb0\""), 3u); // host bars
    // The drawing must not link to web fonts.
    EXPECT_EQ(svg.find("http://fonts"), std::string::npos);
}

} // namespace
