// velarv-passthru: a PassThru host for llusbrv. It loads the library by path and its exports
// by name, as a PassThru library does, runs one session (Init, the firmware file version, the
// hardware/software record, the steps of the command line, Deinit) and reports every call
// with its result, as text or as one JSON object for scripts.
#include "hex_text.h"
#include "llusbrv/llusbrv.h"
#include "program_version.h"

#include "os/event.h"
#include "os/library.h"
#include "os/module.h"
#include "os/time.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// main and Session::Run return these statuses; the help text documents the same numbers.
constexpr int kExitOk = 0;
constexpr int kExitCheck = 1; // a step's check failed
constexpr int kExitUsage = 2;
constexpr int kExitLoad = 3; // library or export missing
constexpr int kExitInit = 4; // Init returned an error

// Buffer size for each Read call, shared by --read and --expect and printed in the help text.
constexpr std::uint32_t kReadSize = 4096;

// The printf arguments fill the default library file name and the Read size into the text.
void PrintHelp() {
    std::printf(
        "Usage: velarv-passthru [OPTION]... --key KEY [STEP]...\n"
        "\n"
        "Loads the PassThru USB layer llusbrv the way a PassThru library does (by path, its\n"
        "exports by name) and runs one session: Init with KEY and S, the firmware file\n"
        "version (GetFirmwareFileVersion), the hardware/software record (GetHwSwInfo),\n"
        "the STEPs in the order given, then Deinit.\n"
        "\n"
        "  --lib PATH     the library (default: %s beside this program)\n"
        "  --key KEY      registry key under HKEY_LOCAL_MACHINE with the connection's\n"
        "                 settings and its subkey \"Parameter\" (Linux: in the .reg file\n"
        "                 named by VELARV_REGISTRY, else in the installed settings file\n"
        "                 /etc/velarv/velarv.reg)\n"
        "  --serial S     serial number of the device (\"123\" is 000123); default: the key's\n"
        "                 \"DeviceId\", or any device\n"
        "  --json         print one JSON object at the end instead of text lines\n"
        "  --timeout MS   how long --expect waits (default 2000)\n"
        "  --help         this text\n"
        "  --version      print the program's name and version\n"
        "\n"
        "Steps:\n"
        "  --write HEX        Write one raw block, e.g. --write 0102a0ff (bytes may be\n"
        "                     separated by ':', '-', '.' or ',')\n"
        "  --read             Read once (up to %u bytes) and show what came\n"
        "  --expect HEX       Read, waiting on the connection's event, until exactly these\n"
        "                     bytes have come (within --timeout); a check\n"
        "  --wait MS          wait up to MS ms on the connection's event (GetEvent) and show\n"
        "                     whether it was signalled\n"
        "  --expect-gone      a check that the connection's device is gone: a Write of one\n"
        "                     byte and a Read both return 0\n"
        "  --balloon TITLE TEXT  ShowBalloon with the info icon (the call takes 10 s)\n"
        "  --sleep MS         pause\n"
        "  --run CMD          run the shell command CMD, e.g. to pull the virtual device out\n"
        "                     (velarv-sim unplug 000512); a check on its exit status\n"
        "\n"
        "Init's results: 0 connection up; -1 the key or its subkey \"Parameter\" cannot be\n"
        "opened; -2 \"Firmware\" or \"BC\" is missing; -4 device not usable (unknown device id,\n"
        "device or port cannot be opened); -17 firmware (file, bootloader, install, start,\n"
        "firmware code); -18 no connection record. The layer's own traces say more.\n"
        "\n"
        "Exit status: 0 the session ran and every check held; 1 a check failed (--expect,\n"
        "--expect-gone, --run); 2 wrong command line; 3 the library or one of its exports\n"
        "cannot be loaded; 4 Init failed (the steps are skipped, Deinit still runs).\n",
        VELARV_LLUSBRV_FILE, kReadSize);
}

// Returns kExitUsage so that main can return the call's result directly.
int Usage(const std::string& message) {
    std::fprintf(stderr, "velarv-passthru: %s (see velarv-passthru --help)\n", message.c_str());
    return kExitUsage;
}

// Lower-case byte pairs separated by single spaces, with no leading space. No bytes give an empty
// string, and {0x01, 0xA0} gives "01 a0".
std::string Hex(const std::uint8_t* bytes, std::size_t n) {
    std::string text;
    char part[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(part, sizeof part, i ? " %02x" : "%02x", bytes[i]);
        text += part;
    }
    return text;
}

std::string Hex(const Bytes& bytes) {
    return Hex(bytes.data(), bytes.size());
}

std::string JsonString(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Maps Init's documented results to the phrases of the help text; any other value is an unknown
// result.
const char* InitMeaning(std::int32_t code) {
    switch (code) {
    case LLUSBRV_OK:
        return "connection up";
    case LLUSBRV_ERR_REGISTRY_KEY:
        return "the key or its subkey \"Parameter\" cannot be opened";
    case LLUSBRV_ERR_REGISTRY_VALUE:
        return "\"Firmware\" or \"BC\" is missing under \"Parameter\"";
    case LLUSBRV_ERR_DEVICE:
        return "device not usable: unknown device id, device or port cannot be opened";
    case LLUSBRV_ERR_FIRMWARE:
        return "firmware: file, bootloader, install, start or firmware code";
    case LLUSBRV_ERR_NO_CONNECTION:
        return "no connection record";
    default:
        return "unknown result";
    }
}

// Which fields apply depends on kind: bytes for Write and Expect, ms for Wait and Sleep, title and
// text for Balloon, and text alone for Run.
struct Step {
    enum class Kind { Write, Read, Expect, Wait, ExpectGone, Balloon, Sleep, Run };
    explicit Step(Kind k, Bytes b = {}) : kind(k), bytes(std::move(b)) {}
    Kind kind;
    Bytes bytes;
    std::uint32_t ms = 0;
    std::string text, title;
};

// library starts as the default path. An empty serial passes a null serial to Init.
struct Options {
    std::string library;
    std::string key;
    std::optional<std::string> serial;
    bool json = false;
    std::uint32_t timeoutMs = 2000;
    std::vector<Step> steps;
};

// Refuses empty text, trailing characters, anything above 0x7FFFFFFF and a leading minus, which
// strtoul would otherwise wrap to a huge value.
bool ParseMs(const char* text, std::uint32_t& ms) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (!*text || *end || value > 0x7FFFFFFFul || text[0] == '-')
        return false;
    ms = static_cast<std::uint32_t>(value);
    return true;
}

// Empty when parsed; else the usage message.
std::string ParseOptions(int argc, char** argv, Options& o) {
    // The default is set before the loop so that a later --lib replaces it.
    o.library = os::ModuleDirectory() + VELARV_LLUSBRV_FILE;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // need(n) tells whether n more arguments follow. When they do not, the option falls
        // through to the later branch that reports its missing value.
        auto need = [&](int count) { return i + count < argc; };
        if (a == "--lib" && need(1)) {
            o.library = argv[++i];
        } else if (a == "--key" && need(1)) {
            o.key = argv[++i];
        } else if (a == "--serial" && need(1)) {
            o.serial = argv[++i];
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "--timeout" && need(1)) {
            if (!ParseMs(argv[++i], o.timeoutMs))
                return "--timeout needs milliseconds";
        } else if ((a == "--write" || a == "--expect") && need(1)) {
            auto bytes = tools::ParseHexBytes(argv[++i]);
            if (!bytes)
                return a + " needs hexadecimal bytes, got \"" + argv[i] + "\"";
            // Steps are stored in command-line order, and Run executes them in that order.
            o.steps.push_back(
                Step(a == "--write" ? Step::Kind::Write : Step::Kind::Expect, *bytes));
        } else if (a == "--read") {
            o.steps.push_back(Step(Step::Kind::Read));
        } else if (a == "--expect-gone") {
            o.steps.push_back(Step(Step::Kind::ExpectGone));
        } else if ((a == "--wait" || a == "--sleep") && need(1)) {
            Step step(a == "--wait" ? Step::Kind::Wait : Step::Kind::Sleep);
            if (!ParseMs(argv[++i], step.ms))
                return a + " needs milliseconds";
            o.steps.push_back(step);
        } else if (a == "--balloon" && need(2)) {
            Step step(Step::Kind::Balloon);
            step.title = argv[++i];
            step.text = argv[++i];
            o.steps.push_back(step);
        } else if (a == "--run" && need(1)) {
            Step step(Step::Kind::Run);
            step.text = argv[++i];
            o.steps.push_back(step);
        } else if (a == "--lib" || a == "--key" || a == "--serial" || a == "--timeout" ||
                   a == "--write" || a == "--expect" || a == "--wait" || a == "--sleep" ||
                   a == "--balloon" || a == "--run") {
            return a + " needs " + (a == "--balloon" ? "a title and a text" : "a value");
        } else {
            return "unknown argument \"" + a + "\"";
        }
    }
    // --key is checked only after all arguments are read, so its position does not matter.
    if (o.key.empty())
        return "--key is required";
    return {};
}

// Function pointers for every export the session calls, all null until Resolve fills them.
struct Exports {
    PFN_LLUSBRV_INIT init = nullptr;
    PFN_LLUSBRV_DEINIT deinit = nullptr;
    PFN_LLUSBRV_WRITE write = nullptr;
    PFN_LLUSBRV_READ read = nullptr;
    PFN_LLUSBRV_GETEVENT getEvent = nullptr;
    PFN_LLUSBRV_GETOCCUPIEDTXBUFFER occupiedTxBuffer = nullptr;
    PFN_LLUSBRV_GETRXSTATUS rxStatus = nullptr;
    PFN_LLUSBRV_GETFIRMWAREFILEVERSION firmwareFileVersion = nullptr;
    PFN_LLUSBRV_GETHWSWINFO hwSwInfo = nullptr;
    PFN_LLUSBRV_SHOWBALLOON showBalloon = nullptr;
};

// Empty when all were found; else the first missing name.
template <typename T>
bool Resolve(const os::SharedLibrary& library, const char* name, T& out, std::string& missing) {
    // Each call resolves its own symbol even after an earlier one failed; missing keeps only the
    // first failed name.
    out = reinterpret_cast<T>(library.Symbol(name));
    if (!out && missing.empty())
        missing = name;
    return out != nullptr;
}

// Reads a little-endian value of `bytes` bytes, starting from the highest byte: {0x34, 0x12} with
// 2 gives 0x1234. With more than four bytes the high ones would shift out.
std::uint32_t Le(const std::uint8_t* p, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

// Reads a fixed-width field that may lack a terminator. It stops at the first zero byte or after
// width bytes.
std::string TextField(const std::uint8_t* p, std::size_t width) {
    std::size_t n = 0;
    while (n < width && p[n])
        ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

// What the session says, as text lines or gathered for one JSON object.
class Report {
public:
    explicit Report(bool json) : m_json(json) {}

    // In text mode each line goes out at once and is flushed, so it precedes the output of a later
    // --run command. In JSON mode lines are dropped, and only fields and step results count.
    void Line(const std::string& text) {
        if (!m_json) {
            std::printf("%s\n", text.c_str());
            std::fflush(stdout);
        }
    }
    // jsonValue must already be valid JSON; only the name is quoted here.
    void Field(const std::string& name, const std::string& jsonValue) {
        m_fields.push_back(JsonString(name) + ":" + jsonValue);
    }
    void StepResult(const std::string& jsonObject) { m_steps.push_back(jsonObject); }
    // Errors go to stderr in both modes, and the JSON object keeps only the first one.
    void Error(const std::string& text) {
        std::fprintf(stderr, "velarv-passthru: %s\n", text.c_str());
        if (m_error.empty())
            m_error = text;
    }
    // Builds one object: the fields in the order they were added, then steps, error (null when
    // none) and exit. Every field is followed by a comma, which stays valid because the steps key
    // always comes next.
    void Finish(int exitStatus) {
        if (!m_json)
            return;
        std::string out = "{";
        for (const auto& f : m_fields)
            out += f + ",";
        out += "\"steps\":[";
        for (std::size_t i = 0; i < m_steps.size(); ++i)
            out += (i ? "," : "") + m_steps[i];
        out += "],\"error\":" + (m_error.empty() ? std::string("null") : JsonString(m_error));
        out += ",\"exit\":" + std::to_string(exitStatus) + "}";
        std::printf("%s\n", out.c_str());
        std::fflush(stdout);
    }

private:
    bool m_json;
    std::vector<std::string> m_fields;
    std::vector<std::string> m_steps;
    std::string m_error;
};

// Decodes the GetHwSwInfo record at the offsets from llusbrv.h. The numbers are little-endian, and
// the widths are the most bytes read per text field. The same values go to two text lines and to
// one hwSwInfo JSON field, each with the whole record as hex.
void ReportRecord(Report& report, const std::uint8_t* r) {
    const std::uint32_t deviceId = Le(r + LLUSBRV_HWSWINFO_DEVICE_ID, 2);
    const std::uint32_t serial = Le(r + LLUSBRV_HWSWINFO_SERIAL, 4);
    const std::string name = TextField(r + LLUSBRV_HWSWINFO_NAME, 5);
    const std::string versionText = TextField(r + LLUSBRV_HWSWINFO_VERSION_TEXT, 9);
    const std::string model = TextField(r + LLUSBRV_HWSWINFO_MODEL, 16);
    const std::string maker = TextField(r + LLUSBRV_HWSWINFO_MAKER, 16);
    const std::uint32_t date = Le(r + LLUSBRV_HWSWINFO_PRODUCTION_DATE, 4);
    const std::uint32_t code = Le(r + LLUSBRV_HWSWINFO_FIRMWARE_CODE, 2);
    const std::uint32_t version = Le(r + LLUSBRV_HWSWINFO_FIRMWARE_VERSION, 2);
    char line[256];
    std::snprintf(line, sizeof line,
                  "GetHwSwInfo: device id %u, serial %06u, name \"%s\", model \"%s\", maker "
                  "\"%s\", production date %u",
                  deviceId, serial, name.c_str(), model.c_str(), maker.c_str(), date);
    report.Line(line);
    // The version word prints as major and a two-digit minor, so 0x0105 gives 1.05. Firmware code
    // 0x0105 gets an extra label.
    std::snprintf(line, sizeof line,
                  "             firmware code 0x%04X%s, version %u.%02u (\"%s\")", code,
                  code == 0x0105 ? " (PassThru runtime)" : "", version >> 8, version & 0xFF,
                  versionText.c_str());
    report.Line(line);
    report.Line("             record: " + Hex(r, LLUSBRV_HWSWINFO_SIZE));
    char json[768];
    std::snprintf(json, sizeof json,
                  "{\"deviceId\":%u,\"serial\":%u,\"name\":%s,\"versionText\":%s,\"model\":%s,"
                  "\"maker\":%s,\"productionDate\":%u,\"firmwareCode\":%u,"
                  "\"firmwareVersion\":%u,\"hex\":%s}",
                  deviceId, serial, JsonString(name).c_str(), JsonString(versionText).c_str(),
                  JsonString(model).c_str(), JsonString(maker).c_str(), date, code, version,
                  JsonString(Hex(r, LLUSBRV_HWSWINFO_SIZE)).c_str());
    report.Field("hwSwInfo", json);
}

// Holds references, so Options, Exports and Report must outlive it. main keeps them as locals
// around a temporary Session.
class Session {
public:
    Session(const Options& o, const Exports& x, Report& report)
        : m_o(o), m_x(x), m_report(report) {}

    int Run() {
        const char* serial = m_o.serial ? m_o.serial->c_str() : nullptr;
        std::uint32_t id = 0;
        // Init fills id. Every later call, Deinit included, uses that id whether Init succeeded or
        // not.
        const std::int32_t result = m_x.init(&id, m_o.key.c_str(), serial, 0);
        char line[256];
        std::snprintf(line, sizeof line, "Init: %d (%s), identifier %u", result,
                      InitMeaning(result), id);
        m_report.Line(line);
        m_report.Field("init", std::to_string(result));
        m_report.Field("initMeaning", JsonString(InitMeaning(result)));
        m_report.Field("id", std::to_string(id));
        m_id = id;

        // The file version is stored early in the bring-up; the record only when it is up.
        char version[LLUSBRV_FIRMWARE_VERSION_SIZE] = {};
        // Called even when Init failed. The last byte is forced to zero afterwards, so the buffer
        // is always a terminated string.
        const std::int32_t got = m_x.firmwareFileVersion(id, m_o.key.c_str(), version);
        version[sizeof version - 1] = 0;
        m_report.Line("GetFirmwareFileVersion: " + std::to_string(got) + ", \"" + version + "\"");
        // The JSON holds the version string only when the call returned 1; any other result gives
        // null.
        m_report.Field("firmwareFileVersion", got == 1 ? JsonString(version) : std::string("null"));
        // The record is zero-filled first, so any bytes the call does not write show as zeros.
        std::uint8_t record[LLUSBRV_HWSWINFO_SIZE] = {};
        m_x.hwSwInfo(id, record);
        ReportRecord(m_report, record);
        m_report.Field("occupiedTxBuffer", std::to_string(m_x.occupiedTxBuffer()));
        m_report.Field("rxStatus", std::to_string(m_x.rxStatus()));
        // Wraps the connection's event handle for use by --wait and --expect.
        m_event = os::EventRef(reinterpret_cast<os::NativeHandle>(m_x.getEvent(id)));

        int status = kExitOk;
        if (result != LLUSBRV_OK) {
            m_report.Error("Init failed with " + std::to_string(result) + ": " +
                           InitMeaning(result));
            status = kExitInit;
        } else {
            // Every step runs even after one fails; any failure sets the check status.
            for (const Step& step : m_o.steps)
                if (!RunStep(step))
                    status = kExitCheck;
        }
        // Deinit runs on both paths, including after a failed Init.
        const std::int32_t ended = m_x.deinit(id);
        m_report.Line("Deinit: " + std::to_string(ended));
        m_report.Field("deinit", std::to_string(ended));
        return status;
    }

private:
    // Returns false only when a check fails. Write, Read, Wait, Balloon and Sleep only report and
    // always return true.
    bool RunStep(const Step& step) {
        switch (step.kind) {
        case Step::Kind::Write: {
            const std::uint32_t n =
                m_x.write(m_id, step.bytes.data(), static_cast<std::uint32_t>(step.bytes.size()));
            m_report.Line("Write: " + std::to_string(n) + " of " +
                          std::to_string(step.bytes.size()) + " bytes: " + Hex(step.bytes));
            m_report.StepResult("{\"step\":\"write\",\"bytes\":" + JsonString(Hex(step.bytes)) +
                                ",\"result\":" + std::to_string(n) + "}");
            return true;
        }
        case Step::Kind::Read: {
            Bytes buffer(kReadSize);
            const std::uint32_t n = m_x.read(m_id, buffer.data(), kReadSize);
            // Keeps only the n bytes the layer returned.
            buffer.resize(n);
            m_report.Line("Read: " + std::to_string(n) + " bytes" + (n ? ": " + Hex(buffer) : ""));
            m_report.StepResult("{\"step\":\"read\",\"result\":" + std::to_string(n) +
                                ",\"bytes\":" + JsonString(Hex(buffer)) + "}");
            return true;
        }
        case Step::Kind::Expect:
            return Expect(step.bytes);
        case Step::Kind::Wait: {
            // 0 means signalled and os::kWaitTimeout means timed out; any other value counts as no
            // event.
            const int waited = m_event.Wait(step.ms);
            const char* what = waited == 0                  ? "signalled"
                               : waited == os::kWaitTimeout ? "timed out"
                                                            : "no event";
            m_report.Line("Wait " + std::to_string(step.ms) + " ms: " + what);
            m_report.StepResult("{\"step\":\"wait\",\"ms\":" + std::to_string(step.ms) +
                                ",\"result\":" + JsonString(what) + "}");
            return true;
        }
        case Step::Kind::ExpectGone: {
            const std::uint8_t probe = 0;
            // Probes with one zero byte. For a device that is gone, both this write and the
            // following read must return 0.
            const std::uint32_t written = m_x.write(m_id, &probe, 1);
            std::uint8_t buffer[64];
            const std::uint32_t read = m_x.read(m_id, buffer, sizeof buffer);
            const bool gone = written == 0 && read == 0;
            m_report.Line("Device gone: Write " + std::to_string(written) + ", Read " +
                          std::to_string(read) + (gone ? "" : " (expected 0 and 0)"));
            m_report.StepResult("{\"step\":\"expect-gone\",\"write\":" + std::to_string(written) +
                                ",\"read\":" + std::to_string(read) +
                                ",\"ok\":" + (gone ? "true" : "false") + "}");
            if (!gone)
                m_report.Error("the device is still there: Write returned " +
                               std::to_string(written) + ", Read " + std::to_string(read));
            return gone;
        }
        case Step::Kind::Balloon: {
            // Printed before the call, because the call takes about 10 s. Icon 1 is the info icon
            // named in the help.
            m_report.Line("ShowBalloon \"" + step.title + "\": \"" + step.text + "\" (10 s)");
            const std::int32_t shown =
                m_x.showBalloon(m_id, step.text.c_str(), step.title.c_str(), 1);
            m_report.Line("ShowBalloon: " + std::to_string(shown));
            m_report.StepResult("{\"step\":\"balloon\",\"title\":" + JsonString(step.title) +
                                ",\"text\":" + JsonString(step.text) +
                                ",\"result\":" + std::to_string(shown) + "}");
            return true;
        }
        case Step::Kind::Sleep:
            os::Sleep(step.ms);
            m_report.StepResult("{\"step\":\"sleep\",\"ms\":" + std::to_string(step.ms) + "}");
            return true;
        case Step::Kind::Run: {
            m_report.Line("Run: " + step.text);
            // Flushes stdout so this program's lines come before the command's own output.
            std::fflush(stdout);
            // status is the raw result of system(). Any nonzero value, including one from a shell
            // that could not start, fails the check.
            const int status = std::system(step.text.c_str());
            m_report.StepResult("{\"step\":\"run\",\"command\":" + JsonString(step.text) +
                                ",\"status\":" + std::to_string(status) + "}");
            if (status != 0)
                m_report.Error("\"" + step.text + "\" ended with status " + std::to_string(status));
            return status == 0;
        }
        }
        // Reached only for a kind outside the listed enumerators.
        return false;
    }

    // Reads until at least as many bytes as expected have come or the timeout passes, then demands
    // an exact match, so extra bytes fail too. For example, expecting 3 bytes, reads of 2 and 2
    // stop at 4 bytes and fail. The first read always happens, even with --timeout 0.
    bool Expect(const Bytes& expected) {
        Bytes got;
        const auto end =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(m_o.timeoutMs);
        Bytes buffer(kReadSize);
        for (;;) {
            const std::uint32_t n = m_x.read(m_id, buffer.data(), kReadSize);
            got.insert(got.end(), buffer.begin(), buffer.begin() + n);
            const auto now = std::chrono::steady_clock::now();
            if (got.size() >= expected.size() || now >= end)
                break;
            if (n == 0) { // the event, or a look again now and then in case it was taken
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
                // Waits at most 50 ms, or left + 1 ms when that is less, so even 0 ms left still
                // waits 1 ms before the last read.
                m_event.Wait(static_cast<std::uint32_t>(std::min<long long>(left + 1, 50)));
            }
        }
        // Vector equality compares both the length and every byte.
        const bool ok = got == expected;
        m_report.Line("Expect " + Hex(expected) + ": " +
                      (ok ? "came" : "got \"" + Hex(got) + "\""));
        m_report.StepResult("{\"step\":\"expect\",\"bytes\":" + JsonString(Hex(expected)) +
                            ",\"got\":" + JsonString(Hex(got)) +
                            ",\"ok\":" + (ok ? "true" : "false") + "}");
        if (!ok)
            m_report.Error("expected " + Hex(expected) + ", read " +
                           (got.empty() ? std::string("nothing") : Hex(got)));
        return ok;
    }

    const Options& m_o;
    const Exports& m_x;
    Report& m_report;
    std::uint32_t m_id = 0;
    os::EventRef m_event;
};

} // namespace

// --help, -h and --version are handled before any parsing, so they win even next to an invalid
// argument.
int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            PrintHelp();
            return kExitOk;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            tools::PrintProgramVersion("velarv-passthru");
            return kExitOk;
        }
    }
    Options o;
    // A wrong command line exits with status 2 before any Report exists, so --json prints no
    // object then.
    if (std::string error = ParseOptions(argc, argv, o); !error.empty())
        return Usage(error);
    Report report(o.json);

    os::SharedLibrary library = os::SharedLibrary::Load(o.library);
    // Finish runs on this early exit too, so JSON mode still prints one object with the error and
    // exit 3.
    if (!library.IsLoaded()) {
        report.Error("cannot load " + o.library + ": " + library.Error());
        report.Finish(kExitLoad);
        return kExitLoad;
    }
    Exports x;
    std::string missing;
    Resolve(library, "Init", x.init, missing);
    Resolve(library, "Deinit", x.deinit, missing);
    Resolve(library, "Write", x.write, missing);
    Resolve(library, "Read", x.read, missing);
    Resolve(library, "GetEvent", x.getEvent, missing);
    Resolve(library, "GetOccupiedTxBuffer", x.occupiedTxBuffer, missing);
    Resolve(library, "GetRxStatus", x.rxStatus, missing);
    Resolve(library, "GetFirmwareFileVersion", x.firmwareFileVersion, missing);
    Resolve(library, "GetHwSwInfo", x.hwSwInfo, missing);
    Resolve(library, "ShowBalloon", x.showBalloon, missing);
    // All ten exports must resolve before any of them is called; a missing one stops the run with
    // exit 3.
    if (!missing.empty()) {
        report.Error(o.library + " has no export " + missing);
        report.Finish(kExitLoad);
        return kExitLoad;
    }
    report.Field("library", JsonString(o.library));
    // The library field is added only after loading succeeded, and it comes before the session's
    // fields in the JSON.
    const int status = Session(o, x, report).Run();
    report.Finish(status);
    return status;
}
