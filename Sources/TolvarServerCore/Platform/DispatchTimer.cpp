#include "Platform/DispatchTimer.hpp"

#include <cstdio>

namespace tolvar {

struct DispatchTimer::State {
    std::mutex mutex;
    std::condition_variable condition;
    std::function<void()> handler;
    std::optional<Clock::time_point> deadline;
    std::optional<Clock::duration> repeatInterval;
    // Bumped by every arming and cancel, so that a queued firing of an older arming is dropped.
    std::uint64_t generation = 0;
    // The arming whose firing waits on the queue and has not started yet. Ticks that fall due while
    // it waits merge into it, so a handler that runs long is followed by one further run, not by one
    // for every tick it outlasted.
    std::optional<std::uint64_t> queuedGeneration;
    bool stopping = false;
};

DispatchTimer::DispatchTimer(SerialQueue& queue, std::function<void()> handler)
    : queue_(queue), state_(std::make_shared<State>()) {
    state_->handler = std::move(handler);
    thread_ = std::thread([this] { run(); });
}

DispatchTimer::~DispatchTimer() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        state_->deadline.reset();
        ++state_->generation;
    }
    state_->condition.notify_all();
    thread_.join();
}

void DispatchTimer::schedule(Clock::time_point deadline, std::optional<Clock::duration> repeatInterval) {
    {
        std::lock_guard lock(state_->mutex);
        state_->deadline = deadline;
        state_->repeatInterval = repeatInterval;
        ++state_->generation;
    }
    state_->condition.notify_all();
}

void DispatchTimer::cancel() {
    {
        std::lock_guard lock(state_->mutex);
        state_->deadline.reset();
        ++state_->generation;
    }
    state_->condition.notify_all();
}

std::optional<DispatchTimer::Clock::time_point> DispatchTimer::deadline() const {
    std::lock_guard lock(state_->mutex);
    return state_->deadline;
}

void DispatchTimer::run() {
    std::unique_lock lock(state_->mutex);
    while (!state_->stopping) {
        if (!state_->deadline) {
            state_->condition.wait(lock);
            continue;
        }
        const auto deadline = *state_->deadline;
        if (Clock::now() < deadline) {
            state_->condition.wait_until(lock, deadline);
            continue; // re-read: the timer may have been re-armed or cancelled meanwhile
        }
        const auto generation = state_->generation;
        if (state_->repeatInterval && *state_->repeatInterval > Clock::duration::zero()) {
            auto next = deadline + *state_->repeatInterval;
            // A late firing does not queue up the ones it missed.
            while (next <= Clock::now())
                next += *state_->repeatInterval;
            state_->deadline = next;
        } else {
            state_->deadline.reset();
        }
        if (state_->queuedGeneration == generation) continue;
        state_->queuedGeneration = generation;
        // The timer thread must outlive a firing that cannot be queued (no memory): that firing is
        // dropped and the timer goes on.
        try {
            queue_.async([state = state_, generation] {
                std::function<void()> handler;
                {
                    std::lock_guard stateLock(state->mutex);
                    if (state->queuedGeneration == generation) state->queuedGeneration.reset();
                    // A one-shot arming leaves the generation as it was; a repeating one too. Only a
                    // new arming or a cancel changes it.
                    if (state->generation != generation || state->stopping) return;
                    handler = state->handler;
                }
                handler();
            });
        } catch (...) {
            state_->queuedGeneration.reset();
            std::fputs("timer firing dropped: it could not be queued\n", stderr);
        }
    }
}

} // namespace tolvar
