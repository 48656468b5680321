// Test access to dialogs: drive them as a user would and read back what a user would see.
// Works on every backend unless a function says otherwise; call it from a modal driver
// (SetModalDriver) or from a handler, on the dialog's thread.
#pragma once

#include "os/dialog.h"
#include "os/handle.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace os::dialog_test {

// A click on a button: OnCommand(id). Ignored (false) when the control is missing, hidden or
// disabled, as a user could not click it.
bool Click(Dialog& dialog, int id);
// A window-menu command, as the system sends it.
void SysCommand(Dialog& dialog, unsigned command);
// A close request from the window's close box.
void Close(Dialog& dialog);

bool IsEnded(const Dialog& dialog);
int Result(const Dialog& dialog);

// ----- headless only

// One tick of timer `timerId` (false when it is not running), then pending close requests.
bool FireTimer(Dialog& dialog, unsigned timerId);
// Lets `ms` milliseconds of virtual time pass: timers fire in order of their due times.
void AdvanceTime(Dialog& dialog, unsigned ms);
// Running timers and their (scaled) periods.
struct TimerInfo {
    unsigned id;
    unsigned periodMs;
};
std::vector<TimerInfo> Timers(const Dialog& dialog);
void SetMinimised(Dialog& dialog, bool minimised);

// What OnPaint drew, as a list of operations.
struct PaintOp {
    enum class Kind { IconCentred, Bitmap, Text } kind;
    int resource = 0; // icon or bitmap id
    int x = 0, y = 0;
    std::string text;
    Rgb colour;
};
std::vector<PaintOp> Paint(Dialog& dialog);

// How often the window painted itself: headless, each RedrawNow; native, each time the
// system had the dialog's surface drawn.
int PaintCount(const Dialog& dialog);
// The text as the control shows it, read from the control itself (native: the widget or
// window, after any conversion for display; headless: the stored text).
std::string ShownItemText(const Dialog& dialog, int id);

std::optional<FontSpec> ItemFont(const Dialog& dialog, int id);
int ItemImage(const Dialog& dialog, int id); // 0: none
int WindowIcon(const Dialog& dialog);        // 0: none
bool HasWhiteBackground(const Dialog& dialog);
struct MenuItem {
    unsigned command; // 0: separator
    std::string text;
};
std::vector<MenuItem> SystemMenu(const Dialog& dialog);

// ----- native only

// The window (Windows: its HWND; GTK: its GtkWindow pointer); kNoHandle headless.
NativeHandle WindowHandle(const Dialog& dialog);

// The client area as the window shows it now (painted, controls included); false when the
// backend cannot capture. Pixels row by row from the top, 0x00RRGGBB.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;
    Rgb At(int x, int y) const {
        std::uint32_t p = pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                                 static_cast<std::size_t>(x)];
        return {static_cast<std::uint8_t>(p >> 16), static_cast<std::uint8_t>(p >> 8),
                static_cast<std::uint8_t>(p)};
    }
};
bool CaptureClient(Dialog& dialog, Image& image);
// Handles pending window events for up to `ms` milliseconds (timers included).
void Pump(Dialog& dialog, unsigned ms);

} // namespace os::dialog_test
