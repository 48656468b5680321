/*
 * Runs the update wizard as a modal dialog: CUpdateVelaRVDlg is both the window and, through
 * CUpdateWizard, the update logic, which reports back through the CUpdateView it was given.
 * OnInitDialog styles the page, opens debug.log, reads the configuration and resolves the image
 * paths, then calls OnOK once to show the welcome page. Each OK press runs the page that m_nStep
 * names (welcome, firmware information or flash), and that page sets the step the next press runs.
 * m_bRepaintEachLine is set only while Flash runs, so AppendInfo and FlashProgress repaint during
 * the blocking flash.
 */
#include "updater/update_dlg.h"

#include "devlink/trace.h"
#include "os/time.h"
#include "updater/resource.h"

#include <cstdio>
#include <filesystem>
#include <span>
#include <system_error>

std::span<const os::ResourceBlob> UpdateArtwork();

// main calls this before os::InitDialogSystem and before the dialog is built.
void RegisterUpdateResources() {
    os::RegisterResources(UpdateArtwork());
}

// The wizard only keeps a reference to this dialog as its CUpdateView, and calls AppendInfo,
// FlashProgress, StopRequested and FlashStarting back through it.
CUpdateVelaRVDlg::CUpdateVelaRVDlg()
    : os::Dialog(g_updateDialogTemplate), CUpdateWizard(static_cast<CUpdateView&>(*this)),
      m_hIcon(IDR_MAINFRAME) {}

CUpdateVelaRVDlg::~CUpdateVelaRVDlg() = default;

bool CUpdateVelaRVDlg::OnInitDialog() {
    // Step 0 here, so the OnOK at the end of this method shows the welcome page, which then moves
    // the step to 1.
    m_nStep = 0;
    SetIcon(m_hIcon);

    SetWhiteBackground();
    SetItemFont(IDC_CAPTION, {"MS Sans Serif", -16, 700});
    SetItemFont(IDC_INSTALLED, {"Courier", 15, 300});
    SetItemFont(IDC_SCHEDULE, {"Courier", 15, 300});

    TraceSelectForm(TraceForm::UpdateTool);
    // The path is relative: debug.log lands in the current folder, which main may have moved to
    // the chosen configuration's folder.
    TraceOpen("debug.log", nullptr);

    ShowItem(IDC_PICTURE, true);
    m_strProduct = "Vela RV";
    ShowItem(IDC_PICTURE_PLACEHOLDER, false);
    SetWindowTitle("Update " + m_strProduct);

    m_strMissingConfig.clear();
    // On failure the configuration stays empty; the m_strMissingConfig set below is what makes the
    // later pages and the flash summary say so.
    if (!ReadConfiguration(m_strConfigFile.c_str())) {
        // The empty configuration stays, but the technician is told what was missing.
        std::error_code error;
        const auto path = std::filesystem::absolute(m_strConfigFile, error);
        // Falls back to the name as given when no absolute form could be built.
        m_strMissingConfig = error ? m_strConfigFile : path.string();
        m_bConfigExists = std::filesystem::exists(m_strConfigFile, error);
    }
    // Relative image paths: from the working folder, else from the configuration's folder (a
    // file manager passes the path of a configuration in another folder).
    SetSecondFolder(std::filesystem::path(m_strConfigFile).parent_path().string());
    // Needs the second folder set first. For a plain "update.cfg" the parent path is empty, and
    // ResolvePath then leaves every image path as configured.
    ResolveImagePaths();
    OnOK();
    return true;
}

void CUpdateVelaRVDlg::OnOK() {
    // A failed device open leaves step 1, so Retry repeats the firmware information page; a failed
    // version read and every finished flash go back to 0, the welcome page.
    switch (m_nStep) {
    case 0:
        ShowWelcome();
        break;
    case 1:
        ShowFirmwareInformation();
        break;
    case 2:
        Flash();
        break;
    default:
        break;
    }
}

void CUpdateVelaRVDlg::ShowWelcome() {
    ShowVersionTable(0);
    ShowResultIcon(0);
    SetItemText(os::kIdOk, "Start");
    SetItemText(os::kIdCancel, "Cancel");
    SetItemText(IDC_CAPTION, "Welcome to the firmware update for " + m_strProduct);
    SetItemText(IDC_INFO,
                "This application will update the firmware of a " + m_strProduct + " via USB.");
    m_nStep = 1;
}

void CUpdateVelaRVDlg::ShowFirmwareInformation() {
    // Returning here leaves m_nStep at 1, so the Retry button repeats this page.
    if (!OpenDevice(0)) {
        SetItemText(IDC_INFO, "No " + m_strProduct + " connected.\r\nConnect a " + m_strProduct +
                                  " and try again.");
        SetItemText(os::kIdOk, "Retry");
        ShowResultIcon(2);
        return;
    }
    m_oDevice.CreateEvents();
    os::Sleep(CREATE_EVENTS_PAUSE_MS);
    m_oDevice.Reset();
    ShowResultIcon(0);
    SetItemText(IDC_CAPTION, "Firmware Information");
    SetItemText(
        IDC_INFO,
        "In this step the versions of firmware, that are currently installed on the " +
            m_strProduct +
            ", are determined and displayed. For comparison the versions of the "
            "available firmware are displayed. So you can decide if the flash process "
            "is meaningful.\r\n\r\n(B=Bootloader, I=Installer, A=Application)" +
            (m_strMissingConfig.empty() ? std::string() : "\r\n\r\n" + MissingConfiguration()) +
            IgnoredInConfiguration());

    m_oDevice.Reset();
    // Shows both columns (bits 1 and 2). A failed read sends the next press back to the welcome
    // page rather than retrying this one.
    if (ShowDeviceVersions(3)) {
        SetItemText(os::kIdOk, "Flash");
        m_nStep = 2;
    } else {
        m_nStep = 0;
        ShowResultIcon(2);
        SetItemText(os::kIdOk, "Retry");
    }
    // Built even when the read failed: every slot is then unknown with an empty name, no image
    // compares as older than the device's, and so every readable image is scheduled.
    SetItemText(IDC_SCHEDULE, BuildSchedule());
}

void CUpdateVelaRVDlg::Flash() {
    ShowVersionTable(0);
    SetItemText(IDC_CAPTION, "Flashing firmware ...");
    SetItemText(IDC_INFO, UsesInternalInstaller() ? "... use internal installer"
                                                  : "... use external installer");
    // The info box is grown for the flash log and set back to this saved rectangle at the end,
    // after success and failure alike.
    const os::Rect info = GetItemRect(IDC_INFO);
    os::Rect grown = info;
    grown.bottom += INFO_GROWTH_PX;
    SetItemRect(IDC_INFO, grown);

    // The flash runs inside this handler: the page is repainted after each line instead.
    // Cancel could not stop it: it is disabled meanwhile.
    EnableItem(os::kIdCancel, false);
    m_bRepaintEachLine = true;
    RedrawNow();
    // Blocks until the images are done or one fails; its lines arrive through AppendInfo, each
    // repainted because of the flag set above.
    const bool flashed = FlashAll();
    m_bRepaintEachLine = false;
    EnableItem(os::kIdCancel, true);
    // Taken after FlashAll, since it merges the schedule's unreadable images with those the flash
    // ignored.
    const std::vector<std::string> leftOut = LeftOut();

    if (flashed) {
        // Without its configuration the run wrote nothing, and images that were to be
        // flashed and were not leave the schedule undone: no success to report for either.
        const bool wholeSchedule = m_strMissingConfig.empty() && leftOut.empty();
        std::string headline;
        if (!m_strMissingConfig.empty()) {
            headline = "No firmware was flashed. " + MissingConfiguration();
        } else if (!leftOut.empty()) {
            headline = "Not every image was flashed; left out:";
            for (const std::string& line : leftOut)
                headline += "\r\n- " + line;
        } else {
            headline = "The " + m_strProduct + " was flashed successfully.";
        }
        // Clears the flash log before the summary takes its place.
        AppendInfo("");
        SetItemText(IDC_CAPTION, "Ready");
        AppendInfo(("\r\n" + headline + "\r\nCurrent firmware of the " + m_strProduct +
                    " is listed in the table below.")
                       .c_str());
        // Success only for versions read back too: a slot that gave nothing proves nothing.
        const bool versionsRead = ShowDeviceVersions(1) && VersionsKnown(m_nState);
        // The success icon needs both; otherwise the error icon shows even though the caption says
        // Ready.
        ShowResultIcon(wholeSchedule && versionsRead ? 1 : 2);
        SetItemText(os::kIdOk, "Next");
        m_nStep = 0;
    } else {
        m_nStep = 0;
        ShowResultIcon(2);
        SetItemText(IDC_CAPTION, "Error");
        AppendInfo("\r\n\r\nThe flash process finished with errors!");
        SetItemText(os::kIdOk, "Retry");
    }
    SetItemRect(IDC_INFO, info);
    // The device is closed after every run; the next firmware information page opens it anew
    // through OpenDevice.
    m_oDevice.Close();
    SetItemText(os::kIdCancel, "Quit");
}

// m_bConfigExists tells a file that is there but failed to read from one that is absent.
std::string CUpdateVelaRVDlg::MissingConfiguration() const {
    if (m_strMissingConfig.empty())
        return {};
    return "The update configuration " + m_strMissingConfig +
           (m_bConfigExists ? " could not be read." : " was not found.");
}

// One line per note, as "- line N: text (reason)". Only the first 60 bytes of the entry are shown,
// and any byte below 0x20 or equal to 0x7F is written as \xNN, so a tab shows as \x09.
std::string CUpdateVelaRVDlg::IgnoredInConfiguration() const {
    if (ConfigNotes().empty())
        return {};
    std::string text = "\r\n\r\nIgnored in the update configuration:";
    for (const CConfigNote& note : ConfigNotes()) {
        char line[32];
        std::snprintf(line, sizeof line, "\r\n- line %u: ", note.nLine);
        // Control bytes from the file would garble the page.
        std::string shown;
        for (unsigned char c : note.strText.substr(0, 60)) {
            if (c < 0x20 || c == 0x7F) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
                shown += escaped;
            } else {
                shown += static_cast<char>(c);
            }
        }
        text += line + shown + " (" + ConfigNoteReason(note.eKind) + ")";
    }
    return text;
}

// columns is the ShowVersionTable bit mask, and 0 leaves the table as it is. A state above 0 means
// the device answered; only then are its serial and versions written, otherwise the installed box
// says no device is connected.
bool CUpdateVelaRVDlg::ShowDeviceVersions(unsigned columns) {
    const int state = ReadDeviceState();
    m_nState = state;
    if (columns != 0)
        ShowVersionTable(columns);
    if (state > 0) {
        SetItemText(IDC_INSTALLED_TITLE, InstalledTitle());
        SetItemText(IDC_INSTALLED, InstalledText(state));
    } else {
        SetItemText(IDC_INSTALLED, "No " + m_strProduct + " connected");
    }
    return state > 0;
}

// 0 hides both icons, 1 shows success, 2 shows error; the template puts both at the same spot.
void CUpdateVelaRVDlg::ShowResultIcon(int kind) {
    ShowItem(IDC_ICON_SUCCESS, kind == 1);
    ShowItem(IDC_ICON_ERROR, kind == 2);
}

// Bit 1 is the installed column and bit 2 the schedule column: 3 shows both, 1 only the installed
// one, 0 hides both. Every call also empties both boxes.
void CUpdateVelaRVDlg::ShowVersionTable(unsigned columns) {
    const bool installed = (columns & 1) != 0;
    ShowItem(IDC_INSTALLED_TITLE_FRAME, installed);
    ShowItem(IDC_INSTALLED_FRAME, installed);
    SetItemText(IDC_INSTALLED_TITLE, installed ? m_strProduct + " : " : std::string());
    SetItemText(IDC_INSTALLED, "");

    const bool schedule = (columns & 2) != 0;
    ShowItem(IDC_SCHEDULE_TITLE_FRAME, schedule);
    ShowItem(IDC_SCHEDULE_FRAME, schedule);
    SetItemText(IDC_SCHEDULE_TITLE, schedule ? "Update schedule" : "");
    SetItemText(IDC_SCHEDULE, "");
}

// An empty text clears the box. Otherwise the current text is cut to its first INFO_READ_CHARS
// characters before the new text is appended, so the box never holds more than that plus the
// latest addition.
void CUpdateVelaRVDlg::AppendInfo(const char* text) {
    if (*text == '\0') {
        SetItemText(IDC_INFO, "");
    } else {
        std::string current = GetItemText(IDC_INFO);
        current.resize(InfoReadLength(current));
        SetItemText(IDC_INFO, current + text);
    }
    if (m_bRepaintEachLine)
        RedrawNow();
}

// Returns the byte offset at which character number INFO_READ_CHARS starts, counting only bytes
// that are not UTF-8 continuation bytes (10xxxxxx). With a limit of 2, "aéb" (bytes 61 C3 A9 62)
// counts "a" at 0 and the lead byte of "é" at 1, skips A9, and stops at "b", returning 3, so "aé"
// is kept whole.
std::size_t CUpdateVelaRVDlg::InfoReadLength(const std::string& text) {
    // Characters, not bytes: a cut inside a UTF-8 sequence would leave a broken one that
    // the window cannot show.
    std::size_t characters = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const bool continuation = (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
        if (!continuation && characters++ == INFO_READ_CHARS)
            return at;
    }
    return text.size();
}

// Called from FlashAll's block handler once for each block; the count itself is not used here.
void CUpdateVelaRVDlg::FlashProgress(std::uint32_t blocks) {
    (void)blocks;
    // One image can take minutes: the window must go on painting and answering the
    // desktop meanwhile (input stays held back, the flash cannot be interrupted).
    if (m_bRepaintEachLine)
        RedrawNow();
}

// Only the minimised window is painted here, with the icon centred.
void CUpdateVelaRVDlg::OnPaint(os::PaintContext& paint) {
    if (paint.Minimised())
        paint.DrawIconCentred(m_hIcon);
}

// The trace is flushed before it is closed, so its last lines reach debug.log; the images are
// released together with the window.
void CUpdateVelaRVDlg::OnDestroy() {
    TraceFlush();
    TraceClose();
    DestroyImages();
}

// An empty command line keeps the dialog's default configuration name. The DoModal result goes
// back to main, which treats os::kDialogFailed as no window.
int CUpdateVelaRVApp::InitInstance(const std::string& commandLine) {
    CUpdateVelaRVDlg dialog;
    if (!commandLine.empty())
        dialog.m_strConfigFile = commandLine;
    return dialog.DoModal();
}
