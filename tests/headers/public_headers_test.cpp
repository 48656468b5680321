// The public headers against the library they describe: a C11 unit (headers_units.h) runs a
// session through the exports with the record structs of tnobject.h, against the driver and
// two virtual devices on the in-process bus; the C++17 unit must see the same layout.
#include "headers_units.h"

#include "driver_settings.h"
#include "registry_fixture.h"
#include "virtual_device.h"

#include "tnvelarv/tnobject.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

class PublicHeadersTest : public VirtualDevice {
protected:
    void SetUp() override {
        VirtualDevice::SetUp();
        // A second device, so that the device index of the records is not always 0.
        m_second = std::make_shared<simfw::VirtualFirmware>(m_hub, "000900", simfw::Settings{});
        ASSERT_TRUE(m_bus->Plug("pid=0x09,serial=000900", m_second));
        m_home = fs::temp_directory_path() / "velarv-headers";
        fs::remove_all(m_home);
        fs::create_directories(m_home);
        for (const char* name : {"vmrvcl21.h86", "VMRVK1.H86"})
            fs::copy_file(Image(name), m_home / name);
        ASSERT_TRUE(testreg::Install(
            DriverSettings(RegString("Dll", (m_home / "libTnVelaRV.so").string()))));
        std::ofstream(m_home / "DebugLog.txt"); // an existing trace file turns tracing on
    }
    void TearDown() override {
        VirtualDevice::TearDown();
        std::error_code ignored;
        fs::remove_all(m_home, ignored);
    }
    std::string Trace() const { return ReadWholeFile(m_home / "DebugLog.txt"); }

    fs::path m_home;
    std::shared_ptr<simfw::VirtualFirmware> m_second;
};

TEST_F(PublicHeadersTest, CAndCxxSeeOneLayout) {
    std::array<std::size_t, 32> c{}, cxx{};
    const std::size_t n = CLayout(c.data(), c.size());
    ASSERT_EQ(n, CxxLayout(cxx.data(), cxx.size()));
    for (std::size_t i = 0; i < n; ++i)
        EXPECT_EQ(c[i], cxx[i]) << "value " << i;
}

TEST_F(PublicHeadersTest, CxxCallsThroughThePointerTypes) {
    std::uint16_t read = 0xEEEE;
    EXPECT_EQ(CxxCloseThroughPointers(&read), TNERR_OK);
    EXPECT_EQ(read, TNERR_NO_OBJECT);
}

struct OpenCase {
    std::uint8_t index;
    const char* shortName;
    const char* special;
    const char* openText;  // the open result's text
    const char* traceLine; // what the open traced about the firmware it chose
};

// Every field of the open record reaches the driver where the struct puts it, and the open
// result, information reply and general error record read through the structs give the
// driver's texts.
TEST_F(PublicHeadersTest, RecordsThroughTheCStructs) {
    const OpenCase cases[] = {
        {1, "K1", "", "", " FW name:'K1' -> use:'VMRVK1.H86'\r\n"},
        {0, "SPECIAL", "VMRVK1.H86", "", " FW name:'SPECIAL' -> use:'VMRVK1.H86'\r\n"},
        {2, "", "", "open failed, no VMRV device attached !?", " -> use:'vmrvcl21.h86'\r\n"},
    };
    for (const OpenCase& k : cases) {
        SCOPED_TRACE(std::to_string(k.index) + " " + k.shortName);
        CSession s;
        CSessionRun(k.index, k.shortName, k.special, &s);
        EXPECT_EQ(s.open_write, TNERR_OK);
        ASSERT_GE(s.open_results, 1);
        EXPECT_STREQ(s.open_text, k.openText);
        // The record's own bytes: length, group, identifier, then the text.
        EXPECT_EQ(s.open_result[0], 84);
        EXPECT_EQ(s.open_result[1], 0x00);
        EXPECT_EQ(s.open_result[2], 0x03);
        EXPECT_EQ(std::memcmp(&s.open_result[3], k.openText, std::strlen(k.openText) + 1), 0);
        EXPECT_NE(Trace().find(k.traceLine), std::string::npos) << Trace();

        const bool opened = *k.openText == '\0';
        EXPECT_EQ(s.info_write, opened ? TNERR_OK : TNERR_CHANNEL_OPEN);
        EXPECT_EQ(s.info_replies, opened ? 1 : 0);
        if (opened) {
            EXPECT_EQ(s.info_reply[0], 68);
            EXPECT_EQ(s.info_reply[2], 0x07);
            EXPECT_EQ(s.info_kind, 2);
            EXPECT_EQ(s.info_device_index, k.index);
            EXPECT_STREQ(s.info_device_ids, "29;31");
            EXPECT_STREQ(s.info_family, "VMRV");
            EXPECT_STREQ(s.info_product_names, "Vela RV;Vela RV IP");
            EXPECT_EQ(std::memcmp(&s.info_reply[27], "Vela RV;Vela RV IP", 19), 0);
        }
        EXPECT_EQ(s.unknown_write, TNERR_OK);
        EXPECT_STREQ(s.error_text, "Driver group: unknown object identifier 0x05");
        EXPECT_EQ(s.close_write, TNERR_OK);
        std::ofstream(m_home / "DebugLog.txt", std::ios::trunc);
    }
}

} // namespace
