// The POSIX thread functions of the DLLs (platform/win32/thread_runtime.cpp), linked into this
// program as into each DLL: their contract directly, and the C++ facilities built on them.
#include <gtest/gtest.h>

#include <windows.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono;

// Mutexes made only by their static initializers, with no init call, must lock and exclude. The
// recursive one is taken twice, so one unlock still leaves it held, the second frees it, and a
// third returns EPERM.
TEST(ThreadRuntime, MutexesFromTheirStaticInitializersLockAndExclude) {
    static pthread_mutex_t plain = PTHREAD_MUTEX_INITIALIZER;
    static pthread_mutex_t recursive = PTHREAD_RECURSIVE_MUTEX_INITIALIZER;
    ASSERT_EQ(pthread_mutex_lock(&plain), 0);
    std::atomic<int> tried{-1};
    // The trylock runs on another thread because a trylock by the owner would test recursion, not
    // exclusion.
    std::thread([&] { tried = pthread_mutex_trylock(&plain); }).join();
    EXPECT_EQ(tried.load(), EBUSY) << "a locked mutex excludes another thread";
    ASSERT_EQ(pthread_mutex_unlock(&plain), 0);
    std::thread([&] {
        tried = pthread_mutex_trylock(&plain);
        // Unlocks only when the trylock succeeded, so the plain mutex is left free.
        if (tried == 0)
            pthread_mutex_unlock(&plain);
    }).join();
    EXPECT_EQ(tried.load(), 0) << "an unlocked one does not";

    ASSERT_EQ(pthread_mutex_lock(&recursive), 0);
    ASSERT_EQ(pthread_mutex_lock(&recursive), 0) << "a recursive mutex is taken twice";
    std::thread([&] { tried = pthread_mutex_trylock(&recursive); }).join();
    EXPECT_EQ(tried.load(), EBUSY);
    EXPECT_EQ(pthread_mutex_unlock(&recursive), 0);
    std::thread([&] { tried = pthread_mutex_trylock(&recursive); }).join();
    EXPECT_EQ(tried.load(), EBUSY) << "still held once";
    EXPECT_EQ(pthread_mutex_unlock(&recursive), 0);
    EXPECT_EQ(pthread_mutex_unlock(&recursive), EPERM) << "not held any more";
    EXPECT_EQ(pthread_mutex_destroy(&recursive), 0);
}

// 8 threads each add 20000, so any lost increment would show as a total below 160000.
TEST(ThreadRuntime, ManyThreadsCountUnderAStdMutex) {
    std::mutex lock;
    long count = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                std::lock_guard<std::mutex> guard(lock);
                ++count;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(count, 8 * 20000);
}

TEST(ThreadRuntime, ConditionVariablesWakeAndTimeOut) {
    std::mutex lock;
    std::condition_variable changed;
    bool ready = false;
    std::thread setter([&] {
        // The 50 ms delay lets the main thread usually be waiting before the notify. The predicate
        // still returns true if the setter ran first.
        std::this_thread::sleep_for(50ms);
        std::lock_guard<std::mutex> guard(lock);
        ready = true;
        changed.notify_all();
    });
    {
        std::unique_lock<std::mutex> guard(lock);
        EXPECT_TRUE(changed.wait_for(guard, 10s, [&] { return ready; })) << "woken";
    }
    setter.join();

    std::unique_lock<std::mutex> guard(lock);
    const auto start = steady_clock::now();
    // The predicate is never true, so only the timeout can end the wait. The 90 ms bound leaves 10
    // ms of slack for clock granularity.
    EXPECT_FALSE(changed.wait_for(guard, 100ms, [] { return false; })) << "times out";
    EXPECT_GE(steady_clock::now() - start, 90ms) << "not before its time";

    static pthread_cond_t fromInitializer = PTHREAD_COND_INITIALIZER;
    static pthread_mutex_t itsMutex = PTHREAD_MUTEX_INITIALIZER;
    // A zero timespec is an absolute time long past, so the timed wait must return ETIMEDOUT at
    // once. It also shows that a condition variable from its initializer works without init.
    timespec past{};
    ASSERT_EQ(pthread_mutex_lock(&itsMutex), 0);
    EXPECT_EQ(pthread_cond_timedwait(&fromInitializer, &itsMutex, &past), ETIMEDOUT);
    EXPECT_EQ(pthread_mutex_unlock(&itsMutex), 0);
}

// These counters are globals because pthread_once takes a plain function pointer, so its lambda
// cannot capture.
std::atomic<int> g_onceRuns{0};
std::atomic<int> g_throwingRuns{0};

TEST(ThreadRuntime, OnceRunsOnceAndAgainAfterAnException) {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([] {
            pthread_once(&once, [] {
                // The 20 ms sleep keeps the first caller inside the init while the others reach
                // pthread_once. They must block until it ends, so each of them sees 1.
                std::this_thread::sleep_for(20ms);
                ++g_onceRuns;
            });
            EXPECT_EQ(g_onceRuns.load(), 1) << "every caller returns after the run";
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(g_onceRuns.load(), 1);

    std::once_flag flag;
    // A throwing callable leaves the once_flag unset, so the next call_once runs (count 2) and the
    // one after it does not.
    EXPECT_THROW(std::call_once(flag, [] {
        ++g_throwingRuns;
        throw std::runtime_error("first");
    }),
                 std::runtime_error);
    std::call_once(flag, [] { ++g_throwingRuns; });
    std::call_once(flag, [] { ++g_throwingRuns; });
    EXPECT_EQ(g_throwingRuns.load(), 2) << "run again after the exception, then never";
}

std::atomic<int> g_destroyed{0};
struct Counted {
    ~Counted() { ++g_destroyed; }
};
// Its destructor counts destructions. The spawned thread takes its address so that thread's copy
// is used, and the test expects exactly one destruction once join returns.
thread_local Counted t_counted;
thread_local int t_value = 7;

TEST(ThreadRuntime, KeysAndThreadLocalsArePerThreadAndDestroyedAtTheThreadsEnd) {
    pthread_key_t key;
    // The key's destructor frees each thread's int when that thread ends: the spawned thread's 2
    // this way. The main thread's 1 is freed by hand and cleared before the key is deleted, so
    // nothing is left for the destructor.
    ASSERT_EQ(pthread_key_create(&key, [](void* value) { delete static_cast<int*>(value); }), 0);
    ASSERT_EQ(pthread_setspecific(key, new int(1)), 0);
    std::thread([&] {
        EXPECT_EQ(pthread_getspecific(key), nullptr) << "a new thread has no value";
        pthread_setspecific(key, new int(2));
        EXPECT_EQ(*static_cast<int*>(pthread_getspecific(key)), 2);
        t_value = 9;
        (void)&t_counted;
    }).join();
    EXPECT_EQ(*static_cast<int*>(pthread_getspecific(key)), 1);
    EXPECT_EQ(t_value, 7) << "a thread_local is the thread's own";
    EXPECT_EQ(g_destroyed.load(), 1) << "the ended thread's thread_local was destroyed";
    delete static_cast<int*>(pthread_getspecific(key));
    ASSERT_EQ(pthread_setspecific(key, nullptr), 0);
    EXPECT_EQ(pthread_key_delete(key), 0);
    // Any use of a deleted key must fail with EINVAL.
    EXPECT_EQ(pthread_setspecific(key, nullptr), EINVAL) << "a deleted key";
}

TEST(ThreadRuntime, ExceptionsCrossThreadsIndependently) {
    std::atomic<int> caught{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                try {
                    throw std::runtime_error("x");
                } catch (const std::runtime_error&) {
                    // Inside the handler the exception counts as caught, so the uncaught count is
                    // 0 on every thread even while the others throw.
                    EXPECT_EQ(std::uncaught_exceptions(), 0);
                    ++caught;
                }
            }
        });
    for (auto& t : threads)
        t.join();
    // 4 threads times 200 throws each.
    EXPECT_EQ(caught.load(), 800);
}

TEST(ThreadRuntime, ThreadsJoinWithTheirResultAndClocksMove) {
    pthread_t thread;
    // The captureless start routine returns its argument, so the 42 passed in comes back as the
    // join result.
    ASSERT_EQ(pthread_create(&thread, nullptr, [](void* given) -> void* { return given; },
                             reinterpret_cast<void*>(42)),
              0);
    void* result = nullptr;
    ASSERT_EQ(pthread_join(thread, &result), 0);
    EXPECT_EQ(result, reinterpret_cast<void*>(42));
    // A thread can be joined only once; a second join gives ESRCH.
    EXPECT_EQ(pthread_join(thread, &result), ESRCH) << "joined once";
    EXPECT_TRUE(pthread_equal(pthread_self(), pthread_self()));

    timespec a{}, b{};
    ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &a), 0);
    ::Sleep(20);
    ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &b), 0);
    // Milliseconds from two timespecs. For example, a = 5 s 990000000 ns and b = 6 s 10000000 ns
    // give 1000 + (-980000000 / 1000000) = 20.
    const long long ms = (b.tv_sec - a.tv_sec) * 1000LL + (b.tv_nsec - a.tv_nsec) / 1000000;
    // The bounds accept the 20 ms sleep measured a little short, and reject a clock in the wrong
    // units.
    EXPECT_GE(ms, 15);
    EXPECT_LT(ms, 5000);
    ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &a), 0);
    // The realtime clock must count seconds since 1970, not since boot, so its value must exceed a
    // fixed recent bound.
    EXPECT_GT(a.tv_sec, 1700000000) << "seconds since 1970";
}

} // namespace
