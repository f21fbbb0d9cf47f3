#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Work queues on threads of their own. A work item must not throw; one that does is reported on
// standard error and the queue goes on.
namespace tolvar {

// Runs work items one after another, in submission order, on one thread of its own.
// Any thread; the destructor runs the items already submitted, then stops the thread.
class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const noexcept { return label_; }
    void async(std::function<void()> work);
    // Runs `work` on the queue and waits for it. Must not be called from the queue itself.
    void sync(const std::function<void()>& work);

private:
    void run();

    std::string label_;
    std::mutex mutex_;
    std::condition_variable condition_;
    std::deque<std::function<void()>> items_;
    bool stopping_ = false;
    std::thread thread_;
};

// Runs work items at the same time on a pool that grows when every thread is busy (work that blocks,
// such as waiting for a child process, then never holds up the items behind it), up to
// `maximumThreads`; beyond that, items wait for a free thread.
// Any thread; the destructor runs the items already submitted, then stops the threads.
class ConcurrentQueue {
public:
    explicit ConcurrentQueue(std::string label, std::size_t maximumThreads = 64);
    ~ConcurrentQueue();
    ConcurrentQueue(const ConcurrentQueue&) = delete;
    ConcurrentQueue& operator=(const ConcurrentQueue&) = delete;

    const std::string& label() const noexcept { return label_; }
    void async(std::function<void()> work);

private:
    void run();

    std::string label_;
    std::size_t maximumThreads_;
    std::mutex mutex_;
    std::condition_variable condition_;
    std::deque<std::function<void()>> items_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// Counts work that has been entered and not yet left; waiters wake when the count returns to zero.
// Any thread.
class DispatchGroup {
public:
    void enter();
    void leave();
    void wait();
    // False when the deadline passed with work still outstanding.
    bool waitUntil(std::chrono::steady_clock::time_point deadline);

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    std::size_t outstanding_ = 0;
};

// A counting semaphore whose permits are taken and returned by different threads.
// Any thread.
class CountingSemaphore {
public:
    explicit CountingSemaphore(std::size_t permits) : available_(permits) {}
    void acquire();
    void release();

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    std::size_t available_;
};

} // namespace tolvar
