// Image descriptors and the flash kept in a state directory.
#include "simfw_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace simfw::test {
namespace {

namespace fs = std::filesystem;

class StateDir : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = fs::temp_directory_path() /
              (std::string("simfw-") + info->name() + "-" + std::to_string(std::random_device{}()));
        fs::remove_all(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST(Image, Crc32MatchesTheCheckValue) {
    const std::string text = "123456789";
    EXPECT_EQ(Crc32({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}),
              0xCBF43926u);
}

TEST(Image, BuiltImageReadsBack) {
    const Bytes image = BuildImage(0x0106, 0x0201, "CL21", 500, 3);
    const auto info = ReadImage(image);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->code, 0x0106);
    EXPECT_EQ(info->version, 0x0201);
    EXPECT_EQ(info->name, "CL21");
    EXPECT_EQ(info->length, 500u);
    // Bytes behind the image (a RAM tail, a longer slot) do not matter.
    Bytes longer = image;
    longer.resize(900, 0xFF);
    EXPECT_TRUE(ReadImage(longer).has_value());
}

TEST(Image, DamageIsFound) {
    const Bytes image = BuildImage(0x0105, 0x0105, "PT", 300);
    struct Case {
        const char* name;
        std::size_t at; // byte flipped; SIZE_MAX: cut instead
    } cases[] = {{
                     "magic",
                     0,
                 },
                 {"format", 4},
                 {"code", 6},
                 {"length", 12},
                 {"header check", 29},
                 {"name", 21},
                 {"body", 200},
                 {"truncated", SIZE_MAX}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes damaged = image;
        if (c.at == SIZE_MAX)
            damaged.resize(299);
        else
            damaged[c.at] ^= 0x10;
        EXPECT_FALSE(ReadImage(damaged).has_value());
    }
    EXPECT_FALSE(ReadImage(std::span(image).first(31)).has_value());
}

TEST_F(StateDir, SlotsSurviveSaveAndLoad) {
    Flash flash = FactoryFlash();
    flash.slots[kSlotApplication] = {0x0107, "03.01", Bytes{1, 2, '\n', 0, 255}};
    std::string error;
    ASSERT_TRUE(flash.Save(dir.string(), error)) << error;
    Flash loaded;
    ASSERT_TRUE(loaded.Load(dir.string(), error)) << error;
    EXPECT_EQ(loaded, flash);

    flash.slots[kSlotApplication] = {};
    ASSERT_TRUE(flash.Save(dir.string(), error)) << error;
    EXPECT_FALSE(fs::exists(dir / "application.slot"));
    ASSERT_TRUE(loaded.Load(dir.string(), error));
    EXPECT_TRUE(loaded.slots[kSlotApplication].Empty());
}

TEST_F(StateDir, DamagedSlotFileIsRefused) {
    fs::create_directories(dir);
    std::ofstream(dir / "installer.slot") << "zz01.06\nbytes";
    Flash flash = FactoryFlash();
    const Flash before = flash;
    std::string error;
    EXPECT_FALSE(flash.Load(dir.string(), error));
    EXPECT_NE(error.find("installer.slot"), std::string::npos);
    EXPECT_EQ(flash, before);
}

// A daemon restart: the new model finds what the old one flashed.
TEST_F(StateDir, FlashedApplicationSurvivesARestart) {
    Settings s;
    s.stateDir = dir.string();
    const Bytes image = BuildImage(0x0105, 0x0105, "PT", 3000, 12);
    {
        Device d(s);
        d.Send(LoadInstaller(2));
        ASSERT_TRUE(d.FlashBlocks(0x0105, "01.05", image));
    }
    Device d(s);
    EXPECT_EQ(TextAt(d.Send(InfoBlock(2)), 5, 14), "01.05");
    EXPECT_EQ(d.Send(B({0x04, 0x00, 0x06, 0x00})), kTextOk);
    EXPECT_EQ(d.model.Runs(), Running::PassThruRuntime);
}

TEST_F(StateDir, FirstStartWritesTheFactoryFlash) {
    Settings s;
    s.stateDir = dir.string();
    Device d(s);
    EXPECT_TRUE(fs::exists(dir / "bootloader.slot"));
    EXPECT_TRUE(fs::exists(dir / "installer.slot"));
    EXPECT_FALSE(fs::exists(dir / "application.slot"));
}

} // namespace
} // namespace simfw::test
