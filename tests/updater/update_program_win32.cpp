// The built UpdateVelaRV.exe as a black box (under Wine): its resources, version block and
// manifest, its template against the control table, and a run driven through its real dialog
// (clicks as messages, texts read back) against a virtual device served on loopback TCP.
#include "descriptor.h"
#include "program_file_win32.h"
#include "sim/device_spec.h"
#include "sim/hub.h"
#include "sim/server.h"
#include "simfw/virtual_firmware.h"
#include "template_check.h"
#include "updater/resource.h"
#include "updater/update_dlg.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::wstring ProgramPath() {
    return dialogtest::ProgramBesideTest(L"UpdateVelaRV.exe");
}

TEST(UpdateProgram, VersionBlockAndManifest) {
    const std::wstring path = ProgramPath();
    const std::vector<char> block = dialogtest::ReadVersionBlock(path);
    ASSERT_FALSE(block.empty());
    const VS_FIXEDFILEINFO* fixed = dialogtest::FixedVersion(block);
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00020003u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0x00020000u);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00020003u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0x00020000u);
    EXPECT_EQ(dialogtest::VersionString(block, L"FileDescription"), L"Firmware update Vela RV");
    EXPECT_EQ(dialogtest::VersionString(block, L"ProductName"), L"Vela RV");

    // LOAD_LIBRARY_AS_DATAFILE maps the file only for resource lookups, so none of its code runs.
    HMODULE exe = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(exe, nullptr);
    // Resource type 24 is RT_MANIFEST, and id 1 is the manifest Windows reads for an executable.
    HRSRC manifest = FindResourceW(exe, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(manifest, nullptr);
    const char* text = static_cast<const char*>(LockResource(LoadResource(exe, manifest)));
    // The resource is not NUL-terminated, so its length comes from SizeofResource.
    const std::string xml(text, SizeofResource(exe, manifest));
    // asInvoker makes the program start with the caller's rights and ask for no elevation.
    EXPECT_NE(xml.find("<requestedExecutionLevel level=\"asInvoker\""), std::string::npos) << xml;
    FreeLibrary(exe);
}

TEST(UpdateProgram, IconsBitmapsAndTheWindowsTemplateCheck) {
    HMODULE exe = LoadLibraryExW(ProgramPath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(exe, nullptr);
    struct BitmapSize {
        int id, width, height;
    };
    // Type 2 is RT_BITMAP; a bitmap resource begins directly with its BITMAPINFOHEADER and has no
    // file header, so width, height and colour depth are read in place. A positive height, as 314,
    // means a bottom-up image.
    for (const BitmapSize& b : {BitmapSize{IDB_PRODUCT, 164, 314}, {IDB_PRODUCT_ALT, 170, 314}}) {
        HRSRC found = FindResourceW(exe, MAKEINTRESOURCEW(b.id), MAKEINTRESOURCEW(2));
        ASSERT_NE(found, nullptr) << b.id;
        const auto* info =
            static_cast<const BITMAPINFOHEADER*>(LockResource(LoadResource(exe, found)));
        EXPECT_EQ(info->biWidth, b.width);
        EXPECT_EQ(info->biHeight, b.height);
        EXPECT_EQ(info->biBitCount, 24);
    }
    struct IconGroup {
        int id, images;
    };
    for (const IconGroup& g :
         {IconGroup{IDR_MAINFRAME, 2}, {IDI_RESULT_SUCCESS, 1}, {IDI_RESULT_ERROR, 1}}) {
        // Type 14 is RT_GROUP_ICON. Its header is three WORDs: reserved, resource type (1 for
        // icons) and the number of images in the group.
        HRSRC group = FindResourceW(exe, MAKEINTRESOURCEW(g.id), MAKEINTRESOURCEW(14));
        ASSERT_NE(group, nullptr) << g.id;
        const auto* dir = static_cast<const WORD*>(LockResource(LoadResource(exe, group)));
        EXPECT_EQ(dir[1], 1);
        EXPECT_EQ(dir[2], g.images) << g.id;
    }
    // Type 5 is RT_DIALOG; only the dialog's presence is checked here, and its layout is compared
    // below.
    EXPECT_NE(FindResourceW(exe, MAKEINTRESOURCEW(IDD_UPDATEVELARV_DIALOG), MAKEINTRESOURCEW(5)),
              nullptr);
    FreeLibrary(exe);

    // This test program carries the same .rc as the program.
    ASSERT_TRUE(velarv_test::CanCompareWithResource());
    // Each returned string describes one difference between the .rc dialog and
    // g_updateDialogTemplate; they are joined one per line so a failure lists them all.
    const std::vector<std::string> diffs = velarv_test::CompareWithResource(g_updateDialogTemplate);
    std::string all;
    for (const std::string& d : diffs)
        all += d + "\n";
    EXPECT_TRUE(diffs.empty()) << all;
}

// Returning FALSE for every message leaves all handling to the dialog manager, so the dialog keeps
// exactly the state its template gives it.
INT_PTR CALLBACK NoDialogProc(HWND, UINT, WPARAM, LPARAM) {
    return FALSE;
}

// Both KindOf overloads map to the same strings, so a live control and its table entry can be
// compared with EXPECT_STREQ. Any Button whose low style bits are not BS_DEFPUSHBUTTON counts as
// "button"; any other class is classified by its static-control type bits.
const char* KindOf(HWND control) {
    wchar_t cls[32] = {};
    GetClassNameW(control, cls, 32);
    const LONG style = GetWindowLongW(control, GWL_STYLE);
    if (lstrcmpiW(cls, L"Button") == 0)
        return (style & 0x0F) == BS_DEFPUSHBUTTON ? "default button" : "button";
    switch (style & SS_TYPEMASK) {
    case SS_BLACKFRAME:
        return "black frame";
    case SS_BLACKRECT:
        return "black rectangle";
    case SS_BITMAP:
        return "picture";
    case SS_ICON:
        return "icon";
    case SS_LEFT:
        return "text";
    default:
        return "other";
    }
}

// Kinds not listed fall to "other", as unknown static types do above, so two unlisted kinds
// compare equal.
const char* KindOf(os::ControlKind kind) {
    switch (kind) {
    case os::ControlKind::DefPushButton:
        return "default button";
    case os::ControlKind::PushButton:
        return "button";
    case os::ControlKind::BlackFrame:
        return "black frame";
    case os::ControlKind::BlackRect:
        return "black rectangle";
    case os::ControlKind::Picture:
        return "picture";
    case os::ControlKind::Icon:
        return "icon";
    case os::ControlKind::Text:
        return "text";
    default:
        return "other";
    }
}

// The dialog from the .rc against the control table, control by control in template order:
// id, kind, text, initial visibility, and the place the dialog manager gives it (each of x, y,
// cx, cy converted with the dialog's own base units; pictures and icons take their image's
// size, so only their corner counts).
TEST(UpdateProgram, ResourceDialogMatchesTheControlTable) {
    // The dialog is built from this test executable's own resources, which carry the same .rc. It
    // has no parent, so it is a top-level window.
    HWND dialog =
        CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_UPDATEVELARV_DIALOG),
                           nullptr, NoDialogProc, 0);
    ASSERT_NE(dialog, nullptr);
    // MapDialogRect converts dialog units to pixels with the base units of the dialog's font.
    // Because left and top are 0, right and bottom hold the converted x and y.
    auto units = [&](int x, int y) {
        RECT r{0, 0, x, y};
        MapDialogRect(dialog, &r);
        return r;
    };
    wchar_t caption[64] = {};
    GetWindowTextW(dialog, caption, 64);
    EXPECT_EQ(std::wstring(caption), L"Update Vela RV");
    RECT client{};
    GetClientRect(dialog, &client);
    // The template's cx and cy give the client area rather than the outer window, so they are
    // compared with GetClientRect.
    const RECT size = units(g_updateDialogTemplate.cx, g_updateDialogTemplate.cy);
    EXPECT_EQ(client.right, size.right);
    EXPECT_EQ(client.bottom, size.bottom);
    EXPECT_EQ(GetWindowLongW(dialog, GWL_EXSTYLE) & WS_EX_APPWINDOW, WS_EX_APPWINDOW);

    HWND child = GetWindow(dialog, GW_CHILD);
    std::size_t index = 0;
    // Children are walked in z-order, which for a dialog made from a template follows the
    // template's control order, so index pairs each window with its table entry.
    for (; child != nullptr; child = GetWindow(child, GW_HWNDNEXT), ++index) {
        // Stops before indexing past the table when the dialog has more controls; the check after
        // the loop catches it having fewer.
        ASSERT_LT(index, g_updateDialogTemplate.controls.size());
        const os::DialogControl& c = g_updateDialogTemplate.controls[index];
        SCOPED_TRACE("control " + std::to_string(index) + " (id " + std::to_string(c.id) + ")");
        EXPECT_EQ(GetDlgCtrlID(child), c.id);
        EXPECT_STREQ(KindOf(child), KindOf(c.kind));
        if (c.kind == os::ControlKind::Text || c.kind == os::ControlKind::PushButton ||
            c.kind == os::ControlKind::DefPushButton) {
            wchar_t text[64] = {};
            GetWindowTextW(child, text, 64);
            // The table's narrow text is widened byte for byte, which matches only for ASCII text.
            EXPECT_EQ(std::wstring(text), std::wstring(c.text, c.text + std::strlen(c.text)));
        }
        EXPECT_EQ((GetWindowLongW(child, GWL_STYLE) & WS_VISIBLE) != 0, c.visible);
        EXPECT_EQ((GetWindowLongW(child, GWL_EXSTYLE) & WS_EX_STATICEDGE) != 0, c.staticEdge);
        RECT have{};
        GetWindowRect(child, &have);
        // The RECT is passed as two POINTs, so both corners move from screen to dialog client
        // coordinates.
        MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&have), 2);
        const RECT corner = units(c.x, c.y);
        const RECT extent = units(c.cx, c.cy);
        EXPECT_EQ(have.left, corner.right);
        EXPECT_EQ(have.top, corner.bottom);
        // Static pictures and icons resize themselves to their image, so their template cx and cy
        // are not compared.
        if (c.kind != os::ControlKind::Picture && c.kind != os::ControlKind::Icon) {
            EXPECT_EQ(have.right - have.left, extent.right);
            EXPECT_EQ(have.bottom - have.top, extent.bottom);
        }
    }
    EXPECT_EQ(index, g_updateDialogTemplate.controls.size());
    DestroyWindow(dialog);
}

// Holds the input and the result of one EnumWindows pass; found stays nullptr when no window
// matches.
struct WindowSearch {
    DWORD pid;
    const wchar_t* title;
    HWND found;
};

// Returning FALSE ends the enumeration at the first window of the process whose title matches
// exactly. Titles are read into 64 characters, so a longer title can't match.
BOOL CALLBACK MatchWindow(HWND w, LPARAM p) {
    auto* s = reinterpret_cast<WindowSearch*>(p);
    DWORD owner = 0;
    GetWindowThreadProcessId(w, &owner);
    wchar_t text[64] = {};
    GetWindowTextW(w, text, 64);
    if (owner == s->pid && std::wstring(text) == s->title) {
        s->found = w;
        return FALSE;
    }
    return TRUE;
}

// The top-level window of process `pid` with this title.
HWND ProcessWindow(DWORD pid, const wchar_t* title) {
    WindowSearch search{pid, title, nullptr};
    EnumWindows(MatchWindow, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// Reads at most 2047 characters of a control's text; longer text is cut.
std::wstring Text(HWND window, int id) {
    wchar_t text[2048] = {};
    GetDlgItemTextW(window, id, text, 2048);
    return text;
}

// ParseVersion turns the dotted version into v, which stays 0 if parsing fails. v goes into the
// image twice, and the whole file is written in binary.
void WriteImage(const std::filesystem::path& file, std::uint16_t code, const std::string& version) {
    std::uint16_t v = 0;
    imagekit::ParseVersion(version, v);
    const auto bytes =
        imagekit::MakeBinaryFile(code, version, imagekit::MakeImage(code, v, version, 3000, v));
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}


// The built program started in a folder of its own against one virtual device (Vela RV 000512,
// bootloader 02.10, installer 01.06) served on loopback TCP.
class UpdateProgramRun : public ::testing::Test {
protected:
    // The spec gives the product id and serial. The virtual firmware gets the hub and settings
    // derived from that spec, and the hub then plugs spec and firmware in together.
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(sim::ParseDeviceSpec("pid=0x09,serial=000512", m_spec, error));
        m_firmware = std::make_shared<simfw::VirtualFirmware>(m_hub, m_spec.serial,
                                                              simfw::SettingsFor(m_spec));
        ASSERT_TRUE(m_hub->Plug(m_spec, m_firmware, &error)) << error;
        // Port 0 lets the system choose a free port; Address() reports the one actually bound.
        ASSERT_TRUE(m_server.Listen("tcp:127.0.0.1:0", &error)) << error;
        m_server.Start();
        const std::string served = m_server.Address();
        const std::wstring address(served.begin(), served.end());
        // It is set in this process before Launch, so the child started by CreateProcessW with a
        // null environment inherits it and finds the served device.
        SetEnvironmentVariableW(L"VELARV_DEVICE_BUS", address.c_str());
    }

    void TearDown() override {
        // hProcess is null when Launch never started a process. A program still running is ended
        // with code 99 before its handles are closed.
        if (m_process.hProcess) {
            if (WaitForSingleObject(m_process.hProcess, 0) != WAIT_OBJECT_0)
                TerminateProcess(m_process.hProcess, 99);
            CloseHandle(m_process.hProcess);
            CloseHandle(m_process.hThread);
        }
        // Cleared so that later tests in this process don't see the address of a stopped server.
        SetEnvironmentVariableW(L"VELARV_DEVICE_BUS", nullptr);
        m_server.Stop();
        if (!m_dir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_dir, ignored);
        }
    }

    // A fresh folder of this name under the temporary folder, holding app.bin (03.01).
    void MakeFolder(const char* name) {
        // Any folder left from an earlier run is removed first. These filesystem calls throw on
        // failure, unlike the cleanup in TearDown.
        m_dir = std::filesystem::temp_directory_path() / name;
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
        WriteImage(m_dir / "app.bin", 0x0107, "03.01");
    }

    // Starts the program in the folder and waits until its dialog shows its first page.
    void Launch(const std::wstring& arguments) {
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        // arguments are appended as they are, so a non-empty one must begin with a space, as "
        // bench.cfg" does.
        std::wstring command = L"\"" + ProgramPath() + L"\"" + arguments;
        const std::wstring cwd = m_dir.wstring();
        // CreateProcessW may write into its command-line buffer, hence data() of a non-const
        // string. The working folder is m_dir, which holds the configuration and images.
        ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                   cwd.c_str(), &startup, &m_process));
        // The dialog is found while it is being made; it shows once its first page is set.
        for (int i = 0; i < 400 && !(m_window && IsWindowVisible(m_window)); ++i) {
            // Polls up to 400 times at 50 ms, about 20 seconds, until a window of this process
            // with the dialog's title exists and is visible.
            m_window = ProcessWindow(m_process.dwProcessId, L"Update Vela RV");
            Sleep(50);
        }
        ASSERT_NE(m_window, nullptr);
        ASSERT_TRUE(IsWindowVisible(m_window));
    }

    // The program's exit code once it ended by itself, or 99.
    DWORD ExitCode() {
        // Waits up to 10 seconds for the program to exit; if it hasn't, the test fails here and
        // GetExitCodeProcess reports STILL_ACTIVE.
        EXPECT_EQ(WaitForSingleObject(m_process.hProcess, 10000), WAIT_OBJECT_0);
        DWORD code = 99;
        GetExitCodeProcess(m_process.hProcess, &code);
        return code;
    }

    std::string FlashedApplication() {
        // Reads the name in the application slot of the virtual firmware's flash; the tests
        // compare it with the version they expect to be flashed.
        return m_firmware->Model().FlashContents().slots[simfw::kSlotApplication].name;
    }

    sim::DeviceSpec m_spec;
    // m_hub is declared before m_server, so it already exists when m_server{m_hub} is built;
    // members initialize in declaration order.
    std::shared_ptr<sim::Hub> m_hub = std::make_shared<sim::Hub>();
    std::shared_ptr<simfw::VirtualFirmware> m_firmware;
    sim::Server m_server{m_hub};
    std::filesystem::path m_dir;
    // Zero-initialized so that TearDown can tell whether a process was started.
    PROCESS_INFORMATION m_process{};
    HWND m_window = nullptr;
};

TEST_F(UpdateProgramRun, FlashesThroughItsDialog) {
    MakeFolder("velarv-update-program");
    // The configuration passed on the command line names one application image, so the schedule
    // holds a single A entry.
    std::ofstream(m_dir / "bench.cfg") << ":A:app.bin\n";
    ASSERT_NO_FATAL_FAILURE(Launch(L" bench.cfg"));
    HWND window = m_window;
    // SendMessageW returns only after the dialog has handled BM_CLICK, so texts read right after
    // already show the next page.
    auto click = [&](int id) { SendMessageW(GetDlgItem(window, id), BM_CLICK, 0, 0); };

    EXPECT_EQ(Text(window, IDC_CAPTION), L"Welcome to the firmware update for Vela RV");
    EXPECT_EQ(Text(window, IDOK), L"Start");
    click(IDOK);
    EXPECT_EQ(Text(window, IDC_CAPTION), L"Firmware Information");
    EXPECT_EQ(Text(window, IDC_INSTALLED_TITLE), L"Vela RV : 000512");
    // Before the flash, only the bootloader and installer versions from the device set up in SetUp
    // are listed.
    EXPECT_EQ(Text(window, IDC_INSTALLED), L"B: 02.10\r\nI: 01.06");
    EXPECT_EQ(Text(window, IDC_SCHEDULE), L"1) A -> 03.01\r\n");
    EXPECT_EQ(Text(window, IDOK), L"Flash");
    click(IDOK);
    EXPECT_EQ(Text(window, IDC_CAPTION), L"Ready");
    EXPECT_EQ(Text(window, IDC_INFO), L"\r\nThe Vela RV was flashed successfully.\r\nCurrent "
                                      L"firmware of the Vela RV is listed in the table below.");
    EXPECT_EQ(Text(window, IDC_INSTALLED), L"B: 02.10\r\nI: 01.06\r\nA: 03.01");
    EXPECT_TRUE(IsWindowVisible(GetDlgItem(window, IDC_ICON_SUCCESS)));
    EXPECT_EQ(Text(window, IDCANCEL), L"Quit");
    click(IDCANCEL);
    // Quit ends the program with exit code 0; the flash is then checked in the virtual device
    // itself.
    EXPECT_EQ(ExitCode(), 0u);
    EXPECT_EQ(FlashedApplication(), "03.01");
}

// Pulled out before "Flash", plugged in again: "Retry" and "Start" reach the device again
// from the same window, and the flash goes through.
TEST_F(UpdateProgramRun, ReachesTheDeviceAgainAfterItWasPulledOut) {
    MakeFolder("velarv-update-replug");
    std::ofstream(m_dir / "update.cfg") << ":A:app.bin\n";
    // No argument is given, so the run depends on the update.cfg in the working folder.
    ASSERT_NO_FATAL_FAILURE(Launch(L""));
    HWND window = m_window;
    // The button's command itself, as its click sends it (no mouse state in between).
    auto click = [&](int id) {
        SendMessageW(window, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(window, id)));
    };

    click(IDOK); // Start
    EXPECT_EQ(Text(window, IDC_CAPTION), L"Firmware Information");
    // The device is unplugged while the information page is shown, so the next Flash finds it
    // gone.
    ASSERT_TRUE(m_hub->Unplug(m_spec.serial));
    click(IDOK); // Flash: the device is gone
    EXPECT_EQ(Text(window, IDC_CAPTION), L"Error");
    std::string error;
    // Plugged again under the same spec, with a null firmware argument.
    ASSERT_TRUE(m_hub->Plug(m_spec, nullptr, &error)) << error;
    // On the error page OK acts as Retry and leads back to the welcome page.
    click(IDOK); // Retry: the welcome page
    EXPECT_EQ(Text(window, IDOK), L"Start");
    click(IDOK); // Start
    EXPECT_EQ(Text(window, IDC_CAPTION), L"Firmware Information");
    EXPECT_EQ(Text(window, IDC_INSTALLED), L"B: 02.10\r\nI: 01.06");
    click(IDOK); // Flash
    EXPECT_EQ(Text(window, IDC_CAPTION), L"Ready");
    EXPECT_TRUE(IsWindowVisible(GetDlgItem(window, IDC_ICON_SUCCESS)));
    click(IDCANCEL);
    // The exit code isn't checked; the wait makes sure the program has ended before the flash is
    // read.
    ExitCode();
    EXPECT_EQ(FlashedApplication(), "03.01");
}

} // namespace
