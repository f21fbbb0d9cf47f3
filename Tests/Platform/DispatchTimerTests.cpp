/*
 * Lets timers fire on a serial queue and counts the firings after fixed sleeps. The bounds are
 * loose because sleeps may overrun; exact counts are used only where no further firing may come.
 */
#include "Platform/DispatchTimer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace tolvar {
namespace {

using namespace std::chrono_literals;

TEST(DispatchTimerTest, FiresOnItsQueueOnceOrRepeatedlyUntilCancelled) {
    SerialQueue queue("timer-test");
    std::atomic<int> fired{0};
    std::atomic<bool> onQueue{true};
    std::thread::id queueThread;
    // Learned before the timer exists, so the handler can compare against it without a lock.
    queue.sync([&] { queueThread = std::this_thread::get_id(); });
    DispatchTimer timer(queue, [&] {
        if (std::this_thread::get_id() != queueThread) onQueue = false;
        ++fired;
    });

    timer.schedule(DispatchTimer::Clock::now() + 20ms);
    std::this_thread::sleep_for(150ms);
    // The sleep runs well past the 20 ms, so a one-time timer that repeated would show here.
    EXPECT_EQ(fired.load(), 1);
    EXPECT_FALSE(timer.deadline());

    timer.schedule(DispatchTimer::Clock::now() + 10ms, 30ms);
    std::this_thread::sleep_for(200ms);
    // On the queue the cancel cannot overlap a firing, so the count read next must be final.
    queue.sync([&] { timer.cancel(); });
    const int afterCancel = fired.load();
    // Firings at 10, 40, 70 and so on up to 190 ms make 7, plus the earlier one 8; asking for 4
    // leaves room for a slow machine.
    EXPECT_GE(afterCancel, 4);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(fired.load(), afterCancel);
    EXPECT_TRUE(onQueue.load());
}

TEST(DispatchTimerTest, ReArmingReplacesTheDeadline) {
    SerialQueue queue("timer-test");
    std::atomic<int> fired{0};
    DispatchTimer timer(queue, [&] { ++fired; });
    timer.schedule(DispatchTimer::Clock::now() + 50ms);
    timer.schedule(DispatchTimer::Clock::now() + 10h);
    // Long enough for the replaced deadline of 50 ms to pass.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(fired.load(), 0);
    EXPECT_TRUE(timer.deadline());
}

// While the queue is busy (a long drain), the ticks that fall due wait as one firing, not one each.
TEST(DispatchTimerTest, TicksDueWhileTheQueueIsBusyMergeIntoOneFiring) {
    SerialQueue queue("timer-test");
    std::atomic<int> fired{0};
    DispatchTimer timer(queue, [&] { ++fired; });
    std::promise<void> release;
    queue.async([gate = release.get_future().share()] { gate.wait(); });
    timer.schedule(DispatchTimer::Clock::now() + 10ms, 20ms);
    std::this_thread::sleep_for(300ms); // about fifteen ticks
    release.set_value();
    queue.sync([&] { timer.cancel(); }); // runs after every firing queued so far
    EXPECT_GE(fired.load(), 1);
    // One firing stands for all ticks due while the gate was shut; a second may fall due between
    // the release and the cancel.
    EXPECT_LE(fired.load(), 2);
}

} // namespace
} // namespace tolvar
