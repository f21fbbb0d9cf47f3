/*
 * Runs counting items on serial and concurrent queues and checks their order, how many run at
 * once, and how a group waits for them. The items hold references to the test's locals, so a sync
 * or a group wait has to come before those locals go away.
 */
#include "Platform/DispatchQueue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

namespace tolvar {
namespace {

using namespace std::chrono_literals;

TEST(DispatchQueue, SerialQueueRunsItemsInOrderOneAtATime) {
    std::vector<int> seen;
    std::atomic<int> running{0}, overlap{0};
    {
        SerialQueue queue("app.tolvar.server.test-serial");
        for (int i = 0; i < 50; ++i)
            queue.async([&, i] {
                // fetch_add returns the earlier value, so anything but 0 means that another item
                // was still running. The vector has no lock and relies on the same rule.
                if (running.fetch_add(1) != 0) overlap++;
                seen.push_back(i);
                running.fetch_sub(1);
            });
        // sync returns once its own item has run, behind the 50 queued before it, hence 51 entries
        // with -1 last.
        queue.sync([&] { seen.push_back(-1); });
        EXPECT_EQ(seen.size(), 51u);
    }
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(seen[i], i);
    EXPECT_EQ(overlap.load(), 0);
}

TEST(DispatchQueue, ConcurrentQueueGrowsWhileItemsBlock) {
    // Eight items that each wait for all eight to be running at once can only finish if the queue
    // gives every blocked item a thread.
    ConcurrentQueue queue("app.tolvar.server.test-concurrent");
    DispatchGroup group;
    std::atomic<int> arrived{0};
    std::atomic<int> finished{0};
    for (int i = 0; i < 8; ++i) {
        // Entered before the item is queued; otherwise the wait could find the group empty while
        // items have yet to start.
        group.enter();
        queue.async([&] {
            arrived++;
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            // The deadline lets the items end, and the test fail, on a queue with too few threads
            // instead of hanging.
            while (arrived.load() < 8 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(1ms);
            if (arrived.load() == 8) finished++;
            group.leave();
        });
    }
    ASSERT_TRUE(group.waitUntil(std::chrono::steady_clock::now() + 10s));
    EXPECT_EQ(finished.load(), 8);
}

TEST(DispatchQueue, ConcurrentQueueHoldsItemsBeyondItsThreadLimit) {
    ConcurrentQueue queue("app.tolvar.server.test-limited", 2);
    DispatchGroup group;
    std::atomic<int> running{0}, most{0};
    for (int i = 0; i < 10; ++i) {
        group.enter();
        queue.async([&] {
            const int now = ++running;
            int seen = most.load();
            // Raises `most` to `now` unless it is already as high. A failed exchange reloads
            // `seen`, so a higher count stored by another item is not overwritten.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(5ms);
            --running;
            group.leave();
        });
    }
    group.wait();
    EXPECT_LE(most.load(), 2);
}

TEST(DispatchQueue, GroupWaitTimesOutWhileWorkIsOutstanding) {
    DispatchGroup group;
    group.enter();
    EXPECT_FALSE(group.waitUntil(std::chrono::steady_clock::now() + 20ms));
    group.leave();
    // The deadline has already come, but an empty group still counts as success.
    EXPECT_TRUE(group.waitUntil(std::chrono::steady_clock::now()));
}

} // namespace
} // namespace tolvar
