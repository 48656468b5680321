// Several connections at once: numbered blocks through four devices while the device tree
// changes and one device is pulled out; and many Init / Deinit cycles.
#include "passthru_fixture.h"

namespace {

constexpr std::uint32_t kBlock = 64;

// A numbered block: connection, number, then a pattern derived from both.
Bytes NumberedBlock(std::uint32_t connection, std::uint32_t number) {
    Bytes block(kBlock);
    std::memcpy(block.data(), &connection, 4);
    std::memcpy(block.data() + 4, &number, 4);
    for (std::uint32_t i = 8; i < kBlock; ++i)
        block[i] = static_cast<std::uint8_t>(connection * 31 + number * 7 + i);
    return block;
}

struct Traffic {
    std::uint32_t written = 0;  // blocks the layer took whole
    std::uint32_t received = 0; // blocks that came back, in order and intact
    bool damaged = false;
    bool writeFailed = false; // a Write returned 0
    bool shortWrite = false;  // a Write returned neither 0 nor the whole block
    bool lost = false;        // a written block did not come back
};

// Writes numbered blocks and reads each back through the loopback, as a byte stream.
void RunTraffic(std::uint32_t id, std::uint32_t blocks, Traffic& traffic, std::atomic<bool>& stop) {
    Bytes stream;
    std::uint8_t buffer[4096];
    for (std::uint32_t n = 0; n < blocks && !stop; ++n) {
        const Bytes block = NumberedBlock(id, n);
        const std::uint32_t written = Write(id, block.data(), kBlock);
        if (written == 0) {
            traffic.writeFailed = true;
            return;
        }
        if (written != kBlock) {
            traffic.shortWrite = true;
            return;
        }
        ++traffic.written;
        // Read until this block is back (the loopback answers at once).
        for (int attempt = 0; attempt < 2000 && stream.size() < kBlock; ++attempt) {
            const std::uint32_t got = Read(id, buffer, sizeof buffer);
            stream.insert(stream.end(), buffer, buffer + got);
            if (got == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        if (stream.size() < kBlock) {
            traffic.lost = true;
            return;
        }
        if (!std::equal(block.begin(), block.end(), stream.begin()))
            traffic.damaged = true;
        stream.erase(stream.begin(), stream.begin() + kBlock);
        ++traffic.received;
    }
}

class StressTest : public PassThruTest {};

TEST_F(StressTest, OnePulledDeviceFailsOnlyItsOwnConnection) {
    const char* serials[] = {"000601", "000602", "000603", "000604"};
    std::vector<std::uint32_t> ids;
    for (const char* serial : serials) {
        PlugRunning(std::string("pid=0x09,serial=") + serial, 0x0105, "01.05");
        std::uint32_t id = 0;
        ASSERT_EQ(Init(&id, kKey, serial, 0), 0) << Trace();
        ids.push_back(id);
    }
    constexpr std::uint32_t kBlocks = 1500;
    constexpr std::size_t kPulled = 2;
    std::vector<Traffic> traffic(ids.size());
    std::atomic<bool> stop{false};
    std::atomic<bool> changesDone{false};

    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < ids.size(); ++i)
        threads.emplace_back(
            [&, i] { RunTraffic(ids[i], i == kPulled ? 1000000 : kBlocks, traffic[i], stop); });
    std::thread changes([&] {
        while (!changesDone) {
            OnDeviceChange(os::kDbtDevNodesChanged, nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Pull one device out once its traffic runs. Failing that, the threads are stopped and
    // joined before the test ends (an ASSERT here would leave them running and abort).
    const bool running = WaitFor(
        [&] {
            return CommList().Find(ids[kPulled]) && Model(serials[kPulled]).FramesReceived() > 200;
        },
        20000);
    EXPECT_TRUE(running);
    const bool pulled = running && m_bus->Unplug(serials[kPulled]);
    EXPECT_TRUE(pulled);
    if (!pulled)
        stop = true;
    for (std::size_t i = 0; i < threads.size(); ++i)
        threads[i].join();
    changesDone = true;
    changes.join();
    if (!pulled)
        return;

    for (std::size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(traffic[i].damaged);
        EXPECT_FALSE(traffic[i].shortWrite);
        if (i == kPulled) {
            EXPECT_TRUE(traffic[i].writeFailed || traffic[i].lost);
            std::uint8_t buffer[kBlock] = {};
            EXPECT_EQ(Write(ids[i], buffer, kBlock), 0u);
            EXPECT_EQ(Read(ids[i], buffer, kBlock), 0u);
        } else {
            EXPECT_FALSE(traffic[i].writeFailed);
            EXPECT_FALSE(traffic[i].lost);
            EXPECT_EQ(traffic[i].written, kBlocks);
            EXPECT_EQ(traffic[i].received, kBlocks);
        }
    }
    for (std::uint32_t id : ids)
        EXPECT_EQ(Deinit(id), 1);
}

TEST_F(StressTest, InitDeinitCyclesLeaveNothingBehind) {
    PlugRunning("pid=0x09,serial=000512", 0x0105, "01.05");
    // One cycle first: what stays for the process's life (bus threads, trace) is made here.
    std::uint32_t id = 0;
    ASSERT_EQ(Init(&id, kKey, "512", 0), 0);
    ASSERT_EQ(Deinit(id), 1);
    const int handles = OpenHandleCount();
    const int threads = ThreadCount();
    for (int cycle = 0; cycle < 1000; ++cycle) {
        ASSERT_EQ(Init(&id, kKey, "512", 0), 0) << cycle;
        ASSERT_EQ(id, 1u);
        const Bytes block = NumberedBlock(id, static_cast<std::uint32_t>(cycle));
        ASSERT_EQ(Write(id, block.data(), kBlock), kBlock);
        std::uint8_t back[kBlock] = {};
        ASSERT_EQ(Read(id, back, kBlock), kBlock);
        ASSERT_EQ(Deinit(id), 1);
    }
    EXPECT_TRUE(CommList().Identifiers().empty());
    // Notifier threads end shortly after their Deinit.
    EXPECT_TRUE(WaitFor([&] { return ThreadCount() <= threads; }, 5000))
        << ThreadCount() << " threads, " << threads << " before";
    EXPECT_EQ(OpenHandleCount(), handles);
}

} // namespace
