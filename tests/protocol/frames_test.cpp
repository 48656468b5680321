// Request frames as the deliverables build them, byte by byte.
#include "devlink/rv_frames.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// One request with its command byte and parameters, whether a check byte ends it, and the exact
// frames expected in the form with a two-byte length and in the form with a one-byte length.
struct RequestCase {
    const char* what;
    std::uint8_t command;
    Bytes params;
    bool checkByte;
    Bytes twoByteForm;
    Bytes oneByteForm;
};

// In every expected frame the length counts the whole frame, its own bytes and any check byte
// included, low byte first in the two-byte form: GetHwSwInfo is 04 00 00 04, four bytes. In these
// cases the check byte is the low byte of the sum of the bytes before it, as in 04 + 00 + F0 = F4
// for Reset. LoadInstaller has no check byte, so its frame ends with its parameter.
TEST(Frames, UpdateToolRequestsInBothLengthForms) {
    const RequestCase cases[] = {
        {"GetHwSwInfo", 0x00, {}, true, {0x04, 0x00, 0x00, 0x04}, {0x03, 0x00, 0x03}},
        {"Reset", 0xF0, {}, true, {0x04, 0x00, 0xF0, 0xF4}, {0x03, 0xF0, 0xF3}},
        {"StartApplicationInRam", 0x04, {}, true, {0x04, 0x00, 0x04, 0x08}, {0x03, 0x04, 0x07}},
        {"GetInfoBlock 2",
         0x07,
         {0x02},
         true,
         {0x05, 0x00, 0x07, 0x02, 0x0E},
         {0x04, 0x07, 0x02, 0x0D}},
        {"LoadInstaller 1", 0x05, {0x01}, false, {0x04, 0x00, 0x05, 0x01}, {0x03, 0x05, 0x01}},
    };
    for (const RequestCase& c : cases) {
        // Sixteen bytes hold the longest frame of the table, which is five bytes.
        std::uint8_t out[16];
        // The second argument picks the length form, false for two bytes and true for one; the
        // returned count is the frame's length.
        std::size_t n = rvframe::BuildRequest(out, false, c.command, c.params.data(),
                                              c.params.size(), c.checkByte);
        EXPECT_EQ(Bytes(out, out + n), c.twoByteForm) << c.what;
        n = rvframe::BuildRequest(out, true, c.command, c.params.data(), c.params.size(),
                                  c.checkByte);
        EXPECT_EQ(Bytes(out, out + n), c.oneByteForm) << c.what;
    }
}

// With three data bytes the two-byte form is 11 bytes: length 0B 00, the 03 that also opens a
// flash block, the count, the address high byte first, the data, and a check byte over all bytes
// before it.
TEST(Frames, RamBlockAddressAndCheckByte) {
    H86Block block;
    block.dwAddress = 0x2A0010;
    block.byCount = 3;
    block.abData[0] = 0x11;
    block.abData[1] = 0x22;
    block.abData[2] = 0x33;
    std::uint8_t out[rvframe::kMaxFrame];

    // The driver sends the address as it is.
    std::size_t n = rvframe::BuildRamBlock(out, block, false, false);
    Bytes frame{0x0B, 0x00, 0x03, 0x03, 0x2A, 0x00, 0x10, 0x11, 0x22, 0x33};
    // CheckSum runs over the ten bytes before it, so the expected frame is completed the same way
    // the block is.
    frame.push_back(rvframe::CheckSum(frame.data(), frame.size()));
    EXPECT_EQ(Bytes(out, out + n), frame);

    // The update tool takes it modulo 0x200000, in either length form.
    n = rvframe::BuildRamBlock(out, block, false, true);
    // 0x2A0010 modulo 0x200000 is 0x0A0010, so bytes four to six read 0A 00 10 instead of 2A 00
    // 10.
    EXPECT_EQ(Bytes(out + 4, out + 7), (Bytes{0x0A, 0x00, 0x10}));
    n = rvframe::BuildRamBlock(out, block, true, true);
    // One length byte less makes the one-byte form 10 bytes long, 0A.
    frame = {0x0A, 0x03, 0x03, 0x0A, 0x00, 0x10, 0x11, 0x22, 0x33};
    frame.push_back(rvframe::CheckSum(frame.data(), frame.size()));
    EXPECT_EQ(Bytes(out, out + n), frame);
}

// With 8 bytes besides the data, as in the layout above, n is 255 only if H86_BLOCK_MAX data bytes
// plus 8 make exactly 255, the largest value one length byte holds; the two-byte form's high byte
// is then 0.
TEST(Frames, LongestRamBlockStillFitsTheOneByteLengthOfTheUpdateTool) {
    H86Block block;
    block.byCount = H86_BLOCK_MAX;
    std::uint8_t out[rvframe::kMaxFrame];
    const std::size_t n = rvframe::BuildRamBlock(out, block, false, true);
    EXPECT_EQ(n, 255u);
    EXPECT_EQ(out[0], 255u); // the update tool writes as many bytes as the first one says
    EXPECT_EQ(out[1], 0u);
}

// The flash payload follows 0B 00 03 unchanged and with no check byte: 3 + 8 = 11 bytes. In the
// one-byte form the header shrinks to two bytes, so 8 + 2 = 10, which the first byte holds.
TEST(Frames, FlashBlockHasNoCheckByte) {
    const Bytes payload{0x05, 0x01, '0', '1', '.', '0', '5', 0x00};
    // The buffer fits the largest payload plus the three header bytes of the two-byte form.
    std::uint8_t out[rvframe::kFlashPayloadMax + 3];
    std::size_t n = rvframe::BuildFlashBlock(out, payload.data(), payload.size(), false);
    Bytes expected{0x0B, 0x00, 0x03};
    expected.insert(expected.end(), payload.begin(), payload.end());
    EXPECT_EQ(Bytes(out, out + n), expected);
    n = rvframe::BuildFlashBlock(out, payload.data(), payload.size(), true);
    EXPECT_EQ(n, payload.size() + 2);
    EXPECT_EQ(out[0], n);
}

} // namespace
