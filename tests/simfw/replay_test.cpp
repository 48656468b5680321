// The replayed vehicle: the engine on a small recorded session (answers, delays, unrequested
// records, divergences), and the driver's runtime firmware playing it.
#include "simfw/replay.h"
#include "simfw_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>

namespace simfw::test {
namespace {

using Dir = ReplayStep::Direction;
using Records = std::vector<Bytes>;

// Builds a trace step with its tick, its direction, its bytes and the trace line that divergence
// reports quote.
ReplayStep Host(std::uint64_t tick, Bytes bytes, std::size_t line) {
    return {tick, Dir::HostToDevice, std::move(bytes), line};
}
ReplayStep Dev(std::uint64_t tick, Bytes bytes, std::size_t line) {
    return {tick, Dir::DeviceToHost, std::move(bytes), line};
}

// kFlow is used both as a host record and as a device record. kReqA and kReqB differ only in their
// last two bytes.
const Bytes kRamps = B({0x0A, 0xFF, 0x02, 0x00, 0x40, 0x80, 0x40, 0xA0, 0x40, 0xA0});
const Bytes kStart = B({0x07, 0xFF, 0x00, 0x00, 0x01, 0x01, 0x01});
const Bytes kFlow = B({0x08, 0x03, 0x1E, 0x00, 0x05, 0x00, 0x00, 0x00});
const Bytes kReqA = B({0x06, 0xF0, 0x2A, 0x00, 0x10, 0x89});
const Bytes kReqB = B({0x06, 0xF0, 0x2A, 0x00, 0x1A, 0x90});
const Bytes kReqC = B({0x05, 0xF0, 0x2A, 0x00, 0x85});
const Bytes kAnsA1 = B({0x04, 0xF0, 0x2B, 0x01});
const Bytes kAnsA2 = B({0x04, 0xF0, 0x2B, 0x02});
const Bytes kAnsB = B({0x04, 0xF0, 0x2B, 0x03});
const Bytes kAnsC = B({0x04, 0xF0, 0x2B, 0x04});
const Bytes kReport = B({0x08, 0x03, 0x1F, 0x00, 0xDC, 0x05, 0x00, 0x00}); // CAN delay 1500
const Bytes kEarly = B({0x05, 0x02, 0xFF, 'h', 'i'});                      // before any request

// A session: the driver's open (ramps, interface start) at 1000, three vehicle requests, a
// report by time in between, and the flow-control echo the firmware makes itself.
std::vector<ReplayStep> Session() {
    // The origin is the first host record at 1000. kEarly is 2 ms after it and kReport 400 ms
    // after it. kReport sits in trace order before ReqB even though its tick is later. A's answers
    // come 30 and 50 ms after ReqA, B's 40 ms after ReqB, and C's 1 ms after ReqC.
    return {Host(1000, kRamps, 10), Host(1000, kStart, 11), Dev(1002, kEarly, 12),
            Host(1010, kFlow, 13),  Dev(1011, kFlow, 14),   Host(1100, kReqA, 20),
            Dev(1130, kAnsA1, 21),  Dev(1150, kAnsA2, 22),  Dev(1400, kReport, 23),
            Host(1200, kReqB, 30),  Dev(1240, kAnsB, 31),   Host(1300, kReqC, 40),
            Dev(1301, kAnsC, 41)};
}

ReplayEngine Loaded(ReplayOptions options = {}) {
    ReplayEngine engine;
    std::string error;
    // EXPECT rather than ASSERT, so a failed load is reported and the engine is still returned.
    EXPECT_TRUE(engine.Load(Session(), options, error)) << error;
    return engine;
}

// (ms after the start, record) of everything the engine sends until `untilMs`, polled every ms.
std::vector<std::pair<std::uint64_t, Bytes>> Play(ReplayEngine& engine, std::uint64_t startMs,
                                                  std::uint64_t untilMs) {
    std::vector<std::pair<std::uint64_t, Bytes>> out;
    for (std::uint64_t t = startMs; t <= untilMs; ++t)
        for (auto& r : engine.Poll(t))
            out.emplace_back(t - startMs, std::move(r));
    return out;
}

TEST(ReplayEngine, AnswersComeInOrderAtTheRecordedDelaysScaledBySpeed) {
    struct Case {
        std::uint32_t speed;
        std::uint64_t early, a1, a2, report;
    };
    // Request A at +100 (as recorded): its answers 30 and 50 ms later; the unrequested
    // records 2 and 400 ms after the origin (the first host record).
    for (const Case c : {Case{1, 2, 130, 150, 400}, Case{2, 1, 115, 125, 200}}) {
        SCOPED_TRACE(c.speed);
        ReplayEngine engine = Loaded({c.speed, false});
        engine.Start(5000);
        EXPECT_EQ(Play(engine, 5000, 5099),
                  (std::vector<std::pair<std::uint64_t, Bytes>>{{c.early, kEarly}}))
            << "unrequested before any request: by its time";
        engine.OnHostRecord(kReqA, 5100);
        // This second pass polls from 5000 again, so the records already sent must not come out
        // again for the count to be three.
        const auto sent = Play(engine, 5000, 5500);
        ASSERT_EQ(sent.size(), 3u);
        EXPECT_EQ(sent[0], std::make_pair(c.a1, kAnsA1));
        EXPECT_EQ(sent[1], std::make_pair(c.a2, kAnsA2));
        EXPECT_EQ(sent[2], std::make_pair(c.report, kReport)) << "unrequested: by its time";
    }
}

TEST(ReplayEngine, AtMaxSpeedEverythingGoesAtOnceInTraceOrder) {
    // Speed 0 removes every delay.
    ReplayEngine engine = Loaded({0, false});
    engine.Start(0);
    EXPECT_EQ(engine.Poll(0), (Records{kEarly}));
    engine.OnHostRecord(kReqA, 7);
    // kReport follows A2 in trace order, so it goes out with A's answers before ReqB arrives.
    EXPECT_EQ(engine.Poll(7), (Records{kAnsA1, kAnsA2, kReport}));
    engine.OnHostRecord(kReqB, 7);
    EXPECT_EQ(engine.Poll(7), (Records{kAnsB}));
    // The open records are not among the host records counted as matched.
    EXPECT_EQ(engine.GetStatus().matched, 2u);
    EXPECT_EQ(engine.GetStatus().divergences, 0u);
}

TEST(ReplayEngine, AnAnswerDoesNotOvertakeTheAnswersToAnEarlierRequest) {
    ReplayEngine engine = Loaded();
    engine.Start(0);
    engine.OnHostRecord(kReqA, 100); // answers due at 130 and 150
    engine.OnHostRecord(kReqB, 101); // its answer would be due at 141
    const auto sent = Play(engine, 0, 399);
    ASSERT_EQ(sent.size(), 4u); // the early record, A1, A2, B
    // B's own delay would put it at 101 + 40 = 141, but it waits for A2 at 150.
    EXPECT_EQ(sent[3], std::make_pair(std::uint64_t{150}, kAnsB));
}

TEST(ReplayEngine, AChangedRecordIsOneDivergenceAndTheReplayGoesOnAtTheNextMatch) {
    ReplayEngine engine = Loaded({0, false});
    engine.Start(0);
    engine.Poll(0);
    const Bytes changed = B({0x06, 0xF0, 0x2A, 0x00, 0x10, 0x8A});
    engine.OnHostRecord(changed, 1);
    // The changed request counts as a divergence and gets no answer.
    EXPECT_TRUE(engine.Poll(1).empty()) << "a record the trace does not hold gets no answer";
    engine.OnHostRecord(kReqB, 2); // in place of A: A's answers are not sent, the report is
    // kReqB matches the trace's next host record. A's answers are dropped, but the unrequested
    // report before B still goes out.
    EXPECT_EQ(engine.Poll(2), (Records{kReport, kAnsB}));
    engine.OnHostRecord(kReqC, 3);
    EXPECT_EQ(engine.Poll(3), (Records{kAnsC}));
    engine.OnHostRecord(kReqC, 4); // the trace has no host record left
    EXPECT_TRUE(engine.Poll(4).empty());

    const auto& status = engine.GetStatus();
    EXPECT_EQ(status.divergences, 2u);
    // Only B and C count as matched.
    EXPECT_EQ(status.matched, 2u);
    EXPECT_FALSE(status.ended);
    ASSERT_EQ(status.last.size(), 2u);
    EXPECT_EQ(status.last[0].line, 20u);
    EXPECT_EQ(status.last[0].expected, kReqA);
    EXPECT_EQ(status.last[0].got, changed);
    EXPECT_EQ(status.last[1].line, 0u);
    EXPECT_TRUE(status.last[1].expected.empty());

    const auto log = engine.TakeLog();
    ASSERT_EQ(log.size(), 2u);
    // The log shows the bytes as lowercase hex separated by spaces and quotes the trace line of
    // the expected record.
    EXPECT_EQ(log[0], "replay divergence: got 06 f0 2a 00 10 8a, expected 06 f0 2a 00 10 89 "
                      "(trace line 20)");
    EXPECT_EQ(log[1], "replay divergence: got 05 f0 2a 00 85, expected nothing (the trace has "
                      "no host record left)");
    // TakeLog empties the log, so a second call returns nothing.
    EXPECT_TRUE(engine.TakeLog().empty());
}

TEST(ReplayEngine, ARecordLeftOutIsADivergenceAndTheNextOneIsAnswered) {
    ReplayEngine engine = Loaded({0, false});
    engine.Start(0);
    engine.Poll(0);
    engine.OnHostRecord(kReqB, 1);
    // Skipping A gives one divergence that expects A and got B, and B is still answered.
    EXPECT_EQ(engine.Poll(1), (Records{kReport, kAnsB}));
    ASSERT_EQ(engine.GetStatus().last.size(), 1u);
    EXPECT_EQ(engine.GetStatus().last[0].expected, kReqA);
    EXPECT_EQ(engine.GetStatus().last[0].got, kReqB);
    EXPECT_EQ(engine.GetStatus().matched, 1u);
}

TEST(ReplayEngine, StrictModeEndsTheReplayAtTheFirstDivergence) {
    ReplayEngine engine = Loaded({1, true});
    engine.Start(0);
    // The divergence arrives before any poll, so even kEarly (due at 2) is never sent once strict
    // mode has ended the replay.
    engine.OnHostRecord(kReqB, 100);
    const auto sent = Play(engine, 0, 2000);
    EXPECT_EQ(sent, (std::vector<std::pair<std::uint64_t, Bytes>>{}))
        << "neither answers nor the pending records go out";
    engine.OnHostRecord(kReqA, 2001);
    // After the end, even a matching request gets nothing.
    EXPECT_TRUE(engine.Poll(3000).empty());
    EXPECT_TRUE(engine.GetStatus().ended);
    EXPECT_EQ(engine.GetStatus().divergences, 1u);
    EXPECT_EQ(engine.GetStatus().matched, 0u);
    ASSERT_EQ(engine.TakeLog().size(), 1u);
}

TEST(ReplayEngine, OnlyTheLastDivergencesAreKept) {
    ReplayEngine engine = Loaded();
    for (int i = 0; i < 20; ++i)
        engine.OnHostRecord(B({0x04, 0xF0, 0x2A, i}), 0);
    const auto& status = engine.GetStatus();
    EXPECT_EQ(status.divergences, 20u);
    // The counter keeps all 20, but last holds only kKeptDivergences entries, with the newest at
    // the back.
    ASSERT_EQ(status.last.size(), ReplayEngine::kKeptDivergences);
    EXPECT_EQ(status.last.back().got, B({0x04, 0xF0, 0x2A, 19}));
}

TEST(ReplayEngine, ATraceWithoutHostRecordsIsRefused) {
    ReplayEngine engine;
    std::string error;
    // A trace holding only device records is refused with this message.
    EXPECT_FALSE(engine.Load({Dev(1, kAnsA1, 1)}, {}, error));
    EXPECT_EQ(error, "no host record in it");
}

// The driver's runtime firmware with a replay: its own records it answers itself, the
// vehicle's come from the trace (the emulated vehicle would answer 10 89 with 50 89).
class ReplayingRuntime : public ::testing::Test {
protected:
    static Settings WithReplay() {
        Settings s;
        // The whole test session is shared as a constant trace, at speed 0 and not strict.
        s.replay = std::make_shared<const std::vector<ReplayStep>>(Session());
        s.replayOptions = {0, false};
        return s;
    }
    void SetUp() override {
        // Runs after d is built with the replay settings, and fails the test unless the driver
        // runtime is running.
        ASSERT_TRUE(d.DownloadRam(BuildImage(0x0106, 0x0201, "CL21", 2048), 0x10000));
        d.Send(Control(0x1A));
        ASSERT_EQ(d.Send(kStartInRam), kTextOk);
        ASSERT_EQ(d.model.Runs(), Running::DriverRuntime);
    }
    // Concatenates records so that several go to the device in one write.
    static Bytes Cat(const Records& records) {
        Bytes all;
        for (const auto& r : records)
            all.insert(all.end(), r.begin(), r.end());
        return all;
    }
    Device d{WithReplay()};
};

TEST_F(ReplayingRuntime, TheTraceAnswersTheVehicleRecordsAndTheFirmwareItsOwn) {
    // One write holding the open records answers with kEarly only.
    EXPECT_EQ(d.Send(Cat({kRamps, kStart})), kEarly);
    EXPECT_TRUE(d.model.InterfaceStarted());
    // Only the firmware's echo comes back; the trace's device-side kFlow is not added to it.
    EXPECT_EQ(d.Send(kFlow), kFlow) << "the echo once, from the firmware";
    EXPECT_EQ(d.Send(Cat({kReqA, kReqB})), Cat({kAnsA1, kAnsA2, kReport, kAnsB}));
    // The firmware answers commands itself, and they do not touch the replay's matched count,
    // which ends at 3 for A, B and C.
    EXPECT_EQ(d.Send(kHwSwInfo).size(), 22u) << "commands stay the firmware's";
    EXPECT_EQ(d.Send(kReqC), kAnsC);
    const auto status = d.model.ReplayStatus();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->matched, 3u);
    EXPECT_EQ(status->divergences, 0u);
}

TEST_F(ReplayingRuntime, EachOpenOfTheChannelAndEachRuntimeStartReplayFromTheBeginning) {
    const Bytes channelStop = B({0x04, 0x03, 0x0A, 0x00});
    d.Send(Cat({kRamps, kStart}));
    EXPECT_EQ(d.Send(kReqA), Cat({kAnsA1, kAnsA2, kReport}));
    // This changed request is the divergence that the checks below expect to carry over.
    d.Send(B({0x06, 0xF0, 0x2A, 0x00, 0x10, 0x8A}));
    EXPECT_TRUE(d.Send(channelStop).empty());
    // Stopping the channel keeps the counts, with one match, and marks the replay stopped.
    EXPECT_EQ(d.model.ReplayStatus()->matched, 1u) << "the last session's counts stay";
    EXPECT_TRUE(d.model.ReplayStatus()->stopped);
    // Opening the channel again replays from the start, kEarly included, and counts a second
    // session.
    EXPECT_EQ(d.Send(Cat({kRamps, kStart, kReqA})), Cat({kEarly, kAnsA1, kAnsA2, kReport}));
    EXPECT_EQ(d.model.ReplayStatus()->sessions, 2u);
    EXPECT_EQ(d.model.ReplayStatus()->divergences, 1u) << "divergences are kept";

    d.Send(kReset);
    ASSERT_TRUE(d.DownloadRam(BuildImage(0x0106, 0x0201, "CL21", 2048), 0x10000));
    d.Send(kStartInRam);
    // A reset with a fresh download and start also replays the trace from its start.
    EXPECT_EQ(d.Send(Cat({kRamps, kStart, kReqA})), Cat({kEarly, kAnsA1, kAnsA2, kReport}));
}

TEST(ReplayingDevice, WithoutAReplayTheModelReportsNone) {
    DeviceModel model;
    // A model built without a replay reports no replay status.
    EXPECT_FALSE(model.ReplayStatus());
}

} // namespace
} // namespace simfw::test
