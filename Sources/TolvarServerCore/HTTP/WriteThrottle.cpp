/*
 * Decides per key whether a write may go ahead, from a table of last allowed times that allowed
 * calls also trim.
 */
#include "HTTP/WriteThrottle.hpp"

namespace tolvar {

bool WriteThrottle::shouldUpdate(std::string_view key, double interval) {
    const Date now = now_();
    std::lock_guard lock(mutex_);
    auto found = lastWriteByKey_.find(std::string(key));
    if (found != lastWriteByKey_.end()) {
        const double elapsed = now.secondsSince1970 - found->second.secondsSince1970;
        // Equality passes: with an interval of 60, 59 seconds is refused and 60 allowed.
        if (interval > elapsed) return false;
        found->second = now;
    } else {
        lastWriteByKey_.emplace(std::string(key), now);
    }
    if (lastWriteByKey_.size() > kPruneThreshold) {
        // The entry just written equals now, so it survives; the table stays above the threshold
        // while its entries are recent.
        const double cutoff = now.secondsSince1970 - kPruneAge;
        std::erase_if(lastWriteByKey_,
                      [cutoff](const auto& entry) { return entry.second.secondsSince1970 < cutoff; });
    }
    return true;
}

std::size_t WriteThrottle::keyCount() const {
    std::lock_guard lock(mutex_);
    return lastWriteByKey_.size();
}

} // namespace tolvar
