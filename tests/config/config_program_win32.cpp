// The built ConfigVelaRV.exe as a black box (under Wine): its resources and version block, and
// the program run as a process: it closes by itself, and at once on its button.
#include "config_dialog.h"
#include "program_file_win32.h"
#include "template_check.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

namespace {

std::wstring ProgramPath() {
    return dialogtest::ProgramBesideTest(L"ConfigVelaRV.exe");
}

// The first call, with length -1, returns the size including the terminating null, and the second
// call fills the buffer. The resize then drops the null, so "abc" gives n = 4 and a result of 3
// characters.
std::wstring Widen(const char* text) {
    int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), n);
    out.resize(static_cast<std::size_t>(n - 1));
    return out;
}

TEST(ConfigProgram, VersionBlockNamesTheProgramAndItsVersion) {
    const std::wstring path = ProgramPath();
    // The FixedVersion and VersionString checks all read from this one block, so an empty block
    // stops the test here.
    const std::vector<char> block = dialogtest::ReadVersionBlock(path);
    ASSERT_FALSE(block.empty());
    const VS_FIXEDFILEINFO* fixed = dialogtest::FixedVersion(block);
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0x00000001u);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0x00000001u);
    EXPECT_EQ(dialogtest::VersionString(block, L"InternalName"), L"ConfigVelaRV.exe");
    EXPECT_EQ(dialogtest::VersionString(block, L"OriginalFilename"), L"ConfigVelaRV.exe");
}

TEST(ConfigProgram, ResourcesAreThePictureTheIconTheStringsAndTheTwoDialogs) {
    // LOAD_LIBRARY_AS_DATAFILE maps the program only to read its resources, without running any of
    // its code.
    HMODULE exe = LoadLibraryExW(ProgramPath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(exe, nullptr);
    // Bitmap 129: 480 x 332, 24 bits per pixel.
    HRSRC bitmap = FindResourceW(exe, MAKEINTRESOURCEW(IDB_PICTURE), MAKEINTRESOURCEW(2));
    ASSERT_NE(bitmap, nullptr);
    // Type 2 is RT_BITMAP. Its resource data starts directly with the BITMAPINFOHEADER and has no
    // file header, so the cast can read width, height and depth.
    const auto* info =
        static_cast<const BITMAPINFOHEADER*>(LockResource(LoadResource(exe, bitmap)));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->biWidth, 480);
    EXPECT_EQ(info->biHeight, 332);
    EXPECT_EQ(info->biBitCount, 24);
    // Icon 128: a group of three images.
    HRSRC group = FindResourceW(exe, MAKEINTRESOURCEW(IDR_MAINFRAME), MAKEINTRESOURCEW(14));
    ASSERT_NE(group, nullptr);
    // Type 14 is RT_GROUP_ICON. Its directory begins with three WORDs: reserved, resource type and
    // image count.
    const auto* dir = static_cast<const WORD*>(LockResource(LoadResource(exe, group)));
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(dir[1], 1); // icons
    EXPECT_EQ(dir[2], 3); // images
    for (const ConfigString& s : ConfigStrings()) {
        wchar_t text[256] = {};
        // LoadStringW returns the number of characters copied, without the null and at most 255
        // here. Comparing with that length checks each entry of ConfigStrings exactly.
        int n = LoadStringW(exe, static_cast<UINT>(s.id), text, 256);
        EXPECT_EQ(std::wstring(text, static_cast<std::size_t>(n)), Widen(s.text)) << s.id;
    }
    // Type 5 is RT_DIALOG.
    EXPECT_NE(FindResourceW(exe, MAKEINTRESOURCEW(IDD_ABOUTBOX), MAKEINTRESOURCEW(5)), nullptr);
    EXPECT_NE(FindResourceW(exe, MAKEINTRESOURCEW(IDD_CONFIGVELARV_DIALOG), MAKEINTRESOURCEW(5)),
              nullptr);
    FreeLibrary(exe);
}

// This test program carries the same .rc as the program.
TEST(ConfigProgram, DialogTemplatesMatchTheirControlTables) {
    // An ASSERT here keeps the loop from passing with no template compared at all.
    ASSERT_TRUE(velarv_test::CanCompareWithResource());
    for (const os::DialogTemplate* t : {&kConfigTemplate, &kAboutTemplate}) {
        std::vector<std::string> diffs = velarv_test::CompareWithResource(*t);
        std::string all;
        for (const std::string& d : diffs)
            all += d + "\n";
        EXPECT_TRUE(diffs.empty()) << "template " << t->id << ":\n" << all;
    }
}

struct Process {
    PROCESS_INFORMATION info{};
    // The variable is set in this process's environment so the child inherits it, because
    // CreateProcessW gets a null environment. It is removed again right after, so later starts
    // without a scale run unscaled. The path is quoted in case it contains spaces.
    bool Start(const wchar_t* timerScale) {
        if (timerScale)
            SetEnvironmentVariableW(L"VELARV_TIMER_SCALE", timerScale);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        std::wstring command = L"\"" + ProgramPath() + L"\"";
        BOOL ok = CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                 nullptr, &startup, &info);
        SetEnvironmentVariableW(L"VELARV_TIMER_SCALE", nullptr);
        return ok != FALSE;
    }
    // Exit code, or -1 when it did not end within `ms`.
    long Wait(DWORD ms) {
        // WaitForSingleObject returns WAIT_TIMEOUT when `ms` runs out, which yields -1 rather than
        // an exit code.
        if (WaitForSingleObject(info.hProcess, ms) != WAIT_OBJECT_0)
            return -1;
        DWORD code = 0;
        GetExitCodeProcess(info.hProcess, &code);
        return static_cast<long>(code);
    }
    // A program still running when the test ends is terminated with code 99, so a failed test
    // never leaves a window behind.
    ~Process() {
        if (info.hProcess) {
            if (WaitForSingleObject(info.hProcess, 0) != WAIT_OBJECT_0)
                TerminateProcess(info.hProcess, 99);
            CloseHandle(info.hProcess);
            CloseHandle(info.hThread);
        }
    }
};

TEST(ConfigProgram, ClosesByItselfAfterTheCountdown) {
    Process program;
    // A scale of 0.01 shortens the 20 s countdown to about 0.2 s, so 60 s is only a generous upper
    // bound.
    ASSERT_TRUE(program.Start(L"0.01"));
    EXPECT_EQ(program.Wait(60000), 0);
}

TEST(ConfigProgram, ItsButtonClosesItAtOnce) {
    Process program;
    ASSERT_TRUE(program.Start(nullptr)); // the real 20 s countdown
    HWND window = nullptr;
    // Polls for up to 200 x 50 ms = 10 s for the window to appear.
    for (int i = 0; i < 200 && !window; ++i) {
        window = FindWindowW(nullptr, L"Vela RV PassThru Configurator");
        if (!window)
            Sleep(50);
    }
    ASSERT_NE(window, nullptr);
    wchar_t text[64] = {};
    GetDlgItemTextW(window, IDOK, text, 64);
    // rfind at position 0 is a prefix test, because the count depends on how much real time has
    // passed.
    EXPECT_EQ(std::wstring(text).rfind(L"Exit...  (", 0), 0u);
    // BM_CLICK presses the button as a user would. The exit code must then be 0 well within the 20
    // s countdown.
    SendMessageW(GetDlgItem(window, IDOK), BM_CLICK, 0, 0);
    EXPECT_EQ(program.Wait(5000), 0);
}

} // namespace
