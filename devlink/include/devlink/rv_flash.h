// The PassThru layer's device objects: CRVFlash adds the flash-related commands and the image
// file helpers to the synchronous device object, CRVFlash_VelaRV installs and starts the
// PassThru runtime firmware on a Vela RV.
#pragma once

#include "devlink/firmware_image.h"
#include "devlink/rv_device.h"

#include <cstddef>
#include <cstdint>

// Information-block indices.
enum : std::uint8_t {
    RVD_BOOTLOADER = 0,
    RVD_INSTALLER = 1,
    RVD_APP = 2,
};

class CRVFlash : public CRVDevice {
public:
    CRVFlash();
    ~CRVFlash() override;

    // An information block as the device sent it: FF FF gives code FFFF and an empty name,
    // else the code and the name up to its NUL (at most 13 characters). Always true.
    static bool GetInfoBlockFromFlashBuf(const std::uint8_t* buffer, std::size_t size,
                                         FirmwareInfo& record);
    // The image file helpers of firmware_image.h, where the bring-up expects them.
    static bool GetBufFromBinFile(const char* path, std::uint8_t* buffer, std::size_t size,
                                  char* errorText, std::size_t errorSize) {
        return ::GetBufFromBinFile(path, buffer, size, errorText, errorSize);
    }
    static bool GetInfoBlockFromBuf(const std::uint8_t* buffer, std::size_t size,
                                    FirmwareInfo& record) {
        return ::GetInfoBlockFromBuf(buffer, size, record);
    }

    // The PassThru forms of the two requests (see CRVDevice::PassThruHwSwInfo and
    // PassThruInfoBlock).
    bool GetHwSwInfo(std::uint8_t& kind, std::uint8_t* answer) {
        return PassThruHwSwInfo(kind, answer);
    }
    bool GetInfoBlock(std::uint8_t index, std::uint8_t* buffer) {
        return PassThruInfoBlock(index, buffer);
    }

    // Reset, then control 2C (stay in the bootloader). True.
    bool ResetToBootloader();
    // Control 2A, Reset, then the start report of the flashed firmware: true only for a start
    // without remark; a reported text becomes the last error text.
    bool RestartFirmware();
};

class CRVFlash_VelaRV : public CRVFlash {
public:
    CRVFlash_VelaRV() = default;
    ~CRVFlash_VelaRV() override;

    // Writes the binary image at `path` into the flash slot of `kind` through the installer.
    // 0 done, 1 "Installer not found.", 2 "Binary %s not found." (or "Binary %s has no version
    // line." for an empty file or one without a header line), 3 "VelaRV did not respond to a
    // data package". The text goes to `errorText` (`errorSize` bytes).
    std::uint8_t InstallFirmware(const char* path, char* errorText, std::size_t errorSize,
                                 std::uint8_t kind) override;
    // Starts the application in flash; false when it reported a text (kept as last error).
    bool StartFirmware() override;
    // Control 2C, then StartFirmware. True whatever the start reported.
    bool StartFirmwareFromFlash();
};
