// velarv-flash in-process against the in-process virtual device: exit statuses, the JSON
// result, the dry run and the progress output.
#include "flash_tool.h"
#include "wizard_fixture.h"

#include "os/stop_signals.h"

#include <algorithm>
#include <csignal>
#include <cstdio>

namespace {

// Rewinds first, because after the tool has written, the file position is at the end. Then it
// reads to the end of the file.
std::string ReadAll(std::FILE* file) {
    std::string text;
    std::rewind(file);
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        text.append(chunk, n);
    return text;
}

// Runs velarv-flash in this process against the fixture's virtual device. SetUp writes two images
// with one identifier, app.bin 03.01 and app2.bin 03.02. It also writes old.bin 02.07 with another
// identifier and the installer inst.h86, under the names the configurations use. The
// using-declarations make WriteFile and WriteImage public, so the table lambdas, which get a
// FlashTool&, can call them.
class FlashTool : public WizardTest {
public:
    using WizardTest::WriteFile;
    using WizardTest::WriteImage;

protected:
    void SetUp() override {
        WizardTest::SetUp();
        WriteImage("app.bin", 0x0107, "03.01", 16000);
        WriteImage("app2.bin", 0x0107, "03.02", 16000);
        WriteImage("old.bin", 0x01FE, "02.07");
        CopyInstaller("inst.h86");
    }

    // Runs the tool with `args`; `answer` is what stdin holds.
    int Run(std::vector<std::string> args, const std::string& answer = "", bool terminal = false) {
        // The program name goes in front as argv[0], so callers pass only the options.
        args.insert(args.begin(), "velarv-flash");
        // argv points into the strings of args, which stay alive until Run returns.
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        // Three temporary files stand in for stdout, stderr and stdin. The answer is written and
        // rewound so the tool reads it from the start, and an empty answer gives the tool end of
        // input at its question.
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        std::FILE* in = std::tmpfile();
        std::fputs(answer.c_str(), in);
        std::rewind(in);
        // terminal tells the tool whether its output is a terminal, which chooses between the
        // redrawn progress bar and plain progress lines.
        const int status =
            RunFlashTool(static_cast<int>(argv.size()), argv.data(), out, err, in, terminal);
        // Both outputs are read before the files are closed, since a tmpfile file is deleted when
        // closed.
        m_out = ReadAll(out);
        m_err = ReadAll(err);
        std::fclose(out);
        std::fclose(err);
        std::fclose(in);
        return status;
    }

public:
    // Opens the device as another program would and keeps it open for the test.
    void HoldDeviceOpen() {
        // Expects exactly one interface on the system device bus and opens it, keeping the port in
        // m_held so the tool finds the device already in use. A failed ASSERT returns only from
        // this function, so the test goes on without the hold.
        const auto bus = os::SystemDeviceBus();
        const auto found = bus->ListInterfaces(os::kGuidInterfaceGen2);
        ASSERT_EQ(found.size(), 1u);
        std::uint32_t error = 0;
        m_held = bus->Open(found[0].path, os::kFileFlagOverlapped, &error);
        ASSERT_TRUE(m_held) << error;
    }

protected:
    std::string m_out, m_err;
    // Stays open until the fixture is destroyed, which is after the tool has run.
    std::unique_ptr<os::DevicePort> m_held;
};

// One row of the exit table. Status plugs or unplugs the device, writes update.cfg, then runs
// setup before the tool.
struct ExitCase {
    const char* name;
    const char* inst;   // device installer ("" empty; "-" no device)
    std::string config; // update.cfg ("-": none)
    std::vector<std::string> args;
    const char* answer;
    int status;
    const char* verdictStart; // the last line begins so
    // The application slot afterwards: what the status and verdict must agree with.
    const char* appAfter = "";
    // Runs once the device is plugged and update.cfg is written.
    std::function<void(FlashTool&)> setup = nullptr;
};

// Runs `action` once, at the first pause of `ms` milliseconds (keeping the fixture's short
// real waits for the 1 ms pauses).
void AtPause(std::uint32_t ms, std::function<void()> action) {
    // The flag is in a shared_ptr because the hook is copied by value. The copy keeps one flag
    // across all its calls, so the action runs only at the first pause of exactly ms. Pauses of 2
    // ms or less really sleep 5 ms, and all others return at once, so a 2000 ms pause costs no
    // time. The hook stays set after the action.
    auto done = std::make_shared<bool>(false);
    os::SetSleepHook([=](std::uint32_t slept) {
        if (slept == ms && !*done) {
            *done = true;
            action();
        }
        if (slept <= 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
}

void PrintTo(const ExitCase& c, std::ostream* out) {
    *out << c.name;
}

class FlashToolExit : public FlashTool, public ::testing::WithParamInterface<ExitCase> {};

// update.cfg is written after plugging, and setup runs last. So setup can add files, hold the
// device open or install a sleep hook that the run then meets.
TEST_P(FlashToolExit, Status) {
    const ExitCase& c = GetParam();
    if (std::string(c.inst) == "-")
        Unplug();
    else
        PlugWith("02.10", c.inst, "");
    if (c.config != "-")
        WriteFile("update.cfg", c.config);
    // Only this case forces the model's answer to another length; the row expects that to give "No
    // usable answer".
    if (std::string(c.name) == "NoUsableAnswer")
        Model().ForceHwSwInfoLength(21, 10);
    if (c.setup)
        c.setup(*this);
    EXPECT_EQ(Run(c.args, c.answer), c.status) << m_out << m_err;
    // The verdict is the last line of stdout, or of stderr when the tool printed nothing on
    // stdout.
    const std::string text = m_out.empty() ? m_err : m_out;
    // Drops the final newline. When one line remains, rfind gives npos, and npos + 1 wraps to 0,
    // so the whole text is taken.
    const auto lines = text.substr(0, text.size() - 1);
    const std::string last = lines.substr(lines.rfind('\n') + 1);
    // Prefix test, since verdicts go on with counts or details that the rows leave out.
    EXPECT_EQ(last.rfind(c.verdictStart, 0), 0u) << text;
    // Without a device there is no slot to read.
    if (std::string(c.inst) != "-") {
        EXPECT_EQ(SlotName(simfw::kSlotApplication), c.appAfter);
    }
}

const ExitCase kExitCases[] = {
    {"Flashed",
     "01.06",
     ":A:app.bin",
     {"--yes"},
     "",
     0,
     "The Vela RV was flashed successfully",
     "03.01"},
    {"ConfirmedAtTheQuestion",
     "01.06",
     ":A:app.bin",
     {},
     "y\n",
     0,
     "The Vela RV was flashed successfully",
     "03.01"},
    {"NotConfirmed", "01.06", ":A:app.bin", {}, "n\n", 2, "Not flashed: not confirmed"},
    {"NoAnswerToTheQuestion", "01.06", ":A:app.bin", {}, "", 2, "Not flashed: not confirmed"},
    {"NothingNewer", "01.06", ":A:old.bin", {"--yes"}, "", 0, "Nothing to flash"},
    {"OnlyInstallers", "01.06", ":A:inst.h86", {"--yes"}, "", 0, "Nothing to flash"},
    {"FlashFailed",
     "01.05",
     ":A:app.bin",
     {"--yes"},
     "",
     1,
     "The flash process finished with errors! app.bin: no external installer defined"},
    {"ExternalInstaller",
     "01.05",
     ":A:inst.h86 :A:app.bin",
     {"--yes"},
     "",
     0,
     "The Vela RV was flashed successfully",
     "03.01"},
    {"NoDevice", "-", ":A:app.bin", {"--yes"}, "", 3, "No Vela RV connected."},
    {"NoUsableAnswer", "01.06", ":A:app.bin", {"--yes"}, "", 3, "No usable answer"},
    {"SerialNotConnected",
     "01.06",
     ":A:app.bin",
     {"--yes", "--serial", "000999"},
     "",
     3,
     "no Vela RV with serial 000999 connected (connected: 000512)"},
    {"SerialConnected",
     "01.06",
     ":A:app.bin",
     {"--yes", "--serial", "000512"},
     "",
     0,
     "The Vela RV was flashed successfully",
     "03.01"},
    {"PortBeyondTheDevices",
     "01.06",
     ":A:app.bin",
     {"--yes", "--port", "1"},
     "",
     3,
     "No Vela RV at port 1 (connected: 000512)"},
    // Held open by another program: the same device, not a missing one.
    {"DeviceBusy",
     "01.06",
     ":A:app.bin",
     {"--yes"},
     "",
     4,
     "The Vela RV is in use by another program",
     "",
     [](FlashTool& t) { t.HoldDeviceOpen(); }},
    {"DeviceBusyBySerial",
     "01.06",
     ":A:app.bin",
     {"--yes", "--serial", "000512"},
     "",
     4,
     "The Vela RV is in use by another program",
     "",
     [](FlashTool& t) { t.HoldDeviceOpen(); }},
    {"MissingConfiguration", "01.06", "-", {"--yes"}, "", 2, "velarv-flash: cannot read"},
    {"NamedConfigurationMissing",
     "01.06",
     ":A:app.bin",
     {"--config", "other.cfg"},
     "",
     2,
     "velarv-flash: cannot read the configuration 'other.cfg': No such file or directory"},
    {"UnknownArgument",
     "01.06",
     ":A:app.bin",
     {"--force"},
     "",
     2,
     "velarv-flash: unknown argument '--force'"},
    {"SerialAndPort",
     "01.06",
     ":A:app.bin",
     {"--serial", "1", "--port", "0"},
     "",
     2,
     "velarv-flash: --serial and --port exclude each other"},
    {"MissingImage",
     "01.06",
     ":A:app0301.bin :A:app.bin",
     {"--yes"},
     "",
     2,
     "velarv-flash: image 'app0301.bin' cannot be opened"},
    {"ImageWithoutVersionLine",
     "01.06",
     ":A:app.bin :A:plain.bin",
     {"--yes"},
     "",
     2,
     "velarv-flash: image 'plain.bin' has no version line",
     "",
     [](FlashTool& t) { t.WriteFile("plain.bin", "no header line here"); }},
    {"ImageIsAFolder",
     "01.06",
     ":A:images",
     {"--yes"},
     "",
     2,
     "velarv-flash: image 'images' is a folder",
     "",
     [](FlashTool&) { std::filesystem::create_directory("images"); }},
    {"ConfigurationIsAFolder",
     "01.06",
     "-",
     {"--yes", "--config", "cfg"},
     "",
     2,
     "velarv-flash: cannot read the configuration 'cfg': it is a folder",
     "",
     [](FlashTool&) { std::filesystem::create_directory("cfg"); }},
    {"ByteOrderMarkSkipped",
     "01.06",
     "\xEF\xBB\xBF:A:app.bin",
     {"--yes"},
     "",
     0,
     "The Vela RV was flashed successfully",
     "03.01"},
    {"ImageBesideTheConfiguration",
     "01.06",
     "-",
     {"--yes", "--config", "bench/update.cfg"},
     "",
     0,
     "The Vela RV was flashed successfully",
     "03.02",
     [](FlashTool& t) {
         // The image exists only in bench, beside the named configuration, and is found there, so
         // the slot ends at 03.02.
         std::filesystem::create_directory("bench");
         t.WriteImage("bench/beside.bin", 0x0107, "03.02");
         t.WriteFile("bench/update.cfg", ":A:beside.bin");
     }},
    {"ImageHereBeforeTheOneBesideTheConfiguration",
     "01.06",
     "-",
     {"--yes", "--config", "bench/update.cfg"},
     "",
     0,
     "The Vela RV was flashed successfully",
     "03.01",
     [](FlashTool& t) {
         // app.bin exists in both folders. The one in the current folder, 03.01, is flashed rather
         // than bench's 03.02.
         std::filesystem::create_directory("bench");
         t.WriteImage("bench/app.bin", 0x0107, "03.02");
         t.WriteFile("bench/update.cfg", ":A:app.bin");
     }},
    {"SilentAfterTheFlash",
     "01.06",
     ":A:app.bin",
     {"--yes"},
     "",
     1,
     "The Vela RV did not answer after flashing",
     "03.01",
     [](FlashTool& t) { AtPause(2000, [&t] { t.Model().ForceHwSwInfoLength(21, 10); }); }},
    {"InformationBlocksUnreadAfterTheFlash",
     "01.06",
     ":A:app.bin",
     {"--yes"},
     "",
     1,
     "The Vela RV's versions could not be read back after flashing",
     "03.01",
     [](FlashTool& t) { AtPause(2000, [&t] { t.Model().FailInfoBlocks(6); }); }},
    {"DeviceHoldsAnotherVersionAfterTheFlash",
     "01.06",
     ":A:app.bin",
     {"--yes"},
     "",
     1,
     "The Vela RV does not hold what was flashed (1 image(s) sent): the application is 03.00, "
     "not 03.01.",
     "03.00",
     [](FlashTool& t) {
         // At the first 2000 ms pause, which this single-image run reaches after its flash, the
         // slot is renamed 03.00. The read-back then finds a version other than the one sent.
         AtPause(2000, [&t] {
             simfw::Flash flash = t.Model().FlashContents();
             flash.slots[simfw::kSlotApplication].name = "03.00";
             t.Model().SetFlash(flash);
         });
     }},
    {"ImageCutBeforeItsBlocks",
     "01.06",
     ":A:app.bin",
     {"--yes"},
     "",
     1,
     "The flash process finished with errors! app.bin: image file could not be read (7990 of "
     "16000 bytes)",
     "",
     // The installer's start pauses 100 ms: after the version line, before any block.
     [](FlashTool&) { AtPause(100, [] { WizardTest::Truncate("app.bin", 8000); }); }},
};

// Each test is named after its row, so row names must be unique.
INSTANTIATE_TEST_SUITE_P(Exits, FlashToolExit, ::testing::ValuesIn(kExitCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Three images are configured. The hook counts 2000 ms pauses, and at the first one it unplugs the
// device after four more writes, which the inner comment places in the second image. The expected
// JSON, all on one line, shows the first image flashed and the second failed. The third is not
// reached, with null kind and name, after is null and exit is 1.
TEST_F(FlashTool, JsonResultOfAFailureInTheSecondImage) {
    PlugWith("02.10", "01.06", "");
    WriteImage("app3.bin", 0x0107, "03.03");
    WriteFile("update.cfg", ":A:app.bin :A:app2.bin :A:app3.bin");
    // Pulled while the second image is flashed.
    int images = 0;
    // Replaces any earlier sleep hook and keeps the 5 ms real waits for short pauses.
    os::SetSleepHook([&](std::uint32_t ms) {
        // After the first image: LoadInstaller, its question, the version record, a block.
        if (ms == 2000 && ++images == 1)
            UnplugAfterWrites(4);
        if (ms <= 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    EXPECT_EQ(Run({"--json", "--yes"}), 1);
    EXPECT_EQ(
        m_out,
        "{\"device\":{\"serial\":\"000512\"},"
        "\"before\":{\"bootloader\":\"02.10\",\"installer\":\"01.06\",\"application\":null},"
        "\"schedule\":[{\"slot\":0,\"kind\":\"application\",\"name\":\"03.01\",\"path\":"
        "\"app.bin\"},{\"slot\":1,\"kind\":\"application\",\"name\":\"03.02\",\"path\":"
        "\"app2.bin\"},{\"slot\":2,\"kind\":\"application\",\"name\":\"03.03\",\"path\":"
        "\"app3.bin\"}],"
        "\"images\":[{\"slot\":0,\"path\":\"app.bin\",\"kind\":\"application\",\"name\":\"03.01\","
        "\"outcome\":\"flashed\",\"error\":\"\"},{\"slot\":1,\"path\":\"app2.bin\",\"kind\":"
        "\"application\",\"name\":\"03.02\",\"outcome\":\"failed\",\"error\":\"device removed "
        "during flash process\"},{\"slot\":2,\"path\":\"app3.bin\",\"kind\":null,\"name\":null,"
        "\"outcome\":\"not reached\",\"error\":\"\"}],"
        "\"after\":null,\"result\":\"failed\",\"verdict\":\"The flash process finished with "
        "errors! app2.bin: device removed during flash process\",\"exit\":1}\n");
}

// The device answers the version record and two of the four blocks of small.bin, then nothing
// more: the third block fails the image, and neither a later block nor the next image goes out.
TEST_F(FlashTool, JsonResultOfADeviceSilentInTheMiddleOfAnImage) {
    PlugWith("02.10", "01.06", "");
    WriteImage("small.bin", 0x0107, "03.01", 1000);
    WriteFile("update.cfg", ":A:small.bin :A:app2.bin");
    // Three answered frames are the version record and two blocks; the third block then gets no
    // answer.
    Model().HangAfterFlashBlocks(3);
    EXPECT_EQ(Run({"--json", "--yes"}), 1) << m_err;
    EXPECT_NE(
        m_out.find("\"images\":[{\"slot\":0,\"path\":\"small.bin\",\"kind\":\"application\","
                   "\"name\":\"03.01\",\"outcome\":\"failed\",\"error\":\"device did not "
                   "respond to a data package\"},{\"slot\":1,\"path\":\"app2.bin\",\"kind\":null,"
                   "\"name\":null,\"outcome\":\"not reached\",\"error\":\"\"}]"),
        std::string::npos)
        << m_out;
    EXPECT_NE(
        m_out.find("\"result\":\"failed\",\"verdict\":\"The flash process finished with "
                   "errors! small.bin: device did not respond to a data package\",\"exit\":1}"),
        std::string::npos)
        << m_out;
    // Four frames went out: the version record, the two answered blocks and the third that failed.
    // Nothing went out for app2.bin.
    EXPECT_EQ(FlashBlocksWritten(), 4u);
}

TEST_F(FlashTool, JsonResultOfASuccessHasTheVersionsAfter) {
    PlugWith("02.10", "01.06", "03.00");
    WriteFile("update.cfg", ":A:app.bin");
    EXPECT_EQ(Run({"--json", "--yes"}), 0);
    EXPECT_NE(m_out.find("\"before\":{\"bootloader\":\"02.10\",\"installer\":\"01.06\","
                         "\"application\":\"03.00\"}"),
              std::string::npos)
        << m_out;
    EXPECT_NE(m_out.find("\"after\":{\"bootloader\":\"02.10\",\"installer\":\"01.06\","
                         "\"application\":\"03.01\"}"),
              std::string::npos)
        << m_out;
    EXPECT_NE(m_out.find("\"outcome\":\"flashed\""), std::string::npos);
    // One newline, because the whole result is a single JSON line.
    EXPECT_EQ(std::count(m_out.begin(), m_out.end(), '\n'), 1);
}

TEST_F(FlashTool, JsonNamesAnUnreadableImageAndTouchesNoDevice) {
    PlugWith("02.10", "01.06", "");
    WriteFile("update.cfg", ":A:app.bin :A:app0301.bin");
    // Frame count before the run. It must not change, because the image check comes before any
    // talk with the device.
    const std::uint64_t frames = Model().FramesReceived();
    EXPECT_EQ(Run({"--json", "--yes"}), 2);
    EXPECT_EQ(Model().FramesReceived(), frames);
    // app.bin, listed first, is not reached, and app0301.bin is unreadable. Its error goes on with
    // a system reason, so only the start is matched.
    EXPECT_NE(m_out.find("\"images\":[{\"slot\":0,\"path\":\"app.bin\",\"kind\":null,\"name\":"
                         "null,\"outcome\":\"not reached\",\"error\":\"\"},{\"slot\":1,\"path\":"
                         "\"app0301.bin\",\"kind\":null,\"name\":null,\"outcome\":\"unreadable\","
                         "\"error\":\"cannot be opened: "),
              std::string::npos)
        << m_out;
    EXPECT_NE(m_out.find("\"result\":\"configuration error\",\"verdict\":\"velarv-flash: image "
                         "'app0301.bin' cannot be opened: "),
              std::string::npos)
        << m_out;
    EXPECT_NE(m_out.find("\"exit\":2}"), std::string::npos) << m_out;
}

TEST_F(FlashTool, JsonNamesTheRunningFirmwaresVersionByWhatRuns) {
    // The device runs its application, so only that version is known, and the bootloader and
    // installer are null.
    PlugRunningApplication("03.00");
    WriteFile("update.cfg", ":A:app.bin");
    EXPECT_EQ(Run({"--json", "--dry-run"}), 0);
    EXPECT_NE(m_out.find("\"before\":{\"bootloader\":null,\"installer\":null,"
                         "\"application\":\"03.00\"}"),
              std::string::npos)
        << m_out;
}

// At the 100 ms pause a write hook is installed that raises SIGINT on the twelfth write, and the
// run acts as on a terminal. The counts fit 250-byte blocks: 64 blocks carry the 16000 bytes and,
// with the version record, make the 65 of the progress line. Ten written blocks make 2500 bytes.
TEST_F(FlashTool, CtrlCFinishesTheBlockAndStops) {
    PlugWith("02.10", "01.06", "");
    WriteFile("update.cfg", ":A:app.bin :A:app2.bin");
    // Ctrl-C once block 10 of the first image is on its way.
    AtPause(100, [this] {
        // The counter is shared, so every copy of the hook counts the same writes.
        auto writes = std::make_shared<int>(0);
        SetWriteHook([writes](const std::uint8_t*, std::uint32_t) {
            if (++*writes == 12)
                std::raise(SIGINT);
        });
    });
    // Counted relative to before the run.
    const std::uint64_t acked = Model().BlocksAcknowledged();
    EXPECT_EQ(Run({"--yes"}, "", true), 1);
    // The version record and ten image blocks: the block in flight was finished, no more.
    EXPECT_EQ(Model().BlocksAcknowledged() - acked, 11u);
    EXPECT_EQ(Model().FlashContents().slots[simfw::kSlotApplication].bytes.size(), 2500u);
    EXPECT_NE(m_out.find(" 11/65 blocks\n\tError: interrupted\n"), std::string::npos)
        << ::testing::PrintToString(m_out);
    // rfind from size - 2 skips the final newline and finds the one before the last line, so the
    // comparison covers exactly that line.
    EXPECT_EQ(m_out.substr(m_out.rfind('\n', m_out.size() - 2) + 1),
              "Interrupted: app.bin: interrupted\n");
}

// The bootloader block's answer comes late, after its request was repeated: the versions
// are still each in their place.
TEST_F(FlashTool, LateBlockAnswerIsNotTakenForTheNextBlock) {
    PlugWith("02.10", "01.06", "03.00");
    WriteFile("update.cfg", ":A:app.bin");
    Model().DelayInfoBlockAnswer(2);
    // A dry run is enough, because the versions are read before any flash.
    EXPECT_EQ(Run({"--dry-run", "--json"}), 0);
    EXPECT_NE(m_out.find("\"before\":{\"bootloader\":\"02.10\",\"installer\":\"01.06\","
                         "\"application\":\"03.00\"}"),
              std::string::npos)
        << m_out;
}

TEST_F(FlashTool, DryRunWritesNothing) {
    // With installer 01.05 and an .h86 named, a real run would load the external installer; the
    // dry run must not.
    PlugWith("02.10", "01.05", "03.00");
    WriteFile("update.cfg", ":A:inst.h86 :A:app.bin");
    const simfw::Flash before = Model().FlashContents();
    const std::uint64_t blocks = Model().BlocksAcknowledged();
    EXPECT_EQ(Run({"--dry-run", "--json"}), 0);
    // Neither the flash contents nor the acknowledged block count may change, and the images list
    // stays empty.
    EXPECT_EQ(Model().FlashContents(), before);
    EXPECT_EQ(Model().BlocksAcknowledged(), blocks);
    EXPECT_NE(m_out.find("\"result\":\"dry run\""), std::string::npos) << m_out;
    EXPECT_NE(m_out.find("\"images\":[]"), std::string::npos) << m_out;
}

TEST_F(FlashTool, TextListsVersionsBesideTheScheduleAndPlainProgressLines) {
    PlugWith("02.10", "01.06", "03.00");
    WriteFile("update.cfg", ":A:app.bin");
    EXPECT_EQ(Run({"--yes"}), 0);
    // The left column is padded to 24 characters: "Vela RV : 000512" is 16 characters plus 8
    // spaces. Rows past the end of the schedule keep the padding with nothing after it.
    EXPECT_EQ(m_out, "Vela RV : 000512        Update schedule\n"
                     "B: 02.10                1) A -> 03.01\n"
                     "I: 01.06                \n"
                     "A: 03.00                \n"
                     "... use internal installer\n"
                     "- start internal installer\n"
                     "- flash app.bin ... OK\n"
                     "Installed now:\n"
                     "  B: 02.10\n"
                     "  I: 01.06\n"
                     "  A: 03.01\n"
                     "The Vela RV was flashed successfully (1 image(s)).\n");
}

TEST_F(FlashTool, TerminalShowsAProgressBarOfAllBlocks) {
    PlugWith("02.10", "01.06", "");
    WriteFile("update.cfg", ":A:app.bin");
    // More than 60 blocks, so the bar moves through many steps.
    const std::uint32_t blocks = CUpdateWizard::FlashBlockCount("app.bin");
    ASSERT_GT(blocks, 60u);
    EXPECT_EQ(Run({"--yes"}, "", true), 0);
    const std::string full =
        "] " + std::to_string(blocks) + "/" + std::to_string(blocks) + " blocks\n";
    // The bar starts on the line after the flash message and is redrawn after each \r. It starts
    // empty, shown as dots.
    EXPECT_NE(m_out.find("- flash app.bin ... \n\r  [....."), std::string::npos) << m_out;
    // The full bar is followed by the final count, and OK goes on its own line.
    EXPECT_NE(m_out.find("\r  [########################################" + full + "  OK\n"),
              std::string::npos)
        << m_out;
    // Every block in between shows once.
    EXPECT_NE(m_out.find("] " + std::to_string(blocks / 2) + "/"), std::string::npos);
}

TEST_F(FlashTool, FlashKeptInTheStateDirectorySurvivesARestart) {
    simfw::Settings settings;
    // A state directory under the test folder lets the device keep its flash across the second
    // Plug.
    settings.stateDir = (m_dir / "state").string();
    Plug(settings);
    WriteFile("update.cfg", ":A:app.bin");
    EXPECT_EQ(Run({"--yes", "--json"}), 0) << m_out;

    // The device comes back from its state directory, like a restarted daemon's.
    Plug(settings);
    // The flashed application survived the restart.
    EXPECT_EQ(Model().FlashContents().slots[simfw::kSlotApplication].name, "03.01");
    EXPECT_EQ(Run({"--dry-run", "--json"}), 0);
    EXPECT_NE(m_out.find("\"before\":{\"bootloader\":\"02.10\",\"installer\":\"01.06\","
                         "\"application\":\"03.01\"}"),
              std::string::npos)
        << m_out;
    // The same version is offered again.
    EXPECT_NE(m_out.find("\"result\":\"dry run\""), std::string::npos) << m_out;
}

TEST_F(FlashTool, HelpNamesEveryOptionAndStatus) {
    // The help text is wrapped, so "4 the\ndevice" includes the newline where the line breaks.
    EXPECT_EQ(Run({"--help"}), 0);
    for (const char* part :
         {"--config FILE", "--serial S", "--port N", "--dry-run", "--json", "--yes",
          "0 flashed or nothing to do", "1 a flash failed", "2 usage or configuration",
          "3 no device", "4 the\ndevice is in use by another program", "5 the device bus",
          "--strict", "--external-installer", "SIGTERM", "SIGHUP",
          "from the configuration file's folder", "interrupted"})
        EXPECT_NE(m_out.find(part), std::string::npos) << part;
}

// A daemon that is not there is not "no device": its reason is named.
TEST_F(FlashTool, UnreachableDeviceBusIsNamedWithItsReason) {
    WriteFile("update.cfg", ":A:app.bin");
    // The bus points at a socket that no daemon listens on.
    os::SetSystemDeviceBus(os::ConnectSimulatorBus("unix:" + (m_dir / "no-daemon.sock").string()));
    // Both the default search and a --serial search must report the bus rather than "no device".
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--yes"}, std::vector<std::string>{"--yes", "--serial", "5"}}) {
        EXPECT_EQ(Run(args), 5) << m_out;
        EXPECT_EQ(m_out.rfind("velarv-flash: the device bus cannot be reached: ", 0), 0u) << m_out;
        // Longer than the bare message with its newline, so some reason follows the colon.
        EXPECT_GT(m_out.size(),
                  std::string("velarv-flash: the device bus cannot be reached: \n").size());
    }
}

// Parameterized by kCutOffs. Each entry gives a name and the number of writes before the device is
// unplugged.
class FlashToolRecovery : public FlashTool, public ::testing::WithParamInterface<CutOff> {};

// A flash of the installer cut off at a point leaves the installer slot with its version
// block and part of its image: the device's own installer no longer starts. The next run
// loads the external installer instead, flashes the installer again and goes on; the run
// after it uses the mended internal installer.
TEST_P(FlashToolRecovery, NextRunLoadsTheExternalInstallerAndMendsTheDevice) {
    // The device has installer 01.05. inst0106.bin carries installer 01.06 under the other
    // identifier.
    PlugWith("02.10", "01.05", "03.00");
    WriteImage("inst0106.bin", 0x01FD, "01.06", 8000);
    WriteFile("update.cfg", ":I:inst.h86 :A:inst.h86 :I:inst0106.bin :A:app.bin");
    // The installer's start pauses 100 ms once the external one runs.
    AtPause(100, [this] { UnplugAfterWrites(GetParam().writes); });
    EXPECT_EQ(Run({"--yes"}), 1);
    EXPECT_NE(m_out.find("device removed during flash process"), std::string::npos) << m_out;
    // From here the hook only keeps the short real waits, so the later runs are not cut off.
    os::SetSleepHook([](std::uint32_t ms) {
        if (ms <= 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    Replug();
    const auto full = ImageBytes(0x01FD, "01.06", 8000);
    // The installer slot already carries the name 01.06 but holds fewer bytes than the full image.
    ASSERT_EQ(SlotName(simfw::kSlotInstaller), "01.06");
    ASSERT_LT(Model().FlashContents().slots[simfw::kSlotInstaller].bytes.size(), full.size());

    EXPECT_EQ(Run({"--yes"}), 0) << m_out;
    EXPECT_NE(m_out.find("... use internal installer\n- start internal installer\n"
                         "- flash inst0106.bin ... \n"
                         "- the device's installer did not start; loading the external "
                         "installer inst.h86\n- flash inst0106.bin ... OK\n"),
              std::string::npos)
        << m_out;
    // The installer slot now holds the whole image.
    EXPECT_EQ(Model().FlashContents().slots[simfw::kSlotInstaller].bytes, full);
    EXPECT_EQ(SlotName(simfw::kSlotApplication), "03.01");

    EXPECT_EQ(Run({"--yes"}), 0) << m_out;
    // The third run uses the device's own installer again.
    EXPECT_EQ(m_out.find("did not start"), std::string::npos) << m_out;
    EXPECT_EQ(Model().FlashContents().slots[simfw::kSlotInstaller].bytes, full);
}

INSTANTIATE_TEST_SUITE_P(CutOffs, FlashToolRecovery, ::testing::ValuesIn(kCutOffs),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FlashTool, BrokenInstallerWithoutAnExternalOneSaysHowToNameIt) {
    PlugWith("02.10", "01.06", "");
    // The slot is broken and the configuration names no .h86, so the tool can only say how to name
    // one.
    BreakInstallerSlot();
    WriteFile("update.cfg", ":A:app.bin");
    EXPECT_EQ(Run({"--yes"}), 1);
    EXPECT_EQ(m_out.substr(m_out.rfind('\n', m_out.size() - 2) + 1),
              "The flash process finished with errors! app.bin: the device's installer did not "
              "start; an external installer is needed: name one in the update configuration as "
              ":A:FILE.h86\n");
}

TEST_F(FlashTool, ExternalInstallerForcedOverTheDevicesOwn) {
    PlugWith("02.10", "01.06", "");
    WriteFile("update.cfg", ":A:inst.h86 :A:app.bin");
    // --external-installer downloads inst.h86 even though the device's own 01.06 installer would
    // do.
    EXPECT_EQ(Run({"--yes", "--external-installer"}), 0) << m_out;
    EXPECT_NE(m_out.find("... use external installer\n- download external installer\n"
                         "- flash app.bin ... OK\n"),
              std::string::npos)
        << m_out;
    EXPECT_TRUE(Slept(50));

    WriteFile("update.cfg", ":A:app2.bin");
    // Without an .h86 in the configuration, the forced external installer cannot be loaded, giving
    // status 1 and the naming hint.
    EXPECT_EQ(Run({"--yes", "--external-installer"}), 1);
    EXPECT_NE(m_out.find("name one in the update configuration as :A:FILE.h86"), std::string::npos)
        << m_out;
}

// An image that goes away between the check and its flash is not called flashed.
TEST_F(FlashTool, ImageGoneAtItsFlashTurnsTheVerdict) {
    PlugWith("02.10", "01.06", "");
    WriteFile("update.cfg", ":A:app.bin :A:app2.bin");
    // Deleted at the first 2000 ms pause, after the first image. app2.bin passed the check at the
    // start but is gone at its turn.
    AtPause(2000, [] { std::filesystem::remove("app2.bin"); });
    EXPECT_EQ(Run({"--yes"}), 1);
    EXPECT_NE(m_out.find("- ignore file app2.bin\n"), std::string::npos) << m_out;
    EXPECT_EQ(m_out.substr(m_out.rfind('\n', m_out.size() - 2) + 1),
              "Not every image was flashed (1 image(s) sent); left out: app2.bin: not found or "
              "cannot be opened.\n");
}

class FlashToolSignal : public FlashTool, public ::testing::WithParamInterface<int> {};

TEST_P(FlashToolSignal, EndsTheFlashAsCtrlCDoes) {
    PlugWith("02.10", "01.06", "");
    WriteFile("update.cfg", ":A:app.bin");
    const int signal = GetParam();
    // Same hook as the Ctrl-C test, but it raises the parameter's signal on the twelfth write, and
    // the run is not on a terminal.
    AtPause(100, [this, signal] {
        auto writes = std::make_shared<int>(0);
        SetWriteHook([writes, signal](const std::uint8_t*, std::uint32_t) {
            if (++*writes == 12)
                std::raise(signal);
        });
    });
    EXPECT_EQ(Run({"--yes"}), 1);
    EXPECT_EQ(m_out.substr(m_out.rfind('\n', m_out.size() - 2) + 1),
              "Interrupted: app.bin: interrupted\n");
}

// The system's stop requests beside Ctrl-C, which has tests of its own.
std::vector<int> SystemStopSignals() {
    // Erase-remove drops SIGINT wherever it sits in the list.
    std::vector<int> signals = os::StopSignals();
    signals.erase(std::remove(signals.begin(), signals.end(), SIGINT), signals.end());
    return signals;
}

// No name generator is given, so gtest names these tests by index.
INSTANTIATE_TEST_SUITE_P(Signals, FlashToolSignal, ::testing::ValuesIn(SystemStopSignals()));

struct ConfigTextCase {
    const char* name;
    std::string config;
    std::vector<std::string> args;
    int status;
    std::string errLines; // what stderr holds, exactly
    // The expected name of the application slot after the run.
    const char* appAfter;
};

void PrintTo(const ConfigTextCase& c, std::ostream* out) {
    *out << c.name;
}

class FlashToolConfigText : public FlashTool,
                            public ::testing::WithParamInterface<ConfigTextCase> {};

// stderr must match exactly, so every warning line and the order of the lines are pinned.
TEST_P(FlashToolConfigText, ReportedWithItsLine) {
    const ConfigTextCase& c = GetParam();
    PlugWith("02.10", "01.06", "");
    WriteFile("update.cfg", c.config);
    EXPECT_EQ(Run(c.args), c.status) << m_out << m_err;
    EXPECT_EQ(m_err, c.errLines);
    EXPECT_EQ(SlotName(simfw::kSlotApplication), c.appAfter);
    // Nothing from the file reaches the terminal raw.
    EXPECT_EQ((m_out + m_err).find('\x1b'), std::string::npos) << m_out << m_err;
}

// Warnings and errors go to stderr as file:line. A line that is not made of entries is split into
// words, and each word is warned about on its own. --strict turns such a warning into an error
// with status 2, and nothing is flashed. Escape bytes are shown as \x1B. In the last row the bad
// path gives status 2 with nothing on stderr, and the ESC check still covers stdout.
const ConfigTextCase kConfigTextCases[] = {
    {"GarbageLineIsAWarning",
     "# firmware set\n:A:app.bin\n\nhello world\n",
     {"--yes"},
     0,
     "update.cfg:1: warning: '#' ignored: not an entry (entries are :T:path)\n"
     "update.cfg:1: warning: 'firmware' ignored: not an entry (entries are :T:path)\n"
     "update.cfg:1: warning: 'set' ignored: not an entry (entries are :T:path)\n"
     "update.cfg:4: warning: 'hello' ignored: not an entry (entries are :T:path)\n"
     "update.cfg:4: warning: 'world' ignored: not an entry (entries are :T:path)\n",
     "03.01"},
    {"GarbageLineIsAnErrorWhenStrict",
     ":A:app.bin\r\n  hello\r\n",
     {"--yes", "--strict"},
     2,
     "update.cfg:2: error: 'hello' not accepted: not an entry (entries are :T:path)\n",
     ""},
    {"UnknownTagIsAnError",
     ":A:app.bin\n:X:app2.bin\n",
     {"--yes"},
     2,
     "update.cfg:2: error: ':X:app2.bin' not accepted: unknown tag (B, I or A)\n",
     ""},
    {"ShortEntryAndFifthImageAreWarnings",
     ":A:\n:A:app.bin :A:app.bin :A:app.bin :A:app.bin\n:A:app2.bin\n",
     {"--yes", "--dry-run"},
     0,
     "update.cfg:1: warning: ':A:' ignored: no file name behind the tag\n"
     "update.cfg:3: warning: ':A:app2.bin' ignored: more than four images\n",
     ""},
    {"EscapeSequenceInTheFileIsShownEscaped",
     ":A:app.bin\n\x1b[2J\x1b[H\n",
     {"--yes"},
     0,
     "update.cfg:2: warning: '\\x1B[2J\\x1B[H' ignored: not an entry (entries are :T:path)\n",
     "03.01"},
    {"EscapeSequenceInAnImagePathIsShownEscaped",
     ":A:\x1b]0;owned\x07.bin\n",
     {"--yes"},
     2,
     "",
     ""},
};

// Each test is named after its row, so row names must be unique.
INSTANTIATE_TEST_SUITE_P(Config, FlashToolConfigText, ::testing::ValuesIn(kConfigTextCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
