// Fault injection: lost requests, bad acknowledgements, odd answer lengths, unplugging, and
// the device's boot time.
#include "simfw/control.h"
#include "simfw_fixture.h"

#include <gtest/gtest.h>

namespace simfw::test {
namespace {

const Bytes kBlock = RamBlock(0x10000, Bytes(48, 0x11));

// The update tool's retry: two lost requests, then reset and GetHwSwInfo in the one-byte form.
TEST(Faults, LostRequestsThenTheOneByteRetry) {
    Device d;
    d.model.DropNextFrames(2);
    EXPECT_TRUE(d.Send(B({0x04, 0x00, 0x00, 0x04})).empty());
    EXPECT_TRUE(d.Send(B({0x04, 0x00, 0x00, 0x04})).empty());
    EXPECT_TRUE(d.Send(B({0x03, 0xF0, 0xF3})).empty());
    EXPECT_EQ(d.Send(B({0x03, 0x00, 0x03})).size(), 22u);
    EXPECT_TRUE(d.model.OneByteLength());
    EXPECT_EQ(d.model.FramesReceived(), 4u);
}

TEST(Faults, AcknowledgementFaults) {
    struct Case {
        const char* name;
        AckFault fault;
        std::vector<std::size_t> now;   // chunk sizes at once
        std::vector<std::size_t> later; // chunk sizes after the waits below
        std::uint32_t lateMs;
    } cases[] = {
        {"missing", AckFault::Missing, {}, {}, 0},
        {"short", AckFault::Short, {5}, {}, 0},
        {"split", AckFault::Split, {4}, {2}, 0},
        {"late", AckFault::Late, {}, {6}, 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Settings s;
        s.splitDelayMs = 20;
        Device d(s);
        d.model.InjectAckFault(c.fault, 1, c.lateMs);
        std::vector<std::size_t> sizes;
        for (const auto& chunk : d.SendChunks(kBlock))
            sizes.push_back(chunk.size());
        EXPECT_EQ(sizes, c.now);

        const std::uint64_t wait = c.fault == AckFault::Split ? 20 : c.lateMs;
        if (wait > 0) {
            EXPECT_EQ(d.model.NextDueMs(), d.now + wait);
            EXPECT_TRUE(d.Advance(wait - 1).empty());
        }
        sizes.clear();
        d.now += wait > 0 ? 1 : 0;
        for (const auto& chunk : d.Chunks(d.model.Poll(d.now)))
            sizes.push_back(chunk.size());
        EXPECT_EQ(sizes, c.later);
        EXPECT_FALSE(d.model.NextDueMs().has_value());
        // The block itself was taken; the next acknowledgement is whole again.
        EXPECT_EQ(d.model.BlocksAcknowledged(), 1u);
        EXPECT_EQ(d.Send(kBlock).size(), 6u);
    }
}

TEST(Faults, AckFaultCountsDown) {
    Device d;
    d.model.InjectAckFault(AckFault::Short, 2);
    EXPECT_EQ(d.Send(kBlock).size(), 5u);
    EXPECT_EQ(d.Send(kBlock).size(), 5u);
    EXPECT_EQ(d.Send(kBlock).size(), 6u);
}

TEST(Faults, LateAnswerIsNotOvertaken) {
    Device d;
    d.model.InjectAckFault(AckFault::Late, 1, 100);
    EXPECT_TRUE(d.Send(kBlock).empty());
    EXPECT_TRUE(d.Send(kHwSwInfo).empty()); // queued behind the acknowledgement
    const auto chunks = d.Chunks(d.model.Poll(d.now + 100));
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].size(), 6u);
    EXPECT_EQ(chunks[1].size(), 22u);
}

// A late information-block answer: none to its own request, then ahead of the answer to the
// frame that comes `frames` frames later.
TEST(Faults, LateInfoBlockAnswerComesAheadOfALaterAnswer) {
    Device d;
    const Bytes block0 = d.Send(InfoBlock(0));
    const Bytes block1 = d.Send(InfoBlock(1));
    ASSERT_GT(block0.size(), 5u);
    d.model.DelayInfoBlockAnswer(2);
    EXPECT_TRUE(d.Send(InfoBlock(0)).empty());
    EXPECT_EQ(d.Send(InfoBlock(0)), block0);
    const auto chunks = d.SendChunks(InfoBlock(1));
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0], block0);
    EXPECT_EQ(chunks[1], block1);
    // Once only.
    EXPECT_EQ(d.Send(InfoBlock(1)), block1);
    EXPECT_EQ(d.Send(InfoBlock(1)), block1);
}

TEST(Faults, ForcedHwSwInfoLength) {
    for (std::uint32_t length : {21u, 24u, 64u}) {
        SCOPED_TRACE(length);
        Device d;
        d.model.ForceHwSwInfoLength(length);
        const Bytes a = d.Send(kHwSwInfo);
        ASSERT_EQ(a.size(), length);
        EXPECT_EQ(Le16(a, 0), length);
        EXPECT_EQ(d.Send(kHwSwInfo).size(), 22u);
    }
}

TEST(Faults, UnplugAfterFrames) {
    Device d;
    d.model.UnplugAfterFrames(3);
    d.Send(kHwSwInfo);
    d.Send(kHwSwInfo);
    EXPECT_FALSE(d.unplugged);
    const auto outputs = d.model.OnHostFrame(kHwSwInfo, d.now);
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[0].bytes.size(), 22u); // the third frame is still answered
    EXPECT_EQ(outputs[1].kind, Output::Kind::Unplug);
    d.Send(kHwSwInfo);
    EXPECT_FALSE(d.unplugged); // once only
}

// Set by text as the command line does: the version record and one block are answered, then
// the device hangs (RAM blocks do not count) until it is powered up again.
TEST(Faults, HangAfterFlashBlocks) {
    Device d;
    std::string error;
    ASSERT_TRUE(ApplyControl(d.model, "hang-after=2", d.now, error)) << error;
    EXPECT_EQ(d.Send(kBlock).size(), 6u);
    d.Send(LoadInstaller(2));
    EXPECT_EQ(d.Send(FlashBlock(VersionRecord(0x0107, "03.01"))).size(), 6u);
    EXPECT_EQ(d.Send(FlashBlock(Bytes(250, 0x11))).size(), 6u);
    const std::uint64_t acks = d.model.BlocksAcknowledged();
    EXPECT_TRUE(d.Send(FlashBlock(Bytes(250, 0x22))).empty());
    EXPECT_TRUE(d.Send(kHwSwInfo).empty());
    EXPECT_TRUE(d.Send(kReset).empty());
    EXPECT_TRUE(d.Send(InfoBlock(2)).empty());
    EXPECT_EQ(d.model.BlocksAcknowledged(), acks);
    EXPECT_EQ(d.model.FlashContents().slots[kSlotApplication].bytes, Bytes(250, 0x11))
        << "the block the device met hung was not taken";
    EXPECT_EQ(d.model.Runs(), Running::Installer);

    d.model.PowerUp(d.now);
    EXPECT_EQ(d.Send(kHwSwInfo).size(), 22u);
    d.Send(LoadInstaller(2));
    EXPECT_TRUE(d.FlashBlocks(0x0107, "03.01", Bytes(600, 0x33))) << "once only";

    // 0 ends a hang that has begun.
    d.model.HangAfterFlashBlocks(1);
    d.Send(LoadInstaller(2));
    EXPECT_EQ(d.Send(FlashBlock(VersionRecord(0x0107, "03.01"))).size(), 6u);
    EXPECT_TRUE(d.Send(kHwSwInfo).empty());
    d.model.HangAfterFlashBlocks(0);
    EXPECT_EQ(d.Send(kHwSwInfo).size(), 22u);
}

TEST(Faults, FramesWhileBootingAreLost) {
    Settings s;
    s.bootMs = 30;
    Device d(s);
    d.Advance(30);
    d.Send(kReset);
    EXPECT_TRUE(d.Send(InfoBlock(0)).empty());
    d.Advance(29);
    EXPECT_TRUE(d.Send(InfoBlock(0)).empty());
    d.Advance(1);
    EXPECT_GT(d.Send(InfoBlock(0)).size(), 5u);
}

TEST(Faults, TransmitStateReachesTheLink) {
    Device d;
    d.model.SetTransmitState(1, d.now);
    d.model.SetTransmitState(0, d.now);
    d.Advance(0);
    EXPECT_EQ(d.txStates, (std::vector<std::uint32_t>{1, 0}));
}

TEST(Faults, PowerUpDropsWhatIsPending) {
    Device d;
    d.model.InjectAckFault(AckFault::Late, 1, 100);
    d.Send(kBlock);
    d.model.PowerUp(d.now);
    EXPECT_TRUE(d.Advance(200).empty());
    EXPECT_EQ(d.model.Runs(), Running::Bootloader);
}

} // namespace
} // namespace simfw::test
