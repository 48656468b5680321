/*
 * Finds the USB devices of one interface class on the system device bus and opens one of them by
 * port index, by serial number, or by product id and serial. Enumerate rebuilds m_devices, a list
 * of type bits and serial numbers, and returns its first entry. GetNextDevice then walks m_cursor
 * through the rest, so Enumerate must run first. Product ids and serials are read at fixed
 * character offsets of the device path or instance id. Every open stores its outcome in
 * m_dwLastOpenError, and a successful OpenByIdAndSerial also keeps the device name that
 * OpenDeviceEvent needs.
 */
#include "devlink/usb_device.h"

#include "devlink/trace.h"

#include <cctype>
#include <cstdio>

namespace {

// Offsets of the four product-id hex digits and of the serial's digit run: the first pair for a
// device path, the second for an instance id.
constexpr std::size_t kPathProductIdAt = 21;
constexpr std::size_t kPathSerialAt = 26;
constexpr std::size_t kInstanceProductIdAt = 17;
constexpr std::size_t kInstanceSerialAt = 22;

// Reads at most four hex digits from `at` and stops at the first other character or at the end of
// the text. "00A3x" gives 0x00A3, and an offset past the end gives 0.
std::uint32_t HexDigits(const std::string& text, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = at; i < at + 4 && i < text.size(); ++i) {
        int c = static_cast<unsigned char>(text[i]);
        if (!std::isxdigit(c))
            break;
        // Letters are lowered before the subtraction, so 'C' and 'c' both give 12.
        value = value * 16 +
                static_cast<std::uint32_t>(std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10);
    }
    return value;
}

// Every decimal digit from `at` up to the first non-digit, with no length limit; the result is
// empty when `at` is past the end.
std::string DigitRun(const std::string& text, std::size_t at) {
    std::string run;
    for (std::size_t i = at; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        run += text[i];
    return run;
}

// Decimal value of the leading digits, wrapping like a 32-bit register.
std::uint32_t DecimalValue(const char* text) {
    std::uint32_t value = 0;
    // A null pointer or a leading non-digit gives 0; "0042xy" gives 42.
    for (; text && *text >= '0' && *text <= '9'; ++text)
        value = value * 10 + static_cast<std::uint32_t>(*text - '0');
    return value;
}

} // namespace

// The cursor starts at the end, so GetNextDevice returns false until Enumerate has run.
CUsbDevice::CUsbDevice(Deliverable deliverable)
    : m_eDeliverable(deliverable), m_cursor(m_devices.end()) {}

CUsbDevice::~CUsbDevice() = default;

void CUsbDevice::SetGuid(const os::Guid& interfaceClass) {
    m_guidInterface = interfaceClass;
}

// Gives each known product id its own bit, so a type mask can select several kinds at once. An id
// not listed, such as 0x0005, gives 0, which the callers treat as "not one of ours".
std::uint32_t CUsbDevice::TypeBitFromProductId(std::uint32_t productId) {
    switch (productId) {
    case 0x0001:
        return 0x001;
    case 0x0002:
        return 0x002;
    case 0x0003:
        return 0x004;
    case 0x0004:
        return 0x008;
    case 0x0008:
        return 0x010;
    case 0x0009:
        return 0x020;
    case 0x000A:
        return 0x040;
    case 0x000C:
        return 0x080;
    case 0x000E:
        return 0x100;
    case 0x000F:
        return 0x200;
    case 0x0010:
        return 0x400;
    default:
        return 0;
    }
}

std::uint32_t CUsbDevice::ProductIdFromPath(const std::string& path) {
    return HexDigits(path, kPathProductIdAt);
}

std::string CUsbDevice::SerialRunFromPath(const std::string& path) {
    return DigitRun(path, kPathSerialAt);
}

std::uint32_t CUsbDevice::ProductIdFromInstanceId(const std::string& instanceId) {
    return HexDigits(instanceId, kInstanceProductIdAt);
}

std::string CUsbDevice::SerialRunFromInstanceId(const std::string& instanceId) {
    return DigitRun(instanceId, kInstanceSerialAt);
}

bool CUsbDevice::Enumerate(std::uint32_t& type, std::uint32_t& serialNumber) {
    m_devices.clear();
    m_cursor = m_devices.end();
    for (const os::DeviceInterface& found :
         os::SystemDeviceBus()->ListInterfaces(m_guidInterface)) {
        std::uint32_t bit = TypeBitFromProductId(ProductIdFromPath(found.path));
        if (bit == 0)
            continue;
        std::string run = SerialRunFromPath(found.path);
        // Only a run of exactly six digits counts as a serial: "123456" gives 123456, while
        // "12345" or "1234567" gives 0.
        std::uint32_t serial = run.size() == 6 ? DecimalValue(run.c_str()) : 0;
        m_devices.push_back({bit, serial});
        if (m_eDeliverable == Deliverable::Driver)
            TraceDec("Found device ", static_cast<int>(serial));
    }
    if (m_devices.empty())
        return false;
    type = m_devices.front().dwType;
    serialNumber = m_devices.front().dwSerialNumber;
    // The first entry is returned here, so the cursor starts at the second.
    m_cursor = std::next(m_devices.cbegin());
    return true;
}

bool CUsbDevice::GetNextDevice(std::uint32_t& type, std::uint32_t& serialNumber) {
    if (m_cursor == m_devices.cend())
        return false;
    type = m_cursor->dwType;
    serialNumber = m_cursor->dwSerialNumber;
    ++m_cursor;
    return true;
}

// `port` indexes the serials of the devices matching `typeMask`, in ascending order. For serials
// 500, 200 and 300, port 1 selects 300; a port at or past the count fails with file-not-found.
std::unique_ptr<os::DevicePort> CUsbDevice::OpenOnPort(std::uint32_t typeMask, std::uint8_t port,
                                                       std::uint32_t flagsAndAttributes) {
    if (m_eDeliverable == Deliverable::Driver)
        TraceDec("Open device on port ", port);

    std::list<std::uint32_t> serials;
    std::uint32_t type = 0;
    std::uint32_t serial = 0;
    for (bool more = Enumerate(type, serial); more; more = GetNextDevice(type, serial)) {
        if ((type & typeMask) == 0)
            continue;
        auto at = serials.begin();
        // Passing equal values before inserting keeps devices with the same serial in enumeration
        // order.
        while (at != serials.end() && *at <= serial)
            ++at;
        serials.insert(at, serial);
    }
    if (port >= serials.size()) {
        m_dwLastOpenError = os::kErrorFileNotFound;
        return nullptr;
    }
    return OpenBySerial(typeMask, *std::next(serials.begin(), port), flagsAndAttributes);
}

std::unique_ptr<os::DevicePort> CUsbDevice::OpenBySerial(std::uint32_t typeMask,
                                                         std::uint32_t serialNumber,
                                                         std::uint32_t flagsAndAttributes) {
    char wanted[16];
    // Zero-padding to six digits matches the path's digit run, so 42 becomes "000042". A serial of
    // 0 gives "000000", and then any device of the mask qualifies.
    std::snprintf(wanted, sizeof wanted, "%06u", serialNumber);
    const bool any = std::string(wanted) == "000000";

    std::shared_ptr<os::DeviceBus> bus = os::SystemDeviceBus();
    for (const os::DeviceInterface& found : bus->ListInterfaces(m_guidInterface)) {
        if ((TypeBitFromProductId(ProductIdFromPath(found.path)) & typeMask) == 0)
            continue;
        if (!any && SerialRunFromPath(found.path) != wanted)
            continue;
        // The first qualifying device ends the search, whether or not its open works.
        std::uint32_t error = 0;
        std::unique_ptr<os::DevicePort> opened = bus->Open(found.path, flagsAndAttributes, &error);
        m_dwLastOpenError = opened ? os::kErrorSuccess : error;
        return opened;
    }
    m_dwLastOpenError = os::kErrorFileNotFound;
    return nullptr;
}

std::unique_ptr<os::DevicePort> CUsbDevice::OpenByIdAndSerial(std::uint32_t productId,
                                                              const char* serialText,
                                                              std::uint32_t flagsAndAttributes) {
    const std::uint32_t wantedSerial = DecimalValue(serialText);

    std::shared_ptr<os::DeviceBus> bus = os::SystemDeviceBus();
    for (const os::DeviceInterface& found : bus->ListInterfaces(m_guidInterface)) {
        std::string instance = found.instanceId;
        for (char& c : instance)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // A product id of 0 skips this test.
        if (productId != 0 && ProductIdFromInstanceId(instance) != productId)
            continue;
        // A serial of 0, which is also what a null or non-numeric text gives, skips this test. The
        // comparison is numeric, so "42" matches the run "000042".
        if (wantedSerial != 0 &&
            DecimalValue(SerialRunFromInstanceId(instance).c_str()) != wantedSerial)
            continue;
        // The first qualifying device ends the search, whether its open works or not.
        std::uint32_t error = 0;
        std::unique_ptr<os::DevicePort> opened = bus->Open(found.path, flagsAndAttributes, &error);
        m_dwLastOpenError = opened ? os::kErrorSuccess : error;
        if (opened)
            m_strDeviceName = found.path.size() > 4 ? found.path.substr(4) : std::string();
        return opened;
    }
    m_dwLastOpenError = os::kErrorFileNotFound;
    return nullptr;
}

std::unique_ptr<os::NamedEvent> CUsbDevice::OpenDeviceEvent() {
    // Returns nothing until an OpenByIdAndSerial has stored a device name.
    if (m_strDeviceName.empty())
        return nullptr;
    return os::SystemDeviceBus()->OpenNamedEvent(m_strDeviceName);
}
