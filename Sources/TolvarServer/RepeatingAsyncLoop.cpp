/*
 * Builds the repetition from single schedules of one timer: start() sets the first, and each
 * firing calls runOnce(), which sets the next.
 */
#include "RepeatingAsyncLoop.hpp"

#include <chrono>
#include <cstdio>
#include <exception>

namespace tolvar {

RepeatingAsyncLoop::RepeatingAsyncLoop(std::string queueLabel, double intervalSeconds,
                                       std::function<void()> work)
    : queue_(std::move(queueLabel)), interval_(std::chrono::duration_cast<DispatchTimer::Clock::duration>(
                                         std::chrono::duration<double>(intervalSeconds))),
      work_(std::move(work)), timer_(std::make_unique<DispatchTimer>(queue_, [this] { runOnce(); })) {}

RepeatingAsyncLoop::~RepeatingAsyncLoop() {
    // Dropping the timer on its own queue makes any firing still queued there a no-op.
    queue_.sync([this] { timer_.reset(); });
}

void RepeatingAsyncLoop::start() {
    // The caller may be on another thread, so the timer is reached through the queue.
    queue_.async([this] {
        if (timer_) timer_->schedule(DispatchTimer::Clock::now() + interval_);
    });
}

void RepeatingAsyncLoop::runOnce() {
    // A throw is only printed, so a failed run still reaches the schedule below.
    try {
        work_();
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "%s: %s\n", queue_.label().c_str(), failure.what());
    } catch (...) {
        std::fprintf(stderr, "%s: unknown failure\n", queue_.label().c_str());
    }
    // The clock is read after the work: at a 30 s interval, a 5 s run puts starts about 35 s
    // apart.
    if (timer_) timer_->schedule(DispatchTimer::Clock::now() + interval_);
}

} // namespace tolvar
