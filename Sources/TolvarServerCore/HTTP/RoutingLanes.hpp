#pragma once

#include "HTTP/PrivateAPIRecords.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvar {

// Requests that may wait long on an outside service or on work done one at a time get a bounded
// share of the routing pool, so that the other requests always find a thread: the pool may grow by
// the lanes' shares beyond its own maximum. The handler bounds a lane's requests itself, after its
// gates, with slots of its own (HTTP/SharedSlots.hpp): only a request that has passed them counts,
// and one past its lane's slots is answered 503 "serverBusy" with "Retry-After".
struct RoutingLane {
    std::string name;
    std::size_t share = 1; // threads the lane's requests may hold while they wait
    // On the event-loop thread for every routed request: cheap, must neither block nor throw.
    std::function<bool(const PrivateAPIRequest&)> matches;
    // The client is watched while its request is routed; when it goes away, the request's
    // `cancellation` is set (and the connection closed), so the handler can give up its work.
    bool cancelsWhenClientLeaves = false;
};

// The listener's lanes. Fixed before the listener starts; then read on any thread.
class RoutingLanes final {
public:
    RoutingLanes() = default;
    explicit RoutingLanes(std::vector<RoutingLane> lanes);

    // The first lane that matches the request.
    std::optional<std::size_t> laneOf(const PrivateAPIRequest& request) const;

    const RoutingLane& operator[](std::size_t lane) const { return lanes_[lane]; }
    // The threads all lanes may hold at once.
    std::size_t totalShare() const;

private:
    std::vector<RoutingLane> lanes_;
};

} // namespace tolvar
