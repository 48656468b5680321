/*
 * Checks that os::Sleep hands each request to an installed hook instead of waiting, and that an
 * empty hook restores real sleeping. It also checks that os::TickCount advances with real time.
 */
#include "os/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(Time, SleepHookTakesTheRequestsInsteadOfSleeping) {
    std::vector<std::uint32_t> requests;
    os::SetSleepHook([&](std::uint32_t ms) { requests.push_back(ms); });
    const auto start = Clock::now();
    os::Sleep(30000);
    os::Sleep(0);
    os::Sleep(1500);
    const long long hooked = MsSince(start);
    os::SetSleepHook({});
    EXPECT_EQ(requests, (std::vector<std::uint32_t>{30000, 0, 1500}));
    // 31.5 s were requested; ending within 10 s proves none of it was slept.
    EXPECT_LT(hooked, 10000);

    const auto real = Clock::now();
    os::Sleep(40);
    EXPECT_GE(MsSince(real), 39);
    EXPECT_EQ(requests.size(), 3u) << "an empty hook restores real sleeping";
}

TEST(Time, TickCountFollowsTime) {
    const std::uint32_t before = os::TickCount();
    os::Sleep(100);
    // For example, before = 0xFFFFFFF0 and after = 0x00000050 give 0x60, which is 96 ms.
    const std::uint32_t elapsed = os::TickCount() - before; // wraps like the real thing
    EXPECT_GE(elapsed, 80u);
    EXPECT_LT(elapsed, 60000u);
}

} // namespace
