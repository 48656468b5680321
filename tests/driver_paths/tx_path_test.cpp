// The transmit path against a virtual device: the ring, batching of records into device
// writes, the device's transmit state, the wait trigger, the flow-control answer and a device
// that leaves a write pending.
#include "paths_fixture.h"

#include "tnvelarv/tnobject.h"

#include "sim/server.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

Bytes Sequenced(std::uint8_t length, std::uint32_t sequence) {
    Bytes record = Record(length, 0x10, 0x01);
    std::memcpy(record.data() + 3, &sequence, std::min<std::size_t>(4, length - 3u));
    return record;
}

std::vector<std::size_t> Sizes(const std::vector<Bytes>& writes) {
    std::vector<std::size_t> sizes;
    for (const Bytes& write : writes)
        sizes.push_back(write.size());
    return sizes;
}

} // namespace

TEST(RingBuffer, NeverFullToTheLastByteAndRecordsSurviveTheWrap) {
    CRingBuffer ring;
    ASSERT_NE(ring.Allocate(16), nullptr);
    auto event = std::make_shared<os::Event>(os::Event::Mode::AutoReset);
    os::Event& data = *event;
    ring.SetEvent(event);

    const Bytes sixteen = Record(16, 0x10, 1, 0x5A);
    EXPECT_EQ(ring.Write(sixteen.data(), 16), CRingBuffer::kNoRoom);
    EXPECT_FALSE(data.Wait(0)) << "a refused write signals nothing";
    const Bytes fifteen = Record(15, 0x10, 2, 0x33);
    EXPECT_EQ(ring.Write(fifteen.data(), 15), 15);
    EXPECT_TRUE(data.Wait(0));
    const Bytes one = {1};
    EXPECT_EQ(ring.Write(one.data(), 1), CRingBuffer::kNoRoom) << "would fill the last byte";

    std::uint8_t out[256] = {};
    EXPECT_EQ(ring.ReadObject(out, 14), 0) << "does not fit the maximum";
    EXPECT_TRUE(data.Wait(0)) << "bytes remain, so the reader is woken again";
    EXPECT_EQ(ring.ReadObject(out, 255), 15);
    EXPECT_EQ(Bytes(out, out + 15), fifteen);
    EXPECT_EQ(ring.GetFill(), 0);

    // 15 bytes in, 10 more: six at the end of the storage, four at its start.
    const Bytes ten = Record(10, 0x10, 3, 0x77);
    EXPECT_EQ(ring.Write(ten.data(), 10), 10);
    EXPECT_EQ(ring.GetFill(), 10);
    std::memset(out, 0, sizeof out);
    EXPECT_EQ(ring.ReadObject(out, 255), 10);
    EXPECT_EQ(Bytes(out, out + 10), ten);
    EXPECT_EQ(ring.GetFill(), 0);

    EXPECT_TRUE(ring.SetWaitTrigger(16));
    EXPECT_FALSE(ring.SetWaitTrigger(17));
    EXPECT_TRUE(ring.SetWaitTrigger(4));
    EXPECT_EQ(ring.Write(ten.data(), 10), CRingBuffer::kAboveTrigger);
    EXPECT_EQ(ring.GetFill(), 10) << "stored all the same";
    ring.Clear();
    EXPECT_EQ(ring.GetFill(), 0);
}

// The consumer looks at the ring only when woken and then takes all there is, as the
// transmit thread does; each record goes into an empty ring. A signal that came before its
// record was stored would wake the consumer to an empty ring and strand the record. The
// consumer spins on the event so that it reacts within the window such a reordering opens.
TEST(RingBuffer, TheWakeUpForARecordFindsItStored) {
    CRingBuffer ring;
    ASSERT_NE(ring.Allocate(4096), nullptr);
    auto data = std::make_shared<os::Event>(os::Event::Mode::AutoReset);
    ring.SetEvent(data);
    constexpr int kRecords = 20000;
    std::atomic<int> taken{0};
    std::atomic<int> emptyWakeUps{0};
    std::atomic<bool> stop{false};
    std::thread consumer([&] {
        std::uint8_t batch[4096];
        while (!stop.load(std::memory_order_relaxed)) {
            if (!data->Wait(0))
                continue;
            std::int32_t records = 0;
            bool more = false;
            ring.ReadBatch(batch, sizeof batch, sizeof batch, 1000, records, more);
            if (records == 0)
                emptyWakeUps.fetch_add(1);
            taken.fetch_add(records);
        }
    });
    const Bytes record = Record(8, 0x10, 1, 0x42);
    int stranded = -1;
    for (int i = 0; i < kRecords && stranded < 0; ++i) {
        ASSERT_EQ(ring.Write(record.data(), 8), 8);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (taken.load() <= i)
            if (std::chrono::steady_clock::now() > deadline) {
                stranded = i;
                break;
            }
    }
    stop.store(true);
    consumer.join();
    EXPECT_EQ(stranded, -1) << "a record was never taken: its wake-up came too early";
    EXPECT_EQ(emptyWakeUps.load(), 0) << "woken before the record was there";
}

class TxPathTest : public PathsFixture {
protected:
    // A channel over a freshly opened device with `settings`; the set-up records have gone
    // out and the device's write list is empty again.
    void Start(const std::string& settings = "", CTxChannel* tx = nullptr) {
        ASSERT_TRUE(testreg::Install(TransmitSettings(settings)));
        if (!m_rv.IsOpen())
            OpenDevice(m_rv);
        m_device->ClearWrites();
        ASSERT_TRUE(SetUpTx(tx ? *tx : m_tx, m_rv));
        // Ramps and interface start: one write or two, as the thread happened to wake.
        ASSERT_TRUE(WaitUntil([&] { return m_device->Records().size() == 2; }));
        m_device->ClearWrites();
    }
    // The device holds the host back until Release.
    void Hold(CTxChannel* tx = nullptr) {
        SetTxState(1);
        ASSERT_TRUE(WaitUntil([&] { return !(tx ? *tx : m_tx).TransmitAllowed(); }));
    }
    void Release() { SetTxState(0); }

    void TearDown() override {
        m_tx.ExitThreadTx();
        PathsFixture::TearDown();
    }

    CRVDevice m_rv{Deliverable::Driver};
    CTxChannel m_tx;
};

TEST_F(TxPathTest, SetUpSendsRampsAndInterfaceStart) {
    ASSERT_TRUE(testreg::Install(TransmitSettings("\"TX Ramps\"=hex:01,02,03\r\n")));
    OpenDevice(m_rv);
    ASSERT_TRUE(SetUpTx(m_tx, m_rv));
    ASSERT_TRUE(WaitUntil([&] { return m_device->Records().size() == 2; }));
    // A short ramps value sets the ramps it has; the others keep their defaults.
    const Bytes expected = {0x0A, 0xFF, 0x02, 0x00, 0x01, 0x02, 0x03, 0xA0, 0x40,
                            0xA0, 0x07, 0xFF, 0x00, 0x00, 0x01, 0x01, 0x01};
    Bytes written;
    for (const Bytes& write : m_device->Writes())
        written.insert(written.end(), write.begin(), write.end());
    EXPECT_EQ(written, expected);
}

TEST_F(TxPathTest, SetUpFailsWithoutTheKeyOrWithATriggerBeyondTheRing) {
    struct Case {
        const char* name;
        std::string regText;
    };
    const Case cases[] = {
        {"trigger one above the ring", TransmitSettings("\"TX Wait Trigger\"=dword:00200001\r\n")},
        {"trigger beyond the signed range",
         TransmitSettings("\"TX Wait Trigger\"=dword:ffffffff\r\n")},
        {"no key", "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Other]\r\n"},
    };
    OpenDevice(m_rv);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(testreg::Install(c.regText));
        CTxChannel tx;
        ASSERT_TRUE(tx.SetDriverHandle(m_rv.Port()));
        ASSERT_TRUE(tx.InitThreadTx());
        EXPECT_FALSE(tx.SetupInterFrameTime());
        tx.ExitThreadTx();
    }
    ASSERT_TRUE(testreg::Install(TransmitSettings("\"TX Wait Trigger\"=dword:00200000\r\n")));
    CTxChannel tx;
    EXPECT_TRUE(SetUpTx(tx, m_rv)) << "a trigger equal to the ring's size is allowed";
}

// Records that wait in the ring when the device lets the thread send leave in batches.
TEST_F(TxPathTest, BatchesFollowMaxObjectsAndStreamSize) {
    struct Case {
        const char* name;
        std::string settings;
        std::vector<std::uint8_t> lengths;
        std::vector<std::size_t> writeSizes;
    };
    const Case cases[] = {
        {"defaults, twenty of 10 bytes", "", std::vector<std::uint8_t>(20, 10), {140, 60}},
        {"defaults, three of 100 bytes", "", {100, 100, 100}, {200, 100}},
        {"one object per write",
         "\"TX Max Objects\"=dword:00000001\r\n",
         {10, 10, 10},
         {10, 10, 10}},
        {"longest records alone", "", {255, 255, 3}, {255, 255, 3}},
        // Below the longest record: a record longer than the stream size goes alone.
        {"stream size 100",
         "\"TX Stream Size\"=dword:00000064\r\n",
         {150, 150, 40, 40, 40},
         {150, 150, 80, 40}},
        {"max objects 3, stream 256",
         "\"TX Max Objects\"=dword:00000003\r\n",
         std::vector<std::uint8_t>(7, 20),
         {60, 60, 20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_tx.ExitThreadTx();
        Start(c.settings);
        Hold();
        std::vector<Bytes> sent;
        for (std::size_t i = 0; i < c.lengths.size(); ++i) {
            sent.push_back(Sequenced(c.lengths[i], static_cast<std::uint32_t>(i)));
            ASSERT_EQ(m_tx.WriteObject(sent.back().data()), c.lengths[i]);
        }
        EXPECT_TRUE(m_device->Writes().empty()) << "nothing leaves while the device holds";
        Release();
        ASSERT_TRUE(m_device->WaitWrites(c.writeSizes.size()));
        ASSERT_TRUE(WaitUntil([&] { return m_tx.Ring().GetFill() == 0; }));
        EXPECT_EQ(Sizes(m_device->Writes()), c.writeSizes);
        EXPECT_EQ(m_device->Records(), sent);
    }
}

TEST_F(TxPathTest, WriterIsSlowedAboveTheWaitTriggerButTheRecordIsStored) {
    Start("\"TX Wait Trigger\"=dword:000003e8\r\n");
    Hold();
    std::vector<int> results;
    for (std::uint32_t i = 0; i < 11; ++i)
        results.push_back(m_tx.WriteObject(Sequenced(100, i).data()));
    EXPECT_EQ(results, (std::vector<int>{100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 0}));
    EXPECT_EQ(m_tx.Ring().GetFill(), 1100);
    Release();
    ASSERT_TRUE(WaitUntil([&] { return m_device->Records().size() == 11; }));
}

// Through the export: records pile up while the device holds back, until the ring is full.
TEST_F(TxPathTest, HeldDeviceFillsTheRingThenTheHostGetsTwoAndNothingIsLost) {
    CDriver driver;
    driver.Opened().store(true);
    Start("", &driver.TxChannel());
    Hold(&driver.TxChannel());

    std::uint32_t accepted = 0;
    std::uint16_t result = TNERR_OK;
    while ((result = driver.WriteObject(Sequenced(255, accepted).data())) == TNERR_OK)
        ++accepted;
    EXPECT_EQ(result, TNERR_TX_FULL);
    // 2 MiB less one byte holds 8224 records of 255 bytes.
    EXPECT_EQ(accepted, 8224u);
    EXPECT_TRUE(m_device->Writes().empty());

    SetTxState(0);
    ASSERT_TRUE(WaitUntil([&] { return m_device->Records().size() == accepted; }, 180000));
    const std::vector<Bytes> records = m_device->Records();
    for (std::uint32_t i = 0; i < accepted; ++i)
        ASSERT_EQ(records[i], Sequenced(255, i)) << i;
    EXPECT_EQ(driver.WriteObject(Sequenced(255, accepted).data()), TNERR_OK);
    driver.TxChannel().ExitThreadTx();
}

TEST_F(TxPathTest, RepeatedFlowControlSettingIsAnsweredByTheDriver) {
    CDriver driver;
    driver.Opened().store(true);
    Start("", &driver.TxChannel());

    const Bytes zero = {0x08, 0x03, 0x1E, 0x00, 0x00, 0x00, 0x00, 0x00};
    const Bytes five = {0x08, 0x03, 0x1E, 0x00, 0x05, 0x00, 0x00, 0x00};
    std::uint8_t buffer[256] = {};
    EXPECT_EQ(driver.WriteObject(zero.data()), TNERR_OK);
    ASSERT_EQ(driver.ReadObject(buffer), TNERR_OK);
    EXPECT_EQ(Bytes(buffer, buffer + 8), zero);
    EXPECT_EQ(driver.ReadObject(buffer), TNERR_NO_OBJECT) << "answered once";

    EXPECT_EQ(driver.WriteObject(five.data()), TNERR_OK);
    ASSERT_TRUE(m_device->WaitWrites(1));
    EXPECT_EQ(driver.ReadObject(buffer), TNERR_NO_OBJECT) << "a new value goes to the device";
    EXPECT_EQ(driver.WriteObject(five.data()), TNERR_OK);
    ASSERT_EQ(driver.ReadObject(buffer), TNERR_OK);
    EXPECT_EQ(Bytes(buffer, buffer + 8), five);
    driver.TxChannel().ExitThreadTx();
    EXPECT_EQ(m_device->Records(), std::vector<Bytes>{five});
}

// A setting refused for a full ring was never sent: the host's retry must reach the device
// and not be answered as a repeat.
TEST_F(TxPathTest, FlowControlSettingRefusedForAFullRingGoesOutOnTheRetry) {
    CDriver driver;
    driver.Opened().store(true);
    Start("", &driver.TxChannel());
    Hold(&driver.TxChannel());
    std::uint32_t accepted = 0;
    while (driver.WriteObject(Sequenced(255, accepted).data()) == TNERR_OK)
        ++accepted;
    // The last bytes too, so that not even the setting's 8 bytes fit.
    while (driver.WriteObject(Sequenced(8, accepted).data()) == TNERR_OK)
        ++accepted;

    const Bytes five = {0x08, 0x03, 0x1E, 0x00, 0x05, 0x00, 0x00, 0x00};
    std::uint8_t buffer[256] = {};
    EXPECT_EQ(driver.WriteObject(five.data()), TNERR_TX_FULL);
    EXPECT_EQ(driver.ReadObject(buffer), TNERR_NO_OBJECT);
    Release();
    ASSERT_TRUE(WaitUntil([&] { return m_device->Records().size() == accepted; }, 180000));

    EXPECT_EQ(driver.WriteObject(five.data()), TNERR_OK);
    EXPECT_EQ(driver.ReadObject(buffer), TNERR_NO_OBJECT) << "taken as a repeat";
    ASSERT_TRUE(WaitUntil([&] { return m_device->Records().size() == accepted + 1; }));
    EXPECT_EQ(m_device->Records().back(), five);
    driver.TxChannel().ExitThreadTx();
}

TEST_F(TxPathTest, EmptyRecordIsTakenAndGoesNowhere) {
    CDriver driver;
    driver.Opened().store(true);
    Start("", &driver.TxChannel());
    const Bytes empty = {0x00, 0x10, 0x01};
    EXPECT_EQ(driver.WriteObject(empty.data()), TNERR_OK);
    EXPECT_EQ(driver.TxChannel().Ring().GetFill(), 0);
    const Bytes next = Sequenced(8, 1);
    EXPECT_EQ(driver.WriteObject(next.data()), TNERR_OK);
    ASSERT_TRUE(m_device->WaitWrites(1));
    EXPECT_EQ(m_device->Records(), std::vector<Bytes>{next});
    driver.TxChannel().ExitThreadTx();
}

// "TX Max Objects" 0 stops all transmission, and the thread rests meanwhile instead of
// looking again and again at records that it may not take; a new setting lets them go.
TEST_F(TxPathTest, MaxObjectsZeroSendsNothingAndTheThreadRests) {
    ASSERT_TRUE(testreg::Install(TransmitSettings("\"TX Max Objects\"=dword:00000000\r\n")));
    OpenDevice(m_rv);
    ASSERT_TRUE(SetUpTx(m_tx, m_rv));
    const Bytes record = Sequenced(12, 1);
    ASSERT_EQ(m_tx.WriteObject(record.data()), 12);
    const std::uint64_t before = m_tx.Passes();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Nothing wakes it but the record just written (its pass may come late): no pass per
    // time-out.
    EXPECT_LE(m_tx.Passes() - before, 1u);
    EXPECT_TRUE(m_device->Writes().empty());

    ASSERT_TRUE(testreg::Install(TransmitSettings("\"TX Max Objects\"=dword:00000002\r\n")));
    ASSERT_TRUE(m_tx.ReadTransmitSettings());
    ASSERT_TRUE(WaitUntil([&] { return m_device->Records().size() == 3; }));
    EXPECT_EQ(m_device->Records()[2], record);
    EXPECT_EQ(Sizes(m_device->Writes()), (std::vector<std::size_t>{17, 12}));
}

// A device that does not complete a write: the write is cancelled after 1000 ms, and the same
// batch goes out again later, also when no new record comes; no record is lost or doubled. That rests on the port's promise
// that a cancelled write moved nothing: on the test's own bus, which keeps it by
// construction, and on the simulator client against a server of this process, whose device
// hub holds the write (a hung pipe).
enum class HeldBy { TestBus, SimulatorClient };

class PendingWriteTest : public TxPathTest, public ::testing::WithParamInterface<HeldBy> {
protected:
    void SetUp() override {
        TxPathTest::SetUp();
        if (GetParam() != HeldBy::SimulatorClient)
            return;
        m_server = std::make_unique<sim::Server>(m_hub);
        std::string error;
        ASSERT_TRUE(m_server->Listen("tcp:127.0.0.1:0", &error)) << error;
        m_server->Start();
        // The same watch on the writes, in front of the client.
        m_hold = std::make_shared<HoldBus>(os::ConnectSimulatorBus(m_server->Address()));
        os::SetSystemDeviceBus(m_hold);
    }
    void TearDown() override {
        TxPathTest::TearDown();
        m_rv.Close();
        if (m_server)
            m_server->Stop();
    }
    void HoldWrites(bool hold) {
        if (GetParam() == HeldBy::SimulatorClient)
            ASSERT_TRUE(m_hub->Stall(kSerial, hold));
        else
            m_hold->hold = hold;
    }

    std::unique_ptr<sim::Server> m_server;
};

TEST_P(PendingWriteTest, IsCancelledAfterOneSecondAndItsBatchSentAgain) {
    Start();
    HoldWrites(true);
    const Bytes first = Sequenced(12, 1);
    ASSERT_EQ(m_tx.WriteObject(first.data()), 12);
    ASSERT_TRUE(WaitUntil([&] { return m_tx.FailedWrites() >= 1; }));
    EXPECT_EQ(m_hold->lastWriteWaitMs.load(), 1000u);
    EXPECT_TRUE(m_device->Writes().empty());

    HoldWrites(false);
    // The failed batch goes out again by itself: nothing else wakes the thread.
    ASSERT_TRUE(WaitUntil([&] { return m_device->Records().size() == 1; }));
    const Bytes second = Sequenced(12, 2);
    ASSERT_EQ(m_tx.WriteObject(second.data()), 12);
    ASSERT_TRUE(WaitUntil([&] { return m_device->Records().size() >= 2; }));
    // Whatever a late completion would still bring has had time to come.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    m_tx.ExitThreadTx();
    EXPECT_EQ(m_hold->overlappingWrites.load(), 0) << "no write started over a pending one";
    EXPECT_EQ(m_device->Records(), (std::vector<Bytes>{first, second}));
}

INSTANTIATE_TEST_SUITE_P(Bus, PendingWriteTest,
                         ::testing::Values(HeldBy::TestBus, HeldBy::SimulatorClient),
                         [](const ::testing::TestParamInfo<HeldBy>& info) {
                             return info.param == HeldBy::TestBus ? "TestBus" : "SimulatorClient";
                         });

TEST_F(TxPathTest, ExitDropsWhatTheRingHoldsAndANewStartSendsAgain) {
    Start();
    Hold();
    for (std::uint32_t i = 0; i < 5; ++i)
        ASSERT_EQ(m_tx.WriteObject(Sequenced(10, i).data()), 10);
    ASSERT_TRUE(m_tx.ExitThreadTx());
    EXPECT_FALSE(m_tx.IsRunning());
    EXPECT_EQ(m_tx.Ring().GetFill(), 0);
    Release();

    ASSERT_TRUE(SetUpTx(m_tx, m_rv));
    ASSERT_TRUE(WaitUntil([&] { return m_device->Records().size() == 2; }));
    const Bytes after = Sequenced(10, 99);
    ASSERT_EQ(m_tx.WriteObject(after.data()), 10);
    ASSERT_TRUE(WaitUntil([&] { return m_device->Records().size() >= 3; }));
    const std::vector<Bytes> records = m_device->Records();
    ASSERT_EQ(records.size(), 3u) << "ramps, interface start and the new record only";
    EXPECT_EQ(records[0][1], 0xFF);
    EXPECT_EQ(records[1][1], 0xFF);
    EXPECT_EQ(records[2], after);
}
