#pragma once

#include "Platform/Date.hpp"
#include "Platform/DispatchQueue.hpp"
#include "Platform/DispatchTimer.hpp"
#include "Scanning/PollingLibraryWatcher.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tolvar {

class LibraryReconciler;

// Re-scans every library root once a day at a configured minute of the local day, and makes up at
// start a slot of today that passed without a completed scan. Each firing hands every root to the
// reconciler as a job of its own for a whole-root scan, then re-arms for the next slot.
// Any thread for start(), stop() and reschedule() (not from the timer queue); the timer and the two
// callbacks live on `timerQueue_`, the jobs on `workQueue_`.
class PeriodicLibraryReconciler final {
public:
    using ScheduleProvider = std::function<int()>;
    using CatchUpTest = std::function<bool(Date)>;
    using RunCompleted = std::function<void(const PollingLibraryWatcher::Root&)>;
    // The current time; the system clock unless a test gives another.
    using Clock = std::function<Date()>;

    PeriodicLibraryReconciler(std::shared_ptr<LibraryReconciler> reconciler,
                              std::vector<PollingLibraryWatcher::Root> roots,
                              ScheduleProvider scheduleProvider, CatchUpTest shouldCatchUp,
                              RunCompleted onRunCompleted = {}, Clock clock = {});
    ~PeriodicLibraryReconciler();
    PeriodicLibraryReconciler(const PeriodicLibraryReconciler&) = delete;
    PeriodicLibraryReconciler& operator=(const PeriodicLibraryReconciler&) = delete;

    // Arms the timer for the next slot and starts the catch-up when due; waits for that. Nothing when
    // already started.
    void start();
    // Disarms the timer; jobs already handed out run to their end.
    void stop();
    // Reads the schedule again and re-arms, in the background; nothing when stopped.
    void reschedule();

    // The slot the timer is armed for, or nothing when stopped. Waits for the timer queue.
    std::optional<Date> scheduledSlot();

    // The local start of the day of `now` plus `minutes` (as elapsed minutes), or nothing when the
    // calendar cannot form the date.
    static std::optional<Date> slotOfDay(Date now, int minutes);
    // The next slot after `now` for a stored minute of the day, clamped to 0...1439: today's when it
    // is later than now, else the same time a calendar day later.
    static Date nextSlot(Date now, int minutes);

private:
    void scheduleNextLocked();
    void reconcileAll();

    std::shared_ptr<LibraryReconciler> reconciler_;
    std::vector<PollingLibraryWatcher::Root> roots_;
    ScheduleProvider scheduleProvider_;
    CatchUpTest shouldCatchUp_;
    RunCompleted onRunCompleted_;
    Clock clock_;
    std::optional<Date> armedSlot_;        // only on `timerQueue_`
    std::unique_ptr<DispatchTimer> timer_; // only on `timerQueue_`
    ConcurrentQueue workQueue_{"app.tolvar.server.periodic-reconcile-work"};
    // Declared last: destroyed first, so a late reschedule() still finds the (empty) timer member.
    SerialQueue timerQueue_{"app.tolvar.server.periodic-reconcile"};
};

} // namespace tolvar
