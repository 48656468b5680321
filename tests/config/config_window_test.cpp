// ConfigVelaRV's real window, in-process: the Windows dialog from the .rc (under Wine) or the
// GTK window (under Xvfb). Timers run for real, scaled down.
#include "config_dialog.h"
#include "os/dialog_test.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace dt = os::dialog_test;

constexpr os::Rgb kInk{100, 100, 120};

// Records the button text after every tick.
class WatchedDialog : public CConfigVelaRVDlg {
public:
    void OnTimer(unsigned id) override {
        CConfigVelaRVDlg::OnTimer(id);
        texts.push_back(GetItemText(os::kIdOk));
    }
    std::vector<std::string> texts;
};

class ConfigWindow : public ::testing::Test {
protected:
    void SetUp() override {
        os::SetDialogBackend(os::DialogBackend::Native);
        RegisterConfigResources();
        os::InitDialogSystem();
    }
    void TearDown() override {
        os::SetModalDriver({});
        os::SetTimerScale(1.0);
    }
};

TEST_F(ConfigWindow, ShowsThePictureWithTheSentenceAtItsPlaceAndTheCountingButton) {
    os::SetTimerScale(1.0);
    CConfigVelaRVDlg dialog;
    bool ran = false;
    os::SetModalDriver([&](os::Dialog& d) {
        ran = true;
        EXPECT_EQ(d.GetClientRect(), (os::Rect{0, 0, 480, 332}));
        EXPECT_EQ(d.GetWindowTitle(), "Vela RV PassThru Configurator");
        EXPECT_EQ(d.GetItemText(os::kIdOk), "Exit...  (20)");
        os::Rect button = d.GetItemRect(os::kIdOk);
        EXPECT_EQ(button.right, 470);
        EXPECT_EQ(button.bottom, 322);
        os::Rect size = os::DialogUnitsToPixels(0, 0, 50, 16);
        EXPECT_EQ(button.Width(), size.Width());
        EXPECT_EQ(button.Height(), size.Height());

        dt::Pump(d, 300); // let it paint
        dt::Image image;
        ASSERT_TRUE(dt::CaptureClient(d, image));
        ASSERT_EQ(image.width, 480);
        ASSERT_EQ(image.height, 332);
        // The sentence: ink of its colour from row 312 down, none above; an opaque white cell
        // behind it where the picture is not white.
        int firstInkRow = -1, inkPixels = 0;
        for (int y = 0; y < image.height; ++y)
            for (int x = 0; x < 380; ++x)
                if (image.At(x, y) == kInk) {
                    if (firstInkRow < 0)
                        firstInkRow = y;
                    ++inkPixels;
                }
        EXPECT_GE(firstInkRow, 312);
        EXPECT_LE(firstInkRow, 318);
        EXPECT_GT(inkPixels, 100);
        EXPECT_EQ(image.At(10, 312), (os::Rgb{255, 255, 255}));
        // The picture fills the client area: its light blue sky at the top-left.
        os::Rgb sky = image.At(2, 2);
        EXPECT_GT(sky.b, sky.r);
        d.EndDialog(0);
    });
    dialog.DoModal();
    EXPECT_TRUE(ran);
}

TEST_F(ConfigWindow, CountsDownAndClosesByItselfOnTheTickAfterZero) {
    os::SetTimerScale(0.01);
    WatchedDialog dialog;
    os::SetModalDriver([](os::Dialog& d) { dt::Pump(d, 60000); });
    EXPECT_EQ(dialog.DoModal(), os::kIdCancel);
    ASSERT_EQ(dialog.texts.size(), 201u);
    for (std::size_t k = 1; k <= dialog.texts.size(); ++k)
        EXPECT_EQ(dialog.texts[k - 1], "Exit...  (" + std::to_string((201 - k) / 10) + ")")
            << "tick " << k;
}

TEST_F(ConfigWindow, TheButtonClosesAtOnce) {
    os::SetTimerScale(1.0);
    WatchedDialog dialog;
    os::SetModalDriver([](os::Dialog& d) { EXPECT_TRUE(dt::Click(d, os::kIdOk)); });
    EXPECT_EQ(dialog.DoModal(), os::kIdOk);
    EXPECT_TRUE(dialog.texts.empty());
}

// The entry in the window menu itself: config_program_posix.cpp (GTK's right-click menu); the
// Windows template has no window-menu style, so there the command comes from elsewhere.
TEST_F(ConfigWindow, SystemCommandSixteenShowsTheAboutBox) {
    os::SetTimerScale(1.0);
    CConfigVelaRVDlg dialog;
    std::vector<std::string> seen;
    os::SetModalDriver([&](os::Dialog& d) {
        if (d.Template().id == IDD_ABOUTBOX) {
            seen.push_back(d.GetWindowTitle());
            EXPECT_TRUE(dt::Click(d, os::kIdOk));
            return;
        }
        dt::SysCommand(d, IDM_ABOUTBOX);
        EXPECT_FALSE(dt::IsEnded(d));
        d.EndDialog(0);
    });
    dialog.DoModal();
    EXPECT_EQ(seen, std::vector<std::string>{"About ConfigVelaRV"});
}

} // namespace
