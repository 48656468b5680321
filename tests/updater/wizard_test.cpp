// The wizard's pages, press by press, against the in-process virtual device.
#include "devlink/trace.h"
#include "wizard_fixture.h"

#include <optional>

namespace {

namespace dt = os::dialog_test;

// Each page text is compared whole, so the "\r\n" pairs and the spaces inside these strings must
// match the dialog exactly.
const std::string kWelcome = "Welcome to the firmware update for Vela RV";
const std::string kWelcomeInfo = "This application will update the firmware of a Vela RV via USB.";
const std::string kNoDevice = "No Vela RV connected.\r\nConnect a Vela RV and try again.";
const std::string kInfoPage =
    "In this step the versions of firmware, that are currently installed on the Vela RV, are "
    "determined and displayed. For comparison the versions of the available firmware are "
    "displayed. So you can decide if the flash process is meaningful.\r\n\r\n(B=Bootloader, "
    "I=Installer, A=Application)";
// The leading "\r\n" is part of the Ready page text. Error() puts kErrors after the flash log, and
// kLeftOut is followed by one "\r\n- name: reason" line per image left out, then kTable.
const std::string kSuccess = "\r\nThe Vela RV was flashed successfully.\r\nCurrent firmware of "
                             "the Vela RV is listed in the table below.";
const std::string kErrors = "\r\n\r\nThe flash process finished with errors!";
const std::string kLeftOut = "\r\nNot every image was flashed; left out:";
const std::string kTable = "\r\nCurrent firmware of the Vela RV is listed in the table below.";

// One press and the page it must leave; unset fields are not looked at.
struct Press {
    // 0 clicks nothing and reads the page as it stands. Each scenario's first press uses it to
    // check the page shown when the dialog opens.
    int button; // 0: the page after the dialog started
    // Brace initialisers fill these in declaration order (caption, info, ok, cancel, installed,
    // schedule, icon, step, then before). A std::nullopt in any position leaves that field
    // unchecked.
    std::optional<std::string> caption, info, ok, cancel, installed, schedule;
    std::optional<int> icon, step;
    // Runs before the button is pressed.
    std::function<void(WizardTest&)> before = nullptr;
};

// With kOk this presses OK on a Ready or Error page and expects the dialog back on the welcome
// page: step 1, no icon, empty tables.
Press Welcome(int button) {
    return {button, kWelcome, kWelcomeInfo, "Start", "Cancel", "", "", 0, 1};
}

// One row of the page table. The test body plugs the device, writes update.cfg, runs setup, then
// plays the presses in order.
struct Scenario {
    const char* name;
    // Device flash: bootloader, installer, application ("" empty); "-" plugs no device.
    const char* boot;
    const char* inst;
    const char* app;
    // Written as update.cfg in the fresh working directory before the dialog starts. An empty
    // string still writes an empty file.
    std::string config; // update.cfg; "-": none
    std::vector<Press> presses;
    // Runs at each appended text, with the count of "\r\n- flash " so far.
    std::function<void(WizardTest&, const std::string& text, int flashes)> onAppend = nullptr;
    // Further checks after the run.
    std::function<void(WizardTest&, RecordingDlg&)> after = nullptr;
    // Runs once the device is plugged.
    std::function<void(WizardTest&)> setup = nullptr;
};

// Lets gtest print a failing parameter by its name instead of dumping the struct's bytes.
void PrintTo(const Scenario& s, std::ostream* out) {
    *out << s.name;
}

class WizardPages : public WizardTest, public ::testing::WithParamInterface<Scenario> {
protected:
    // Writes the image files every scenario may name. Files a scenario names but that are not
    // written here (missing.bin, rvboot0210.bin, gone.bin) are absent on purpose. big.bin is 16000
    // bytes against app.bin's default 1000.
    void SetUp() override {
        WizardTest::SetUp();
        WriteImage("app.bin", 0x0107, "03.01");
        WriteImage("big.bin", 0x0107, "03.01", 16000);
        WriteImage("app2.bin", 0x0107, "03.02");
        WriteImage("app0300.bin", 0x0107, "03.00");
        WriteImage("boot0208.bin", 0x01FE, "02.08");
        WriteImage("boot0207.bin", 0x01FE, "02.07");
        CopyInstaller("inst.h86");
    }
};

TEST_P(WizardPages, Pages) {
    const Scenario& s = GetParam();
    // With "-" the device is unplugged and PlugWith is skipped, so the dialog finds nothing to
    // talk to.
    if (std::string(s.boot) == "-")
        Unplug();
    else
        PlugWith(s.boot, s.inst, s.app);
    if (s.config != "-")
        WriteFile("update.cfg", s.config);
    // Runs after the plug and the configuration, so it can replace the device or arm a model fault
    // before the first page.
    if (s.setup)
        s.setup(*this);

    RecordingDlg dlg;
    // Counts the "\r\n- flash " appends. That piece comes before the file name and " ... ", so an
    // onAppend that sees " ... " with flashes == 2 is inside the second image's flash.
    int flashes = 0;
    dlg.m_onAppend = [&](const std::string& text) {
        if (text == "\r\n- flash ")
            ++flashes;
        if (s.onAppend)
            s.onAppend(*this, text, flashes);
    };
    // The script runs inside DoModal through the modal driver. Run clicks Cancel once the script
    // returns, so DoModal must return kIdCancel.
    Run(dlg, [&](RecordingDlg& d) {
        for (std::size_t i = 0; i < s.presses.size(); ++i) {
            const Press& p = s.presses[i];
            // Tags every failure with the press index, since many presses expect the same page.
            SCOPED_TRACE("press " + std::to_string(i));
            // Runs before the click, so the work the click starts (reading blocks, flashing)
            // already meets the changed device.
            if (p.before)
                p.before(*this);
            if (p.button != 0) {
                // A failed ASSERT leaves only this lambda: the later presses are skipped, then Run
                // clicks Cancel and the test still ends.
                ASSERT_TRUE(dt::Click(d, p.button));
            }
            // Clicks run synchronously, flash included, so this reads the page the press ended on.
            const PageView v = Look(d);
            if (p.caption) {
                EXPECT_EQ(v.caption, *p.caption);
            }
            if (p.info) {
                EXPECT_EQ(v.info, *p.info);
            }
            if (p.ok) {
                EXPECT_EQ(v.ok, *p.ok);
            }
            if (p.cancel) {
                EXPECT_EQ(v.cancel, *p.cancel);
            }
            if (p.installed) {
                EXPECT_EQ(v.installed, *p.installed);
            }
            if (p.schedule) {
                EXPECT_EQ(v.schedule, *p.schedule);
            }
            // A bit mask from Look: 1 is success, 2 is error, 3 means both icons are visible.
            if (p.icon) {
                EXPECT_EQ(v.icon, *p.icon);
            }
            if (p.step) {
                EXPECT_EQ(v.step, *p.step);
            }
        }
    });
    // Runs after DoModal returned, so it sees the full m_cleared record and the device flash as
    // the run left it.
    if (s.after)
        s.after(*this, dlg);
}

constexpr int kOk = os::kIdOk;
// The installed table for a device plugged as ("02.10", "01.06", ""). The empty application slot
// gives no "A:" row.
const std::string kInstalledFactory = "B: 02.10\r\nI: 01.06";

// The page after Start: OK reads "Flash", step 2, no icon. Scenarios append notes to kInfoPage
// through `info`.
Press FirmwareInfo(std::string installed, std::string schedule, std::string info = kInfoPage) {
    return {kOk, "Firmware Information", info, "Flash", "Cancel", installed, schedule, 0, 2};
}
// The page after a flash: OK reads "Next", Cancel reads "Quit", step 0. An icon of 2 keeps the
// success text but expects the error icon, as when information blocks could not be read
// afterwards.
Press Ready(std::string installed, int icon = 1) {
    return {kOk, "Ready", kSuccess, "Next", "Quit", installed, "", icon, 0};
}
// The flash log stays on the page with kErrors after it, and OK becomes "Retry".
Press Error(std::string info) {
    return {kOk, "Error", info + kErrors, "Retry", "Quit", "", "", 2, 0};
}

// Each entry becomes one instance of Pages, named by its first field.
const Scenario kScenarios[] = {
    {"NoDevice",
     "-",
     "",
     "",
     ":A:app.bin",
     {Welcome(0),
      {kOk, kWelcome, kNoDevice, "Retry", "Cancel", "", "", 2, 1},
      {kOk, kWelcome, kNoDevice, "Retry", "Cancel", "", "", 2, 1}}},
    {"DeviceWithoutUsableAnswer",
     "02.10",
     "01.06",
     "",
     ":A:app.bin",
     {Welcome(0),
      {kOk, "Firmware Information", kInfoPage, "Retry", "Cancel", "No Vela RV connected",
       std::nullopt, 2, 0},
      Welcome(kOk)},
     nullptr,
     nullptr,
     [](WizardTest& t) { t.Model().ForceHwSwInfoLength(21, 10); }},
    {"InternalInstaller",
     "02.10",
     "01.06",
     "",
     ":A:app.bin",
     {Welcome(0), FirmwareInfo(kInstalledFactory, "1) A -> 03.01\r\n"),
      Ready(kInstalledFactory + "\r\nA: 03.01"), Welcome(kOk)},
     nullptr,
     [](WizardTest& t, RecordingDlg& d) {
         // Exactly one empty append cleared the info text. Its saved text is the whole flash log
         // as it stood before the Ready page replaced it.
         ASSERT_EQ(d.m_cleared.size(), 1u);
         EXPECT_EQ(d.m_cleared[0], "... use internal installer\r\n- start internal "
                                   "installer\r\n- flash app.bin ... OK");
         // The application slot now carries the flashed image's version, so the image reached the
         // device and not just the log.
         EXPECT_EQ(t.SlotName(simfw::kSlotApplication), "03.01");
     }},
    {"ExternalInstaller",
     "02.10",
     "01.05",
     "",
     ":A:inst.h86\n:A:app.bin",
     {Welcome(0), FirmwareInfo("B: 02.10\r\nI: 01.05", "1) A -> 03.01\r\n"),
      Ready("B: 02.10\r\nI: 01.05\r\nA: 03.01")},
     nullptr,
     [](WizardTest& t, RecordingDlg& d) {
         // Installer 01.05 plus an :A: installer file in the configuration makes the dialog
         // download inst.h86 instead of starting the device's own installer.
         ASSERT_EQ(d.m_cleared.size(), 1u);
         EXPECT_EQ(d.m_cleared[0], "... use external installer\r\n- download external "
                                   "installer\r\n- flash app.bin ... OK");
         EXPECT_EQ(t.SlotName(simfw::kSlotApplication), "03.01");
         // The pause after the installer started.
         EXPECT_TRUE(t.Slept(50));
     }},
    {"NoInstallerAtAll",
     "02.10",
     "01.05",
     "",
     ":A:app.bin",
     {Welcome(0), FirmwareInfo("B: 02.10\r\nI: 01.05", "1) A -> 03.01\r\n"),
      Error("... use external installer\r\n- no external installer defined and no internal "
            "installer available")}},
    {"EmptyInstallerSlot",
     "02.10",
     "",
     "",
     ":A:app.bin",
     {Welcome(0), FirmwareInfo("B: 02.10", "1) A -> 03.01\r\n"),
      Error("... use external installer\r\n- no external installer defined and no internal "
            "installer available")}},
    {"NoInstallerForTheTag",
     "02.10",
     "01.05",
     "",
     ":B:inst.h86 :A:app.bin",
     {Welcome(0), FirmwareInfo("B: 02.10\r\nI: 01.05", "1) A -> 03.01\r\n"),
      Error("... use external installer\r\n- download external installer\r\n\tError: no "
            "installer for tag A; an external installer is needed: name one in the update "
            "configuration as :A:FILE.h86")}},
    {"DropRulesAndBootloaderRule",
     "02.10",
     "01.06",
     "03.01",
     ":B:boot0208.bin :B:boot0207.bin :A:app0300.bin :A:app.bin",
     {Welcome(0),
      FirmwareInfo(kInstalledFactory + "\r\nA: 03.01", "1) B -> 02.08\r\n2) A -> 03.01\r\n",
                   kInfoPage + "\r\nFlash Bootloader."),
      Ready("B: 02.08\r\nI: 01.06\r\nA: 03.01"), Welcome(kOk),
      // The dropped images stay dropped; the bootloader image is offered again.
      FirmwareInfo("B: 02.08\r\nI: 01.06\r\nA: 03.01", "1) B -> 02.08\r\n2) A -> 03.01\r\n",
                   kInfoPage + "\r\nFlash Bootloader.")},
     nullptr,
     [](WizardTest& t, RecordingDlg&) { EXPECT_EQ(t.SlotName(simfw::kSlotBootloader), "02.08"); }},
    // A scheduled image not flashed: named, and no success.
    {"MissingImageIgnoredAtFlash",
     "02.10",
     "01.06",
     "",
     ":A:missing.bin :A:app.bin",
     {Welcome(0),
      FirmwareInfo(kInstalledFactory, "1) A -> 03.01\r\n"),
      {kOk, "Ready", kLeftOut + "\r\n- missing.bin: not found or cannot be opened" + kTable, "Next",
       "Quit", kInstalledFactory + "\r\nA: 03.01", "", 2, 0}},
     nullptr,
     [](WizardTest& t, RecordingDlg& d) {
         // The internal installer is started once for the ignored file's slot and again for
         // app.bin, so the log shows the start line twice.
         ASSERT_EQ(d.m_cleared.size(), 1u);
         EXPECT_EQ(d.m_cleared[0], "... use internal installer\r\n- start internal "
                                   "installer\r\n- ignore file missing.bin\r\n- start internal "
                                   "installer\r\n- flash app.bin ... OK");
         // One reset pause per slot, the ignored one included.
         const auto sleeps = t.Sleeps();
         // Two scheduled images give two 2000 ms reset pauses, although only one was flashed.
         EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 2000u), 2);
     }},
    {"FailureInTheSecondImageThenRetry",
     "02.10",
     "01.06",
     "",
     ":A:app.bin :A:app2.bin",
     {Welcome(0), FirmwareInfo(kInstalledFactory, "1) A -> 03.01\r\n2) A -> 03.02\r\n"),
      Error("... use internal installer\r\n- start internal installer\r\n- flash app.bin ... "
            "OK\r\n- start internal installer\r\n- flash app2.bin ... \r\n\tError: device "
            "removed during flash process"),
      Welcome(kOk)},
     [](WizardTest& t, const std::string& text, int flashes) {
         // Pulled after LoadInstaller, its question and the version record.
         if (text == " ... " && flashes == 2)
             t.UnplugAfterWrites(3);
     },
     nullptr},
    {"RetryAfterFailureOffersTheImagesAgain",
     "02.10",
     "01.05",
     "",
     ":A:app.bin",
     {Welcome(0), FirmwareInfo("B: 02.10\r\nI: 01.05", "1) A -> 03.01\r\n"),
      Error("... use external installer\r\n- no external installer defined and no internal "
            "installer available"),
      Welcome(kOk), FirmwareInfo("B: 02.10\r\nI: 01.05", "1) A -> 03.01\r\n")}},
    {"ReplugAfterARemovalThenStartFlashesAgain",
     "02.10",
     "01.06",
     "",
     ":A:app.bin",
     {Welcome(0),
      FirmwareInfo(kInstalledFactory, "1) A -> 03.01\r\n"),
      Error("... use internal installer\r\n- start internal installer\r\n- flash app.bin ... "
            "\r\n\tError: device removed during flash process"),
      Welcome(kOk),
      {kOk, "Firmware Information", kInfoPage, "Flash", "Cancel", std::nullopt, "1) A -> 03.01\r\n",
       0, 2, [](WizardTest& t) { t.Replug(); }},
      Ready(kInstalledFactory + "\r\nA: 03.01")},
     [](WizardTest& t, const std::string& text, int flashes) {
         // The first flash loses the device after the version record and two blocks.
         if (text == " ... " && flashes == 1)
             t.UnplugAfterWrites(5);
     },
     [](WizardTest& t, RecordingDlg&) {
         // After the replug and second flash, the slot holds exactly the 1000-byte 03.01 image, so
         // nothing from the cut first attempt remains in it.
         EXPECT_EQ(t.Model().FlashContents().slots[simfw::kSlotApplication].bytes,
                   WizardTest::ImageBytes(0x0107, "03.01", 1000));
     }},
    {"InformationBlocksUnreadAfterTheFlashAreUnknown",
     "02.10",
     "01.06",
     "03.00",
     ":A:app.bin",
     {Welcome(0), FirmwareInfo(kInstalledFactory + "\r\nA: 03.00", "1) A -> 03.01\r\n"),
      Ready("B: --.--\r\nI: --.--\r\nA: --.--", 2)},
     [](WizardTest& t, const std::string& text, int) {
         // Every block request after the flash (each is asked twice) goes unanswered.
         if (text.empty())
             t.Model().FailInfoBlocks(6);
     }},
    {"OneUnreadBlockIsUnknownTheOthersShow",
     "02.10",
     "01.06",
     "",
     ":A:app.bin",
     {Welcome(0), FirmwareInfo(kInstalledFactory, "1) A -> 03.01\r\n"),
      Ready("B: --.--\r\nI: 01.06\r\nA: 03.01", 2)},
     [](WizardTest& t, const std::string& text, int) {
         if (text.empty())
             t.Model().FailInfoBlocks(2);
     }},
    {"UnreadBlocksDoNotSteerTheNextStart",
     "02.10",
     "01.06",
     "",
     ":A:app.bin",
     {Welcome(0),
      FirmwareInfo(kInstalledFactory, "1) A -> 03.01\r\n"),
      Ready(kInstalledFactory + "\r\nA: 03.01"),
      Welcome(kOk),
      // Nothing known of the installer now: the internal one is not assumed.
      {kOk, "Firmware Information", kInfoPage, "Flash", "Cancel",
       "B: --.--\r\nI: --.--\r\nA: --.--", "1) A -> 03.01\r\n", 0, 2,
       [](WizardTest& t) { t.Model().FailInfoBlocks(6); }},
      Error("... use external installer\r\n- no external installer defined and no internal "
            "installer available")}},
    {"ApplicationRunningAtTheFirstStartSchedulesEveryImage",
     "02.10",
     "01.06",
     "03.00",
     ":B:boot0207.bin :A:app0300.bin",
     {Welcome(0),
      {kOk, "Firmware Information", kInfoPage, "Flash", "Cancel", "B: 03.00",
       "1) B -> 02.07\r\n2) A -> 03.00\r\n", 0, 2},
      Error("... use external installer\r\n- no external installer defined and no internal "
            "installer available")},
     nullptr,
     nullptr,
     [](WizardTest& t) { t.PlugRunningApplication("03.00"); }},
    // A file bigger than what stdio keeps from reading its header.
    {"ImageCutBeforeItsBlocksFailsAndWritesNothing",
     "02.10",
     "01.06",
     "",
     ":A:big.bin",
     {Welcome(0), FirmwareInfo(kInstalledFactory, "1) A -> 03.01\r\n"),
      Error("... use internal installer\r\n- start internal installer\r\n- flash big.bin ... "
            "\r\n\tError: image file could not be read (7990 of 16000 bytes)")},
     [](WizardTest&, const std::string& text, int) {
         // Between the version line and the first block.
         if (text == " ... ")
             WizardTest::Truncate("big.bin", 8000);
     },
     [](WizardTest& t, RecordingDlg&) { EXPECT_EQ(t.SlotName(simfw::kSlotApplication), ""); }},
    {"ImageCutDuringTheFlashIsFlashedWhole",
     "02.10",
     "01.06",
     "",
     ":A:big.bin",
     {Welcome(0), FirmwareInfo(kInstalledFactory, "1) A -> 03.01\r\n"),
      Ready(kInstalledFactory + "\r\nA: 03.01")},
     [](WizardTest& t, const std::string& text, int) {
         // Only the " ... " append arms the hook, so writes are counted from the start of this
         // image's flash.
         if (text != " ... ")
             return;
         // Cut after the installer's start, the version record and one block.
         auto writes = std::make_shared<int>(0);
         // The counter sits in a shared_ptr so every copy of the hook shares one count. The hook
         // runs after each frame reached the device, on the host's thread.
         t.SetWriteHook([writes](const std::uint8_t*, std::uint32_t) {
             // After the fourth write the file shrinks from 16000 to 300 bytes while blocks are
             // still being sent.
             if (++*writes == 4)
                 WizardTest::Truncate("big.bin", 300);
         });
     },
     [](WizardTest& t, RecordingDlg&) {
         // All 16000 bytes still arrive, so the flash does not depend on reading the file again
         // after the cut.
         EXPECT_EQ(t.Model().FlashContents().slots[simfw::kSlotApplication].bytes,
                   WizardTest::ImageBytes(0x0107, "03.01", 16000));
     }},
    // The device answers the version record and two of app.bin's four blocks, then nothing.
    {"DeviceSilentInTheMiddleOfAnImageGivesTheErrorPage",
     "02.10",
     "01.06",
     "",
     ":A:app.bin",
     {Welcome(0), FirmwareInfo(kInstalledFactory, "1) A -> 03.01\r\n"),
      Error("... use internal installer\r\n- start internal installer\r\n- flash app.bin ... "
            "\r\n\tError: device did not respond to a data package")},
     nullptr,
     [](WizardTest& t, RecordingDlg&) {
         // The count stops at the frame that got no answer: once a data package is unanswered, the
         // host sends nothing further.
         EXPECT_EQ(t.FlashBlocksWritten(), 4u) << "no block after the unanswered one";
     },
     [](WizardTest& t) { t.Model().HangAfterFlashBlocks(3); }},
    {"SilentDeviceAfterFlashGivesReadyWithError",
     "02.10",
     "01.06",
     "",
     "",
     {Welcome(0),
      FirmwareInfo(kInstalledFactory, ""),
      {kOk, "Ready", kSuccess, "Next", "Quit", "No Vela RV connected", "", 2, 0}},
     [](WizardTest& t, const std::string& text, int) {
         // Armed at the clearing, so only the read after the flash breaks. The success text stays,
         // but the icon turns to error and the installed table says no device is connected.
         if (text.empty())
             t.Model().ForceHwSwInfoLength(21, 10);
     },
     nullptr},
    // Nothing of the configuration can be read: an empty schedule, and "Flash" names every
    // image instead of calling the run a success.
    {"AllImagesMissing",
     "02.10",
     "01.06",
     "",
     ":B:rvboot0210.bin :A:rvapp0301.bin",
     {Welcome(0),
      FirmwareInfo(kInstalledFactory, ""),
      {kOk, "Ready",
       kLeftOut +
           "\r\n- rvboot0210.bin: not found or cannot be opened\r\n- rvapp0301.bin: not "
           "found or cannot be opened" +
           kTable,
       "Next", "Quit", kInstalledFactory, "", 2, 0}}},
    {"MissingAndUnreadableBesideAGoodImage",
     "02.10",
     "01.06",
     "",
     ":B:rvboot0210.bin :I:plain.bin :A:app.bin",
     {Welcome(0),
      FirmwareInfo(kInstalledFactory, "1) A -> 03.01\r\n"),
      {kOk, "Ready",
       kLeftOut +
           "\r\n- rvboot0210.bin: not found or cannot be opened\r\n- plain.bin: has no "
           "version line" +
           kTable,
       "Next", "Quit", kInstalledFactory + "\r\nA: 03.01", "", 2, 0}},
     nullptr,
     [](WizardTest& t, RecordingDlg&) { EXPECT_EQ(t.SlotName(simfw::kSlotApplication), "03.01"); },
     [](WizardTest&) { std::ofstream("plain.bin") << "no header line here"; }},
    // The device's installer slot holds a version block and half an image: it does not
    // start, and with no external installer named the page says what is needed.
    {"BrokenInstallerWithoutAnExternalOneGivesTheReason",
     "02.10",
     "01.06",
     "",
     ":A:app.bin",
     {Welcome(0), FirmwareInfo(kInstalledFactory, "1) A -> 03.01\r\n"),
      Error("... use internal installer\r\n- start internal installer\r\n- flash app.bin ... "
            "\r\n\tError: the device's installer did not start; an external installer is "
            "needed: name one in the update configuration as :A:FILE.h86")},
     nullptr,
     nullptr,
     [](WizardTest& t) { t.BreakInstallerSlot(); }},
    // The answer to the first block request after the flash comes late, after the request
    // was repeated and answered: it arrives with the next block's answer and must not be
    // taken for it.
    {"LateBlockAnswerAfterTheFlashIsNotTakenForTheNextBlock",
     "02.10",
     "01.06",
     "",
     ":A:app.bin",
     {Welcome(0), FirmwareInfo(kInstalledFactory, "1) A -> 03.01\r\n"),
      Ready(kInstalledFactory + "\r\nA: 03.01")},
     [](WizardTest& t, const std::string& text, int) {
         // Armed at the clearing. The Ready table must still list the right versions, which shows
         // the late answer was thrown away.
         if (text.empty())
             t.Model().DelayInfoBlockAnswer(2);
     }},
    {"BrokenInstallerFallsBackToTheExternalOne",
     "02.10",
     "01.06",
     "",
     ":A:inst.h86 :A:app.bin",
     {Welcome(0), FirmwareInfo(kInstalledFactory, "1) A -> 03.01\r\n"),
      Ready(kInstalledFactory + "\r\nA: 03.01")},
     nullptr,
     [](WizardTest& t, RecordingDlg& d) {
         // The failed first attempt, the fallback line and the successful second attempt all sit
         // in one log, with no clearing between them.
         ASSERT_EQ(d.m_cleared.size(), 1u);
         EXPECT_EQ(d.m_cleared[0],
                   "... use internal installer\r\n- start internal installer\r\n- flash app.bin "
                   "... \r\n- the device's installer did not start; loading the external "
                   "installer inst.h86\r\n- flash app.bin ... OK");
         // The fallback through inst.h86 put the application on the device.
         EXPECT_EQ(t.SlotName(simfw::kSlotApplication), "03.01");
     },
     [](WizardTest& t) { t.BreakInstallerSlot(); }},
};

// The generator turns each Scenario's name into the test's suffix. gtest needs these names to be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Wizard, WizardPages, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

// Tests that check the window itself or drive the dialog by hand instead of through the page
// table.
class WizardWindow : public WizardTest {};

// m_strConfigFile is set before DoModal, so the dialog reads other.cfg. The schedule after Start
// shows its image although no update.cfg exists.
TEST_F(WizardWindow, StartsWithTheTemplateLookAndTheConfigurationNamed) {
    PlugWith("02.10", "01.06", "");
    WriteImage("app.bin", 0x0107, "03.01");
    WriteFile("other.cfg", ":A:app.bin");
    RecordingDlg dlg;
    dlg.m_strConfigFile = "other.cfg";
    Run(dlg, [&](RecordingDlg& d) {
        // These checks run on the first page, before any press.
        EXPECT_EQ(d.GetWindowTitle(), "Update Vela RV");
        EXPECT_EQ(dt::WindowIcon(d), IDR_MAINFRAME);
        EXPECT_TRUE(dt::HasWhiteBackground(d));
        EXPECT_TRUE(d.IsItemVisible(IDC_PICTURE));
        EXPECT_FALSE(d.IsItemVisible(IDC_PICTURE_PLACEHOLDER));
        EXPECT_FALSE(d.IsItemVisible(IDC_PICTURE_ALT));
        const auto caption = dt::ItemFont(d, IDC_CAPTION);
        ASSERT_TRUE(caption);
        EXPECT_EQ(caption->face, "MS Sans Serif");
        EXPECT_EQ(caption->height, -16);
        EXPECT_EQ(caption->weight, 700);
        for (int id : {IDC_INSTALLED, IDC_SCHEDULE}) {
            const auto table = dt::ItemFont(d, id);
            ASSERT_TRUE(table);
            EXPECT_EQ(table->face, "Courier");
            EXPECT_EQ(table->height, 15);
            EXPECT_EQ(table->weight, 300);
        }
        // The table frames stay hidden on the welcome page and appear only once the information
        // page is shown.
        for (int id : {IDC_INSTALLED_FRAME, IDC_INSTALLED_TITLE_FRAME, IDC_SCHEDULE_FRAME,
                       IDC_SCHEDULE_TITLE_FRAME})
            EXPECT_FALSE(d.IsItemVisible(id));
        ASSERT_TRUE(dt::Click(d, os::kIdOk));
        EXPECT_EQ(d.GetItemText(IDC_SCHEDULE), "1) A -> 03.01\r\n");
        EXPECT_EQ(d.GetItemText(IDC_INSTALLED_TITLE), "Vela RV : 000512");
        EXPECT_EQ(d.GetItemText(IDC_SCHEDULE_TITLE), "Update schedule");
        for (int id : {IDC_INSTALLED_FRAME, IDC_INSTALLED_TITLE_FRAME, IDC_SCHEDULE_FRAME,
                       IDC_SCHEDULE_TITLE_FRAME})
            EXPECT_TRUE(d.IsItemVisible(id));
    });
}

// No device is needed: only painting is checked.
TEST_F(WizardWindow, MinimisedPaintShowsTheIconCentred) {
    Unplug();
    RecordingDlg dlg;
    Run(dlg, [&](RecordingDlg& d) {
        dt::SetMinimised(d, true);
        // Minimised, painting is exactly one centred draw of the main icon. Restored, the dialog
        // adds no paint operations of its own.
        const auto ops = dt::Paint(d);
        ASSERT_EQ(ops.size(), 1u);
        EXPECT_EQ(ops[0].kind, dt::PaintOp::Kind::IconCentred);
        EXPECT_EQ(ops[0].resource, IDR_MAINFRAME);
        dt::SetMinimised(d, false);
        EXPECT_TRUE(dt::Paint(d).empty());
    });
}

// Before appending, the dialog reads back at most 1023 characters of the existing text. From 1500
// 'x', 477 are lost, and the result is 1023 'x' plus "END", 1026 characters.
TEST_F(WizardWindow, AppendReadsBackAtMost1023Characters) {
    Unplug();
    RecordingDlg dlg;
    Run(dlg, [&](RecordingDlg& d) {
        d.SetItemText(IDC_INFO, std::string(1500, 'x'));
        d.AppendInfo("END");
        EXPECT_EQ(d.GetItemText(IDC_INFO), std::string(1023, 'x') + "END");
    });
}

TEST_F(WizardWindow, AppendCutsTheReadBackOnACharacterBoundary) {
    Unplug();
    RecordingDlg dlg;
    Run(dlg, [&](RecordingDlg& d) {
        // Character 1023 is two bytes wide and ends at byte 1024.
        const std::string e = "\xC3\xA9";
        // 1022 'x' and the two-byte character make 1023 characters in 1024 bytes. The limit counts
        // characters, so the character is kept whole and "tail" is dropped.
        d.SetItemText(IDC_INFO, std::string(1022, 'x') + e + "tail");
        d.AppendInfo("END");
        EXPECT_EQ(d.GetItemText(IDC_INFO), std::string(1022, 'x') + e + "END");
    });
}

// No update.cfg (a program started from a menu, in another folder): the empty configuration,
// with Flash enabled, but the pages name the file looked for and a flash that wrote nothing
// is not reported as a success. A configuration that is there but cannot be read (a folder)
// is named the same way.
TEST_F(WizardWindow, AMissingConfigurationIsNamedAndNothingIsCalledFlashed) {
    PlugWith("02.10", "01.06", "");
    // Both cases share one working directory. The folder case creates update.cfg as a directory,
    // so the missing-file case must run first.
    for (const bool folder : {false, true}) {
        SCOPED_TRACE(folder ? "update.cfg is a folder" : "no update.cfg");
        if (folder)
            std::filesystem::create_directory("update.cfg");
        // The message names the absolute path of the file looked for in the working directory.
        const std::string missing = "The update configuration " +
                                    (std::filesystem::current_path() / "update.cfg").string() +
                                    (folder ? " could not be read." : " was not found.");
        RecordingDlg dlg;
        Run(dlg, [&](RecordingDlg& d) {
            ASSERT_TRUE(dt::Click(d, os::kIdOk));
            PageView v = Look(d);
            EXPECT_EQ(v.caption, "Firmware Information");
            // With no configuration the schedule stays empty, but the page names the file after a
            // blank line and Flash stays enabled.
            EXPECT_EQ(v.info, kInfoPage + "\r\n\r\n" + missing);
            EXPECT_EQ(v.ok, "Flash");
            EXPECT_EQ(v.schedule, "");
            ASSERT_TRUE(dt::Click(d, os::kIdOk));
            v = Look(d);
            EXPECT_EQ(v.caption, "Ready");
            // A flash with nothing scheduled reports "No firmware was flashed" with the error
            // icon, not the success text.
            EXPECT_EQ(v.info,
                      "\r\nNo firmware was flashed. " + missing +
                          "\r\nCurrent firmware of the Vela RV is listed in the table below.");
            EXPECT_EQ(v.info.find("flashed successfully"), std::string::npos);
            EXPECT_EQ(v.icon, 2);
            EXPECT_EQ(v.installed, kInstalledFactory);
        });
    }
}

TEST_F(WizardWindow, WindowPaintsWhileAnImageIsFlashed) {
    PlugWith("02.10", "01.06", "");
    // 16000 bytes gives enough blocks to sample painting twice inside one flash.
    WriteImage("app.bin", 0x0107, "03.01", 16000);
    WriteFile("update.cfg", ":A:app.bin");
    RecordingDlg dlg;
    std::vector<int> paints;
    dlg.m_onAppend = [&](const std::string& text) {
        if (text != " ... ")
            return;
        // Sampled at blocks 10 and 40 of the image's 65.
        auto writes = std::make_shared<int>(0);
        // The hook is set at the image's " ... ". The first two writes are the installer start and
        // the version record, so writes 12 and 42 are blocks 10 and 40.
        SetWriteHook([&, writes](const std::uint8_t*, std::uint32_t) {
            // The increment happens once, in the left operand. The right operand reads the same
            // count, so each call counts one write.
            if (++*writes == 12 || *writes == 42)
                paints.push_back(dt::PaintCount(dlg));
        });
    };
    Run(dlg, [&](RecordingDlg& d) {
        ASSERT_TRUE(dt::Click(d, os::kIdOk));
        ASSERT_TRUE(dt::Click(d, os::kIdOk));
        EXPECT_EQ(d.GetItemText(IDC_CAPTION), "Ready");
    });
    ASSERT_EQ(paints.size(), 2u);
    // A higher paint count at the later sample means the window was repainted while the flash loop
    // was running.
    EXPECT_GT(paints[1], paints[0]);
}

TEST_F(WizardWindow, InfoGrowsWhileFlashingAndGetsItsPlaceBack) {
    PlugWith("02.10", "01.06", "");
    WriteImage("app.bin", 0x0107, "03.01");
    WriteFile("update.cfg", ":A:app.bin");
    RecordingDlg dlg;
    os::Rect normal, during;
    dlg.m_onAppend = [&](const std::string& text) {
        // Sampled while the flash is under way, after the information page has been left.
        if (text == "\r\n- start internal installer")
            during = dlg.GetItemRect(IDC_INFO);
    };
    Run(dlg, [&](RecordingDlg& d) {
        normal = d.GetItemRect(IDC_INFO);
        ASSERT_TRUE(dt::Click(d, os::kIdOk));
        ASSERT_TRUE(dt::Click(d, os::kIdOk));
        // On the Ready page the info box is back in its original rectangle.
        EXPECT_EQ(d.GetItemRect(IDC_INFO), normal);
    });
    EXPECT_EQ(during.top, normal.top);
    EXPECT_EQ(during.left, normal.left);
    EXPECT_EQ(during.Width(), normal.Width());
    // During the flash the info box keeps its top, left and width and is 50 units taller.
    EXPECT_EQ(during.Height(), normal.Height() + 50);
}

TEST_F(WizardWindow, TraceFileUsedWhenPresentEmptiedAndClosedAtTheEnd) {
    PlugWith("02.10", "01.05", "");
    WriteImage("app.bin", 0x0107, "03.01");
    WriteFile("update.cfg", ":B:inst.h86 :A:app.bin :A:gone.bin");
    CopyInstaller("inst.h86");
    // An existing debug.log turns tracing on. Its old content must not survive the run.
    WriteFile("debug.log", "old run\n");
    {
        // The inner scope destroys the dialog before the checks below, and that closes the trace.
        RecordingDlg dlg;
        Run(dlg, [&](RecordingDlg& d) {
            ASSERT_TRUE(dt::Click(d, os::kIdOk));
            ASSERT_TRUE(dt::Click(d, os::kIdOk));
        });
    }
    // The trace is off once the dialog is gone.
    EXPECT_FALSE(TraceIsOn());
    std::ifstream in("debug.log", std::ios::binary);
    // Reads the whole log as bytes so the "\r\n" endings can be matched.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("old run"), std::string::npos);
    EXPECT_NE(text.find("+++++ start firmware download\r\n"), std::string::npos) << text;
    // Installer 01.05 with only a :B: installer named gives this line for the application stage.
    EXPECT_NE(text.find("----- no external installer for this stage defined\r\n"),
              std::string::npos)
        << text;
    // An image left out of the schedule is named with the reason.
    EXPECT_NE(text.find("image 'gone.bin' not listed: the file cannot be opened\r\n"),
              std::string::npos)
        << text;
}

// One instance per cut-off point in kCutOffs.
class WizardRecovery : public WizardTest, public ::testing::WithParamInterface<CutOff> {};

// The installer flash cut off at a point; the device plugged in again. The next "Start" and
// "Flash" load the external installer in place of the device's own, flash the installer
// again and reach the scheduled versions; a further run succeeds with the mended installer.
TEST_P(WizardRecovery, NextRunLoadsTheExternalInstallerAndMendsTheDevice) {
    // The device starts with installer 01.05, so the first run flashes the 8000-byte 01.06
    // installer image.
    PlugWith("02.10", "01.05", "03.00");
    WriteImage("inst0106.bin", 0x01FD, "01.06", 8000);
    WriteImage("app.bin", 0x0107, "03.01");
    CopyInstaller("inst.h86");
    WriteFile("update.cfg", ":I:inst.h86 :A:inst.h86 :I:inst0106.bin :A:app.bin");
    // The whole installer image, to prove the slot was mended and not left cut.
    const auto full = ImageBytes(0x01FD, "01.06", 8000);
    RecordingDlg dlg;
    int flashes = 0;
    dlg.m_onAppend = [&](const std::string& text) {
        // Armed at the first image's " ... ", which is the installer flash. The +1 counts the
        // installer start's own write: AfterTheVersionRecord's 2 becomes 3, the same count
        // FailureInTheSecondImageThenRetry uses after LoadInstaller, its question and the version
        // record.
        if (text == " ... " && ++flashes == 1)
            UnplugAfterWrites(GetParam().writes + 1);
    };
    Run(dlg, [&](RecordingDlg& d) {
        ASSERT_TRUE(dt::Click(d, kOk));
        ASSERT_TRUE(dt::Click(d, kOk));
        // The cut run ends on the Error page.
        EXPECT_EQ(d.GetItemText(IDC_CAPTION), "Error");
        // At every cut-off the slot already names 01.06 but holds fewer bytes than the full image,
        // so the device's own installer cannot start.
        ASSERT_EQ(SlotName(simfw::kSlotInstaller), "01.06");
        ASSERT_LT(Model().FlashContents().slots[simfw::kSlotInstaller].bytes.size(), full.size());
        // The same flash comes back, with the cut installer in place.
        Replug();
        // Two full runs: the first must fall back to the external installer, the second must start
        // the mended internal one.
        for (int run = 0; run < 2; ++run) {
            SCOPED_TRACE("run " + std::to_string(run));
            ASSERT_TRUE(dt::Click(d, kOk)); // welcome
            ASSERT_TRUE(dt::Click(d, kOk)); // firmware information
            EXPECT_EQ(d.GetItemText(IDC_SCHEDULE), "1) I -> 01.06\r\n2) A -> 03.01\r\n");
            ASSERT_TRUE(dt::Click(d, kOk)); // flash
            const PageView v = Look(d);
            EXPECT_EQ(v.caption, "Ready");
            EXPECT_EQ(v.info, kSuccess);
            EXPECT_EQ(v.icon, 1);
            EXPECT_EQ(v.installed, "B: 02.10\r\nI: 01.06\r\nA: 03.01");
            EXPECT_EQ(Model().FlashContents().slots[simfw::kSlotInstaller].bytes, full);
            // The failed run added no entry, so each successful run adds one: 1 after run 0, 2
            // after run 1.
            ASSERT_EQ(d.m_cleared.size(), static_cast<std::size_t>(run + 1));
            const std::string fallback = "- the device's installer did not start; loading the "
                                         "external installer inst.h86";
            // Only run 0's log may show the fallback. Run 1 proves the device's own installer
            // starts again.
            EXPECT_EQ(d.m_cleared.back().find(fallback) != std::string::npos, run == 0)
                << d.m_cleared.back();
        }
    });
}

INSTANTIATE_TEST_SUITE_P(CutOffs, WizardRecovery, ::testing::ValuesIn(kCutOffs),
                         [](const auto& info) { return std::string(info.param.name); });

// One image is scheduled, so there is exactly one " ... " append.
TEST_F(WizardWindow, CancelIsDisabledWhileTheFlashRuns) {
    PlugWith("02.10", "01.06", "");
    WriteImage("app.bin", 0x0107, "03.01");
    WriteFile("update.cfg", ":A:app.bin");
    RecordingDlg dlg;
    std::vector<bool> enabled;
    // Samples the Cancel button while the flash runs, from inside the dialog's own append.
    dlg.m_onAppend = [&](const std::string& text) {
        if (text == " ... ")
            enabled.push_back(dlg.IsItemEnabled(os::kIdCancel));
    };
    Run(dlg, [&](RecordingDlg& d) {
        ASSERT_TRUE(dt::Click(d, kOk));
        EXPECT_TRUE(d.IsItemEnabled(os::kIdCancel));
        ASSERT_TRUE(dt::Click(d, kOk));
        EXPECT_TRUE(d.IsItemEnabled(os::kIdCancel));
    });
    // Cancel was disabled during the flash and enabled again on both pages around it.
    EXPECT_EQ(enabled, std::vector<bool>{false});
}

// Started from the folder above the one with the configuration: the images beside it are
// found and flashed.
TEST_F(WizardWindow, ImagesBesideTheConfigurationAreFound) {
    PlugWith("02.10", "01.06", "");
    // The configuration sits in tech/, one folder below the working directory the dialog runs in.
    std::filesystem::create_directory("tech");
    WriteImage("tech/rvapp0301.bin", 0x0107, "03.01");
    WriteImage("app.bin", 0x0107, "03.02");
    WriteImage("tech/app.bin", 0x0107, "03.00");
    WriteFile("tech/update.cfg", ":A:rvapp0301.bin :A:app.bin");
    RecordingDlg dlg;
    dlg.m_strConfigFile = "tech/update.cfg";
    Run(dlg, [&](RecordingDlg& d) {
        // rvapp0301.bin exists only in tech/, so it is found beside the configuration.
        ASSERT_TRUE(dt::Click(d, kOk));
        // The working folder's app.bin comes before the one beside the configuration.
        EXPECT_EQ(d.GetItemText(IDC_SCHEDULE), "1) A -> 03.01\r\n2) A -> 03.02\r\n");
        ASSERT_TRUE(dt::Click(d, kOk));
        EXPECT_EQ(Look(d).info, kSuccess);
        EXPECT_EQ(Look(d).icon, 1);
    });
    // app.bin is flashed last and comes from the working folder (03.02), not from tech/ (03.00).
    EXPECT_EQ(SlotName(simfw::kSlotApplication), "03.02");
}

TEST_F(WizardWindow, InformationPageListsWhatTheConfigurationReaderIgnored) {
    PlugWith("02.10", "01.06", "");
    WriteImage("app.bin", 0x0107, "03.01");
    WriteFile("update.cfg", ":A:app.bin\n:A:\n:A:a :A:b :A:c\n:A:\x1b[2J.bin\n");
    RecordingDlg dlg;
    Run(dlg, [&](RecordingDlg& d) {
        ASSERT_TRUE(dt::Click(d, kOk));
        EXPECT_EQ(d.GetItemText(IDC_INFO),
                  kInfoPage +
                      "\r\n\r\nIgnored in the update configuration:\r\n- line 2: :A: (no file "
                      "name behind the tag)\r\n- line 4: :A:\\x1B[2J.bin (more than four images)");
    });
}

} // namespace
