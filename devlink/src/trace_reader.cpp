// The trace reader: one pass over the lines, a little state between them (the session, the
// batch numbers, the last stamp, a pending "Send").
#include "devlink/trace_reader.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <istream>

namespace trace {

namespace {

// Matches the writer's "%010lu" stamp: a stamped line starts with exactly ten digits, followed by
// nothing or by one blank.
constexpr std::size_t kStampDigits = 10;
constexpr std::size_t kMaxEventText = 200;
// Stamps are 32-bit tick counts, so a stamp of ten digits at or above this value is not taken as a
// stamp, and Unwrap adds multiples of it to keep time rising across a wrap.
constexpr std::uint64_t kTickRange = std::uint64_t{1} << 32;

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// " xx" repeated, nothing else; at least one byte.
bool ParseHex(std::string_view text, std::vector<std::uint8_t>& out) {
    // Each byte takes three characters, a blank and two hex digits, so " 0a ff" gives {0x0a,
    // 0xff}. Empty text or a length that is not a multiple of three is rejected, which also keeps
    // at + 2 inside the text.
    out.clear();
    if (text.empty() || text.size() % 3 != 0)
        return false;
    out.reserve(text.size() / 3);
    for (std::size_t at = 0; at < text.size(); at += 3) {
        const int high = HexDigit(text[at + 1]);
        const int low = HexDigit(text[at + 2]);
        if (text[at] != ' ' || high < 0 || low < 0)
            return false;
        out.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return true;
}

// Control characters other than tab do not occur in what the writer writes.
bool IsText(std::string_view line) {
    // Runs after the trailing '\r' was stripped, so a '\r' still in the line, or any other control
    // byte, marks it as not written by the tracer.
    for (char c : line) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7F)
            return false;
    }
    return true;
}

struct Marker {
    std::string_view prefix;
    EventKind kind;
};

// Lines that are events by their beginning. The open, close and record lines are handled
// before these because they change the reader's state.
constexpr std::array kMarkers{
    Marker{"+++++ Firmware Download", EventKind::FirmwareDownload},
    Marker{"--- download '", EventKind::FirmwareDownload},
    Marker{"+++++ start firmware download", EventKind::FirmwareDownload},
    Marker{"----- Firmware downloaded address range", EventKind::FirmwareDone},
    Marker{"----- downloaded address range", EventKind::FirmwareDone},
    Marker{"----- firmware download finished", EventKind::FirmwareDone},
    Marker{" ----- Firmware download error: ", EventKind::FirmwareFailed},
    Marker{"---- download - no answer", EventKind::FirmwareFailed},
    Marker{"----- firmware download failed", EventKind::FirmwareFailed},
    Marker{"Load installer failed", EventKind::FirmwareFailed},
    Marker{"----- Open device failed", EventKind::OpenFailed},
    Marker{"##### Driver not opened!!!", EventKind::OpenFailed},
    Marker{"!!! open failed", EventKind::OpenFailed},
    Marker{"-- Len=", EventKind::ShortRecord},
    Marker{"!!! Buffer full", EventKind::BufferFull},
    Marker{"### device removed", EventKind::DeviceRemoved},
    Marker{"RxThread 1 device removed", EventKind::DeviceRemoved},
    Marker{"RxThread 2 device removed", EventKind::DeviceRemoved},
    Marker{"DriverClose - EndRxThread timeout", EventKind::RxThreadTimeout},
};

} // namespace

// Values outside the enumeration fall through the switch to "unknown".
const char* EventKindName(EventKind kind) {
    switch (kind) {
    case EventKind::Open:
        return "open";
    case EventKind::OpenSucceeded:
        return "open-succeeded";
    case EventKind::OpenFailed:
        return "open-failed";
    case EventKind::Close:
        return "close";
    case EventKind::FirmwareDownload:
        return "firmware-download";
    case EventKind::FirmwareDone:
        return "firmware-done";
    case EventKind::FirmwareFailed:
        return "firmware-failed";
    case EventKind::Queued:
        return "queued";
    case EventKind::Delivered:
        return "delivered";
    case EventKind::ShortRecord:
        return "short-record";
    case EventKind::BufferFull:
        return "buffer-full";
    case EventKind::DeviceRemoved:
        return "device-removed";
    case EventKind::RxThreadTimeout:
        return "rx-thread-timeout";
    case EventKind::TickWrapped:
        return "tick-wrapped";
    case EventKind::NotTraceLine:
        return "not-trace-line";
    case EventKind::LineTooLong:
        return "line-too-long";
    case EventKind::TruncatedLine:
        return "truncated-line";
    }
    return "unknown";
}

// Anomalies are the failure events plus the reader's own findings (wrapped tick, foreign,
// over-long or truncated lines); open, close, firmware progress, queued and delivered are not.
bool IsAnomaly(EventKind kind) {
    switch (kind) {
    case EventKind::OpenFailed:
    case EventKind::FirmwareFailed:
    case EventKind::ShortRecord:
    case EventKind::BufferFull:
    case EventKind::DeviceRemoved:
    case EventKind::RxThreadTimeout:
    case EventKind::TickWrapped:
    case EventKind::NotTraceLine:
    case EventKind::LineTooLong:
    case EventKind::TruncatedLine:
        return true;
    default:
        return false;
    }
}

// Joins bytes with single blanks and no leading blank, so {0x0a, 0xff} gives "0a ff". This is not
// the " xx" form that ParseHex reads.
std::string HexText(const std::vector<std::uint8_t>& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 3);
    for (std::uint8_t b : bytes) {
        if (!text.empty())
            text += ' ';
        text += kDigits[b >> 4];
        text += kDigits[b & 0x0F];
    }
    return text;
}

Reader::Reader(ReaderSink& sink, std::size_t maxLine) : m_sink(sink), m_maxLine(maxLine) {}

// The file index advances for each file after the first. The line number restarts and any partial
// line left from the previous stream is dropped.
void Reader::BeginFile() {
    if (m_started)
        ++m_file;
    m_started = true;
    m_line = 0;
    m_pending.clear();
    m_overLong = false;
}

// Chunks may split a line anywhere; m_pending carries the unfinished part to the next call. With
// m_maxLine 8, pending "abcde" and piece "fghi" make 9, so the line turns over-long and is
// reported without its text when its newline arrives.
void Reader::Feed(std::string_view chunk) {
    if (!m_started)
        BeginFile();
    while (!chunk.empty()) {
        const auto end = chunk.find('\n');
        const std::string_view piece = chunk.substr(0, end);
        // Past the limit the line is only counted, never kept.
        if (!m_overLong) {
            if (m_pending.size() + piece.size() > m_maxLine) {
                m_overLong = true;
                m_pending.clear();
            } else {
                m_pending.append(piece);
            }
        }
        if (end == std::string_view::npos)
            return;
        chunk.remove_prefix(end + 1);
        ++m_line;
        ++m_stats.lines;
        if (m_overLong) {
            ++m_stats.overLongLines;
            Emit(EventKind::LineTooLong, "", false);
        } else {
            std::string_view line = m_pending;
            // Undoes the writer's "\r\n"; only one '\r' is removed.
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            Line(line);
        }
        m_pending.clear();
        m_overLong = false;
    }
}

void Reader::EndFile() {
    // A last line without a newline, over-long or not, counts as truncated and is reported with
    // whatever text was kept.
    if (!m_pending.empty() || m_overLong) {
        ++m_line;
        ++m_stats.lines;
        ++m_stats.truncatedLines;
        Emit(EventKind::TruncatedLine, m_pending, false);
    }
    m_pending.clear();
    m_overLong = false;
}

// Reads 64 KiB blocks; the final short read sets eof and fail but still hands over its gcount
// bytes. The result is true only when the stream stopped at end of file without a bad bit.
bool Reader::ReadStream(std::istream& in) {
    BeginFile();
    std::vector<char> buffer(64 * 1024);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = in.gcount();
        if (got > 0)
            Feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    }
    EndFile();
    return in.eof() && !in.bad();
}

std::uint64_t Reader::Unwrap(std::uint32_t tick) {
    // A step back of more than half the range counts as a wrap. Last tick 4294967000, new tick
    // 200: the difference 4294966800 exceeds 2147483648, so the epoch grows by 2^32 and time
    // becomes 4294967496. A small step back, 1000 to 900, is kept and time goes backwards.
    if (m_haveTick && tick < m_tick && m_tick - tick > kTickRange / 2) {
        m_epoch += kTickRange;
        m_tick = tick;
        m_time = m_epoch + tick;
        // m_tick and m_time are set first so the wrap event carries the new line's time.
        Emit(EventKind::TickWrapped, "", true);
    }
    m_haveTick = true;
    m_tick = tick;
    m_time = m_epoch + tick;
    return m_time;
}

void Reader::Emit(EventKind kind, std::string_view text, bool stamped,
                  std::vector<std::uint8_t> bytes) {
    Event event;
    event.kind = kind;
    event.hasTick = stamped;
    // Unstamped events get zero tick and time instead of the last stamp seen.
    event.tick = stamped ? m_tick : 0;
    event.time = stamped ? m_time : 0;
    // Event text is capped at 200 characters.
    event.text.assign(text.substr(0, kMaxEventText));
    event.bytes = std::move(bytes);
    event.origin = {m_file, m_line};
    // Counting here covers every path that reports a foreign line, including the stamped ones from
    // StampedLine.
    if (kind == EventKind::NotTraceLine)
        ++m_stats.notTraceLines;
    m_sink.OnEvent(event);
}

void Reader::Line(std::string_view line) {
    // Checks run in a fixed order: blank, non-text, continuation, stamp, header. A continuation
    // line starts with a blank and is only counted.
    if (line.empty()) {
        ++m_stats.blankLines;
        return;
    }
    if (!IsText(line)) {
        Emit(EventKind::NotTraceLine, "", false);
        return;
    }
    if (line.front() == ' ') {
        ++m_stats.continuationLines;
        return;
    }
    bool stamped =
        line.size() >= kStampDigits && (line.size() == kStampDigits || line[kStampDigits] == ' ');
    std::uint64_t value = 0;
    for (std::size_t i = 0; stamped && i < kStampDigits; ++i) {
        stamped = IsDigit(line[i]);
        value = value * 10 + static_cast<unsigned>(line[i] - '0');
    }
    // A ten-digit value at or above 2^32 is not a stamp, so such a line falls through to the
    // header check.
    if (stamped && value < kTickRange) {
        const std::string_view text =
            line.size() > kStampDigits ? line.substr(kStampDigits + 1) : std::string_view{};
        // Each line falls in one class: a stamped line found malformed is only "not a trace line".
        const std::uint64_t malformed = m_stats.notTraceLines;
        StampedLine(static_cast<std::uint32_t>(value), text);
        if (m_stats.notTraceLines == malformed)
            ++m_stats.stampedLines;
        return;
    }
    // The driver's first line: library name, " -- ", build date.
    if (m_line == 1 && line.find(" -- ") != std::string_view::npos) {
        ++m_stats.headerLines;
        return;
    }
    Emit(EventKind::NotTraceLine, line, false);
}

bool Reader::BytesRecord(Direction direction, RecordSource source, int position, bool shortWrite,
                         std::string_view hex) {
    Record record;
    if (!ParseHex(hex, record.bytes))
        return false;
    // A batch line carries exactly the record its length byte describes.
    if (source == RecordSource::Batch && record.bytes.front() != record.bytes.size())
        return false;
    const auto d = static_cast<std::size_t>(direction);
    record.direction = direction;
    record.source = source;
    record.tick = m_tick;
    record.time = m_time;
    // Records take the tick and time that StampedLine set through Unwrap, and batch records also
    // take the current batch number of their direction.
    record.batch = source == RecordSource::Batch ? m_batch[d] : 0;
    record.position = position;
    record.shortWrite = shortWrite;
    record.origin = {m_file, m_line};
    ++m_stats.records[d];
    m_sink.OnRecord(record);
    return true;
}

void Reader::StampedLine(std::uint32_t tick, std::string_view text) {
    // Must run first so every event and record from this line carries its time.
    Unwrap(tick);
    const auto bad = [&] { Emit(EventKind::NotTraceLine, text, true); };

    // "   (NN) --> bytes": the stamp's blank and two more, the number, the arrow.
    if (StartsWith(text, "  (")) {
        // The writer puts three blanks after the stamp and the split consumed one. Up to six
        // digits are read; for "  (07) --> 03 01 02", rest.substr(5) keeps the blank before "03"
        // that ParseHex requires.
        std::size_t at = 3;
        int number = 0;
        while (at < text.size() && IsDigit(text[at]) && at < 9)
            number = number * 10 + (text[at++] - '0');
        const std::string_view rest = text.substr(at);
        const bool digits = at > 3;
        if (digits && StartsWith(rest, ") --> ")) {
            if (!BytesRecord(Direction::HostToDevice, RecordSource::Batch, number, false,
                             rest.substr(5)))
                bad();
        } else if (digits && StartsWith(rest, ") <-- ")) {
            if (!BytesRecord(Direction::DeviceToHost, RecordSource::Batch, number, false,
                             rest.substr(5)))
                bad();
        } else {
            bad();
        }
        return;
    }
    // "TX:" and "RX:" open a new batch for their direction; later "(NN)" lines belong to it.
    if (text == "TX:") {
        ++m_batch[0];
        return;
    }
    if (text == "RX:") {
        ++m_batch[1];
        return;
    }
    const bool whole = StartsWith(text, "tx:");
    if (whole || StartsWith(text, "error - tx:")) {
        const std::string_view hex = text.substr(whole ? 3 : 11);
        // In a driver session a write is a frame only right after "Send"; otherwise it is only
        // queued. Any tx line clears the pending "Send", so one "Send" covers one write.
        const bool frame = !m_driverSession || m_sendPending;
        m_sendPending = false;
        if (frame) {
            if (!BytesRecord(Direction::HostToDevice, RecordSource::Frame, 0, !whole, hex))
                bad();
            else if (m_opening && !m_driverSession) {
                // The update tool's first write tells that its open went through.
                m_opening = false;
                Emit(EventKind::OpenSucceeded, text, true);
            }
            return;
        }
        std::vector<std::uint8_t> bytes;
        if (!ParseHex(hex, bytes))
            bad();
        else
            Emit(EventKind::Queued, text, true, std::move(bytes));
        return;
    }
    if (StartsWith(text, "rx:")) {
        if (!BytesRecord(Direction::DeviceToHost, RecordSource::Frame, 0, false, text.substr(3)))
            bad();
        return;
    }
    // For "> 0a ff <" (size 9) the slice is substr(1, 6), " 0a ff", which keeps the leading blank.
    if (StartsWith(text, "> ") && text.size() > 4 && text.substr(text.size() - 2) == " <") {
        std::vector<std::uint8_t> bytes;
        if (!ParseHex(text.substr(1, text.size() - 3), bytes))
            bad();
        else
            Emit(EventKind::Delivered, text, true, std::move(bytes));
        return;
    }
    if (text == "Send") {
        m_sendPending = true;
        return;
    }
    if (text == "+++++ DriverOpen" || text == "...open...") {
        // "+++++ DriverOpen" starts a driver session, "...open..." an update-tool one; both start
        // an open that is pending until it succeeds or fails.
        m_driverSession = text == "+++++ DriverOpen";
        m_opening = true;
        m_sendPending = false;
        Emit(EventKind::Open, text, true);
        return;
    }
    if (StartsWith(text, "##### DLL Version") ||
        StartsWith(text, "##### Couldn't read DLL Version")) {
        // Only the first version line after an open marks it as succeeded.
        if (m_opening) {
            m_opening = false;
            Emit(EventKind::OpenSucceeded, text, true);
        }
        return;
    }
    // The channel's set-up steps fail after the device was opened.
    if (StartsWith(text, "##### ") && text.size() > 9 &&
        text.substr(text.size() - 9) == "failed!!!") {
        m_opening = false;
        Emit(EventKind::OpenFailed, text, true);
        return;
    }
    if (StartsWith(text, "----- DriverClose") || text == "...close interface...") {
        // A close inside the open procedure is how a failed open ends.
        if (m_opening && m_driverSession)
            Emit(EventKind::OpenFailed, "closed before the open completed", true);
        m_opening = false;
        m_sendPending = false;
        Emit(EventKind::Close, text, true);
        return;
    }
    // Table order decides, and the first matching prefix wins. A stamped line that matches nothing
    // produces no event but still counts as stamped.
    for (const Marker& marker : kMarkers) {
        if (StartsWith(text, marker.prefix)) {
            if (marker.kind == EventKind::OpenFailed)
                m_opening = false;
            Emit(marker.kind, text, true);
            return;
        }
    }
}

bool ReadFiles(const std::vector<std::string>& paths, ReaderSink& sink, ReaderStats& stats,
               std::string& error) {
    // One reader serves all files, so the session, batch numbers and tick epoch carry over from
    // one file to the next.
    Reader reader(sink);
    bool ok = true;
    for (const std::string& path : paths) {
        std::ifstream in(path, std::ios::binary);
        // Stops at the first file that cannot be opened or read; later files are not read.
        if (!in) {
            error = "cannot open " + path + ": " + std::strerror(errno);
            ok = false;
            break;
        }
        if (!reader.ReadStream(in)) {
            error = "cannot read " + path;
            ok = false;
            break;
        }
    }
    // Stats are copied even on failure, covering the files read so far.
    stats = reader.Stats();
    return ok;
}

} // namespace trace
