// Reads the trace files that trace.h writes (the driver's DebugLog.txt and backup.log, the
// update tool's debug.log) back into typed records and events, streaming, for the trace tool
// and the replaying virtual device. Standard library only: it is linked without the rest of
// devlink.
//
// Which lines are the records (so that no record is counted twice):
// - Driver, host to device: the batch lines "%010lu   (NN) --> bytes" under a "TX:" line;
//   they are what the transmit thread handed to the device. The stamped "tx:" line that
//   TNWROBJECT writes for the same record when it queues it is an event (Queued), not a
//   record. A "tx:"/"error - tx:" line that follows a "Send" line is a frame the driver
//   wrote to the device itself (the GetHwSwInfo request, the channel stop): a record of
//   source Frame.
// - Driver, device to host: the batch lines "(NN) <-- bytes" under an "RX:" line; the
//   "> bytes <" line that TNRDOBJECT writes when the host takes the record is an event
//   (Delivered). Debug counter records (group 0xFF, 0x80..0x82) leave "DEBUG" lines only and
//   are not records here.
// - Update tool (no "+++++ DriverOpen" in the session): every "tx:"/"error - tx:" line is a
//   frame written to the device, every "rx:" line the bytes of one read.
//
// A session starts at "+++++ DriverOpen" (driver) or "...open..." (update tool) and ends at
// "----- DriverClose" or "...close interface..."; it may continue from backup.log into
// DebugLog.txt when both are read in that order into one Reader.
//
// Untrusted input: LF or CRLF, lines over the limit are skipped without being kept whole, a
// last line without its line end is reported and not taken as a record, any other line that
// is not a trace line is reported with its number. Nothing here throws on input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace trace {

enum class Direction { HostToDevice, DeviceToHost };

enum class RecordSource {
    Batch, // "-->" / "<--" lines of the driver's transmit and receive batches
    Frame, // "tx:" / "error - tx:" / "rx:" lines of a direct device write or read
};

// Where a line came from: the index of the file (in the order read) and its line number
// (from 1).
struct SourceLine {
    std::size_t file = 0;
    std::uint64_t line = 0;
};

struct Record {
    Direction direction = Direction::HostToDevice;
    RecordSource source = RecordSource::Batch;
    std::uint32_t tick = 0;  // the stamp as written
    std::uint64_t time = 0;  // the stamp with wraps of the 32-bit counter undone
    std::uint64_t batch = 0; // number of the batch in its direction, from 1; 0 for frames
    int position = 0;        // number written in the line ("(NN)"); 0 for frames
    bool shortWrite = false; // "error - tx:": not all bytes reached the device
    std::vector<std::uint8_t> bytes;
    SourceLine origin;

    // An object record: length byte, group, identifier (batch lines only; a frame of the
    // update tool uses another layout).
    bool IsObject() const { return source == RecordSource::Batch && bytes.size() >= 3; }
    std::uint8_t Group() const { return bytes.size() > 1 ? bytes[1] : 0; }
    std::uint8_t Identifier() const { return bytes.size() > 2 ? bytes[2] : 0; }
};

enum class EventKind {
    Open,             // "+++++ DriverOpen" or "...open..."
    OpenSucceeded,    // "##### DLL Version ..." (or its failure line) after an open
    OpenFailed,       // a failed step of the open procedure; text says which
    Close,            // "----- DriverClose" or "...close interface..."
    FirmwareDownload, // a firmware download starts
    FirmwareDone,     // the download's address range line or its success line
    FirmwareFailed,   // the download's error line
    Queued,           // driver: "tx:" of a record the host queued (its batch line is the record)
    Delivered,        // driver: "> ... <" of a record the host took
    ShortRecord,      // "-- Len=..., <=2, firmware bug !!!"
    BufferFull,       // "!!! Buffer full, wait on TnRdObject.....!!!"
    DeviceRemoved,    // any of the removal lines
    RxThreadTimeout,  // "DriverClose - EndRxThread timeout"
    TickWrapped,      // the stamp went back by more than half the counter's range
    NotTraceLine,     // a line that is none of the forms the writer produces
    LineTooLong,      // over the reader's limit; skipped
    TruncatedLine,    // the last line of a file without its line end
};

const char* EventKindName(EventKind kind);
// Events that a person reading a trace should look at.
bool IsAnomaly(EventKind kind);

struct Event {
    EventKind kind = EventKind::NotTraceLine;
    bool hasTick = false;
    std::uint32_t tick = 0;
    std::uint64_t time = 0;
    std::string text;                // the line's text behind the stamp, cut to 200 characters
    std::vector<std::uint8_t> bytes; // Queued and Delivered: the record
    SourceLine origin;
};

struct ReaderStats {
    std::uint64_t lines = 0;             // every line, skipped ones included
    std::uint64_t stampedLines = 0;      // lines that begin with a stamp
    std::uint64_t continuationLines = 0; // unstamped lines that begin with a blank
    std::uint64_t blankLines = 0;
    std::uint64_t headerLines = 0; // the driver's unstamped "name -- build date" line
    std::uint64_t notTraceLines = 0;
    std::uint64_t overLongLines = 0;
    std::uint64_t truncatedLines = 0;
    std::uint64_t records[2] = {0, 0}; // by Direction
};

class ReaderSink {
public:
    virtual ~ReaderSink() = default;
    virtual void OnRecord(const Record& record) = 0;
    virtual void OnEvent(const Event& event) = 0;
};

class Reader {
public:
    // Longest line kept: a batch line of a 255-byte record is under 800 characters, an
    // update tool read of 4096 bytes about 12300.
    static constexpr std::size_t kDefaultMaxLine = 64 * 1024;

    explicit Reader(ReaderSink& sink, std::size_t maxLine = kDefaultMaxLine);

    // Line numbers start again; sessions, batches and the tick wrap carry over, so
    // backup.log and DebugLog.txt read in that order make one history.
    void BeginFile();
    void Feed(std::string_view chunk);
    // Ends the current file: a last line without line end is reported as truncated.
    void EndFile();
    // BeginFile, the whole stream in chunks, EndFile. False when the stream failed.
    bool ReadStream(std::istream& in);

    const ReaderStats& Stats() const { return m_stats; }
    std::size_t FileIndex() const { return m_file; }

private:
    void Line(std::string_view line);
    void StampedLine(std::uint32_t tick, std::string_view text);
    void Emit(EventKind kind, std::string_view text, bool stamped,
              std::vector<std::uint8_t> bytes = {});
    bool BytesRecord(Direction direction, RecordSource source, int position, bool shortWrite,
                     std::string_view hex);
    std::uint64_t Unwrap(std::uint32_t tick);

    ReaderSink& m_sink;
    std::size_t m_maxLine;
    std::string m_pending; // the line being assembled
    bool m_overLong = false;
    bool m_started = false;
    std::size_t m_file = 0;
    std::uint64_t m_line = 0;
    ReaderStats m_stats;

    // State across lines.
    std::uint32_t m_tick = 0;
    std::uint64_t m_time = 0;
    std::uint64_t m_epoch = 0;
    bool m_haveTick = false;
    bool m_driverSession = false;
    bool m_opening = false; // between an open and its outcome
    bool m_sendPending = false;
    std::uint64_t m_batch[2] = {0, 0};
};

// Reads the files in order into one Reader. False with `error` set when a file cannot be
// opened or read; what was read before stays delivered.
bool ReadFiles(const std::vector<std::string>& paths, ReaderSink& sink, ReaderStats& stats,
               std::string& error);

// "%02x" bytes separated by blanks, as the trace writes them.
std::string HexText(const std::vector<std::uint8_t>& bytes);

} // namespace trace
