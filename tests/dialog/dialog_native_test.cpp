// The native dialog window (Windows: the .rc dialog under Wine; Linux: GTK under Xvfb): the
// control operations the programs rely on, the white background, the window menu commands.
#include "os/dialog.h"
#include "os/dialog_test.h"
#include "template_check.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

namespace dt = os::dialog_test;

constexpr int kIdInfo = 1001;
constexpr int kIdFrame = 1002;

// Cancel is the only row with visible set to false, so it starts hidden until the control test
// shows it and clicks it.
const std::array<os::DialogControl, 4> kControls = {{
    {kIdInfo, os::ControlKind::Text, "info", 10, 10, 100, 20},
    {kIdFrame, os::ControlKind::BlackFrame, "", 10, 40, 60, 12},
    {os::kIdOk, os::ControlKind::DefPushButton, "OK", 100, 58, 50, 14, true, 0, true},
    {os::kIdCancel, os::ControlKind::PushButton, "Cancel", 40, 58, 50, 14, false, 0, true},
}};

// Template 200 must exist as a dialog resource of the test program for the resource comparison on
// Windows.
os::DialogTemplate Template() {
    os::DialogTemplate t;
    t.id = 200;
    t.caption = "Dialog test";
    t.cx = 160;
    t.cy = 80;
    t.controls = kControls;
    return t;
}

class NativeDialog : public ::testing::Test {
protected:
    // Each test runs on the native backend, with InitDialogSystem called before any dialog is
    // created.
    void SetUp() override {
        os::SetDialogBackend(os::DialogBackend::Native);
        os::InitDialogSystem();
    }
    void TearDown() override { os::SetModalDriver({}); }
};

TEST_F(NativeDialog, TheResourceMatchesTheTable) {
    if (!velarv_test::CanCompareWithResource())
        GTEST_SKIP() << "no dialog resources on this platform";
    // All differences are joined, so a failure prints every one of them at once.
    std::string all;
    for (const std::string& d : velarv_test::CompareWithResource(Template()))
        all += d + "\n";
    EXPECT_EQ(all, "");
}

TEST_F(NativeDialog, ControlTextsStatesAndPlacesReadBackAsSet) {
    os::Dialog dialog(Template());
    bool ran = false;
    // The driver runs inside DoModal. ran proves that it did, because expectations in a driver
    // that is never called would never fail.
    os::SetModalDriver([&](os::Dialog& d) {
        ran = true;
        EXPECT_EQ(d.GetClientRect(), os::DialogUnitsToPixels(0, 0, 160, 80));
        EXPECT_EQ(d.GetItemText(kIdInfo), "info");
        EXPECT_EQ(d.GetItemRect(kIdInfo), os::DialogUnitsToPixels(10, 10, 100, 20));
        EXPECT_FALSE(d.IsItemVisible(os::kIdCancel));
        EXPECT_TRUE(d.IsItemVisible(kIdFrame));

        const std::string text = "... use internal installer\r\n- flash a.bin ... OK";
        d.SetItemText(kIdInfo, text);
        EXPECT_EQ(d.GetItemText(kIdInfo), text);
        os::Rect taller = d.GetItemRect(kIdInfo);
        taller.bottom += 50;
        d.SetItemRect(kIdInfo, taller);
        EXPECT_EQ(d.GetItemRect(kIdInfo), taller);
        d.ShowItem(kIdFrame, false);
        // Cancel, hidden by the table, is shown here so the click at the end can end the dialog
        // with os::kIdCancel.
        d.ShowItem(os::kIdCancel, true);
        EXPECT_FALSE(d.IsItemVisible(kIdFrame));
        EXPECT_TRUE(d.IsItemVisible(os::kIdCancel));
        d.EnableItem(os::kIdOk, false);
        EXPECT_FALSE(d.IsItemEnabled(os::kIdOk));
        EXPECT_FALSE(dt::Click(d, os::kIdOk)); // disabled
        d.EnableItem(os::kIdOk, true);
        d.SetItemFont(kIdInfo, {"Courier", 15, 300});
        d.SetWindowTitle("Update Vela RV");
        EXPECT_EQ(d.GetWindowTitle(), "Update Vela RV");
        d.RedrawNow();
        EXPECT_TRUE(dt::Click(d, os::kIdCancel));
    });
    EXPECT_EQ(dialog.DoModal(), os::kIdCancel);
    EXPECT_TRUE(ran);
}

// Bytes that are not UTF-8 (a Latin-1 file name) show as replacement characters; the text
// set after them shows too.
TEST_F(NativeDialog, TextThatIsNotUtf8IsShownWithReplacementCharacters) {
    os::Dialog dialog(Template());
    os::SetModalDriver([](os::Dialog& d) {
        // A lone E9 byte is not valid UTF-8, so it shows as U+FFFD, the bytes EF BF BD.
        d.SetItemText(kIdInfo, "- ignore file caf\xE9.bin");
        EXPECT_EQ(dt::ShownItemText(d, kIdInfo), "- ignore file caf\xEF\xBF\xBD.bin");
        // The valid pair C3 A9 is kept, and only the stray FF is replaced.
        d.SetItemText(kIdInfo, "caf\xC3\xA9 \xFF");
        EXPECT_EQ(dt::ShownItemText(d, kIdInfo), "caf\xC3\xA9 \xEF\xBF\xBD");
        d.EndDialog(0);
    });
    dialog.DoModal();
}

TEST_F(NativeDialog, WhiteBackgroundPaintsTheDialogWhite) {
    os::Dialog dialog(Template());
    os::SetModalDriver([](os::Dialog& d) {
        // An empty spot right of the text, above the button.
        os::Rect spot = os::DialogUnitsToPixels(130, 20, 0, 0);
        dt::Image before, after;
        ASSERT_TRUE(dt::CaptureClient(d, before));
        d.SetWhiteBackground();
        // Pumping lets the repaint happen before the second capture.
        dt::Pump(d, 100);
        ASSERT_TRUE(dt::CaptureClient(d, after));
        EXPECT_NE(before.At(spot.left, spot.top), (os::Rgb{255, 255, 255}));
        EXPECT_EQ(after.At(spot.left, spot.top), (os::Rgb{255, 255, 255}));
        // Behind the static text too (its colour message answers with the white brush).
        os::Rect info = d.GetItemRect(kIdInfo);
        // Two pixels in from the text control's lower-right corner, inside its rectangle.
        EXPECT_EQ(after.At(info.right - 2, info.bottom - 2), (os::Rgb{255, 255, 255}));
        d.EndDialog(0);
    });
    dialog.DoModal();
}

TEST_F(NativeDialog, WindowMenuCommandsGoToTheHandlerOrTheSystem) {
    class Watching : public os::Dialog {
    public:
        using os::Dialog::Dialog;
        bool OnSysCommand(unsigned command) override {
            seen.push_back(command);
            // Only 16 is handled; returning false passes 0xF060 on to the system, which cancels
            // the dialog.
            return command == 16;
        }
        std::vector<unsigned> seen;
    } dialog(Template());
    os::SetModalDriver([](os::Dialog& d) {
        EXPECT_TRUE(d.AppendSystemMenuItem(16, "&About...", true));
        dt::SysCommand(d, 16);
        EXPECT_FALSE(dt::IsEnded(d));
        dt::SysCommand(d, 0xF060); // SC_CLOSE, handled by the system: the dialog is cancelled
        // Messages are pumped so the system's close is processed before IsEnded is checked.
        dt::Pump(d, 200);
        EXPECT_TRUE(dt::IsEnded(d));
    });
    EXPECT_EQ(dialog.DoModal(), os::kIdCancel);
    // The handler sees both commands, including the one it leaves to the system.
    EXPECT_EQ(dialog.seen, (std::vector<unsigned>{16, 0xF060}));
}

} // namespace
