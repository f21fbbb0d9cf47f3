#pragma once

#include "Platform/DispatchQueue.hpp"
#include "Platform/DispatchTimer.hpp"

#include <functional>
#include <memory>
#include <string>

namespace tolvar {

// Runs `work` on a serial queue of its own, first one interval after start(), then one interval
// after each run ends, for as long as the loop object lives.
// Any thread for start(); the destructor must not run on the loop's own queue. `work` runs only on
// the queue.
class RepeatingAsyncLoop final {
public:
    RepeatingAsyncLoop(std::string queueLabel, double intervalSeconds, std::function<void()> work);
    // A run that is under way finishes; no later run starts.
    ~RepeatingAsyncLoop();
    RepeatingAsyncLoop(const RepeatingAsyncLoop&) = delete;
    RepeatingAsyncLoop& operator=(const RepeatingAsyncLoop&) = delete;

    void start();

private:
    void runOnce();

    SerialQueue queue_; // declared first: outlives the timer that feeds it
    DispatchTimer::Clock::duration interval_;
    std::function<void()> work_;
    std::unique_ptr<DispatchTimer> timer_; // only on `queue_` after construction
};

} // namespace tolvar
