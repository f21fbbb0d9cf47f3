#include "HTTP/ConnectionCaps.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace tolvar {

ConnectionCaps::Limits ConnectionCaps::resolve(Limits requested) {
    auto limits = requested;
    if (limits.total == 0) {
        rlimit descriptors{};
        std::size_t available = 1024;
        if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY)
            available = static_cast<std::size_t>(descriptors.rlim_cur);
        else if (descriptors.rlim_cur == RLIM_INFINITY)
            available = 65536;
        const std::size_t reserve = std::max<std::size_t>(256, available / 4);
        limits.total = std::clamp<std::size_t>(available > reserve ? available - reserve : 0, 16, 8192);
    }
    if (limits.perAddress == 0) limits.perAddress = std::max<std::size_t>(1, limits.total / 2);
    return limits;
}

bool ConnectionCaps::admit(const std::string& address, std::size_t open,
                           const std::function<bool()>& makeRoom) {
    const auto holding = held(address);
    if (holding >= limits_.perAddress) return false;
    // A newcomer whose address already holds its share would only take the place of another of the
    // address's connections, or of one within its share: refused before anything of it is read, so that
    // a client that opens again whatever the cap closes spends more on it than the listener does.
    if (open > limits_.total && (holding >= fairShare(address) || !makeRoom())) return false;
    const auto held = ++perAddress_[address];
    if (addressesHolding_.size() <= held) addressesHolding_.resize(held + 1, 0);
    if (held > 1) --addressesHolding_[held - 1];
    ++addressesHolding_[held];
    heaviest_ = std::max(heaviest_, held);
    return true;
}

void ConnectionCaps::release(const std::string& address) {
    const auto found = perAddress_.find(address);
    if (found == perAddress_.end()) return;
    const auto held = found->second--;
    --addressesHolding_[held];
    if (held > 1) ++addressesHolding_[held - 1];
    // The address held the most: the next largest number is at most one less.
    if (held == heaviest_ && addressesHolding_[held] == 0) --heaviest_;
    if (found->second == 0) perAddress_.erase(found);
}

std::size_t ConnectionCaps::held(const std::string& address) const {
    const auto found = perAddress_.find(address);
    return found == perAddress_.end() ? 0 : found->second;
}

} // namespace tolvar
