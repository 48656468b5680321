// Bootloader and installer: identity, RAM download and start, flashing, info blocks, controls.
#include "simfw_fixture.h"

#include <gtest/gtest.h>

namespace simfw::test {
namespace {

// Gives a fixed identity so that every field of the short answer can be compared byte by byte.
Settings Identified() {
    Settings s;
    s.identity.serial = "004711";
    s.identity.model = 31;
    s.identity.shortName = "RVIP";
    s.bootloaderVersion = 0x0209;
    return s;
}

TEST(Bootloader, AnswersEveryFormOfGetHwSwInfoWithTheShortForm) {
    struct Case {
        const char* name;
        Bytes request;
        bool oneByte;
    } cases[] = {
        {"driver", B({0x04, 0x00, 0x00, 0xFC}), false},
        {"update tool", B({0x04, 0x00, 0x00, 0x04}), false},
        {"update tool one-byte", B({0x03, 0x00, 0x03}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh device, so OneByteLength reflects only that case's request.
        Device d(Identified());
        const Bytes a = d.Send(c.request);
        ASSERT_EQ(a.size(), 22u);
        // The answer's layout, in little endian: the total length at 0, the model at 4, the serial
        // text at 6, and the short name at 13. The code at 18 reads 0x01FE while the bootloader
        // runs, and the bootloader version sits at 20.
        EXPECT_EQ(Le16(a, 0), 22);
        EXPECT_EQ(Le16(a, 4), 31);
        EXPECT_EQ(TextAt(a, 6, 7), "004711");
        // "004711" has six characters, so its terminator falls at 6 + 6 = 12.
        EXPECT_EQ(a[12], 0); // serial terminator
        EXPECT_EQ(TextAt(a, 13, 5), "RVIP");
        EXPECT_EQ(Le16(a, 18), 0x01FE);
        EXPECT_EQ(Le16(a, 20), 0x0209);
        EXPECT_EQ(d.model.OneByteLength(), c.oneByte);
    }
}

// With oldBootloader set, the same request gets a 24-byte answer whose length field agrees.
TEST(Bootloader, OldBootloaderAnswersTwentyFourBytes) {
    Settings s;
    s.oldBootloader = true;
    Device d(s);
    const Bytes a = d.Send(kHwSwInfo);
    ASSERT_EQ(a.size(), 24u);
    EXPECT_EQ(Le16(a, 0), 24);
}

TEST(Bootloader, FlashedBootloaderReportsItsOwnVersion) {
    Flash flash = FactoryFlash(0x0208);
    Settings s;
    s.bootloaderVersion = 0x0215; // only used without a sound bootloader image
    s.initialFlash = flash;
    Device d(s);
    // With a sound bootloader image in flash, the version comes from that image and not from the
    // settings.
    EXPECT_EQ(Le16(d.Send(kHwSwInfo), 20), 0x0208);

    // Flipping one bit of the bootloader slot's last byte makes the image unsound. The reset
    // before the next query makes the model fall back to bootloaderVersion.
    flash.slots[kSlotBootloader].bytes.back() ^= 1;
    d.model.SetFlash(flash);
    d.Send(kReset);
    EXPECT_EQ(Le16(d.Send(kHwSwInfo), 20), 0x0215);
}

// The driver's download: reset, blocks, control 1A, start in RAM, text answer, runtime code.
TEST(Bootloader, RamDownloadStartsTheRuntimeFirmware) {
    Device d;
    const Bytes image = BuildImage(0x0106, 0x0201, "CL21", 12288, 5);
    EXPECT_TRUE(d.Send(kReset).empty());
    // 12288 bytes in 48-byte blocks give 12288 / 48 = 256 blocks, which matches the acknowledged
    // count.
    ASSERT_TRUE(d.DownloadRam(image, 0x10000, 48));
    EXPECT_EQ(d.model.BlocksAcknowledged(), 256u);
    // Control 1A and reset both go unanswered. Only the start in RAM answers, with the OK text.
    EXPECT_TRUE(d.Send(Control(0x1A)).empty());
    EXPECT_EQ(d.Send(kStartInRam), kTextOk);
    EXPECT_EQ(d.model.Runs(), Running::DriverRuntime);
    const Bytes a = d.Send(kHwSwInfo);
    ASSERT_EQ(a.size(), 22u);
    // The runtime reports the code and version that were given to BuildImage, 0x0106 and 0x0201.
    EXPECT_EQ(Le16(a, 18), 0x0106);
    EXPECT_EQ(Le16(a, 20), 0x0201);
    EXPECT_TRUE(d.model.Anomalies().empty());
}

TEST(Bootloader, BlocksMayArriveOutOfOrderAndWithGaps) {
    Device d;
    const Bytes image = BuildImage(0x0206, 0x0100, "K1", 6000, 9);
    // Second half first, then the first half: the image still starts at its lowest address.
    ASSERT_TRUE(d.DownloadRam(Bytes(image.begin() + 3000, image.end()), 0x18000 + 3000, 32));
    ASSERT_TRUE(d.DownloadRam(Bytes(image.begin(), image.begin() + 3000), 0x18000, 32));
    EXPECT_EQ(d.Send(kStartInRam), kTextOk);
    EXPECT_EQ(d.model.RunningCode(), 0x0206);
}

// The update tool after its retry: every frame with a one-byte length.
TEST(Bootloader, OneByteFormLoadsAndStartsAnExternalInstaller) {
    Device d;
    EXPECT_TRUE(d.Send(B({0x03, 0xF0, 0xF3})).empty()); // Reset
    EXPECT_EQ(d.Send(B({0x03, 0x00, 0x03})).size(), 22u);
    const Bytes image = BuildImage(0x01FD, 0x0105, "INST", 8192, 3);
    // Bits 23-21 cleared by the tool; the device takes the address as it comes.
    ASSERT_TRUE(d.DownloadRam(image, 0x020000, 16, true));
    // The update tool reads nothing after the start: the installer must not answer it.
    EXPECT_TRUE(d.Send(B({0x03, 0x04, 0x07})).empty());
    EXPECT_EQ(d.model.Runs(), Running::Installer);
    const Bytes a = d.Send(B({0x03, 0x00, 0x03}));
    ASSERT_EQ(a.size(), 22u);
    EXPECT_EQ(Le16(a, 18), 0x01FD);
    EXPECT_EQ(Le16(a, 20), 0x0105);
    EXPECT_TRUE(d.model.OneByteLength());
    EXPECT_TRUE(d.model.Anomalies().empty());
}

// 2 MiB of RAM: the address bits above bit 20 are not decoded, bit 20 is. Each block is
// recorded with the address it came with and where it landed.
TEST(Bootloader, RamRecordsWhereEachBlockLanded) {
    Device d;
    // Only 21 address bits are used: 0xF12345 & 0x1FFFFF = 0x112345 and 0x2A0010 & 0x1FFFFF =
    // 0x0A0010. 0x100000 keeps bit 20 and lands unchanged.
    ASSERT_TRUE(d.DownloadRam(Bytes(16, 0x11), 0xF12345));
    ASSERT_TRUE(d.DownloadRam(Bytes(8, 0x22), 0x100000));
    ASSERT_TRUE(d.DownloadRam(Bytes(4, 0x33), 0x2A0010));
    EXPECT_EQ(d.model.RamWrites(),
              (std::vector<RamWrite>{
                  {0xF12345, 0x112345, 16}, {0x100000, 0x100000, 8}, {0x2A0010, 0x0A0010, 4}}));
    // Unwritten RAM reads 0xFF, so the byte on each side of the 16 written ones shows the write's
    // exact bounds.
    EXPECT_EQ(d.model.RamBytes(0x112344, 18),
              Device::Join({Bytes{0xFF}, Bytes(16, 0x11), Bytes{0xFF}}));
    EXPECT_EQ(d.model.RamBytes(0x100000, 8), Bytes(8, 0x22));
    EXPECT_EQ(d.model.RamBytes(0x0A0010, 4), Bytes(4, 0x33));
    // Nothing was written to 0x012345, which would hold the same data if bit 20 were dropped.
    EXPECT_EQ(d.model.RamBytes(0x012345, 16), Bytes(16, 0xFF)) << "bit 20 is decoded";

    // The reset empties the write record and sets RAM back to 0xFF.
    d.Send(kReset);
    EXPECT_TRUE(d.model.RamWrites().empty());
    EXPECT_EQ(d.model.RamBytes(0x112345, 16), Bytes(16, 0xFF));
}

TEST(Bootloader, ImageWithoutSoundDescriptorDoesNotStart) {
    struct Case {
        const char* name;
        bool control1A;
        Bytes expected;
    } cases[] = {
        {"silent", false, {}},
        {"reported after 1A", true, {}},
    };
    const std::string text = "no valid firmware in RAM";
    // The expected text frame has a length byte of 3 + 24 = 27 for "no valid firmware in RAM",
    // followed by 0x02, 0xFF and the text with no terminator.
    cases[1].expected = {static_cast<std::uint8_t>(3 + text.size()), 0x02, 0xFF};
    cases[1].expected.insert(cases[1].expected.end(), text.begin(), text.end());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Device d;
        Bytes image = BuildImage(0x0106, 0x0201, "CL21", 4096, 5);
        // One flipped bit in the middle of the image is enough to make the start refuse it.
        image[2000] ^= 0x40; // damaged on the way
        ASSERT_TRUE(d.DownloadRam(image, 0x10000));
        if (c.control1A)
            d.Send(Control(0x1A));
        EXPECT_EQ(d.Send(kStartInRam), c.expected);
        // In both cases the bootloader keeps running and still reports 0x01FE at offset 18.
        EXPECT_EQ(d.model.Runs(), Running::Bootloader);
        EXPECT_EQ(Le16(d.Send(kHwSwInfo), 18), 0x01FE);
    }
}

TEST(Bootloader, ResetClearsRam) {
    Device d;
    ASSERT_TRUE(d.DownloadRam(BuildImage(0x0106, 0x0201, "CL21", 4096), 0x10000));
    d.Send(kReset);
    // After the reset, the start in RAM goes unanswered and the bootloader keeps running.
    EXPECT_TRUE(d.Send(kStartInRam).empty());
    EXPECT_EQ(d.model.Runs(), Running::Bootloader);
}

TEST(Bootloader, RefusesDamagedRamBlocks) {
    const Bytes data(40, 0x5A);
    Bytes badSum = RamBlock(0x10000, data);
    badSum.back() ^= 1;
    Bytes badCount = RamBlock(0x10000, data);
    // Byte 3 is the data count, which Bring also fills with n; 39 no longer matches the 40 data
    // bytes.
    badCount[3] = 39; // count no longer matches the frame
    Bytes badLength = RamBlock(0x10000, data);
    // The length 48 becomes 48 ^ 2 = 50, which fits neither length form.
    badLength[0] ^= 2; // neither length form fits the write
    for (const Bytes* frame : {&badSum, &badCount, &badLength}) {
        // Each frame goes to a fresh device, so it must add exactly one anomaly and no
        // acknowledgement.
        Device d;
        EXPECT_TRUE(d.Send(*frame).empty());
        EXPECT_EQ(d.model.BlocksAcknowledged(), 0u);
        EXPECT_EQ(d.model.Anomalies().size(), 1u);
    }
}

TEST(Bootloader, InfoBlocksDescribeTheSlots) {
    Device d;
    const Bytes boot = d.Send(InfoBlock(0));
    const Bytes expected = [] {
        // 0x0B = 11 counts five header bytes, the five characters of "02.10" and the terminator.
        // Bytes 3 and 4 hold 0x01FE in little endian.
        Bytes b = B({0x0B, 0x00, 0x07, 0xFE, 0x01});
        for (char c : std::string("02.10"))
            b.push_back(static_cast<std::uint8_t>(c));
        b.push_back(0);
        return b;
    }();
    EXPECT_EQ(boot, expected);
    EXPECT_EQ(TextAt(d.Send(InfoBlock(1)), 5, 14), "01.06");
    // An empty slot and an index with no slot (9) get the same six-byte answer: 0xFFFF and an
    // empty name.
    EXPECT_EQ(d.Send(InfoBlock(2)), B({0x06, 0x00, 0x07, 0xFF, 0xFF, 0x00}));
    EXPECT_EQ(d.Send(InfoBlock(9)), B({0x06, 0x00, 0x07, 0xFF, 0xFF, 0x00}));
    // The update tool's forms carry a check byte.
    EXPECT_EQ(d.Send(B({0x05, 0x00, 0x07, 0x00, 0x0C})), expected);
    EXPECT_EQ(d.Send(B({0x04, 0x07, 0x00, 0x0B})), expected);
}

// The PassThru layer's install: 2C, internal installer for kind 2, version record, image,
// then 2A and reset to start it, which reports with an empty text.
TEST(Installer, InternalInstallerFlashesAndTheApplicationStarts) {
    Device d;
    const Bytes image = BuildImage(0x0105, 0x0105, "PT", 20000, 4);
    d.Send(kReset);
    d.Send(Control(0x2C));
    d.Send(Control(0x2C));
    EXPECT_TRUE(d.Send(LoadInstaller(2)).empty());
    const Bytes info = d.Send(kHwSwInfo);
    ASSERT_EQ(info.size(), 22u);
    // The installer's code has 0xFD as its low byte at offset 18.
    EXPECT_EQ(info[18], 0xFD);
    ASSERT_TRUE(d.FlashBlocks(0x0105, "01.05", image));
    // One acknowledgement is for the version record and 80 are for the image's blocks, which is
    // 250 bytes a block for 20000 bytes.
    EXPECT_EQ(d.model.BlocksAcknowledged(), 1u + 80u);

    const Bytes block = d.Send(InfoBlock(2));
    EXPECT_EQ(Le16(block, 3), 0x0105);
    EXPECT_EQ(TextAt(block, 5, 14), "01.05");
    EXPECT_EQ(d.model.FlashContents().slots[kSlotApplication].bytes, image);

    d.Send(Control(0x2A));
    // The reset after 2A starts the flashed application and answers with the OK text.
    EXPECT_EQ(d.Send(B({0x04, 0x00, 0xF0, 0x00})), kTextOk);
    EXPECT_EQ(d.model.Runs(), Running::PassThruRuntime);
    const Bytes a = d.Send(kHwSwInfo);
    // The runtime's long answer: length at 0, 29 at 4, a 32-bit little-endian 512 at 6, the
    // version text at 15, two 16-byte texts at 24 and 40, and the code and version at 60 and 62.
    ASSERT_EQ(a.size(), 64u);
    EXPECT_EQ(Le16(a, 0), 64);
    EXPECT_EQ(Le16(a, 4), 29);
    EXPECT_EQ(a[6] | a[7] << 8 | a[8] << 16 | a[9] << 24, 512);
    EXPECT_EQ(TextAt(a, 15, 9), "01.05");
    EXPECT_EQ(TextAt(a, 24, 16), "Vela RV");
    EXPECT_EQ(TextAt(a, 40, 16), "Norda Velmar");
    EXPECT_EQ(Le16(a, 60), 0x0105);
    EXPECT_EQ(Le16(a, 62), 0x0105);
    EXPECT_TRUE(d.model.Anomalies().empty());
}

TEST(Installer, ExternalInstallerTakesTheKindItIsLoadedFor) {
    Device d;
    ASSERT_TRUE(d.DownloadRam(BuildImage(0x01FD, 0x0105, "INST", 8192), 0x20000, 16));
    d.Send(kStartInRam);
    ASSERT_EQ(d.model.Runs(), Running::Installer);
    // Without LoadInstaller it does not know where to write.
    EXPECT_TRUE(d.Send(FlashBlock(VersionRecord(0x01FD, "01.07"))).empty());

    // Loading the installer for kind 1 keeps the installer running and directs the following
    // blocks to the installer slot.
    d.Send(B({0x03, 0x05, 0x01})); // LoadInstaller(1), one-byte form, no check byte
    EXPECT_EQ(d.model.Runs(), Running::Installer);
    const Bytes image = BuildImage(0x01FD, 0x0107, "INST", 8192, 8);
    ASSERT_TRUE(d.FlashBlocks(0x01FD, "01.07", image, true));
    EXPECT_EQ(d.model.FlashContents().slots[kSlotInstaller].name, "01.07");
    EXPECT_EQ(d.model.FlashContents().slots[kSlotInstaller].bytes, image);
}

TEST(Installer, RefusesABrokenVersionRecord) {
    const Bytes noNul = B({0x05, 0x01, '0', '1'});
    const Bytes tooShort = B({0x05, 0x01});
    const Bytes nulInside = B({0x05, 0x01, '0', 0, '1', 0});
    for (const Bytes* record : {&noNul, &tooShort, &nulInside}) {
        Device d;
        d.Send(LoadInstaller(2));
        // Each broken record goes unanswered and leaves the application slot empty.
        EXPECT_TRUE(d.Send(FlashBlock(*record)).empty());
        EXPECT_TRUE(d.model.FlashContents().slots[kSlotApplication].Empty());
    }
}

TEST(Installer, LoadInstallerWithoutSoundInstallerKeepsTheBootloader) {
    Flash flash = FactoryFlash();
    flash.slots[kSlotInstaller] = {};
    Settings s;
    s.initialFlash = flash;
    Device d(s);
    d.Send(LoadInstaller(2));
    // With the installer slot emptied, the bootloader keeps running (low code byte 0xFE).
    EXPECT_EQ(d.Send(kHwSwInfo)[18], 0xFE);
}

TEST(Installer, PartlyFlashedApplicationDoesNotStart) {
    Device d;
    d.Send(LoadInstaller(2));
    const Bytes image = BuildImage(0x0105, 0x0105, "PT", 2000, 4);
    ASSERT_EQ(d.Send(FlashBlock(VersionRecord(0x0105, "01.05"))).size(), 6u);
    // Only 250 of the 2000 bytes are flashed, each accepted with a six-byte answer.
    ASSERT_EQ(d.Send(FlashBlock(std::span(image).first(250))).size(), 6u);
    d.Send(kReset);
    // StartFirmware answers with the reason, as the PassThru layer reads a text.
    const Bytes a = d.Send(B({0x04, 0x00, 0x06, 0x00}));
    ASSERT_GE(a.size(), 4u);
    EXPECT_EQ(a[1], 0x02);
    EXPECT_EQ(a[2], 0xFF);
    // A non-zero byte after 0x02 0xFF means the refusal carries a non-empty reason.
    EXPECT_NE(a[3], 0x00);
    EXPECT_EQ(d.model.Runs(), Running::Bootloader);
}

TEST(Controls, TwoARestartsTheApplicationOnResetAndTwoCCancelsIt) {
    Flash flash = FactoryFlash();
    flash.slots[kSlotApplication] = {0x0105, "01.05", BuildImage(0x0105, 0x0105, "PT", 1000)};
    Settings s;
    s.initialFlash = flash;
    Device d(s);

    // Even with a sound application in flash, a plain reset leaves the bootloader running.
    d.Send(kReset);
    EXPECT_EQ(d.model.Runs(), Running::Bootloader);

    d.Send(Control(0x2A));
    // 2C sent after 2A cancels it, so the next reset stays silent.
    d.Send(Control(0x2C));
    EXPECT_TRUE(d.Send(kReset).empty());
    EXPECT_EQ(d.model.Runs(), Running::Bootloader);

    d.Send(Control(0x2A));
    EXPECT_EQ(d.Send(kReset), kTextOk);
    EXPECT_EQ(d.model.Runs(), Running::PassThruRuntime);
    // 2A holds for one reset only.
    d.Send(kReset);
    EXPECT_EQ(d.model.Runs(), Running::Bootloader);
}

TEST(Controls, TwoCStopsTheAutomaticStart) {
    Flash flash = FactoryFlash();
    flash.slots[kSlotApplication] = {0x0105, "01.05", BuildImage(0x0105, 0x0105, "PT", 1000)};
    Settings s;
    s.initialFlash = flash;
    s.autoStartMs = 500;
    Device d(s);
    // autoStartMs schedules the start as soon as the device is built.
    ASSERT_TRUE(d.model.NextDueMs().has_value());
    // An automatic start reports nothing: no host is waiting for it.
    EXPECT_TRUE(d.Advance(500).empty());
    EXPECT_EQ(d.model.Runs(), Running::PassThruRuntime);

    d.Send(kReset); // ResetToBootloader: reset, then 2C
    d.Send(Control(0x2C));
    // After reset and 2C, even 2000 ms pass without the start.
    d.Advance(2000);
    EXPECT_EQ(d.model.Runs(), Running::Bootloader);
    // StartFirmware still starts it, with a report.
    EXPECT_EQ(d.Send(B({0x04, 0x00, 0x06, 0x00})), kTextOk);
    EXPECT_EQ(d.model.Runs(), Running::PassThruRuntime);
}

TEST(Controls, UnknownFramesAndValuesAreNotedNotAnswered) {
    Device d;
    EXPECT_TRUE(d.Send(Control(0x77)).empty());
    EXPECT_TRUE(d.Send(B({0x04, 0x00, 0x99, 0x00})).empty());
    // A single-byte frame is too short for any form. Each of the three frames goes unanswered and
    // adds one anomaly.
    EXPECT_TRUE(d.Send(B({0x01})).empty());
    EXPECT_EQ(d.model.Anomalies().size(), 3u);
}

} // namespace
} // namespace simfw::test
