#include <gtest/gtest.h>

#include <stdexcept>

#include "core/block_accumulator.hpp"

using namespace quoril;

namespace {

TEST(BlockAccumulator, ReservationsAreConsecutiveAndGrowTheStore) {
    BlockAccumulator<3> acc;
    EXPECT_EQ(acc.reserve_hessian_blocks(4), 0);
    EXPECT_EQ(acc.reserve_hessian_blocks(0), 4);
    EXPECT_EQ(acc.reserve_hessian_blocks(3), 4);
    EXPECT_EQ(acc.count, 7);
    EXPECT_GE(acc.blocks.size(), 7u);
}

TEST(BlockAccumulator, ReservedSlotsAreHandedOutEmpty) {
    BlockAccumulator<3, 12> acc;
    acc.reserve_hessian_blocks(5);
    for (auto& b : acc.blocks) {
        b.row = 2;
        b.col = 3;
        b.values.fill(7.0);
    }
    acc.reset();
    EXPECT_EQ(acc.count, 0);
    // Leftovers of the earlier assembly never reach a new reservation.
    const auto first = acc.reserve_hessian_blocks(3);
    for (std::int64_t i = first; i < first + 3; ++i) {
        const auto& b = acc.blocks[static_cast<std::size_t>(i)];
        EXPECT_EQ(b.row, -1);
        EXPECT_EQ(b.col, -1);
        for (double v : b.values) EXPECT_EQ(v, 0.0);
    }
    // Entries beyond count stay as they were (they are ignored).
    EXPECT_EQ(acc.blocks[4].row, 2);
}

// Slots the caller writes whole skip the clearing while the store holds
// them; beyond it they grow through the ordinary reservation, cleared.
TEST(BlockAccumulator, OverwrittenReservationsSkipTheClearingWithinTheStore) {
    BlockAccumulator<3> acc;
    acc.reserve_hessian_blocks(4);
    for (auto& b : acc.blocks) b.values.fill(7.0);
    acc.reset();
    EXPECT_EQ(acc.reserve_overwritten_blocks(3), 0);
    EXPECT_EQ(acc.count, 3);
    EXPECT_EQ(acc.blocks[0].values[0], 7.0);
    const auto size = static_cast<std::int64_t>(acc.blocks.size());
    const auto first = acc.reserve_overwritten_blocks(size);  // past the store: grows
    EXPECT_EQ(first, 3);
    EXPECT_EQ(acc.count, 3 + size);
    for (std::int64_t i = first; i < acc.count; ++i) {
        EXPECT_EQ(acc.blocks[static_cast<std::size_t>(i)].row, -1);
        for (double v : acc.blocks[static_cast<std::size_t>(i)].values) EXPECT_EQ(v, 0.0);
    }
    EXPECT_THROW(acc.reserve_overwritten_blocks(-1), std::invalid_argument);
}

TEST(BlockAccumulator, LargeReservationsAreClearedInParallel) {
    BlockAccumulator<1> acc;
    acc.reserve_hessian_blocks(100000);
    for (auto& b : acc.blocks) b = {1, 1, {3.0}};
    acc.reset();
    acc.reserve_hessian_blocks(100000);
    for (const auto& b : acc.blocks) ASSERT_TRUE(b.row == -1 && b.values[0] == 0.0);
}

// An estimate only sets aside room: nothing is handed out or written, so an
// estimate far above what the terms push costs no resident memory.
TEST(BlockAccumulator, AnEstimateSetsAsideRoomWithoutFillingIt) {
    BlockAccumulator<3> acc;
    acc.grow_to(1 << 20);
    EXPECT_TRUE(acc.blocks.empty());
    EXPECT_GE(acc.blocks.capacity(), std::size_t{1} << 20);
    const HessianBlock3* storage = acc.blocks.data();
    EXPECT_EQ(acc.reserve_hessian_blocks(100), 0);
    EXPECT_EQ(acc.blocks.size(), 100u);
    EXPECT_EQ(acc.blocks.data(), storage);  // within the estimate nothing moves
    // A smaller estimate later keeps the room.
    acc.reset();
    acc.grow_to(10);
    EXPECT_GE(acc.blocks.capacity(), std::size_t{1} << 20);
    // A larger one between assemblies takes a new store; its slots come out
    // empty, never holding blocks of the assembly before.
    acc.blocks[3].row = 7;
    acc.grow_to((1 << 20) + 1);
    EXPECT_GE(acc.blocks.capacity(), std::size_t{1} << 21);  // doubled
    EXPECT_EQ(acc.reserve_hessian_blocks(5), 0);
    EXPECT_EQ(acc.blocks[3].row, -1);
}

TEST(BlockAccumulator, AnEstimateAfterReservationsKeepsTheirBlocks) {
    BlockAccumulator<3> acc;
    const std::int64_t first = acc.reserve_hessian_blocks(3);
    acc.blocks[static_cast<std::size_t>(first + 2)] = {4, 5, {1, 2, 3, 4, 5, 6, 7, 8, 9}};
    acc.grow_to(1000);
    EXPECT_GE(acc.blocks.capacity(), 1000u);
    ASSERT_EQ(acc.count, 3);
    EXPECT_EQ(acc.blocks[2].row, 4);
    EXPECT_EQ(acc.blocks[2].values[8], 9.0);
}

// Past the room set aside, the store doubles: many small reservations move it
// a logarithmic number of times, and the blocks written so far move with it.
TEST(BlockAccumulator, ReservationsBeyondTheEstimateGrowByDoubling) {
    BlockAccumulator<3> acc;
    acc.grow_to(8);
    int moves = 0;
    const HessianBlock3* storage = acc.blocks.data();
    for (std::int32_t i = 0; i < 100000; ++i) {
        const std::int64_t slot = acc.reserve_hessian_blocks(1);
        ASSERT_EQ(slot, i);
        acc.blocks[static_cast<std::size_t>(slot)].row = i;
        acc.blocks[static_cast<std::size_t>(slot)].values[4] = 0.5 * i;
        if (acc.blocks.data() != storage) ++moves;
        storage = acc.blocks.data();
    }
    EXPECT_LE(moves, 15);
    EXPECT_LE(acc.blocks.capacity(), 2u * 100000u);
    for (std::int32_t i = 0; i < 100000; ++i) {
        ASSERT_EQ(acc.blocks[static_cast<std::size_t>(i)].row, i);
        ASSERT_EQ(acc.blocks[static_cast<std::size_t>(i)].values[4], 0.5 * i);
    }
    // The next assembly reuses the store: no move, slots handed out empty.
    acc.reset();
    const std::int64_t first = acc.reserve_hessian_blocks(100000);
    EXPECT_EQ(acc.blocks.data(), storage);
    EXPECT_EQ(acc.blocks[static_cast<std::size_t>(first + 7)].row, -1);
}

TEST(BlockAccumulator, CountsBeyondTheMatrixIndexRangeThrow) {
    BlockAccumulator<3> acc;
    EXPECT_THROW(acc.reserve_hessian_blocks(-1), std::invalid_argument);
    EXPECT_THROW(acc.reserve_hessian_blocks(BlockAccumulator<3>::max_blocks + 1), std::length_error);
    EXPECT_THROW(acc.grow_to(std::int64_t{1} << 40), std::length_error);
    EXPECT_EQ(acc.count, 0);
    EXPECT_TRUE(acc.blocks.empty());
    EXPECT_EQ(BlockAccumulator<12>::max_blocks, 2147483647 / 144);
}

}  // namespace
