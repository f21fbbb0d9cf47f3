#pragma once

#include "Platform/DispatchQueue.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace tolvar {

// A one-shot or repeating timer whose handler runs on a serial queue. A timer thread of its own waits
// for the deadline (on the monotonic clock) and submits the handler to the queue; a firing that is
// still queued when the timer is re-armed or cancelled does not run, provided the re-arming or
// cancelling happens on that same queue. Ticks that fall due while a firing still waits on the queue
// merge into that firing.
// Any thread; the destructor cancels and joins the timer thread and must not be called while the
// handler runs on another thread that waits for this object.
class DispatchTimer {
public:
    using Clock = std::chrono::steady_clock;

    DispatchTimer(SerialQueue& queue, std::function<void()> handler);
    ~DispatchTimer();
    DispatchTimer(const DispatchTimer&) = delete;
    DispatchTimer& operator=(const DispatchTimer&) = delete;

    // Arms the timer for `deadline`, then every `repeatInterval` after it when one is given; replaces
    // any earlier arming.
    void schedule(Clock::time_point deadline, std::optional<Clock::duration> repeatInterval = std::nullopt);
    // Disarms the timer; it may be armed again.
    void cancel();
    // The deadline of the next firing, or nothing when disarmed.
    std::optional<Clock::time_point> deadline() const;

private:
    struct State;
    void run();

    SerialQueue& queue_;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

} // namespace tolvar
