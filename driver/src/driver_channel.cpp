#include "driver_channel.h"

#include "driver.h"

#include "devlink/trace.h"
#include "os/module.h"
#include "os/registry.h"
#include "os/time.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

namespace {

constexpr const char* kFirmwareKeyFormat =
    "SOFTWARE\\Norda VELMAR GmbH\\Tarnic\\Interfaces\\TNN4%s";
constexpr const char* kFamilyCode = "VMRV";
constexpr std::uint8_t kChannelStop[4] = {0x04, 0x03, 0x0A, 0x00};
constexpr std::uint32_t kSettleMs = 100;
constexpr std::uint32_t kStopRecordMs = 5;
// How long an open waits for a receive thread of the last session that had to be left behind.
constexpr std::uint32_t kRetiredThreadWaitMs = 2000;

// A text of at most `max` characters from a record, ending at its first zero.
std::string RecordText(const std::uint8_t* text, std::size_t max) {
    std::size_t length = 0;
    while (length < max && text[length] != 0)
        ++length;
    return std::string(reinterpret_cast<const char*>(text), length);
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The firmware file in `homeDir`. File names are matched without regard to case, as the
// registry and the open record name them in either case and some file systems tell them
// apart.
std::string FirmwarePath(const std::string& homeDir, const std::string& name) {
    const std::string exact = homeDir + name;
    std::error_code error;
    if (name.empty() || std::filesystem::exists(exact, error))
        return exact;
    const std::filesystem::path directory = homeDir.empty() ? "." : homeDir;
    const std::string wanted = Lower(name);
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
        const std::string candidate = it->path().filename().string();
        if (Lower(candidate) == wanted)
            return homeDir + candidate;
    }
    return exact;
}

// A special file name must name a file in the home directory itself.
bool IsPlainFileName(const std::string& name) {
    return name.find_first_of("/\\:") == std::string::npos && name.find("..") == std::string::npos;
}

} // namespace

CDriverChannel::CDriverChannel(CDriver& driver) : m_driver(driver) {
    m_oRVDev.SetRemovedHandler([this] { OnDeviceRemoved(); });
    m_oRVDev.SetStartReportHandler([this](const char* text) { m_driver.PostOpenResult(text); });
    m_driver.RxChannel().SetTipHandler(CRxChannel::TipToNotifier(m_oNotify, m_notifyLock));
}

bool CDriverChannel::DriverOpen(const std::uint8_t* record) {
    const std::optional<os::RegistryKey> key = os::RegistryKey::OpenLocalMachine(kRegistryKey);
    if (!key)
        return false;
    const std::optional<std::string> dll = key->ReadString("Dll");
    if (!dll || dll->size() > kDllValueChars)
        return false;

    // The home directory holds the trace and the firmware files.
    const std::size_t separator = dll->find_last_of("/\\");
    if (separator != std::string::npos) {
        m_strDllName = dll->substr(separator + 1);
        m_strHomeDir = dll->substr(0, separator + 1);
    }

    TraceOpen(m_strHomeDir.c_str(), "DebugLog.txt");
    TraceRaw("%s -- %s\n", m_strDllName.c_str(), os::ModuleBuildDate().c_str());
    TraceLine("+++++ DriverOpen", true);

    char text[kResultTextSize] = {};
    bool success = false;
    int hwSwResult = -1;
    std::uint16_t code = 0;
    std::uint16_t version = 0;
    // When no file can be chosen, the reason is the open result.
    // A receive thread of the last session that did not end still holds the device object.
    const bool deviceFree = m_driver.RxChannel().AwaitRetiredThread(kRetiredThreadWaitMs);
    if (!deviceFree)
        std::snprintf(text, sizeof text, "%s", "ReceiveThread is already active !");
    if (deviceFree && SelectFirmwareName(m_szFirmwareName, record + 4, record + 13, text)) {
        m_driver.SetDeviceIndex(record[3]);
        m_oRVDev.ClearRemoved();
        m_oRVDev.ClosePort();

        TraceText("HomeDir: ", m_strHomeDir.c_str());
        if (OpenDevice(DeviceFlag(m_strHomeDir))) {
            // Without completion events no transfer could wait for its end.
            if (!m_oRVDev.CreateEvents())
                std::snprintf(text, sizeof text, "%s", "Access to board is not possible");
            else
                hwSwResult = m_oRVDev.GetHwSwInfo(code, version);
            switch (hwSwResult) {
            case -1:
                break;
            case 0:
                success = true;
                break;
            case 4:
                std::snprintf(text, sizeof text,
                              "Bootloader version %u.%02u found! At least version 2.09 is needed!",
                              static_cast<unsigned>(version >> 8),
                              static_cast<unsigned>(version & 0xFF));
                break;
            default:
                success = DownloadFirmware(text);
                break;
            }
            if (success)
                m_driver.RxChannel().StartReceiveThread(m_oRVDev, text, sizeof text);
            else
                TransferExit();
        } else {
            std::snprintf(text, sizeof text, "%s", "open failed, no VMRV device attached !?");
            TransferExit();
        }

        TraceFlush();
        if (hwSwResult == 4)
            ShowOldBootloaderBalloon(version);
    }

    if (!success)
        m_driver.DriverClose();
    m_driver.PostOpenResult(text);
    return success;
}

bool CDriverChannel::DownloadFirmware(char* text) {
    TraceLine("+++++ Firmware Download");
    TraceSuspend();
    char error[kResultTextSize] = {};
    if (m_szFirmwareName[0] == '\0') {
        // "NO_FW": the home directory itself is no image (where a directory can be read as a
        // file, it would load nothing and start nothing).
        const char* separator =
            m_strHomeDir.empty() ? "" : m_strHomeDir.c_str() + m_strHomeDir.size() - 1;
        std::snprintf(error, sizeof error, "Error opening %s !", separator);
    } else {
        const std::string path = FirmwarePath(m_strHomeDir, m_szFirmwareName);
        m_oRVDev.DownloadH86(path.c_str(), error, sizeof error);
    }
    TraceResume();
    if (TraceIsOn()) {
        if (error[0] != '\0')
            TraceText(" ----- Firmware download error: ", error);
        const CAddressRange& range = m_oRVDev.DownloadedRange();
        TraceRaw("%010lu ----- Firmware downloaded address range: 0x%08x..0x%08x\n", TraceTick(),
                 static_cast<unsigned>(range.dwLowest), static_cast<unsigned>(range.dwHighest));
        TraceFlush();
    }
    if (error[0] != '\0') {
        std::snprintf(text, kResultTextSize, "%s", "Access to board is not possible");
        return false;
    }
    os::Sleep(kSettleMs);
    std::uint16_t code = 0;
    std::uint16_t version = 0;
    if (m_oRVDev.GetHwSwInfo(code, version) != 0) {
        std::snprintf(text, kResultTextSize, "%s",
                      "Firmware download o.k. - but it is not running");
        return false;
    }
    return true;
}

// The notifier went with the device; a new one carries the balloon, and the close that
// follows the failed open takes it away again.
void CDriverChannel::ShowOldBootloaderBalloon(std::uint16_t version) {
    char balloon[256];
    std::snprintf(balloon, sizeof balloon,
                  "You have to update Bootloader firmware.\n\nBootloader version %u.%02u "
                  "found!\nAt least version 2.09 is needed!\n\nPlease start the Booloader "
                  "Update Tool from your Windows Start Menu entry Norda Tarnic Vela RV",
                  static_cast<unsigned>(version >> 8), static_cast<unsigned>(version & 0xFF));
    {
        std::lock_guard lock(m_notifyLock);
        m_oNotify.Create();
        m_oNotify.SetIcon(kIconDriver);
        m_oNotify.SetTip("Vela RV");
        m_oNotify.SetBalloon(balloon, "Vela RV", kBalloonIconError, kBalloonMs);
        m_oNotify.Show(2);
    }
    os::Sleep(kBalloonPauseMs);
}

bool CDriverChannel::SelectFirmwareName(char* out, const std::uint8_t* shortName,
                                        const std::uint8_t* specialName, char* reason) {
    char keyPath[96];
    std::snprintf(keyPath, sizeof keyPath, kFirmwareKeyFormat, kFamilyCode);
    std::string registryName;
    if (const std::optional<os::RegistryKey> key = os::RegistryKey::OpenLocalMachine(keyPath)) {
        if (const std::optional<std::string> value = key->ReadString("ShortFirmwareName");
            value && value->size() <= kShortNameChars)
            registryName = *value;
    }
    const std::string recordName = RecordText(shortName, kShortNameChars);
    TraceRaw("%010lu FW name - from registry:'%s' - from DriverOpen:'%s'\n", TraceTick(),
             registryName.c_str(), recordName.c_str());

    const std::string name = registryName.empty() ? recordName : registryName;
    std::string file;
    if (name.empty()) {
        file = kDefaultFirmware;
    } else if (name == "NO_FW") {
        file.clear();
    } else if (name == "SPECIAL") {
        file = RecordText(specialName, kFirmwareNameChars);
        if (!IsPlainFileName(file)) {
            out[0] = '\0';
            TraceRaw("%010lu FW name:'%s' -> refused:'%s'\n", TraceTick(), name.c_str(),
                     file.c_str());
            std::snprintf(reason, kResultTextSize, "%s", kSpecialNameRefused);
            return false;
        }
    } else if (name.size() > 4) {
        out[0] = '\0';
        std::snprintf(reason, kResultTextSize, "%s", "FW-name length");
        return false;
    } else {
        std::string shortened = name == "C1K1" ? std::string("CL21") : name;
        char built[kFirmwareNameChars + 1];
        std::snprintf(built, sizeof built, "%s%s.H86", kFamilyCode, shortened.c_str());
        file = built;
    }
    std::snprintf(out, kFirmwareNameChars + 1, "%s", file.c_str());
    TraceRaw("%010lu FW name:'%s' -> use:'%s'\n", TraceTick(), name.c_str(), out);
    return true;
}

unsigned CDriverChannel::DeviceFlag(std::string homeDir) {
    homeDir = Lower(std::move(homeDir));
    return homeDir.find("qvd") != std::string::npos || homeDir.find("rurode") != std::string::npos
               ? 0
               : 1;
}

bool CDriverChannel::OpenDevice(unsigned flag) {
    TraceHex("+++++ Open device ", flag, "");
    std::unique_lock lock(m_notifyLock);
    m_oNotify.Create();
    const bool opened = m_oRVDev.OpenPort(CUsbDevice::kTypeMaskDriver, m_driver.DeviceIndex());
    if (opened) {
        if (std::shared_ptr<os::DevicePort> port = m_oRVDev.Port()) {
            m_oNotify.SetDeviceCallback(
                port->NotifyHandle(), [this](std::uint32_t eventCode, const void* data) {
                    // The removal it reports runs DriverClose, which takes the icon away under
                    // the notifier lock; the notifier is not touched here.
                    return m_oRVDev.OnHandleNotification(eventCode, data, nullptr);
                });
        }
        m_oNotify.SetIcon(kIconDriver);
        m_oNotify.SetTip("Vela RV");
        m_oNotify.SetBalloon("", "Vela RV", kBalloonIconError, kBalloonMs);
        m_oNotify.Show(1);
    }
    TraceLine(opened ? "----- Open device successful" : "----- Open device failed", true);
    if (!opened) {
        m_oNotify.Show(0);
        m_oNotify.Destroy();
        return false;
    }
    lock.unlock();
    // Without a data event the receive thread polls.
    m_oRVDev.RegisterDataEvent();
    return true;
}

bool CDriverChannel::SetUpChannel(bool traceFailure) {
    CTxChannel& tx = m_driver.TxChannel();
    int failed = 0;
    if (!tx.SetDriverHandle(m_oRVDev.Port()))
        failed = 1;
    else if (!tx.InitThreadTx())
        failed = 2;
    else if (!tx.RegisterEventTxState())
        failed = 3;
    else if (!tx.SetupInterFrameTime())
        failed = 4;
    else if (!tx.SetupFlowControl())
        failed = 5;
    if (failed == 0)
        return true;
    if (traceFailure && TraceIsOn()) {
        const unsigned long tick = TraceTick();
        switch (failed) {
        case 1:
            TraceRaw("%010lu ##### SetDriverHandle() failed!!!\n", tick);
            break;
        case 2:
            TraceRaw("%010lu ##### InitThreadTx() failed!!!\n", tick);
            break;
        case 3:
            TraceRaw("%010lu ##### RegisterEventTxState() failed!!!\n", tick);
            break;
        case 4:
            TraceRaw("%010lu ##### SetupInterFrameTime() failed!!!\n", tick);
            break;
        default:
            TraceRaw("%010lu ##### SetupFlowControl() failed!!!\n", tick);
            TraceRaw("%010lu ##### return TNERR_CHANNEL_OPEN\n", tick);
            break;
        }
        TraceFlush();
    }
    return false;
}

void CDriverChannel::TransferExit() {
    TraceLine("DriverClose.TransferExit");
    m_driver.RxChannel().EndRxThread();
    if (!m_driver.Removed().load() && m_oRVDev.IsOpen()) {
        os::Sleep(kSettleMs);
        if (m_driver.Opened().load()) {
            m_oRVDev.WriteBlock(kChannelStop, sizeof kChannelStop);
            os::Sleep(kStopRecordMs);
        }
    }
    TraceLine("DriverClose - close handles: overlapped & driver");
    // The port first: closing it ends the registrations of the data and transmit-state
    // events, which the bus may signal until then.
    m_oRVDev.ClosePort();
    m_oRVDev.CloseDataEvent();
    m_oRVDev.CloseCompletionEvents();
    {
        std::lock_guard lock(m_notifyLock);
        m_oNotify.Show(0);
        m_oNotify.Destroy();
    }
    TraceLine("DriverClose - close handles done");
}

void CDriverChannel::OnDeviceRemoved() {
    // The removal belongs to the open that is current now; should its release come after
    // that open has ended, it does nothing.
    const std::uint64_t generation = m_driver.OpenGeneration();
    // The record is queued before the removed flag is set: once a read returns 4 (channel not
    // open), the host has already been able to read it. Like every record after a removal it
    // is dropped when the queue is full.
    m_driver.PostGeneralError("device removed", false);
    m_driver.Removed().store(true);
    if (m_driver.RxChannel().State() != 0)
        m_driver.RxChannel().RequestStop();
    TraceLine("### device removed - generate global error object!!!", true);
    m_driver.ReleaseOpen(generation);
}
