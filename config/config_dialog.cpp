/*
 * Builds the About and main dialog templates from fixed control tables, and registers the string
 * table and the artwork as resources. The main dialog sizes its window so that the client area is
 * exactly the picture, and moves the exit button into the bottom-right corner. A 100 ms timer
 * counts down from 200 tenths, showing whole seconds on the button, and closes the dialog once the
 * count has reached zero. The system-menu About item opens the About box, and painting draws the
 * picture with the sentence over it.
 */
#include "config_dialog.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace {

constexpr unsigned kCountdownTimer = 0;
constexpr unsigned kCountdownPeriodMs = 100;
// With one decrement per 100 ms tick, 200 gives about 20 seconds. ShowCounter divides by 10, so
// the button first reads "(20)".
constexpr unsigned long kCountdownStart = 200; // tenths of a second
constexpr int kButtonMargin = 10;
constexpr int kSentenceRise = 20;
constexpr os::Rgb kSentenceColour{100, 100, 120};
// The compare ignores the low four bits of the command. For example, 0x0013 still matches
// IDM_ABOUTBOX (0x0010).
constexpr unsigned kSysCommandMask = 0xFFF0;

const std::array<os::DialogControl, 4> kAboutControls = {{
    {os::kIdStatic, os::ControlKind::Icon, "", 11, 17, 20, 20, true, IDR_MAINFRAME},
    {os::kIdStatic, os::ControlKind::Text, "ConfigVelaRV Version 1.0", 40, 10, 119, 8},
    {os::kIdStatic, os::ControlKind::Text, "Vela RV PassThru configurator", 40, 25, 119, 8},
    {os::kIdOk, os::ControlKind::DefPushButton, "OK", 178, 7, 50, 16, true, 0, true},
}};

const std::array<os::DialogControl, 1> kConfigControls = {{
    {os::kIdOk, os::ControlKind::DefPushButton, "OK", 13, 6, 50, 16, true, 0, true},
}};

const std::array<ConfigString, 3> kStrings = {{
    {IDS_ABOUTBOX, "&About ConfigVelaRV..."},
    {IDS_NO_CONFIGURATION, "The Vela RV product does not need to be configured."},
    {IDS_EXIT, "Exit..."},
}};

os::DialogTemplate MakeTemplate(int id, const char* caption, int cx, int cy, bool systemMenu,
                                std::span<const os::DialogControl> controls) {
    os::DialogTemplate t;
    t.id = id;
    t.caption = caption;
    t.cx = cx;
    t.cy = cy;
    t.fontFace = "MS Shell Dlg";
    t.fontPoints = 8;
    t.systemMenu = systemMenu;
    t.controls = controls;
    return t;
}

} // namespace

const os::DialogTemplate kAboutTemplate =
    MakeTemplate(IDD_ABOUTBOX, "About ConfigVelaRV", 235, 55, true, kAboutControls);
const os::DialogTemplate kConfigTemplate =
    MakeTemplate(IDD_CONFIGVELARV_DIALOG, "ConfigVelaRV", 84, 58, false, kConfigControls);

std::span<const ConfigString> ConfigStrings() {
    return kStrings;
}

void RegisterConfigResources() {
    // Static storage keeps the blobs after the call returns. Each blob points at its string's
    // text, with a length from strlen, so the NUL is left out.
    static std::array<os::ResourceBlob, kStrings.size()> strings;
    for (std::size_t i = 0; i < kStrings.size(); ++i)
        strings[i] = {os::ResourceKind::String, kStrings[i].id,
                      reinterpret_cast<const unsigned char*>(kStrings[i].text),
                      std::strlen(kStrings[i].text)};
    os::RegisterResources(strings);
    os::RegisterResources(ConfigArtwork());
}

CConfigVelaRVDlg::CConfigVelaRVDlg()
    : os::Dialog(kConfigTemplate), m_hIcon(IDR_MAINFRAME), m_bmpPicture(IDB_PICTURE) {}

bool CConfigVelaRVDlg::OnInitDialog() {
    m_strTitle = GetWindowTitle();
    std::string about = os::LoadResourceString(IDS_ABOUTBOX);
    // When the string is empty, no About item is added to the system menu.
    if (!about.empty())
        AppendSystemMenuItem(IDM_ABOUTBOX, about, true);
    SetIcon(m_hIcon);

    os::GetBitmapSize(m_bmpPicture, m_nPictureWidth, m_nPictureHeight);

    // Client area = picture, the window at the screen's top-left corner.
    os::Rect window = GetWindowRect();
    os::Rect client = GetClientRect();
    // Window size is the picture size plus the frame. For example, a 300-wide window with a
    // 290-wide client area has a 10-pixel frame, so a 400-wide picture gives a 410-wide window.
    MoveWindow({0, 0, m_nPictureWidth + window.Width() - client.Width(),
                m_nPictureHeight + window.Height() - client.Height()});

    // The client rect is read again after the move, because the button is placed against the new
    // client edges.
    client = GetClientRect();
    os::Rect button = GetItemRect(m_btnExit);
    int right = client.right - kButtonMargin;
    int bottom = client.bottom - kButtonMargin;
    SetItemRect(m_btnExit, {right - button.Width(), bottom - button.Height(), right, bottom});

    m_strButton = os::LoadResourceString(IDS_EXIT);
    m_nCounter = kCountdownStart;
    ShowCounter();

    SetWindowTitle("Vela RV PassThru Configurator");
    SetTimer(kCountdownTimer, kCountdownPeriodMs);
    return true;
}

void CConfigVelaRVDlg::ShowCounter() {
    char text[256];
    // Integer division shows whole seconds: counts from 199 down to 190 all read "(19)".
    std::snprintf(text, sizeof text, "%s  (%lu)", m_strButton.c_str(), m_nCounter / 10);
    SetItemText(m_btnExit, text);
}

void CConfigVelaRVDlg::OnTimer(unsigned timerId) {
    // The counter is shown before it is decremented. The close is posted on the tick after the
    // count reaches 0, so the display reads "(0)" last, about 20.1 s after start.
    ShowCounter();
    if (timerId == kCountdownTimer) {
        if (m_nCounter != 0)
            --m_nCounter;
        else
            PostClose();
    }
}

bool CConfigVelaRVDlg::OnSysCommand(unsigned command) {
    if ((command & kSysCommandMask) != IDM_ABOUTBOX)
        return false;
    ShowAbout();
    return true;
}

void CConfigVelaRVDlg::ShowAbout() {
    CAboutDlg about(this);
    about.DoModal();
}

void CConfigVelaRVDlg::OnPaint(os::PaintContext& paint) {
    if (paint.Minimised()) {
        paint.DrawIconCentred(m_hIcon);
        return;
    }
    // The sentence is written into the picture, then the picture fills the client area.
    paint.DrawBitmap(m_bmpPicture, 0, 0);
    // The sentence starts 10 pixels from the left and 20 pixels above the picture's bottom edge.
    paint.DrawText(10, m_nPictureHeight - kSentenceRise,
                   os::LoadResourceString(IDS_NO_CONFIGURATION), kSentenceColour);
}

bool CConfigVelaRVApp::InitInstance() {
    os::InitDialogSystem();
    CConfigVelaRVDlg dialog;
    // DoModal's result is kept so that WindowFailed can compare it with os::kDialogFailed.
    result_ = dialog.DoModal();
    return false;
}
