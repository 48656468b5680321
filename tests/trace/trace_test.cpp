/*
 * Tests the trace writer by driving its global functions against a real file in a per-test
 * temporary directory and comparing the bytes on disk. Each test opens a trace, writes through the
 * Trace* calls, then closes or flushes before reading the file back, because lines are buffered
 * until a flush or a close. Every stamped line starts with a ten-digit tick, which MatchesStamped
 * accepts wherever a pattern has '@'. The fixture resets the selected form and any open, suspended
 * or parked trace between tests, since that state is shared by every test in the process.
 */
#include "devlink/trace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Binary mode keeps each "\r\n" the writer emits, so the expectations can compare line ends
// exactly.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Matches `text` against `pattern`, where '@' stands for a ten-digit tick stamp.
::testing::AssertionResult MatchesStamped(const std::string& text, const std::string& pattern) {
    // t walks `text` while the loop walks `pattern`; '@' consumes exactly ten digits, so
    // "0000001234 x\r\n" matches "@ x\r\n" but a nine-digit stamp does not.
    std::size_t t = 0;
    for (char p : pattern) {
        if (p == '@') {
            for (int digit = 0; digit < 10; ++digit, ++t) {
                if (t >= text.size() || text[t] < '0' || text[t] > '9')
                    return ::testing::AssertionFailure() << "no stamp at offset " << t << " in\n"
                                                         << text;
            }
        } else if (t >= text.size() || text[t++] != p) {
            // t has already moved past the differing character, hence the report of t - 1.
            return ::testing::AssertionFailure() << "differs at offset " << t - 1 << ":\n"
                                                 << text << "\nexpected\n"
                                                 << pattern;
        }
    }
    // Without this check a pattern matching only a prefix would pass, letting lines written after
    // the expected ones go unnoticed.
    if (t != text.size())
        return ::testing::AssertionFailure() << "extra text at offset " << t << ":\n" << text;
    return ::testing::AssertionSuccess();
}

class TraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Parameterised tests have '/' in both the suite and test names (for example
        // "Driver/TraceFormatTest" and "WritesLine/Line"), which must not become nested
        // directories.
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        for (char& c : name) {
            if (c == '/')
                c = '_';
        }
        m_dir = fs::temp_directory_path() / ("velarv_trace_" + name);
        // Leftovers from an earlier run are removed, so a test never finds a trace file it did not
        // create.
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        // The driver form is given the directory and the file name as two arguments, and the
        // directory is passed with its trailing separator.
        m_dirText = m_dir.string() + "/";
        // The form is shared by all tests; selecting it here undoes a test that switched to the
        // update tool form.
        TraceSelectForm(TraceForm::Driver);
    }
    void TearDown() override {
        // Closing before the resume releases a parked file instead of bringing it back, and the
        // final close ends whatever state the resume leaves.
        TraceClose();
        TraceResume(); // drops anything a test left parked
        TraceClose();
        fs::remove_all(m_dir);
    }

    fs::path Log() const { return m_dir / "DebugLog.txt"; }
    fs::path Backup() const { return m_dir / "backup.log"; }

    // Creates the trace file, so that the driver form switches tracing on.
    void OpenDriverTrace() {
        WriteFile(Log(), "");
        // ASSERT_TRUE inside a helper returns only from the helper, so a failed open still lets
        // the calling test continue.
        ASSERT_TRUE(TraceOpen(m_dirText.c_str(), "DebugLog.txt"));
    }

    fs::path m_dir;
    std::string m_dirText;
};

const std::uint8_t kBytes[] = {0x08, 0x03, 0x1f};

struct FormatCase {
    const char* name;
    std::function<void()> write;
    const char* expected; // '@' = stamp
};

// Each case writes through one call and states the whole file it must leave. Worked examples:
// decimals get a leading '0' (3 gives "03", 12 gives "012"); a '\n' inside the text becomes "\r\n"
// and a line end still follows; a null label or text, or a zero byte count, writes nothing at all.
const FormatCase kFormats[] = {
    {"Line", [] { TraceLine("+++++ DriverOpen"); }, "@ +++++ DriverOpen\r\n"},
    {"LineWithLineEnd", [] { TraceLine("----- DriverClose\n"); }, "@ ----- DriverClose\r\n\r\n"},
    {"Text", [] { TraceText("HomeDir: ", "c:\\tarnic\\"); }, "@ HomeDir: c:\\tarnic\\\r\n"},
    {"TextNullLabel", [] { TraceText(nullptr, "x"); }, ""},
    {"TextNullText", [] { TraceText("HomeDir: ", nullptr); }, ""},
    {"HexOne", [] { TraceHex("+++++ Open device ", 1, ""); }, "@ +++++ Open device 0x1\r\n"},
    {"HexUpperCase", [] { TraceHex("v=", 0xABCDEF, " ok"); }, "@ v=0xABCDEF ok\r\n"},
    {"HexSuffix", [] { TraceHex("-- Len=", 2, ", <=2, firmware bug !!!"); },
     "@ -- Len=0x2, <=2, firmware bug !!!\r\n"},
    {"DecSingleDigit", [] { TraceDec("Open device on port ", 3); }, "@ Open device on port 03\r\n"},
    {"DecTwoDigits", [] { TraceDec("n=", 12); }, "@ n=012\r\n"},
    {"BytesStamped", [] { TraceBytes("tx:", kBytes, 3, "", true); }, "@ tx: 08 03 1f\r\n"},
    {"BytesSuffix", [] { TraceBytes(">", kBytes, 2, " <", true); }, "@ > 08 03 <\r\n"},
    {"BytesEmpty", [] { TraceBytes("tx:", kBytes, 0, "", true); }, ""},
    {"BytesUnstampedBehindRaw",
     [] {
         // TraceRaw writes no stamp and no line end itself, so this builds a ten-digit stamp and a
         // record prefix that the unstamped TraceBytes call then continues on the same line.
         TraceRaw("%010lu   (%.2d)", TraceTick(), 0);
         TraceBytes("<--", kBytes, 3, "", false);
     },
     "@   (00) <-- 08 03 1f\r\n"},
    {"RecordLine", [] { TraceRecordLine(3, "-->", kBytes, 3); }, "@   (03) --> 08 03 1f\r\n"},
    {"RecordLineEmpty", [] { TraceRecordLine(0, "<--", kBytes, 0); }, ""},
    {"RawExactly", [] { TraceRaw("a%sb\nc", "-"); }, "a-b\r\nc"},
    {"RawLong", [] { TraceRaw("%s\n", std::string(3000, 'y').c_str()); },
     nullptr}, // checked below: long texts are not cut
};

class TraceFormatTest : public TraceTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(TraceFormatTest, WritesLine) {
    OpenDriverTrace();
    GetParam().write();
    // The driver form buffers lines until asked to flush, so the close is what puts them on disk
    // before the read.
    TraceClose();
    const std::string expected =
        GetParam().expected ? GetParam().expected : std::string(3000, 'y') + "\r\n";
    EXPECT_TRUE(MatchesStamped(ReadFile(Log()), expected));
}

INSTANTIATE_TEST_SUITE_P(Driver, TraceFormatTest, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TraceTest, WithoutTraceFileNothingIsCreated) {
    // In the driver form an open only succeeds when the trace file already exists; otherwise
    // tracing stays off and writes are dropped without creating either file.
    EXPECT_FALSE(TraceOpen(m_dirText.c_str(), "DebugLog.txt"));
    EXPECT_FALSE(TraceIsOn());
    TraceLine("lost");
    EXPECT_FALSE(TraceRaw("lost\n"));
    TraceClose();
    EXPECT_FALSE(fs::exists(Log()));
    EXPECT_FALSE(fs::exists(Backup()));
}

TEST_F(TraceTest, OpenRotatesPreviousTraceToBackup) {
    WriteFile(Log(), "first run\r\n");
    WriteFile(Backup(), "older run\r\n");
    ASSERT_TRUE(TraceOpen(m_dirText.c_str(), "DebugLog.txt"));
    EXPECT_TRUE(TraceIsOn());
    // The open moves the existing log over the older backup and starts an empty log.
    EXPECT_EQ(ReadFile(Backup()), "first run\r\n");
    EXPECT_EQ(ReadFile(Log()), "");

    // The next open (a new channel open) rotates again, closing the running trace first.
    TraceLine("second run");
    // A second open on a running trace closes it first, so "second run" ends up in the backup
    // rather than being lost.
    ASSERT_TRUE(TraceOpen(m_dirText.c_str(), "DebugLog.txt"));
    TraceClose();
    EXPECT_TRUE(MatchesStamped(ReadFile(Backup()), "@ second run\r\n"));
    EXPECT_EQ(ReadFile(Log()), "");
}

TEST_F(TraceTest, CloseTurnsTracingOff) {
    OpenDriverTrace();
    TraceLine("kept");
    TraceClose();
    EXPECT_FALSE(TraceIsOn());
    TraceLine("lost");
    EXPECT_TRUE(MatchesStamped(ReadFile(Log()), "@ kept\r\n"));
}

TEST_F(TraceTest, SuspendedLinesNeverReachTheFile) {
    OpenDriverTrace();
    TraceLine("before");
    TraceSuspend();
    EXPECT_FALSE(TraceIsOn());
    TraceLine("during");
    TraceBytes("tx:", kBytes, 3, "", true);
    // While suspended, lines are dropped rather than held back, and TraceRaw reports the drop by
    // returning false.
    EXPECT_FALSE(TraceRaw("during\n"));
    TraceResume();
    TraceLine("after");
    TraceClose();
    EXPECT_TRUE(MatchesStamped(ReadFile(Log()), "@ before\r\n@ after\r\n"));
}

// The driver's release while its trace is suspended (the device removed during a firmware
// download): the resume that follows must not bring the file back.
TEST_F(TraceTest, CloseWhileSuspendedReleasesTheParkedFile) {
    OpenDriverTrace();
    TraceLine("before");
    TraceSuspend();
    TraceClose();
    TraceResume();
    EXPECT_FALSE(TraceIsOn());
    TraceLine("after");
    TraceClose();
    EXPECT_TRUE(MatchesStamped(ReadFile(Log()), "@ before\r\n"));
}

// A resume with nothing suspended closes the open file and leaves tracing off.
TEST_F(TraceTest, ResumeWithoutSuspendTurnsTracingOff) {
    OpenDriverTrace();
    TraceLine("before");
    TraceResume();
    EXPECT_FALSE(TraceIsOn());
    TraceLine("lost");
    // The file it dropped was closed, so what was written before is on disk.
    EXPECT_TRUE(MatchesStamped(ReadFile(Log()), "@ before\r\n"));
}

TEST_F(TraceTest, DriverFlushesOnlyWhenAsked) {
    OpenDriverTrace();
    TraceLine("one");
    TraceHex("two ", 2, "");
    TraceText("three ", "3");
    // Three lines written without a flush are still only in the buffer.
    EXPECT_EQ(ReadFile(Log()), "");
    // The trailing true asks for a flush, which writes every buffered line and not just this one.
    TraceHex("four ", 4, "", true);
    EXPECT_TRUE(
        MatchesStamped(ReadFile(Log()), "@ one\r\n@ two 0x2\r\n@ three 3\r\n@ four 0x4\r\n"));
    TraceLine("five");
    TraceLine("six", true);
    EXPECT_TRUE(MatchesStamped(
        ReadFile(Log()), "@ one\r\n@ two 0x2\r\n@ three 3\r\n@ four 0x4\r\n@ five\r\n@ six\r\n"));
}

TEST_F(TraceTest, UpdateToolEmptiesItsFileAndFlushesEveryFourthLine) {
    TraceSelectForm(TraceForm::UpdateTool);
    const fs::path path = m_dir / "debug.log";
    const std::string pathText = path.string();
    // The update tool form takes the whole path and no file name; as with the driver form, a
    // missing file means no tracing and no file.
    EXPECT_FALSE(TraceOpen(pathText.c_str(), nullptr));
    EXPECT_FALSE(fs::exists(path));

    WriteFile(path, "old contents\r\n");
    ASSERT_TRUE(TraceOpen(pathText.c_str(), nullptr));
    // Unlike the driver form, this open empties the existing file and keeps no backup.
    EXPECT_FALSE(fs::exists(m_dir / "backup.log"));
    for (int i = 1; i <= 3; ++i)
        TracePrintf("line %d", i);
    EXPECT_EQ(ReadFile(path), "");
    TracePrintf("line %d", 4);
    EXPECT_TRUE(MatchesStamped(ReadFile(path), "@ line 1\r\n@ line 2\r\n@ line 3\r\n@ line 4\r\n"));

    // An explicit flush starts the count again.
    TracePrintf("line %d", 5);
    TraceFlush();
    std::string flushed = "@ line 1\r\n@ line 2\r\n@ line 3\r\n@ line 4\r\n@ line 5\r\n";
    for (int i = 6; i <= 8; ++i)
        TracePrintf("line %d", i);
    EXPECT_TRUE(MatchesStamped(ReadFile(path), flushed));
    TracePrintf("line %d", 9);
    EXPECT_TRUE(MatchesStamped(ReadFile(path),
                               flushed + "@ line 6\r\n@ line 7\r\n@ line 8\r\n@ line 9\r\n"));
}

TEST_F(TraceTest, UpdateToolCutsLongTextAt1023) {
    TraceSelectForm(TraceForm::UpdateTool);
    const std::string path = (m_dir / "debug.log").string();
    WriteFile(path, "");
    ASSERT_TRUE(TraceOpen(path.c_str(), nullptr));
    TracePrintf("%s", std::string(2000, 'x').c_str());
    // Called without the stamp argument, TraceBytes still writes a stamped line, as the
    // expectation shows.
    TraceBytes("rx:", kBytes, 3, "");
    TraceClose();
    EXPECT_TRUE(
        MatchesStamped(ReadFile(path), "@ " + std::string(1023, 'x') + "\r\n@ rx: 08 03 1f\r\n"));
}

// Lines written by many threads while another suspends and resumes: every line that reaches
// the file is whole.
TEST_F(TraceTest, ConcurrentWritersKeepLinesWhole) {
    // A toggler suspends and resumes while four writers alternate between TraceLine and
    // TraceBytes; lines written while suspended are dropped, so only wholeness and an upper bound
    // on the count can be checked.
    OpenDriverTrace();
    constexpr int kThreads = 4;
    constexpr int kLines = 300;
    std::atomic<bool> stop{false};
    TraceLine("start");
    std::thread toggler([&] {
        while (!stop.load()) {
            TraceSuspend();
            std::this_thread::yield();
            TraceResume();
            // Leaves the writers time to get the lock while tracing is on.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                if (i % 2)
                    TraceLine(("writer " + std::to_string(t)).c_str());
                else
                    TraceBytes(("writer " + std::to_string(t)).c_str(), kBytes, 3, "", true);
            }
        });
    }
    for (auto& writer : writers)
        writer.join();
    stop.store(true);
    toggler.join();
    TraceClose();

    const std::string text = ReadFile(Log());
    std::size_t start = 0;
    int lines = 0;
    while (start < text.size()) {
        const std::size_t end = text.find("\r\n", start);
        // A last line without "\r\n" would mean a line was cut off, so it stops the test.
        ASSERT_NE(end, std::string::npos);
        const std::string line = text.substr(start, end + 2 - start);
        bool matched = false;
        for (int t = 0; t < kThreads && !matched; ++t) {
            const std::string label = "writer " + std::to_string(t);
            // The line is accepted if it is the first line or a whole line of any writer, in
            // either of its two shapes.
            matched = MatchesStamped(line, "@ start\r\n") ||
                      MatchesStamped(line, "@ " + label + "\r\n") ||
                      MatchesStamped(line, "@ " + label + " 08 03 1f\r\n");
        }
        EXPECT_TRUE(matched) << line;
        ++lines;
        start = end + 2;
    }
    // At most every writer's lines plus "start" arrive; fewer are expected because of the
    // suspended windows.
    EXPECT_LE(lines, kThreads * kLines + 1);
}

} // namespace
