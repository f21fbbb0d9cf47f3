#include "HTTP/WriteThrottle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace tolvar;

TEST(WriteThrottleTest, IntervalPerKey) {
    double now = 1000;
    WriteThrottle throttle([&] { return Date{now}; });
    EXPECT_TRUE(throttle.shouldUpdate("a", 10));
    EXPECT_TRUE(throttle.shouldUpdate("b", 1e9)); // a key never seen passes whatever the interval
    now += 3;
    EXPECT_FALSE(throttle.shouldUpdate("a", 10));
    EXPECT_TRUE(throttle.shouldUpdate("A", 10)); // keys are exact text
    now += 7;                                    // exactly the interval passes
    EXPECT_TRUE(throttle.shouldUpdate("a", 10));
    // After the clock is set back, the entry lies in the future and keeps failing until the interval
    // has passed after it.
    now -= 100;
    EXPECT_FALSE(throttle.shouldUpdate("a", 10));
    now += 110;
    EXPECT_TRUE(throttle.shouldUpdate("a", 10));
}

TEST(WriteThrottleTest, PrunesOnlyPastTheThresholdAndOnlyOldKeys) {
    double now = 0;
    WriteThrottle throttle([&] { return Date{now}; });
    for (int i = 0; i < 200; ++i)
        throttle.shouldUpdate("old" + std::to_string(i), 1);
    now = 4000;
    for (int i = 0; i < 56; ++i)
        throttle.shouldUpdate("new" + std::to_string(i), 1);
    EXPECT_EQ(throttle.keyCount(), 256u); // 256 keys do not trigger pruning
    EXPECT_TRUE(throttle.shouldUpdate("one more", 1));
    EXPECT_EQ(throttle.keyCount(), 57u);

    WriteThrottle recent([&] { return Date{now}; });
    for (int i = 0; i < 257; ++i)
        recent.shouldUpdate(std::to_string(i), 1);
    EXPECT_EQ(recent.keyCount(), 257u); // nothing is an hour old: all stay
}

TEST(WriteThrottleTest, ConcurrentCallersForOneKeyGetOneTrue) {
    WriteThrottle throttle;
    std::atomic<int> allowed = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&] {
            if (throttle.shouldUpdate("session", 10)) ++allowed;
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(allowed.load(), 1);
}
