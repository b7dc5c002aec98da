/*
 * Checks that 3x3 node blocks pushed into an accumulator come out of the assembler as the right
 * sparse scalar matrix. A test sizes the matrix with analyze(layout), opens an assembly with
 * begin(estimate), pushes blocks by node index and calls finalize(mask), which sums duplicates and
 * turns fixed DOFs into identity rows and columns. Results are compared with a dense sum, with
 * hand-computed entries or with another assembler. Several tests run more than one assembly on the
 * same object, because its store and pattern outlive an assembly and must not show in the next
 * result.
 */
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <vector>

#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include "core/assembly_test_support.hpp"
#include "core/block_spmat_assembler.hpp"
#include "core/state_layout.hpp"

using namespace quoril;
using quoril::test::apply_fixed;
using quoril::test::to_dense;

namespace {

// Blocks take their offsets in the order given, so the caller's list decides where each one
// starts. The vector is taken by value so that its elements can be moved out.
StateLayout layout_of(std::vector<StateBlock> blocks) {
    StateLayout l;
    for (auto& b : blocks) l.add_block(std::move(b));
    l.allocate_state();
    return l;
}

StateLayout nodes3(std::int32_t nodes) { return layout_of({{"fem_displacement", nodes, 3, BlockKind::Nodal, 1.0}}); }

// r and c are node indices, not scalar ones, and v is row-major. The slot is looked up by index
// after the reservation, since growing the store may move it.
void push(BlockAccumulator<3>& acc, std::int32_t r, std::int32_t c, std::array<double, 9> v) {
    const auto i = acc.reserve_hessian_blocks(1);
    acc.blocks[static_cast<std::size_t>(i)] = {r, c, v};
}

TEST(BlockSpMatAssembler, MatchesDenseReferenceWithFixedDofs) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 4; ++trial) {
        const int nodes = 3 + trial * 5;
        const int n = 3 * nodes;
        StateLayout l = nodes3(nodes);
        BlockSpMatAssembler a;
        a.analyze(l);
        EXPECT_EQ(a.n, n);
        a.begin(10);
        Eigen::MatrixXd ref = Eigen::MatrixXd::Zero(n, n);
        // Pushes 12 to 72 blocks against an estimate of 10, so every trial also runs past the room
        // set aside.
        test::push_random(*a.accumulator3(), 4 * nodes, nodes, nodes, rng, ref);
        std::vector<std::uint8_t> mask(static_cast<std::size_t>(n), 0);
        // The stride changes with the trial. Trial 0 fixes DOFs 0, 4 and 8, a different component
        // on each of its three nodes.
        for (int i = 0; i < n; i += 4 + trial) mask[static_cast<std::size_t>(i)] = 1;
        a.finalize(mask);
        ASSERT_TRUE(test::well_formed(a.matrix));
        EXPECT_EQ(a.matrix.rows(), n);
        EXPECT_TRUE(to_dense(a.matrix).isApprox(apply_fixed(ref, mask), 1e-14)) << "trial " << trial;
    }
}

TEST(BlockSpMatAssembler, BlocksLandAtTheirScalarPositions) {
    StateLayout l = nodes3(4);
    BlockSpMatAssembler a;
    a.analyze(l);
    a.begin(0);  // the store grows on demand
    push(*a.accumulator3(), 2, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    push(*a.accumulator3(), 2, 1, {10, 20, 30, 40, 50, 60, 70, 80, 90});
    a.finalize({});
    const Eigen::MatrixXd K = to_dense(a.matrix);
    EXPECT_EQ(a.matrix.nonZeros(), 9);
    for (int r = 0; r < 3; ++r) {
        // Block (2, 1) covers rows 6-8 and columns 3-5. Its two pushes add up to 11 times the
        // row-major position: r = 1, c = 2 gives 6 + 60 = 66 at K(7, 5).
        for (int c = 0; c < 3; ++c) EXPECT_EQ(K(6 + r, 3 + c), 11.0 * (3 * r + c + 1));
    }
    // 1 + ... + 9 = 45, so a total of 495 leaves nothing for entries outside the block.
    EXPECT_EQ(K.sum(), 11.0 * 45);
}

TEST(BlockSpMatAssembler, FixedDofFourOfAFullPattern) {
    StateLayout l = nodes3(2);
    BlockSpMatAssembler a;
    a.analyze(l);
    a.begin(4);
    Eigen::MatrixXd ref = Eigen::MatrixXd::Zero(6, 6);
    for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < 2; ++c) {
            std::array<double, 9> v{};
            for (int e = 0; e < 9; ++e) {
                // Each block is pushed once, so no sum is rounded and the checks below can ask for
                // exact equality. For r = 1, c = 0, e = 7 the value 2.7 belongs at (5, 1).
                v[e] = 1.0 + r + 2 * c + 0.1 * e;
                ref(3 * r + e / 3, 3 * c + e % 3) = v[e];
            }
            push(*a.accumulator3(), r, c, v);
        }
    }
    std::vector<std::uint8_t> mask(6, 0);
    // DOF 4 is component 1 of node 1, so the fixed row and column cut through three of the four
    // blocks and leave their other entries alone.
    mask[4] = 1;
    a.finalize(mask);
    const Eigen::MatrixXd K = to_dense(a.matrix);
    for (int i = 0; i < 6; ++i) {
        for (int j = 0; j < 6; ++j) {
            if (i == 4 && j == 4) {
                EXPECT_EQ(K(i, j), 1.0);
            } else if (i == 4 || j == 4) {
                EXPECT_EQ(K(i, j), 0.0);
            } else {
                EXPECT_EQ(K(i, j), ref(i, j));
            }
        }
    }
}

TEST(BlockSpMatAssembler, FixedDofsNoTermTouchesGetUnitDiagonal) {
    StateLayout l = nodes3(3);
    BlockSpMatAssembler a;
    a.analyze(l);
    a.begin(1);
    push(*a.accumulator3(), 0, 0, {2, 0, 0, 0, 2, 0, 0, 0, 2});
    std::vector<std::uint8_t> mask(9, 0);
    // DOF 7 has no entry in any pushed block, so its diagonal has to be created by the mask alone.
    mask[7] = 1;  // node 2 untouched
    a.finalize(mask);
    const Eigen::MatrixXd K = to_dense(a.matrix);
    EXPECT_EQ(K(7, 7), 1.0);
    EXPECT_EQ(K.row(7).sum(), 1.0);
    EXPECT_EQ(K(0, 0), 2.0);
}

TEST(BlockSpMatAssembler, NothingPushedGivesAnEmptyMatrix) {
    StateLayout l = nodes3(2);
    BlockSpMatAssembler a;
    a.analyze(l);
    a.begin(0);
    // The size comes from analyze, 2 nodes of 3, and not from the pushes. An empty mask fixes
    // nothing.
    a.finalize({});
    EXPECT_EQ(a.matrix.rows(), 6);
    EXPECT_EQ(a.matrix.cols(), 6);
    EXPECT_EQ(a.matrix.nonZeros(), 0);
}

TEST(BlockSpMatAssembler, ShortMaskLeavesLaterDofsFree) {
    StateLayout l = nodes3(2);
    BlockSpMatAssembler a;
    a.analyze(l);
    a.begin(1);
    std::array<double, 9> v;
    v.fill(5.0);
    push(*a.accumulator3(), 1, 1, v);
    // Four entries for six DOFs: DOF 3 is fixed, while 4 and 5 lie past the end of the mask and
    // count as free.
    const std::vector<std::uint8_t> mask = {0, 0, 0, 1};
    a.finalize(mask);
    const Eigen::MatrixXd K = to_dense(a.matrix);
    EXPECT_EQ(K(3, 3), 1.0);
    EXPECT_EQ(K(3, 4), 0.0);
    EXPECT_EQ(K(4, 4), 5.0);
    EXPECT_EQ(K(5, 4), 5.0);
}

TEST(BlockSpMatAssembler, FinalizeTwiceGivesTheSameMatrix) {
    StateLayout l = nodes3(5);
    BlockSpMatAssembler a;
    a.analyze(l);
    a.begin(30);
    std::mt19937 rng(3);
    Eigen::MatrixXd ref = Eigen::MatrixXd::Zero(15, 15);
    test::push_random(*a.accumulator3(), 30, 5, 5, rng, ref);
    a.finalize({});
    const Eigen::MatrixXd first = to_dense(a.matrix);
    // No begin in between: finalize leaves the pushed blocks in place, so calling it again sums
    // the same list and must match exactly.
    a.finalize({});
    EXPECT_EQ(to_dense(a.matrix), first);
}

TEST(BlockSpMatAssembler, SlotsATermSkipsDoNotLeakAnEarlierBlock) {
    StateLayout l = nodes3(3);
    BlockSpMatAssembler a;
    a.analyze(l);
    a.begin(3);
    std::array<double, 9> v;
    v.fill(1.0);
    auto& acc = *a.accumulator3();
    auto first = acc.reserve_hessian_blocks(3);
    for (int i = 0; i < 3; ++i) acc.blocks[static_cast<std::size_t>(first + i)] = {i, i, v};
    a.finalize({});
    EXPECT_EQ(to_dense(a.matrix).sum(), 27.0);
    // Next iteration: same reservation, the element of node 1 is skipped.
    a.begin(3);
    first = acc.reserve_hessian_blocks(3);
    // Slot first + 1 is left as reserved, with row and column -1, and finalize passes over it. Had
    // the old block of node 1 survived, the sum would be 27 again instead of 18.
    acc.blocks[static_cast<std::size_t>(first)] = {0, 0, v};
    acc.blocks[static_cast<std::size_t>(first + 2)] = {2, 2, v};
    a.finalize({});
    const Eigen::MatrixXd K = to_dense(a.matrix);
    EXPECT_EQ(K.sum(), 18.0);
    EXPECT_TRUE(K.block(3, 3, 3, 3).isZero(0.0));
}

TEST(BlockSpMatAssembler, EntriesBeyondCountDoNotReachTheMatrix) {
    StateLayout l = nodes3(4);
    BlockSpMatAssembler a;
    a.analyze(l);
    a.begin(8);
    std::mt19937 rng(5);
    Eigen::MatrixXd big = Eigen::MatrixXd::Zero(12, 12);
    test::push_random(*a.accumulator3(), 8, 4, 4, rng, big);
    a.finalize({});
    a.begin(8);
    Eigen::MatrixXd small = Eigen::MatrixXd::Zero(12, 12);
    // Only two of the eight slots are taken this time. The other six may still hold blocks of the
    // first assembly, and count is what keeps them out.
    test::push_random(*a.accumulator3(), 2, 4, 4, rng, small);
    a.finalize({});
    EXPECT_TRUE(to_dense(a.matrix).isApprox(small, 1e-14));
}

TEST(BlockSpMatAssembler, EstimatesBeyondTheIndexRangeThrowLengthError) {
    BlockSpMatAssembler a;
    StateLayout l = nodes3(2);
    a.analyze(l);
    EXPECT_THROW(a.begin(std::int64_t{1} << 31), std::length_error);
    EXPECT_NO_THROW(a.begin(-5));  // a negative estimate pre-sizes nothing
}

TEST(BlockSpMatAssembler, FinalizeBeforeAnalyzeThrows) {
    BlockSpMatAssembler a;
    try {
        a.finalize({});
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "BlockSpMatAssembler::finalize: analyze() not called");
    }
    StateLayout empty;
    // A layout without DOFs is treated like a missing analyze: finalize still refuses.
    a.analyze(empty);
    EXPECT_THROW(a.finalize({}), std::runtime_error);
}

TEST(BlockSpMatAssembler, PushesOutsideTheMatrixThrowAndChangeNothing) {
    StateLayout l = nodes3(2);
    BlockSpMatAssembler a;
    a.analyze(l);
    a.begin(1);
    std::array<double, 9> v;
    v.fill(1.0);
    push(*a.accumulator3(), 1, 1, v);
    a.finalize({});
    const Eigen::MatrixXd before = to_dense(a.matrix);
    // Valid node indices are 0 and 1. The pair (-1, 0) matters most: an unwritten slot has -1 in
    // both places and is skipped, but a single negative index is an error.
    for (auto [r, c] : {std::pair{2, 0}, std::pair{0, -3}, std::pair{-1, 0}}) {
        a.begin(1);
        push(*a.accumulator3(), r, c, v);
        EXPECT_THROW(a.finalize({}), std::out_of_range);
        // The matrix of the last successful finalize has to survive the throw.
        EXPECT_EQ(to_dense(a.matrix), before);
    }
}

// The pattern kept from one assembly to the next must never show: changed
// values, changed positions, changed masks and changed sizes all give what a
// fresh assembler gives.
TEST(BlockSpMatAssembler, KeptPatternNeverChangesTheResult) {
    StateLayout l = nodes3(6);
    BlockSpMatAssembler kept;
    kept.analyze(l);
    std::mt19937 rng(11);
    std::vector<HessianBlock3> pushed;
    for (int it = 0; it < 6; ++it) {
        // Iterations 1, 2 and 4 repeat the positions before them with new values, 3 draws new
        // positions, and 5 keeps the positions in a larger matrix. The mask moves on by one DOF
        // each time.
        if (it == 0 || it == 3) {  // new positions
            pushed.clear();
            std::uniform_int_distribution<int> node(0, 5);
            for (int k = 0; k < 25; ++k) pushed.push_back({node(rng), node(rng), {}});
        }
        if (it == 5) {  // a bigger layout
            l.relayout_state("fem_displacement", 7);
            kept.analyze(l);
        }
        std::uniform_real_distribution<double> val(-1, 1);
        for (auto& b : pushed) {
            for (double& v : b.values) v = val(rng);
        }
        std::vector<std::uint8_t> mask(static_cast<std::size_t>(l.num_dofs()), 0);
        mask[static_cast<std::size_t>(it)] = 1;

        BlockSpMatAssembler fresh;
        fresh.analyze(l);
        for (BlockSpMatAssembler* a : {&kept, &fresh}) {
            a->begin(25);
            auto first = a->accumulator3()->reserve_hessian_blocks(25);
            for (int k = 0; k < 25; ++k) a->accumulator3()->blocks[static_cast<std::size_t>(first + k)] = pushed[k];
            a->finalize(mask);
        }
        // Compared separately because explicit zeros would not show in the dense matrices.
        ASSERT_EQ(kept.matrix.nonZeros(), fresh.matrix.nonZeros());
        EXPECT_EQ(to_dense(kept.matrix), to_dense(fresh.matrix)) << "iteration " << it;
    }
}

// Parallel fill, then finalize on 1 and on all threads: bit for bit equal.
TEST(BlockSpMatAssembler, ResultDoesNotDependOnThreadCount) {
    const int nodes = 2000;
    StateLayout l = nodes3(nodes);
    std::vector<HessianBlock3> pushed(60000);
    std::mt19937 rng(9);
    // 200 x 200 possible positions for 60000 blocks, so at least 20000 of them repeat an earlier
    // one.
    std::uniform_int_distribution<int> node(0, 199);  // many duplicates
    std::uniform_real_distribution<double> val(-1, 1);
    for (auto& b : pushed) {
        b.row = node(rng) * 10;
        b.col = node(rng) * 10;
        // Factors from 1e-4 to 1e4 make rounding depend on the order of summation, so a sum taken
        // in thread order would show in the bits.
        for (double& v : b.values) v = val(rng) * std::pow(10.0, static_cast<int>(rng() % 9) - 4);
    }
    std::vector<std::uint8_t> mask(static_cast<std::size_t>(3 * nodes), 0);
    mask[30] = 1;
    auto assemble = [&](int threads) {
        tbb::global_control cap(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
        BlockSpMatAssembler a;
        a.analyze(l);
        a.begin(static_cast<std::int64_t>(pushed.size()));
        auto& acc = *a.accumulator3();
        const auto first = acc.reserve_hessian_blocks(static_cast<std::int64_t>(pushed.size()));
        // Each task writes the slot of its own index, so the list is the same whatever the
        // schedule.
        tbb::parallel_for(std::size_t{0}, pushed.size(),
                          [&](std::size_t i) { acc.blocks[static_cast<std::size_t>(first) + i] = pushed[i]; });
        a.finalize(mask);
        return a.matrix;
    };
    const Eigen::SparseMatrix<double> one = assemble(1);
    const Eigen::SparseMatrix<double> all = assemble(8);
    ASSERT_EQ(one.nonZeros(), all.nonZeros());
    for (Eigen::Index p = 0; p < one.nonZeros(); ++p) {
        ASSERT_EQ(one.valuePtr()[p], all.valuePtr()[p]);
        ASSERT_EQ(one.innerIndexPtr()[p], all.innerIndexPtr()[p]);
    }
}

// Standalone use on a layout with a scalar block (n not a multiple of 3).
TEST(BlockSpMatAssembler, LayoutWithScalarBlockStillAssembles) {
    StateLayout l = layout_of({{"pos", 2, 3, BlockKind::Nodal, 1.0}, {"twist", 1, 1, BlockKind::Nodal, 1.0}});
    BlockSpMatAssembler a;
    a.analyze(l);
    ASSERT_EQ(a.n, 7);
    a.begin(2);
    std::mt19937 rng(2);
    Eigen::MatrixXd ref = Eigen::MatrixXd::Zero(7, 7);
    // Blocks reach the six DOFs of pos only. The twist, DOF 6, gets no entry, yet it still counts
    // in the size of the matrix.
    test::push_random(*a.accumulator3(), 6, 2, 2, rng, ref);
    std::vector<std::uint8_t> mask = {0, 1};
    a.finalize(mask);
    mask.resize(7, 0);
    EXPECT_TRUE(to_dense(a.matrix).isApprox(apply_fixed(ref, mask), 1e-14));
}

}  // namespace
