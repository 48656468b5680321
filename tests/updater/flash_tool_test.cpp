// velarv-flash in-process against the in-process virtual device: exit statuses, the JSON
// result, the dry run and the progress output.
#include "flash_tool.h"
#include "wizard_fixture.h"

#include <cstdio>

namespace {

std::string ReadAll(std::FILE* file) {
    std::string text;
    std::rewind(file);
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        text.append(chunk, n);
    return text;
}

class FlashTool : public WizardTest {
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
        args.insert(args.begin(), "velarv-flash");
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        std::FILE* in = std::tmpfile();
        std::fputs(answer.c_str(), in);
        std::rewind(in);
        const int status =
            RunFlashTool(static_cast<int>(argv.size()), argv.data(), out, err, in, terminal);
        m_out = ReadAll(out);
        m_err = ReadAll(err);
        std::fclose(out);
        std::fclose(err);
        std::fclose(in);
        return status;
    }

    std::string m_out, m_err;
};

struct ExitCase {
    const char* name;
    const char* inst;   // device installer ("" empty; "-" no device)
    std::string config; // update.cfg ("-": none)
    std::vector<std::string> args;
    const char* answer;
    int status;
    const char* verdictStart; // the last line begins so
};

void PrintTo(const ExitCase& c, std::ostream* out) {
    *out << c.name;
}

class FlashToolExit : public FlashTool, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(FlashToolExit, Status) {
    const ExitCase& c = GetParam();
    if (std::string(c.inst) == "-")
        Unplug();
    else
        PlugWith("02.10", c.inst, "");
    if (c.config != "-")
        WriteFile("update.cfg", c.config);
    if (std::string(c.name) == "NoUsableAnswer")
        Model().ForceHwSwInfoLength(21, 10);
    EXPECT_EQ(Run(c.args, c.answer), c.status) << m_out << m_err;
    const std::string text = m_out.empty() ? m_err : m_out;
    const auto lines = text.substr(0, text.size() - 1);
    const std::string last = lines.substr(lines.rfind('\n') + 1);
    EXPECT_EQ(last.rfind(c.verdictStart, 0), 0u) << text;
}

const ExitCase kExitCases[] = {
    {"Flashed", "01.06", ":A:app.bin", {"--yes"}, "", 0, "The Vela RV was flashed successfully"},
    {"ConfirmedAtTheQuestion",
     "01.06",
     ":A:app.bin",
     {},
     "y\n",
     0,
     "The Vela RV was flashed successfully"},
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
     "The Vela RV was flashed successfully"},
    {"NoDevice", "-", ":A:app.bin", {"--yes"}, "", 3, "No Vela RV connected."},
    {"NoUsableAnswer", "01.06", ":A:app.bin", {"--yes"}, "", 3, "No usable answer"},
    {"SerialNotConnected",
     "01.06",
     ":A:app.bin",
     {"--yes", "--serial", "000999"},
     "",
     3,
     "no Vela RV with serial 000999 connected"},
    {"SerialConnected",
     "01.06",
     ":A:app.bin",
     {"--yes", "--serial", "000512"},
     "",
     0,
     "The Vela RV was flashed successfully"},
    {"PortBeyondTheDevices",
     "01.06",
     ":A:app.bin",
     {"--yes", "--port", "1"},
     "",
     3,
     "No Vela RV connected."},
    {"MissingConfiguration", "01.06", "-", {"--yes"}, "", 2, "velarv-flash: cannot read"},
    {"NamedConfigurationMissing",
     "01.06",
     ":A:app.bin",
     {"--config", "other.cfg"},
     "",
     2,
     "velarv-flash: cannot read the configuration 'other.cfg'"},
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
};

INSTANTIATE_TEST_SUITE_P(Exits, FlashToolExit, ::testing::ValuesIn(kExitCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FlashTool, JsonResultOfAFailureInTheSecondImage) {
    PlugWith("02.10", "01.06", "");
    WriteFile("update.cfg", ":A:app.bin :A:app2.bin :A:missing.bin");
    // Pulled while the second image is flashed.
    int images = 0;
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
        "\"app2.bin\"}],"
        "\"images\":[{\"slot\":0,\"path\":\"app.bin\",\"kind\":\"application\",\"name\":\"03.01\","
        "\"outcome\":\"flashed\",\"error\":\"\"},{\"slot\":1,\"path\":\"app2.bin\",\"kind\":"
        "\"application\",\"name\":\"03.02\",\"outcome\":\"failed\",\"error\":\"device removed "
        "during flash process\"},{\"slot\":2,\"path\":\"missing.bin\",\"kind\":null,\"name\":null,"
        "\"outcome\":\"not reached\",\"error\":\"\"}],"
        "\"after\":null,\"result\":\"failed\",\"verdict\":\"The flash process finished with "
        "errors! app2.bin: device removed during flash process\",\"exit\":1}\n");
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
    EXPECT_EQ(std::count(m_out.begin(), m_out.end(), '\n'), 1);
}

TEST_F(FlashTool, DryRunWritesNothing) {
    PlugWith("02.10", "01.05", "03.00");
    WriteFile("update.cfg", ":A:inst.h86 :A:app.bin");
    const simfw::Flash before = Model().FlashContents();
    const std::uint64_t blocks = Model().BlocksAcknowledged();
    EXPECT_EQ(Run({"--dry-run", "--json"}), 0);
    EXPECT_EQ(Model().FlashContents(), before);
    EXPECT_EQ(Model().BlocksAcknowledged(), blocks);
    EXPECT_NE(m_out.find("\"result\":\"dry run\""), std::string::npos) << m_out;
    EXPECT_NE(m_out.find("\"images\":[]"), std::string::npos) << m_out;
}

TEST_F(FlashTool, TextListsVersionsBesideTheScheduleAndPlainProgressLines) {
    PlugWith("02.10", "01.06", "03.00");
    WriteFile("update.cfg", ":A:app.bin");
    EXPECT_EQ(Run({"--yes"}), 0);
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
    const std::uint32_t blocks = CUpdateWizard::FlashBlockCount("app.bin");
    ASSERT_GT(blocks, 60u);
    EXPECT_EQ(Run({"--yes"}, "", true), 0);
    const std::string full =
        "] " + std::to_string(blocks) + "/" + std::to_string(blocks) + " blocks\n";
    EXPECT_NE(m_out.find("- flash app.bin ... \n\r  [....."), std::string::npos) << m_out;
    EXPECT_NE(m_out.find("\r  [########################################" + full + "  OK\n"),
              std::string::npos)
        << m_out;
    // Every block in between shows once.
    EXPECT_NE(m_out.find("] " + std::to_string(blocks / 2) + "/"), std::string::npos);
}

TEST_F(FlashTool, FlashKeptInTheStateDirectorySurvivesARestart) {
    simfw::Settings settings;
    settings.stateDir = (m_dir / "state").string();
    Plug(settings);
    WriteFile("update.cfg", ":A:app.bin");
    EXPECT_EQ(Run({"--yes", "--json"}), 0) << m_out;

    // The device comes back from its state directory, like a restarted daemon's.
    Plug(settings);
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
    EXPECT_EQ(Run({"--help"}), 0);
    for (const char* part : {"--config FILE", "--serial S", "--port N", "--dry-run", "--json",
                             "--yes", "0 flashed or nothing to do", "1 a flash failed",
                             "2 usage or configuration", "3 no device"})
        EXPECT_NE(m_out.find(part), std::string::npos) << part;
}

} // namespace
