// ConfigVelaRV's dialog logic on the headless backend: layout, countdown, close, About box,
// paint. Virtual time, so the 20 s countdown takes no time.
#include "config_dialog.h"
#include "os/dialog_test.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace dt = os::dialog_test;

// Each test gets the headless backend with the timer scale at 1.0, so dt::AdvanceTime moves the
// dialog's 100 ms timer by virtual milliseconds one to one. The resources are registered before
// any dialog is built.
class ConfigHeadless : public ::testing::Test {
protected:
    void SetUp() override {
        os::SetDialogBackend(os::DialogBackend::Headless);
        os::SetTimerScale(1.0);
        RegisterConfigResources();
    }
    // The modal driver is process-wide state. Clearing it keeps one test's lambda from driving the
    // DoModal of a later test.
    void TearDown() override { os::SetModalDriver({}); }
};

TEST_F(ConfigHeadless, StartsWithThePictureSizedClientTheButtonInTheCornerAndTwentySeconds) {
    CConfigVelaRVDlg dialog;
    os::SetModalDriver([](os::Dialog& d) {
        EXPECT_EQ(d.GetWindowTitle(), "Vela RV PassThru Configurator");
        EXPECT_EQ(d.GetClientRect(), (os::Rect{0, 0, 480, 332}));
        EXPECT_EQ(d.GetWindowRect().left, 0);
        EXPECT_EQ(d.GetWindowRect().top, 0);
        // The button's size comes from 50 x 16 dialog units. If that converts to w x h pixels, the
        // expected rect is (470 - w, 322 - h, 470, 322), which keeps a 10 pixel margin to the 480
        // x 332 client's right and bottom edges.
        os::Rect size = os::DialogUnitsToPixels(0, 0, 50, 16);
        EXPECT_EQ(d.GetItemRect(os::kIdOk),
                  (os::Rect{470 - size.right, 322 - size.bottom, 470, 322}));
        EXPECT_EQ(d.GetItemText(os::kIdOk), "Exit...  (20)");
        EXPECT_EQ(dt::WindowIcon(d), IDR_MAINFRAME);
        auto timers = dt::Timers(d);
        ASSERT_EQ(timers.size(), 1u);
        EXPECT_EQ(timers[0].id, 0u);
        EXPECT_EQ(timers[0].periodMs, 100u);
        d.EndDialog(0);
    });
    dialog.DoModal();
}

TEST_F(ConfigHeadless, CountsDownEveryTenthAndClosesOnTheTickAfterZero) {
    struct Step {
        unsigned atMs;
        const char* text;
    };
    // Tick k shows the counter before its decrement: (201 - k) / 10.
    const Step steps[] = {
        {0, "Exit...  (20)"},    {100, "Exit...  (20)"},  {200, "Exit...  (19)"},
        {1100, "Exit...  (19)"}, {1200, "Exit...  (18)"}, {19100, "Exit...  (1)"},
        {19200, "Exit...  (0)"}, {20000, "Exit...  (0)"},
    };
    CConfigVelaRVDlg dialog;
    os::SetModalDriver([&](os::Dialog& d) {
        unsigned now = 0;
        // Step times are absolute, so each step advances only the gap since the previous one. The
        // dialog must still be open at 20000 ms (tick 200, (201 - 200) / 10 = 0), even though the
        // button already reads (0).
        for (const Step& s : steps) {
            dt::AdvanceTime(d, s.atMs - now);
            now = s.atMs;
            EXPECT_EQ(d.GetItemText(os::kIdOk), s.text) << "at " << s.atMs << " ms";
            EXPECT_FALSE(dt::IsEnded(d)) << "at " << s.atMs << " ms";
        }
        // 99 ms more stops one millisecond short of tick 201 at 20100 ms, which is the tick that
        // ends the dialog.
        dt::AdvanceTime(d, 99);
        EXPECT_FALSE(dt::IsEnded(d));
        dt::AdvanceTime(d, 1); // 20.1 s: the tick after zero
        EXPECT_TRUE(dt::IsEnded(d));
    });
    // Ending by itself returns kIdCancel, whereas the button returns kIdOk.
    EXPECT_EQ(dialog.DoModal(), os::kIdCancel);
}

TEST_F(ConfigHeadless, TheButtonClosesAtOnce) {
    CConfigVelaRVDlg dialog;
    os::SetModalDriver([](os::Dialog& d) {
        dt::AdvanceTime(d, 5000);
        EXPECT_TRUE(dt::Click(d, os::kIdOk));
        EXPECT_TRUE(dt::IsEnded(d));
    });
    EXPECT_EQ(dialog.DoModal(), os::kIdOk);
}

TEST_F(ConfigHeadless, SystemCommandSixteenShowsTheAboutBoxOthersTakeTheDefaultPath) {
    std::vector<int> dialogs;
    CConfigVelaRVDlg dialog;
    // The driver runs again for every nested modal dialog. It therefore tells the About box apart
    // by template id and only clicks it shut, while the outer call sends the commands.
    os::SetModalDriver([&](os::Dialog& d) {
        dialogs.push_back(d.Template().id);
        if (d.Template().id == IDD_ABOUTBOX) {
            EXPECT_EQ(d.GetWindowTitle(), "About ConfigVelaRV");
            EXPECT_EQ(d.Parent(), &dialog);
            EXPECT_TRUE(dt::Click(d, os::kIdOk));
            return;
        }
        dt::SysCommand(d, IDM_ABOUTBOX);
        dt::SysCommand(d, IDM_ABOUTBOX | 0x3); // the low four bits are the system's
        EXPECT_FALSE(dt::IsEnded(d));
        dt::SysCommand(d, 0xF060); // SC_CLOSE: the default path closes
        EXPECT_TRUE(dt::IsEnded(d));
    });
    EXPECT_EQ(dialog.DoModal(), os::kIdCancel);
    // Two About entries show that the command with its low bits set opened the box as well.
    EXPECT_EQ(dialogs, (std::vector<int>{IDD_CONFIGVELARV_DIALOG, IDD_ABOUTBOX, IDD_ABOUTBOX}));
}

TEST_F(ConfigHeadless, PaintsThePictureWithTheSentenceTwentyPixelsAboveItsBottomOrTheIcon) {
    CConfigVelaRVDlg dialog;
    os::SetModalDriver([](os::Dialog& d) {
        auto ops = dt::Paint(d);
        ASSERT_EQ(ops.size(), 2u);
        EXPECT_EQ(ops[0].kind, dt::PaintOp::Kind::Bitmap);
        EXPECT_EQ(ops[0].resource, IDB_PICTURE);
        EXPECT_EQ(ops[0].x, 0);
        EXPECT_EQ(ops[0].y, 0);
        EXPECT_EQ(ops[1].kind, dt::PaintOp::Kind::Text);
        EXPECT_EQ(ops[1].x, 10);
        // 312 is the picture's height of 332 minus 20.
        EXPECT_EQ(ops[1].y, 312);
        EXPECT_EQ(ops[1].text, "The Vela RV product does not need to be configured.");
        EXPECT_EQ(ops[1].colour, (os::Rgb{100, 100, 120}));
        // When minimised, the picture and the sentence are replaced by the single centred icon.
        dt::SetMinimised(d, true);
        ops = dt::Paint(d);
        ASSERT_EQ(ops.size(), 1u);
        EXPECT_EQ(ops[0].kind, dt::PaintOp::Kind::IconCentred);
        EXPECT_EQ(ops[0].resource, IDR_MAINFRAME);
        d.EndDialog(0);
    });
    dialog.DoModal();
}

} // namespace
