#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tolvar {

// How many connections the listener holds at once: in all, below the descriptor limit, and per
// source address. A connection past a cap is refused, except that at the total cap the listener may
// close another connection to make room. Only on the listener's event loop.
class ConnectionCaps final {
public:
    struct Limits {
        std::size_t total = 0;
        std::size_t perAddress = 0;
    };

    // While this share of the total cap is in use, idle connections get the short time-out.
    static constexpr double kNearCapShare = 0.75;
    static constexpr std::chrono::milliseconds kNearCapIdleKeepAlive{5'000};

    // `requested` with its zeros filled in from the descriptor limit: the total leaves a quarter of
    // the limit (at least 256) for files, pipes and the database, at most 8192; one source address
    // may hold half of the total.
    static Limits resolve(Limits requested);

    void setLimits(Limits limits) { limits_ = limits; }
    const Limits& limits() const { return limits_; }

    // A new connection from `address`, with `open` connections held counting the new one: false when
    // it must be refused. At the total cap one from an address that already holds its fair share is
    // refused; for any other `makeRoom` is asked to close another connection, and answers whether it did.
    bool admit(const std::string& address, std::size_t open, const std::function<bool()>& makeRoom);
    // A connection that admit() let in has closed.
    void release(const std::string& address);

    // The connections that admit() let in for `address` and that have not closed.
    std::size_t held(const std::string& address) const;
    // What one address may hold when the total cap is shared out evenly among the addresses that hold
    // connections and the address of a newcomer.
    std::size_t fairShare(const std::string& newcomer) const {
        const auto addresses = perAddress_.size() + (perAddress_.contains(newcomer) ? 0 : 1);
        return (limits_.total + addresses - 1) / addresses;
    }
    // Whether some address holds more than its fair share.
    bool someAddressOverShare(const std::string& newcomer) const { return heaviest_ > fairShare(newcomer); }

    bool nearCap(std::size_t open) const {
        return static_cast<double>(open) >= kNearCapShare * static_cast<double>(limits_.total);
    }
    // How long an idle connection may wait for its next request while `open` connections are held.
    std::chrono::milliseconds idleTimeout(std::size_t open, std::chrono::milliseconds normal) const {
        return nearCap(open) ? std::min(normal, kNearCapIdleKeepAlive) : normal;
    }

private:
    Limits limits_;
    std::unordered_map<std::string, std::size_t> perAddress_;
    // How many addresses hold each number of connections, and the largest number held, so that the
    // heaviest address is known without a look at every address.
    std::vector<std::size_t> addressesHolding_;
    std::size_t heaviest_ = 0;
};

} // namespace tolvar
