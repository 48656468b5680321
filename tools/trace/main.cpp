// velarv-trace: summary, JSON lines and a timeline plot of the driver's and the update tool's
// trace files.
#include "analysis.h"
#include "json_output.h"
#include "plot.h"
#include "program_version.h"
#include "summary.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Anomalies found in the trace do not change the exit status; only read or write failures and
// usage errors do.
constexpr int kExitOk = 0;
constexpr int kExitFile = 1;
constexpr int kExitUsage = 2;

const char kHelp[] =
    "Usage: velarv-trace summary FILE... [--list N]\n"
    "  or:  velarv-trace json FILE...\n"
    "  or:  velarv-trace plot FILE... -o OUT.svg\n"
    "Reads the trace of TnVelaRV (DebugLog.txt; give backup.log first to read the run before\n"
    "it too) or of UpdateVelaRV and velarv-flash (debug.log). Several files are read in the\n"
    "order given, as one history.\n"
    "\n"
    "Commands:\n"
    "  summary         per session (an open to its close): start tick, duration, open\n"
    "                  outcome, firmware download, records in each direction by group and\n"
    "                  identifier, records per second, the latency from each host record to\n"
    "                  the next device record (p50, p99, max), the largest gaps and every\n"
    "                  anomaly with its file and line; then the line and record counts\n"
    "  json            one JSON object a line for each record and event: type, file, line,\n"
    "                  tick, direction, source, batch, position, bytes, group, identifier;\n"
    "                  events: event, anomaly, text\n"
    "  plot            an SVG page of A4 width: records per time slice in both directions,\n"
    "                  latencies, a mark for each anomaly, the session starts\n"
    "\n"
    "Options:\n"
    "  --list N        summary: list at most N anomalies of each kind per session (default\n"
    "                  50; 0 lists all); all are counted\n"
    "  -o, --output OUT.svg  plot: the file to write\n"
    "  --help          this text\n"
    "  --version       print the program's name and version\n"
    "\n"
    "The files are read as they come, in bounded memory, whatever their size. Lines that are\n"
    "not trace lines, too long (over 64 KiB) or cut off at the end are skipped, counted and\n"
    "reported as anomalies.\n"
    "\n"
    "Exit status: 0 done (anomalies in the trace included), 1 a file could not be read or\n"
    "written, 2 usage error.\n";

struct Options {
    std::string command;
    std::vector<std::string> files;
    std::string output;
    std::size_t list = 50;
    bool help = false;
};

// Only digits are accepted, at most 9 of them, so the value fits even a 32-bit unsigned long. A
// sign, a blank or empty text is rejected.
bool ParseCount(const std::string& text, std::size_t& value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
        text.size() > 9)
        return false;
    value = static_cast<std::size_t>(std::strtoul(text.c_str(), nullptr, 10));
    return true;
}

bool Parse(int argc, char** argv, Options& o, std::string& error) {
    // The first argument that is not an option is the command, and the rest are files in the given
    // order. A lone "-" is not taken as an option.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "-o" || a == "--output") {
            // -o takes the next argument whatever it is, even one that starts with '-'.
            if (!hasValue) {
                error = a + " needs a file name";
                return false;
            }
            o.output = argv[++i];
        } else if (a == "--list") {
            if (!hasValue || !ParseCount(argv[i + 1], o.list)) {
                error = "--list needs a number";
                return false;
            }
            // This skips the number that ParseCount has already read.
            ++i;
        } else if (a.size() > 1 && a[0] == '-') {
            error = "unknown option " + a;
            return false;
        } else if (o.command.empty()) {
            o.command = a;
        } else {
            o.files.push_back(a);
        }
    }
    // --help wins over every later check, so it works with a missing or wrong command.
    if (o.help)
        return true;
    if (o.command != "summary" && o.command != "json" && o.command != "plot") {
        error = o.command.empty() ? "no command" : "unknown command " + o.command;
        return false;
    }
    if (o.files.empty()) {
        error = "no trace file";
        return false;
    }
    if (o.command == "plot" && o.output.empty()) {
        error = "plot needs -o OUT.svg";
        return false;
    }
    // -o is rejected for summary and json, which write to standard output.
    if (o.command != "plot" && !o.output.empty()) {
        error = "-o is for plot only";
        return false;
    }
    return true;
}

int ReadError(const std::string& error) {
    std::fprintf(stderr, "velarv-trace: %s\n", error.c_str());
    return kExitFile;
}

} // namespace

int main(int argc, char** argv) {
    // The version request is checked before parsing, so it needs no command or files.
    if (tools::AsksForVersion(argc, argv)) {
        tools::PrintProgramVersion("velarv-trace");
        return kExitOk;
    }
    Options o;
    std::string error;
    if (!Parse(argc, argv, o, error)) {
        std::fprintf(stderr, "velarv-trace: %s (see velarv-trace --help)\n", error.c_str());
        return kExitUsage;
    }
    if (o.help) {
        std::fputs(kHelp, stdout);
        return kExitOk;
    }

    trace::ReaderStats stats;
    // json needs no analysis, because the writer prints each line as the reader yields it.
    if (o.command == "json") {
        tracetool::JsonWriter writer(stdout, o.files);
        const bool ok = trace::ReadFiles(o.files, writer, stats, error);
        // The flush comes before the exit status is chosen, so everything written reaches stdout
        // on success and on a read error alike.
        std::fflush(stdout);
        return ok ? kExitOk : ReadError(error);
    }

    // Both summary and plot run the analysis. The list limit only caps how many anomalies a
    // session keeps; all of them are still counted.
    tracetool::AnalysisLimits limits;
    limits.anomaliesListed = o.list;
    limits.keepSessions = false; // each is printed when it ends
    tracetool::Analysis analysis(limits);
    if (o.command == "summary") {
        analysis.OnSessionEnd([&o](const tracetool::Session& session) {
            tracetool::PrintSession(stdout, o.files, session);
        });
    }
    // On a read error, summary may already have printed the sessions that ended before it.
    if (!trace::ReadFiles(o.files, analysis, stats, error))
        return ReadError(error);
    // Finish ends the last session, which prints it for summary, so it must come before the
    // totals.
    analysis.Finish();

    if (o.command == "summary") {
        tracetool::PrintTotals(stdout, stats, analysis.SessionCount());
        return kExitOk;
    }
    const std::string svg = tracetool::PlotSvg(o.files, stats, analysis);
    // Binary mode writes the text unchanged. Checking the stream after close also catches a
    // failure to open the file or to flush it.
    std::ofstream out(o.output, std::ios::binary | std::ios::trunc);
    out << svg;
    out.close();
    if (!out)
        return ReadError("cannot write " + o.output);
    return kExitOk;
}
