/*
 * Turns a minute of the day into a point in time, waits for it with a one-shot timer and then
 * queues one scan job per root. start(), a firing and reschedule() all arm through
 * scheduleNextLocked(), which asks for the schedule anew, so a changed setting counts from the
 * next arming. The timer and its slot are touched only on `timerQueue_`, hence the sync and async
 * calls around them. The scans run on `workQueue_`, so a long one does not hold up the timer.
 */
#include "Scanning/PeriodicLibraryReconciler.hpp"

#include "Scanning/LibraryReconciler.hpp"
#include "Store/SQLiteLibraryStore.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>

namespace tolvar {

namespace {

constexpr double kSecondsPerDay = 86400;
constexpr double kFallbackDelay = 60;

std::optional<std::time_t> startOfLocalDay(Date now) {
    const auto seconds = static_cast<std::time_t>(std::floor(now.secondsSince1970));
    std::tm local{};
    if (::localtime_r(&seconds, &local) == nullptr) return std::nullopt;
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    // Lets mktime find out whether daylight saving applies at midnight; the flag of `now` would
    // put the start an hour off on a day the clocks change.
    local.tm_isdst = -1;
    const auto start = std::mktime(&local);
    if (start == static_cast<std::time_t>(-1)) return std::nullopt;
    return start;
}

// The same local time of day one calendar day later.
std::optional<Date> oneDayLater(Date date) {
    const auto whole = std::floor(date.secondsSince1970);
    const auto seconds = static_cast<std::time_t>(whole);
    std::tm local{};
    if (::localtime_r(&seconds, &local) == nullptr) return std::nullopt;
    // mktime carries an overflowing day into the next month: 31 January becomes 32 January, read
    // as 1 February. Adding 86400 seconds instead would shift the local time across a clock
    // change.
    local.tm_mday += 1;
    local.tm_isdst = -1;
    const auto later = std::mktime(&local);
    if (later == static_cast<std::time_t>(-1)) return std::nullopt;
    return Date{static_cast<double>(later) + (date.secondsSince1970 - whole)};
}

} // namespace

std::optional<Date> PeriodicLibraryReconciler::slotOfDay(Date now, int minutes) {
    const auto start = startOfLocalDay(now);
    if (!start) return std::nullopt;
    // Minutes are added as elapsed time, so 180 gives 03:00 on an ordinary day but 04:00 when the
    // clocks went forward an hour at 02:00.
    return Date{static_cast<double>(*start) + 60.0 * minutes};
}

Date PeriodicLibraryReconciler::nextSlot(Date now, int minutes) {
    const int clamped = std::clamp(minutes, 0, 1439);
    // Without a calendar date the slot is a minute from now, already later than `now`, so the step
    // below leaves it alone.
    auto slot = slotOfDay(now, clamped).value_or(Date{now.secondsSince1970 + kFallbackDelay});
    // A slot equal to `now` counts as passed: with 180 at exactly 03:00 the result is tomorrow's
    // 03:00, so a firing on the dot does not arm for itself again.
    if (slot <= now) slot = oneDayLater(slot).value_or(Date{slot.secondsSince1970 + kSecondsPerDay});
    return slot;
}

PeriodicLibraryReconciler::PeriodicLibraryReconciler(std::shared_ptr<LibraryReconciler> reconciler,
                                                     std::vector<PollingLibraryWatcher::Root> roots,
                                                     ScheduleProvider scheduleProvider,
                                                     CatchUpTest shouldCatchUp, RunCompleted onRunCompleted,
                                                     Clock clock)
    : reconciler_(std::move(reconciler)), roots_(std::move(roots)),
      scheduleProvider_(std::move(scheduleProvider)), shouldCatchUp_(std::move(shouldCatchUp)),
      onRunCompleted_(std::move(onRunCompleted)),
      clock_(clock ? std::move(clock) : Clock([] { return Date::now(); })) {}

PeriodicLibraryReconciler::~PeriodicLibraryReconciler() { stop(); }

void PeriodicLibraryReconciler::start() {
    timerQueue_.sync([this] {
        if (timer_) return;
        timer_ = std::make_unique<DispatchTimer>(timerQueue_, [this] {
            reconcileAll();
            scheduleNextLocked();
        });
        scheduleNextLocked();

        // Catch-up: today's slot, unclamped, when it has passed without a completed scan.
        const auto now = clock_();
        const int minutes = scheduleProvider_();
        const auto slot = slotOfDay(now, minutes);
        const auto todaysSlot = slot ? *slot : Date{static_cast<double>(startOfLocalDay(now).value_or(0))};
        // With 180 and a start at 09:00, the timer is armed for tomorrow's 03:00 and the test is
        // asked about today's. Before the slot is reached the test is not called.
        if (now >= todaysSlot && shouldCatchUp_(todaysSlot)) reconcileAll();
    });
}

void PeriodicLibraryReconciler::stop() {
    timerQueue_.sync([this] {
        timer_.reset();
        armedSlot_.reset();
    });
}

void PeriodicLibraryReconciler::reschedule() {
    timerQueue_.async([this] { scheduleNextLocked(); });
}

std::optional<Date> PeriodicLibraryReconciler::scheduledSlot() {
    std::optional<Date> slot;
    timerQueue_.sync([&] { slot = armedSlot_; });
    return slot;
}

void PeriodicLibraryReconciler::scheduleNextLocked() {
    // Ends a reschedule() that reaches the queue before start() or after stop(). Must run on
    // `timerQueue_`.
    if (!timer_) return;
    const auto now = clock_();
    const auto slot = nextSlot(now, scheduleProvider_());
    armedSlot_ = slot;
    // The wait is measured on the wall clock and then added to the timer's own clock, since the
    // two need not share an epoch.
    const auto delay = std::chrono::duration_cast<DispatchTimer::Clock::duration>(
        std::chrono::duration<double>(slot.secondsSince1970 - now.secondsSince1970));
    timer_->schedule(DispatchTimer::Clock::now() + delay);
}

void PeriodicLibraryReconciler::reconcileAll() {
    for (const auto& root : roots_) {
        // The job copies what it needs and leaves `this` out, so it can outlive this object.
        workQueue_.async([reconciler = reconciler_, root, onRunCompleted = onRunCompleted_] {
            // The administration app may have removed or replaced the folder since start-up; its
            // root row is then gone and the run would only fail, every day.
            try {
                const auto stored = reconciler->store()->libraryRoots();
                // Only the id is compared. A root no longer stored, or an empty list, ends the job
                // without the completion callback.
                if (std::none_of(stored.begin(), stored.end(),
                                 [&](const LibraryRoot& candidate) { return candidate.id == root.id; }))
                    return;
            } catch (...) {
                // An unreadable store leaves the decision to the reconcile itself.
            }
            try {
                reconciler->requestReconcile(root.url, root.id, std::nullopt, false);
            } catch (...) {
            }
            if (onRunCompleted) {
                try {
                    onRunCompleted(root);
                } catch (...) {
                }
            }
        });
    }
}

} // namespace tolvar
