// Contract of os::Event, os::EventRef and os::WaitAny, the same on every platform.
#include "os/event.h"
#include "os/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

using os::Event;
using Mode = os::Event::Mode;
using Clock = std::chrono::steady_clock;

// Generous: only reached when something is broken.
constexpr std::uint32_t kLong = 10000;

// Elapsed whole milliseconds on the monotonic clock. Truncation can make it up to 1 ms short.
long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Before means Set on this thread ahead of the wait. During means Set from a thread that sleeps 50
// ms first. AfterTimeout means Set after the wait has returned.
enum class Signal { None, Before, During, AfterTimeout };

struct WaitCase {
    const char* name;
    Mode mode;
    bool initially;
    int sets;      // Set() calls (before the wait, or from another thread during it)
    Signal signal; // when those calls happen
    // Milliseconds passed to Wait; os::kInfinite means no limit.
    std::uint32_t timeout;
    bool woken;          // result of the wait
    bool stillSignalled; // result of a Wait(0) afterwards
};

// Example: AutoTwoSetsAreOneSignal calls Set twice before Wait(0). The first wait takes the one
// signal, so the later Wait(0) finds nothing.
const WaitCase kWaitCases[] = {
    {"PollUnsignalled", Mode::AutoReset, false, 0, Signal::None, 0, false, false},
    {"FiniteTimeout", Mode::AutoReset, false, 0, Signal::None, 60, false, false},
    {"ManualFiniteTimeout", Mode::ManualReset, false, 0, Signal::None, 60, false, false},
    {"AutoInitiallySignalled", Mode::AutoReset, true, 0, Signal::None, 0, true, false},
    {"ManualInitiallySignalled", Mode::ManualReset, true, 0, Signal::None, 0, true, true},
    {"AutoSetBeforeIsConsumedOnce", Mode::AutoReset, false, 1, Signal::Before, 0, true, false},
    {"AutoTwoSetsAreOneSignal", Mode::AutoReset, false, 2, Signal::Before, 0, true, false},
    {"ManualSetBeforeStays", Mode::ManualReset, false, 1, Signal::Before, kLong, true, true},
    {"AutoSetDuringWait", Mode::AutoReset, false, 1, Signal::During, kLong, true, false},
    {"AutoSetDuringEndlessWait", Mode::AutoReset, false, 1, Signal::During, os::kInfinite, true,
     false},
    {"ManualSetDuringWait", Mode::ManualReset, false, 1, Signal::During, os::kInfinite, true, true},
    // The wait has expired when the signal comes; the signal waits for the next one.
    {"AutoSetAfterExpiryIsKept", Mode::AutoReset, false, 1, Signal::AfterTimeout, 30, false, true},
};

// Lets gtest print a failing parameter by its name instead of its bytes.
void PrintTo(const WaitCase& c, std::ostream* os) {
    *os << c.name;
}

class EventWait : public testing::TestWithParam<WaitCase> {};

TEST_P(EventWait, Contract) {
    const WaitCase& c = GetParam();
    Event event(c.mode, c.initially);
    ASSERT_TRUE(event.IsValid());
    EXPECT_EQ(event.GetMode(), c.mode);
    if (c.signal == Signal::Before) {
        for (int i = 0; i < c.sets; ++i)
            event.Set();
    }
    std::thread setter;
    if (c.signal == Signal::During) {
        // The 50 ms sleep gives the main thread time to enter Wait, so the Set lands during the
        // wait.
        setter = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            for (int i = 0; i < c.sets; ++i)
                event.Set();
        });
    }
    const auto start = Clock::now();
    EXPECT_EQ(event.Wait(c.timeout), c.woken);
    if (!c.woken) {
        // A wait that reports no signal must have lasted about its timeout; 5 ms covers clock
        // rounding. For timeout 60 it must last at least 55 ms. For timeout 0 the bound is -5 and
        // always holds.
        EXPECT_GE(MsSince(start), static_cast<long long>(c.timeout) - 5);
    }
    // The setter is joined before the AfterTimeout sets and the final check, so every During set
    // has happened by then.
    if (setter.joinable())
        setter.join();
    if (c.signal == Signal::AfterTimeout) {
        for (int i = 0; i < c.sets; ++i)
            event.Set();
    }
    // Wait(0) only polls, but on an auto-reset event it also takes the signal it finds.
    EXPECT_EQ(event.Wait(0), c.stillSignalled);
}

INSTANTIATE_TEST_SUITE_P(Cases, EventWait, testing::ValuesIn(kWaitCases),
                         [](const testing::TestParamInfo<WaitCase>& info) {
                             return info.param.name;
                         });

TEST(Event, ResetClearsBothKinds) {
    for (Mode mode : {Mode::AutoReset, Mode::ManualReset}) {
        // The event starts signalled and gets an extra Set, so Reset must clear it whatever the
        // number of earlier signals.
        Event event(mode, true);
        event.Set();
        event.Reset();
        EXPECT_FALSE(event.Wait(0));
        event.Reset(); // resetting a clear event keeps it clear
        EXPECT_FALSE(event.Wait(0));
        event.Set();
        EXPECT_TRUE(event.Wait(0));
    }
}

TEST(Event, ManualResetWakesEveryWaiter) {
    Event event(Mode::ManualReset);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    // Four threads wait on one event. A single Set must wake all of them before their 10 s limit,
    // so woken reaches 4.
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            if (event.Wait(kLong))
                ++woken;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    event.Set();
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(woken.load(), 4);
}

// Each Set wakes exactly one of the waiters, and none of the signals is lost.
TEST(Event, AutoResetWakesOneWaiterPerSignal) {
    constexpr int kWaiters = 3;
    Event event(Mode::AutoReset);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i)
        waiters.emplace_back([&] {
            if (event.Wait(kLong))
                ++woken;
        });
    // Polls every millisecond until count waiters have woken, or kLong ms have passed.
    auto waitFor = [&](int count) {
        const auto start = Clock::now();
        while (woken.load() < count && MsSince(start) < kLong)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    for (int signal = 1; signal <= kWaiters; ++signal) {
        event.Set();
        waitFor(signal);
        // Give a wrongly woken second waiter the time to show up.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(woken.load(), signal);
    }
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(woken.load(), kWaiters);
    // All waiters have returned by now; a leftover signal would make this poll true.
    EXPECT_FALSE(event.Wait(0));
}

// Many racing waiters: every signal is taken exactly once.
TEST(Event, AutoResetSignalsAreNeitherLostNorDuplicated) {
    constexpr int kSignals = 2000;
    Event event(Mode::AutoReset);
    std::atomic<int> woken{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> waiters;
    // Two threads poll with timeout 0, one waits 1 ms and one 20 ms, so a Set can meet a polling
    // or a blocked waiter.
    for (std::uint32_t timeout : {0u, 0u, 1u, 20u})
        waiters.emplace_back([&, timeout] {
            while (!stop.load()) {
                if (event.Wait(timeout))
                    ++woken;
            }
        });
    int lost = 0;
    // Each Set comes only after the previous signal was taken, so every Set must raise woken by
    // exactly one. The loop ends at the first signal not taken within kLong ms.
    for (int signal = 1; signal <= kSignals && lost == 0; ++signal) {
        event.Set();
        const auto start = Clock::now();
        while (woken.load() < signal && MsSince(start) < kLong)
            std::this_thread::yield();
        if (woken.load() < signal)
            lost = signal;
    }
    // Waiters only check stop between waits, so joining takes at most about one 20 ms wait.
    stop = true;
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(lost, 0) << "a signal was lost";
    // A signal taken twice would push woken above kSignals.
    EXPECT_EQ(woken.load(), kSignals);
}

TEST(EventRef, SignalsTheEventBehindAHandle) {
    for (Mode mode : {Mode::AutoReset, Mode::ManualReset}) {
        Event event(mode);
        os::EventRef ref(event.Handle());
        // IsSet is true here although the event is not signalled. It is false only for an EventRef
        // with no handle, as NoHandleIsNotSignalled shows.
        EXPECT_TRUE(ref.IsSet());
        EXPECT_EQ(ref.Handle(), event.Handle());
        EXPECT_TRUE(ref.Set());
        EXPECT_TRUE(event.Wait(0));
        // The first Wait(0) took an auto-reset signal, so a second poll is true only for manual
        // reset.
        EXPECT_EQ(event.Wait(0), mode == Mode::ManualReset);
    }
}

TEST(EventRef, WakesAWaiterOnAnotherThread) {
    Event event(Mode::AutoReset);
    // The EventRef is captured by value, so the thread only holds the handle, not the Event.
    std::thread setter([ref = os::EventRef(event.Handle())] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(ref.Set());
    });
    EXPECT_TRUE(event.Wait(kLong));
    setter.join();
}

TEST(EventRef, NoHandleIsNotSignalled) {
    os::EventRef none;
    EXPECT_FALSE(none.IsSet());
    EXPECT_FALSE(none.Set());
    EXPECT_FALSE(os::EventRef(os::kNoHandle).Set());
    // Wait on an EventRef returns a code: 0 when signalled, os::kWaitTimeout, or os::kWaitFailed
    // with no handle.
    EXPECT_EQ(none.Wait(0), os::kWaitFailed);
}

TEST(EventRef, WaitConsumesTheSignalOfAnotherThread) {
    Event event(Mode::AutoReset);
    const os::EventRef ref(event.Handle());
    // 20 ms pass with no signal before the setter is started.
    EXPECT_EQ(ref.Wait(20), os::kWaitTimeout);
    std::thread setter([&event] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        event.Set();
    });
    EXPECT_EQ(ref.Wait(kLong), 0);
    setter.join();
    EXPECT_FALSE(event.Wait(0)) << "the wait took the signal";
    EXPECT_EQ(ref.Wait(0), os::kWaitTimeout);
}

// A fixed set of events for WaitAny.
struct EventSet {
    // owned keeps the Events alive. pointers is the list WaitAny sees, so a test can null an entry
    // without destroying its Event.
    explicit EventSet(std::size_t n, Mode mode = Mode::AutoReset) {
        for (std::size_t i = 0; i < n; ++i) {
            owned.push_back(std::make_unique<Event>(mode));
            pointers.push_back(owned.back().get());
        }
    }
    // The span views pointers, so it is valid only while this EventSet lives and pointers keeps
    // its size.
    std::span<Event* const> Span() const { return pointers; }
    std::vector<std::unique_ptr<Event>> owned;
    std::vector<Event*> pointers;
};

TEST(WaitAny, ReturnsLowestSignalledIndexAndConsumesIt) {
    EventSet events(4);
    // Index 2 is set before 1, so the result depends on index, not on the order of Set.
    events.owned[2]->Set();
    events.owned[1]->Set();
    EXPECT_EQ(os::WaitAny(events.Span(), 0), 1);
    EXPECT_EQ(os::WaitAny(events.Span(), 0), 2);
    // Both signals were taken one per call, so nothing is left.
    EXPECT_EQ(os::WaitAny(events.Span(), 0), os::kWaitTimeout);
}

TEST(WaitAny, ManualResetEventStaysSignalled) {
    EventSet events(2, Mode::ManualReset);
    events.owned[1]->Set();
    EXPECT_EQ(os::WaitAny(events.Span(), 0), 1);
    // A manual-reset event keeps its signal, so the same index comes back.
    EXPECT_EQ(os::WaitAny(events.Span(), 0), 1);
}

TEST(WaitAny, TimesOut) {
    EventSet events(3);
    const auto start = Clock::now();
    EXPECT_EQ(os::WaitAny(events.Span(), 60), os::kWaitTimeout);
    // The 60 ms wait must take at least 55 ms; the 5 ms slack is the same as in the Contract test.
    EXPECT_GE(MsSince(start), 55);
}

TEST(WaitAny, WakesWhenSignalledDuringTheWait) {
    EventSet events(3);
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        events.owned[2]->Set();
    });
    EXPECT_EQ(os::WaitAny(events.Span(), kLong), 2);
    setter.join();
    // WaitAny took the auto-reset signal of the event it returned.
    EXPECT_FALSE(events.owned[2]->Wait(0));
}

TEST(WaitAny, Limits) {
    // An empty list is refused rather than treated as a timeout.
    EXPECT_EQ(os::WaitAny({}, 0), os::kWaitFailed);

    EventSet most(os::kMaxWaitEvents);
    most.owned.back()->Set();
    // Exactly kMaxWaitEvents events are accepted; with only the last set, the result is
    // kMaxWaitEvents - 1.
    EXPECT_EQ(os::WaitAny(most.Span(), 0), static_cast<int>(os::kMaxWaitEvents) - 1);

    EventSet tooMany(os::kMaxWaitEvents + 1);
    tooMany.owned.front()->Set();
    EXPECT_EQ(os::WaitAny(tooMany.Span(), 0), os::kWaitFailed);
    EXPECT_TRUE(tooMany.owned.front()->Wait(0)) << "a refused wait must not consume a signal";

    EventSet withNull(2);
    withNull.owned[0]->Set();
    withNull.pointers[1] = nullptr;
    // A null entry makes the whole wait fail, even though event 0 is signalled.
    EXPECT_EQ(os::WaitAny(withNull.Span(), 0), os::kWaitFailed);
}

} // namespace
