// The runtime firmwares: object records of the driver's firmware, the emulated vehicle, the
// device's own reports, and the PassThru firmware's raw blocks.
#include "simfw_fixture.h"

#include <gtest/gtest.h>

namespace simfw::test {
namespace {

class DriverRuntime : public ::testing::Test {
protected:
    explicit DriverRuntime(Settings s = {}) : d(std::move(s)) {}

    void SetUp() override {
        // The image is 2048 bytes, so DownloadRam sends 42 blocks of 48 bytes and a last one of
        // 32. Each block must be answered with 6 bytes, and a failure here ends every test of the
        // fixture.
        ASSERT_TRUE(d.DownloadRam(BuildImage(0x0106, 0x0201, "CL21", 2048), 0x10000));
        d.Send(Control(0x1A));
        ASSERT_EQ(d.Send(kStartInRam), kTextOk);
        ASSERT_EQ(d.model.Runs(), Running::DriverRuntime);
    }

    // Sends a 10-byte record and a 7-byte record as one 17-byte write; the device answers neither.
    // Every test that talks to the emulated vehicle calls this first.
    void StartInterface() {
        // Ramps and interface start arrive in one write.
        Bytes both = B({0x0A, 0xFF, 0x02, 0x00, 0x40, 0x80, 0x40, 0xA0, 0x40, 0xA0});
        const Bytes start = B({0x07, 0xFF, 0x00, 0x00, 0x01, 0x01, 0x01});
        both.insert(both.end(), start.begin(), start.end());
        ASSERT_TRUE(d.Send(both).empty());
        ASSERT_TRUE(d.model.InterfaceStarted());
    }

    // K-line request record: the length byte counts the whole record, so three request bytes give
    // a length of 7. It is followed by F0 2A 00 and the bytes.
    static Bytes KLine(const Bytes& bytes) {
        Bytes r{static_cast<std::uint8_t>(4 + bytes.size()), 0xF0, 0x2A, 0x00};
        r.insert(r.end(), bytes.begin(), bytes.end());
        return r;
    }

    // CAN request record: length, F1 20 00, the identifier as four little-endian bytes, the data
    // length, then the data. With 8 data bytes the length is 9 + 8 = 17.
    static Bytes Can(std::uint32_t id, const Bytes& data) {
        Bytes r{static_cast<std::uint8_t>(9 + data.size()),
                0xF1,
                0x20,
                0x00,
                static_cast<std::uint8_t>(id),
                static_cast<std::uint8_t>(id >> 8),
                static_cast<std::uint8_t>(id >> 16),
                static_cast<std::uint8_t>(id >> 24),
                static_cast<std::uint8_t>(data.size())};
        r.insert(r.end(), data.begin(), data.end());
        return r;
    }

    // Text record as the device sends it: length 3 + text size, then 02 FF and the characters
    // without a terminator.
    static Bytes Text(const std::string& text) {
        Bytes r{static_cast<std::uint8_t>(3 + text.size()), 0x02, 0xFF};
        r.insert(r.end(), text.begin(), text.end());
        return r;
    }

    // The K-line bytes of a receive record.
    static Bytes KLineBytes(const Bytes& record) {
        Bytes out;
        for (std::size_t i = 0; i < record.at(9); ++i)
            out.push_back(record.at(12 + 3 * i));
        return out;
    }

    Device d;
};

TEST_F(DriverRuntime, KeepsRampsAndStartsTheInterface) {
    StartInterface();
    // The kept ramps are the first record's bytes from index 3 onward, after length, FF and 02.
    EXPECT_EQ(d.model.Ramps(), B({0x00, 0x40, 0x80, 0x40, 0xA0, 0x40, 0xA0}));
    // Channel stop, as the driver sends it when it closes.
    EXPECT_TRUE(d.Send(B({0x04, 0x03, 0x0A, 0x00})).empty());
    EXPECT_FALSE(d.model.InterfaceStarted());
}

TEST_F(DriverRuntime, AnswersTheFlowControlSettingWithItself) {
    const Bytes setting = B({0x08, 0x03, 0x1E, 0x00, 0x05, 0x00, 0x00, 0x00});
    EXPECT_EQ(d.Send(setting), setting);
}

TEST_F(DriverRuntime, VehicleAnswersKLineRequests) {
    // Before StartInterface the same request gets a text record instead of a vehicle answer.
    EXPECT_EQ(d.Send(KLine(B({0x22, 0xF1, 0x90}))), Text("interface not started"));
    StartInterface();

    struct Case {
        Bytes request;
        Bytes answer;
    } cases[] = {
        {B({0x22, 0xF1, 0x90}), B({0x62, 0xF1, 0x90})},
        {B({0x3E}), B({0x7E})},
        {B({0x85, 0x01}), B({0x7F, 0x85, 0x11})},
    };
    for (const auto& c : cases) {
        const Bytes r = d.Send(KLine(c.request));
        ASSERT_GE(r.size(), 10u);
        const std::size_t n = c.answer.size();
        // An answer of n bytes needs 10 + 3n record bytes, padded to even. A one-byte answer gives
        // 13, padded to 14; a three-byte answer gives 19, padded to 20.
        EXPECT_EQ(r[0], r.size());
        EXPECT_EQ(r.size(), (10 + 3 * n) + (10 + 3 * n) % 2); // even length
        EXPECT_EQ(r[1], 0xF0);
        // Answers carry 2B where requests carry 2A.
        EXPECT_EQ(r[2], 0x2B);
        EXPECT_EQ(r[8], 0); // no receive error
        EXPECT_EQ(KLineBytes(r), c.answer);
    }
}

TEST_F(DriverRuntime, VehicleAnswersCanSingleFrames) {
    StartInterface();
    const Bytes r = d.Send(Can(0x7E0, B({0x02, 0x10, 0x03, 0, 0, 0, 0, 0})));
    // The answer record is 17 bytes: type F1 21, the answering identifier at bytes 4 and 5, the
    // data length 8 at byte 8, and data from byte 9.
    ASSERT_EQ(r.size(), 17u);
    EXPECT_EQ(r[0], 17);
    EXPECT_EQ(r[1], 0xF1);
    EXPECT_EQ(r[2], 0x21);
    EXPECT_EQ(Le16(r, 4), 0x7E8);
    EXPECT_EQ(r[8], 8);
    EXPECT_EQ(Bytes(r.begin() + 9, r.begin() + 12), B({0x02, 0x50, 0x03}));
    // Functional request: the engine unit answers.
    EXPECT_EQ(Le16(d.Send(Can(0x7DF, B({0x01, 0x3E}))), 4), 0x7E8);
    // Nobody listens on other identifiers.
    EXPECT_TRUE(d.Send(Can(0x123, B({0x02, 0x10, 0x03}))).empty());
    // A single frame announcing more bytes than it has reaches nobody.
    EXPECT_TRUE(d.Send(Can(0x7E0, B({0x02, 0x10}))).empty());
    // Nine data bytes make a record the device rejects with a text, unlike the short frame above,
    // which is silently unanswered.
    Bytes tooLong = Can(0x7E0, B({1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(d.Send(tooLong), Text("bad CAN record"));
}

TEST_F(DriverRuntime, EchoModeReturnsEveryRecordOfAWrite) {
    // One write holds three records. The echo-on record itself is not returned; each later record
    // comes back as its own chunk, byte for byte.
    Bytes write = B({0x04, 0xF7, 0x01, 0x01}); // echo on
    const Bytes a = B({0x05, 0x55, 0x66, 0x01, 0x02});
    const Bytes b = B({0x06, 0xF0, 0x2A, 0x00, 0x22, 0x01});
    write.insert(write.end(), a.begin(), a.end());
    write.insert(write.end(), b.begin(), b.end());
    const auto chunks = d.SendChunks(write);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0], a);
    EXPECT_EQ(chunks[1], b);

    d.Send(B({0x04, 0xF7, 0x01, 0x00}));
    // With echo off, the unknown record is no longer mirrored and is answered by an error text
    // instead.
    EXPECT_EQ(d.Send(a), Text("unknown object 0x55 0x66"));
}

TEST_F(DriverRuntime, ReportsCanFrameDelayAndDebugCounters) {
    d.model.SetCanFrameDelay(1500, d.now);
    // Advance(0) polls without moving the clock. The delay of 1500 = 0x05DC appears little-endian
    // as DC 05.
    EXPECT_EQ(d.Advance(0), B({0x08, 0x03, 0x1F, 0x00, 0xDC, 0x05, 0x00, 0x00}));

    StartInterface();
    d.Send(Can(0x7E0, B({0x01, 0x3E})));
    d.Send(KLine(B({0x3E})));
    // The three sends give one CAN request, one K-line request and one unknown record. The counter
    // records below are checked against exactly these.
    d.Send(B({0x04, 0x42, 0x42, 0x00})); // unknown: one error
    d.model.EmitDebugCounters(d.now);
    const auto chunks = d.Chunks(d.model.Poll(d.now));
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0], B({0x07, 0xFF, 0x80, 0x01, 0x00, 0x00, 0x00}));
    EXPECT_EQ(chunks[1], B({0x07, 0xFF, 0x81, 0x01, 0x00, 0x01, 0x00}));
    // The third counter record is checked only by its first three bytes.
    EXPECT_EQ(Bytes(chunks[2].begin(), chunks[2].begin() + 3), B({0x07, 0xFF, 0x82}));
}

TEST_F(DriverRuntime, ErrorAndDebugTextsAreGeneralErrorRecords) {
    d.model.EmitText("$dbg 1", d.now);
    // Emitted texts use the same record shape as the error answers built by Text.
    EXPECT_EQ(d.Advance(0), Text("$dbg 1"));
}

TEST_F(DriverRuntime, ResetRecordReturnsToTheBootloaderAndDropsTheRestOfTheWrite) {
    Bytes write = kReset;
    write.insert(write.end(), kHwSwInfo.begin(), kHwSwInfo.end());
    // The information request after the reset in the same write gets no answer, and the model is
    // back in the bootloader.
    EXPECT_TRUE(d.Send(write).empty());
    EXPECT_EQ(d.model.Runs(), Running::Bootloader);
}

TEST_F(DriverRuntime, BrokenRecordStreamIsNoted) {
    // Each broken write yields no answer and adds exactly one anomaly.
    EXPECT_TRUE(d.Send(B({0x02, 0x01, 0x05, 0xFF, 0x00})).empty());
    EXPECT_EQ(d.model.Anomalies().size(), 1u);
    EXPECT_TRUE(d.Send(B({0x09, 0x01, 0x05})).empty()); // longer than the write
    EXPECT_EQ(d.model.Anomalies().size(), 2u);
}

// Same fixture, with counters reported on their own every 250 ms.
class PeriodicCounters : public DriverRuntime {
protected:
    static Settings WithPeriod() {
        Settings s;
        s.debugCounterPeriodMs = 250;
        return s;
    }
    PeriodicCounters() : DriverRuntime(WithPeriod()) {}
};

TEST_F(PeriodicCounters, ArriveEveryPeriod) {
    // The first report is due 250 ms after start: nothing at 249 ms, then 21 bytes at 250. That is
    // three 7-byte counter records, as in ReportsCanFrameDelayAndDebugCounters.
    EXPECT_TRUE(d.Advance(249).empty());
    EXPECT_EQ(d.Advance(1).size(), 21u);
    EXPECT_EQ(d.model.NextDueMs(), d.now + 250);
    EXPECT_EQ(d.Advance(250).size(), 21u);
    d.Send(kReset);
    // After a reset the periodic reports stop, even across 1000 ms.
    EXPECT_TRUE(d.Advance(1000).empty());
}

// A 1000-byte receive buffer draining 10 bytes per ms, so the host is held once three quarters
// (750 bytes) are in use.
class FlowControl : public DriverRuntime {
protected:
    static Settings WithBuffer() {
        Settings s;
        s.rxBufferBytes = 1000;
        s.drainBytesPerMs = 10;
        return s;
    }
    FlowControl() : DriverRuntime(WithBuffer()) {}

    // Each ramp record is 10 bytes, so count records make 10 * count bytes in one write.
    static Bytes Ramps(std::size_t count) {
        Bytes write;
        for (std::size_t i = 0; i < count; ++i) {
            const Bytes r = B({0x0A, 0xFF, 0x02, 0x00, 1, 2, 3, 4, 5, 6});
            write.insert(write.end(), r.begin(), r.end());
        }
        return write;
    }
};

TEST_F(FlowControl, HoldsTheHostBackWhileItsBufferIsFull) {
    EXPECT_TRUE(d.Send(Ramps(70)).empty()); // 700 bytes: below three quarters
    EXPECT_TRUE(d.txStates.empty());
    d.Send(Ramps(10)); // 800 bytes
    // 800 bytes reach the 750 mark, so one hold state (1) is sent to the host.
    EXPECT_EQ(d.txStates, std::vector<std::uint32_t>{1});
    // Down to a quarter (250 bytes) after 55 ms of draining.
    EXPECT_EQ(d.model.NextDueMs(), d.now + 55);
    d.Advance(54);
    EXPECT_EQ(d.txStates.size(), 1u);
    d.Advance(1);
    // Only when the buffer is down to a quarter is the release state (0) sent.
    EXPECT_EQ(d.txStates, (std::vector<std::uint32_t>{1, 0}));
    EXPECT_EQ(d.model.LostBytes(), 0u);
}

TEST_F(FlowControl, AHostThatIgnoresTheHoldLosesData) {
    d.Send(Ramps(80));
    // 800 bytes are buffered and 300 more arrive. The test expects all 300 of the second write
    // counted as lost, not just the 100 beyond the 1000-byte capacity.
    EXPECT_EQ(d.Send(Ramps(30)), Text("receive buffer overflow"));
    EXPECT_EQ(d.model.LostBytes(), 300u);
    // A reset ends the hold: the bootloader takes whatever comes.
    d.Send(kReset);
    EXPECT_EQ(d.txStates, (std::vector<std::uint32_t>{1, 0}));
}

TEST(RuntimeStart, ReportsAStartTextWhenOneIsSet) {
    Device d;
    ASSERT_TRUE(d.DownloadRam(BuildImage(0x0106, 0x0201, "CL21", 2048), 0x10000));
    d.model.SetStartText("CAN transceiver fault");
    const Bytes a = d.Send(kStartInRam);
    // The answer is 3 header bytes plus the 21 characters of the start text.
    ASSERT_EQ(a.size(), 3u + 21u);
    EXPECT_EQ(TextAt(a, 3, 21), "CAN transceiver fault");
    // One start only.
    d.Send(kReset);
    ASSERT_TRUE(d.DownloadRam(BuildImage(0x0106, 0x0201, "CL21", 2048), 0x10000));
    EXPECT_EQ(d.Send(kStartInRam), kTextOk);
}

TEST(RuntimeStart, PassThruFirmwareReturnsRawBlocks) {
    Flash flash = FactoryFlash();
    // Flash with a PassThru image in the application slot, so the device powers up from it, not
    // from a RAM download.
    flash.slots[kSlotApplication] = {0x0105, "01.05", BuildImage(0x0105, 0x0105, "PT", 1000)};
    Settings s;
    s.initialFlash = flash;
    Device d(s);
    ASSERT_EQ(d.Send(B({0x04, 0x00, 0x06, 0x00})), kTextOk);
    const Bytes block = B({0x11, 0x22, 0x33, 0x44, 0x55});
    // Any block written to this firmware comes back unchanged.
    EXPECT_EQ(d.Send(block), block);
    EXPECT_EQ(d.Send(kHwSwInfo).size(), 64u);
}

} // namespace
} // namespace simfw::test
