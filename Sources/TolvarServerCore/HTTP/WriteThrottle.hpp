#pragma once

#include "HTTP/Clock.hpp"

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tolvar {

// A per-key minimum interval between writes, so frequent requests do not each become a database
// write (token last-seen times, playback-session touches).
// Any thread: `mutex_` guards the table; the clock is read before it is taken.
class WriteThrottle {
public:
    explicit WriteThrottle(NowFunction now = systemClock()) : now_(std::move(now)) {}
    WriteThrottle(const WriteThrottle&) = delete;
    WriteThrottle& operator=(const WriteThrottle&) = delete;

    // True, recording now for `key`, when no write was allowed for it within the last `interval`
    // seconds; false (changing nothing) otherwise. An entry in the future keeps failing until the
    // interval has passed after it.
    bool shouldUpdate(std::string_view key, double interval);

    std::size_t keyCount() const;

    static constexpr std::size_t kPruneThreshold = 256;
    static constexpr double kPruneAge = 3600;

private:
    NowFunction now_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Date> lastWriteByKey_;
};

} // namespace tolvar
