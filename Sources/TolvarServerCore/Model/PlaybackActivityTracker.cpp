/*
 * Keeps the latest noted request time under a mutex and measures its age against the steady clock
 * on each query.
 */
#include "Model/PlaybackActivityTracker.hpp"

namespace tolvar {

PlaybackActivityTracker& PlaybackActivityTracker::shared() {
    static PlaybackActivityTracker tracker;
    return tracker;
}

void PlaybackActivityTracker::noteAudioRequest() { noteAudioRequest(Clock::now()); }

void PlaybackActivityTracker::noteAudioRequest(Clock::time_point instant) {
    std::lock_guard guard(mutex_);
    lastAudioRequestAt_ = instant;
}

bool PlaybackActivityTracker::isActive(double window) const {
    std::lock_guard guard(mutex_);
    if (!lastAudioRequestAt_) return false;
    const double elapsed = std::chrono::duration<double>(Clock::now() - *lastAudioRequestAt_).count();
    // Strict: with a window of 5, exactly 5 seconds elapsed is already inactive.
    return window > elapsed;
}

} // namespace tolvar
