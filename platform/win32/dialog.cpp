// The native dialog on Windows: a real dialog from the program's dialog resource, run by
// DialogBoxParamW, with the handlers a dialog class gives: colours for a white background,
// the minimised icon, the drag icon, window-menu commands, the destroy message.
#include "win32.h"

#include "dialog_impl.h"

#include <commctrl.h>

#include <string>
#include <vector>

namespace os {
namespace {

// Runs the modal driver once the dialog's message loop is going.
constexpr UINT kMsgRunDriver = WM_APP + 0x51;

// Converts in two passes: the first asks for the UTF-16 length, the second fills a string of
// exactly that size. Empty input returns early, because a zero length would make the call fail.
std::wstring Widen(std::string_view text) {
    if (text.empty())
        return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// The reverse of Widen. length counts wchar_t units, so the input needs no terminator.
std::string Narrow(const wchar_t* text, int length) {
    if (length <= 0)
        return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), n, nullptr, nullptr);
    return out;
}

std::string WindowText(HWND window) {
    if (!window)
        return {};
    int length = GetWindowTextLengthW(window);
    // One extra unit leaves room for the terminator that GetWindowTextW writes. got excludes that
    // terminator, so it is never copied out.
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    int got = GetWindowTextW(window, text.data(), length + 1);
    return Narrow(text.data(), got);
}

// Dialog templates, icons, bitmaps and strings all come from the executable's own resources.
HINSTANCE ProgramModule() {
    return GetModuleHandleW(nullptr);
}

// Handed to the owner's OnPaint for a single WM_PAINT or WM_PRINTCLIENT. It borrows the window and
// device context and releases neither.
class Win32Paint final : public PaintContext {
public:
    Win32Paint(HWND window, HDC dc) : m_window(window), m_dc(dc) {}
    bool Minimised() const override { return IsIconic(m_window) != FALSE; }
    // Erases the icon background first, then centres the icon, with the +1 rounding odd gaps up.
    // For example, a client 100 wide and a 32-wide icon give x = (100 - 32 + 1) / 2 = 34.
    void DrawIconCentred(int icon) override {
        SendMessageW(m_window, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(m_dc), 0);
        int cx = GetSystemMetrics(SM_CXICON);
        int cy = GetSystemMetrics(SM_CYICON);
        RECT client;
        ::GetClientRect(m_window, &client);
        int x = (client.right - client.left - cx + 1) / 2;
        int y = (client.bottom - client.top - cy + 1) / 2;
        HICON handle = LoadIconW(ProgramModule(), MAKEINTRESOURCEW(icon));
        if (handle)
            DrawIcon(m_dc, x, y, handle);
    }
    // Loads the bitmap on each call and copies it at its natural size through a temporary memory
    // DC. The old selection is restored before the DC and bitmap are freed.
    void DrawBitmap(int bitmap, int x, int y) override {
        HBITMAP handle = static_cast<HBITMAP>(
            LoadImageW(ProgramModule(), MAKEINTRESOURCEW(bitmap), IMAGE_BITMAP, 0, 0, 0));
        if (!handle)
            return;
        BITMAP info{};
        GetObjectW(handle, sizeof info, &info);
        HDC memory = CreateCompatibleDC(m_dc);
        HGDIOBJ old = SelectObject(memory, handle);
        BitBlt(m_dc, x, y, info.bmWidth, info.bmHeight, memory, 0, 0, SRCCOPY);
        SelectObject(memory, old);
        DeleteDC(memory);
        DeleteObject(handle);
    }
    void DrawText(int x, int y, std::string_view text, Rgb colour) override {
        // The default font and opaque white background of a fresh device context.
        HDC memory = CreateCompatibleDC(m_dc);
        HGDIOBJ font = GetCurrentObject(memory, OBJ_FONT);
        DeleteDC(memory);
        // SaveDC and RestoreDC undo the font, background mode and colours set below, so later
        // painting on the same DC is unaffected.
        int saved = SaveDC(m_dc);
        SelectObject(m_dc, font);
        SetBkMode(m_dc, OPAQUE);
        SetBkColor(m_dc, RGB(255, 255, 255));
        SetTextColor(m_dc, RGB(colour.r, colour.g, colour.b));
        std::wstring wide = Widen(text);
        TextOutW(m_dc, x, y, wide.c_str(), static_cast<int>(wide.size()));
        RestoreDC(m_dc, saved);
    }

private:
    HWND m_window;
    HDC m_dc;
};

// The native half of a Dialog. The owner supplies the template and the handlers, and this class
// runs the Win32 dialog, forwards messages to the owner and owns the GDI handles it creates.
class Win32Dialog final : public DialogImpl {
public:
    explicit Win32Dialog(Dialog& owner) : DialogImpl(owner) {}

    // Fonts, bitmaps and icons given to controls must outlive those controls, so they are freed
    // only here, after the window is gone.
    ~Win32Dialog() override {
        for (HGDIOBJ object : m_objects)
            DeleteObject(object);
        for (HICON icon : m_icons)
            DestroyIcon(icon);
        if (m_white)
            DeleteObject(m_white);
    }

    HWND Window() const { return m_window; }

    // When the owner has a parent dialog with a native window, that window becomes the owner, and
    // the modal loop disables it. DialogBoxParamW blocks until EndDialog. Its -1 failure value is
    // mapped to kDialogFailed, and m_window is cleared because the window no longer exists.
    int RunModal() override {
        HWND parent = nullptr;
        if (Dialog* p = m_owner.Parent(); p && p->Impl())
            parent = static_cast<Win32Dialog*>(p->Impl())->Window();
        INT_PTR result =
            DialogBoxParamW(ProgramModule(), MAKEINTRESOURCEW(m_owner.Template().id), parent,
                            &Win32Dialog::Proc, reinterpret_cast<LPARAM>(this));
        m_window = nullptr;
        return result == -1 ? kDialogFailed : static_cast<int>(result);
    }

    // Only the first call counts, and calls made before the window exists are ignored. m_result
    // keeps the value for Result.
    void EndDialog(int result) override {
        if (m_ended || !m_window)
            return;
        m_ended = true;
        m_result = result;
        ::EndDialog(m_window, result);
    }
    // Posted rather than sent, so the close is handled after the current handler returns.
    void PostClose() override { PostMessageW(m_window, WM_CLOSE, 0, 0); }
    void SetWindowTitle(std::string_view text) override {
        SetWindowTextW(m_window, Widen(text).c_str());
    }
    std::string GetWindowTitle() const override { return WindowText(m_window); }
    Rect GetWindowRect() const override {
        RECT r{};
        ::GetWindowRect(m_window, &r);
        return {r.left, r.top, r.right, r.bottom};
    }
    Rect GetClientRect() const override {
        RECT r{};
        ::GetClientRect(m_window, &r);
        return {r.left, r.top, r.right, r.bottom};
    }
    void MoveWindow(const Rect& s) override {
        ::MoveWindow(m_window, s.left, s.top, s.Width(), s.Height(), TRUE);
    }
    bool IsMinimised() const override { return IsIconic(m_window) != FALSE; }
    // Loads a large and a small copy at the system sizes. These non-shared handles are kept in
    // m_icons to be destroyed later. m_bigIcon serves WM_QUERYDRAGICON, and m_iconId serves
    // WindowIcon.
    void SetIcon(int icon) override {
        auto load = [&](int metricX, int metricY) {
            return static_cast<HICON>(LoadImageW(ProgramModule(), MAKEINTRESOURCEW(icon),
                                                 IMAGE_ICON, GetSystemMetrics(metricX),
                                                 GetSystemMetrics(metricY), 0));
        };
        HICON big = load(SM_CXICON, SM_CYICON);
        HICON small = load(SM_CXSMICON, SM_CYSMICON);
        if (big)
            m_icons.push_back(big);
        if (small)
            m_icons.push_back(small);
        m_bigIcon = big;
        m_iconId = icon;
        SendMessageW(m_window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big));
        SendMessageW(m_window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
    }
    void SetItemText(int id, std::string_view text) override {
        SetDlgItemTextW(m_window, id, Widen(text).c_str());
    }
    std::string GetItemText(int id) const override { return WindowText(Item(id)); }
    void ShowItem(int id, bool show) override {
        if (HWND item = Item(id))
            ShowWindow(item, show ? SW_SHOW : SW_HIDE);
    }
    bool IsItemVisible(int id) const override {
        HWND item = Item(id);
        return item && (GetWindowLongW(item, GWL_STYLE) & WS_VISIBLE) != 0;
    }
    void EnableItem(int id, bool enable) override {
        if (HWND item = Item(id))
            EnableWindow(item, enable);
    }
    bool IsItemEnabled(int id) const override {
        HWND item = Item(id);
        return item && IsWindowEnabled(item);
    }
    // GetWindowRect gives screen coordinates. Mapping its two points into the dialog gives client
    // coordinates, the same ones SetItemRect passes to MoveWindow.
    Rect GetItemRect(int id) const override {
        HWND item = Item(id);
        if (!item)
            return {};
        RECT r{};
        ::GetWindowRect(item, &r);
        MapWindowPoints(nullptr, m_window, reinterpret_cast<POINT*>(&r), 2);
        return {r.left, r.top, r.right, r.bottom};
    }
    void SetItemRect(int id, const Rect& c) override {
        if (HWND item = Item(id))
            ::MoveWindow(item, c.left, c.top, c.Width(), c.Height(), TRUE);
    }
    // Creates a new font on each call. The control does not own it, so it is kept in m_objects
    // until destruction, and fonts replaced earlier stay alive until then as well.
    void SetItemFont(int id, const FontSpec& font) override {
        HWND item = Item(id);
        if (!item)
            return;
        HFONT handle =
            CreateFontW(font.height, 0, 0, 0, font.weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                        OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                        DEFAULT_PITCH | FF_DONTCARE, Widen(font.face).c_str());
        if (!handle)
            return;
        m_objects.push_back(handle);
        SendMessageW(item, WM_SETFONT, reinterpret_cast<WPARAM>(handle), TRUE);
    }
    void SetItemBitmap(int id, int bitmap) override {
        HWND item = Item(id);
        HANDLE handle =
            LoadImageW(ProgramModule(), MAKEINTRESOURCEW(bitmap), IMAGE_BITMAP, 0, 0, 0);
        if (!item || !handle)
            return;
        // The bitmap handle is kept for destruction, because the static control only shows it.
        m_objects.push_back(static_cast<HGDIOBJ>(handle));
        SendMessageW(item, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(handle));
    }
    void SetItemIcon(int id, int icon) override {
        HWND item = Item(id);
        // LoadIconW returns a shared icon, so it is not stored for DestroyIcon.
        HICON handle = LoadIconW(ProgramModule(), MAKEINTRESOURCEW(icon));
        if (item && handle)
            SendMessageW(item, STM_SETICON, reinterpret_cast<WPARAM>(handle), 0);
    }
    // The brush is created once and reused. Invalidating the whole dialog makes the WM_CTLCOLOR
    // handlers below repaint with it.
    void SetWhiteBackground() override {
        if (!m_white)
            m_white = CreateSolidBrush(RGB(255, 255, 255));
        InvalidateRect(m_window, nullptr, TRUE);
    }
    bool AppendSystemMenuItem(unsigned command, std::string_view text,
                              bool separatorFirst) override {
        // Passing FALSE returns the window's own copy of the menu, which can be changed. A failed
        // separator append is ignored.
        HMENU menu = GetSystemMenu(m_window, FALSE);
        if (!menu)
            return false;
        if (separatorFirst)
            AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        return AppendMenuW(menu, MF_STRING, command, Widen(text).c_str()) != FALSE;
    }
    void SetTimer(unsigned timerId, unsigned ms) override {
        ::SetTimer(m_window, timerId, ScaledTimerPeriod(ms), nullptr);
    }
    void KillTimer(unsigned timerId) override { ::KillTimer(m_window, timerId); }
    void RedrawNow() override {
        // RDW_UPDATENOW paints the dialog and its children synchronously, so the screen updates
        // even while a long operation keeps the loop busy.
        RedrawWindow(m_window, nullptr, nullptr,
                     RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW | RDW_ALLCHILDREN);
        // Input that arrived meanwhile is dropped: the running operation is not to be
        // interrupted, and the clicks would otherwise act on the page that comes after it.
        MSG msg;
        while (PeekMessageW(&msg, nullptr, WM_KEYFIRST, WM_KEYLAST, PM_REMOVE)) {
        }
        while (PeekMessageW(&msg, nullptr, WM_MOUSEFIRST, WM_MOUSELAST, PM_REMOVE)) {
        }
    }
    void Invalidate() override { InvalidateRect(m_window, nullptr, TRUE); }

    // Acts as a user click would: only on a visible, enabled item of a dialog that has not ended.
    // The WM_COMMAND is sent, not posted, so the handler has run by the time this returns true.
    bool Click(int id) override {
        HWND item = Item(id);
        if (m_ended || !item || !IsWindowVisible(item) || !IsWindowEnabled(item))
            return false;
        SendMessageW(m_window, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                     reinterpret_cast<LPARAM>(item));
        return true;
    }
    void SysCommand(unsigned command) override {
        SendMessageW(m_window, WM_SYSCOMMAND, command, 0);
    }
    void Close() override { SendMessageW(m_window, WM_CLOSE, 0, 0); }
    bool IsEnded() const override { return m_ended; }
    int Result() const override { return m_result; }
    int PaintCount() const override { return m_paints; }
    int WindowIcon() const override { return m_iconId; }
    bool HasWhiteBackground() const override { return m_white != nullptr; }
    // Reads the system menu back as a list. Separators become an entry with id 0 and empty text.
    // cch 255 in a 256 buffer keeps room for the terminator.
    std::vector<dialog_test::MenuItem> SystemMenu() const override {
        std::vector<dialog_test::MenuItem> out;
        HMENU menu = GetSystemMenu(m_window, FALSE);
        if (!menu)
            return out;
        int count = GetMenuItemCount(menu);
        for (int i = 0; i < count; ++i) {
            wchar_t text[256] = {};
            MENUITEMINFOW info{};
            info.cbSize = sizeof info;
            info.fMask = MIIM_ID | MIIM_FTYPE | MIIM_STRING;
            info.dwTypeData = text;
            info.cch = 255;
            GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &info);
            if (info.fType & MFT_SEPARATOR)
                out.push_back({0, {}});
            else
                out.push_back({info.wID, Narrow(text, static_cast<int>(wcslen(text)))});
        }
        return out;
    }
    // The client area drawn into a memory bitmap: the dialog's own painting through
    // WM_PRINTCLIENT, then each visible control at its place.
    bool CaptureClient(dialog_test::Image& image) override {
        // The client rect starts at 0,0, so right and bottom are the width and height. The
        // negative height makes a top-down DIB with row 0 at the top, and 32 bits make each pixel
        // one uint32.
        RECT client{};
        ::GetClientRect(m_window, &client);
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = client.right;
        info.bmiHeader.biHeight = -client.bottom;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        void* bits = nullptr;
        HDC screen = GetDC(m_window);
        HDC memory = CreateCompatibleDC(screen);
        HBITMAP dib = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        ReleaseDC(m_window, screen);
        if (!dib || !memory) {
            if (dib)
                DeleteObject(dib);
            if (memory)
                DeleteDC(memory);
            return false;
        }
        HGDIOBJ old = SelectObject(memory, dib);
        SendMessageW(m_window, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(memory),
                     PRF_CLIENT | PRF_ERASEBKGND);
        // Children are visited in z-order. The viewport origin is moved to each child's place so
        // its drawing at 0,0 lands there, then restored.
        for (HWND child = GetWindow(m_window, GW_CHILD); child;
             child = GetWindow(child, GW_HWNDNEXT)) {
            if (!IsWindowVisible(child))
                continue;
            RECT r{};
            ::GetWindowRect(child, &r);
            MapWindowPoints(nullptr, m_window, reinterpret_cast<POINT*>(&r), 2);
            POINT previous;
            SetViewportOrgEx(memory, r.left, r.top, &previous);
            SendMessageW(child, WM_PRINT, reinterpret_cast<WPARAM>(memory),
                         PRF_CLIENT | PRF_NONCLIENT | PRF_ERASEBKGND);
            SetViewportOrgEx(memory, previous.x, previous.y, nullptr);
        }
        // Flushes any drawing GDI still holds, so the pixels are complete before they are copied.
        GdiFlush();
        image.width = client.right;
        image.height = client.bottom;
        const auto* pixels = static_cast<const std::uint32_t*>(bits);
        image.pixels.assign(pixels, pixels + static_cast<std::size_t>(client.right) *
                                                 static_cast<std::size_t>(client.bottom));
        // GDI leaves the top byte undefined, so it is cleared to leave comparisons with only RGB,
        // e.g. 0xFF123456 becomes 0x00123456.
        for (std::uint32_t& p : image.pixels)
            p &= 0x00FFFFFFu;
        SelectObject(memory, old);
        DeleteObject(dib);
        DeleteDC(memory);
        return true;
    }
    NativeHandle WindowHandle() const override { return reinterpret_cast<NativeHandle>(m_window); }
    // Runs the message loop for up to ms, or until the dialog ends. IsDialogMessageW keeps dialog
    // keyboard handling such as Tab. When the queue is empty, it sleeps up to 5 ms or until input
    // arrives.
    void Pump(unsigned ms) override {
        DWORD start = GetTickCount();
        MSG msg;
        while (!m_ended && GetTickCount() - start < ms) {
            if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                if (!IsDialogMessageW(m_window, &msg)) {
                    TranslateMessage(&msg);
                    DispatchMessageW(&msg);
                }
            } else {
                MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
            }
        }
    }

private:
    // m_window is null before WM_INITDIALOG and after RunModal returns, so every item method then
    // does nothing or returns empty.
    HWND Item(int id) const { return m_window ? GetDlgItem(m_window, id) : nullptr; }

    void PaintInto(HDC dc) {
        Win32Paint paint(m_window, dc);
        m_owner.OnPaint(paint);
    }

    // The dialog's this pointer arrives with WM_INITDIALOG and is stored in GWLP_USERDATA for
    // later messages. Messages before it find no pointer and get default handling. OnInitDialog's
    // result decides whether the system sets the default focus. A modal driver, when present, is
    // started by a posted message so it runs after initialisation.
    static INT_PTR CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
        if (message == WM_INITDIALOG) {
            SetWindowLongPtrW(window, GWLP_USERDATA, lParam);
            auto* self = reinterpret_cast<Win32Dialog*>(lParam);
            self->m_window = window;
            BOOL focus = self->m_owner.OnInitDialog() ? TRUE : FALSE;
            if (CurrentModalDriver())
                PostMessageW(window, kMsgRunDriver, 0, 0);
            return focus;
        }
        auto* self = reinterpret_cast<Win32Dialog*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (!self)
            return FALSE;
        return self->Handle(message, wParam, lParam);
    }

    // Returning TRUE marks a message as handled, and FALSE lets the default dialog processing run.
    INT_PTR Handle(UINT message, WPARAM wParam, LPARAM lParam) {
        switch (message) {
        case kMsgRunDriver:
            if (const ModalDriver* driver = CurrentModalDriver(); driver && !m_ended) {
                // The dialog manager shows the window once its queue is empty; the driver
                // acts as a user would, on the shown window.
                if (!IsWindowVisible(m_window)) {
                    ShowWindow(m_window, SW_SHOWNORMAL);
                    UpdateWindow(m_window);
                }
                (*driver)(m_owner);
            }
            return TRUE;
        case WM_COMMAND:
            // Only button clicks and menu or accelerator commands (lParam 0) reach OnCommand.
            // Other control notifications are dropped.
            if (HIWORD(wParam) == BN_CLICKED || lParam == 0)
                m_owner.OnCommand(LOWORD(wParam));
            return TRUE;
        case WM_TIMER:
            if (!m_ended)
                m_owner.OnTimer(static_cast<unsigned>(wParam));
            return TRUE;
        case WM_SYSCOMMAND:
            // A handled system command stores 0 as its message result. Otherwise FALSE lets the
            // default handling move, size or close the window.
            if (m_owner.OnSysCommand(static_cast<unsigned>(wParam))) {
                SetWindowLongPtrW(m_window, DWLP_MSGRESULT, 0);
                return TRUE;
            }
            return FALSE;
        case WM_PAINT: {
            ++m_paints;
            PAINTSTRUCT ps;
            HDC dc = BeginPaint(m_window, &ps);
            PaintInto(dc);
            EndPaint(m_window, &ps);
            return TRUE;
        }
        // Used by CaptureClient. The background is erased first when asked, so the white brush
        // applies, and then the same painting as WM_PAINT runs into the given DC, without adding
        // to m_paints.
        case WM_PRINTCLIENT:
            if (lParam & PRF_ERASEBKGND)
                SendMessageW(m_window, WM_ERASEBKGND, wParam, 0);
            PaintInto(reinterpret_cast<HDC>(wParam));
            return TRUE;
        case WM_QUERYDRAGICON:
            // The icon shown while a minimised window is dragged. Null leaves the default.
            return reinterpret_cast<INT_PTR>(m_bigIcon);
        case WM_CTLCOLORMSGBOX:
            // Message boxes keep the system colours.
            return FALSE;
        case WM_CTLCOLOREDIT:
        case WM_CTLCOLORLISTBOX:
        case WM_CTLCOLORBTN:
        case WM_CTLCOLORSCROLLBAR:
        case WM_CTLCOLORSTATIC:
            // With the white background on, controls draw black text on white and paint with the
            // brush, which stays owned by this class.
            if (!m_white)
                return FALSE;
            SetTextColor(reinterpret_cast<HDC>(wParam), RGB(0, 0, 0));
            SetBkColor(reinterpret_cast<HDC>(wParam), RGB(255, 255, 255));
            return reinterpret_cast<INT_PTR>(m_white);
        case WM_CTLCOLORDLG:
            return m_white ? reinterpret_cast<INT_PTR>(m_white) : FALSE;
        case WM_DESTROY:
            m_owner.OnDestroy();
            // Returns FALSE so the default destroy handling still runs.
            return FALSE;
        default:
            return FALSE;
        }
    }

    HWND m_window = nullptr;
    HICON m_bigIcon = nullptr;
    HBRUSH m_white = nullptr;
    std::vector<HGDIOBJ> m_objects;
    std::vector<HICON> m_icons;
    int m_iconId = 0;
    int m_result = 0;
    int m_paints = 0;
    bool m_ended = false;
};

} // namespace

// Registers the common control classes so dialog templates can use them.
void InitDialogSystem() {
    INITCOMMONCONTROLSEX controls{};
    controls.dwSize = sizeof controls;
    controls.dwICC = ICC_WIN95_CLASSES;
    InitCommonControlsEx(&controls);
}

std::unique_ptr<DialogImpl> MakeNativeDialog(Dialog& owner) {
    return std::make_unique<Win32Dialog>(owner);
}

std::string LoadModuleString(int id) {
    const wchar_t* text = nullptr;
    // Length 0 asks for a read-only pointer into the resource itself.
    int length =
        LoadStringW(ProgramModule(), static_cast<UINT>(id), reinterpret_cast<LPWSTR>(&text), 0);
    // The resource text is not null-terminated, so Narrow is given the exact length.
    return length > 0 ? Narrow(text, length) : std::string();
}

// Loads the bitmap only to read its size, then frees it. On failure, width and height are left
// unchanged.
bool GetModuleBitmapSize(int id, int& width, int& height) {
    HBITMAP handle = static_cast<HBITMAP>(
        LoadImageW(ProgramModule(), MAKEINTRESOURCEW(id), IMAGE_BITMAP, 0, 0, 0));
    if (!handle)
        return false;
    BITMAP info{};
    GetObjectW(handle, sizeof info, &info);
    DeleteObject(handle);
    width = info.bmWidth;
    height = info.bmHeight;
    return true;
}

} // namespace os
