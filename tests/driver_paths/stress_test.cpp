// Both paths under load: several host threads write numbered records through TNWROBJECT, one
// reads through TNRDOBJECT, an echoing virtual device sends everything back. And a device
// pulled out in the middle of such traffic.
#include "paths_fixture.h"
#include "test_time_scale.h"
#include "trace_capture.h"

#include "tnvelarv/tnobject.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr std::uint8_t kGroup = 0x10;
constexpr std::uint8_t kRecordLength = 9;

// Far above what the traffic takes; only a lost signal or a hang comes near it. Ten minutes
// here, more on a slower machine.
const std::chrono::steady_clock::duration kTestLimit =
    std::chrono::steady_clock::duration(std::chrono::minutes(10)) * velarv_test::TimeScale();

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

// Checks a received record against the number its writer sends next (`next`, one per writer)
// and moves that on; numbers for which `skipped` holds never arrive. Returns the fault, or "".
std::string TakeInOrder(const std::uint8_t* record, std::uint32_t* next, int writers,
                        const char* foreign, bool (*skipped)(std::uint32_t) = nullptr) {
    const int writer = record[2];
    if (record[0] != kRecordLength || record[1] != kGroup || writer >= writers)
        return foreign;
    while (skipped && skipped(next[writer]))
        ++next[writer];
    if (NumberOf(record) != next[writer])
        return "writer " + std::to_string(writer) + ": got " + std::to_string(NumberOf(record)) +
               ", expected " + std::to_string(next[writer]);
    ++next[writer];
    return "";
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
    // Writes one record, waiting while the transmit ring is full; the driver's result.
    std::uint16_t WriteWaiting(const Bytes& record) {
        std::uint16_t result;
        while ((result = m_driver.WriteObject(record.data())) == TNERR_TX_FULL)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return result;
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
    // Waits for the host event until `until`, the limit of the whole test. False when it
    // did not come; a host that relies on it would wait for good.
    bool WaitForHostEvent(std::chrono::steady_clock::time_point until) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        return left.count() > 0 && m_hostEvent.Wait(static_cast<std::uint32_t>(left.count()));
    }
    // Ends the writers when a test stops early.
    void StopWriters() { m_driver.Removed().store(true); }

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
                if (WriteWaiting(record) != TNERR_OK)
                    return;
            }
        });
    }

    std::uint32_t next[kWriters] = {};
    std::uint64_t received = 0;
    std::string fault;
    const auto until = std::chrono::steady_clock::now() + kTestLimit;
    std::uint8_t buffer[256];
    while (received < std::uint64_t{kWriters} * kPerWriter && fault.empty()) {
        const std::uint16_t result = m_driver.ReadObject(buffer);
        if (result == TNERR_NO_OBJECT) {
            // The host event alone says when to read again: a lost signal stops the test.
            if (!WaitForHostEvent(until))
                fault = "no signal for waiting records (" + std::to_string(received) + " read)";
            continue;
        }
        if (result != TNERR_OK) {
            fault = "read result " + std::to_string(result);
            break;
        }
        fault = TakeInOrder(buffer, next, kWriters, "foreign record");
        if (!fault.empty())
            break;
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
                if (WriteWaiting(record) == TNERR_CHANNEL_OPEN)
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

namespace {

// A line of the driver's trace in the traffic below, behind its stamp: a fixed text, a
// firmware debug text, or a byte dump whose first byte counts its bytes.
bool IsDump(const std::string& text) {
    if (text.size() % 3 != 0 || text.empty())
        return false;
    for (std::size_t at = 0; at < text.size(); at += 3) {
        if (text[at] != ' ' || !std::isxdigit(static_cast<unsigned char>(text[at + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[at + 2])) ||
            std::isupper(static_cast<unsigned char>(text[at + 1])) ||
            std::isupper(static_cast<unsigned char>(text[at + 2])))
            return false;
    }
    return std::stoul(text.substr(1, 2), nullptr, 16) == text.size() / 3;
}

bool IsWholeLine(const std::string& line) {
    if (line.size() < 11 || line[10] != ' ')
        return false;
    for (int i = 0; i < 10; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(line[i])))
            return false;
    }
    const std::string text = line.substr(10);
    for (const char* fixed : {" TX:", " RX:", " (SetEvent)", " <<<<MORE DATA AVAILABLE SetEvent()",
                              " Restart buffer index",
                              " !!! Buffer full, wait on TnRdObject.....!!!"}) {
        if (text == fixed)
            return true;
    }
    const std::string debug = " <<<<GeneralError-Debug: $";
    if (text.rfind(debug, 0) == 0)
        return text.size() > debug.size() &&
               text.find_first_not_of("0123456789-", debug.size()) == std::string::npos;
    if (text.rfind(" tx:", 0) == 0)
        return IsDump(text.substr(4));
    if (text.rfind(" >", 0) == 0 && text.size() > 4 && text.compare(text.size() - 2, 2, " <") == 0)
        return IsDump(text.substr(2, text.size() - 4));
    // "   (nn) --> ..." and "   (nn) <-- ...": the number has two digits or more.
    const std::size_t close = text.find(") ");
    if (text.rfind("   (", 0) != 0 || close == std::string::npos || close < 6)
        return false;
    for (std::size_t i = 4; i < close; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return false;
    }
    const std::string arrow = text.substr(close + 2, 3);
    return (arrow == "-->" || arrow == "<--") && IsDump(text.substr(close + 5));
}

// A firmware debug text as the device sends it: a general error record whose text starts
// with "$".
Bytes DebugText(std::uint8_t writer, std::uint32_t number) {
    char text[32];
    const int length = std::snprintf(text, sizeof text, "$%u-%06u", static_cast<unsigned>(writer),
                                     static_cast<unsigned>(number));
    Bytes record = {static_cast<std::uint8_t>(3 + length), 0x02, 0xFF};
    record.insert(record.end(), text, text + length);
    return record;
}

} // namespace

// With tracing on: the reader skips the firmware's debug texts, and every move of its read
// index must keep the wake-ups (a host that waits for its event alone never hangs); record
// lines from the host's, the transmit and the receive threads reach the trace whole.
TEST_F(DriverStressTest, TracedTrafficWithDebugTextsWakesTheHostAndKeepsLinesWhole) {
    TraceCapture trace(TraceForm::Driver);
    ASSERT_TRUE(trace.IsOn());
    constexpr int kWriters = 2;
    constexpr std::uint32_t kPerWriter = 15000;
    // Every third record is a debug text, which the host never sees.
    auto isDebug = [](std::uint32_t n) { return n % 3 == 2; };
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([this, w, isDebug] {
            for (std::uint32_t n = 0; n < kPerWriter; ++n) {
                const Bytes record = isDebug(n) ? DebugText(static_cast<std::uint8_t>(w), n)
                                                : Numbered(static_cast<std::uint8_t>(w), n);
                if (WriteWaiting(record) != TNERR_OK)
                    return;
            }
        });
    }
    std::uint32_t next[kWriters] = {};
    std::uint64_t received = 0;
    const std::uint64_t expected = kWriters * (kPerWriter - kPerWriter / 3);
    std::string fault;
    const auto until = std::chrono::steady_clock::now() + kTestLimit;
    std::uint8_t buffer[256];
    while (received < expected && fault.empty()) {
        if (m_driver.ReadObject(buffer) != TNERR_OK) {
            if (!WaitForHostEvent(until))
                fault = "no signal for waiting records (" + std::to_string(received) + " read)";
            continue;
        }
        fault = TakeInOrder(buffer, next, kWriters, "foreign record (a debug text?)", isDebug);
        if (!fault.empty())
            break;
        ++received;
    }
    if (!fault.empty())
        StopWriters();
    for (std::thread& writer : writers)
        writer.join();
    EXPECT_EQ(fault, "");
    EXPECT_EQ(received, expected);
    Close();
    const std::string text = trace.Text();
    std::size_t lines = 0;
    std::size_t broken = 0;
    std::string firstBroken;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        // The channels' own lines at the close.
        if (line.find("DriverClose") != std::string::npos || line.find("RxThread") != std::string::npos)
            continue;
        ++lines;
        if (!IsWholeLine(line) && broken++ == 0)
            firstBroken = line;
    }
    EXPECT_EQ(broken, 0u) << "of " << lines << " lines, first: " << firstBroken;
    EXPECT_GT(lines, 4 * expected) << "tx, TX, RX and > lines of each record";
}

// Host threads send flow-control settings at once: the value the driver remembers is the
// one that reaches the device last, else a later repeat of it would be sent again, or a
// repeat of the other one answered while the device holds this one.
TEST_F(DriverStressTest, ConcurrentFlowControlSettingsRememberTheLastOneSent) {
    CTxChannel& tx = m_driver.TxChannel();
    // The set-up records have left; from now on the ring holds only the settings below.
    ASSERT_TRUE(WaitUntil([&] { return tx.Ring().GetFill() == 0; }));
    SetTxState(1);
    ASSERT_TRUE(WaitUntil([&] { return !tx.TransmitAllowed(); }));
    auto setting = [](std::uint32_t value) {
        Bytes record = {0x08, 0x03, 0x1E, 0x00, 0, 0, 0, 0};
        std::memcpy(record.data() + 4, &value, 4);
        return record;
    };
    constexpr std::uint32_t kRounds = 20000;
    constexpr std::uint32_t kWriters = 4;
    std::atomic<std::uint32_t> round{0};
    std::atomic<std::uint32_t> done{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (std::uint32_t w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (std::uint32_t r = 1; r <= kRounds; ++r) {
                while (round.load() < r) {
                    if (stop.load())
                        return;
                    std::this_thread::yield();
                }
                // Values differ in every round, so no setting repeats the one remembered.
                const Bytes record = setting(kWriters * r + w);
                EXPECT_EQ(m_driver.WriteObject(record.data()), TNERR_OK);
                ++done;
            }
        });
    }
    std::uint32_t mismatches = 0;
    const auto until = std::chrono::steady_clock::now() + kTestLimit;
    for (std::uint32_t r = 1; r <= kRounds && std::chrono::steady_clock::now() < until; ++r) {
        round.store(r);
        while (done.load() < kWriters * r && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        // The last setting in the ring is the one the device will hold.
        std::uint32_t last = 0;
        std::uint8_t buffer[256];
        int taken = 0;
        while (tx.Ring().ReadObject(buffer, 255) > 0) {
            std::memcpy(&last, buffer + 4, 4);
            ++taken;
        }
        if (taken != static_cast<int>(kWriters)) {
            ADD_FAILURE() << "round " << r << ": " << taken << " settings in the ring";
            break;
        }
        if (!tx.OfferFlowControl(setting(last).data()))
            ++mismatches;
        tx.TakeFlowControlAnswer(buffer);
    }
    stop.store(true);
    for (std::thread& writer : writers)
        writer.join();
    EXPECT_EQ(mismatches, 0u);
}
