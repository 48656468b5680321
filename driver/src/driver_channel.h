// The device side of the driver: opening the device that an open record names (loading its
// runtime firmware when only the bootloader runs), setting up the transmit channel,
// releasing it all again, and the device-removal check.
//
// Threads: DriverOpen, SetUpChannel and the close run on the host's thread; the removal
// check runs on whichever thread saw the device gone (the receive thread, or the notifier
// thread through the handle notification). The driver serialises the releases.
#pragma once

#include "registry_key.h"

#include "devlink/rv_device.h"
#include "devlink/tray_notify.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

class CDriver;

class CDriverChannel {
public:
    static constexpr const char* kRegistryKey = kDriverRegistryKey;
    static constexpr const char* kDefaultFirmware = "vmrvcl21.h86";
    static constexpr std::size_t kFirmwareNameChars = 13;
    static constexpr std::size_t kShortNameChars = 15;
    static constexpr std::size_t kResultTextSize = 81;
    static constexpr std::size_t kDllValueChars = 259;
    static constexpr std::uint16_t kIconDriver = 102;
    static constexpr std::uint32_t kBalloonIconError = 3;
    static constexpr std::uint32_t kBalloonMs = 10000;
    static constexpr std::uint32_t kBalloonPauseMs = 10000;
    // Open-result text for a special firmware name that would leave the home directory.
    static constexpr const char* kSpecialNameRefused = "FW-name not allowed";

    explicit CDriverChannel(CDriver& driver);
    CDriverChannel(const CDriverChannel&) = delete;
    CDriverChannel& operator=(const CDriverChannel&) = delete;

    // Opens the device named by the open record and makes sure it runs the runtime
    // firmware. Posts the open-result record (except when the driver's own settings are
    // missing) and releases everything again on failure. True when the device is usable.
    bool DriverOpen(const std::uint8_t* record);

    // Sets up the transmit channel after a successful DriverOpen. On failure it writes one
    // trace line when `traceFailure` is set; the caller then fails the open.
    bool SetUpChannel(bool traceFailure);

    // Releases what DriverOpen acquired (receive thread, device, tray icon); writes the
    // channel stop record first while the channel is open and the device still there.
    void TransferExit();

    // Chooses the firmware file: `out` (14 bytes) gets at most 13 characters. On failure
    // `reason` (81 bytes) gets the open-result text. `shortName` and `specialName` are the
    // open record's texts at offsets 4 and 13.
    bool SelectFirmwareName(char* out, const std::uint8_t* shortName,
                            const std::uint8_t* specialName, char* reason);

    // The device flag traced by OpenDevice: 0 for home directories of two known hosts.
    static unsigned DeviceFlag(std::string homeDir);

    CRVDriverDevice& Device() { return m_oRVDev; }
    CTrayNotify& Notifier() { return m_oNotify; }
    const std::string& HomeDir() const { return m_strHomeDir; }
    const char* FirmwareName() const { return m_szFirmwareName; }

private:
    bool OpenDevice(unsigned flag);
    // Loads the runtime firmware into the device; the reason on failure in `text`.
    bool DownloadFirmware(char* text);
    void ShowOldBootloaderBalloon(std::uint16_t version);
    // The device is gone: runs once per open, on the thread that found it.
    void OnDeviceRemoved();

    CDriver& m_driver;
    CRVDriverDevice m_oRVDev;
    CTrayNotify m_oNotify{Deliverable::Driver};
    // Keeps the receive thread's tip updates apart from the open and close.
    std::mutex m_notifyLock;
    std::string m_strHomeDir;
    std::string m_strDllName;
    char m_szFirmwareName[kFirmwareNameChars + 1] = {};
};
