/*
 * Tests CUsbDevice against a sim::VirtualBus, installed as the system device bus for each test and
 * filled with devices described by spec strings. Static tests check how product ids and serial
 * runs are read from device paths and instance ids, and how a product id maps to a type bit. The
 * fixture tests cover listing with Enumerate and GetNextDevice, opening the n-th acceptable device
 * by port, and opening by serial or by product id and serial text, all after SetGuid chooses the
 * interface class. Opened ports are queried for their serial through an ioctl.
 */
#include "devlink/usb_device.h"
#include "sim/virtual_bus.h"
#include "trace_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A fresh VirtualBus for each test; TearDown unsets it so no test sees another's devices.
class UsbDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_bus = sim::VirtualBus::Create();
        os::SetSystemDeviceBus(m_bus);
    }
    void TearDown() override { os::SetSystemDeviceBus(nullptr); }

    // ASSERT_TRUE in a void helper only returns from the helper, so the test itself keeps running
    // after a failed plug.
    void Plug(const std::string& spec) { ASSERT_TRUE(m_bus->Plug(spec)) << spec; }

    // The serial number the driver reports for the open port.
    static std::uint32_t SerialOf(os::DevicePort& port) {
        // Stays 0 if the ioctl fails; the EXPECT reports that failure.
        std::uint32_t serial = 0;
        std::uint32_t returned = 0;
        EXPECT_EQ(
            port.IoControl(os::kIoctlGetSerial, nullptr, 0, &serial, sizeof serial, &returned),
            os::kErrorSuccess);
        return serial;
    }

    std::unique_ptr<os::DevicePort> OpenPort(CUsbDevice& usb, std::uint32_t mask,
                                             std::uint8_t port) {
        return usb.OpenOnPort(mask, port, os::kFileFlagWriteThrough | os::kFileFlagOverlapped);
    }

    std::shared_ptr<sim::VirtualBus> m_bus;
};

// The product id is read as hex after "pid_", in either case ("00aB" gives 0xAB). The serial run
// is the leading digits of the segment after the next '#' ("12a4" gives "12", "x1" gives ""); a
// path cut off after "pid_" gives 0 and "".
TEST(UsbDevicePaths, ProductIdAndSerialByPosition) {
    struct Case {
        const char* path;
        std::uint32_t productId;
        const char* serial;
    };
    for (Case c : {
             Case{"\\\\?\\usb#vid_f0e5&pid_000c#000512#{b9b69a15-24fa-4858-afb1-6d9ca3dc1f08}",
                  0x0C, "000512"},
             Case{"\\\\?\\USB#VID_F0E5&PID_000C#123#{x}", 0x0C, "123"},
             Case{"\\\\?\\usb#vid_f0e5&pid_00aB#12a4#{x}", 0xAB, "12"},
             Case{"\\\\?\\usb#vid_f0e5&pid_0009#x1#{x}", 0x09, ""},
             Case{"\\\\?\\usb#vid_f0e5&pid_", 0, ""},
         }) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(CUsbDevice::ProductIdFromPath(c.path), c.productId);
        EXPECT_EQ(CUsbDevice::SerialRunFromPath(c.path), c.serial);
    }
    EXPECT_EQ(CUsbDevice::ProductIdFromInstanceId("USB\\VID_F0E5&PID_000F\\0001234"), 0x0Fu);
    EXPECT_EQ(CUsbDevice::SerialRunFromInstanceId("USB\\VID_F0E5&PID_000F\\0001234"), "0001234");
}

// Each listed product id maps to its own single bit, rising with the id; 0x00, 0x05, 0x0B, 0x0D,
// 0x11 and 0x109 give 0.
TEST(UsbDeviceTypes, TypeBits) {
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> table = {
        {0x01, 0x001}, {0x02, 0x002}, {0x03, 0x004}, {0x04, 0x008}, {0x08, 0x010}, {0x09, 0x020},
        {0x0A, 0x040}, {0x0C, 0x080}, {0x0E, 0x100}, {0x0F, 0x200}, {0x10, 0x400}, {0x00, 0},
        {0x05, 0},     {0x0B, 0},     {0x0D, 0},     {0x11, 0},     {0x109, 0}};
    for (auto [productId, bit] : table)
        EXPECT_EQ(CUsbDevice::TypeBitFromProductId(productId), bit) << productId;
}

// With nothing plugged, listing finds nothing and port 0 opens nothing.
TEST_F(UsbDeviceTest, NothingAttached) {
    CUsbDevice usb(Deliverable::UpdateTool);
    usb.SetGuid(os::kGuidInterfaceGen2);
    std::uint32_t type = 7;
    std::uint32_t serial = 7;
    EXPECT_FALSE(usb.Enumerate(type, serial));
    EXPECT_FALSE(usb.GetNextDevice(type, serial));
    EXPECT_EQ(OpenPort(usb, CUsbDevice::kTypeMaskUpdateTool, 0), nullptr);
}

// The list follows plug order; the unknown product 0x05 is left out, while the device with a
// five-digit serial is listed with serial 0.
TEST_F(UsbDeviceTest, ListKeepsEnumerationOrderAndSkipsUnknownProducts) {
    Plug("pid=0x0C,serial=000512");
    Plug("pid=0x05,serial=000001"); // not a known product
    Plug("pid=0x09,serial=12345");  // not six digits
    Plug("pid=0x0F,serial=000077");
    CUsbDevice usb(Deliverable::UpdateTool);
    usb.SetGuid(os::kGuidInterfaceGen2);

    std::vector<CUsbDevice::_USBDEVICE> listed;
    std::uint32_t type = 0;
    std::uint32_t serial = 0;
    for (bool more = usb.Enumerate(type, serial); more; more = usb.GetNextDevice(type, serial))
        listed.push_back({type, serial});
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].dwType, 0x080u);
    EXPECT_EQ(listed[0].dwSerialNumber, 512u);
    EXPECT_EQ(listed[1].dwType, 0x020u);
    EXPECT_EQ(listed[1].dwSerialNumber, 0u);
    EXPECT_EQ(listed[2].dwType, 0x200u);
    EXPECT_EQ(listed[2].dwSerialNumber, 77u);

    // The other class sees none of them.
    usb.SetGuid(os::kGuidInterfaceGen1);
    EXPECT_FALSE(usb.Enumerate(type, serial));
}

// Under the driver mask, pid 0x0A is not acceptable; the remaining two are numbered by ascending
// serial, so 77 is port 0, 512 is port 1, and port 2 does not exist.
TEST_F(UsbDeviceTest, PortsCountAcceptableDevicesInAscendingSerialOrder) {
    Plug("pid=0x09,serial=000512");
    Plug("pid=0x0A,serial=000001"); // outside the driver's mask
    Plug("pid=0x0C,serial=000077");
    TraceCapture trace(TraceForm::Driver);
    ASSERT_TRUE(trace.IsOn());
    CUsbDevice usb(Deliverable::Driver);
    usb.SetGuid(os::kGuidInterfaceGen2);

    std::unique_ptr<os::DevicePort> port0 = OpenPort(usb, CUsbDevice::kTypeMaskDriver, 0);
    ASSERT_NE(port0, nullptr);
    EXPECT_EQ(SerialOf(*port0), 77u);
    std::unique_ptr<os::DevicePort> port1 = OpenPort(usb, CUsbDevice::kTypeMaskDriver, 1);
    ASSERT_NE(port1, nullptr);
    EXPECT_EQ(SerialOf(*port1), 512u);
    EXPECT_EQ(OpenPort(usb, CUsbDevice::kTypeMaskDriver, 2), nullptr);

    std::string text = trace.Text();
    // The trace names each requested port, the failing port 2 included, and every device found,
    // including the one outside the mask.
    EXPECT_NE(text.find(" Open device on port 00\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" Open device on port 02\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" Found device 0512\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" Found device 01\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" Found device 077\n"), std::string::npos) << text;
}

// Under the update-tool mask, the device with serial 200 is port 0 because it has the lowest
// acceptable serial; this build writes no device lines to the trace.
TEST_F(UsbDeviceTest, UpdateToolMaskAndNoTraces) {
    Plug("pid=0x0A,serial=000300");
    Plug("pid=0x10,serial=000200");
    Plug("pid=0x08,serial=000100"); // type bit 0x10, outside 0x7E0
    TraceCapture trace(TraceForm::Driver);
    CUsbDevice usb(Deliverable::UpdateTool);
    usb.SetGuid(os::kGuidInterfaceGen2);
    std::unique_ptr<os::DevicePort> port = OpenPort(usb, CUsbDevice::kTypeMaskUpdateTool, 0);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(SerialOf(*port), 200u);
    EXPECT_EQ(trace.Text().find("device"), std::string::npos);
}

TEST_F(UsbDeviceTest, ZeroSerialOpensTheFirstAcceptableDevice) {
    // Listed as 0 and 5; port 0 searches "000000", which takes the first of the pass.
    Plug("pid=0x09,serial=000005");
    Plug("pid=0x09,serial=1234567");
    CUsbDevice usb(Deliverable::Driver);
    usb.SetGuid(os::kGuidInterfaceGen2);
    std::unique_ptr<os::DevicePort> port = OpenPort(usb, CUsbDevice::kTypeMaskDriver, 0);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(SerialOf(*port), 5u);
}

// Mask 0xA0 covers pid 0x09 (bit 0x020) but not pid 0x0A (bit 0x040). Serial 0 opens any device in
// the mask; 4400 does not match 44; a mask of all ones still refuses the unknown product.
TEST_F(UsbDeviceTest, OpenBySerialMatchesTextAndMask) {
    Plug("pid=0x05,serial=000042"); // unknown product, never opened
    Plug("pid=0x0A,serial=000043"); // outside the driver's mask
    Plug("pid=0x09,serial=000044");
    CUsbDevice usb(Deliverable::Driver);
    usb.SetGuid(os::kGuidInterfaceGen2);
    const std::uint32_t flags = os::kFileFlagOverlapped;
    {
        std::unique_ptr<os::DevicePort> any = usb.OpenBySerial(0xA0, 0, flags);
        ASSERT_NE(any, nullptr);
        // Each port is closed at the end of its block, so the next open of the same device can
        // succeed.
        EXPECT_EQ(SerialOf(*any), 44u);
    }
    {
        std::unique_ptr<os::DevicePort> exact = usb.OpenBySerial(0xA0, 44, flags);
        ASSERT_NE(exact, nullptr);
        EXPECT_EQ(SerialOf(*exact), 44u);
    }
    EXPECT_EQ(usb.OpenBySerial(0xA0, 43, flags), nullptr);
    EXPECT_NE(usb.OpenBySerial(0x40, 43, flags), nullptr);
    EXPECT_EQ(usb.OpenBySerial(0xFFFFFFFF, 42, flags), nullptr);
    EXPECT_EQ(usb.OpenBySerial(0xA0, 4400, flags), nullptr);
}

// OpenDeviceEvent returns null until a device has been opened. Product 0 and serial "0" or "" act
// as wildcards; "123456" finds serial 0123456 and "999" finds 000999; (0x0C, "777") and (0x0A,
// "0") find nothing.
TEST_F(UsbDeviceTest, OpenByIdAndSerialWildcards) {
    Plug("pid=0x09,serial=000777");
    Plug("pid=0x0C,serial=0123456");
    Plug("pid=0x0C,serial=000999");
    CUsbDevice usb(Deliverable::PassThru);
    usb.SetGuid(os::kGuidInterfaceGen2);
    EXPECT_EQ(usb.OpenDeviceEvent(), nullptr) << "no device name yet";

    struct Case {
        std::uint32_t productId;
        const char* serial;
        const char* pathPart; // of the device that must open, null: none
    };
    for (Case c : {Case{0, "0", "pid_0009#000777"}, Case{0, "", "pid_0009#000777"},
                   Case{0x0C, "123456", "pid_000c#0123456"}, Case{0x0C, "0", "pid_000c#0123456"},
                   Case{0, "999", "pid_000c#000999"}, Case{0x0C, "777", nullptr},
                   Case{0x0A, "0", nullptr}}) {
        SCOPED_TRACE(std::to_string(c.productId) + "/" + c.serial);
        std::unique_ptr<os::DevicePort> port =
            usb.OpenByIdAndSerial(c.productId, c.serial, os::kFileFlagWriteThrough);
        if (!c.pathPart) {
            EXPECT_EQ(port, nullptr);
            continue;
        }
        ASSERT_NE(port, nullptr);
        // The name is lowercased before the checks, so it must start with "usb#" in any case and
        // contain the expected product and serial.
        std::string name = usb.DeviceName();
        for (char& ch : name)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(name.rfind("usb#", 0), 0u) << usb.DeviceName();
        EXPECT_NE(name.find(c.pathPart), std::string::npos) << usb.DeviceName();
    }
}

// The first device stays open, so the second call returns null instead of going on to the second
// device.
TEST_F(UsbDeviceTest, OpenByIdAndSerialStopsAtTheFirstQualifyingDevice) {
    Plug("pid=0x09,serial=000001");
    Plug("pid=0x09,serial=000002");
    CUsbDevice usb(Deliverable::PassThru);
    usb.SetGuid(os::kGuidInterfaceGen2);
    std::unique_ptr<os::DevicePort> first = usb.OpenByIdAndSerial(9, "0", 0);
    ASSERT_NE(first, nullptr);
    // The first device is taken (exclusive open): no other device is tried.
    EXPECT_EQ(usb.OpenByIdAndSerial(9, "0", 0), nullptr);
}

// A generation-one device opened under the generation-one class gives a device event.
TEST_F(UsbDeviceTest, DeviceEventOfAGenerationOneDevice) {
    Plug("pid=0x09,serial=000321,gen=1");
    CUsbDevice usb(Deliverable::PassThru);
    usb.SetGuid(os::kGuidInterfaceGen1);
    std::unique_ptr<os::DevicePort> port = usb.OpenByIdAndSerial(9, "321", 0);
    ASSERT_NE(port, nullptr);
    EXPECT_NE(usb.OpenDeviceEvent(), nullptr);
}

} // namespace
