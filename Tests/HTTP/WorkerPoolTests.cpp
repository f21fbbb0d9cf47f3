#include "HTTP/WorkerPool.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace tolvar {
namespace {

// Jobs that hold their thread until released.
struct Held {
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    bool released = false;

    WorkerPool::Job job() {
        return [this] {
            std::unique_lock lock(mutex);
            ++running;
            changed.notify_all();
            changed.wait_for(lock, 10s, [&] { return released; });
        };
    }
    bool waitForRunning(int count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 5s, [&] { return running >= count; });
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
    }
};

// The voluntary context switches of this process's thread called `name`: how often it slept.
std::optional<long> sleepsOfThread(const std::string& name) {
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return std::nullopt;
    std::optional<long> sleeps;
    while (const dirent* entry = ::readdir(tasks)) {
        const std::string task = std::string("/proc/self/task/") + entry->d_name;
        std::string comm;
        std::getline(std::ifstream(task + "/comm"), comm);
        if (comm != name) continue;
        std::ifstream status(task + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("voluntary_ctxt_switches:")) sleeps = std::stol(line.substr(24));
    }
    ::closedir(tasks);
    return sleeps;
}

// More held jobs than the pool keeps awake: the watch gives the queued ones threads and then, with
// nothing queued, sleeps instead of looking every millisecond.
TEST(WorkerPool, TheWatchSleepsWhileNothingIsQueued) {
    Held held;
    const int jobs = static_cast<int>(2 * std::max(2u, std::thread::hardware_concurrency()));
    {
        WorkerPool pool("test.pool", 256);
        for (int i = 0; i < jobs; ++i)
            ASSERT_TRUE(pool.submit(held.job()));
        ASSERT_TRUE(held.waitForRunning(jobs));
        const auto before = sleepsOfThread("http.pool-watch");
        ASSERT_TRUE(before);
        std::this_thread::sleep_for(500ms);
        const auto after = sleepsOfThread("http.pool-watch");
        held.release();
        ASSERT_TRUE(after);
        EXPECT_LT(*after - *before, 10);
    }
}

// A thread that cannot start (a limit on threads) refuses the job that needed it, so the caller can
// answer; the pool goes on once threads start again, and the jobs it accepted all run.
TEST(WorkerPool, AThreadThatCannotStartRefusesTheJobAndThePoolGoesOn) {
    std::atomic<bool> failing{true};
    std::atomic<int> ran{0};
    {
        WorkerPool pool("test.pool", 8, [&](std::function<void()> run) {
            if (failing)
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            return std::thread(std::move(run));
        });
        EXPECT_FALSE(pool.submit([&] { ++ran; }));
        EXPECT_FALSE(pool.submit([&] { ++ran; }, true));
        failing = false;
        for (int i = 0; i < 20; ++i)
            EXPECT_TRUE(pool.submit([&] { ++ran; }, i % 2 == 0));
    }
    EXPECT_EQ(ran, 20);
}

// With one thread, queued jobs of different peers are taken in turns: a peer whose job runs goes to
// the back of the turns, so the others' single jobs run before its backlog, which keeps its order.
TEST(WorkerPool, PeersTakeTurnsAtTheQueue) {
    Held held;
    std::mutex mutex;
    std::vector<std::string> order;
    const auto record = [&](std::string name) {
        return [&, name] {
            std::lock_guard lock(mutex);
            order.push_back(name);
        };
    };
    {
        WorkerPool pool("test.pool", 1);
        ASSERT_TRUE(pool.submit(held.job(), false, "a"));
        ASSERT_TRUE(held.waitForRunning(1));
        for (const char* name : {"a1", "a2", "a3"})
            ASSERT_TRUE(pool.submit(record(name), false, "a"));
        ASSERT_TRUE(pool.submit(record("b1"), false, "b"));
        ASSERT_TRUE(pool.submit(record("c1"), true, "c"));
        held.release();
    }
    EXPECT_EQ(order, (std::vector<std::string>{"b1", "c1", "a1", "a2", "a3"}));
}

// One peer's jobs that may wait long, past its share of the pool, wait for its own to end and take no
// thread meanwhile: another peer's burst of quick jobs then runs on the threads kept awake (one per
// core) instead of each starting a thread of its own.
TEST(WorkerPool, LongJobsHeldBackAtAPeersShareLeaveOtherPeersOnTheAwakeThreads) {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    const int cores = std::max(2, CPU_COUNT(&set));
    const auto submitter = std::this_thread::get_id();
    std::atomic<int> startsBySubmit{0};
    Held held;
    std::atomic<int> ran{0};
    const int burst = 2 * cores + 4;
    {
        WorkerPool pool("test.pool", 2 * (burst + 8), [&](std::function<void()> run) {
            if (std::this_thread::get_id() == submitter) ++startsBySubmit;
            return std::thread(std::move(run));
        });
        const int share = burst + 8;
        for (int i = 0; i < share + 8; ++i)
            ASSERT_TRUE(pool.submit(held.job(), true, "a"));
        ASSERT_TRUE(held.waitForRunning(share));
        startsBySubmit = 0;
        for (int i = 0; i < burst; ++i)
            ASSERT_TRUE(pool.submit([&] { ++ran; }, false, "b"));
        // Each thread kept awake, and the pool's watch, started once at most.
        EXPECT_LE(startsBySubmit, cores + 1);
        held.release();
    }
    EXPECT_EQ(ran, burst);
}

} // namespace
} // namespace tolvar
