// The dialog window of the two dialog programs.
//
// A dialog is described once, portably, by a DialogTemplate: its size and caption in dialog
// units, its font, and a table of controls (id, kind, text, position, initial state). A
// program derives from os::Dialog, overrides the handlers it needs (as with a dialog class of
// a Windows framework) and runs it with DoModal. The handlers run on the thread that called
// DoModal, one at a time.
//
// Backends, chosen once per process (SetDialogBackend):
// - Native, Windows: a real dialog from the module's own dialog resource with the template's
//   id (the .rc); the control table is not used to build it, only to describe it (a test
//   holds the two together). Background colours, the minimised icon, the drag icon, system
//   commands and the destroy message are handled as a dialog class does.
// - Native, elsewhere: a GTK 3 window with a fixed layout built from the control table;
//   dialog units are converted with the base units of the Windows dialog font (kBaseUnitX,
//   kBaseUnitY), so window and controls have the Windows sizes in pixels. The window menu is
//   not ours to extend there: the items appended with AppendSystemMenuItem form a menu that a
//   right click on the window opens; choosing one calls OnSysCommand.
// - Headless: everything in memory, for tests. DoModal creates the dialog, calls
//   OnInitDialog, then hands it to the modal driver installed with SetModalDriver (the test's
//   script: clicks, timer ticks, checks through os/dialog_test.h). When the driver returns
//   and the dialog has not ended, its timers run in virtual time until it ends (a dialog with
//   no timer left ends with kDialogStuck).
//
// Texts are UTF-8. Rectangles of controls are in pixels, in the dialog's client
// coordinates. Images and strings are resources by id: on Windows the program's own resources
// (then, for ids it lacks, the blobs given to RegisterResources), elsewhere the blobs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace os {

// Command ids of the standard buttons.
inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;
// The id of controls that are never addressed (static frames, lines).
inline constexpr int kIdStatic = -1;
// DoModal's result when the dialog could not be created or the display is missing.
inline constexpr int kDialogFailed = -1;
// Headless: DoModal's result when nothing can end the dialog any more.
inline constexpr int kDialogStuck = -2;

// Base units of the dialog font of both programs' templates ("MS Sans Serif" 8 and
// "MS Shell Dlg" 8 give the same), as MapDialogRect reports them under Wine, where a test
// holds them to the real dialogs: one horizontal dialog unit is kBaseUnitX / 4 pixels, one
// vertical unit kBaseUnitY / 8 pixels.
inline constexpr int kBaseUnitX = 7;
inline constexpr int kBaseUnitY = 13;

struct Rect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    bool operator==(const Rect&) const = default;
};

// A rectangle given as position and size in dialog units, in pixels: each of x, y, cx, cy is
// converted on its own and rounded to the nearest pixel, as Windows does when it creates a
// dialog's controls (so right = X(x) + X(cx), which can differ by one from X(x + cx)).
Rect DialogUnitsToPixels(int x, int y, int cx, int cy);

enum class ControlKind {
    Text,          // static text, left aligned, wraps
    Picture,       // static bitmap (resource `image`), shown at the bitmap's own size
    Icon,          // static icon (resource `image`), shown at the icon's own size
    BlackFrame,    // static, black frame
    BlackRect,     // static, filled black rectangle
    PushButton,    // push button
    DefPushButton, // default push button (Enter)
    GroupBox,      // group box with its text as title
};

struct DialogControl {
    int id = kIdStatic;
    ControlKind kind = ControlKind::Text;
    const char* text = "";            // initial text (buttons, texts, group titles)
    int x = 0, y = 0, cx = 0, cy = 0; // dialog units
    bool visible = true;
    int image = 0;           // Picture and Icon: the resource id
    bool tabStop = false;    // buttons
    bool staticEdge = false; // sunken edge (WS_EX_STATICEDGE)
};

struct DialogTemplate {
    int id = 0; // the dialog resource (Windows: the .rc template)
    const char* caption = "";
    int x = 0, y = 0, cx = 0, cy = 0; // dialog units
    const char* fontFace = "MS Sans Serif";
    int fontPoints = 8;
    bool systemMenu = true; // WS_SYSMENU
    std::span<const DialogControl> controls;
};

// Font of a control, as a LOGFONT describes it: height < 0 is the character height in pixels,
// height > 0 the cell height; weight 100 to 900 (400 normal, 700 bold).
struct FontSpec {
    std::string face;
    int height = 0;
    int weight = 400;
};

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

// What OnPaint may draw. Coordinates are client pixels.
class PaintContext {
public:
    virtual ~PaintContext() = default;
    virtual bool Minimised() const = 0;
    // The minimised look: erases the icon background, draws icon `icon` centred in the client
    // rectangle with the system's icon size: offset ((w - cx + 1) / 2, (h - cy + 1) / 2).
    virtual void DrawIconCentred(int icon) = 0;
    // Bitmap `bitmap` at its full size with its top-left corner at x, y.
    virtual void DrawBitmap(int bitmap, int x, int y) = 0;
    // One line of text at x, y (top-left), in `colour`, with the default font and the
    // default background of a fresh device context (opaque white).
    virtual void DrawText(int x, int y, std::string_view text, Rgb colour) = 0;
};

enum class DialogBackend { Native, Headless };

// Once at program start: Windows initialises the common controls (all standard classes);
// elsewhere nothing is needed.
void InitDialogSystem();

class DialogImpl;

class Dialog {
public:
    // The template is copied, its control table is not: the table must outlive the dialog
    // (static tables do). `parent` (may be null) is disabled while this dialog runs modally.
    explicit Dialog(const DialogTemplate& tmpl, Dialog* parent = nullptr);
    virtual ~Dialog();
    Dialog(const Dialog&) = delete;
    Dialog& operator=(const Dialog&) = delete;

    // Creates the window, runs it until EndDialog, destroys it (OnDestroy runs before the
    // controls go). Returns EndDialog's result, kDialogFailed or (headless) kDialogStuck.
    int DoModal();

    const DialogTemplate& Template() const { return m_template; }
    Dialog* Parent() const { return m_parent; }

    // ----- handlers (override what the dialog needs)
    // After the window and its controls exist, before it is shown. True: the backend sets
    // the focus as usual.
    virtual bool OnInitDialog() { return true; }
    // A button click or menu command, Enter (kIdOk) and Escape or the close box (kIdCancel).
    // The default sends kIdOk to OnOK and kIdCancel to OnCancel and ignores the rest.
    virtual void OnCommand(int id);
    virtual void OnOK() { EndDialog(kIdOk); }
    virtual void OnCancel() { EndDialog(kIdCancel); }
    virtual void OnTimer(unsigned timerId) { (void)timerId; }
    // A window-menu command; false lets the system handle it (move, minimise, close, ...).
    virtual bool OnSysCommand(unsigned command) {
        (void)command;
        return false;
    }
    // Painting of the dialog's own surface, before the controls draw over it. The default
    // draws nothing (the standard dialog look).
    virtual void OnPaint(PaintContext& paint) { (void)paint; }
    // The window is going; controls still exist.
    virtual void OnDestroy() {}

    // ----- operations (valid from OnInitDialog until OnDestroy returns)
    void EndDialog(int result);
    // Posts a close request (as WM_CLOSE): after the current handler, OnCancel runs.
    void PostClose();

    void SetWindowTitle(std::string_view text);
    std::string GetWindowTitle() const;
    // Window rectangle in screen pixels (frame included) and client rectangle (0, 0, w, h).
    Rect GetWindowRect() const;
    Rect GetClientRect() const;
    // Moves and sizes the whole window (frame included), screen pixels.
    void MoveWindow(const Rect& screen);
    bool IsMinimised() const;
    // Window icons (big and small) from icon resource `icon`.
    void SetIcon(int icon);
    // Controls: texts, states, geometry. Unknown ids are ignored (reads give empty values).
    void SetItemText(int id, std::string_view text);
    std::string GetItemText(int id) const;
    void ShowItem(int id, bool show);
    bool IsItemVisible(int id) const;
    void EnableItem(int id, bool enable);
    bool IsItemEnabled(int id) const;
    Rect GetItemRect(int id) const;
    void SetItemRect(int id, const Rect& client);
    void SetItemFont(int id, const FontSpec& font);
    // Picture control: bitmap resource; icon control: icon resource.
    void SetItemBitmap(int id, int bitmap);
    void SetItemIcon(int id, int icon);
    // Black text on a white background for the dialog and all its controls.
    void SetWhiteBackground();
    // Appends a separator (when `separatorFirst`) and a command to the window menu; false when
    // the window has none.
    bool AppendSystemMenuItem(unsigned command, std::string_view text, bool separatorFirst);
    // Timers: OnTimer(timerId) every `ms` milliseconds, scaled by the timer scale.
    void SetTimer(unsigned timerId, unsigned ms);
    void KillTimer(unsigned timerId);
    // Repaints the window at once (inside a long handler); input that arrives meanwhile is
    // dropped, so a long operation cannot be interrupted from the window.
    void RedrawNow();
    // Requests a repaint of the client area.
    void Invalidate();

    DialogImpl* Impl() const { return m_impl.get(); }

private:
    DialogTemplate m_template; // a copy; its control table stays where it is
    Dialog* m_parent;
    std::unique_ptr<DialogImpl> m_impl;
    friend class DialogImpl;
};

// Process-wide backend choice (default Native). Set before any dialog exists.
void SetDialogBackend(DialogBackend backend);
DialogBackend GetDialogBackend();

// Timer periods are multiplied by this scale (default 1; at least 1 ms results). The
// environment variable VELARV_TIMER_SCALE (a decimal such as 0.05) sets it at the first
// dialog, so tests of the built programs need not wait; SetTimerScale overrides it.
void SetTimerScale(double scale);
double GetTimerScale();

// Called with each dialog once it runs modally: headless, the test's script (see above);
// native, once the window is shown, from the dialog's message loop (tests drive the real
// window in-process this way). Empty: none.
using ModalDriver = std::function<void(Dialog& dialog)>;
void SetModalDriver(ModalDriver driver);

// Resources by id for the platforms whose programs carry no resource section, and for tests.
enum class ResourceKind { Bitmap, Icon, String };
struct ResourceBlob {
    ResourceKind kind;
    int id;
    const unsigned char* data; // Bitmap: a .bmp file; Icon: a .ico file; String: UTF-8
    std::size_t size;
};
// Adds the blobs (kept by pointer: static storage). Later registrations of the same kind
// and id win. The native Windows dialog draws its controls' images from the program's
// resources only.
void RegisterResources(std::span<const ResourceBlob> blobs);
// String resource `id` as UTF-8; empty when there is none.
std::string LoadResourceString(int id);
// Width and height in pixels of bitmap resource `id`; false when there is none.
bool GetBitmapSize(int id, int& width, int& height);

} // namespace os
