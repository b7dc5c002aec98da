// Reverse lookup of listed entities by index and version.

#include <gtest/gtest.h>

#include "affine/entity_slot_map.hpp"

namespace quoril {
namespace {

TEST(EntitySlotMap, SlotsByIndexAndExactVersion) {
    EntitySlotMap map;
    const Entity a = make_entity(7, 0), b = make_entity(2, 3);
    map.entities = {a, b};
    map.rebuild();
    ASSERT_EQ(map.slot.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(map.slot[i], i == 7 ? 0 : (i == 2 ? 1 : -1));
    EXPECT_EQ(map.find(a), 0);
    EXPECT_EQ(map.find(b), 1);
    EXPECT_EQ(map.find(make_entity(2, 4)), -1);  // another version of index 2
    EXPECT_EQ(map.find(make_entity(3, 0)), -1);
    EXPECT_EQ(map.find(make_entity(100, 0)), -1);
    EXPECT_EQ(map.find(null_entity), -1);

    map.entities.clear();
    map.rebuild();
    EXPECT_TRUE(map.slot.empty());
    EXPECT_EQ(map.find(a), -1);
}

}  // namespace
}  // namespace quoril
