// CComm::StartCommunication: brings a device up to the PassThru runtime firmware of the
// configured file, opens the connection's port, registers its event and puts up its icon.
#include "comm.h"

#include "os/time.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Ties a device id to its model name, which goes into tips, balloons and the hardware/software
// record. It also carries a title string id.
struct ModelEntry {
    std::uint32_t deviceId;
    const char* name;
    std::uint16_t titleString;
};

// A device id missing from this table stops the start at the model lookup with ERR_DEVICE.
constexpr ModelEntry kModels[] = {
    {9, "Vela RV", IDS_ERROR_TITLE_VELA},      {10, "KDR BOX TN", IDS_ERROR_TITLE_RURODE},
    {12, "Vela RV IP", IDS_ERROR_TITLE_VELA},  {14, "Brisa Vela", IDS_ERROR_TITLE_VELA},
    {15, "KDR BOX 2", IDS_ERROR_TITLE_RURODE},
};

// Written at offset 38 of the hardware/software record (at most 15 characters).
constexpr const char* kMakerName = "Norda Velmar";
// Compared over 6 bytes, so the terminating zero is compared too. A bootloader named "02.08"
// compares lower and is refused; "02.09" and above pass.
constexpr const char* kLowestBootloader = "02.09";
// Upper bound on the polls for the bootloader info block after the reset into the bootloader.
// There is no delay between polls beyond the 50 ms before the first.
constexpr int kBootloaderAttempts = 200;
constexpr std::size_t kInfoBufferSize = 128;
constexpr std::size_t kMessageBufferSize = 1024;
constexpr std::size_t kAnswerBufferSize = 128;
// When the first answer byte has this value, the short layout is used: code at bytes 18-19 and
// version bytes at 20-21. Otherwise the long layout is used: code at 60-61 and version text at 15.
constexpr std::uint8_t kShortForm = 22;

// Little-endian 16-bit read. For example, bytes {0x34, 0x12} give 0x1234.
std::uint16_t Word(const std::uint8_t* bytes) {
    return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

// An event handle as the registration codes take it: 4 bytes when the value fits.
std::uint32_t HandleInput(os::NativeHandle handle,
                          std::uint8_t (&input)[sizeof(os::NativeHandle)]) {
    // The full native handle is copied, so the buffer is right for either length returned below.
    std::memcpy(input, &handle, sizeof handle);
    const auto value = static_cast<std::uint64_t>(handle);
    // For example, handle value 0x1A4 gives length 4. A value above 0xFFFFFFFF gives the native
    // size. DecodeEventHandleInput accepts exactly these two lengths.
    return value <= 0xFFFFFFFFu ? 4u : static_cast<std::uint32_t>(sizeof handle);
}

} // namespace

void CComm::StartCommunication() {
    // m_lock is held for the whole run. That covers the repeated run under id 12 and the 10 s
    // balloon waits, so other callers that take m_lock wait for the device to be fully up or for
    // the raise.
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    StartCommunicationRun();
}

void CComm::FailureBalloon(const std::string& modelName, const std::string& text) {
    // A fresh notifier replaces any earlier one through ResetNotifier before it is created.
    auto notifier = std::make_shared<CTrayNotify>(Deliverable::PassThru);
    ResetNotifier(notifier);
    notifier->Create();
    {
        std::lock_guard<std::mutex> callGuard(m_notifyCallLock);
        notifier->SetIcon(IDI_TRAY);
        notifier->SetTip(FormatText("Norda Velmar GmbH - %s", modelName.c_str()).c_str());
        notifier->SetBalloon(text.c_str(), "Vela RV", 3, 10000);
        notifier->Show(2);
    }
    // Waits as long as the balloon's 10000 ms timeout, so the icon is still there while the
    // balloon shows. The caller only raises after this wait.
    os::Sleep(10000);
    // Deleted without taking the icon away first.
    ResetNotifier(nullptr);
    notifier.reset();
}

void CComm::StartCommunicationRun() {
    // 1. Model.
    const std::uint32_t deviceId = GetDeviceId();
    const ModelEntry* model = nullptr;
    // There is no break, so the last matching entry wins. The ids in the table are distinct, so at
    // most one matches.
    for (const ModelEntry& entry : kModels)
        if (entry.deviceId == deviceId)
            model = &entry;
    if (model == nullptr)
        COMM_RAISE(ERR_DEVICE, "StartCommunication() --> unknown USB Device ID",
                   FormatText("USB Device ID = %d", static_cast<int>(deviceId)));
    const std::string modelName = model->name;

    // 2.-4. The firmware file's version.
    const std::string firmwarePath = GetFirmwarePath();
    std::uint8_t info[kInfoBufferSize] = {};
    char message[kMessageBufferSize] = {};
    // The start of the firmware file is read into the 128-byte buffer, and the version info block
    // is parsed out of it. Any failure here stops the start before the device is touched.
    if (!CRVFlash::GetBufFromBinFile(firmwarePath.c_str(), info, sizeof info, message,
                                     sizeof message))
        COMM_RAISE(ERR_FIRMWARE, "StartCommunication() --> get version info failed",
                   "m_oRVDev.GetBufFromBinFile() failed");
    FirmwareInfo fileBlock;
    if (!CRVFlash::GetInfoBlockFromBuf(info, sizeof info, fileBlock))
        COMM_RAISE(ERR_FIRMWARE, "StartCommunication() --> get version info failed",
                   "m_oRVDev.GetInfoBlockFromBuf() failed");
    CFWVersion fileVersion;
    fileVersion.Parse(fileBlock.szName);
    {
        std::lock_guard<std::mutex> settings(m_settingsLock);
        // Kept under m_settingsLock for GetFirmwareFileVersion, which can read it from another
        // thread.
        m_strFirmwareFileVersion = fileBlock.szName;
    }

    // 5. Device object.
    const std::string serial = GetSerial();
    // On a failed open the device object is closed before anything else. Under id 9 the stored id
    // becomes 12 and the whole run repeats. Under any other id the open failure raises ERR_DEVICE.
    if (!m_oRVDev.Open(deviceId, serial)) {
        m_oRVDev.Close();
        if (deviceId != 9)
            COMM_RAISE(ERR_DEVICE, "StartCommunication() --> Open() failed",
                       "m_oRVDev.Open() failed");
        PTrace("no VelaRV\n");
        PTrace("trying variant VelaRV-IP\n");
        {
            std::lock_guard<std::mutex> settings(m_settingsLock);
            m_nDeviceId = 12;
        }
        StartCommunicationRun();
        return;
    }

    // 6., 7. What runs.
    std::uint8_t answer[kAnswerBufferSize] = {};
    std::uint8_t kind = 0;
    if (!m_oRVDev.GetHwSwInfo(kind, answer))
        COMM_RAISE(ERR_FIRMWARE, "StartCommunication() --> get version info failed",
                   "m_oRVDev.GetHwSwInfo() failed");
    std::uint16_t runningCode = 0;
    // Zero-filled, so the 9 bytes copied in the long layout, or the 5-character snprintf text,
    // stay terminated.
    char runningText[16] = {};
    if (answer[0] == kShortForm) {
        runningCode = Word(answer + 18);
        // The short layout keeps the version as two bytes, major at 21 and minor at 20. For
        // example, byte 21 = 2 and byte 20 = 9 give "02.09".
        std::snprintf(runningText, sizeof runningText, "%02u.%02u", unsigned{answer[21]},
                      unsigned{answer[20]});
    } else {
        runningCode = Word(answer + 60);
        std::memcpy(runningText, answer + 15, 9);
    }
    CFWVersion runningVersion;
    runningVersion.Parse(runningText);

    // 8. Decide.
    bool install = false;
    bool start = false;
    // PassThru already runs, so it is reinstalled and restarted only when its version differs from
    // the file's. An equal version leaves the device running as it is.
    if (runningCode == FWCODE_PASSTHRU) {
        install = start = fileVersion.IsDifferent(runningVersion) != 0;
    } else {
        // Any other running firmware is left for the bootloader. The bootloader's and the flash
        // application's info blocks then decide.
        m_oRVDev.ResetToBootloader();
        os::Sleep(50);

        std::uint8_t block[kInfoBufferSize] = {};
        bool got = false;
        int attempts = 0;
        while (!got && attempts < kBootloaderAttempts) {
            got = m_oRVDev.GetInfoBlock(RVD_BOOTLOADER, block);
            ++attempts;
        }
        PTrace("GetInfoBlock(RVD_BOOTLOADER, ...)  returned  %d  (interation %d)\n", got ? 1 : 0,
               attempts);
        if (!got)
            COMM_RAISE(ERR_FIRMWARE, "StartCommunication() --> get version info failed",
                       "m_oRVDev.GetInfoBlock(RVD_BOOTLOADER, pBuffInfoBlock) failed");
        FirmwareInfo bootloader;
        if (!CRVFlash::GetInfoBlockFromFlashBuf(block, sizeof block, bootloader))
            COMM_RAISE(ERR_FIRMWARE, "StartCommunication() --> get version info failed",
                       "m_oRVDev.GetInfoBlockFromFlashBuf() failed");
        // Only a block whose code says bootloader is checked against the lowest version.
        // FailureBalloon waits 10 s before the raise that follows.
        if (bootloader.wCode == FWCODE_BOOTLOADER &&
            std::memcmp(bootloader.szName, kLowestBootloader, 6) < 0) {
            FailureBalloon(modelName, "Please update Bootloader!");
            COMM_RAISE(ERR_FIRMWARE, "StartCommunication() --> Please update Bootloader!",
                       "Please update Bootloader!");
        }

        // Cleared so that nothing from the bootloader block remains in the buffer read for the
        // application block.
        std::memset(block, 0, sizeof block);
        if (!m_oRVDev.GetInfoBlock(RVD_APP, block))
            COMM_RAISE(ERR_FIRMWARE, "StartCommunication() --> get version info failed",
                       "m_oRVDev.GetInfoBlock(RVD_APP, pBuffInfoBlock) failed");
        FirmwareInfo application;
        if (!CRVFlash::GetInfoBlockFromFlashBuf(block, sizeof block, application))
            COMM_RAISE(ERR_FIRMWARE, "StartCommunication() --> get version info failed",
                       "m_oRVDev.GetInfoBlockFromBuf() failed");
        CFWVersion flashVersion;
        flashVersion.Parse(application.szName);
        // The device now sits in the bootloader, so it must be started either way. An install is
        // needed when the flash holds no PassThru application or a different version of it.
        install = application.wCode != FWCODE_PASSTHRU || fileVersion.IsDifferent(flashVersion);
        start = true;
    }
    // A configured reload forces install and start even when versions match.
    if (IsReloadFirmware())
        install = start = true;

    // 9. Install.
    if (install) {
        // The device is reset into the bootloader again before installing, whichever branch
        // decided. The 100 ms pause comes before InstallFirmware.
        m_oRVDev.ResetToBootloader();
        os::Sleep(100);
        // The buffer is reused for InstallFirmware's error text. It is cleared so no text from the
        // file read remains.
        std::memset(message, 0, sizeof message);
        if (m_oRVDev.InstallFirmware(firmwarePath.c_str(), message, sizeof message,
                                     FW_KIND_APPLICATION) != 0)
            COMM_RAISE(ERR_FIRMWARE, "Install firmware failed ", message);
    }

    // 10. Start.
    if (start) {
        // RestartFirmware is tried only after an install. When it fails, a non-empty error text
        // from the device becomes both the balloon text and the raise detail. Otherwise the raise
        // carries an empty detail and no balloon is shown.
        if (install && !m_oRVDev.RestartFirmware()) {
            char text[256] = {};
            std::string detail;
            if (m_oRVDev.GetErrorText(text, sizeof text) && text[0] != '\0') {
                detail = text;
                FailureBalloon(modelName, detail);
            }
            COMM_RAISE(ERR_FIRMWARE, "StartCommunication() --> start firmware from flash failed",
                       detail);
        }
        // Reached after a successful restart and also when start was set without an install.
        m_oRVDev.StartFirmwareFromFlash();
    }

    // 11. Check.
    std::memset(answer, 0, sizeof answer);
    if (!m_oRVDev.GetHwSwInfo(kind, answer))
        COMM_RAISE(ERR_FIRMWARE, "StartCommunication() --> get version info failed",
                   "m_oRVDev.GetHwSwInfo() failed");
    std::uint16_t checkedCode = 0;
    // The long layout's record starts at answer byte 2. So record offset 58 here is answer offset
    // 60, the same code read before the install.
    if (answer[0] != kShortForm) {
        std::lock_guard<std::mutex> settings(m_settingsLock);
        std::memcpy(m_abHwSwInfo, answer + 2, HWSWINFO_SIZE);
        // 16 zero bytes with at most 15 name bytes keep the model name terminated. For example, a
        // 10-character name leaves 6 zeros.
        std::memset(m_abHwSwInfo + 22, 0, 16);
        std::memcpy(m_abHwSwInfo + 22, modelName.c_str(),
                    std::min<std::size_t>(modelName.size(), 15));
        // The same 16-byte field rule holds at offset 38. The maker text is shorter than 16 bytes,
        // so it stays terminated.
        std::memset(m_abHwSwInfo + 38, 0, 16);
        std::memcpy(m_abHwSwInfo + 38, kMakerName, std::strlen(kMakerName));
        checkedCode = Word(m_abHwSwInfo + 58);
    } else {
        // The short form stores no record; its own code tells what runs now.
        checkedCode = Word(answer + 18);
    }
    // Whatever was decided above, the start fails unless the firmware now reporting is PassThru.
    if (checkedCode != FWCODE_PASSTHRU)
        COMM_RAISE(ERR_FIRMWARE, "Firmware Code invalid!",
                   FormatText("Wrong Firmware Code 0x%04X", unsigned{checkedCode}));

    // 12. The device object's part is done.
    m_oRVDev.Close();

    // 13. Port.
    // The run's own device id: a registry re-read on another thread (GetFirmwareFileVersion)
    // must not make the port open another product than the one brought up.
    const std::uint32_t currentId = deviceId;
    // Generation 2 is tried first, then generation 1. m_nDriverGeneration and the opener's GUID
    // keep the one in use. RegisterEvent picks its control code from the generation, and
    // SetUpNotifier watches that GUID.
    m_oPortOpener.SetGuid(os::kGuidInterfaceGen2);
    m_nDriverGeneration = 2;
    std::unique_ptr<os::DevicePort> opened =
        m_oPortOpener.OpenByIdAndSerial(currentId, serial.c_str(), os::kFileFlagWriteThrough);
    if (!opened) {
        m_oPortOpener.SetGuid(os::kGuidInterfaceGen1);
        m_nDriverGeneration = 1;
        opened =
            m_oPortOpener.OpenByIdAndSerial(currentId, serial.c_str(), os::kFileFlagWriteThrough);
    }
    if (!opened)
        COMM_RAISE(ERR_DEVICE, "StartCommunication() --> CreateFile() failed",
                   "m_hPort = CreateFile() failed");
    // Shared so m_hPort and this run's port refer to one open port. It is published under
    // m_portLock before the event is registered on it.
    std::shared_ptr<os::DevicePort> port(std::move(opened));
    {
        std::lock_guard<std::mutex> portGuard(m_portLock);
        m_hPort = port;
    }

    // 14. Event.
    RegisterEvent(*port);

    // 15.
    PTrace("CComm::StartCommunication() : Firmware has started!\n");

    // 16. Notifier.
    SetUpNotifier(modelName, deviceId);

    // 17.
    m_bStarted.store(1);
}

void CComm::RegisterEvent(os::DevicePort& port) {
    std::uint8_t input[sizeof(os::NativeHandle)] = {};
    std::uint32_t length = 0;
    {
        std::lock_guard<std::mutex> settings(m_settingsLock);
        // When no event object exists, kNoHandle is sent in the 4-byte form.
        length = HandleInput(m_pEvent ? m_pEvent->Handle() : os::kNoHandle, input);
    }
    std::uint32_t returned = 0;
    const std::uint32_t code =
        m_nDriverGeneration == 2 ? os::kIoctlRegisterDataEvent : os::kIoctlRegisterDataEventGen1;
    const std::uint32_t error = port.IoControl(code, input, length, nullptr, 0, &returned);
    // Only kErrorInvalidFunction leads to the named-event path. Success and every other error
    // return with the current event kept.
    if (error != os::kErrorInvalidFunction)
        return;
    std::unique_ptr<os::NamedEvent> named = m_oPortOpener.OpenDeviceEvent();
    std::lock_guard<std::mutex> settings(m_settingsLock);
    // In the named-event case, the event passed above is dropped and the event opened from the
    // port opener is kept in its place.
    m_pEvent.reset();
    m_pNamedEvent = std::move(named);
}

void CComm::SetUpNotifier(const std::string& modelName, std::uint32_t deviceId) {
    auto notifier = std::make_shared<CTrayNotify>(Deliverable::PassThru);
    ResetNotifier(notifier);
    // If creation fails, nothing is shown, but the notifier has already replaced the earlier one
    // through ResetNotifier.
    if (!notifier->Create())
        return;
    const std::uint16_t titleString =
        deviceId == 10 || deviceId == 15 ? IDS_ERROR_TITLE_RURODE : IDS_ERROR_TITLE_VELA;
    const std::string title = LoadResString(titleString);

    std::string serialText = GetSerial();
    // A serial of all zeros is asked of the open port. The generation 2 code is tried first, then
    // the generation 1 code. With no port, or both codes failing, the number is 0 and the text
    // stays "000000".
    if (serialText == "000000") {
        std::uint32_t number = 0;
        std::uint32_t returned = 0;
        std::shared_ptr<os::DevicePort> port = PortRef();
        if (port && port->IoControl(os::kIoctlGetSerial, nullptr, 0, &number, sizeof number,
                                    &returned) != os::kErrorSuccess) {
            number = 0;
            if (port->IoControl(os::kIoctlGetSerialGen1, &number, sizeof number, nullptr, 0,
                                &returned) != os::kErrorSuccess)
                number = 0;
        }
        // For example, number 4711 becomes "004711".
        serialText = FormatText("%06d", static_cast<int>(number));
    }

    std::string tip;
    std::string balloonTitle;
    if (serialText != "000000") {
        tip = FormatText("Norda Velmar GmbH - %s (SN %s)", modelName.c_str(), serialText.c_str());
        // String 5 carries one "%s" for the serial text.
        std::string serialPart = LoadResString(IDS_SERIAL_NUMBER);
        if (const std::size_t at = serialPart.find("%s"); at != std::string::npos)
            serialPart.replace(at, 2, serialText);
        // For example, serial "004711" gives the resource title, then "  -  ", then the serial
        // string with "%s" replaced by "004711".
        balloonTitle = title + "  -  " + serialPart;
    } else {
        tip = FormatText("Norda Velmar GmbH - %s", modelName.c_str());
        balloonTitle = title;
    }
    {
        std::lock_guard<std::mutex> callGuard(m_notifyCallLock);
        notifier->SetIcon(IDI_TRAY);
        notifier->SetTip(tip.c_str());
        notifier->SetBalloon(LoadResString(IDS_DEVICE_REMOVED).c_str(), balloonTitle.c_str(), 3,
                             10000);
        notifier->Show(1);
    }
    // The device callback is tied to the interface GUID chosen when the port opened.
    notifier->SetDeviceCallback(&m_oPortOpener.GetGuid(), OnDeviceChange);
}
