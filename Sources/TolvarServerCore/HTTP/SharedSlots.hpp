#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tolvar {

// A bounded number of slots shared by clients (a client is its paired credential): at most `total`
// are taken at once and at most `perClient` by one client, so that no client can take them all.
// Made with std::make_shared: a slot keeps its owner alive, so it may outlive whoever made the slots.
// Any thread: guarded by `mutex_`.
class SharedSlots : public std::enable_shared_from_this<SharedSlots> {
public:
    // Given back when the last copy of it is released.
    using Slot = std::shared_ptr<const void>;

    SharedSlots(std::size_t total, std::size_t perClient);
    // Half of `total` for each client, at least one.
    static std::shared_ptr<SharedSlots> halfPerClient(std::size_t total);

    // A slot for `client`; nothing when all are taken or the client holds its share. Never throws
    // anything but allocation failures.
    Slot take(const std::string& client);

    std::size_t total() const noexcept { return total_; }
    std::size_t perClient() const noexcept { return perClient_; }
    // Slots taken now, by everyone or by one client.
    std::size_t taken() const;
    std::size_t taken(const std::string& client) const;

private:
    void giveBack(const std::string& client);

    const std::size_t total_;
    const std::size_t perClient_;
    mutable std::mutex mutex_;
    std::size_t taken_ = 0;
    std::unordered_map<std::string, std::size_t> byClient_;
};

} // namespace tolvar
