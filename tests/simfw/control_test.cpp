// The text form of fault injection, as the simulator's command line passes it on.
#include "simfw/control.h"
#include "simfw_fixture.h"

#include <gtest/gtest.h>

namespace simfw::test {
namespace {

// A 16-byte RAM block; its whole acknowledgement is 6 bytes, which is the size the cases below
// expect once a fault has passed.
const Bytes kBlock = RamBlock(0x10000, Bytes(16, 0x22));

// Sends the frames in order and keeps each answer's size, so 0 stands for a frame that got no
// answer.
std::vector<std::size_t> Sizes(Device& d, const std::vector<Bytes>& frames) {
    std::vector<std::size_t> sizes;
    for (const auto& f : frames)
        sizes.push_back(d.Send(f).size());
    return sizes;
}

// Each text goes to a fresh device, and the sizes of the answers to the frames that follow show
// its effect. For example, "ack=short:2" cuts the first two acknowledgements to 5 bytes and the
// third is whole (6), while "hwsw-length=21:2" forces 21 twice before the normal 22 comes back.
TEST(Control, ItemsTakeEffect) {
    struct Case {
        const char* text;
        std::vector<Bytes> frames;
        std::vector<std::size_t> sizes;
    } cases[] = {
        {"drop=1", {kHwSwInfo, kHwSwInfo}, {0, 22}},
        {"ack=short:2", {kBlock, kBlock, kBlock}, {5, 5, 6}},
        {"ack=missing", {kBlock, kBlock}, {0, 6}},
        {"ack=missing,ack-after=2", {kBlock, kBlock, kBlock, kBlock}, {6, 6, 0, 6}},
        {"hwsw-length=21:2", {kHwSwInfo, kHwSwInfo, kHwSwInfo}, {21, 21, 22}},
        {"old-bootloader=1", {kHwSwInfo}, {24}},
        {"drop=1,hwsw-length=24", {kHwSwInfo, kHwSwInfo}, {0, 24}},
        {"", {kHwSwInfo}, {22}},
    };
    for (const auto& c : cases) {
        // The cases share one loop, so the trace names the text behind a failure.
        SCOPED_TRACE(c.text);
        // A new device per case keeps a fault armed by one text from leaking into the next case.
        Device d;
        std::string error;
        ASSERT_TRUE(ApplyControl(d.model, c.text, d.now, error)) << error;
        EXPECT_EQ(Sizes(d, c.frames), c.sizes);
    }
}

TEST(Control, TimedAndReportingItems) {
    Device d;
    std::string error;
    // The unplug counts the same frame whose acknowledgement is held for 300 ms, and it is queued
    // behind that late answer.
    ASSERT_TRUE(ApplyControl(d.model, "ack=late:1:300,unplug-after=1", d.now, error)) << error;
    EXPECT_TRUE(d.Send(kBlock).empty());
    EXPECT_FALSE(d.unplugged); // behind the late acknowledgement
    EXPECT_EQ(d.Advance(300).size(), 6u);
    EXPECT_TRUE(d.unplugged);

    ASSERT_TRUE(ApplyControl(d.model, "text=$x 1,tx-state=1", d.now, error)) << error;
    // The length byte 7 is three header bytes plus the four text bytes, and 0x02 0xFF come before
    // the text.
    EXPECT_EQ(d.Advance(0), B({0x07, 0x02, 0xFF, '$', 'x', ' ', '1'}));
    EXPECT_EQ(d.txStates, std::vector<std::uint32_t>{1});
}

// A version text sets both the slot's name and the version inside the built image, so "01.05"
// reads back as 0x0105.
TEST(Control, FlashSlotsSetAndEmptied) {
    Device d;
    std::string error;
    ASSERT_TRUE(
        ApplyControl(d.model, "flash-installer=01.05,flash-application=03.00", d.now, error))
        << error;
    Flash flash = d.model.FlashContents();
    EXPECT_EQ(flash.slots[kSlotInstaller].code, 0x01FD);
    EXPECT_EQ(flash.slots[kSlotInstaller].name, "01.05");
    ASSERT_TRUE(ReadImage(flash.slots[kSlotInstaller].bytes));
    EXPECT_EQ(ReadImage(flash.slots[kSlotInstaller].bytes)->version, 0x0105);
    EXPECT_EQ(flash.slots[kSlotApplication].name, "03.00");

    ASSERT_TRUE(ApplyControl(d.model, "flash-installer=empty", d.now, error)) << error;
    EXPECT_TRUE(d.model.FlashContents().slots[kSlotInstaller].Empty());
    // The bootloader slot cannot be emptied by control, and "1.x" is not a version, so both texts
    // are refused.
    EXPECT_FALSE(ApplyControl(d.model, "flash-bootloader=empty", d.now, error));
    EXPECT_FALSE(ApplyControl(d.model, "flash-installer=1.x", d.now, error));
}

// Each text has one malformed item: a bad value, a missing value, an unknown key, too many fields,
// an empty value or an empty leading item. Every one must be refused with the common error prefix.
TEST(Control, BadItemsAreRefusedByName) {
    for (const char* text : {"drop=x", "drop", "ack=sideways", "ack=late:1:2:3", "bogus=1",
                             "ack-after=x", "flash-other=01.00", "hang-after=-1",
                             "hwsw-length=99999", "old-bootloader=maybe", "text=", ",drop=1"}) {
        SCOPED_TRACE(text);
        Device d;
        std::string error;
        EXPECT_FALSE(ApplyControl(d.model, text, d.now, error));
        EXPECT_NE(error.find("bad firmware control item"), std::string::npos);
    }
    // Items before the bad one have been applied.
    Device d;
    std::string error;
    // The items are applied in order, so "drop=1" is already in force when "bogus" is refused, as
    // the next send shows.
    EXPECT_FALSE(ApplyControl(d.model, "drop=1,bogus", d.now, error));
    EXPECT_EQ(error, "bad firmware control item 'bogus'");
    EXPECT_TRUE(d.Send(kHwSwInfo).empty());
}

} // namespace
} // namespace simfw::test
