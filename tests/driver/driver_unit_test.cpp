#include "driver.h"
#include "driver_queue.h"
#include "host_event.h"
#include "tx_channel.h"

#include "tnvelarv/tnobject.h"

#include "os/event.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Waits up to `limit` for `condition`; generous limits keep a loaded machine from failing.
template <typename Condition> bool WaitFor(Condition condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A record of `length` bytes whose contents tell `tag` apart.
Bytes MakeRecord(std::uint8_t length, std::uint8_t tag) {
    Bytes record(length);
    record[0] = length;
    for (std::size_t i = 1; i < length; ++i)
        record[i] = static_cast<std::uint8_t>(tag + i);
    return record;
}

// Pops one record into a buffer filled with a marker; checks that nothing behind the
// record's length was written.
::testing::AssertionResult PopExactly(CDriverQueue& queue, const Bytes& expected) {
    std::array<std::uint8_t, 256> buffer;
    buffer.fill(0xEE);
    if (!queue.Pop(buffer.data()))
        return ::testing::AssertionFailure() << "queue empty";
    if (!std::equal(expected.begin(), expected.end(), buffer.begin()))
        return ::testing::AssertionFailure() << "wrong record (tag " << int(buffer[1]) << ")";
    for (std::size_t i = expected.size(); i < buffer.size(); ++i) {
        if (buffer[i] != 0xEE)
            return ::testing::AssertionFailure() << "wrote behind the record at " << i;
    }
    return ::testing::AssertionSuccess();
}

class DriverQueueTest : public ::testing::Test {
protected:
    // 12.8 KB; kept off the stack.
    std::unique_ptr<CDriverQueue> m_queue = std::make_unique<CDriverQueue>();
    std::atomic<bool> m_drop{false};
};

TEST_F(DriverQueueTest, HoldsFortyNineRecordsAndDropsWhenToldTo) {
    m_drop.store(true); // a full queue then drops instead of waiting
    std::vector<Bytes> records;
    for (int i = 0; i < 49; ++i) {
        records.push_back(MakeRecord(static_cast<std::uint8_t>(3 + i * 5), std::uint8_t(i)));
        ASSERT_TRUE(m_queue->Push(records.back().data(), m_drop)) << i;
    }
    const Bytes extra = MakeRecord(10, 0x99);
    EXPECT_FALSE(m_queue->Push(extra.data(), m_drop));
    for (const auto& record : records)
        EXPECT_TRUE(PopExactly(*m_queue, record));
    EXPECT_TRUE(m_queue->IsEmpty());
    std::uint8_t buffer[256];
    EXPECT_FALSE(m_queue->Pop(buffer));
}

TEST_F(DriverQueueTest, KeepsOrderAcrossManyWrapArounds) {
    std::vector<Bytes> pending;
    std::size_t next = 0;
    for (int round = 0; round < 40; ++round) { // the fill grows to 41
        for (int i = 0; i < 3; ++i) {
            const auto tag = static_cast<std::uint8_t>(round * 3 + i);
            pending.push_back(MakeRecord(static_cast<std::uint8_t>(3 + tag % 253), tag));
            ASSERT_TRUE(m_queue->Push(pending.back().data(), m_drop));
        }
        for (int i = 0; i < 2; ++i)
            ASSERT_TRUE(PopExactly(*m_queue, pending[next++]));
    }
    while (next < pending.size())
        ASSERT_TRUE(PopExactly(*m_queue, pending[next++]));
    EXPECT_TRUE(m_queue->IsEmpty());
}

TEST_F(DriverQueueTest, FullQueueWaitsForTheReader) {
    for (int i = 0; i < 49; ++i)
        ASSERT_TRUE(m_queue->Push(MakeRecord(4, std::uint8_t(i)).data(), m_drop));
    const Bytes last = MakeRecord(20, 0x77);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        EXPECT_TRUE(m_queue->Push(last.data(), m_drop));
        done.store(true);
    });
    // It must still be waiting after several of its 100 ms steps.
    std::this_thread::sleep_for(350ms);
    EXPECT_FALSE(done.load());
    EXPECT_TRUE(PopExactly(*m_queue, MakeRecord(4, 0)));
    EXPECT_TRUE(WaitFor([&] { return done.load(); }, 10s));
    writer.join();
    for (int i = 1; i < 49; ++i)
        EXPECT_TRUE(PopExactly(*m_queue, MakeRecord(4, std::uint8_t(i))));
    EXPECT_TRUE(PopExactly(*m_queue, last));
}

TEST_F(DriverQueueTest, WaitingWriterDropsOnceTold) {
    for (int i = 0; i < 49; ++i)
        ASSERT_TRUE(m_queue->Push(MakeRecord(4, std::uint8_t(i)).data(), m_drop));
    std::atomic<int> result{-1};
    std::thread writer([&] { result.store(m_queue->Push(MakeRecord(9, 0x55).data(), m_drop)); });
    std::this_thread::sleep_for(150ms);
    m_drop.store(true);
    EXPECT_TRUE(WaitFor([&] { return result.load() != -1; }, 10s));
    writer.join();
    EXPECT_EQ(result.load(), 0);
    for (int i = 0; i < 49; ++i)
        EXPECT_TRUE(PopExactly(*m_queue, MakeRecord(4, std::uint8_t(i))));
    EXPECT_TRUE(m_queue->IsEmpty());
}

// Several writers and the lock-free reader: every record arrives whole and each writer's
// records in the order written.
TEST_F(DriverQueueTest, ConcurrentWritersAndReader) {
    constexpr int kWriters = 3;
    constexpr int kPerWriter = 150;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < kPerWriter; ++i) {
                Bytes record(255, static_cast<std::uint8_t>(i));
                record[0] = 255;
                record[1] = static_cast<std::uint8_t>(w);
                ASSERT_TRUE(m_queue->Push(record.data(), m_drop));
            }
        });
    }
    int next[kWriters] = {};
    int received = 0;
    const auto end = std::chrono::steady_clock::now() + 60s;
    std::uint8_t buffer[256];
    while (received < kWriters * kPerWriter && std::chrono::steady_clock::now() < end) {
        if (!m_queue->Pop(buffer)) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_EQ(buffer[0], 255);
        ASSERT_LT(buffer[1], kWriters);
        const int w = buffer[1];
        for (int i = 2; i < 255; ++i)
            ASSERT_EQ(buffer[i], static_cast<std::uint8_t>(next[w])) << "writer " << w;
        ++next[w];
        ++received;
    }
    for (auto& writer : writers)
        writer.join();
    EXPECT_EQ(received, kWriters * kPerWriter);
}

struct FlowCase {
    const char* name;
    Bytes record;
    bool taken;
};

class FlowControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_channel.SetupFlowControl());
        // A ring without a thread: what is written stays there.
        ASSERT_NE(m_channel.Ring().Allocate(1024), nullptr);
    }
    CTxChannel m_channel;
};

TEST_F(FlowControlTest, RepeatedSettingIsAnsweredByTheDriver) {
    const Bytes zero = {0x08, 0x03, 0x1E, 0x00, 0, 0, 0, 0};
    const Bytes five = {0x08, 0x03, 0x1E, 0x00, 5, 0, 0, 0};
    const Bytes big = {0x08, 0x03, 0x1E, 0x00, 5, 0, 0, 0x80};
    std::uint8_t answer[256] = {};

    EXPECT_FALSE(m_channel.TakeFlowControlAnswer(answer));
    // The value after set-up is 0, so a first setting of 0 is answered at once.
    EXPECT_TRUE(m_channel.OfferFlowControl(zero.data()));
    ASSERT_TRUE(m_channel.TakeFlowControlAnswer(answer));
    EXPECT_EQ(Bytes(answer, answer + 8), zero);
    EXPECT_FALSE(m_channel.TakeFlowControlAnswer(answer));

    EXPECT_FALSE(m_channel.OfferFlowControl(five.data())); // changed: goes to the device
    EXPECT_FALSE(m_channel.TakeFlowControlAnswer(answer));
    EXPECT_FALSE(m_channel.OfferFlowControl(five.data())) << "not sent yet";
    ASSERT_EQ(m_channel.WriteObject(five.data()), 8);
    EXPECT_TRUE(m_channel.OfferFlowControl(five.data()));
    // The high byte of the value counts too.
    EXPECT_FALSE(m_channel.OfferFlowControl(big.data()));
    ASSERT_EQ(m_channel.WriteObject(big.data()), 8);
    EXPECT_TRUE(m_channel.OfferFlowControl(big.data()));
    ASSERT_TRUE(m_channel.TakeFlowControlAnswer(answer));
    EXPECT_EQ(Bytes(answer, answer + 8), big);

    // A new channel forgets the value sent before.
    ASSERT_TRUE(m_channel.SetupFlowControl());
    EXPECT_FALSE(m_channel.OfferFlowControl(big.data()));
}

TEST_F(FlowControlTest, OtherRecordsAreNeverTaken) {
    const Bytes others[] = {
        {0x09, 0x03, 0x1E, 0x00, 0, 0, 0, 0, 0}, // other length
        {0x08, 0x03, 0x1F, 0x00, 0, 0, 0, 0},    // other identifier
        {0x08, 0x04, 0x1E, 0x00, 0, 0, 0, 0},    // other group
        {0x08, 0x03, 0x1E, 0x01, 0, 0, 0, 0},    // non-zero fourth byte
        {0x03, 0x03, 0x1E},                      // short record: not read beyond it
    };
    for (const auto& record : others) {
        EXPECT_FALSE(m_channel.OfferFlowControl(record.data())) << int(record[0]);
        EXPECT_FALSE(m_channel.OfferFlowControl(record.data())) << int(record[0]);
    }
    std::uint8_t answer[256];
    EXPECT_FALSE(m_channel.TakeFlowControlAnswer(answer));
}

class DriverTest : public ::testing::Test {
protected:
    std::uint16_t Write(const Bytes& record) { return m_driver->WriteObject(record.data()); }
    std::uint16_t Read(Bytes& record) {
        std::uint8_t buffer[256] = {};
        const std::uint16_t result = m_driver->ReadObject(buffer);
        record.assign(buffer, buffer + (result == TNERR_OK ? buffer[0] : 0));
        return result;
    }
    // Marks the channel as open without a device, for the paths that follow an open.
    void PretendOpened() {
        m_driver->Opened().store(true);
        ASSERT_TRUE(m_driver->TxChannel().SetupFlowControl());
    }

    std::unique_ptr<CDriver> m_driver = std::make_unique<CDriver>();
};

TEST_F(DriverTest, InformationReplyLayout) {
    PretendOpened();
    m_driver->SetDeviceIndex(3);
    ASSERT_EQ(Write({0x03, 0x00, 0x06}), TNERR_OK);
    Bytes reply;
    ASSERT_EQ(Read(reply), TNERR_OK);

    Bytes expected(68, 0);
    expected[0] = 68;
    expected[2] = 0x07;
    expected[3] = 2;
    expected[8] = 3;
    std::memcpy(&expected[9], "29;31", 5);
    std::memcpy(&expected[18], "VMRV", 4);
    std::memcpy(&expected[27], "Vela RV;Vela RV IP", 18);
    EXPECT_EQ(reply, expected);
    EXPECT_EQ(Read(reply), TNERR_NO_OBJECT);
}

TEST_F(DriverTest, FlowControlAnswerIsServedBeforeQueuedRecords) {
    PretendOpened();
    ASSERT_EQ(Write({0x03, 0x00, 0x05}), TNERR_OK); // queues a general error record
    const Bytes setting = {0x08, 0x03, 0x1E, 0x00, 0, 0, 0, 0};
    ASSERT_EQ(Write(setting), TNERR_OK);
    Bytes record;
    ASSERT_EQ(Read(record), TNERR_OK);
    EXPECT_EQ(record, setting);
    ASSERT_EQ(Read(record), TNERR_OK);
    EXPECT_EQ(record[1], 0x02);
    EXPECT_EQ(Read(record), TNERR_NO_OBJECT);
}

TEST_F(DriverTest, RemovedDeviceDeliversQueuedRecordsThenRefuses) {
    PretendOpened();
    m_driver->PostGeneralError("first");
    m_driver->PostGeneralError("device removed");
    m_driver->Removed().store(true);

    EXPECT_EQ(Write({0x03, 0x00, 0x06}), TNERR_CHANNEL_OPEN);
    EXPECT_EQ(Write({0x05, 0x01, 0x02, 0x03, 0x04}), TNERR_CHANNEL_OPEN);
    Bytes record;
    ASSERT_EQ(Read(record), TNERR_OK);
    EXPECT_EQ(record, (Bytes{8, 0x02, 0xFF, 'f', 'i', 'r', 's', 't'}));
    ASSERT_EQ(Read(record), TNERR_OK);
    EXPECT_EQ(std::string(record.begin() + 3, record.end()), "device removed");
    EXPECT_EQ(Read(record), TNERR_CHANNEL_OPEN);

    // The close record clears it.
    EXPECT_EQ(Write({0x03, 0x00, 0x04}), TNERR_OK);
    EXPECT_FALSE(m_driver->Removed().load());
    EXPECT_FALSE(m_driver->Opened().load());
    EXPECT_EQ(Read(record), TNERR_NO_OBJECT);
}

TEST_F(DriverTest, PostOnFullQueueDropsOnceRemoved) {
    for (int i = 0; i < 49; ++i)
        m_driver->PostGeneralError("x");
    m_driver->Removed().store(true);
    std::atomic<bool> done{false};
    std::thread poster([&] {
        m_driver->PostGeneralError("lost");
        done.store(true);
    });
    const bool dropped = WaitFor([&] { return done.load(); }, 10s);
    Bytes record;
    if (!dropped)
        Read(record); // frees the waiting poster so the test can end
    poster.join();
    ASSERT_TRUE(dropped);
    for (int i = 0; i < 49; ++i) {
        ASSERT_EQ(Read(record), TNERR_OK);
        EXPECT_EQ(record, (Bytes{4, 0x02, 0xFF, 'x'}));
    }
    EXPECT_EQ(Read(record), TNERR_CHANNEL_OPEN);
}

TEST_F(DriverTest, TextsAreCutToTheirRecords) {
    const std::string longText(300, 'e');
    m_driver->PostGeneralError(longText.c_str());
    m_driver->PostOpenResult(longText.c_str());
    Bytes record;
    ASSERT_EQ(Read(record), TNERR_OK);
    ASSERT_EQ(record.size(), 255u);
    EXPECT_EQ(std::string(record.begin() + 3, record.end()), std::string(252, 'e'));
    ASSERT_EQ(Read(record), TNERR_OK);
    ASSERT_EQ(record.size(), 84u);
    EXPECT_EQ(std::string(record.begin() + 3, record.begin() + 83), std::string(80, 'e'));
    EXPECT_EQ(record[83], 0); // always terminated
}

// A signal that has loaded the host's handle may still be setting it when the host replaces
// the handle: TNSETEVENT must not return before that signal has ended, for the host may close
// the old handle at once (and the system hand its number to a new file or event).
class HostEventTest : public ::testing::Test {
protected:
    // Its signal stays in the setter until Open.
    static constexpr os::NativeHandle kHeldHandle = 41;

    static void Record(os::NativeHandle handle, void* context) {
        auto& self = *static_cast<HostEventTest*>(context);
        std::unique_lock lock(self.m_mutex);
        self.m_signalled.push_back(handle);
        self.m_cv.notify_all();
        if (handle == kHeldHandle)
            self.m_cv.wait(lock, [&] { return !self.m_holdSignals; });
    }
    void Open() {
        {
            std::lock_guard lock(m_mutex);
            m_holdSignals = false;
        }
        m_cv.notify_all();
    }
    std::vector<os::NativeHandle> Signalled() {
        std::lock_guard lock(m_mutex);
        return m_signalled;
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_holdSignals = true;
    std::vector<os::NativeHandle> m_signalled;
    CHostEvent m_event{Record, this};
};

TEST_F(HostEventTest, ReplacingTheHandleWaitsForASignalUnderWay) {
    const os::NativeHandle oldHandle = kHeldHandle;
    const auto newHandle = static_cast<os::NativeHandle>(42);
    EXPECT_FALSE(m_event.Signal()) << "nothing set yet";
    m_event.Store(oldHandle);
    auto signal = std::async(std::launch::async, [&] { return m_event.Signal(); });
    {
        std::unique_lock lock(m_mutex);
        ASSERT_TRUE(m_cv.wait_for(lock, 10s, [&] { return !m_signalled.empty(); }));
    }
    auto store = std::async(std::launch::async, [&] { m_event.Store(os::kNoHandle); });
    // The signal of the old handle is still in its setter.
    const bool returnedEarly = store.wait_for(200ms) == std::future_status::ready;
    Open();
    EXPECT_FALSE(returnedEarly) << "TNSETEVENT returned while the old handle was being set";
    ASSERT_EQ(store.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(signal.get());

    EXPECT_FALSE(m_event.Signal()) << "a null handle stops the signalling";
    m_event.Store(newHandle);
    EXPECT_TRUE(m_event.Signal());
    EXPECT_EQ(Signalled(), (std::vector<os::NativeHandle>{oldHandle, newHandle}));
}

// A host that closes its event without TNSETEVENT(NULL) first: the driver signals an event of
// its own making (a duplicate), so whatever the system gives that handle number to next is
// never written to.
TEST(HostEventNative, ASignalAfterTheHostClosedItsEventReachesNothingElse) {
    CHostEvent hostEvent;
    auto given = std::make_unique<os::Event>(os::Event::Mode::AutoReset);
    ASSERT_TRUE(given->IsValid());
    hostEvent.Store(given->Handle());
    EXPECT_TRUE(hostEvent.Signal());
    EXPECT_TRUE(given->Wait(0)) << "the signal reaches the host's event";

    given.reset(); // closed by the host, still stored in the driver
    os::Event reuser(os::Event::Mode::AutoReset); // the handle number is free again
    ASSERT_TRUE(reuser.IsValid());
    EXPECT_TRUE(hostEvent.Signal());
    EXPECT_FALSE(reuser.Wait(0)) << "the signal went into an event that reused the host's number";
    hostEvent.Store(os::kNoHandle);
    EXPECT_FALSE(hostEvent.Signal());
}

} // namespace
