// Image descriptors and the flash kept in a state directory.
#include "simfw_fixture.h"
#include "simfw/control.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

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

std::string FileText(const fs::path& path) {
    std::stringstream text;
    text << std::ifstream(path, std::ios::binary).rdbuf();
    return text.str();
}

// A damaged file costs its own slot only: it is kept aside, the other slots load, and the
// device says what it found.
TEST_F(StateDir, ADamagedSlotFileEmptiesOnlyItsSlot) {
    const struct {
        const char* what;
        std::string (*damage)(std::string saved);
    } damages[] = {
        {"code not hexadecimal", [](std::string) -> std::string { return "zz01.06\nbytes"; }},
        {"code of an empty slot", [](std::string) -> std::string { return "FFFF01.06\nbytes"; }},
        {"header without its line feed", [](std::string) -> std::string { return "01FD01.0"; }},
        {"empty file", [](std::string) -> std::string { return ""; }},
        {"truncated", [](std::string saved) { return saved.substr(0, saved.size() - 1000); }},
        {"one byte zeroed",
         [](std::string saved) {
             saved[saved.size() / 2] = saved[saved.size() / 2] ? '\0' : '\1';
             return saved;
         }},
        {"a byte added", [](std::string saved) { return saved + '\0'; }},
        {"first form, image cut",
         [](std::string) -> std::string {
             const Bytes image = BuildImage(0x01FD, 0x0106, "INST", 4096, 11);
             return "01FD01.06\n" + std::string(image.begin(), image.end() - 1);
         }},
    };
    Flash flashed = FactoryFlash();
    flashed.slots[kSlotApplication] = {0x0105, "01.05", BuildImage(0x0105, 0x0105, "PT", 700)};
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.what);
        fs::remove_all(dir);
        std::string error;
        ASSERT_TRUE(flashed.Save(dir.string(), error)) << error;
        const std::string content = damage.damage(FileText(dir / "installer.slot"));
        std::ofstream(dir / "installer.slot", std::ios::binary) << content;

        Settings s;
        s.stateDir = dir.string();
        Device d(s);
        Flash expected = flashed;
        expected.slots[kSlotInstaller] = {};
        EXPECT_EQ(d.model.FlashContents(), expected);
        EXPECT_NE(d.model.StateError().find("installer.slot"), std::string::npos)
            << d.model.StateError();
        EXPECT_FALSE(fs::exists(dir / "installer.slot"));
        EXPECT_EQ(FileText(dir / "installer.slot.damaged"), content);
        // The flashed application still starts.
        EXPECT_EQ(d.Send(B({0x04, 0x00, 0x06, 0x00})), kTextOk);
    }
}

// Slot files of the first form (header line, bytes, no checksum) load when their bytes are
// an image that its own descriptor covers exactly.
TEST_F(StateDir, ASoundSlotFileOfTheFirstFormLoads) {
    const Bytes image = BuildImage(0x01FD, 0x0106, "INST", 4096, 11);
    fs::create_directories(dir);
    std::ofstream(dir / "installer.slot", std::ios::binary)
        << "01FD01.06\n" + std::string(image.begin(), image.end());
    Flash loaded;
    std::string error;
    ASSERT_TRUE(loaded.Load(dir.string(), error)) << error;
    EXPECT_EQ(loaded.slots[kSlotInstaller], (FlashSlot{0x01FD, "01.06", image}));
    EXPECT_TRUE(loaded.slots[kSlotBootloader].Empty());
}

// A second damaged file does not take the place of the first one set aside.
TEST_F(StateDir, DamagedFilesAreKeptSideBySide) {
    Settings s;
    s.stateDir = dir.string();
    fs::create_directories(dir);
    for (const char* content : {"first", "second", "third"}) {
        std::ofstream(dir / "bootloader.slot", std::ios::binary) << content;
        Device d(s);
        EXPECT_NE(d.model.StateError().find("bootloader.slot"), std::string::npos);
    }
    EXPECT_EQ(FileText(dir / "bootloader.slot.damaged"), "first");
    EXPECT_EQ(FileText(dir / "bootloader.slot.damaged.2"), "second");
    EXPECT_EQ(FileText(dir / "bootloader.slot.damaged.3"), "third");
}

// Flashes `image` as the application: LoadInstaller, version record, blocks of 250. The
// answer to each block, in order.
std::vector<Bytes> FlashApplication(Device& d, std::uint16_t code, const std::string& name,
                                    const Bytes& image, std::size_t upTo = SIZE_MAX) {
    d.Send(kReset);
    d.Send(LoadInstaller(2));
    std::vector<Bytes> answers{d.Send(FlashBlock(VersionRecord(code, name)))};
    for (std::size_t at = 0; at < std::min(image.size(), upTo); at += 250) {
        const std::size_t n = std::min<std::size_t>(250, image.size() - at);
        answers.push_back(d.Send(FlashBlock(std::span(image).subspan(at, n))));
    }
    return answers;
}

// The slot file cannot be written (a directory stands where the new file goes, as a full
// disk would refuse it): the block that completes the image is not acknowledged, the slot
// keeps its old image, the device says why; once the way is clear a flash goes through.
TEST_F(StateDir, AFlashWhoseSaveFailsIsAFlashFailure) {
    Settings s;
    s.stateDir = dir.string();
    const Bytes oldImage = BuildImage(0x0105, 0x0104, "PT", 1000, 1);
    const Bytes newImage = BuildImage(0x0105, 0x0105, "PT", 3000, 2);
    Device d(s);
    for (const Bytes& answer : FlashApplication(d, 0x0105, "01.04", oldImage))
        ASSERT_EQ(answer.size(), 6u);
    ASSERT_TRUE(d.model.StateError().empty()) << d.model.StateError();

    fs::create_directories(dir / "application.slot.new");
    const auto answers = FlashApplication(d, 0x0105, "01.05", newImage);
    ASSERT_EQ(answers.size(), 13u);
    for (std::size_t i = 0; i + 1 < answers.size(); ++i)
        EXPECT_EQ(answers[i].size(), 6u) << "block " << i;
    EXPECT_TRUE(answers.back().empty()) << "the last block fails";
    EXPECT_NE(d.model.StateError().find("application.slot"), std::string::npos)
        << d.model.StateError();
    EXPECT_TRUE(d.Send(FlashBlock(B({1, 2, 3}))).empty()) << "nothing more is taken";
    EXPECT_EQ(d.model.FlashContents().slots[kSlotApplication].name, "01.04");
    d.Send(kReset);
    EXPECT_EQ(TextAt(d.Send(InfoBlock(2)), 5, 14), "01.04");
    {
        Device restarted(s);
        EXPECT_EQ(restarted.model.FlashContents().slots[kSlotApplication],
                  d.model.FlashContents().slots[kSlotApplication]);
    }

    fs::remove(dir / "application.slot.new");
    for (const Bytes& answer : FlashApplication(d, 0x0105, "01.05", newImage))
        ASSERT_EQ(answer.size(), 6u);
    EXPECT_TRUE(d.model.StateError().empty()) << d.model.StateError();
    Device restarted(s);
    EXPECT_EQ(restarted.model.FlashContents().slots[kSlotApplication].bytes, newImage);
}

// A daemon that dies in the middle of a flash keeps the old image (a half image would be
// neither). A flash that the host stops itself is kept as far as it came once the installer
// is left, as the device's flash would hold it: not sound, so it does not start.
TEST_F(StateDir, HalfAFlashIsKeptOnlyWhenTheInstallerIsLeft) {
    Settings s;
    s.stateDir = dir.string();
    const Bytes oldImage = BuildImage(0x0105, 0x0104, "PT", 1000, 1);
    const Bytes newImage = BuildImage(0x0105, 0x0105, "PT", 3000, 2);
    {
        Device d(s);
        FlashApplication(d, 0x0105, "01.04", oldImage);
        for (const Bytes& answer : FlashApplication(d, 0x0105, "01.05", newImage, 1500))
            ASSERT_EQ(answer.size(), 6u);
    } // gone without a reset: as killed
    {
        Device d(s);
        const FlashSlot app = d.model.FlashContents().slots[kSlotApplication];
        EXPECT_EQ(app.name, "01.04");
        EXPECT_EQ(app.bytes, oldImage);
        FlashApplication(d, 0x0105, "01.05", newImage, 1500);
        d.Send(kReset);
    }
    Device d(s);
    const FlashSlot app = d.model.FlashContents().slots[kSlotApplication];
    EXPECT_EQ(app.name, "01.05");
    EXPECT_EQ(app.bytes, Bytes(newImage.begin(), newImage.begin() + 1500));
    EXPECT_EQ(TextAt(d.Send(B({0x04, 0x00, 0x06, 0x00})), 3, 64), "no valid application in flash");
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

// A folder that holds no saved flash is a new device, whatever made the folder: a first start
// that could not save (a full disk), or a folder made beforehand. A slot file that is gone
// when the manifest lists it is lost, not "never flashed", and stays reported (and its slot
// untouched) while other slots change.
TEST_F(StateDir, AMissingSlotFileIsToldFromANeverSavedOne) {
    Settings s;
    s.stateDir = dir.string();
    {
        fs::create_directories(dir / "bootloader.slot.new"); // no file can go there
        Device first(s);
        EXPECT_NE(first.model.StateError().find("bootloader.slot"), std::string::npos);
    }
    fs::remove_all(dir);
    fs::create_directories(dir);
    {
        Device d(s);
        EXPECT_EQ(d.model.FlashContents(), FactoryFlash());
        EXPECT_EQ(d.model.StateError(), "");
    }
    fs::remove(dir / "bootloader.slot");
    {
        Device d(s);
        EXPECT_TRUE(d.model.FlashContents().slots[kSlotBootloader].Empty());
        EXPECT_NE(d.model.StateError().find("bootloader.slot is lost"), std::string::npos)
            << d.model.StateError();
        std::string error;
        ASSERT_TRUE(ApplyControl(d.model, "flash-application=03.01", 0, error)) << error;
        EXPECT_NE(d.model.StateError().find("bootloader.slot is lost"), std::string::npos);
    }
    Device d(s);
    EXPECT_NE(d.model.StateError().find("bootloader.slot is lost"), std::string::npos)
        << d.model.StateError();
    EXPECT_EQ(d.model.FlashContents().slots[kSlotApplication].name, "03.01");
    // Flashing the lost slot ends the report.
    std::string error;
    ASSERT_TRUE(ApplyControl(d.model, "flash-bootloader=02.10", 0, error)) << error;
    EXPECT_EQ(d.model.StateError(), "");
    EXPECT_EQ(Device(s).model.FlashContents(), d.model.FlashContents());
}

// A save of the other slots while the installer is in the middle of an image (a control
// text, the host gone) keeps the slot's old file: the half image is not saved as the new
// version. The flash goes on where it was.
TEST_F(StateDir, AnImageBeingFlashedIsNotSavedByOtherChanges) {
    Settings s;
    s.stateDir = dir.string();
    const Bytes oldImage = BuildImage(0x0105, 0x0104, "PT", 1000, 1);
    const Bytes newImage = BuildImage(0x0105, 0x0105, "PT", 3000, 2);
    Device d(s);
    FlashApplication(d, 0x0105, "01.04", oldImage);
    for (const Bytes& answer : FlashApplication(d, 0x0105, "01.05", newImage, 1500))
        ASSERT_EQ(answer.size(), 6u);
    std::string error;
    ASSERT_TRUE(ApplyControl(d.model, "flash-installer=01.05", 0, error)) << error;
    {
        Device restarted(s);
        EXPECT_EQ(restarted.model.FlashContents().slots[kSlotApplication],
                  (FlashSlot{0x0105, "01.04", oldImage}));
        EXPECT_EQ(restarted.model.FlashContents().slots[kSlotInstaller].name, "01.05");
        EXPECT_EQ(restarted.model.StateError(), "");
    }
    for (std::size_t at = 1500; at < newImage.size(); at += 250)
        ASSERT_EQ(d.Send(FlashBlock(std::span(newImage).subspan(at, 250))).size(), 6u);
    EXPECT_EQ(Device(s).model.FlashContents().slots[kSlotApplication],
              (FlashSlot{0x0105, "01.05", newImage}));
}

} // namespace
} // namespace simfw::test
