// velarv-host: a small host for TnVelaRV. It loads the library by path and its three exports
// by name, gives it an auto-reset event, writes the records given on the command line and
// prints every record it reads back, optionally with a line that says what it is.
#include "hex_text.h"
#include "program_version.h"
#include "tnvelarv/tnobject.h"

#include "os/event.h"
#include "os/library.h"
#include "os/module.h"
#include "os/time.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Only these two nonzero statuses exist; main returns 0 after the exchange even when writes or
// reads reported nonzero results.
constexpr int kExitUsage = 1;
constexpr int kExitLoad = 2;

// The single %s is filled with VELARV_DRIVER_FILE, and the text describes the lines printed by
// CHost::Write, CHost::Drain and the final line of main.
void PrintHelp() {
    std::printf(
        "Usage: velarv-host [OPTION]... RECORD|@ACTION...\n"
        "\n"
        "Loads the TnVelaRV driver library the way the Tarnic host program does, sets an\n"
        "event with TNSETEVENT, writes each RECORD with TNWROBJECT and reads back with\n"
        "TNRDOBJECT every record the driver offers.\n"
        "\n"
        "  RECORD       one object record in hexadecimal, its length byte first, e.g. 030005\n"
        "               (an unknown driver-group identifier). Bytes may be separated by\n"
        "               ':', '-', '.' or ',': 03:00:05. At most 255 bytes.\n"
        "  --lib PATH   the driver library (default: %s beside this program)\n"
        "  --wait MS    after the last record, keep reading until no record has come for\n"
        "               MS milliseconds (default 1000)\n"
        "  --settle MS  after each record, keep reading until no record has come for MS\n"
        "               milliseconds (default 0: only what is waiting at once)\n"
        "  --explain    print below each record what it means (driver records, the\n"
        "               simulator's K-line and CAN records, reports)\n"
        "  --no-event   give the driver no event (TNSETEVENT with null) and poll instead\n"
        "  @say:TEXT    print TEXT as a heading (between records)\n"
        "  @read:MS     read for MS milliseconds\n"
        "  @run:CMD     run the shell command CMD (for example to make the device report)\n"
        "  --help       this text\n"
        "  --version    print the program's name and version\n"
        "\n"
        "Output: one line per call, with the export's result code:\n"
        "  wr 0: 03 00 05                       TNWROBJECT and the record written\n"
        "  rd 0: 2f 02 ff 44 ... \"text\"         TNRDOBJECT and the record read (texts of\n"
        "                                       general error and open-result records)\n"
        "  rd 1                                 the last read: nothing (more) waiting\n"
        "A run of 8 or more zero bytes at the end of a record is shown as its count.\n"
        "Results: 0 done, 1 nothing waiting, 2 transmit ring full, 4 channel not open.\n"
        "\n"
        "Exit status: 0 after the exchange, 1 for a wrong command line, 2 when the library\n"
        "or one of its exports cannot be loaded.\n",
        VELARV_DRIVER_FILE);
}

std::string DefaultLibraryPath() {
    // The file name is appended directly to the module directory, with no separator added here.
    return os::ModuleDirectory() + VELARV_DRIVER_FILE;
}

// Hex pairs, optionally separated; nullopt when the text is not that or too long a record.
std::optional<Bytes> ParseRecord(std::string_view text) {
    auto bytes = tools::ParseHexBytes(text);
    // A failed parse passes through as nullopt, and so does a record longer than
    // TNOBJECT_MAX_LENGTH, so Write never copies more than that many bytes.
    if (bytes && bytes->size() > TNOBJECT_MAX_LENGTH)
        return std::nullopt;
    return bytes;
}

// A long run of zeros at the end (the padding of the driver's texts) is summed up.
void PrintBytes(const std::uint8_t* bytes, std::size_t length) {
    std::size_t shown = length;
    // Trailing zeros are counted first, then shown in full again if there are fewer than 8; with
    // 20 bytes whose last 10 are zero it prints 10 bytes and "... (10 zero bytes)", but with only
    // 5 trailing zeros it prints all 20.
    while (shown > 0 && bytes[shown - 1] == 0)
        --shown;
    if (length - shown < 8)
        shown = length;
    for (std::size_t i = 0; i < shown; ++i)
        std::printf(" %02x", bytes[i]);
    if (shown < length)
        std::printf(" ... (%u zero bytes)", static_cast<unsigned>(length - shown));
}

void PrintText(const std::uint8_t* bytes, std::size_t length) {
    std::printf(" \"");
    // Stops at the first zero byte or at `length`, whichever comes first; any byte outside
    // 0x20..0x7E, including those above 0x7F, is escaped from the unsigned byte as \xNN.
    for (std::size_t i = 0; i < length && bytes[i] != 0; ++i) {
        const char c = static_cast<char>(bytes[i]);
        if (c >= 0x20 && c < 0x7F)
            std::putchar(c);
        else
            std::printf("\\x%02x", bytes[i]);
    }
    std::printf("\"");
}

std::uint32_t Le32(const std::uint8_t* p) {
    // Little-endian: the bytes 01 02 03 04 give 0x04030201.
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::string HexList(const std::uint8_t* bytes, std::size_t length) {
    std::string text;
    char byte[4];
    for (std::size_t i = 0; i < length; ++i) {
        // Upper-case pairs separated by single spaces with none in front, so {0x0a, 0xff} gives
        // "0A FF"; the 4-byte buffer holds " XX" and its terminator.
        std::snprintf(byte, sizeof byte, i == 0 ? "%02X" : " %02X", bytes[i]);
        text += byte;
    }
    return text;
}

std::string Printable(const std::uint8_t* bytes, std::size_t length) {
    std::string text;
    // Unlike PrintText it stops at a zero byte and turns every unprintable byte into '?', so the
    // result fits inside one line of explanation.
    for (std::size_t i = 0; i < length && bytes[i] != 0; ++i)
        text += bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i]) : '?';
    return text;
}

// What a record means, in a few words; empty when there is nothing to say. `written`: the
// host wrote it (else it was read).
std::string Explain(const std::uint8_t* r, bool written) {
    // The length comes from the record's own first byte, not from how many bytes were given; below
    // 3 there is no group and identifier to look at.
    const std::size_t length = r[0];
    if (length < 3)
        return {};
    const std::uint8_t group = r[1];
    const std::uint8_t id = r[2];
    char text[320];
    // Starting empty makes every group and identifier pair not listed below return an empty
    // string, which the callers then skip; snprintf cuts longer texts at 319 characters.
    text[0] = '\0';
    if (group == 0x00 && id == 0x02) {
        std::snprintf(text, sizeof text, "open the channel to device index %u", r[3]);
    } else if (group == 0x00 && id == 0x03) {
        // An open-result record with no text is explained as the channel being open.
        const std::string reason = Printable(r + 3, length - 3);
        std::snprintf(text, sizeof text, "open result: %s",
                      reason.empty() ? "channel open (empty text)" : reason.c_str());
    } else if (group == 0x00 && id == 0x04) {
        std::snprintf(text, sizeof text, "close the channel");
    } else if (group == 0x00 && id == 0x06) {
        std::snprintf(text, sizeof text, "information request");
    } else if (group == 0x00 && id == 0x07 && length >= 68) {
        // Fixed offsets: device index at byte 8, two 8-byte fields at 9 and 18, and a 40-byte text
        // at 27..66, which the check for a length of at least 68 covers.
        std::snprintf(text, sizeof text, "information: device index %u, ids %s, family %s, %s",
                      r[8], Printable(r + 9, 8).c_str(), Printable(r + 18, 8).c_str(),
                      Printable(r + 27, 40).c_str());
    } else if (group == 0x02 && id == 0xFF) {
        std::snprintf(text, sizeof text, "general error: %s",
                      std::string(reinterpret_cast<const char*>(r + 3), length - 3).c_str());
    } else if (group == 0x03 && id == 0x1E) {
        std::snprintf(text, sizeof text, "flow-control setting");
    } else if (group == 0x03 && id == 0x1F && length >= 8) {
        // The delay is a little-endian 32-bit count of microseconds at bytes 4..7, hence the
        // minimum length of 8; the prefix marks the copy the host sends for the device to echo.
        std::snprintf(text, sizeof text, "%sCAN frame delay report: %lu us",
                      written ? "to the device, for its echo: " : "",
                      static_cast<unsigned long>(Le32(r + 4)));
    } else if (group == 0xF7 && id == 0x01 && length >= 4) {
        std::snprintf(text, sizeof text, "simulator echo mode %s", r[3] != 0 ? "on" : "off");
    } else if (group == 0xF0 && id == 0x2A && length >= 4) {
        // Every byte from offset 4 to the end of the record is listed.
        std::snprintf(text, sizeof text, "K-line request: %s", HexList(r + 4, length - 4).c_str());
    } else if (group == 0xF0 && id == 0x2B && length >= 10) {
        std::string bytes;
        // Byte 9 is the byte count, byte 8 an error flag, and each answer byte sits 3 bytes after
        // the last, starting at offset 12; with a count of 2 and a length of 16 it lists the bytes
        // at 12 and 15, and it stops early when the next one would pass the record length.
        for (unsigned i = 0; i < r[9] && 10 + 3 * i + 2 < length; ++i)
            bytes += HexList(r + 10 + 3 * i + 2, 1) + (i + 1 < r[9] ? " " : "");
        std::snprintf(text, sizeof text, "K-line answer from the vehicle: %s%s", bytes.c_str(),
                      r[8] != 0 ? " (receive error)" : "");
    } else if (group == 0xF1 && (id == 0x20 || id == 0x21) && length >= 9) {
        // The identifier is little-endian at bytes 4..7 and byte 8 is the data count, clamped to
        // what follows offset 9: length 12 with a count of 8 lists only 3 bytes.
        const std::size_t count = std::min<std::size_t>(r[8], length - 9);
        std::snprintf(text, sizeof text, "%s id 0x%03lX, data %s",
                      id == 0x20 ? "CAN frame to the vehicle:" : "CAN frame from the vehicle:",
                      static_cast<unsigned long>(Le32(r + 4)), HexList(r + 9, count).c_str());
    } else if (group == 0xFF && id == 0x00) {
        std::snprintf(text, sizeof text, "interface start");
    } else if (group == 0xFF && id >= 0x80 && id <= 0x82) {
        std::snprintf(text, sizeof text, "debug counters");
    }
    return text;
}

// Holds the loaded library and its three exports; Load must have returned true before any other
// method, since they call through those pointers.
class CHost {
public:
    bool Load(const std::string& path) {
        // On failure the library's own error text is printed, and main then returns kExitLoad.
        m_library = os::SharedLibrary::Load(path);
        if (!m_library.IsLoaded()) {
            std::fprintf(stderr, "velarv-host: cannot load %s: %s\n", path.c_str(),
                         m_library.Error().c_str());
            return false;
        }
        // All three exports are looked up by name and all are required; if one is missing, Load
        // fails even though the library stays loaded.
        m_read = reinterpret_cast<PFN_TNRDOBJECT>(m_library.Symbol("TNRDOBJECT"));
        m_setEvent = reinterpret_cast<PFN_TNSETEVENT>(m_library.Symbol("TNSETEVENT"));
        m_write = reinterpret_cast<PFN_TNWROBJECT>(m_library.Symbol("TNWROBJECT"));
        if (!m_read || !m_setEvent || !m_write) {
            std::fprintf(stderr, "velarv-host: %s lacks TNRDOBJECT, TNSETEVENT or TNWROBJECT\n",
                         path.c_str());
            return false;
        }
        return true;
    }

    // Hands the driver either the event's handle or null, the latter making the caller poll.
    void SetEvent(void* event) { m_setEvent(event); }
    void SetExplain(bool explain) { m_explain = explain; }

    void Write(const Bytes& bytes) {
        // The record is zero-filled first, so any bytes past those given on the command line are
        // zero.
        TNOBJECT record{};
        std::memcpy(&record, bytes.data(), bytes.size());
        const std::uint16_t result = m_write(&record);
        // The result is printed as returned; a nonzero result does not stop the run.
        std::printf("wr %u:", result);
        PrintBytes(bytes.data(), bytes.size());
        std::printf("\n");
        if (m_explain) {
            // The explanation reads the record's length byte, so it describes the record as that
            // byte says, not as many bytes as were given.
            const std::string meaning = Explain(bytes.data(), true);
            if (!meaning.empty())
                std::printf("       = %s\n", meaning.c_str());
        }
        std::fflush(stdout);
    }

    // Reads until the driver has nothing more; true when at least one record came.
    bool Drain() {
        bool any = false;
        for (;;) {
            TNOBJECT record{};
            const std::uint16_t result = m_read(&record);
            // The first nonzero result ends the loop and is kept for the final line; only
            // successful reads are printed, so each printed line shows result 0.
            if (result != TNERR_OK) {
                m_lastResult = result;
                return any;
            }
            any = true;
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(&record);
            std::printf("rd %u:", result);
            // The printed span is the record's length byte; the driver's texts are zero-padded,
            // which PrintBytes sums up.
            PrintBytes(bytes, record.length);
            if (record.group == TNGROUP_GENERAL && record.identifier == TNID_GENERAL_ERROR &&
                record.length > 3)
                PrintText(bytes + 3, record.length - 3u);
            if (record.group == TNGROUP_DRIVER && record.identifier == TNID_OPEN_RESULT &&
                record.length > 3)
                PrintText(bytes + 3, record.length - 3u);
            std::printf("\n");
            if (m_explain) {
                const std::string meaning = Explain(bytes, false);
                if (!meaning.empty())
                    std::printf("       = %s\n", meaning.c_str());
            }
            std::fflush(stdout);
        }
    }

    std::uint16_t LastResult() const { return m_lastResult; }

private:
    os::SharedLibrary m_library;
    PFN_TNRDOBJECT m_read = nullptr;
    PFN_TNSETEVENT m_setEvent = nullptr;
    PFN_TNWROBJECT m_write = nullptr;
    // Starting at "nothing waiting" gives the final line a value even when no read was made, for
    // example with no records and --wait 0.
    std::uint16_t m_lastResult = TNERR_NO_OBJECT;
    bool m_explain = false;
};

// Reads until no record has come for `quietMs`; the flow-control answer is not signalled, so
// each wake-up and each time-out also reads.
void ReadUntilQuiet(CHost& host, std::optional<os::Event>& event, unsigned long quietMs) {
    using Clock = std::chrono::steady_clock;
    // The quiet timer restarts each time Drain returns something: with 1000 ms and a record at 300
    // ms, reading goes on until about 1300 ms. With 0 the loop never runs and nothing is read.
    auto quietSince = Clock::now();
    while (Clock::now() - quietSince < std::chrono::milliseconds(quietMs)) {
        // Waits at most 10 ms per turn, on the event or by sleeping, and then reads whether or not
        // the event was signalled.
        if (event)
            event->Wait(10);
        else
            os::Sleep(10);
        if (host.Drain())
            quietSince = Clock::now();
    }
}

// One step of the command line: a record to write, or an action of the host itself.
struct Step {
    Bytes record;
    // Empty for a record to write; main sends every step without a known action to Write.
    std::string action; // "say", "read", "run"
    std::string argument;
};

} // namespace

int main(int argc, char** argv) {
    std::string libraryPath = DefaultLibraryPath();
    unsigned long waitMs = 1000;
    unsigned long settleMs = 0;
    bool useEvent = true;
    bool explain = false;
    std::vector<Step> steps;
    // Options may come anywhere and are applied at once, while records and actions are only
    // collected here and run in order once the library is loaded; --help and --version end the run
    // as soon as they are reached.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            PrintHelp();
            return 0;
        }
        if (arg == "--version") {
            tools::PrintProgramVersion("velarv-host");
            return 0;
        }
        if (arg == "--lib" || arg == "--wait" || arg == "--settle") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "velarv-host: %s needs a value (see --help)\n", argv[i]);
                return kExitUsage;
            }
            // The value is consumed here, so argv[i - 1] below is the option's own name.
            const char* value = argv[++i];
            if (arg == "--lib") {
                libraryPath = value;
            } else {
                char* end = nullptr;
                const unsigned long ms = std::strtoul(value, &end, 10);
                // Rejects an empty value and any trailing characters, so "10ms" is refused.
                if (end == value || *end != '\0') {
                    std::fprintf(stderr, "velarv-host: %s takes milliseconds: %s\n", argv[i - 1],
                                 value);
                    return kExitUsage;
                }
                (arg == "--wait" ? waitMs : settleMs) = ms;
            }
            continue;
        }
        if (arg == "--no-event") {
            useEvent = false;
            continue;
        }
        if (arg == "--explain") {
            explain = true;
            continue;
        }
        // rfind with position 0 tests only for the prefix.
        if (arg.rfind("@say:", 0) == 0 || arg.rfind("@read:", 0) == 0 ||
            arg.rfind("@run:", 0) == 0) {
            // The first colon is always the one in the prefix, so the argument may hold more:
            // "@run:echo a:b" runs "echo a:b".
            const std::size_t colon = arg.find(':');
            Step step{
                {}, std::string(arg.substr(1, colon - 1)), std::string(arg.substr(colon + 1))};
            if (step.action == "read") {
                char* end = nullptr;
                // The milliseconds are checked here so that the step loop can convert them again
                // without checking.
                std::strtoul(step.argument.c_str(), &end, 10);
                if (step.argument.empty() || *end != '\0') {
                    std::fprintf(stderr, "velarv-host: @read takes milliseconds: %s\n", argv[i]);
                    return kExitUsage;
                }
            }
            steps.push_back(std::move(step));
            continue;
        }
        const auto record = ParseRecord(arg);
        if (!record) {
            std::fprintf(stderr, "velarv-host: not a record (1 to 255 hex bytes): %s\n", argv[i]);
            return kExitUsage;
        }
        // A mismatch is only noted and the record is written as given: "0500" has length byte 5
        // but 2 bytes.
        if (record->front() != record->size())
            std::fprintf(stderr, "velarv-host: note: length byte %u but %u bytes given: %s\n",
                         record->front(), static_cast<unsigned>(record->size()), argv[i]);
        steps.push_back(Step{*record, {}, {}});
    }

    // Declared before the host, so the library is unloaded before the event is closed.
    std::optional<os::Event> event;
    CHost host;
    if (!host.Load(libraryPath))
        return kExitLoad;
    if (useEvent) {
        // Auto-reset, as the driver expects; if creation fails the run goes on by polling instead
        // of stopping.
        event.emplace(os::Event::Mode::AutoReset);
        if (!event->IsValid()) {
            std::fprintf(stderr, "velarv-host: cannot create an event; polling instead\n");
            event.reset();
        }
    }
    // Called before any write, so the driver has its event, or null, from the first record on.
    host.SetEvent(event ? reinterpret_cast<void*>(event->Handle()) : nullptr);
    host.SetExplain(explain);

    for (const Step& step : steps) {
        if (step.action == "say") {
            std::printf("\n%s\n", step.argument.c_str());
        } else if (step.action == "read") {
            ReadUntilQuiet(host, event, std::strtoul(step.argument.c_str(), nullptr, 10));
        } else if (step.action == "run") {
            // Flushing before the command keeps our earlier lines ahead of its output.
            std::fflush(stdout);
            const int status = std::system(step.argument.c_str());
            // A nonzero status is only reported; the steps go on.
            if (status != 0)
                std::printf("   (command exited with %d: %s)\n", status, step.argument.c_str());
        } else {
            host.Write(step.record);
            // Each write is followed by one immediate drain, then by settle reading when --settle
            // is above zero.
            host.Drain();
            if (settleMs > 0)
                ReadUntilQuiet(host, event, settleMs);
        }
        std::fflush(stdout);
    }

    // Go on while records keep coming.
    ReadUntilQuiet(host, event, waitMs);
    // The result that ended the last drain, normally 1 (nothing waiting), or the initial value if
    // no read was made.
    std::printf("rd %u\n", host.LastResult());
    // Always 0 here, whatever the driver returned.
    return 0;
}
