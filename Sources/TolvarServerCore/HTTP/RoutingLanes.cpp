/*
 * Picks a request's lane by list order and sums the shares that enlarge the pool.
 */
#include "HTTP/RoutingLanes.hpp"

#include <utility>

namespace tolvar {

RoutingLanes::RoutingLanes(std::vector<RoutingLane> lanes) : lanes_(std::move(lanes)) {}

std::optional<std::size_t> RoutingLanes::laneOf(const PrivateAPIRequest& request) const {
    // A lane without a predicate is skipped, since calling an empty std::function throws.
    for (std::size_t index = 0; index < lanes_.size(); ++index)
        if (lanes_[index].matches && lanes_[index].matches(request)) return index;
    return std::nullopt;
}

std::size_t RoutingLanes::totalShare() const {
    std::size_t shares = 0;
    for (const auto& lane : lanes_)
        shares += lane.share;
    return shares;
}

} // namespace tolvar
