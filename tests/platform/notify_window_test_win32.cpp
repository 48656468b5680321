// The hidden notify window on Windows: its handler belongs to it from its creation to its
// destruction, also when the creation fails half way (no display driver, for one: the window
// has had WM_NCCREATE and is destroyed inside CreateWindowEx).
#include "os/notify_area.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <memory>

namespace {

// Makes the next window of this thread fail at WM_CREATE, after its WM_NCCREATE.
WNDPROC g_original = nullptr;
HHOOK g_hook = nullptr;

// How many held the handler's object right after the failed window's WM_NCDESTROY.
struct Held {};
const std::shared_ptr<Held>* g_held = nullptr;
long g_heldAfterNcDestroy = -1;

LRESULT CALLBACK FailAtCreate(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CREATE)
        return -1;
    const LRESULT result = ::CallWindowProcA(g_original, window, message, wParam, lParam);
    if (message == WM_NCDESTROY)
        g_heldAfterNcDestroy = g_held->use_count();
    return result;
}

LRESULT CALLBACK SubclassNextWindow(int code, WPARAM wParam, LPARAM lParam) {
    char name[64] = {};
    const auto window = reinterpret_cast<HWND>(wParam);
    // Only the notify window (the system may create windows of its own for the thread).
    if (code == HCBT_CREATEWND && ::GetClassNameA(window, name, sizeof name) &&
        std::strcmp(name, "NordaVelmarWndClassTrayNotify") == 0) {
        g_original = reinterpret_cast<WNDPROC>(
            ::SetWindowLongPtrA(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&FailAtCreate)));
    }
    return ::CallNextHookEx(g_hook, code, wParam, lParam);
}

os::DeviceChangeHandler Holding(const std::shared_ptr<Held>& held) {
    return [held](std::uint32_t, const void*) -> std::uint32_t { return 0; };
}

TEST(NotifyWindowWin32, ItsHandlerIsReleasedOnceWhetherTheWindowCameOrFailed) {
    const os::NativeHandle module = os::CurrentModule();
    ASSERT_TRUE(os::RegisterNotifyWindowClass(module));
    auto held = std::make_shared<Held>();

    const os::NativeHandle window = os::CreateNotifyWindow(module, Holding(held));
    ASSERT_NE(window, os::kNoHandle);
    EXPECT_EQ(held.use_count(), 2) << "the window holds its handler";
    EXPECT_TRUE(os::DestroyNotifyWindow(window));
    EXPECT_EQ(held.use_count(), 1) << "and lets go of it when destroyed";

    // Destroyed inside CreateWindowEx, the window leaves its handler to the creator, which
    // frees it once CreateWindowEx has returned. (Freed at WM_NCDESTROY as well, it was freed
    // twice: the heap corruption a host without a display met.)
    g_held = &held;
    g_hook = ::SetWindowsHookExA(WH_CBT, &SubclassNextWindow, nullptr, ::GetCurrentThreadId());
    ASSERT_NE(g_hook, nullptr);
    const os::NativeHandle failed = os::CreateNotifyWindow(module, Holding(held));
    ::UnhookWindowsHookEx(g_hook);
    EXPECT_EQ(failed, os::kNoHandle);
    EXPECT_EQ(g_heldAfterNcDestroy, 2) << "the handler was freed at WM_NCDESTROY already";
    EXPECT_EQ(held.use_count(), 1) << "and once CreateWindowEx returned";
    EXPECT_TRUE(os::UnregisterNotifyWindowClass(module));
}

} // namespace
