// The receive path against a virtual device: cutting the byte stream into records, the
// receive ring and its full wait, the host event, the CAN frame delay tip and the traces.
#include "paths_fixture.h"
#include "trace_capture.h"

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

// Joins records back into one byte stream, the way the device sends several records in one write.
Bytes Concat(const std::vector<Bytes>& records) {
    Bytes all;
    for (const Bytes& record : records)
        all.insert(all.end(), record.begin(), record.end());
    return all;
}

// Builds a record of group 0x10, identifier 0x02 filled with 0xC3, whose bytes from 3 on carry
// `number` in host byte order; a 5-byte record keeps only min(4, 5 - 3) = 2 bytes of it. `length`
// must be at least 3.
Bytes Numbered(std::uint8_t length, std::uint32_t number) {
    Bytes record = Record(length, 0x10, 0x02, 0xC3);
    std::memcpy(record.data() + 3, &number, std::min<std::size_t>(4, length - 3u));
    return record;
}

// Counts every occurrence of `what`, overlapping ones too, because each search resumes one
// character after the last hit.
std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

} // namespace

// The device is opened in SetUp, but the receive thread starts only when a test calls Start, so a
// test can install a tip handler first.
class RxPathTest : public PathsFixture {
protected:
    void SetUp() override {
        PathsFixture::SetUp();
        OpenDevice(m_rv);
    }
    // StartReceiveThread writes any error text into the 81-byte buffer; an empty text and state 1
    // together mean the thread is running.
    void Start() {
        char text[81] = {};
        m_rx.StartReceiveThread(m_rv, text, sizeof text);
        ASSERT_STREQ(text, "");
        ASSERT_EQ(m_rx.State(), 1u);
    }
    // The receive thread is ended before the fixture clears the system device bus, so it is no
    // longer reading through that bus when the bus goes away.
    void TearDown() override {
        m_rx.EndRxThread();
        PathsFixture::TearDown();
    }
    // Sends `bytes` and waits until the receive thread has read them from the device.
    void Deliver(const Bytes& bytes) {
        // The count is taken before sending and comes from the hold bus's read wrapper, so the
        // wait ends only once the receive thread itself has read every sent byte.
        const std::uint64_t before = m_hold->bytesRead.load();
        SendToHost(bytes);
        ASSERT_TRUE(WaitUntil([&] { return m_hold->bytesRead.load() >= before + bytes.size(); }));
    }
    // Drains the ring repeatedly until `expected` records have come or the 10 s wait expires, then
    // returns whatever it got, so a comparison shows any shortfall. Each slot's length is its
    // first byte.
    std::vector<Bytes> ReadAll(std::size_t expected) {
        std::vector<Bytes> records;
        WaitUntil([&] {
            std::uint8_t buffer[256];
            while (m_rx.RxBuffRead(buffer))
                records.emplace_back(buffer, buffer + buffer[0]);
            return records.size() >= expected;
        });
        return records;
    }

    // `m_signals` counts the host-event signals the channel reports as made. While
    // `m_hostEventSet` is false, the callback returns false and counts nothing.
    std::atomic<int> m_signals{0};
    std::atomic<bool> m_hostEventSet{true};
    CRVDevice m_rv{Deliverable::Driver};
    CRxChannel m_rx{[this] {
        if (!m_hostEventSet.load())
            return false;
        ++m_signals;
        return true;
    }};
};

// One read holding three records gives one RX header in the trace, one line per record and one
// SetEvent per stored record.
TEST_F(RxPathTest, OneReadWithThreeRecordsStoresThreeSlots) {
    TraceCapture trace(TraceForm::Driver);
    Start();
    const std::vector<Bytes> sent = {Numbered(5, 0), Numbered(40, 1), Numbered(9, 2)};
    Deliver(Concat(sent));
    ASSERT_TRUE(WaitUntil([&] { return m_rx.Waiting() == 3; }));
    EXPECT_GE(m_signals.load(), 3);
    EXPECT_EQ(ReadAll(3), sent);
    const std::string text = trace.Text();
    EXPECT_EQ(Count(text, " RX:\n"), 1u) << text;
    EXPECT_EQ(Count(text, "   (00) <--"), 1u) << text;
    EXPECT_EQ(Count(text, "   (01) <--"), 1u) << text;
    EXPECT_EQ(Count(text, "   (02) <--"), 1u) << text;
    EXPECT_EQ(Count(text, "(SetEvent)"), 3u) << text;
}

// However the stream is cut into reads, every record arrives once and whole.
TEST_F(RxPathTest, RecordsSplitAcrossReadsAreReassembled) {
    // The lengths 10, 200 and 5 make a 215-byte stream. A cut at 110 falls 100 bytes into the long
    // record, which starts at 10; a cut at 11 leaves only its length byte; the cuts 3, 12, 209 and
    // 212 split each of the three records.
    const std::vector<Bytes> sent = {Numbered(10, 0), Numbered(200, 1), Numbered(5, 2)};
    const Bytes stream = Concat(sent);
    struct Case {
        const char* name;
        std::vector<std::size_t> cuts;
    };
    const Case cases[] = {
        {"first 100 bytes of the long record, then the rest", {110}},
        {"only a length byte", {11}},
        {"on a record boundary", {10}},
        {"three pieces inside one record", {50, 150}},
        {"every record cut", {3, 12, 209, 212}},
    };
    Start();
    // Every case runs on the same thread. The ring must be empty after each case, so no leftover
    // reassembly state may leak into the next case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t from = 0;
        for (std::size_t cut : c.cuts) {
            Deliver(Bytes(stream.begin() + from, stream.begin() + cut));
            from = cut;
        }
        Deliver(Bytes(stream.begin() + from, stream.end()));
        EXPECT_EQ(ReadAll(3), sent);
        EXPECT_EQ(m_rx.Waiting(), 0u);
    }
}

// The length byte 2 makes the driver drop the whole read, including the valid 6-byte record behind
// it. The next read's record then arrives alone.
TEST_F(RxPathTest, LengthOfTwoOrLessDropsThatRead) {
    TraceCapture trace(TraceForm::Driver);
    Start();
    Deliver(Concat({{0x02, 0x10, 0x01}, Numbered(6, 1)}));
    const Bytes good = Numbered(6, 2);
    Deliver(good);
    EXPECT_EQ(ReadAll(1), std::vector<Bytes>{good});
    EXPECT_NE(trace.Text().find("-- Len=0x2, <=2, firmware bug !!!"), std::string::npos)
        << trace.Text();
}

// Six sends of one hundred 8-byte records each. The ring stops at 499 waiting records, and the
// receive thread holds the rest back rather than dropping them.
TEST_F(RxPathTest, FullRingWaitsForTheHostAndLosesNothing) {
    TraceCapture trace(TraceForm::Driver);
    Start();
    std::vector<Bytes> sent;
    for (std::uint32_t i = 0; i < 600; ++i)
        sent.push_back(Numbered(8, i));
    for (std::size_t at = 0; at < sent.size(); at += 100)
        SendToHost(Concat(std::vector<Bytes>(sent.begin() + at, sent.begin() + at + 100)));
    ASSERT_TRUE(WaitUntil([&] { return m_rx.Waiting() == 499; }));
    // Waiting, it keeps reminding the host.
    const int signals = m_signals.load();
    ASSERT_TRUE(WaitUntil([&] { return m_signals.load() >= signals + 3; }));
    EXPECT_EQ(m_rx.Waiting(), 499u);
    EXPECT_NE(trace.Text().find("!!! Buffer full, wait on TnRdObject.....!!!"), std::string::npos);

    // Reading one slot frees space, so the held record goes in and the ring returns to 499 waiting
    // records.
    std::uint8_t buffer[256];
    ASSERT_TRUE(m_rx.RxBuffRead(buffer));
    EXPECT_EQ(Bytes(buffer, buffer + 8), sent[0]);
    ASSERT_TRUE(WaitUntil([&] { return m_rx.Waiting() == 499; })) << "the waiting record goes in";
    // The other 599 records must follow in order. With sent[0] put back in front, they must equal
    // everything that was sent.
    std::vector<Bytes> rest = ReadAll(599);
    rest.insert(rest.begin(), sent[0]);
    EXPECT_EQ(rest, sent);
    EXPECT_NE(trace.Text().find("Restart buffer index"), std::string::npos);
}

// Each read re-signals the host event while records remain. After reading the first of two records
// the count is 1; after reading the second, no further signal is made.
TEST_F(RxPathTest, HostEventIsSignalledAgainWhileRecordsRemain) {
    Start();
    Deliver(Concat({Numbered(8, 1), Numbered(8, 2)}));
    ASSERT_TRUE(WaitUntil([&] { return m_rx.Waiting() == 2; }));
    std::uint8_t buffer[256];
    m_signals = 0;
    ASSERT_TRUE(m_rx.RxBuffRead(buffer));
    EXPECT_EQ(m_signals.load(), 1);
    ASSERT_TRUE(m_rx.RxBuffRead(buffer));
    EXPECT_EQ(m_signals.load(), 1) << "nothing remains after the last";
    EXPECT_FALSE(m_rx.RxBuffRead(buffer));
}

// A report is 8 bytes of group 0x03, identifier 0x1F with the delay at byte 4. 0xFA gives a 250us
// tip with icon 103, and 0 gives the plain tip with icon 102. The 9-byte record is no report, so
// it changes no tip. All three records still reach the host.
TEST_F(RxPathTest, CanFrameDelayReportSetsTheTipAndReachesTheHost) {
    std::mutex lock;
    std::vector<std::pair<std::uint16_t, std::string>> tips;
    m_rx.SetTipHandler([&](std::uint16_t icon, const char* tip) {
        std::lock_guard guard(lock);
        tips.emplace_back(icon, tip);
    });
    Start();
    const Bytes delay250 = {0x08, 0x03, 0x1F, 0x00, 0xFA, 0x00, 0x00, 0x00};
    const Bytes delay0 = {0x08, 0x03, 0x1F, 0x00, 0x00, 0x00, 0x00, 0x00};
    const Bytes notAReport = {0x09, 0x03, 0x1F, 0x00, 0xFA, 0x00, 0x00, 0x00, 0x00};
    Deliver(delay250);
    Deliver(notAReport);
    Deliver(delay0);
    EXPECT_EQ(ReadAll(3), (std::vector<Bytes>{delay250, notAReport, delay0}));
    std::lock_guard guard(lock);
    EXPECT_EQ(tips, (std::vector<std::pair<std::uint16_t, std::string>>{
                        {103, "Vela RV (CAN Frame delay 250us)"}, {102, "Vela RV"}}));
}

// Texts of group 0x02, identifier 0xFF both appear in the trace while one is active, but the host
// reads only the error text. Without a trace, both texts are delivered.
TEST_F(RxPathTest, FirmwareDebugTextsAreForTheTraceWhileThereIsOne) {
    const Bytes debugText = {0x07, 0x02, 0xFF, '$', 'd', 'b', 'g'};
    const Bytes errorText = {0x06, 0x02, 0xFF, 'b', 'a', 'd'};
    Start();
    {
        TraceCapture trace(TraceForm::Driver);
        Deliver(Concat({debugText, errorText}));
        ASSERT_TRUE(WaitUntil([&] { return m_rx.Waiting() == 2; }));
        EXPECT_EQ(ReadAll(1), std::vector<Bytes>{errorText});
        const std::string text = trace.Text();
        EXPECT_NE(text.find(" <<<<GeneralError-Debug: $dbg\n"), std::string::npos) << text;
        EXPECT_NE(text.find(" <<<<GeneralError: bad\n"), std::string::npos) << text;
    }
    Deliver(Concat({debugText, errorText}));
    EXPECT_EQ(ReadAll(2), (std::vector<Bytes>{debugText, errorText})) << "no trace: delivered";
}

// Usage bytes 12, 3, 4 and 5 become the four usage lines. Counter bytes 0x34 0x12 become CAN0 4660
// (0x1234 little-endian), and 0x02 becomes KLINE0 2.
TEST_F(RxPathTest, DebugCountersAndKLineRecordsAreTracedAndDelivered) {
    TraceCapture trace(TraceForm::Driver);
    Start();
    const Bytes usage = {0x07, 0xFF, 0x82, 12, 3, 4, 5};
    const Bytes counters = {0x07, 0xFF, 0x81, 0x34, 0x12, 0x02, 0x00};
    // Error 1, two bytes 41 and 42 with times 5 and 300, length 10 + 6 = 16.
    const Bytes kline = {16, 0xF0, 0x2B, 0, 0, 0, 0, 0, 1, 2, 5, 0, 0x41, 0x2C, 0x01, 0x42};
    Deliver(Concat({usage, counters, kline}));
    EXPECT_EQ(ReadAll(3), (std::vector<Bytes>{usage, counters, kline}));
    const std::string text = trace.Text();
    for (const char* line :
         {" DEBUG UsagePC2MC:   12\n", " DEBUG UsageMC2PC:   3\n", " DEBUG UsageCAN:     4\n",
          " DEBUG Usage9141:    5\n", " DEBUG CAN0:   4660\n", " DEBUG KLINE0: 2\n",
          " << K-RX-Error: 01 *********************\n", " << K-RX-Data [02] 41 42 <<\n",
          " << K-RX-Times     05 300 <<\n",
          " ********** BIG Interbyte-Time at position: 1 ******\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    // No "Quantity" line may appear for these records.
    EXPECT_EQ(text.find("Quantity"), std::string::npos) << text;
}

// After EndRxThread the waiting record stays readable. The next Start clears the ring, so only
// records from the new thread arrive.
TEST_F(RxPathTest, EndAndStartAgainBeginWithAnEmptyRing) {
    Start();
    Deliver(Numbered(8, 1));
    ASSERT_TRUE(WaitUntil([&] { return m_rx.Waiting() == 1; }));
    m_rx.EndRxThread();
    EXPECT_EQ(m_rx.State(), 0u);
    EXPECT_EQ(m_rx.Waiting(), 1u) << "readable after the close";
    Start();
    EXPECT_EQ(m_rx.Waiting(), 0u);
    const Bytes next = Numbered(8, 2);
    Deliver(next);
    EXPECT_EQ(ReadAll(1), std::vector<Bytes>{next});
}

// A restart while the host reads: the host may still get records of the ended thread, but
// never one twice, never one of an older open after a newer one, and never an unwritten slot.
// The opens fill different numbers of slots, so a read index put back by the restart would
// walk into slots that older opens left behind.
TEST_F(RxPathTest, RestartWhileTheHostReadsNeverDeliversOldOrUnwrittenSlots) {
    // `got` and `wrongLength` are written only by the reader thread and are checked only after it
    // has been joined.
    constexpr std::uint32_t kOpens = 300;
    std::atomic<bool> done{false};
    std::vector<std::pair<std::uint32_t, std::uint32_t>> got;
    std::uint32_t wrongLength = 0;
    std::atomic<std::uint32_t> work{0};
    std::thread reader([&] {
        std::uint8_t buffer[256];
        while (!done.load()) {
            if (!m_rx.RxBuffRead(buffer))
                continue;
            if (buffer[0] != 11) {
                ++wrongLength;
                continue;
            }
            std::uint32_t open = 0;
            std::uint32_t number = 0;
            std::memcpy(&open, buffer + 3, 4);
            std::memcpy(&number, buffer + 7, 4);
            got.emplace_back(open, number);
            // A host that does something with each record, so records are still waiting
            // when the next open starts.
            for (int spin = 0; spin < 200; ++spin)
                work.fetch_add(1, std::memory_order_relaxed);
        }
    });
    // The receive thread waits for its data event; waking it keeps each end short.
    std::thread waker([&] {
        // Sets the data event every millisecond until the loop ends.
        while (!done.load()) {
            os::EventRef(m_rv.DataEventHandle()).Set();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (std::uint32_t open = 1; open <= kOpens; ++open) {
        Start();
        // Opens fill different numbers of slots, from 100 to 369; open 1 fills 137 and open 2
        // fills 174. Each record carries the open at byte 3 and its number at byte 7.
        const std::uint32_t count = 100 + (open * 37) % 270;
        Bytes chunk;
        for (std::uint32_t number = 0; number < count; ++number) {
            Bytes record = Record(11, 0x10, 0x02);
            std::memcpy(record.data() + 3, &open, 4);
            std::memcpy(record.data() + 7, &number, 4);
            chunk.insert(chunk.end(), record.begin(), record.end());
        }
        Deliver(chunk);
        // The thread ends right after delivery, so the reader usually still has records waiting
        // when the next Start resets the ring.
        m_rx.EndRxThread();
    }
    done.store(true);
    reader.join();
    waker.join();
    // Any length other than 11 means the host read a slot that was never written.
    EXPECT_EQ(wrongLength, 0u);
    ASSERT_FALSE(got.empty());
    // Pairs compare first by open, then by number. Strict ascent therefore rules out duplicates,
    // records of an older open after a newer one, and records out of order within one open.
    for (std::size_t i = 1; i < got.size(); ++i)
        ASSERT_LT(got[i - 1], got[i]) << "record " << i << " of open " << got[i].first;
}

// A receive thread that does not end within the close's wait (here: held in the tray tip's
// update) is left behind; when it comes back it must end by itself and never write the ring
// again, also while the next open's thread runs.
TEST_F(RxPathTest, ThreadLeftBehindAtTheCloseNeverWritesTheRingAgain) {
    // Shared with the held thread, which may outlive this function when a check fails.
    struct Gate {
        // The gate lives in a shared_ptr because the held tip handler may outlive this test.
        // OpenAtExit releases the gate on any exit, including a failed ASSERT.
        std::mutex lock;
        std::condition_variable cv;
        bool entered = false;
        bool release = false;
        std::atomic<bool> returned{false};
        void Open() {
            {
                std::lock_guard guard(lock);
                release = true;
            }
            cv.notify_all();
        }
    };
    auto gate = std::make_shared<Gate>();
    struct OpenAtExit {
        std::shared_ptr<Gate> gate;
        ~OpenAtExit() { gate->Open(); }
    } openAtExit{gate};
    // Only the first report is held. Setting `entered` tells the test that the receive thread is
    // now inside the tip update.
    m_rx.SetTipHandler([gate](std::uint16_t, const char*) {
        std::unique_lock guard(gate->lock);
        if (gate->entered)
            return; // only the first report is held
        gate->entered = true;
        gate->cv.notify_all();
        gate->cv.wait(guard, [&] { return gate->release; });
        gate->returned.store(true);
    });
    Start();
    const Bytes report = {0x08, 0x03, 0x1F, 0x00, 0xFA, 0x00, 0x00, 0x00};
    Deliver(report);
    {
        std::unique_lock guard(gate->lock);
        ASSERT_TRUE(gate->cv.wait_for(guard, std::chrono::seconds(10), [&] { return gate->entered; }));
    }
    m_rx.EndRxThread(); // gives up on it after about 3 s
    EXPECT_EQ(m_rx.State(), 0u);

    // The new thread has to work while the old one is still held in the handler.
    Start();
    const Bytes first = Numbered(8, 1);
    Deliver(first);
    EXPECT_EQ(ReadAll(1), std::vector<Bytes>{first});

    // Once released, the old thread returns from the handler. After that, the ring may hold only
    // `second`, then nothing, and the current thread must still be running.
    gate->Open();
    ASSERT_TRUE(WaitUntil([&] { return gate->returned.load(); }));
    // Time for the old thread to do whatever it still would.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Bytes second = Numbered(8, 2);
    Deliver(second);
    EXPECT_EQ(ReadAll(1), std::vector<Bytes>{second}) << "the held report never reaches the ring";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::uint8_t buffer[256];
    EXPECT_FALSE(m_rx.RxBuffRead(buffer));
    EXPECT_EQ(m_rx.State(), 1u) << "the current thread runs on";
}
