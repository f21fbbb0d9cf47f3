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
    if (const auto found = perAddress_.find(address);
        found != perAddress_.end() && found->second >= limits_.perAddress)
        return false;
    if (open > limits_.total && !makeRoom()) return false;
    ++perAddress_[address];
    return true;
}

void ConnectionCaps::release(const std::string& address) {
    const auto found = perAddress_.find(address);
    if (found == perAddress_.end()) return;
    if (--found->second == 0) perAddress_.erase(found);
}

} // namespace tolvar
