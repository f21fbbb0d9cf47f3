/*
 * Checks with short real intervals that the loop waits before its first run, repeats, outlasts a
 * throwing task and stops when destroyed. The task runs off the test's thread, so its counters are
 * atomic.
 */
#include "RepeatingAsyncLoop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;

namespace tolvar {
namespace {

TEST(RepeatingAsyncLoop, RunsOneIntervalAfterStartThenRepeatsUntilDropped) {
    using Clock = std::chrono::steady_clock;
    std::atomic<int> runs{0};
    std::atomic<Clock::rep> firstRunAt{0};
    const auto started = Clock::now();
    auto loop = std::make_unique<RepeatingAsyncLoop>("app.tolvar.test.loop", 0.05, [&] {
        // fetch_add returns the count before adding, so only the first run stores its time.
        if (runs.fetch_add(1) == 0) firstRunAt = (Clock::now() - started).count();
    });
    loop->start();
    for (int i = 0; i < 200 && runs.load() < 3; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_GE(runs.load(), 3);
    EXPECT_GE(Clock::duration(firstRunAt.load()), 50ms);

    loop.reset();
    // Read after the drop, so no run may still be counting once the destructor returns; 150 ms
    // would fit about three more.
    const int atDrop = runs.load();
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(runs.load(), atDrop);
}

TEST(RepeatingAsyncLoop, AFailingRunDoesNotEndTheLoop) {
    std::atomic<int> runs{0};
    RepeatingAsyncLoop loop("app.tolvar.test.loop", 0.02, [&] {
        ++runs;
        throw std::runtime_error("one bad run");
    });
    loop.start();
    for (int i = 0; i < 200 && runs.load() < 2; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_GE(runs.load(), 2);
}

} // namespace
} // namespace tolvar
