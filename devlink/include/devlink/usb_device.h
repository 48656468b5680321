// Finding, listing and opening attached interface devices on the device bus.
//
// A device is chosen by port (its place among the acceptable devices in ascending serial
// order), by serial number ("000000" takes any), or by product id and serial text (0 takes
// any). Product id and serial come from the interface's device path, the instance id for the
// last way.
#pragma once

#include "devlink/variant.h"
#include "os/device_bus.h"

#include <cstdint>
#include <list>
#include <memory>
#include <string>

class CUsbDevice {
public:
    struct _USBDEVICE {
        std::uint32_t dwType;         // type bit of the product id, never 0 in the list
        std::uint32_t dwSerialNumber; // six-digit serial string as a number, else 0
    };

    // Type masks of the deliverables.
    static constexpr std::uint32_t kTypeMaskDriver = 0xA0;      // product ids 0x09, 0x0C
    static constexpr std::uint32_t kTypeMaskUpdateTool = 0x7E0; // 0x09 .. 0x10

    // The deliverable decides the traces ("Found device ", "Open device on port ").
    explicit CUsbDevice(Deliverable deliverable);
    virtual ~CUsbDevice();
    CUsbDevice(const CUsbDevice&) = delete;
    CUsbDevice& operator=(const CUsbDevice&) = delete;

    void SetGuid(const os::Guid& interfaceClass);
    const os::Guid& GetGuid() const { return m_guidInterface; }

    static std::uint32_t TypeBitFromProductId(std::uint32_t productId);

    // Rebuilds the list; true when a known device is attached, with the first entry.
    bool Enumerate(std::uint32_t& type, std::uint32_t& serialNumber);
    bool GetNextDevice(std::uint32_t& type, std::uint32_t& serialNumber);

    // Each returns the open port, or null (INVALID_HANDLE_VALUE). The open is exclusive,
    // for reading and writing; `flagsAndAttributes` holds os::kFileFlagOverlapped and
    // os::kFileFlagWriteThrough as the deliverable needs them.
    std::unique_ptr<os::DevicePort> OpenOnPort(std::uint32_t typeMask, std::uint8_t port,
                                               std::uint32_t flagsAndAttributes);
    std::unique_ptr<os::DevicePort> OpenBySerial(std::uint32_t typeMask, std::uint32_t serialNumber,
                                                 std::uint32_t flagsAndAttributes);
    std::unique_ptr<os::DevicePort> OpenByIdAndSerial(std::uint32_t productId,
                                                      const char* serialText,
                                                      std::uint32_t flagsAndAttributes);
    // The generation-1 driver's named event of the device last opened by OpenByIdAndSerial;
    // null when no device name is held or no such event exists.
    std::unique_ptr<os::NamedEvent> OpenDeviceEvent();

    // Why the last open failed: the bus's error (os::kErrorSharingViolation: the device is
    // open in another program), os::kErrorFileNotFound when no such device was listed;
    // os::kErrorSuccess after an open that worked.
    std::uint32_t GetLastOpenError() const { return m_dwLastOpenError; }
    // Empty until OpenByIdAndSerial opened a device: its path without "\\?\".
    const std::string& DeviceName() const { return m_strDeviceName; }

    // Path parsing: product id from the 4 characters after the first 21, serial run from
    // character 26 on. Instance ids (upper case): after 17 and 22 characters.
    static std::uint32_t ProductIdFromPath(const std::string& path);
    static std::string SerialRunFromPath(const std::string& path);
    static std::uint32_t ProductIdFromInstanceId(const std::string& instanceId);
    static std::string SerialRunFromInstanceId(const std::string& instanceId);

protected:
    Deliverable m_eDeliverable;

private:
    os::Guid m_guidInterface{};
    std::list<_USBDEVICE> m_devices;
    std::list<_USBDEVICE>::const_iterator m_cursor;
    std::string m_strDeviceName;

protected:
    std::uint32_t m_dwLastOpenError = os::kErrorSuccess;
};
