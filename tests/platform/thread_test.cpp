#include "os/event.h"
#include "os/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

using Mode = os::Event::Mode;
constexpr std::uint32_t kLong = 10000;

TEST(Thread, RunsBodyAndJoins) {
    os::Thread thread;
    EXPECT_FALSE(thread.IsRunning());
    std::atomic<bool> ran{false};
    ASSERT_TRUE(thread.Start([&] { ran = true; }));
    EXPECT_TRUE(thread.Join(kLong));
    EXPECT_TRUE(ran.load());
    EXPECT_FALSE(thread.IsRunning());
}

TEST(Thread, JoinTimesOutWhileBodyRuns) {
    os::Event release(Mode::ManualReset);
    os::Thread thread;
    ASSERT_TRUE(thread.Start([&] { release.Wait(kLong); }));
    EXPECT_FALSE(thread.Join(50));
    EXPECT_TRUE(thread.IsRunning());
    EXPECT_FALSE(thread.Start([] {})) << "a second body while the first runs";
    release.Set();
    EXPECT_TRUE(thread.Join(kLong));
    EXPECT_FALSE(thread.IsRunning());
}

TEST(Thread, CanStartAgainAfterTheBodyEnded) {
    os::Thread thread;
    std::atomic<int> runs{0};
    ASSERT_TRUE(thread.Start([&] { ++runs; }));
    ASSERT_TRUE(thread.Join(kLong));
    ASSERT_TRUE(thread.Start([&] { ++runs; }));
    ASSERT_TRUE(thread.Join(os::kInfinite));
    // Ended but not joined yet: Start joins the old one itself.
    os::Event done(Mode::ManualReset);
    ASSERT_TRUE(thread.Start([&] {
        ++runs;
        done.Set();
    }));
    ASSERT_TRUE(done.Wait(kLong));
    for (int i = 0; i < 10000 && thread.IsRunning(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(thread.Start([&] { ++runs; }));
    ASSERT_TRUE(thread.Join(kLong));
    EXPECT_EQ(runs.load(), 4);
}

TEST(Thread, KnowsItsOwnBody) {
    os::Thread thread;
    std::atomic<bool> currentInside{false};
    std::atomic<bool> selfJoin{true};
    ASSERT_TRUE(thread.Start([&] {
        currentInside = thread.IsCurrent();
        selfJoin = thread.Join(0); // must neither deadlock nor claim success
    }));
    ASSERT_TRUE(thread.Join(kLong));
    EXPECT_TRUE(currentInside.load());
    EXPECT_FALSE(selfJoin.load());
    EXPECT_FALSE(thread.IsCurrent());
}

TEST(Thread, DestroyingARunningThreadLetsTheBodyFinish) {
    // Shared with the body, which may still be inside Set() when the wait returns.
    auto release = std::make_shared<os::Event>(Mode::ManualReset);
    auto finished = std::make_shared<os::Event>(Mode::ManualReset);
    {
        os::Thread thread;
        ASSERT_TRUE(thread.Start([release, finished] {
            release->Wait(kLong);
            finished->Set();
        }));
        EXPECT_FALSE(thread.Join(20));
    }
    release->Set();
    EXPECT_TRUE(finished->Wait(kLong));
    // Let the detached thread wind down before the process ends; a thread cut off by the
    // end of the process is not what this test is about.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

} // namespace
