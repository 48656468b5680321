// The update tool's wizard without its window: device versions, the update schedule, the
// installer choice and the flash sequence. The dialog and velarv-flash both drive it; what
// each shows goes through CUpdateView.
//
// Single-threaded: everything runs on the caller's thread, pauses through os::Sleep.
#pragma once

#include "devlink/firmware_image.h"
#include "devlink/rv_device.h"
#include "updater/update_config.h"

#include <cstdint>
#include <string>
#include <vector>

class CUpdateView {
public:
    virtual ~CUpdateView() = default;
    // Appends `text` to the page text; an empty text clears it.
    virtual void AppendInfo(const char* text) = 0;
    // FlashAll is about to flash `image`, which takes `blocks` blocks.
    virtual void FlashStarting(const CVelaRvFirmware& image, std::uint32_t blocks) {
        (void)image;
        (void)blocks;
    }
    // A block of the image being flashed was acknowledged: `blocks` so far.
    virtual void FlashProgress(std::uint32_t blocks) { (void)blocks; }
    // Asked after each block and before each image: true ends FlashAll there (the block in
    // flight is finished first), the image failing with "interrupted".
    virtual bool StopRequested() { return false; }
};

// One image as the schedule took it.
struct CScheduledImage {
    int nSlot = 0;
    int nKind = 0;
    std::string strName;
    std::string strPath;
};

// What became of one image slot in FlashAll.
struct CImageResult {
    // Unreadable: velarv-flash found the file unusable before it opened the device.
    // Unlisted: the schedule left the image out because it could not be read.
    enum Outcome { NotReached, Flashed, Failed, Ignored, Unreadable, Unlisted };
    int nSlot = 0;
    int nKind = -1; // -1 when the image could not be read
    std::string strName;
    std::string strPath;
    Outcome eOutcome = NotReached;
    std::string strError;
};

const char* OutcomeName(CImageResult::Outcome outcome);
const char* KindName(int kind);

class CUpdateWizard : protected CUpdateConfiguration {
public:
    // An installer slot at or above this version is used as the internal installer.
    static constexpr const char* INTERNAL_INSTALLER_VERSION = "01.06";
    // A bootloader image at or above this version is always flashed.
    static constexpr const char* BOOTLOADER_ALWAYS_VERSION = "02.08";
    static constexpr std::uint32_t CREATE_EVENTS_PAUSE_MS = 10;
    static constexpr std::uint32_t EXTERNAL_INSTALLER_PAUSE_MS = 50;
    static constexpr std::uint32_t IMAGE_PAUSE_MS = 2000;
    static constexpr std::uint32_t INFO_BLOCK_PAUSE_MS = 10;
    // A version that could not be read from the device.
    static constexpr const char* UNKNOWN_VERSION = "--.--";

    explicit CUpdateWizard(CUpdateView& view);
    virtual ~CUpdateWizard();
    CUpdateWizard(const CUpdateWizard&) = delete;
    CUpdateWizard& operator=(const CUpdateWizard&) = delete;

    // False when the file could not be opened or read (the configuration is then what was
    // read, possibly nothing).
    bool ReadConfiguration(const char* fileName);
    // velarv-flash: relative image and installer paths that name no file from the current
    // folder are taken from `folder` when the file is there. Empty: no second place.
    void SetSecondFolder(const std::string& folder) { m_strSecondFolder = folder; }
    std::string ResolvePath(const std::string& path) const;
    // Applies ResolvePath to the image slots.
    void ResolveImagePaths();
    // Checked entries when reading (see CUpdateConfiguration::m_bCheckEntries).
    void SetCheckEntries(bool check) { m_bCheckEntries = check; }
    // What the last ReadConfiguration left out.
    const std::vector<CConfigNote>& ConfigNotes() const { return m_notes; }
    // Loads the external installer for every image, whatever the device's installer is.
    void SetForceExternalInstaller(bool force) { m_bForceExternal = force; }
    // The installer FlashAll starts with: the device's own, unless forced or none usable.
    bool UsesInternalInstaller() const { return !m_bForceExternal && HasInternalInstaller(); }
    // The installer path the configuration names for `tag`, as written; empty when none.
    std::string ExternalInstallerName(char tag) const;

    // Closes the device, forgets an earlier removal and opens the device at `port` (a
    // device pulled out and plugged in again is reached again).
    bool OpenDevice(std::uint8_t port);

    // ReadDeviceInfo, then the information blocks when the bootloader runs and can give
    // them: 0 no usable answer, 1 to 4 as the device link says. Every read starts from
    // unknown slots, so a block that could not be read (or a device that gives none) never
    // shows or steers with the versions of an earlier read.
    int ReadDeviceState();
    // product + " : " + serial text of the last answer.
    std::string InstalledTitle() const;
    // The installed versions for a state above 0 (lines joined by "\r\n"); a slot that
    // could not be read shows as UNKNOWN_VERSION.
    std::string InstalledText(int state) const;
    // The last read gave what the device holds: a usable answer, and in state 4 all three
    // information blocks.
    bool VersionsKnown(int state) const;

    // The slot's block was read by the last ReadDeviceState.
    bool IsSlotKnown(int slot) const;
    // Read, and holds a firmware (code neither 0 nor FFFF).
    bool IsSlotValid(int slot) const;
    // The slot's name; empty when it was not read.
    const char* SlotName(int slot) const;

    // The device's installer slot is valid and at or above INTERNAL_INSTALLER_VERSION.
    bool HasInternalInstaller() const;

    // Goes through the image slots against the device's information-block slots: unreadable
    // images are skipped and kept, images older than the device's are dropped, the others
    // scheduled. Returns the schedule text ("1) A -> 03.01\r\n" ...).
    std::string BuildSchedule();
    const std::vector<CScheduledImage>& Schedule() const { return m_schedule; }
    // Images of the configuration that the last BuildSchedule could not read (outcome
    // Unlisted, the reason as error).
    const std::vector<CImageResult>& Unlisted() const { return m_unlisted; }
    // Every image of the configuration that the last FlashAll did not flash although it was
    // to be flashed: unlisted by the schedule or ignored at flash time. Lines "path: reason".
    std::vector<std::string> LeftOut() const;

    // Flashes the images of the slots in order; false at the first failure.
    bool FlashAll();
    // Loads the external installer for `tag` into RAM and starts it.
    bool DownloadExternalInstaller(char tag);
    // Outcome per non-empty slot of the last FlashAll.
    const std::vector<CImageResult>& Results() const { return m_results; }

    CRVUpdateDevice& Device() { return m_oDevice; }
    const std::string& Product() const { return m_strProduct; }
    const std::string& Installers() const { return m_strInstallers; }
    const CVelaRvFirmware* Image(std::size_t slot) const { return m_pImages[slot].get(); }
    // Destroys the image objects (the window's end).
    void DestroyImages();

    // Blocks FlashImage sends for the image at `path`: the version record and the image
    // bytes behind the header line. 0 when the file has no header line.
    static std::uint32_t FlashBlockCount(const char* path);

protected:
    struct CSlotVersion {
        bool bKnown = false;
        std::uint16_t wCode = 0;
        std::string strName;
    };

    CUpdateView& m_view;
    std::string m_strSecondFolder;
    CSlotVersion m_aSlots[CRVDevice::kSlotCount];
    std::string m_strProduct = "Vela RV";
    CRVUpdateDevice m_oDevice;
    std::vector<CScheduledImage> m_schedule;
    std::vector<CImageResult> m_unlisted;
    std::vector<CImageResult> m_results;
    bool m_bForceExternal = false;
};
