#pragma once

#include "Platform/UUID.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

// An open-addressing table of 32-bit handles (positions in the caller's own arrays) by a 64-bit
// hash. The caller keeps the keys and says, for a stored handle, whether its key equals the key
// looked for; the equality is asked only when the full hashes agree. The first handle stored under
// a key stays. One flat array: a library-sized table costs one allocation, not one per entry.
// Only on one thread at a time.
namespace tolvar::libraryrows {

class HandleTable {
public:
    static constexpr std::uint32_t npos = 0xFFFFFFFFu;

    explicit HandleTable(std::size_t expected) {
        unsigned bits = 4;
        while ((std::size_t{1} << bits) < expected * 2)
            ++bits;
        shift_ = 64 - bits;
        slots_.assign(std::size_t{1} << bits, Slot{});
    }

    // The handle stored under a key equal to the one looked for, or npos.
    template <class Equal> std::uint32_t find(std::uint64_t hash, Equal&& equal) const {
        for (std::size_t at = position(hash);; at = (at + 1) & mask()) {
            const Slot& slot = slots_[at];
            if (slot.handle == npos) return npos;
            if (slot.hash == hash && equal(slot.handle)) return slot.handle;
        }
    }

    // Stores `handle` unless an equal key is there already; gives the handle kept and whether it
    // is the new one.
    template <class Equal>
    std::pair<std::uint32_t, bool> insert(std::uint64_t hash, std::uint32_t handle, Equal&& equal) {
        if ((count_ + 1) * 2 > slots_.size()) grow();
        for (std::size_t at = position(hash);; at = (at + 1) & mask()) {
            Slot& slot = slots_[at];
            if (slot.handle == npos) {
                slot = Slot{hash, handle};
                ++count_;
                return {handle, true};
            }
            if (slot.hash == hash && equal(slot.handle)) return {slot.handle, false};
        }
    }

private:
    struct Slot {
        std::uint64_t hash = 0;
        std::uint32_t handle = npos;
    };

    std::size_t position(std::uint64_t hash) const {
        return static_cast<std::size_t>((hash * 0x9E3779B97F4A7C15ULL) >> shift_);
    }
    std::size_t mask() const { return slots_.size() - 1; }

    void grow() {
        std::vector<Slot> old = std::move(slots_);
        --shift_;
        slots_.assign(old.size() * 2, Slot{});
        for (const Slot& slot : old) {
            if (slot.handle == npos) continue;
            std::size_t at = position(slot.hash);
            while (slots_[at].handle != npos)
                at = (at + 1) & mask();
            slots_[at] = slot;
        }
    }

    std::vector<Slot> slots_;
    unsigned shift_ = 60;
    std::size_t count_ = 0;
};

inline std::uint64_t idHash(const UUID& id) { return std::hash<UUID>{}(id); }

// The items by identifier; the first item of an identifier wins.
template <class T> HandleTable tableByID(const std::vector<T>& items) {
    HandleTable table(items.size());
    for (std::uint32_t i = 0; i < items.size(); ++i)
        table.insert(idHash(items[i].id), i,
                     [&](std::uint32_t stored) { return items[stored].id == items[i].id; });
    return table;
}

// The first item with identifier `id`, or null.
template <class T> const T* findByID(const HandleTable& table, const std::vector<T>& items, const UUID& id) {
    const auto found = table.find(idHash(id), [&](std::uint32_t stored) { return items[stored].id == id; });
    return found == HandleTable::npos ? nullptr : &items[found];
}

// A set of identifiers, each kept as the position of its first item in `items`.
template <class T> class IDSet {
public:
    explicit IDSet(const std::vector<T>& items) : items_(items), table_(items.size()) {}
    // Adds the identifier of item `index`; false when an item of that identifier is there already.
    bool insert(std::uint32_t index) {
        const UUID& id = items_[index].id;
        return table_.insert(idHash(id), index, [&](std::uint32_t stored) { return items_[stored].id == id; })
            .second;
    }

private:
    const std::vector<T>& items_;
    HandleTable table_;
};

} // namespace tolvar::libraryrows
