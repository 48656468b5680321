// The dialog contract on the headless backend: what a dialog program's logic sees and what
// tests drive (clicks, timers, window menu, paint) without a display.
#include "os/dialog.h"
#include "os/dialog_test.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

using os::ControlKind;
using os::Rect;
namespace dt = os::dialog_test;

// Ids of the table's own controls. The OK button uses os::kIdOk, and 4711 below is an id that no
// control has, so it exercises the unknown-id paths.
constexpr int kIdLabel = 1000;
constexpr int kIdPicture = 1001;
constexpr int kIdApply = 1002;
constexpr int kIdHidden = 1003;

// A 2 x 3 pixel .bmp (24 bits): the header is all the dialog reads.
constexpr unsigned char kTinyBitmap[] = {
    'B', 'M', 0x4E, 0, 0, 0, 0, 0, 0,  0, 0x36, 0, 0, 0, 0x28, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0,
    1,   0,   24,   0, 0, 0, 0, 0, 24, 0, 0,    0, 0, 0, 0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0,   0,   0,    0, 0, 0, 0, 0, 0,  0, 0,    0, 0, 0, 0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// The string bodies have no terminating zero: each ResourceBlob pairs one with its sizeof, so
// string 5 reads back as exactly "Hello". kHello is later also registered as bitmap 78, five bytes
// that GetBitmapSize must reject.
constexpr unsigned char kHello[] = {'H', 'e', 'l', 'l', 'o'};
constexpr unsigned char kHelloAgain[] = {'A', 'g', 'a', 'i', 'n'};

// Positions and sizes are in dialog units. The Picture names bitmap 77, which SetUp registers. The
// Secret button is the only row with visible set to false, so it starts hidden.
const std::array<os::DialogControl, 5> kControls = {{
    {kIdLabel, ControlKind::Text, "label", 10, 20, 100, 8},
    {kIdPicture, ControlKind::Picture, "", 4, 4, 50, 50, true, 77},
    {os::kIdOk, ControlKind::DefPushButton, "OK", 13, 6, 50, 16, true, 0, true},
    {kIdApply, ControlKind::PushButton, "Apply", 70, 6, 50, 16},
    {kIdHidden, ControlKind::PushButton, "Secret", 70, 30, 50, 16, false},
}};

// The 200 x 100 dialog units become the 350 x 163 pixel client checked below: 200 * 7/4 = 350, and
// 100 * 13/8 = 162.5, which rounds to 163. Passing false leaves out the window menu, so
// AppendSystemMenuItem fails.
os::DialogTemplate MakeTemplate(bool systemMenu = true) {
    os::DialogTemplate t;
    t.id = 42;
    t.caption = "Test dialog";
    t.cx = 200;
    t.cy = 100;
    t.systemMenu = systemMenu;
    t.controls = kControls;
    return t;
}

// A small program dialog: counts down on a timer and closes itself, like the programs do.
class CountdownDialog : public os::Dialog {
public:
    using os::Dialog::Dialog;
    bool OnInitDialog() override {
        // Timer 0 has a 100 ms period before SetTimerScale applies; the OK button shows the count
        // from the start.
        SetTimer(0, 100);
        SetItemText(os::kIdOk, "10");
        return true;
    }
    // Every tick is recorded first. m_count starts at 10, so ticks one to ten show 9 down to 0.
    // The eleventh tick finds 0 and posts a close instead, which reaches OnCommand as
    // os::kIdCancel.
    void OnTimer(unsigned id) override {
        ticks.push_back(id);
        if (m_count == 0) {
            PostClose();
            return;
        }
        --m_count;
        SetItemText(os::kIdOk, std::to_string(m_count));
    }
    // Recording before forwarding keeps in commands even the ids that the base class turns into an
    // end of the dialog, OK and Cancel.
    void OnCommand(int id) override {
        commands.push_back(id);
        os::Dialog::OnCommand(id);
    }
    // Only the About item's 16 counts as handled. Returning false for any other command leaves it
    // to the system, which is how 0xF020 still minimises the dialog.
    bool OnSysCommand(unsigned command) override {
        sysCommands.push_back(command);
        return command == 16;
    }
    // Draws one op when minimised and two otherwise, the counts the paint test expects. The bitmap
    // is 77, the one registered in SetUp.
    void OnPaint(os::PaintContext& paint) override {
        if (paint.Minimised()) {
            paint.DrawIconCentred(128);
            return;
        }
        paint.DrawBitmap(77, 0, 0);
        paint.DrawText(10, 3 - 20, "sentence", {100, 100, 120});
    }
    void OnDestroy() override { destroyed = true; }

    std::vector<unsigned> ticks;
    std::vector<int> commands;
    std::vector<unsigned> sysCommands;
    bool destroyed = false;

private:
    unsigned m_count = 10;
};

class HeadlessDialog : public ::testing::Test {
protected:
    // Each test starts on the headless backend at timer scale 1, with bitmap 77 and string 5
    // registered. The static array is built once and reused by every test's registration.
    void SetUp() override {
        os::SetDialogBackend(os::DialogBackend::Headless);
        os::SetTimerScale(1.0);
        static const std::array<os::ResourceBlob, 2> blobs = {{
            {os::ResourceKind::Bitmap, 77, kTinyBitmap, sizeof kTinyBitmap},
            {os::ResourceKind::String, 5, kHello, sizeof kHello},
        }};
        os::RegisterResources(blobs);
    }
    // Clears the driver and the scale, so a test that changed them (the timer-scale test sets
    // 0.25) leaves no trace in the next one.
    void TearDown() override {
        os::SetModalDriver({});
        os::SetTimerScale(1.0);
    }
    // Runs `dialog` with `script` as the modal driver; returns DoModal's result.
    static int Run(os::Dialog& dialog, const std::function<void(os::Dialog&)>& script) {
        // The driver is set before DoModal, which hands the running dialog to it; a nested DoModal
        // reaches the same driver.
        os::SetModalDriver(script);
        return dialog.DoModal();
    }
};

TEST(DialogUnits, ConvertWithTheDialogFontsBaseUnitsRoundingToNearest) {
    // Each case is a rectangle in dialog units together with its pixels. Left and top round x *
    // 7/4 and y * 13/8, and width and height are rounded on their own before being added. So {13,
    // 6, 50, 16} gives 23 + 88 = 111, while rounding 63 * 7/4 = 110.25 would give 110.
    struct Case {
        int x, y, cx, cy;
        Rect px;
    };
    // 7 x 13 base units: 7/4 pixels across, 13/8 down per unit.
    const Case cases[] = {
        {0, 0, 4, 8, {0, 0, 7, 13}},
        // 22.75 -> 23, 9.75 -> 10; the size on its own: 87.5 -> 88, 26: right 111, not 110
        {13, 6, 50, 16, {23, 10, 111, 36}},
        {1, 1, 2, 2, {2, 2, 6, 5}},           // 1.75 -> 2, 1.625 -> 2, 3.5 -> 4, 3.25 -> 3
        {0, 0, 291, 193, {0, 0, 509, 314}},   // 509.25 -> 509, 313.6 -> 314
        {178, 7, 50, 16, {312, 11, 400, 37}}, // 311.5 -> 312, 11.375 -> 11
    };
    for (const Case& c : cases)
        EXPECT_EQ(os::DialogUnitsToPixels(c.x, c.y, c.cx, c.cy), c.px) << c.x << "," << c.y;
}

TEST_F(HeadlessDialog, ControlsStartAsTheTableSaysAndPicturesTakeTheirBitmapsSize) {
    os::Dialog dialog(MakeTemplate());
    int result = Run(dialog, [](os::Dialog& d) {
        EXPECT_EQ(d.GetWindowTitle(), "Test dialog");
        EXPECT_EQ(d.GetClientRect(), (Rect{0, 0, 350, 163}));
        EXPECT_EQ(d.GetItemText(kIdLabel), "label");
        EXPECT_EQ(d.GetItemRect(kIdLabel), os::DialogUnitsToPixels(10, 20, 100, 8));
        // The place comes from the table and the size from the bitmap. 4 * 7/4 = 7, and 4 * 13/8 =
        // 6.5 rounds to 7; the 2 x 3 header size then gives right 9 and bottom 10 instead of the
        // table's 50 x 50.
        EXPECT_EQ(d.GetItemRect(kIdPicture), (Rect{7, 7, 9, 10}));
        EXPECT_EQ(dt::ItemImage(d, kIdPicture), 77);
        EXPECT_TRUE(d.IsItemVisible(os::kIdOk));
        EXPECT_FALSE(d.IsItemVisible(kIdHidden));
        EXPECT_TRUE(d.IsItemEnabled(kIdApply));
        // Unknown ids: ignored, empty reads.
        d.SetItemText(4711, "x");
        EXPECT_EQ(d.GetItemText(4711), "");
        EXPECT_FALSE(d.IsItemVisible(4711));

        d.SetItemText(kIdLabel, "changed\r\nlines");
        d.ShowItem(kIdHidden, true);
        d.SetItemRect(kIdLabel, {1, 2, 3, 54});
        d.SetItemFont(kIdLabel, {"Courier", 15, 300});
        d.SetWhiteBackground();
        d.SetIcon(128);
        EXPECT_EQ(d.GetItemText(kIdLabel), "changed\r\nlines");
        EXPECT_TRUE(d.IsItemVisible(kIdHidden));
        EXPECT_EQ(d.GetItemRect(kIdLabel), (Rect{1, 2, 3, 54}));
        auto font = dt::ItemFont(d, kIdLabel);
        ASSERT_TRUE(font);
        EXPECT_EQ(font->face, "Courier");
        EXPECT_EQ(font->height, 15);
        EXPECT_EQ(font->weight, 300);
        EXPECT_TRUE(dt::HasWhiteBackground(d));
        EXPECT_EQ(dt::WindowIcon(d), 128);
        // The value given to EndDialog is what DoModal, and so Run, returns.
        d.EndDialog(7);
    });
    EXPECT_EQ(result, 7);
}

TEST_F(HeadlessDialog, ClicksReachOnlyVisibleEnabledButtonsAndOkAndCancelEndTheDialog) {
    struct Case {
        const char* what;
        std::function<void(os::Dialog&)> script;
        int result;
        std::vector<int> commands;
    };
    // Each case gives a script, the DoModal result it leads to and the commands OnCommand sees in
    // order. The close box and the system close both arrive as the single command 2 and end with
    // os::kIdCancel.
    const Case cases[] = {
        {"ok", [](os::Dialog& d) { EXPECT_TRUE(dt::Click(d, os::kIdOk)); }, os::kIdOk, {1}},
        {"close box", [](os::Dialog& d) { dt::Close(d); }, os::kIdCancel, {2}},
        {"system close", [](os::Dialog& d) { dt::SysCommand(d, 0xF060); }, os::kIdCancel, {2}},
        {"hidden, disabled, static, then ok",
         [](os::Dialog& d) {
             // Click returns false for a hidden button, a disabled button or a static control, and
             // nothing reaches OnCommand.
             EXPECT_FALSE(dt::Click(d, kIdHidden));
             d.EnableItem(kIdApply, false);
             EXPECT_FALSE(dt::Click(d, kIdApply));
             EXPECT_FALSE(dt::Click(d, kIdLabel));
             d.EnableItem(kIdApply, true);
             EXPECT_TRUE(dt::Click(d, kIdApply)); // not ending
             EXPECT_FALSE(dt::IsEnded(d));
             EXPECT_TRUE(dt::Click(d, os::kIdOk));
             EXPECT_TRUE(dt::IsEnded(d));
             EXPECT_FALSE(dt::Click(d, os::kIdOk)); // ended: nothing more
         },
         os::kIdOk,
         {kIdApply, 1}},
    };
    // A fresh dialog for each case, so commands and destroyed start empty.
    for (const Case& c : cases) {
        CountdownDialog dialog(MakeTemplate());
        EXPECT_EQ(Run(dialog, c.script), c.result) << c.what;
        EXPECT_EQ(dialog.commands, c.commands) << c.what;
        EXPECT_TRUE(dialog.destroyed) << c.what;
    }
}

TEST_F(HeadlessDialog, TimersRunInVirtualTimeAndAPostedCloseArrivesAfterTheHandler) {
    CountdownDialog dialog(MakeTemplate());
    int result = Run(dialog, [](os::Dialog& d) {
        auto timers = dt::Timers(d);
        ASSERT_EQ(timers.size(), 1u);
        EXPECT_EQ(timers[0].id, 0u);
        EXPECT_EQ(timers[0].periodMs, 100u);
        // At 99 ms no tick has run yet; the first one comes at 100 ms.
        dt::AdvanceTime(d, 99);
        EXPECT_EQ(d.GetItemText(os::kIdOk), "10");
        dt::AdvanceTime(d, 1);
        EXPECT_EQ(d.GetItemText(os::kIdOk), "9");
        // Now at 950 ms: the ticks at 200 to 900 ms make eight more, nine in all, and the count is
        // down to 1.
        dt::AdvanceTime(d, 850);
        EXPECT_EQ(d.GetItemText(os::kIdOk), "1");
        // FireTimer runs the handler for an existing timer, here tick ten; for an unknown id it
        // returns false.
        EXPECT_TRUE(dt::FireTimer(d, 0)); // an extra tick out of time
        EXPECT_EQ(d.GetItemText(os::kIdOk), "0");
        EXPECT_FALSE(dt::FireTimer(d, 3));
        // Returning lets the rest of the time run: one more tick posts the close.
    });
    EXPECT_EQ(result, os::kIdCancel);
    // Nine timed ticks, one fired by hand, and the one at 1000 ms after the script returned, which
    // found 0 and posted the close.
    EXPECT_EQ(dialog.ticks.size(), 11u);
    EXPECT_EQ(dialog.commands, std::vector<int>{os::kIdCancel});
}

TEST_F(HeadlessDialog, TimerScaleShortensPeriodsToAtLeastOneMillisecond) {
    // 100 ms * 0.001 is 0.1 ms, which is raised to the 1 ms floor; 0.25 then gives 25 ms.
    os::SetTimerScale(0.001);
    CountdownDialog dialog(MakeTemplate());
    Run(dialog, [](os::Dialog& d) {
        ASSERT_EQ(dt::Timers(d).size(), 1u);
        EXPECT_EQ(dt::Timers(d)[0].periodMs, 1u);
    });
    os::SetTimerScale(0.25);
    CountdownDialog second(MakeTemplate());
    Run(second, [](os::Dialog& d) { EXPECT_EQ(dt::Timers(d)[0].periodMs, 25u); });
}

TEST_F(HeadlessDialog, ADialogThatNothingCanEndReportsStuck) {
    // A plain dialog has no timer, and the script ends nothing, so DoModal returns kDialogStuck.
    os::Dialog dialog(MakeTemplate());
    EXPECT_EQ(Run(dialog, [](os::Dialog&) {}), os::kDialogStuck);
}

TEST_F(HeadlessDialog, WindowMenuItemsOnlyWithAWindowMenuAndCommandsReachTheHandler) {
    CountdownDialog dialog(MakeTemplate());
    Run(dialog, [](os::Dialog& d) {
        // The menu then lists an entry with command 0 ahead of the new item 16.
        EXPECT_TRUE(d.AppendSystemMenuItem(16, "&About...", true));
        auto menu = dt::SystemMenu(d);
        ASSERT_EQ(menu.size(), 2u);
        EXPECT_EQ(menu[0].command, 0u);
        EXPECT_EQ(menu[1].command, 16u);
        EXPECT_EQ(menu[1].text, "&About...");
        // 16 reaches OnSysCommand, which handles it. 0xF020 reaches it too but is left to the
        // system.
        dt::SysCommand(d, 16);
        dt::SysCommand(d, 0xF020); // minimise: the system's
        EXPECT_TRUE(d.IsMinimised());
        d.EndDialog(0);
    });
    EXPECT_EQ(dialog.sysCommands, (std::vector<unsigned>{16, 0xF020}));

    // Built with systemMenu false, so there is no window menu: adding to it fails and the list
    // stays empty.
    os::Dialog plain(MakeTemplate(false));
    Run(plain, [](os::Dialog& d) {
        EXPECT_FALSE(d.AppendSystemMenuItem(16, "&About...", true));
        EXPECT_TRUE(dt::SystemMenu(d).empty());
        d.EndDialog(0);
    });
}

TEST_F(HeadlessDialog, PaintRecordsWhatTheHandlerDrawsMinimisedOrNot) {
    CountdownDialog dialog(MakeTemplate());
    Run(dialog, [](os::Dialog& d) {
        auto ops = dt::Paint(d);
        ASSERT_EQ(ops.size(), 2u);
        EXPECT_EQ(ops[0].kind, dt::PaintOp::Kind::Bitmap);
        EXPECT_EQ(ops[0].resource, 77);
        EXPECT_EQ(ops[1].kind, dt::PaintOp::Kind::Text);
        EXPECT_EQ(ops[1].text, "sentence");
        EXPECT_EQ(ops[1].colour, (os::Rgb{100, 100, 120}));
        dt::SetMinimised(d, true);
        ops = dt::Paint(d);
        ASSERT_EQ(ops.size(), 1u);
        EXPECT_EQ(ops[0].kind, dt::PaintOp::Kind::IconCentred);
        EXPECT_EQ(ops[0].resource, 128);
        d.EndDialog(0);
    });
}

TEST_F(HeadlessDialog, ANestedModalDialogGoesToTheDriverAndReturnsToItsParent) {
    std::vector<int> seen;
    // Its OnSysCommand runs a child dialog, template 100 with this as its parent, modally from
    // inside the parent's own modal run.
    class Parent : public os::Dialog {
    public:
        using os::Dialog::Dialog;
        bool OnSysCommand(unsigned) override {
            os::DialogTemplate about = MakeTemplate();
            about.id = 100;
            os::Dialog box(about, this);
            childResult = box.DoModal();
            return true;
        }
        int childResult = 0;
    } parent(MakeTemplate());
    // The driver runs once per dialog: first for the parent (42), then for the child (100) from
    // inside SysCommand. The template id tells them apart.
    int result = Run(parent, [&](os::Dialog& d) {
        seen.push_back(d.Template().id);
        if (d.Template().id == 100) {
            EXPECT_EQ(d.Parent(), &parent);
            dt::Click(d, os::kIdOk);
            return;
        }
        // This runs the child to its end with OK; the parent is still open afterwards.
        dt::SysCommand(d, 16);
        EXPECT_FALSE(dt::IsEnded(d));
        dt::Click(d, os::kIdOk);
    });
    EXPECT_EQ(result, os::kIdOk);
    EXPECT_EQ(parent.childResult, os::kIdOk);
    EXPECT_EQ(seen, (std::vector<int>{42, 100}));
}

TEST_F(HeadlessDialog, RegisteredResourcesGiveStringsAndBitmapSizesAndTheLastRegistrationWins) {
    EXPECT_EQ(os::LoadResourceString(5), "Hello");
    EXPECT_EQ(os::LoadResourceString(6), "");
    int w = 0, h = 0;
    ASSERT_TRUE(os::GetBitmapSize(77, w, h));
    EXPECT_EQ(w, 2);
    EXPECT_EQ(h, 3);
    EXPECT_FALSE(os::GetBitmapSize(78, w, h));
    static const os::ResourceBlob again[] = {
        {os::ResourceKind::String, 5, kHelloAgain, sizeof kHelloAgain},
        {os::ResourceKind::Bitmap, 78, kHello, sizeof kHello}, // not a bitmap
    };
    // A second registration replaces string 5 and adds bitmap 78, whose five bytes are not a
    // bitmap header.
    os::RegisterResources(again);
    EXPECT_EQ(os::LoadResourceString(5), "Again");
    EXPECT_FALSE(os::GetBitmapSize(78, w, h));
}

} // namespace
