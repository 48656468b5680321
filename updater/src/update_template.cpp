// Template 102 as a control table: the same controls, positions and initial states as the
// resource script's dialog.
#include "updater/resource.h"
#include "updater/update_dlg.h"

namespace {

using os::ControlKind;

// Each row gives the id, control kind, initial text, then x, y, width and height. The installed
// column (x 117 to 200) and the schedule column (x 200 to 283) each have a title frame over a box
// frame, with their text items inside. Both result icons share the spot at 260,5, and the picture
// overlaps its placeholder at 0,0; OnInitDialog shows the one and hides the other.
constexpr os::DialogControl kControls[] = {
    {IDC_SCHEDULE_FRAME, ControlKind::BlackFrame, "", 200, 124, 83, 46},
    {IDC_SCHEDULE_TITLE_FRAME, ControlKind::BlackFrame, "", 200, 110, 83, 15},
    {IDC_INSTALLED_FRAME, ControlKind::BlackFrame, "", 117, 124, 83, 46},
    {IDC_INSTALLED_TITLE_FRAME, ControlKind::BlackFrame, "", 117, 110, 83, 15},
    {IDC_PICTURE, ControlKind::Picture, "", 0, 0, 109, 193, false, IDB_PRODUCT},
    {IDC_INFO, ControlKind::Text, "info", 115, 35, 166, 70},
    {IDC_PICTURE_ALT, ControlKind::Picture, "", 0, 0, 113, 193, false, IDB_PRODUCT_ALT},
    {os::kIdOk, ControlKind::DefPushButton, "Next >", 180, 178, 50, 14, true, 0, true},
    {os::kIdCancel, ControlKind::PushButton, "Cancel", 234, 178, 50, 14, true, 0, true},
    {IDC_CAPTION, ControlKind::Text, "caption", 115, 5, 135, 27},
    {IDC_SCHEDULE, ControlKind::Text, "", 204, 130, 78, 38},
    {IDC_INSTALLED, ControlKind::Text, "", 120, 130, 78, 38},
    {os::kIdStatic, ControlKind::BlackRect, "", 118, 175, 166, 1, true, 0, false, true},
    {IDC_INSTALLED_TITLE, ControlKind::Text, "", 120, 113, 78, 8},
    {IDC_SCHEDULE_TITLE, ControlKind::Text, "", 204, 113, 78, 8},
    {IDC_PICTURE_PLACEHOLDER, ControlKind::BlackFrame, "", 0, 0, 113, 193},
    {IDC_ICON_SUCCESS, ControlKind::Icon, "", 260, 5, 20, 20, false, IDI_RESULT_SUCCESS},
    {IDC_ICON_ERROR, ControlKind::Icon, "", 260, 5, 20, 20, false, IDI_RESULT_ERROR},
};

} // namespace

// Passed to os::Dialog by CUpdateVelaRVDlg's constructor: dialog IDD_UPDATEVELARV_DIALOG, 291 by
// 193, font MS Sans Serif at size 8, with the controls above.
const os::DialogTemplate g_updateDialogTemplate = {
    IDD_UPDATEVELARV_DIALOG, "Update Vela RV", 0, 0, 291, 193, "MS Sans Serif", 8, true, kControls};
