/*
 * Tests the trace reader on log text: each test builds lines, feeds them through a Reader into a
 * Collector, and checks the records, events and their order. The reader turns stamped lines into
 * records (single frames or numbered batch entries) and into events for session steps and
 * anomalies. Every line is counted in its statistics by kind. The same reader instance can read
 * several streams in a row and treats them as one history. Feeding the text in pieces needs
 * EndFile at the end, which ReadStream does on its own.
 */
#include "devlink/trace_reader.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <variant>
#include <vector>

namespace {

using trace::Direction;
using trace::EventKind;
using trace::RecordSource;

struct Collector : trace::ReaderSink {
    std::vector<trace::Record> records;
    std::vector<trace::Event> events;
    // Lets tests check how records and events interleave, not just each list on its own.
    std::vector<std::string> order; // "R" or the event's name, in the order delivered

    void OnRecord(const trace::Record& record) override {
        records.push_back(record);
        order.push_back("R");
    }
    void OnEvent(const trace::Event& event) override {
        events.push_back(event);
        order.push_back(trace::EventKindName(event.kind));
    }
    std::vector<EventKind> Kinds() const {
        std::vector<EventKind> kinds;
        for (const auto& e : events)
            kinds.push_back(e.kind);
        return kinds;
    }
};

// Joins lines with the given line end, every line ended.
std::string Lines(const std::vector<std::string>& lines, const std::string& end = "\r\n") {
    // Every line gets the ending, so an empty last entry produces a blank line, not a missing one.
    std::string text;
    for (const auto& line : lines)
        text += line + end;
    return text;
}

// Default maximum line length, one stream, statistics discarded.
Collector Read(const std::string& text, std::size_t maxLine = trace::Reader::kDefaultMaxLine) {
    Collector sink;
    trace::Reader reader(sink, maxLine);
    std::istringstream in(text);
    reader.ReadStream(in);
    return sink;
}

// A driver session as the driver writes it: the open, a queued host record, a direct write,
// a transmit batch of two, a receive batch of two, the host taking one, the close.
const std::vector<std::string> kDriverSession = {
    "TnVelaRV.so -- Dec 18 2026-03:00:00",
    "0000001000 +++++ DriverOpen",
    "0000001001 HomeDir: /home/x/",
    "0000001002 Send",
    "0000001003 tx: 04 00 00 fc",
    "0000001050 ##### DLL Version 1.2.3.4",
    "0000001100 tx: 05 10 01 aa bb",
    "0000001101 TX:",
    "0000001101   (01) --> 05 10 01 aa bb",
    "0000001101   (02) --> 04 03 0b 00",
    "0000001140 RX:",
    "0000001140   (00) <-- 04 10 81 01",
    "0000001141   (01) <-- 03 03 20",
    " ********** continuation",
    "0000001150 > 04 10 81 01 <",
    "0000001200 TX:",
    "0000001200   (01) --> 03 10 02",
    "0000001300 +++++ DriverClose",
    "0000001301 ----- DriverClose",
    "",
};

TEST(TraceReader, DriverSessionYieldsEachRecordOnceInOrder) {
    const Collector sink = Read(Lines(kDriverSession));

    ASSERT_EQ(sink.records.size(), 6u);
    struct Expected {
        Direction direction;
        RecordSource source;
        std::uint32_t tick;
        std::uint64_t batch;
        int position;
        std::string hex;
        std::uint64_t line;
    };
    const std::vector<Expected> expected = {
        {Direction::HostToDevice, RecordSource::Frame, 1003, 0, 0, "04 00 00 fc", 5},
        {Direction::HostToDevice, RecordSource::Batch, 1101, 1, 1, "05 10 01 aa bb", 9},
        {Direction::HostToDevice, RecordSource::Batch, 1101, 1, 2, "04 03 0b 00", 10},
        {Direction::DeviceToHost, RecordSource::Batch, 1140, 1, 0, "04 10 81 01", 12},
        {Direction::DeviceToHost, RecordSource::Batch, 1141, 1, 1, "03 03 20", 13},
        {Direction::HostToDevice, RecordSource::Batch, 1200, 2, 1, "03 10 02", 17},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& r = sink.records[i];
        EXPECT_EQ(r.direction, expected[i].direction);
        EXPECT_EQ(r.source, expected[i].source);
        EXPECT_EQ(r.tick, expected[i].tick);
        EXPECT_EQ(r.batch, expected[i].batch);
        EXPECT_EQ(r.position, expected[i].position);
        EXPECT_EQ(trace::HexText(r.bytes), expected[i].hex);
        EXPECT_EQ(r.origin.line, expected[i].line);
    }
    // A batch record reports group and identifier from its second and third bytes, here 10 and 01.
    EXPECT_TRUE(sink.records[1].IsObject());
    EXPECT_EQ(sink.records[1].Group(), 0x10);
    EXPECT_EQ(sink.records[1].Identifier(), 0x01);

    // The "tx:" line after the version line arrives as a queued event carrying its bytes, not as a
    // record. The "> ... <" line becomes a delivered event. The two DriverClose lines yield a
    // single close event.
    const std::vector<std::string> order = {"open", "R", "open-succeeded", "queued", "R",    "R",
                                            "R",    "R", "delivered",      "R",      "close"};
    EXPECT_EQ(sink.order, order);
    EXPECT_EQ(trace::HexText(sink.events[2].bytes), "05 10 01 aa bb"); // queued
    EXPECT_EQ(trace::HexText(sink.events[3].bytes), "04 10 81 01");    // delivered
}

TEST(TraceReader, StatsAccountForEveryLine) {
    Collector sink;
    trace::Reader reader(sink);
    // The added stray batch line carries a length byte of 9 with one byte, so it joins "garbage"
    // as a not-trace line.
    std::istringstream in(Lines(kDriverSession) + "garbage\r\n0000002000   (01) --> 09\r\n");
    reader.ReadStream(in);
    const auto& s = reader.Stats();
    // 20 session lines, the last one blank, plus 2 added lines give 22.
    EXPECT_EQ(s.lines, kDriverSession.size() + 2);
    EXPECT_EQ(s.headerLines, 1u);
    EXPECT_EQ(s.continuationLines, 1u);
    EXPECT_EQ(s.blankLines, 1u);
    EXPECT_EQ(s.notTraceLines, 2u);
    EXPECT_EQ(s.stampedLines + s.headerLines + s.continuationLines + s.blankLines +
                  s.notTraceLines + s.overLongLines + s.truncatedLines,
              s.lines);
    // Four host-to-device and two device-to-host records, matching the directions listed in
    // DriverSessionYieldsEachRecordOnceInOrder.
    EXPECT_EQ(s.records[0], 4u);
    EXPECT_EQ(s.records[1], 2u);
}

TEST(TraceReader, LineEndsAndChunkingDoNotChangeTheResult) {
    const Collector crlf = Read(Lines(kDriverSession, "\r\n"));
    const Collector lf = Read(Lines(kDriverSession, "\n"));
    EXPECT_EQ(crlf.order, lf.order);

    // Fed one byte at a time, as a slow pipe would.
    Collector bytewise;
    trace::Reader reader(bytewise);
    const std::string text = Lines(kDriverSession);
    // Each feed is one byte, so every line and every CRLF pair is split across calls.
    for (char c : text)
        reader.Feed(std::string_view(&c, 1));
    // Without EndFile the last buffered line would not be handled.
    reader.EndFile();
    ASSERT_EQ(bytewise.order, crlf.order);
    for (std::size_t i = 0; i < crlf.records.size(); ++i)
        EXPECT_EQ(bytewise.records[i].bytes, crlf.records[i].bytes);
}

TEST(TraceReader, MalformedLinesAreReportedWithTheirNumbersAndNeverRecords) {
    const std::vector<std::string> cases = {
        "123 short stamp",
        "00000010000 eleven digits",
        "9999999999 over the 32-bit counter",
        "0000000001   (01) --> 04 10 01", // length byte says 4, three bytes
        "0000000001   (01) --> 03 10 0",  // cut inside a byte
        "0000000001   (01) --> 03 1g 01", // not hex
        "0000000001   () --> 03 10 01",   // no number
        "0000000001   (01) ==> 03 10 01", // unknown arrow
        "0000000001 tx: zz",
        "0000000001 rx:",
        "0000000001 > 03 1 <",
        std::string("0000000001 bin\0ary", 17),
        "\x01\x02\xff\xfe",
        "not a trace line",
    };
    std::vector<std::string> lines = {"0000000000 first"};
    lines.insert(lines.end(), cases.begin(), cases.end());
    const Collector sink = Read(Lines(lines));
    EXPECT_TRUE(sink.records.empty());
    ASSERT_EQ(sink.events.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i]);
        EXPECT_EQ(sink.events[i].kind, EventKind::NotTraceLine);
        EXPECT_EQ(sink.events[i].origin.line, i + 2);
    }
}

TEST(TraceReader, TruncatedLastLineIsReportedNotTakenAsARecord) {
    // A last line without any line end, or ending in a lone CR, is truncated; the complete batch
    // line before it still yields its record.
    for (const std::string end : {"", "\r"}) {
        SCOPED_TRACE(end.size());
        const Collector sink =
            Read("0000000001 TX:\r\n0000000001   (01) --> 03 10 01\r\n0000000002   (02) --> 03 10" +
                 end);
        ASSERT_EQ(sink.records.size(), 1u);
        ASSERT_EQ(sink.events.size(), 1u);
        EXPECT_EQ(sink.events[0].kind, EventKind::TruncatedLine);
        EXPECT_EQ(sink.events[0].origin.line, 3u);
    }
}

TEST(TraceReader, OverLongLineIsSkippedAndTheNextLineStillRead) {
    // 5011 characters against a limit of 1000.
    const std::string huge = "0000000001 " + std::string(5000, 'x');
    const Collector sink =
        Read("0000000001 TX:\n" + huge + "\n0000000002   (01) --> 03 10 01\n" + huge, 1000);
    ASSERT_EQ(sink.records.size(), 1u);
    EXPECT_EQ(sink.records[0].origin.line, 3u);
    ASSERT_EQ(sink.Kinds(), (std::vector{EventKind::LineTooLong, EventKind::TruncatedLine}));
    EXPECT_EQ(sink.events[0].origin.line, 2u);
    EXPECT_EQ(sink.events[1].origin.line, 4u);
}

TEST(TraceReader, WrappedTickCounterKeepsTimeGoingForward) {
    const Collector sink = Read(Lines({
        "4294967000 RX:",
        "4294967000   (00) <-- 03 10 01",
        "4294966990 threads stamp out of order by a little",
        "0000000100 RX:",
        "0000000100   (00) <-- 03 10 02",
    }));
    ASSERT_EQ(sink.records.size(), 2u);
    EXPECT_EQ(sink.records[0].time, 4294967000u);
    EXPECT_EQ(sink.records[1].tick, 100u);
    // After the wrap, time is 2^32 + 100 = 4294967396, while tick keeps the raw 100.
    EXPECT_EQ(sink.records[1].time, (std::uint64_t{1} << 32) + 100);
    ASSERT_EQ(sink.Kinds(), std::vector{EventKind::TickWrapped});
    EXPECT_EQ(sink.events[0].origin.line, 4u);
}

TEST(TraceReader, OpenOutcomes) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::vector<EventKind> kinds;
    };
    const std::vector<Case> cases = {
        {"no device",
         {"0000000001 +++++ DriverOpen", "0000000002 ----- Open device failed",
          "0000000003 ----- DriverClose"},
         {EventKind::Open, EventKind::OpenFailed, EventKind::Close}},
        {"closed inside the open",
         {"0000000001 +++++ DriverOpen", "0000000002 FW name:'x' -> refused:'y'",
          "0000000003 +++++ DriverClose", "0000000004 ----- DriverClose"},
         {EventKind::Open, EventKind::OpenFailed, EventKind::Close}},
        {"channel set-up failed",
         {"0000000001 +++++ DriverOpen", "0000000002 ##### DLL Version 1",
          "0000000003 ##### SetupFlowControl() failed!!!"},
         {EventKind::Open, EventKind::OpenSucceeded, EventKind::OpenFailed}},
        {"firmware download failed",
         {"0000000001 +++++ DriverOpen", "0000000002 +++++ Firmware Download",
          "0000000003  ----- Firmware download error: no answer",
          "0000000004 ----- Firmware downloaded address range: 0xffffffff..0x00000000"},
         {EventKind::Open, EventKind::FirmwareDownload, EventKind::FirmwareFailed,
          EventKind::FirmwareDone}},
        {"update tool device in use",
         {"0000000001 ...open...", "0000000001 ...open interface...",
          "0000000002 !!! open failed: the device is in use by another program"},
         {EventKind::Open, EventKind::OpenFailed}},
        {"update tool opened",
         {"0000000001 ...open...", "0000000002 tx: 04 00 00 fc", "0000000003 rx: 16 00",
          "0000000004 ...close interface..."},
         {EventKind::Open, EventKind::OpenSucceeded, EventKind::Close}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the event kinds are compared. The update-tool cases show an answered "rx:" as an
        // open success and an in-use message as an open failure.
        EXPECT_EQ(Read(Lines(c.lines)).Kinds(), c.kinds);
    }
}

TEST(TraceReader, AnomalyLinesBecomeEvents) {
    const std::vector<std::pair<std::string, EventKind>> cases = {
        {"-- Len=0x2, <=2, firmware bug !!!", EventKind::ShortRecord},
        {"!!! Buffer full, wait on TnRdObject.....!!!", EventKind::BufferFull},
        {"### device removed - generate global error object!!!", EventKind::DeviceRemoved},
        {"RxThread 1 device removed", EventKind::DeviceRemoved},
        {"RxThread 2 device removed", EventKind::DeviceRemoved},
        {"### device removed !!!", EventKind::DeviceRemoved},
        {"DriverClose - EndRxThread timeout", EventKind::RxThreadTimeout},
    };
    for (const auto& [text, kind] : cases) {
        SCOPED_TRACE(text);
        const Collector sink = Read("0000000007 " + text + "\r\n");
        ASSERT_EQ(sink.Kinds(), std::vector{kind});
        // The event takes its tick from the line's stamp.
        EXPECT_EQ(sink.events[0].tick, 7u);
        EXPECT_TRUE(trace::IsAnomaly(kind));
    }
}

TEST(TraceReader, UpdateToolFramesAreRecordsWithoutGroups) {
    const Collector sink = Read(Lines({
        "0000000001 ...open...",
        "0000000002 tx: 04 00 00 fc",
        "0000000003 error - tx: 05 01 02 03 04",
        "0000000004 rx: 16 00 01 fe",
    }));
    ASSERT_EQ(sink.records.size(), 3u);
    EXPECT_EQ(sink.records[0].source, RecordSource::Frame);
    EXPECT_FALSE(sink.records[0].IsObject());
    EXPECT_FALSE(sink.records[0].shortWrite);
    // The "error - tx:" prefix keeps the line a host frame but marks it as a short write.
    EXPECT_TRUE(sink.records[1].shortWrite);
    EXPECT_EQ(sink.records[2].direction, Direction::DeviceToHost);
    EXPECT_EQ(trace::HexText(sink.records[2].bytes), "16 00 01 fe");
}

TEST(TraceReader, BackupThenCurrentFileContinueOneHistory) {
    Collector sink;
    trace::Reader reader(sink);
    std::istringstream backup(
        Lines({"0000000010 +++++ DriverOpen", "0000000010 ##### DLL Version 1",
               "0000000011 TX:", "0000000011   (01) --> 03 10 01"}));
    std::istringstream current(Lines(
        {"0000000020 TX:", "0000000020   (01) --> 03 10 02", "0000000030 ----- DriverClose"}));
    reader.ReadStream(backup);
    reader.ReadStream(current);
    ASSERT_EQ(sink.records.size(), 2u);
    // Streams are numbered in the order read, starting at 0. Line numbers restart with each
    // stream.
    EXPECT_EQ(sink.records[0].origin.file, 0u);
    EXPECT_EQ(sink.records[1].origin.file, 1u);
    EXPECT_EQ(sink.records[1].origin.line, 2u);
    // The TX batch counter carries on across streams, so the current file's first batch is 2.
    EXPECT_EQ(sink.records[1].batch, 2u);
    // The backup's open and the current file's close are delivered as one session.
    EXPECT_EQ(sink.Kinds(),
              (std::vector{EventKind::Open, EventKind::OpenSucceeded, EventKind::Close}));
}

} // namespace
