/*
 * Hands out slots under a total and a per-client limit. take() raises both counts under the mutex,
 * then returns a shared_ptr whose Taken object calls giveBack() on destruction. Clients holding
 * nothing keep no map entry.
 */
#include "HTTP/SharedSlots.hpp"

#include <algorithm>

namespace tolvar {

SharedSlots::SharedSlots(std::size_t total, std::size_t perClient)
    : total_(total), perClient_(std::min(perClient, total)) {}

std::shared_ptr<SharedSlots> SharedSlots::halfPerClient(std::size_t total) {
    // Totals of 5 and 1 give 2 and 1 per client; for 0 the constructor lowers the 1 to 0.
    return std::make_shared<SharedSlots>(total, std::max<std::size_t>(1, total / 2));
}

SharedSlots::Slot SharedSlots::take(const std::string& client) {
    {
        std::lock_guard lock(mutex_);
        if (taken_ >= total_) return nullptr;
        auto& mine = byClient_[client];
        if (mine >= perClient_) {
            // Zero here means perClient_ is 0: drop the entry operator[] just inserted.
            if (mine == 0) byClient_.erase(client);
            return nullptr;
        }
        ++mine;
        ++taken_;
    }
    struct Taken {
        Taken(std::shared_ptr<SharedSlots> owner_, std::string client_)
            : owner(std::move(owner_)), client(std::move(client_)) {}
        Taken(const Taken&) = delete;
        Taken& operator=(const Taken&) = delete;
        ~Taken() { owner->giveBack(client); }
        std::shared_ptr<SharedSlots> owner;
        std::string client;
    };
    try {
        return std::make_shared<Taken>(shared_from_this(), client);
    } catch (...) {
        // No Taken exists to undo the counts; mutex_ is already released, so giveBack() can lock
        // it.
        giveBack(client);
        throw;
    }
}

void SharedSlots::giveBack(const std::string& client) {
    std::lock_guard lock(mutex_);
    --taken_;
    const auto mine = byClient_.find(client);
    if (mine != byClient_.end() && --mine->second == 0) byClient_.erase(mine);
}

std::size_t SharedSlots::taken() const {
    std::lock_guard lock(mutex_);
    return taken_;
}

std::size_t SharedSlots::taken(const std::string& client) const {
    std::lock_guard lock(mutex_);
    const auto mine = byClient_.find(client);
    return mine == byClient_.end() ? 0 : mine->second;
}

} // namespace tolvar
