// Both paths under load: several host threads write numbered records through TNWROBJECT, one
// reads through TNRDOBJECT, an echoing virtual device sends everything back. And a device
// pulled out in the middle of such traffic.
#include "paths_fixture.h"

#include "tnvelarv/tnobject.h"

#include <cstring>

namespace {

constexpr std::uint8_t kGroup = 0x10;
constexpr std::uint8_t kRecordLength = 9;

Bytes Numbered(std::uint8_t writer, std::uint32_t number) {
    Bytes record = Record(kRecordLength, kGroup, writer);
    std::memcpy(record.data() + 3, &number, sizeof number);
    return record;
}

std::uint32_t NumberOf(const std::uint8_t* record) {
    std::uint32_t number;
    std::memcpy(&number, record + 3, sizeof number);
    return number;
}

} // namespace

class DriverStressTest : public PathsFixture {
protected:
    void SetUp() override {
        PathsFixture::SetUp();
        m_device->echo = true;
        ASSERT_TRUE(testreg::Install(TransmitSettings("")));
        m_driver.SetEvent(m_hostEvent.Handle());
        Open();
    }
    // What the open procedure does with the channels after a successful device open.
    void Open() {
        OpenDevice(m_rv);
        m_rv.ClearRemoved();
        m_driver.Removed().store(false);
        // As the driver's removal does it: the record is queued before reads return 4.
        m_rv.SetRemovedHandler([this] {
            m_driver.PostGeneralError("device removed", false);
            m_driver.Removed().store(true);
            m_driver.RxChannel().RequestStop();
        });
        // The system's handle notification, as the tray notifier would deliver it.
        m_subscription = m_bus->SubscribeHandle(
            m_rv.Port()->NotifyHandle(), [this](std::uint32_t code, const void* record) {
                m_rv.OnHandleNotification(code, record, &m_notify);
            });
        char text[81] = {};
        m_driver.RxChannel().StartReceiveThread(m_rv, text, sizeof text);
        ASSERT_STREQ(text, "");
        ASSERT_TRUE(SetUpTx(m_driver.TxChannel(), m_rv));
        m_driver.Opened().store(true);
    }
    void Close() {
        m_driver.Opened().store(false);
        m_driver.TxChannel().ExitThreadTx();
        m_driver.RxChannel().EndRxThread();
        m_subscription.reset();
        m_rv.Close();
    }
    void TearDown() override {
        Close();
        PathsFixture::TearDown();
    }

    os::Event m_hostEvent{os::Event::Mode::AutoReset};
    CDriver m_driver;
    CRVDevice m_rv{Deliverable::Driver};
    CTrayNotify m_notify{Deliverable::Driver};
    std::unique_ptr<os::DeviceChangeSubscription> m_subscription;
};

TEST_F(DriverStressTest, MillionRecordsFromFourWritersArriveOnceAndInOrder) {
    constexpr int kWriters = 4;
    constexpr std::uint32_t kPerWriter = 250000;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([this, w] {
            for (std::uint32_t n = 0; n < kPerWriter; ++n) {
                const Bytes record = Numbered(static_cast<std::uint8_t>(w), n);
                std::uint16_t result;
                while ((result = m_driver.WriteObject(record.data())) == TNERR_TX_FULL)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                if (result != TNERR_OK)
                    return;
            }
        });
    }

    std::uint32_t next[kWriters] = {};
    std::uint64_t received = 0;
    std::string fault;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    std::uint8_t buffer[256];
    while (received < std::uint64_t{kWriters} * kPerWriter && fault.empty() &&
           std::chrono::steady_clock::now() < until) {
        const std::uint16_t result = m_driver.ReadObject(buffer);
        if (result == TNERR_NO_OBJECT) {
            m_hostEvent.Wait(10);
            continue;
        }
        if (result != TNERR_OK) {
            fault = "read result " + std::to_string(result);
            break;
        }
        const int writer = buffer[2];
        if (buffer[0] != kRecordLength || buffer[1] != kGroup || writer >= kWriters) {
            fault = "foreign record";
            break;
        }
        if (NumberOf(buffer) != next[writer]) {
            fault = "writer " + std::to_string(writer) + ": got " +
                    std::to_string(NumberOf(buffer)) + ", expected " + std::to_string(next[writer]);
            break;
        }
        ++next[writer];
        ++received;
    }
    if (!fault.empty())
        m_driver.Removed().store(true); // lets the writers end
    for (std::thread& writer : writers)
        writer.join();
    EXPECT_EQ(fault, "");
    EXPECT_EQ(received, std::uint64_t{kWriters} * kPerWriter);
    EXPECT_EQ(m_driver.ReadObject(buffer), TNERR_NO_OBJECT) << "nothing beyond";
    // Batching did its work: far fewer device writes than records.
    EXPECT_LT(m_driver.TxChannel().DeviceWrites(), received / 2);
}

TEST_F(DriverStressTest, UnplugDuringTrafficPostsOneRemovalAndTheNextOpenStartsAfresh) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w) {
        writers.emplace_back([this, w, &stop] {
            for (std::uint32_t n = 0; !stop.load(); ++n) {
                const Bytes record = Numbered(static_cast<std::uint8_t>(w), n);
                std::uint16_t result;
                while ((result = m_driver.WriteObject(record.data())) == TNERR_TX_FULL)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                if (result == TNERR_CHANNEL_OPEN)
                    return;
            }
        });
    }

    int echoed = 0;
    int removedRecords = 0;
    bool unplugged = false;
    std::uint16_t result = TNERR_OK;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::uint8_t buffer[256];
    while (std::chrono::steady_clock::now() < until) {
        result = m_driver.ReadObject(buffer);
        if (result == TNERR_CHANNEL_OPEN)
            break;
        if (result == TNERR_NO_OBJECT) {
            m_hostEvent.Wait(10);
            continue;
        }
        if (buffer[1] == 0x02 && buffer[2] == 0xFF &&
            std::string(reinterpret_cast<char*>(buffer + 3), buffer[0] - 3u) == "device removed")
            ++removedRecords;
        else
            ++echoed;
        if (echoed == 20000 && !unplugged) {
            unplugged = true;
            ASSERT_TRUE(m_bus->Unplug(kSerial));
        }
    }
    stop = true;
    for (std::thread& writer : writers)
        writer.join();
    EXPECT_EQ(result, TNERR_CHANNEL_OPEN);
    EXPECT_EQ(removedRecords, 1);
    EXPECT_TRUE(m_rv.IsRemoved());
    ASSERT_TRUE(WaitUntil([&] { return m_driver.RxChannel().State() == 0; }))
        << "the receive thread ends by itself";
    // Later transfers fail without a second removal.
    EXPECT_EQ(m_driver.WriteObject(Numbered(0, 0).data()), TNERR_CHANNEL_OPEN);
    EXPECT_EQ(m_driver.ReadObject(buffer), TNERR_CHANNEL_OPEN);

    // The host closes; the device comes back and is opened again.
    Close();
    ASSERT_TRUE(m_bus->Plug(std::string("pid=0x09,serial=") + kSerial));
    Open();
    const Bytes record = Numbered(1, 12345);
    ASSERT_EQ(m_driver.WriteObject(record.data()), TNERR_OK);
    std::vector<Bytes> got;
    ASSERT_TRUE(WaitUntil([&] {
        while (m_driver.ReadObject(buffer) == TNERR_OK)
            got.emplace_back(buffer, buffer + buffer[0]);
        return !got.empty();
    }));
    EXPECT_EQ(got, std::vector<Bytes>{record});
}
