// UpdateVelaRV's real window in-process, through the wizard's pages against the in-process
// virtual device: the Windows dialog from the .rc (under Wine) or the GTK window (under Xvfb).
// With VELARV_SCREENSHOTS naming a folder, each page is saved there as a .bmp.
#include "wizard_fixture.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace {

namespace dt = os::dialog_test;

void SaveBitmap(const dt::Image& image, const std::string& path) {
    const int row = (image.width * 3 + 3) & ~3;
    const std::uint32_t dataSize = static_cast<std::uint32_t>(row * image.height);
    std::vector<unsigned char> file(54 + dataSize, 0);
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            file[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(v >> (8 * i));
    };
    file[0] = 'B';
    file[1] = 'M';
    put32(2, static_cast<std::uint32_t>(file.size()));
    put32(10, 54);
    put32(14, 40);
    put32(18, static_cast<std::uint32_t>(image.width));
    put32(22, static_cast<std::uint32_t>(image.height));
    file[26] = 1;
    file[28] = 24;
    put32(34, dataSize);
    for (int y = 0; y < image.height; ++y) {
        unsigned char* out = &file[54 + static_cast<std::size_t>(row * (image.height - 1 - y))];
        for (int x = 0; x < image.width; ++x) {
            const os::Rgb p = image.At(x, y);
            out[3 * x] = p.b;
            out[3 * x + 1] = p.g;
            out[3 * x + 2] = p.r;
        }
    }
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));
}

// Dialog units to pixels, rounded as MapDialogRect does.
int Map(int units, int base, int div) {
    return (units * base + div / 2) / div;
}

// The base unit that makes `units` dialog units `pixels` wide; 0 when none does.
int BaseUnit(int pixels, int units, int div) {
    for (int base = 4; base <= 16; ++base) {
        if (Map(units, base, div) == pixels)
            return base;
    }
    return 0;
}

class UpdateWindow : public WizardTest {
protected:
    void SetUp() override {
        WizardTest::SetUp();
        os::SetDialogBackend(os::DialogBackend::Native);
        RegisterUpdateResources();
        os::InitDialogSystem();
        if (const char* dir = std::getenv("VELARV_SCREENSHOTS"))
            m_shots = dir;
    }
    void TearDown() override {
        os::SetDialogBackend(os::DialogBackend::Headless);
        WizardTest::TearDown();
    }
    // Lets the window paint, then checks that it shows something and saves it when asked.
    void Shot(os::Dialog& d, const std::string& name) {
        dt::Pump(d, 200);
        dt::Image image;
        ASSERT_TRUE(dt::CaptureClient(d, image));
        EXPECT_EQ(image.width, d.GetClientRect().Width());
        // Black text on white: the page's white ground at the right edge.
        EXPECT_EQ(image.At(image.width - 3, image.height / 2), (os::Rgb{255, 255, 255})) << name;
        if (!m_shots.empty())
            SaveBitmap(image, m_shots + "/" + name + ".bmp");
    }
    std::string m_shots;
};

TEST_F(UpdateWindow, WelcomeStartFlashReady) {
    PlugWith("02.10", "01.05", "");
    WriteImage("boot0210.bin", 0x01FE, "02.10", 4000);
    WriteImage("app.bin", 0x0107, "03.01", 8000);
    CopyInstaller("inst.h86");
    WriteFile("update.cfg", ":B:boot0210.bin :A:app.bin :B:inst.h86 :A:inst.h86");
    CUpdateVelaRVDlg dlg;
    bool ran = false;
    os::SetModalDriver([&](os::Dialog& d) {
        ran = true;
        // The window is 291 x 193 dialog units in the base units of its font (Wine measures
        // its "MS Sans Serif" wider than the Linux window's fixed ones), and IDC_INFO sits at
        // its template place in the same units.
        const os::Rect client = d.GetClientRect();
        const int bx = BaseUnit(client.Width(), 291, 4);
        const int by = BaseUnit(client.Height(), 193, 8);
        ASSERT_GT(bx, 0) << client.Width();
        ASSERT_GT(by, 0) << client.Height();
        EXPECT_EQ(d.GetItemRect(IDC_INFO),
                  (os::Rect{Map(115, bx, 4), Map(35, by, 8), Map(281, bx, 4), Map(105, by, 8)}));
        EXPECT_EQ(d.GetWindowTitle(), "Update Vela RV");
        EXPECT_EQ(d.GetItemText(IDC_CAPTION), "Welcome to the firmware update for Vela RV");
        EXPECT_EQ(d.GetItemText(os::kIdOk), "Start");
        EXPECT_TRUE(d.IsItemVisible(IDC_PICTURE));
        Shot(d, "update-1-welcome");

        ASSERT_TRUE(dt::Click(d, os::kIdOk));
        EXPECT_EQ(d.GetItemText(IDC_CAPTION), "Firmware Information");
        EXPECT_EQ(d.GetItemText(IDC_INSTALLED), "B: 02.10\r\nI: 01.05");
        EXPECT_EQ(d.GetItemText(IDC_SCHEDULE), "1) B -> 02.10\r\n2) A -> 03.01\r\n");
        EXPECT_EQ(d.GetItemText(os::kIdOk), "Flash");
        Shot(d, "update-2-firmware-information");

        ASSERT_TRUE(dt::Click(d, os::kIdOk));
        EXPECT_EQ(d.GetItemText(IDC_CAPTION), "Ready");
        EXPECT_EQ(d.GetItemText(IDC_INSTALLED), "B: 02.10\r\nI: 01.05\r\nA: 03.01");
        EXPECT_TRUE(d.IsItemVisible(IDC_ICON_SUCCESS));
        EXPECT_EQ(d.GetItemText(os::kIdCancel), "Quit");
        Shot(d, "update-3-ready");

        // The error page: no installer at all for the next run.
        Model().SetFlash([&] {
            simfw::Flash f = Model().FlashContents();
            f.slots[simfw::kSlotApplication] = {};
            return f;
        }());
        ASSERT_TRUE(dt::Click(d, os::kIdOk)); // welcome
        ASSERT_TRUE(dt::Click(d, os::kIdOk)); // firmware information
        Unplug();
        ASSERT_TRUE(dt::Click(d, os::kIdOk)); // flash
        EXPECT_EQ(d.GetItemText(IDC_CAPTION), "Error");
        EXPECT_TRUE(d.IsItemVisible(IDC_ICON_ERROR));
        Shot(d, "update-4-error");
        ASSERT_TRUE(dt::Click(d, os::kIdCancel));
    });
    EXPECT_EQ(dlg.DoModal(), os::kIdCancel);
    EXPECT_TRUE(ran);
    EXPECT_EQ(SlotName(simfw::kSlotApplication), "");
}

// A path with a Latin-1 byte in update.cfg: the error page still shows its last lines, the
// byte as a replacement character (read from the control itself).
TEST_F(UpdateWindow, PathThatIsNotUtf8KeepsTheErrorPageWhole) {
    PlugWith("02.10", "01.06", "");
    WriteImage("app.bin", 0x0107, "03.01", 8000);
    WriteFile("update.cfg", ":A:missing\xE9.bin :A:app.bin");
    RecordingDlg dlg;
    int flashes = 0;
    dlg.m_onAppend = [&](const std::string& text) {
        if (text == "\r\n- flash ")
            ++flashes;
        if (text == " ... " && flashes == 1)
            UnplugAfterWrites(5);
    };
    std::string shown;
    os::SetModalDriver([&](os::Dialog& d) {
        ASSERT_TRUE(dt::Click(d, os::kIdOk));
        ASSERT_TRUE(dt::Click(d, os::kIdOk));
        EXPECT_EQ(d.GetItemText(IDC_CAPTION), "Error");
        dt::Pump(d, 50);
        shown = dt::ShownItemText(d, IDC_INFO);
        ASSERT_TRUE(dt::Click(d, os::kIdCancel));
    });
    EXPECT_EQ(dlg.DoModal(), os::kIdCancel);
    EXPECT_NE(shown.find("- ignore file missing\xEF\xBF\xBD.bin"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Error: device removed during flash process"), std::string::npos) << shown;
    EXPECT_NE(shown.find("The flash process finished with errors!"), std::string::npos) << shown;
}

// The window paints between the blocks of one image (the flash runs inside the button's
// handler).
TEST_F(UpdateWindow, PaintsWhileAnImageIsFlashed) {
    PlugWith("02.10", "01.06", "");
    WriteImage("app.bin", 0x0107, "03.01", 16000);
    WriteFile("update.cfg", ":A:app.bin");
    RecordingDlg dlg;
    std::vector<int> paints;
    dlg.m_onAppend = [&](const std::string& text) {
        if (text != " ... ")
            return;
        auto writes = std::make_shared<int>(0);
        SetWriteHook([&, writes](const std::uint8_t*, std::uint32_t) {
            // Blocks 10 and 40 of 65; the gap lasts longer than a frame of the display.
            if (++*writes == 12 || *writes == 42)
                paints.push_back(dt::PaintCount(dlg));
            if (*writes > 12 && *writes < 42)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        });
    };
    os::SetModalDriver([&](os::Dialog& d) {
        ASSERT_TRUE(dt::Click(d, os::kIdOk));
        ASSERT_TRUE(dt::Click(d, os::kIdOk));
        EXPECT_EQ(d.GetItemText(IDC_CAPTION), "Ready");
        ASSERT_TRUE(dt::Click(d, os::kIdCancel));
    });
    EXPECT_EQ(dlg.DoModal(), os::kIdCancel);
    ASSERT_EQ(paints.size(), 2u);
    EXPECT_GT(paints[1], paints[0]);
}

} // namespace
