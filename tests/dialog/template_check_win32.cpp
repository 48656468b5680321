/*
 * Checks a dialog's control table against the dialog resource of the same id in the test program's
 * own resources, on the native Windows backend. CompareWithResource switches to that backend,
 * installs a modal driver and runs the dialog. The driver hands the live window to Compare and
 * then ends the dialog; afterwards the earlier backend is restored and the driver is cleared.
 * Compare checks the font's base units, the client size, the caption and the window menu, then
 * pairs each child window with the table row at the same index and compares id, kind, text,
 * visibility, tab stop, static edge and pixel position. KindOf and KindName turn both sides' kinds
 * into the same names so they can be compared as strings.
 */
#include "template_check.h"

#include "os/dialog_test.h"

#include <windows.h>

#include <string>

namespace velarv_test {
namespace {

// Two calls: the first, with no buffer, measures the UTF-8 length, and the second fills a string
// of that size. Empty input returns at once.
std::string Narrow(const std::wstring& text) {
    if (text.empty())
        return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

// At most 1023 characters come back, since the buffer keeps room for the terminating zero. The
// count that GetWindowTextW returns bounds the string.
std::string Text(HWND window) {
    wchar_t buffer[1024] = {};
    int n = GetWindowTextW(window, buffer, 1024);
    return Narrow(std::wstring(buffer, static_cast<std::size_t>(n)));
}

std::string ClassOf(HWND window) {
    wchar_t buffer[64] = {};
    GetClassNameW(window, buffer, 64);
    return Narrow(buffer);
}

// The kind a control of the resource has, in the table's terms.
const char* KindOf(HWND control) {
    std::string cls = ClassOf(control);
    LONG style = GetWindowLongW(control, GWL_STYLE);
    // Class names are compared without regard to case, and the style is masked to its type bits,
    // so flags such as WS_VISIBLE do not change the kind. An unmapped type yields a name that no
    // ControlKind has, so it always shows as a difference.
    if (_stricmp(cls.c_str(), "Button") == 0) {
        switch (style & BS_TYPEMASK) {
        case BS_DEFPUSHBUTTON:
            return "DefPushButton";
        case BS_PUSHBUTTON:
            return "PushButton";
        case BS_GROUPBOX:
            return "GroupBox";
        default:
            return "Button(other)";
        }
    }
    if (_stricmp(cls.c_str(), "Static") == 0) {
        switch (style & SS_TYPEMASK) {
        case SS_LEFT:
            return "Text";
        case SS_BITMAP:
            return "Picture";
        case SS_ICON:
            return "Icon";
        case SS_BLACKFRAME:
            return "BlackFrame";
        case SS_BLACKRECT:
            return "BlackRect";
        default:
            return "Static(other)";
        }
    }
    return "unknown class";
}

// Returns exactly the strings that KindOf uses, so the two compare as text; "?" covers a value
// outside the enum.
const char* KindName(os::ControlKind kind) {
    switch (kind) {
    case os::ControlKind::Text:
        return "Text";
    case os::ControlKind::Picture:
        return "Picture";
    case os::ControlKind::Icon:
        return "Icon";
    case os::ControlKind::BlackFrame:
        return "BlackFrame";
    case os::ControlKind::BlackRect:
        return "BlackRect";
    case os::ControlKind::PushButton:
        return "PushButton";
    case os::ControlKind::DefPushButton:
        return "DefPushButton";
    case os::ControlKind::GroupBox:
        return "GroupBox";
    }
    return "?";
}

std::string RectText(const RECT& r) {
    return std::to_string(r.left) + "," + std::to_string(r.top) + "-" + std::to_string(r.right) +
           "," + std::to_string(r.bottom);
}

void Compare(HWND dialog, const os::DialogTemplate& tmpl, std::vector<std::string>& diffs) {
    // Every check appends one line and goes on, so one run reports all the differences.
    auto differ = [&](const std::string& line) { diffs.push_back(line); };

    // The base units of the template's font are the ones the Linux window uses.
    RECT units{0, 0, 4, 8};
    // Mapping 4 x 8 dialog units gives the base units in pixels: one average character width and
    // height.
    MapDialogRect(dialog, &units);
    if (units.right != os::kBaseUnitX || units.bottom != os::kBaseUnitY)
        differ("base units " + std::to_string(units.right) + "x" + std::to_string(units.bottom) +
               ", table conversion uses " + std::to_string(os::kBaseUnitX) + "x" +
               std::to_string(os::kBaseUnitY));

    RECT size{0, 0, tmpl.cx, tmpl.cy};
    MapDialogRect(dialog, &size);
    RECT client{};
    GetClientRect(dialog, &client);
    // The client rectangle starts at 0, 0, so only its right and bottom are compared.
    if (client.right != size.right || client.bottom != size.bottom)
        differ("client " + RectText(client) + ", table " + RectText(size));
    os::Rect portableClient = os::DialogUnitsToPixels(0, 0, tmpl.cx, tmpl.cy);
    if (portableClient.right != client.right || portableClient.bottom != client.bottom)
        differ("client " + RectText(client) + ", portable conversion " +
               std::to_string(portableClient.right) + "x" + std::to_string(portableClient.bottom));
    if (Text(dialog) != tmpl.caption)
        differ("caption '" + Text(dialog) + "', table '" + tmpl.caption + "'");
    bool sysMenu = (GetWindowLongW(dialog, GWL_STYLE) & WS_SYSMENU) != 0;
    if (sysMenu != tmpl.systemMenu)
        differ(std::string("system menu ") + (sysMenu ? "on" : "off") + ", table the other");

    std::size_t index = 0;
    // The n-th child window is paired with the n-th table row, so the table must list its controls
    // in the order the resource creates them. index counts every child, including extra ones.
    for (HWND child = GetWindow(dialog, GW_CHILD); child;
         child = GetWindow(child, GW_HWNDNEXT), ++index) {
        std::string where = "control " + std::to_string(index);
        if (index >= tmpl.controls.size()) {
            differ(where + " (id " + std::to_string(GetDlgCtrlID(child)) + ") not in the table");
            continue;
        }
        const os::DialogControl& c = tmpl.controls[index];
        where += " (table id " + std::to_string(c.id) + ")";
        int id = GetDlgCtrlID(child);
        // A row with os::kIdStatic also accepts 0xFFFF and -1, the forms in which that id may read
        // back from GetDlgCtrlID.
        if (id != c.id && !(c.id == os::kIdStatic && (id == 0xFFFF || id == -1)))
            differ(where + ": id " + std::to_string(id));
        if (std::string(KindOf(child)) != KindName(c.kind))
            differ(where + ": kind " + KindOf(child) + ", table " + KindName(c.kind));
        // Picture and Icon rows skip the text check here and the size check below.
        bool pictured = c.kind == os::ControlKind::Picture || c.kind == os::ControlKind::Icon;
        if (!pictured && Text(child) != c.text)
            differ(where + ": text '" + Text(child) + "', table '" + c.text + "'");
        bool visible = (GetWindowLongW(child, GWL_STYLE) & WS_VISIBLE) != 0;
        if (visible != c.visible)
            differ(where + ": visible " + std::to_string(visible));
        bool tabStop = (GetWindowLongW(child, GWL_STYLE) & WS_TABSTOP) != 0;
        if ((c.kind == os::ControlKind::PushButton || c.kind == os::ControlKind::DefPushButton) &&
            tabStop != c.tabStop)
            differ(where + ": tab stop " + std::to_string(tabStop));
        bool edge = (GetWindowLongW(child, GWL_EXSTYLE) & WS_EX_STATICEDGE) != 0;
        if (edge != c.staticEdge)
            differ(where + ": static edge " + std::to_string(edge));

        // Position and size converted each on its own, as the dialog manager places controls.
        RECT mapped{c.x, c.y, c.cx, c.cy};
        // MapDialogRect converts each of the four numbers on its own, so right and bottom hold the
        // width and height in pixels; the next line adds them to left and top.
        MapDialogRect(dialog, &mapped);
        RECT want{mapped.left, mapped.top, mapped.left + mapped.right, mapped.top + mapped.bottom};
        RECT have{};
        GetWindowRect(child, &have);
        // Converts screen coordinates to the dialog's client coordinates, passing the two corners
        // as two points.
        MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&have), 2);
        // Images set their control's size; only their place is the template's.
        bool same = pictured ? have.left == want.left && have.top == want.top
                             : EqualRect(&have, &want) != FALSE;
        if (!same)
            differ(where + ": at " + RectText(have) + ", table " + RectText(want));
        // The table converted by the portable rule lands on the same pixels.
        os::Rect portable = os::DialogUnitsToPixels(c.x, c.y, c.cx, c.cy);
        // The portable rule must agree with MapDialogRect on the place and, except for pictures,
        // on the far edges too.
        if (portable.left != want.left || portable.top != want.top ||
            (!pictured && (portable.right != want.right || portable.bottom != want.bottom)))
            differ(where + ": portable conversion differs from MapDialogRect");
    }
    // Having fewer children than rows is also a difference.
    if (index < tmpl.controls.size())
        differ("the resource has " + std::to_string(index) + " controls, the table " +
               std::to_string(tmpl.controls.size()));
}

} // namespace

bool CanCompareWithResource() {
    return true;
}

std::vector<std::string> CompareWithResource(const os::DialogTemplate& tmpl) {
    std::vector<std::string> diffs;
    // The caller's backend is saved and restored, and the driver is cleared afterwards, so the
    // comparison can run from any test.
    os::DialogBackend before = os::GetDialogBackend();
    os::SetDialogBackend(os::DialogBackend::Native);
    os::SetModalDriver([&](os::Dialog& d) {
        // The driver gets the live window, compares it and ends the dialog so that DoModal
        // returns.
        Compare(reinterpret_cast<HWND>(os::dialog_test::WindowHandle(d)), tmpl, diffs);
        d.EndDialog(0);
    });
    os::Dialog dialog(tmpl);
    // kDialogFailed adds its own line naming the resource id.
    if (dialog.DoModal() == os::kDialogFailed)
        diffs.push_back("dialog resource " + std::to_string(tmpl.id) + " could not be created");
    os::SetModalDriver({});
    os::SetDialogBackend(before);
    return diffs;
}

} // namespace velarv_test
