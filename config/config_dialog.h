// ConfigVelaRV: a picture saying that the product needs no configuration, a button counting
// down from 20 seconds, and the About box.
#pragma once

#include "os/dialog.h"
#include "resource.h"

#include <span>
#include <string>

// The dialog templates as control tables (the .rc has them too).
extern const os::DialogTemplate kAboutTemplate;
extern const os::DialogTemplate kConfigTemplate;

// The string table as in the .rc.
struct ConfigString {
    int id;
    const char* text;
};
std::span<const ConfigString> ConfigStrings();

// The pictures of the program (empty on Windows, where the .rc carries them); generated.
std::span<const os::ResourceBlob> ConfigArtwork();
// Makes strings and pictures available to the dialogs (see os::RegisterResources).
void RegisterConfigResources();

class CAboutDlg : public os::Dialog {
public:
    explicit CAboutDlg(os::Dialog* parent) : os::Dialog(kAboutTemplate, parent) {}
};

class CConfigVelaRVDlg : public os::Dialog {
public:
    CConfigVelaRVDlg();

    bool OnInitDialog() override;
    bool OnSysCommand(unsigned command) override;
    void OnPaint(os::PaintContext& paint) override;
    void OnTimer(unsigned timerId) override;

    // The About box; the default runs CAboutDlg modally (tests watch it through the driver).
    virtual void ShowAbout();

private:
    void ShowCounter();

    int m_hIcon;
    std::string m_strTitle;
    int m_bmpPicture;
    int m_nPictureWidth = 0;
    int m_nPictureHeight = 0;
    std::string m_strButton;
    unsigned long m_nCounter = 0;
    int m_btnExit = os::kIdOk;
};

class CConfigVelaRVApp {
public:
    // Runs the dialog; false, so the program ends when it closes.
    bool InitInstance();
    // The dialog's window could not be made (no display).
    bool WindowFailed() const { return result_ == os::kDialogFailed; }

private:
    int result_ = 0;
};
