/*
 * Holds the update logic behind the dialog: the configuration read into this object, the USB
 * device, the per-slot versions read from it, the schedule and the flash results. The dialog calls
 * ReadConfiguration, ResolveImagePaths, OpenDevice, ReadDeviceState, BuildSchedule and FlashAll in
 * that order. BuildSchedule drops the images the device already has newer, so FlashAll flashes
 * only what is left in m_pImages. Progress text, repaints and stop requests go through the
 * CUpdateView given to the constructor, and LeftOut merges the images BuildSchedule could not read
 * with those FlashAll ignored.
 */
#include "updater/update_wizard.h"

#include "devlink/rv_frames.h"
#include "devlink/trace.h"
#include "os/time.h"

#include <cstdio>
#include <cstring>
#include <filesystem>

namespace {

// Indexed by the image's kind when a schedule line is written.
const char* const kSchedulePrefix[] = {"B -> ", "I -> ", "A -> "};

// Why an image whose ReadVersion gave `version` (0 or -1) is not flashed.
const char* UnreadableReason(int version) {
    // -1 is the case where the file cannot be opened, 0 the case where no version line was found,
    // as BuildSchedule's trace also puts it.
    return version == -1 ? "not found or cannot be opened" : "has no version line";
}

} // namespace

// NotReached, and any value outside the enum, fall through to "not reached".
const char* OutcomeName(CImageResult::Outcome outcome) {
    switch (outcome) {
    case CImageResult::Flashed:
        return "flashed";
    case CImageResult::Failed:
        return "failed";
    case CImageResult::Ignored:
        return "ignored";
    case CImageResult::Unreadable:
        return "unreadable";
    case CImageResult::Unlisted:
        return "not listed";
    case CImageResult::NotReached:
        break;
    }
    return "not reached";
}

// Any kind other than the three FW_KIND values reads "unknown".
const char* KindName(int kind) {
    switch (kind) {
    case FW_KIND_BOOTLOADER:
        return "bootloader";
    case FW_KIND_INSTALLER:
        return "installer";
    case FW_KIND_APPLICATION:
        return "application";
    default:
        return "unknown";
    }
}

CUpdateWizard::CUpdateWizard(CUpdateView& view) : m_view(view) {}

CUpdateWizard::~CUpdateWizard() = default;

// The wizard is itself the CUpdateConfiguration, so reading replaces its images, installer list
// and notes, and a missing file leaves all of them empty.
bool CUpdateWizard::ReadConfiguration(const char* fileName) {
    return ReadUpdateConfiguration(fileName, *this);
}

// Only a relative path that does not exist from the working folder is tried in the second folder.
// With second folder "/cfg", "img/a.rv" missing here but present as "/cfg/img/a.rv" gives the
// latter; when neither exists, the path comes back as configured.
std::string CUpdateWizard::ResolvePath(const std::string& path) const {
    if (m_strSecondFolder.empty() || path.empty())
        return path;
    std::error_code error;
    const std::filesystem::path given(path);
    if (!given.is_relative() || std::filesystem::exists(given, error))
        return path;
    const std::filesystem::path second = std::filesystem::path(m_strSecondFolder) / given;
    return std::filesystem::exists(second, error) ? second.string() : path;
}

// Only images whose path changes are rebuilt, keeping their tag; empty slots stay empty.
void CUpdateWizard::ResolveImagePaths() {
    for (auto& image : m_pImages) {
        if (!image)
            continue;
        const std::string path = ResolvePath(image->GetPath());
        if (path != image->GetPath())
            image = std::make_unique<CVelaRvFirmware>(path.c_str(), image->GetTag());
    }
}

bool CUpdateWizard::OpenDevice(std::uint8_t port) {
    // Closing first lets Retry reopen a device that was open before.
    m_oDevice.Close();
    // The object outlives a removal; a device plugged in again is a new one.
    m_oDevice.ClearRemoved();
    return m_oDevice.Open(CUsbDevice::kTypeMaskUpdateTool, port);
}

void CUpdateWizard::DestroyImages() {
    for (auto& image : m_pImages)
        image.reset();
}

// Returns 4 only when ReadDeviceInfo gave 1 and the firmware version is 0x0200 or higher, after
// reading every slot's block; any other state is passed on unchanged with all slots left unknown.
int CUpdateWizard::ReadDeviceState() {
    for (CSlotVersion& slot : m_aSlots)
        slot = CSlotVersion{};
    int state = m_oDevice.ReadDeviceInfo(false);
    // The blocks are read here rather than by ReadDeviceInfo(true), which keeps a slot's old
    // value when its block does not come.
    if (state == 1 && m_oDevice.GetFirmwareVersion() >= 0x0200) {
        for (int index = 0; index < CRVDevice::kSlotCount; ++index) {
            // Waits INFO_BLOCK_PAUSE_MS before every block after the first.
            if (index > 0)
                os::Sleep(INFO_BLOCK_PAUSE_MS);
            if (m_oDevice.GetInfoBlock(static_cast<std::uint8_t>(index)))
                m_aSlots[index] = {true, m_oDevice.GetSlotCode(index),
                                   m_oDevice.GetSlotName(index)};
        }
        state = 4;
        TracePrintf("Installed firmware");
        static const char* const kLabels[] = {"Bootloader ", "Installer  ", "Application"};
        for (int index = 0; index < CRVDevice::kSlotCount; ++index) {
            const CSlotVersion& slot = m_aSlots[index];
            // Unread slots are traced as such; read slots with code 0 are not traced at all.
            if (!slot.bKnown)
                TracePrintf("!!! %s information block not read", kLabels[index]);
            else if (slot.wCode != 0)
                TracePrintf("%s (%04X) '%s'", kLabels[index], slot.wCode, slot.strName.c_str());
        }
    }
    return state;
}

std::string CUpdateWizard::InstalledTitle() const {
    return m_strProduct + " : " + m_oDevice.GetSerialText();
}

// For a state other than 4 only the firmware version is shown, high byte before low: 0x0105 gives
// "B: 01.05". For state 4 the bootloader line is always there; the installer and application lines
// are left out when their slot was read but holds code 0 or 0xFFFF, and an unread slot shows
// UNKNOWN_VERSION.
std::string CUpdateWizard::InstalledText(int state) const {
    char line[64];
    if (state != 4) {
        const unsigned version = m_oDevice.GetFirmwareVersion();
        std::snprintf(line, sizeof line, "B: %02d.%02d", static_cast<int>(version >> 8),
                      static_cast<int>(version & 0xFF));
        return line;
    }
    auto name = [this](int slot) { return IsSlotKnown(slot) ? SlotName(slot) : UNKNOWN_VERSION; };
    std::string text = std::string("B: ") + name(FW_KIND_BOOTLOADER);
    for (int slot : {FW_KIND_INSTALLER, FW_KIND_APPLICATION}) {
        if (IsSlotKnown(slot) && !IsSlotValid(slot))
            continue;
        std::snprintf(line, sizeof line, "\r\n%c: %s", slot == FW_KIND_INSTALLER ? 'I' : 'A',
                      name(slot));
        text += line;
    }
    return text;
}

// With state 4, every slot must have been read; any other state above 0 counts as known.
bool CUpdateWizard::VersionsKnown(int state) const {
    if (state == 4) {
        for (const CSlotVersion& slot : m_aSlots)
            if (!slot.bKnown)
                return false;
    }
    return state > 0;
}

bool CUpdateWizard::IsSlotKnown(int slot) const {
    return slot >= 0 && slot < CRVDevice::kSlotCount && m_aSlots[slot].bKnown;
}

// Code 0 and code 0xFFFF both count as invalid, as does an unread slot.
bool CUpdateWizard::IsSlotValid(int slot) const {
    return IsSlotKnown(slot) && m_aSlots[slot].wCode != 0 && m_aSlots[slot].wCode != 0xFFFF;
}

const char* CUpdateWizard::SlotName(int slot) const {
    return IsSlotKnown(slot) ? m_aSlots[slot].strName.c_str() : "";
}

// The installed installer's name is compared as text with strcmp against
// INTERNAL_INSTALLER_VERSION; an equal name counts.
bool CUpdateWizard::HasInternalInstaller() const {
    return IsSlotValid(FW_KIND_INSTALLER) &&
           std::strcmp(SlotName(FW_KIND_INSTALLER), INTERNAL_INSTALLER_VERSION) >= 0;
}

// Rebuilds m_schedule and m_unlisted and returns the numbered text, one line per image such as "1)
// A -> name". An unreadable image goes to m_unlisted but stays in m_pImages, so FlashAll tries it
// again and marks it Ignored.
std::string CUpdateWizard::BuildSchedule() {
    std::string schedule;
    char counter = '1';
    m_schedule.clear();
    m_unlisted.clear();
    for (std::size_t slot = 0; slot < UPDATE_IMAGE_SLOTS; ++slot) {
        CVelaRvFirmware* image = m_pImages[slot].get();
        if (image == nullptr)
            continue;
        const int version = image->ReadVersion();
        if (version == 0 || version == -1) {
            TracePrintf("image '%s' not listed: %s", image->GetPath(),
                        version == -1 ? "the file cannot be opened"
                                      : "no version line could be read from it");
            CImageResult unlisted;
            unlisted.nSlot = static_cast<int>(slot);
            unlisted.strPath = image->GetPath();
            unlisted.eOutcome = CImageResult::Unlisted;
            unlisted.strError = UnreadableReason(version);
            m_unlisted.push_back(unlisted);
            image->Close();
            continue;
        }
        const int kind = image->GetKind();
        // Empty for an unread slot, and strcmp of an empty name against a non-empty one is
        // negative, so such images are always scheduled.
        const char* installed = SlotName(kind);
        // A bootloader at or above BOOTLOADER_ALWAYS_VERSION is scheduled whatever the device has;
        // any other image is dropped only when the installed name compares greater, so an equal
        // one is flashed again.
        if (kind == FW_KIND_BOOTLOADER &&
            std::strcmp(image->GetName(), BOOTLOADER_ALWAYS_VERSION) >= 0) {
            m_view.AppendInfo("\r\nFlash Bootloader.");
        } else if (std::strcmp(installed, image->GetName()) > 0) {
            // The device has a newer one: not offered again in this run.
            m_pImages[slot].reset();
            continue;
        }
        schedule += counter;
        schedule += ") ";
        schedule += kSchedulePrefix[kind];
        schedule += image->GetName();
        schedule += "\r\n";
        ++counter;
        m_schedule.push_back({static_cast<int>(slot), kind, image->GetName(), image->GetPath()});
        image->Close();
    }
    return schedule;
}

// Failed results are not listed here: FlashAll stops at the first failure, and the dialog shows
// that error on its own.
std::vector<std::string> CUpdateWizard::LeftOut() const {
    std::vector<std::string> lines;
    for (const CImageResult& unlisted : m_unlisted)
        lines.push_back(unlisted.strPath + ": " + unlisted.strError);
    for (const CImageResult& result : m_results) {
        if (result.eOutcome != CImageResult::Ignored)
            continue;
        // An image the schedule could not read and the flash then ignored is named once.
        bool named = false;
        for (const CImageResult& unlisted : m_unlisted)
            named = named || unlisted.nSlot == result.nSlot;
        if (!named)
            lines.push_back(result.strPath + ": " + result.strError);
    }
    return lines;
}

std::string CUpdateWizard::ExternalInstallerName(char tag) const {
    const char key[4] = {':', tag, ':', '\0'};
    const std::size_t at = m_strInstallers.find(key, 0, 3);
    if (at == std::string::npos)
        return {};
    const std::size_t from = at + 3;
    const std::size_t end = m_strInstallers.find(':', from);
    return m_strInstallers.substr(from, end == std::string::npos ? end : end - from);
}

// Returns false without touching the device when the tag has no installer; the name goes through
// ResolvePath like the image paths do.
bool CUpdateWizard::DownloadExternalInstaller(char tag) {
    TracePrintf("+++++ start firmware download");
    const std::string name = ExternalInstallerName(tag);
    if (name.empty()) {
        TracePrintf("----- no external installer for this stage defined");
        return false;
    }
    const std::string path = ResolvePath(name);
    const bool loaded = m_oDevice.DownloadH86(path.c_str());
    if (loaded)
        TracePrintf("----- firmware download finished");
    else
        TracePrintf("----- firmware download failed: %s", m_oDevice.GetLastErrorText());
    TraceFlush();
    return loaded;
}

// Records one result for each image present, then walks the images in slot order and returns false
// at the first failure, which leaves later results as they were created. An unreadable image is
// marked Ignored and the run goes on, so true means that no image failed, not that every image was
// flashed.
bool CUpdateWizard::FlashAll() {
    m_results.clear();
    for (std::size_t slot = 0; slot < UPDATE_IMAGE_SLOTS; ++slot) {
        if (m_pImages[slot]) {
            CImageResult result;
            result.nSlot = static_cast<int>(slot);
            result.strPath = m_pImages[slot]->GetPath();
            m_results.push_back(result);
        }
    }
    auto fail = [](CImageResult& result, std::string text) {
        result.eOutcome = CImageResult::Failed;
        result.strError = std::move(text);
        return false;
    };

    // How to name the installer that a device without a usable one of its own needs.
    auto needed = [](char tag) {
        return std::string("an external installer is needed: name one in the update "
                           "configuration as :") +
               tag + ":FILE.h86";
    };
    // Set once the device's own installer did not start: the following images go through the
    // external one too, until an installer image has been flashed.
    bool internalFailed = false;
    std::size_t index = 0;
    for (std::size_t slot = 0; slot < UPDATE_IMAGE_SLOTS; ++slot) {
        CVelaRvFirmware* image = m_pImages[slot].get();
        if (image == nullptr)
            continue;
        // The results were created in the same slot order, skipping the same empty slots, so index
        // stays in step with slot.
        CImageResult& result = m_results[index++];
        if (m_view.StopRequested())
            return fail(result, "interrupted");

        // Once internalFailed is set, the external installer is used even when the device offers
        // an internal one.
        const bool internal = UsesInternalInstaller() && !internalFailed;
        if (internal) {
            m_view.AppendInfo("\r\n- start internal installer");
        } else if (m_strInstallers.empty()) {
            m_view.AppendInfo(
                "\r\n- no external installer defined and no internal installer available");
            return fail(result, "no external installer defined and no internal installer "
                                "available; " +
                                    needed(image->GetTag()));
        } else {
            m_view.AppendInfo("\r\n- download external installer");
            // A failed download reports the device's own error text or, when the device has none,
            // the hint on how to name an installer for this tag.
            if (!DownloadExternalInstaller(image->GetTag())) {
                const std::string why = *m_oDevice.GetLastErrorText() != '\0'
                                            ? std::string(m_oDevice.GetLastErrorText())
                                            : "no installer for tag " +
                                                  std::string(1, image->GetTag()) + "; " +
                                                  needed(image->GetTag());
                m_view.AppendInfo(("\r\n\tError: " + why).c_str());
                return fail(result, "external installer not loaded: " + why);
            }
            os::Sleep(EXTERNAL_INSTALLER_PAUSE_MS);
        }

        const int version = image->ReadVersion();
        if (version == 0 || version == -1) {
            TracePrintf("ignore update of file '%s' because open failed", image->GetPath());
            m_view.AppendInfo("\r\n- ignore file ");
            m_view.AppendInfo(image->GetPath());
            result.eOutcome = CImageResult::Ignored;
            result.strError = UnreadableReason(version);
        } else {
            result.nKind = image->GetKind();
            result.strName = image->GetName();
            bool stopped = false;
            auto flash = [&] {
                m_view.AppendInfo("\r\n- flash ");
                m_view.AppendInfo(image->GetPath());
                m_view.AppendInfo(" ... ");
                m_view.FlashStarting(*image, FlashBlockCount(image->GetPath()));
                // Runs for each flashed block: it reports progress and, on a stop request, closes
                // the port once.
                m_oDevice.SetFlashBlockHandler([this, &stopped](std::uint32_t blocks) {
                    m_view.FlashProgress(blocks);
                    // Closing the port ends FlashImage before its next block goes out.
                    if (!stopped && m_view.StopRequested()) {
                        stopped = true;
                        m_oDevice.Close();
                    }
                });
                const int flashed = m_oDevice.FlashImage(*image);
                // Cleared so that the handler, which captures the local stopped flag, is not
                // called after this lambda returns.
                m_oDevice.SetFlashBlockHandler({});
                return flashed;
            };
            int flashed = flash();
            // The device's own installer did not start: a flash of it that was cut off leaves
            // its version block with half an image. The external installer still works.
            if (flashed == 0 && internal && image->IsOpen() && m_oDevice.IsUsable()) {
                const std::string name = ExternalInstallerName(image->GetTag());
                if (name.empty()) {
                    const std::string why =
                        "the device's installer did not start; " + needed(image->GetTag());
                    m_view.AppendInfo(("\r\n\tError: " + why).c_str());
                    return fail(result, why);
                }
                TracePrintf("!!! internal installer did not start: external installer '%s'",
                            name.c_str());
                m_view.AppendInfo(("\r\n- the device's installer did not start; loading the "
                                   "external installer " +
                                   name)
                                      .c_str());
                internalFailed = true;
                if (!DownloadExternalInstaller(image->GetTag())) {
                    const std::string why =
                        std::string("external installer not loaded: ") +
                        (*m_oDevice.GetLastErrorText() != '\0' ? m_oDevice.GetLastErrorText()
                                                               : "no answer");
                    m_view.AppendInfo(("\r\n\tError: " + why).c_str());
                    return fail(result, why);
                }
                os::Sleep(EXTERNAL_INSTALLER_PAUSE_MS);
                flashed = flash();
            }
            if (flashed != 1) {
                // The error text comes from the stop request, then from the device, and otherwise
                // from whether the image file is still open.
                const char* text = stopped ? "interrupted" : m_oDevice.GetLastErrorText();
                const std::string error = *text != '\0'     ? text
                                          : image->IsOpen() ? "installer not started"
                                                            : "image file not open";
                m_view.AppendInfo("\r\n\tError: ");
                m_view.AppendInfo(error.c_str());
                return fail(result, error);
            }
            m_view.AppendInfo("OK");
            result.eOutcome = CImageResult::Flashed;
            // A sound installer is in flash again.
            if (result.nKind == FW_KIND_INSTALLER)
                internalFailed = false;
        }
        // The reset and pause follow every image, flashed or ignored, before the next image's
        // installer is started.
        m_oDevice.Reset();
        os::Sleep(IMAGE_PAUSE_MS);
    }
    return true;
}

// Returns 0 when the file cannot be opened or its header does not parse. Otherwise it counts one
// block plus the image bytes after the header offset in payload-sized blocks, rounded up: with a
// payload maximum of 256 bytes, 1000 image bytes give 1 + 4 = 5.
std::uint32_t CUpdateWizard::FlashBlockCount(const char* path) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr)
        return 0;
    std::uint8_t head[CVelaRvFirmware::HEADER_BYTES];
    const std::size_t got = std::fread(head, 1, sizeof head, file);
    std::fseek(file, 0, SEEK_END);
    const long size = std::ftell(file);
    std::fclose(file);
    ImageHeader header;
    if (size < 0 || !ParseImageHeader(head, got, CVelaRvFirmware::NAME_CHARS, header))
        return 0;
    const std::size_t bytes = static_cast<std::size_t>(size) - header.nImageOffset;
    return static_cast<std::uint32_t>(1 + (bytes + rvframe::kFlashPayloadMax - 1) /
                                              rvframe::kFlashPayloadMax);
}
