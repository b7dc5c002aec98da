/*
 * Tests the assembler for bodies with 12 DOFs each. Random blocks are compared with a dense
 * reference, a single numbered block pins down the index layout, and the last tests cover which
 * accumulators are exposed and the error for a missing analyze().
 */
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <vector>

#include "core/assembly_test_support.hpp"
#include "core/block12_spmat_assembler.hpp"
#include "core/state_layout.hpp"

using namespace quoril;
using quoril::test::apply_fixed;
using quoril::test::to_dense;

namespace {

// Builds a state with one block of 12 DOFs per body, so 3 bodies give the 36 unknowns expected
// below.
StateLayout affine(std::int32_t bodies) {
    StateLayout l;
    l.add_block({"affine", bodies, 12, BlockKind::Nodal, 1.0});
    l.allocate_state();
    return l;
}

TEST(Block12SpMatAssembler, MatchesDenseReferenceWithFixedDofs) {
    std::mt19937 rng(12);
    StateLayout l = affine(3);
    Block12SpMatAssembler a;
    a.analyze(l);
    ASSERT_EQ(a.n, 36);
    for (int it = 0; it < 3; ++it) {  // repeated iterations reuse the store
        a.begin(5);
        Eigen::MatrixXd ref = Eigen::MatrixXd::Zero(36, 36);
        test::push_random(*a.accumulator12(), 9, 3, 3, rng, ref);
        std::vector<std::uint8_t> mask(36, 0);
        // Fixes DOF 5, 6 or 7 of the first body in turn, plus DOF 30 in the third. The moving
        // entry would reveal a mask left over from the previous pass.
        mask[5 + it] = mask[30] = 1;
        a.finalize(mask);
        ASSERT_TRUE(test::well_formed(a.matrix));
        EXPECT_TRUE(to_dense(a.matrix).isApprox(apply_fixed(ref, mask), 1e-14));
    }
}

TEST(Block12SpMatAssembler, BlockAddressesBodiesAndIsRowMajor) {
    StateLayout l = affine(2);
    Block12SpMatAssembler a;
    a.analyze(l);
    a.begin(1);
    auto& acc = *a.accumulator12();
    const auto i = acc.reserve_hessian_blocks(1);
    acc.blocks[static_cast<std::size_t>(i)].row = 1;
    acc.blocks[static_cast<std::size_t>(i)].col = 0;
    // Each value equals its own index, so an entry of K tells which position it came from.
    for (int e = 0; e < 144; ++e) acc.blocks[static_cast<std::size_t>(i)].values[e] = e;
    a.finalize({});
    const Eigen::MatrixXd K = to_dense(a.matrix);
    EXPECT_EQ(K(12 + 1, 0 + 2), 14.0);  // values[12a + b] at (12 + a, b)
    // Row 23 is 12 + 11, so the last entry is values[12 * 11 + 11], or 143.
    EXPECT_EQ(K(23, 11), 143.0);
    // Exactly one 12x12 block is stored, including the entry whose value is 0.
    EXPECT_EQ(a.matrix.nonZeros(), 144);
}

TEST(Block12SpMatAssembler, ExposesOnlyItsAccumulator) {
    Block12SpMatAssembler a;
    EXPECT_NE(a.accumulator12(), nullptr);
    EXPECT_EQ(a.accumulator3(), nullptr);
    EXPECT_EQ(a.accumulator1(), nullptr);
    EXPECT_EQ(a.coupled_scalar_sink(), nullptr);
    EXPECT_EQ(a.rect_accumulator_12x3(), nullptr);
}

TEST(Block12SpMatAssembler, FinalizeBeforeAnalyzeThrows) {
    Block12SpMatAssembler a;
    try {
        a.finalize({});
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Block12SpMatAssembler::finalize: analyze() not called");
    }
}

}  // namespace
