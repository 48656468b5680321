// UpdateVelaRV's dialog (template 102): the wizard's pages on top of CUpdateWizard.
#pragma once

#include "os/dialog.h"
#include "updater/update_wizard.h"

#include <cstdint>
#include <string>
#include <vector>

// The control table of template 102; the resource script holds the same.
extern const os::DialogTemplate g_updateDialogTemplate;

// The pictures and icons for the platforms whose programs carry no resource section.
void RegisterUpdateResources();

class CUpdateVelaRVDlg : public os::Dialog, private CUpdateView, public CUpdateWizard {
public:
    CUpdateVelaRVDlg();
    ~CUpdateVelaRVDlg() override;

    bool OnInitDialog() override;
    // The wizard's button: welcome page, device information or flash, by m_nStep.
    void OnOK() override;
    void OnPaint(os::PaintContext& paint) override;
    void OnDestroy() override;

    // Reads the device and fills the left column; true when the device answered.
    bool ShowDeviceVersions(unsigned columns);
    // 0 no icon, 1 success, 2 error.
    void ShowResultIcon(int kind);
    // Bit 0: installed column, bit 1: schedule column (shown when set; emptied either way).
    void ShowVersionTable(unsigned columns);
    // Appends `text` to IDC_INFO (read back as at most 1023 characters); empty clears it.
    void AppendInfo(const char* text) override;
    // Repaints the window after each block of an image.
    void FlashProgress(std::uint32_t blocks) override;
    // Bytes of `text` that make its first INFO_READ_CHARS characters (UTF-8).
    static std::size_t InfoReadLength(const std::string& text);

    std::uint8_t Step() const { return m_nStep; }

    // Texts longer than this are cut when read back from IDC_INFO.
    static constexpr std::size_t INFO_READ_CHARS = 1023;
    // IDC_INFO grows by this many pixels over the hidden table while flashing.
    static constexpr int INFO_GROWTH_PX = 50;

    std::string m_strConfigFile = "update.cfg";

private:
    void ShowWelcome();
    void ShowFirmwareInformation();
    void Flash();
    // What the pages say of a configuration that could not be read; empty when it was read.
    std::string MissingConfiguration() const;
    // The information page's list of what the configuration reader left out; empty when
    // nothing was.
    std::string IgnoredInConfiguration() const;

    int m_hIcon = 0;
    std::uint8_t m_nStep = 0;
    int m_nState = 0; // of the last ShowDeviceVersions
    bool m_bRepaintEachLine = false;
    // The configuration file that was looked for and could not be read (absolute).
    std::string m_strMissingConfig;
    bool m_bConfigExists = false;
};

// The application object: runs the dialog once.
class CUpdateVelaRVApp {
public:
    // `commandLine`: the text after the program name; a non-empty one names the configuration.
    // Returns the dialog's result (os::kDialogFailed when it could not be shown).
    int InitInstance(const std::string& commandLine);
};
