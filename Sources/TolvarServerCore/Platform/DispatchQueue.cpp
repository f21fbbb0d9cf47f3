/*
 * Runs submitted work on owned threads and offers two counters to wait on. Both queues share one
 * pattern: async adds an item under the mutex, and a worker takes it from the front, releases the
 * mutex and runs it guarded, so an exception does not end the thread. Destruction sets a flag,
 * wakes the workers and joins them once the items are used up.
 */
#include "Platform/DispatchQueue.hpp"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <future>

namespace tolvar {

namespace {

// Thread names are limited to 15 bytes; the end of a label ("scanner.metadata") says the most.
void nameCurrentThread(const std::string& label) {
    // "scanner.metadata" has 16 bytes and becomes "canner.metadata"; pthread_setname_np refuses a
    // longer name instead of cutting it.
    const std::string name = label.size() > 15 ? label.substr(label.size() - 15) : label;
    ::pthread_setname_np(::pthread_self(), name.c_str());
}

void runGuarded(const std::string& label, const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "work item on %s failed: %s\n", label.c_str(), error.what());
    } catch (...) {
        std::fprintf(stderr, "work item on %s failed\n", label.c_str());
    }
}

} // namespace

// The thread may enter run() at once, so `thread_` must stay the last member, after the mutex, the
// condition and the items it uses.
SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), thread_([this] { run(); }) {}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    condition_.notify_all();
    thread_.join();
}

void SerialQueue::async(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(work));
    }
    condition_.notify_one();
}

void SerialQueue::sync(const std::function<void()>& work) {
    std::promise<void> done;
    // Capturing by reference holds because the caller stays here until set_value. runGuarded
    // swallows exceptions, so set_value is still reached, and the caller does not learn of the
    // failure.
    async([&] {
        runGuarded(label_, work);
        done.set_value();
    });
    done.get_future().wait();
}

void SerialQueue::run() {
    nameCurrentThread(label_);
    std::unique_lock lock(mutex_);
    for (;;) {
        condition_.wait(lock, [&] { return stopping_ || !items_.empty(); });
        // The wait ended with nothing to run, so the queue is stopping; items still waiting at
        // that point are run first.
        if (items_.empty()) return;
        auto work = std::move(items_.front());
        items_.pop_front();
        lock.unlock();
        runGuarded(label_, work);
        lock.lock();
    }
}

ConcurrentQueue::ConcurrentQueue(std::string label, std::size_t maximumThreads)
    : label_(std::move(label)), maximumThreads_(maximumThreads < 1 ? 1 : maximumThreads) {}

ConcurrentQueue::~ConcurrentQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    condition_.notify_all();
    for (auto& thread : threads_)
        thread.join();
}

void ConcurrentQueue::async(std::function<void()> work) {
    std::unique_lock lock(mutex_);
    items_.push_back(std::move(work));
    // An idle thread takes the item unless earlier items are already waiting for the idle ones.
    if (idle_ >= items_.size()) {
        lock.unlock();
        condition_.notify_one();
        return;
    }
    // With one idle thread and two waiting items, a second thread starts. At the maximum nothing
    // is signalled: a busy thread looks at the items again before it sleeps.
    if (threads_.size() < maximumThreads_) threads_.emplace_back([this] { run(); });
}

void ConcurrentQueue::run() {
    nameCurrentThread(label_);
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        condition_.wait(lock, [&] { return stopping_ || !items_.empty(); });
        // Idle covers a thread that was notified but has not yet woken, which is why async
        // compares it with the number of items and not with zero.
        --idle_;
        if (items_.empty()) return;
        auto work = std::move(items_.front());
        items_.pop_front();
        lock.unlock();
        runGuarded(label_, work);
        lock.lock();
    }
}

void DispatchGroup::enter() {
    std::lock_guard lock(mutex_);
    ++outstanding_;
}

void DispatchGroup::leave() {
    bool done;
    {
        std::lock_guard lock(mutex_);
        // A leave without a matching enter keeps the count at zero instead of wrapping around to a
        // huge number.
        if (outstanding_ > 0) --outstanding_;
        done = outstanding_ == 0;
    }
    if (done) condition_.notify_all();
}

void DispatchGroup::wait() {
    std::unique_lock lock(mutex_);
    condition_.wait(lock, [&] { return outstanding_ == 0; });
}

bool DispatchGroup::waitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return condition_.wait_until(lock, deadline, [&] { return outstanding_ == 0; });
}

void CountingSemaphore::acquire() {
    std::unique_lock lock(mutex_);
    // Another thread may take the permit before this one wakes, so the count is checked again
    // under the mutex.
    condition_.wait(lock, [&] { return available_ > 0; });
    --available_;
}

void CountingSemaphore::release() {
    {
        std::lock_guard lock(mutex_);
        ++available_;
    }
    condition_.notify_one();
}

} // namespace tolvar
