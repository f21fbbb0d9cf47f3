#pragma once

#include "HTTP/PrivateAPIRecords.hpp"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvar {

// Requests that may wait long on an outside service or on work done one at a time get a bounded
// share of the routing pool, so that the other requests always find a thread: the pool may grow by
// the lanes' shares beyond its own maximum. A request of a lane whose share is in use is answered at
// once with 503 "serverBusy" and "Retry-After".
struct RoutingLane {
    std::string name;
    std::size_t share = 1; // requests of this lane routed at the same time
    // On the event-loop thread for every routed request: cheap, must neither block nor throw.
    std::function<bool(const PrivateAPIRequest&)> matches;
    // The client is watched while its request is routed; when it goes away, the request's
    // `cancellation` is set (and the connection closed), so the handler can give up its work.
    bool cancelsWhenClientLeaves = false;
};

// The listener's lanes and the requests of each being routed. laneOf() and take() on the event loop,
// release() on any thread.
class RoutingLanes final {
public:
    RoutingLanes() = default;
    explicit RoutingLanes(std::vector<RoutingLane> lanes);

    // The first lane that matches the request.
    std::optional<std::size_t> laneOf(const PrivateAPIRequest& request) const;
    // Counts one more request of the lane; false (counting nothing) when its share is in use.
    bool take(std::size_t lane);
    // A request that take() counted has ended.
    void release(std::size_t lane) { --loads_[lane]; }

    const RoutingLane& operator[](std::size_t lane) const { return lanes_[lane]; }
    // The threads all lanes may hold at once.
    std::size_t totalShare() const;

private:
    std::vector<RoutingLane> lanes_;
    // Requests of each lane being routed: raised on the event loop, lowered by the worker.
    std::unique_ptr<std::atomic<std::size_t>[]> loads_;
};

} // namespace tolvar
