#pragma once

#include <chrono>
#include <mutex>
#include <optional>

namespace tolvar {

// When audio was last requested; background work yields to playback while it is recent. Measured
// on the monotonic clock, so setting the wall clock never holds scans back or releases them early.
// Any thread: guarded by `mutex_`.
class PlaybackActivityTracker {
public:
    using Clock = std::chrono::steady_clock;

    PlaybackActivityTracker() = default;
    PlaybackActivityTracker(const PlaybackActivityTracker&) = delete;
    PlaybackActivityTracker& operator=(const PlaybackActivityTracker&) = delete;

    // The process-wide tracker.
    static PlaybackActivityTracker& shared();

    void noteAudioRequest();
    // True while less than `window` seconds have passed since the last audio request.
    bool isActive(double window) const;

    // For tests: records a request as if it had been made at `instant`.
    void noteAudioRequest(Clock::time_point instant);

private:
    mutable std::mutex mutex_;
    std::optional<Clock::time_point> lastAudioRequestAt_;
};

// Background settings for the current playback state. Any thread (plain value).
struct ResourcePriorityPolicy {
    bool activePlayback = false;

    bool artworkPrewarmEnabled() const { return !activePlayback; }
    int ffprobeConcurrency() const { return activePlayback ? 2 : 6; }
    int backgroundNiceValue() const { return activePlayback ? 10 : 5; }

    friend bool operator==(const ResourcePriorityPolicy&, const ResourcePriorityPolicy&) = default;
};

} // namespace tolvar
