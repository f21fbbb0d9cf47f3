#include "HTTP/SharedSlots.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace tolvar;

// One client takes up to its share, others take the rest, and a slot given back (even after its owner
// is gone) is free again.
TEST(SharedSlots, NoClientTakesMoreThanItsShareAndSlotsComeBack) {
    struct Case {
        std::size_t total;
        std::size_t perClientWanted; // half of the total, at least one
    };
    for (const Case c : {Case{8, 4}, Case{12, 6}, Case{3, 1}, Case{1, 1}}) {
        SCOPED_TRACE(c.total);
        auto slots = SharedSlots::halfPerClient(c.total);
        std::vector<SharedSlots::Slot> held;
        for (std::size_t i = 0; i < c.perClientWanted; ++i)
            held.push_back(slots->take("a"));
        for (const auto& slot : held)
            EXPECT_TRUE(slot);
        EXPECT_FALSE(slots->take("a")) << "past the client's share";
        for (std::size_t i = c.perClientWanted; i < c.total; ++i) {
            held.push_back(slots->take("client-" + std::to_string(i)));
            EXPECT_TRUE(held.back());
        }
        EXPECT_FALSE(slots->take("z")) << "past the total";
        EXPECT_EQ(slots->taken(), c.total);

        held.front().reset();
        EXPECT_EQ(slots->taken("a"), c.perClientWanted - 1);
        auto again = slots->take("a");
        EXPECT_TRUE(again);
        const std::weak_ptr<SharedSlots> owner = slots;
        slots.reset();
        held.clear();
        again.reset();
        EXPECT_TRUE(owner.expired()) << "the last slot given back frees its owner";
    }
}
