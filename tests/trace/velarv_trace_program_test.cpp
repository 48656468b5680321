// The velarv-trace program as a script runs it: exit statuses, messages, the files it writes.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The program's path and the folder of sample traces come from the build as preprocessor macros,
// and every command line below is built from them.
const std::string kProgram = VELARV_TRACE_PROGRAM;
const std::string kData = VELARV_TRACE_DATA;

// status stays -1 when the program could not be started or did not end by exiting, and no expected
// status in these tests equals -1.
struct Result {
    int status = -1;
    std::string output; // stdout and stderr
};

Result RunTool(const std::string& arguments) {
    Result result;
    // The arguments reach the shell as they stand, unquoted. 2>&1 merges stderr into the same
    // pipe, so each check sees one combined text.
    FILE* pipe = ::popen((kProgram + " " + arguments + " 2>&1").c_str(), "r");
    if (!pipe)
        return result;
    char buffer[4096];
    std::size_t got;
    // Reads until fread returns 0, which happens both at the end of the output and on a read
    // error.
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.output.append(buffer, got);
    const int status = ::pclose(pipe);
    // pclose returns a wait status. WIFEXITED filters out a run that a signal ended, and such a
    // run is left at -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

TEST(VelarvTraceProgram, ExitStatusesAndMessages) {
    const std::string driver = kData + "/driver-backup.log " + kData + "/driver-DebugLog.txt";
    struct Case {
        std::string arguments;
        int status;
        std::string says;
    };
    // Status 2 marks usage errors and 1 marks a file that cannot be opened or written. 0 marks a
    // run that worked, including one on garbage input, which is reported as not trace lines rather
    // than rejected.
    const std::vector<Case> cases = {
        {"--version", 0, "velarv-trace "},
        {"--help", 0, "Usage: velarv-trace summary FILE..."},
        {"summary", 2, "no trace file"},
        {"", 2, "no command"},
        {"sum " + driver, 2, "unknown command sum"},
        {"plot " + driver, 2, "plot needs -o OUT.svg"},
        {"summary -o x.svg " + driver, 2, "-o is for plot only"},
        {"summary --list x " + driver, 2, "--list needs a number"},
        {"summary --what " + driver, 2, "unknown option --what"},
        {"summary /nonexistent/DebugLog.txt", 1, "cannot open /nonexistent/DebugLog.txt"},
        {"plot " + driver + " -o /nonexistent/out.svg", 1, "cannot write /nonexistent/out.svg"},
        {"summary " + kData + "/fuzz/garbage.bin", 0, " not trace lines,"},
        {"summary " + driver, 0, "Session 2: " + kData + "/driver-DebugLog.txt:2 .."},
        {"summary " + kData + "/update-tool-debug.log", 0,
         "Records host->device 13, device->host 9"},
        {"json " + kData + "/update-tool-debug.log", 0,
         "{\"type\":\"record\",\"file\":\"" + kData + "/update-tool-debug.log\",\"line\":6,"},
    };
    for (const auto& c : cases) {
        // All cases share one test, so SCOPED_TRACE adds the arguments to any failure report.
        SCOPED_TRACE(c.arguments);
        const Result r = RunTool(c.arguments);
        EXPECT_EQ(r.status, c.status) << r.output;
        // Only a substring is checked, so extra lines before or after it do not fail the case.
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    }
}

TEST(VelarvTraceProgram, PlotWritesTheSvgFile) {
    const auto out = std::filesystem::temp_directory_path() / "velarv_trace_plot_test.svg";
    // Removed first, so a file left from an earlier run cannot satisfy the checks.
    std::filesystem::remove(out);
    const Result r = RunTool("plot " + kData + "/driver-backup.log " + kData +
                             "/driver-DebugLog.txt -o " + out.string());
    ASSERT_EQ(r.status, 0) << r.output;
    // A plot that works prints nothing.
    EXPECT_TRUE(r.output.empty()) << r.output;
    std::ifstream in(out, std::ios::binary);
    const std::string svg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(svg.rfind("<?xml", 0), 0u);
    EXPECT_NE(svg.find("device-removed 1"), std::string::npos);
    // The last seven characters are the closing tag and its newline.
    EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
    std::filesystem::remove(out);
}

} // namespace
