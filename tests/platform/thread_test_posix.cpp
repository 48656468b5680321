// Threads and fork: a forked child has none of its parent's threads.
#include "os/event.h"
#include "os/thread.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

namespace {

TEST(Thread, AForkedChildWaitsForNoneOfItsParentsThreads) {
    GTEST_FLAG_SET(death_test_style, "fast");
    os::Event release(os::Event::Mode::ManualReset);
    os::Thread thread;
    ASSERT_TRUE(thread.Start([&] { release.Wait(10000); }));
    EXPECT_EXIT(
        {
            ::alarm(10); // a wait for the parent's thread would never end
            const bool joined = thread.Join(os::kInfinite);
            std::_Exit(joined && !thread.IsRunning() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    release.Set();
    EXPECT_TRUE(thread.Join(10000));
}

} // namespace
