/*
 * Runs one command-line flash of a Vela RV through CUpdateWizard, from the command line to the
 * exit status. RunFlashTool reads the update configuration and checks every configured image
 * before the device is touched. It then finds and opens the device, reads its versions, prints
 * them beside the schedule, asks for confirmation, flashes, and reads the versions back to check
 * them. ToolView turns the wizard's page text and block progress into output lines or a progress
 * bar; g_interrupted lets a signal stop the flash. Run gathers what each step learns, and every
 * exit after parsing goes through Run::Finish, which prints the verdict or one JSON object.
 */
#include "flash_tool.h"

#include "devlink/trace.h"
#include "os/device_bus.h"
#include "os/stop_signals.h"
#include "os/time.h"
#include "updater/update_wizard.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// Written unchanged to out by --help; that path returns before the trace, the configuration or the
// device is touched.
const char kHelp[] =
    "velarv-flash: flash bootloader, installer and application images into a Vela RV\n"
    "\n"
    "Usage: velarv-flash [OPTION]...\n"
    "\n"
    "Reads the update configuration (as the update tool does: entries :T:path, \".h86\"\n"
    "entries are external installers, the first four others are images), opens the device,\n"
    "lists its installed versions beside the update schedule, asks before flashing and\n"
    "flashes the scheduled images in order with the update tool's rules.\n"
    "\n"
    "Rules:\n"
    "  - An image older than the device's firmware of its kind is dropped.\n"
    "\n"
    "  - A bootloader image 02.08 or newer is always flashed.\n"
    "\n"
    "  - The device's installer is used from 01.06 on, else the tag's external one.\n"
    "\n"
    "  - If the device's installer does not start, the tag's external one is loaded.\n"
    "\n"
    "  - A run succeeds only when every scheduled image was flashed and read back.\n"
    "\n"
    "Text in the configuration that is not an entry is reported as FILE:LINE and left\n"
    "out (an error with --strict); a tag other than B, I or A is an error.\n"
    "\n"
    "Image and installer paths that are relative are taken from the current folder; when\n"
    "no such file is there, from the configuration file's folder. Every image must exist\n"
    "and carry its version line, or nothing is flashed (exit status 2).\n"
    "\n"
    "Options:\n"
    "  --config FILE   the update configuration (default: update.cfg here)\n"
    "  --serial S      the device with this serial number (six digits)\n"
    "  --port N        the N-th device in ascending serial order (default 0)\n"
    "  --dry-run       list versions and schedule only; nothing is written to the device\n"
    "  --json          print one JSON object as the result instead of text: device,\n"
    "                  versions before and after, schedule, each image with its outcome\n"
    "                  (flashed, failed, ignored, unreadable, not reached) and error\n"
    "                  text, verdict\n"
    "  --yes           flash without asking\n"
    "  --strict        text in the configuration that is not an entry is an error\n"
    "  --external-installer\n"
    "                  load the external installer of each image's tag, also when the\n"
    "                  device has an installer of its own\n"
    "  --help          this text\n"
    "  --version       print the program's name and version\n"
    "\n"
    "On a terminal each image shows a progress bar (blocks done of blocks total); otherwise\n"
    "the progress is written as plain lines. The last line is the verdict. Ctrl-C, SIGTERM\n"
    "or SIGHUP while flashing lets the current block finish and stops there. With debug.log\n"
    "in the current folder the update tool's trace is written into it. VELARV_DEVICE_BUS\n"
    "names the simulator daemon to use (unix:PATH or tcp:127.0.0.1:PORT).\n"
    "\n"
    "Exit status: 0 flashed or nothing to do, 1 a flash failed (also: interrupted, the\n"
    "device gave no usable answer after flashing, or its versions after do not show what\n"
    "was flashed), 2 usage or configuration error (a missing, unreadable or versionless\n"
    "image included; also: the flash was not confirmed), 3 no device or no usable answer\n"
    "from it before flashing (also: no device with that serial or at that port), 4 the\n"
    "device is in use by another program, 5 the device bus (the simulator daemon) cannot\n"
    "be reached.\n";

// Filled by ParseArguments; whatever the command line leaves out keeps these defaults.
struct Options {
    std::string config = "update.cfg";
    bool configGiven = false;
    // Empty unless --serial was given; when set, RunFlashTool looks up the port with PortOfSerial
    // and later compares it with the serial the opened device reports.
    std::optional<std::uint32_t> serial;
    // A place in ascending serial order, not a bus address; 0 is the device with the lowest
    // serial.
    std::uint8_t port = 0;
    bool dryRun = false;
    bool json = false;
    bool yes = false;
    bool help = false;
    bool strict = false;
    bool externalInstaller = false;
};

// Accepts decimal digits only, up to max. For example, with max 255, "300" fails on range, "12x"
// fails because end stops at 'x', and "-0" fails on the sign test, although strtoul would read it
// as 0.
bool ParseNumber(const char* text, unsigned long max, unsigned long& value) {
    // strtoul returns 0 for "" with end at the text, so without this test an empty value would
    // pass as 0.
    if (*text == '\0')
        return false;
    char* end = nullptr;
    value = std::strtoul(text, &end, 10);
    return *end == '\0' && value <= max && text[0] != '-';
}

// Walks argv once; an option that takes a value consumes the next argument. The first error stops
// parsing and leaves its text in error. A repeated option overrides the earlier one, so "--config
// a --config b" reads b.
bool ParseArguments(int argc, char** argv, Options& o, std::string& error) {
    bool portGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Moves i past the value so the loop does not read it again as an option; nullptr, with
        // error set, when the option is the last argument.
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                error = a + " needs a value";
                return nullptr;
            }
            return argv[++i];
        };
        unsigned long n = 0;
        if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--config") {
            const char* v = value();
            if (v == nullptr)
                return false;
            o.config = v;
            o.configGiven = true;
        } else if (a == "--serial") {
            const char* v = value();
            if (v == nullptr)
                return false;
            if (!ParseNumber(v, 999999, n)) {
                error = "--serial needs a serial number of up to six digits";
                return false;
            }
            o.serial = static_cast<std::uint32_t>(n);
        } else if (a == "--port") {
            const char* v = value();
            if (v == nullptr)
                return false;
            if (!ParseNumber(v, 255, n)) {
                error = "--port needs a number from 0 to 255";
                return false;
            }
            o.port = static_cast<std::uint8_t>(n);
            portGiven = true;
        } else if (a == "--dry-run") {
            o.dryRun = true;
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "--yes" || a == "-y") {
            o.yes = true;
        } else if (a == "--strict") {
            o.strict = true;
        } else if (a == "--external-installer") {
            o.externalInstaller = true;
        } else {
            error = "unknown argument '" + a + "'";
            return false;
        }
    }
    // Checked after the loop, so either order fails. An explicit "--port 0" also conflicts,
    // because portGiven records that the option was given, not its value.
    if (portGiven && o.serial) {
        error = "--serial and --port exclude each other";
        return false;
    }
    return true;
}

// The port (place in ascending serial order) of the device with `serial`, in the class the
// update tool opens first that has it.
std::optional<std::uint8_t> PortOfSerial(std::uint32_t serial) {
    CUsbDevice finder(Deliverable::UpdateTool);
    // The Gen2 class is searched first; a serial found there returns its Gen2 position, and the
    // Gen1 list is not enumerated.
    for (const os::Guid& guid : {os::kGuidInterfaceGen2, os::kGuidInterfaceGen1}) {
        finder.SetGuid(guid);
        // Collected afresh for each class, so a port counts only devices of the class in which the
        // serial was found.
        std::vector<std::uint32_t> serials;
        std::uint32_t type = 0, number = 0;
        for (bool more = finder.Enumerate(type, number); more;
             more = finder.GetNextDevice(type, number)) {
            // Only entries whose type has an update-tool bit count, the same filter
            // ConnectedSerials uses.
            if ((type & CUsbDevice::kTypeMaskUpdateTool) != 0)
                serials.push_back(number);
        }
        // The port is the position after sorting: serials 300, 120, 450 become 120, 300, 450, so
        // serial 450 is port 2.
        std::sort(serials.begin(), serials.end());
        const auto at = std::find(serials.begin(), serials.end(), serial);
        // A position above 255 does not fit the uint8_t port; the serial then counts as not found
        // in this class.
        if (at != serials.end() && at - serials.begin() <= 255)
            return static_cast<std::uint8_t>(at - serials.begin());
    }
    return std::nullopt;
}

// The serials of the devices the update tool can open, both interface classes, ascending,
// as six-digit texts joined by ", "; "none" when there is none.
std::string ConnectedSerials() {
    CUsbDevice finder(Deliverable::UpdateTool);
    std::vector<std::uint32_t> serials;
    // Both classes feed one list, unlike PortOfSerial, which keeps them apart.
    for (const os::Guid& guid : {os::kGuidInterfaceGen2, os::kGuidInterfaceGen1}) {
        finder.SetGuid(guid);
        std::uint32_t type = 0, number = 0;
        for (bool more = finder.Enumerate(type, number); more;
             more = finder.GetNextDevice(type, number)) {
            // A device listed in both classes is reported once.
            if ((type & CUsbDevice::kTypeMaskUpdateTool) != 0 &&
                std::find(serials.begin(), serials.end(), number) == serials.end())
                serials.push_back(number);
        }
    }
    std::sort(serials.begin(), serials.end());
    std::string text;
    for (std::uint32_t serial : serials) {
        char number[16];
        // Zero-padded to six digits: serial 42 becomes "000042", the same form --serial accepts
        // and the "no device" verdicts show.
        std::snprintf(number, sizeof number, "%06u", static_cast<unsigned>(serial));
        text += (text.empty() ? "" : ", ") + std::string(number);
    }
    // The caller at the open failure compares against this literal "none" to choose its message.
    return text.empty() ? "none" : text;
}

// Text from files as a terminal may show it: control bytes (a tab aside) as \xNN, so an
// escape sequence in a configuration or an image name cannot drive the terminal.
std::string Printable(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        // ESC (0x1B) becomes the four characters \x1B, and DEL likewise; bytes from 0x80 up pass
        // unchanged, so UTF-8 names stay readable.
        if ((c < 0x20 && c != '\t') || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Set by Ctrl-C, SIGTERM or SIGHUP while the images are flashed.
std::atomic<bool> g_interrupted{false};

// Only stores the flag; the wizard learns of it through ToolView::StopRequested.
extern "C" void OnInterrupt(int) {
    g_interrupted.store(true);
}

// Installs OnInterrupt for its lifetime: a flash ends after its current block.
class InterruptGuard {
public:
    // Clears the flag first, so a signal caught in an earlier run cannot stop this one, and keeps
    // each signal's previous handler for the destructor.
    InterruptGuard() {
        g_interrupted.store(false);
        for (int signal : os::StopSignals())
            m_previous.emplace_back(signal, std::signal(signal, OnInterrupt));
    }
    // SIG_ERR means installing failed and is no handler to restore, so the default action is put
    // back instead.
    ~InterruptGuard() {
        for (auto [signal, previous] : m_previous)
            std::signal(signal, previous == SIG_ERR ? SIG_DFL : previous);
    }
    // Not copyable: a copy's destructor would restore the handlers a second time.
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

private:
    // A closed terminal or a service manager's stop ends the flash as Ctrl-C does.
    std::vector<std::pair<int, void (*)(int)>> m_previous;
};

// Why an image of the configuration cannot be flashed; empty when it can.
std::string ImageProblem(const CVelaRvFirmware& configured) {
    std::error_code error;
    // The error_code overload does not throw; a missing path yields false and is reported by the
    // open attempt below.
    if (std::filesystem::is_directory(configured.GetPath(), error))
        return "is a folder, not an image";
    // A separate object built from the same path and tag, so these reads leave the configured
    // image untouched.
    CVelaRvFirmware image(configured.GetPath(), configured.GetTag());
    // Cleared so that the errno strerror reports below is the one the open attempt left.
    errno = 0;
    // -1 means the file could not be opened, 0 that it has no version line; any other value is
    // taken as a version.
    const int version = image.ReadVersion();
    if (version == -1)
        return std::string("cannot be opened: ") + std::strerror(errno);
    if (version == 0)
        return "has no version line (the first line: four hexadecimal digits and a name)";
    // The whole image is read, so a file that opens and has a version line but fails further on is
    // still caught here.
    std::vector<std::uint8_t> bytes;
    if (!image.ReadWholeImage(bytes))
        return "cannot be read";
    return {};
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

// Versions as the device reported them: state 4 gives the three slots (UNKNOWN_VERSION
// for a block that could not be read), states 1 to 3 only the version of what runs.
struct Versions {
    // 0 means no usable answer, 1 to 3 that only what runs is known, 4 that all slots were
    // reported.
    int state = 0;
    bool known = false; // every version that state 4 promises was read
    // Empty means not reported; JsonVersions writes null for an empty member.
    std::string bootloader, installer, application;
    std::string text; // as the dialog's left column shows it
};

// Asks the wizard for the state first; with state 0 it returns at once, with every text empty and
// known false.
Versions ReadVersions(CUpdateWizard& wizard) {
    Versions v;
    v.state = wizard.ReadDeviceState();
    if (v.state == 0)
        return v;
    v.known = wizard.VersionsKnown(v.state);
    v.text = wizard.InstalledText(v.state);
    CRVUpdateDevice& device = wizard.Device();
    // Maps a slot number to its member; any slot that is neither the bootloader's nor the
    // installer's lands in application.
    auto field = [&v](int slot) -> std::string& {
        return slot == FW_KIND_BOOTLOADER  ? v.bootloader
               : slot == FW_KIND_INSTALLER ? v.installer
                                           : v.application;
    };
    // In state 4 a slot that was read but is not valid keeps its empty text and so appears as null
    // in JSON.
    if (v.state == 4) {
        for (int slot = 0; slot < CRVDevice::kSlotCount; ++slot) {
            if (!wizard.IsSlotKnown(slot))
                field(slot) = CUpdateWizard::UNKNOWN_VERSION;
            else if (wizard.IsSlotValid(slot))
                field(slot) = wizard.SlotName(slot);
        }
    } else {
        // What runs: state 1 the bootloader, 2 the installer, 3 the application.
        char version[16];
        // The high byte is the major and the low byte the minor: 0x0208 prints as "02.08".
        std::snprintf(version, sizeof version, "%02d.%02d", device.GetFirmwareVersion() >> 8,
                      device.GetFirmwareVersion() & 0xFF);
        // States 1 to 3 become slots 0 to 2 through state - 1.
        field(v.state - 1) = version;
    }
    return v;
}

// Gives null for a device that never answered (state 0) and for each version that was not
// reported.
std::string JsonVersions(const Versions& v) {
    auto field = [](const std::string& s) {
        return s.empty() ? std::string("null") : JsonString(s);
    };
    if (v.state == 0)
        return "null";
    return "{\"bootloader\":" + field(v.bootloader) + ",\"installer\":" + field(v.installer) +
           ",\"application\":" + field(v.application) + "}";
}

// CR bytes are dropped, so "a\r\nb" gives "a", "b". A final newline adds no empty line, while
// "a\n\nb" keeps its empty middle line.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
        if (c == '\r')
            continue;
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

// The wizard's page text as output: whole lines as they complete, a progress bar per image
// on a terminal.
class ToolView : public CUpdateView {
public:
    // quiet is set from --json, so page text never mixes with the JSON object; terminal chooses
    // between the bar and plain lines.
    ToolView(std::FILE* out, bool quiet, bool terminal)
        : m_out(out), m_quiet(quiet), m_terminal(terminal) {}

    // An empty text drops the unfinished line without printing it.
    void AppendInfo(const char* text) override {
        if (*text == '\0') {
            m_pending.clear();
            return;
        }
        // Each text that begins a line ends the one before.
        std::string add = text;
        std::size_t at;
        // Each CRLF completes a line; for "a\r\nb", "a" is printed and "b" waits in m_pending for
        // more text.
        while ((at = add.find("\r\n")) != std::string::npos) {
            m_pending += add.substr(0, at);
            EndLine();
            add.erase(0, at + 2);
        }
        m_pending += add;
    }
    // The total is kept so later FlashProgress calls can size the bar.
    void FlashStarting(const CVelaRvFirmware&, std::uint32_t blocks) override {
        m_total = blocks;
        // On a terminal the bar takes its own line under "- flash PATH ... ".
        if (!m_quiet && m_terminal) {
            std::fprintf(m_out, "%s\n", Printable(m_pending).c_str());
            m_pending.clear();
            Bar(0);
        }
    }
    void FlashProgress(std::uint32_t blocks) override {
        if (!m_quiet && m_terminal)
            Bar(blocks);
    }
    // Returns the flag OnInterrupt sets; the flash loop polls this between blocks.
    bool StopRequested() override { return g_interrupted.load(); }
    // Writes what is still pending.
    void Flush() {
        if (!m_pending.empty())
            EndLine();
    }

private:
    // With a bar on the line, a newline goes first and the pending text is indented two spaces,
    // matching the bar. The stream is flushed even in quiet mode.
    void EndLine() {
        if (m_bar) {
            std::fputc('\n', m_out);
            m_bar = false;
            if (!m_pending.empty())
                m_pending = "  " + m_pending;
        }
        if (!m_quiet && !m_pending.empty())
            std::fprintf(m_out, "%s\n", Printable(m_pending).c_str());
        std::fflush(m_out);
        m_pending.clear();
    }
    // '\r' redraws the same line. The total is raised to blocks, so a count beyond the announced
    // total draws a full bar instead of running past the width; a total of 0 also draws full. For
    // example, 30 of 120 blocks gives 30*40/120 = 10 '#' and 30 '.'.
    void Bar(std::uint32_t blocks) {
        const std::uint32_t total = std::max(m_total, blocks);
        const int width = 40;
        const int filled = total == 0 ? width : static_cast<int>(blocks * width / total);
        // %.*s prints only the first filled or width - filled characters of each 40-character run.
        std::fprintf(m_out, "\r  [%.*s%.*s] %u/%u blocks", filled,
                     "########################################", width - filled,
                     "........................................", blocks, total);
        std::fflush(m_out);
        m_bar = true;
    }

    std::FILE* m_out;
    bool m_quiet;
    bool m_terminal;
    // True while the bar sits on the current line with no newline after it.
    bool m_bar = false;
    // Text received since the last completed line.
    std::string m_pending;
    std::uint32_t m_total = 0;
};

// State shared by the steps of RunFlashTool. Every exit after argument parsing sets outcome and
// verdict, then returns Finish with its status.
struct Run {
    Options o;
    std::FILE* out;
    std::FILE* err;
    std::FILE* in;
    bool terminal;

    std::string serial;
    Versions before, after;
    std::vector<CScheduledImage> schedule;
    std::vector<CImageResult> results;
    std::string verdict;
    std::string outcome; // flashed, nothing to do, dry run, failed, no device, ...

    // Returns status unchanged so callers can write return run.Finish(X). In JSON mode one object
    // is written, with the status inside it; otherwise only the verdict line.
    int Finish(int status) {
        if (o.json) {
            std::string j = "{\"device\":";
            // serial is set only once the device has answered, so earlier exits report the device
            // as null.
            j += serial.empty() ? "null" : "{\"serial\":" + JsonString(serial) + "}";
            j += ",\"before\":" + JsonVersions(before);
            j += ",\"schedule\":[";
            for (std::size_t i = 0; i < schedule.size(); ++i) {
                const CScheduledImage& s = schedule[i];
                j += i ? ",{\"slot\":" : "{\"slot\":";
                j += std::to_string(s.nSlot) + ",\"kind\":" + JsonString(KindName(s.nKind)) +
                     ",\"name\":" + JsonString(s.strName) + ",\"path\":" + JsonString(s.strPath) +
                     "}";
            }
            j += "],\"images\":[";
            for (std::size_t i = 0; i < results.size(); ++i) {
                const CImageResult& r = results[i];
                j += i ? ",{\"slot\":" : "{\"slot\":";
                // A negative kind means the result's kind is not known and is written as null.
                j += std::to_string(r.nSlot) + ",\"path\":" + JsonString(r.strPath) +
                     ",\"kind\":" + (r.nKind < 0 ? "null" : JsonString(KindName(r.nKind))) +
                     ",\"name\":" + (r.strName.empty() ? "null" : JsonString(r.strName)) +
                     ",\"outcome\":" + JsonString(OutcomeName(r.eOutcome)) +
                     ",\"error\":" + JsonString(r.strError) + "}";
            }
            j += "],\"after\":" + JsonVersions(after);
            j += ",\"result\":" + JsonString(outcome) + ",\"verdict\":" + JsonString(verdict) +
                 ",\"exit\":" + std::to_string(status) + "}\n";
            std::fputs(j.c_str(), out);
        } else {
            std::fprintf(out, "%s\n", Printable(verdict).c_str());
        }
        std::fflush(out);
        return status;
    }
};

// Two columns, the left one padded to 24 bytes; the row count is the longer column's and at least
// 1. An empty schedule shows "(nothing)" in the first row.
void PrintTable(std::FILE* out, const std::string& title, const std::string& installed,
                const std::string& schedule) {
    const std::vector<std::string> left = Lines(installed);
    const std::vector<std::string> right = Lines(schedule);
    std::fprintf(out, "%-24s%s\n", title.c_str(), "Update schedule");
    const std::size_t rows = std::max<std::size_t>(std::max(left.size(), right.size()), 1);
    for (std::size_t i = 0; i < rows; ++i) {
        const std::string l = i < left.size() ? left[i] : "";
        const std::string r = i < right.size() ? right[i] : (i == 0 ? "(nothing)" : "");
        std::fprintf(out, "%-24s%s\n", Printable(l).c_str(), Printable(r).c_str());
    }
}

} // namespace

int RunFlashTool(int argc, char** argv, std::FILE* out, std::FILE* err, std::FILE* in,
                 bool terminal) {
    // Aggregate order: default options, the three streams and terminal, then every collected field
    // empty.
    Run run{{}, out, err, in, terminal, {}, {}, {}, {}, {}, {}, {}};
    std::string error;
    // Usage errors and --help return without Finish, so --json produces no object for them.
    if (!ParseArguments(argc, argv, run.o, error)) {
        std::fprintf(err, "velarv-flash: %s (see velarv-flash --help)\n", error.c_str());
        return FLASH_EXIT_USAGE;
    }
    // Checked only after the whole command line parsed, so an unknown argument beside --help is
    // still a usage error.
    if (run.o.help) {
        std::fputs(kHelp, out);
        return FLASH_EXIT_OK;
    }
    const Options& o = run.o;
    const bool text = !o.json;

    // The trace is set up before the wizard exists; the guard flushes and closes it on every
    // return below.
    TraceSelectForm(TraceForm::UpdateTool);
    TraceOpen("debug.log", nullptr);
    struct TraceGuard {
        ~TraceGuard() {
            TraceFlush();
            TraceClose();
        }
    } traceGuard;

    // The view must outlive the wizard that writes to it, so it is declared first.
    ToolView view(out, o.json, terminal);
    CUpdateWizard wizard(view);
    {
        std::error_code error;
        // Probed separately only to give a precise reason; errno 0 after a failed fopen is
        // reported as ENOENT.
        const bool folder = std::filesystem::is_directory(o.config, error);
        std::string reason = folder ? "it is a folder" : "";
        if (!folder) {
            errno = 0;
            std::FILE* probe = std::fopen(o.config.c_str(), "r");
            if (probe == nullptr)
                reason = std::strerror(errno != 0 ? errno : ENOENT);
            else
                std::fclose(probe);
        }
        wizard.SetCheckEntries(true);
        if (!reason.empty() || !wizard.ReadConfiguration(o.config.c_str())) {
            run.outcome = "configuration error";
            run.verdict = "velarv-flash: cannot read the configuration '" + o.config +
                          "': " + (reason.empty() ? "read error" : reason);
            return run.Finish(FLASH_EXIT_USAGE);
        }
    }
    // What the reader left out, with its place in the file.
    {
        std::size_t errors = 0;
        for (const CConfigNote& note : wizard.ConfigNotes()) {
            // An unknown tag is an error in every mode, other notes only with --strict. Every note
            // is printed before deciding, so one run lists all of them, as "update.cfg:12:
            // warning: 'text' ignored: reason".
            const bool error = o.strict || note.eKind == CConfigNote::UnknownTag;
            errors += error ? 1 : 0;
            std::fprintf(err, "%s:%u: %s: '%s' %s: %s\n", Printable(o.config).c_str(), note.nLine,
                         error ? "error" : "warning", Printable(note.strText).c_str(),
                         error ? "not accepted" : "ignored", ConfigNoteReason(note.eKind));
        }
        std::fflush(err);
        if (errors > 0) {
            run.outcome = "configuration error";
            run.verdict = "velarv-flash: the configuration '" + o.config + "' has " +
                          std::to_string(errors) + " error(s); nothing was flashed";
            return run.Finish(FLASH_EXIT_USAGE);
        }
    }
    wizard.SetForceExternalInstaller(o.externalInstaller);
    // Relative paths: from the current folder, else from the configuration's folder.
    wizard.SetSecondFolder(std::filesystem::path(o.config).parent_path().string());
    wizard.ResolveImagePaths();

    // Every image must be usable before the device is touched: a missing one would
    // otherwise drop out of the schedule and the run pass for "nothing to do".
    {
        std::string problems;
        // Empty slots are skipped. The results exist only for the JSON report of a failure; they
        // are cleared when every image is usable.
        for (std::size_t slot = 0; slot < UPDATE_IMAGE_SLOTS; ++slot) {
            const CVelaRvFirmware* image = wizard.Image(slot);
            if (image == nullptr)
                continue;
            CImageResult result;
            result.nSlot = static_cast<int>(slot);
            result.strPath = image->GetPath();
            result.strError = ImageProblem(*image);
            if (!result.strError.empty()) {
                result.eOutcome = CImageResult::Unreadable;
                problems += (problems.empty() ? "" : "; ") + std::string("image '") +
                            result.strPath + "' " + result.strError;
            }
            run.results.push_back(result);
        }
        if (!problems.empty()) {
            run.outcome = "configuration error";
            run.verdict = "velarv-flash: " + problems;
            return run.Finish(FLASH_EXIT_USAGE);
        }
        run.results.clear();
    }

    // A bus that cannot be reached lists nothing: say so rather than "no device".
    auto unreachable = [&run]() -> std::optional<int> {
        const std::string problem = os::SystemDeviceBus()->ConnectionProblem();
        if (problem.empty())
            return std::nullopt;
        run.outcome = "no device bus";
        run.verdict = "velarv-flash: the device bus cannot be reached: " + problem;
        return run.Finish(FLASH_EXIT_NO_BUS);
    };
    std::uint8_t port = o.port;
    if (o.serial) {
        const auto found = PortOfSerial(*o.serial);
        if (!found) {
            if (auto status = unreachable())
                return *status;
            char wanted[16];
            std::snprintf(wanted, sizeof wanted, "%06u", static_cast<unsigned>(*o.serial));
            run.outcome = "no device";
            run.verdict = std::string("no Vela RV with serial ") + wanted +
                          " connected (connected: " + ConnectedSerials() + ")";
            return run.Finish(FLASH_EXIT_NO_DEVICE);
        }
        port = *found;
    }
    CRVUpdateDevice& device = wizard.Device();
    if (!wizard.OpenDevice(port)) {
        if (auto status = unreachable())
            return *status;
        // A sharing violation means another program holds the device, which gets its own exit
        // status.
        if (device.GetLastOpenError() == os::kErrorSharingViolation) {
            run.outcome = "device busy";
            run.verdict = "The Vela RV is in use by another program: close it and try again.";
            return run.Finish(FLASH_EXIT_BUSY);
        }
        run.outcome = "no device";
        const std::string connected = ConnectedSerials();
        run.verdict = connected == "none" ? std::string("No Vela RV connected.")
                                          : "No Vela RV at port " + std::to_string(port) +
                                                " (connected: " + connected + ")";
        return run.Finish(FLASH_EXIT_NO_DEVICE);
    }
    // Before the first state read the device gets its events, the wizard's pause and two resets,
    // in this order.
    device.CreateEvents();
    os::Sleep(CUpdateWizard::CREATE_EVENTS_PAUSE_MS);
    device.Reset();
    device.Reset();
    run.before = ReadVersions(wizard);
    // No usable answer at this point exits before any schedule is built.
    if (run.before.state == 0) {
        run.outcome = "no device";
        run.verdict = "No usable answer from the Vela RV.";
        return run.Finish(FLASH_EXIT_NO_DEVICE);
    }
    run.serial = device.GetSerialText();
    // A port found in one interface class can name another device in the class opened first.
    if (o.serial && std::strtoul(run.serial.c_str(), nullptr, 10) != *o.serial) {
        device.Close();
        run.outcome = "no device";
        run.verdict =
            "The device opened answers with serial " + run.serial + ", not the one asked for.";
        return run.Finish(FLASH_EXIT_NO_DEVICE);
    }

    // BuildSchedule returns the text for the right column; Schedule gives the list that is
    // counted, flashed and reported.
    const std::string scheduleText = wizard.BuildSchedule();
    run.schedule = wizard.Schedule();
    if (text)
        PrintTable(out, wizard.InstalledTitle(), run.before.text, scheduleText);
    // The schedule's notes ("Flash Bootloader.") under the table.
    view.Flush();

    // Tested before --dry-run, so a dry run with nothing scheduled ends as "nothing to do".
    if (run.schedule.empty()) {
        run.outcome = "nothing to do";
        run.verdict = "Nothing to flash: no image is newer than the device's firmware.";
        return run.Finish(FLASH_EXIT_OK);
    }
    if (o.dryRun) {
        run.outcome = "dry run";
        run.verdict = "Dry run: " + std::to_string(run.schedule.size()) +
                      " image(s) would be flashed; nothing was written.";
        return run.Finish(FLASH_EXIT_OK);
    }
    if (!o.yes) {
        // In JSON mode the question goes to err, so out carries nothing but the JSON object.
        std::FILE* ask = o.json ? err : out;
        std::fprintf(ask, "Flash %zu image(s) into the Vela RV %s? [y/N] ", run.schedule.size(),
                     run.serial.c_str());
        std::fflush(ask);
        char answer[16] = {};
        const bool read = in != nullptr && std::fgets(answer, sizeof answer, in) != nullptr;
        // An answer typed on a terminal ended the line with its echo.
        if (!terminal || !read)
            std::fputc('\n', ask);
        // Only an answer starting with 'y' or 'Y' goes on; end of input or no input stream counts
        // as no and ends with the usage status.
        if (!read || (answer[0] != 'y' && answer[0] != 'Y')) {
            run.outcome = "not confirmed";
            run.verdict = "Not flashed: not confirmed (use --yes in scripts).";
            return run.Finish(FLASH_EXIT_USAGE);
        }
    }

    if (text)
        std::fprintf(out, "%s\n",
                     wizard.UsesInternalInstaller() ? "... use internal installer"
                                                    : "... use external installer");
    bool flashed = false;
    bool interrupted = false;
    {
        // Handlers are replaced only while FlashAll runs, and the flag is read inside this block,
        // before the guard restores them.
        InterruptGuard guard;
        flashed = wizard.FlashAll();
        interrupted = g_interrupted.load();
    }
    view.Flush();
    run.results = wizard.Results();
    if (!flashed) {
        std::string reason;
        // The last failed image gives the reason; the text stays empty when no result is marked
        // failed.
        for (const CImageResult& r : run.results)
            if (r.eOutcome == CImageResult::Failed)
                reason = r.strPath + ": " + r.strError;
        device.Close();
        run.outcome = interrupted ? "interrupted" : "failed";
        run.verdict = interrupted ? "Interrupted: " + reason
                                  : "The flash process finished with errors! " + reason;
        return run.Finish(FLASH_EXIT_FAILED);
    }
    // Read back before Close, through the same open device.
    run.after = ReadVersions(wizard);
    device.Close();
    if (text && run.after.state != 0) {
        std::fprintf(out, "Installed now:\n");
        for (const std::string& line : Lines(run.after.text))
            std::fprintf(out, "  %s\n", line.c_str());
    }
    std::size_t count = 0;
    std::string mismatch;
    std::string leftOut;
    for (const std::string& line : wizard.LeftOut())
        leftOut += (leftOut.empty() ? "" : "; ") + line;
    // Only flashed images are counted and checked against the names the device reports afterwards.
    for (const CImageResult& r : run.results) {
        if (r.eOutcome != CImageResult::Flashed)
            continue;
        ++count;
        // In state 4 the device names what its flash holds now: it must be what was sent.
        if (run.after.state == 4 && run.after.known && r.nKind >= 0 &&
            r.strName != wizard.SlotName(r.nKind))
            mismatch += std::string(mismatch.empty() ? "" : ", ") + "the " + KindName(r.nKind) +
                        " is " +
                        (wizard.IsSlotValid(r.nKind) ? wizard.SlotName(r.nKind) : "missing") +
                        ", not " + r.strName;
    }
    const std::string sent = std::to_string(count) + " image(s) sent";
    // The checks run in this order: no answer, versions unknown, images left out, names that
    // differ. The first that applies decides the verdict, and each ends with FLASH_EXIT_FAILED.
    if (run.after.state == 0) {
        run.outcome = "failed";
        run.verdict = "The Vela RV did not answer after flashing (" + sent +
                      "): what it holds now is unknown.";
        return run.Finish(FLASH_EXIT_FAILED);
    }
    if (!run.after.known) {
        run.outcome = "failed";
        run.verdict = "The Vela RV's versions could not be read back after flashing (" + sent +
                      "): what it holds now is unknown.";
        return run.Finish(FLASH_EXIT_FAILED);
    }
    if (!leftOut.empty()) {
        run.outcome = "incomplete";
        run.verdict = "Not every image was flashed (" + sent + "); left out: " + leftOut + ".";
        return run.Finish(FLASH_EXIT_FAILED);
    }
    if (!mismatch.empty()) {
        run.outcome = "failed";
        run.verdict =
            "The Vela RV does not hold what was flashed (" + sent + "): " + mismatch + ".";
        return run.Finish(FLASH_EXIT_FAILED);
    }
    run.outcome = "flashed";
    run.verdict = "The Vela RV was flashed successfully (" + std::to_string(count) + " image(s)).";
    return run.Finish(FLASH_EXIT_OK);
}
