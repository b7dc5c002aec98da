#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "core/assembly_test_support.hpp"
#include "core/mixed_spmat_assembler.hpp"
#include "core/state_layout.hpp"

using namespace quoril;
using quoril::test::apply_fixed;
using quoril::test::to_dense;

namespace {

// The matrix of the list of a's scalars: the 3x3 blocks', the 3x1 blocks',
// the 1x3 blocks', then the 1x1 items, duplicates summed in list order.
Eigen::SparseMatrix<double> scalar_list_matrix(MixedSpMatAssembler& a, const StateLayout& l,
                                               const std::vector<std::uint8_t>& mask) {
    const int n = l.num_dofs();
    std::vector<ScalarTriplet> list(static_cast<std::size_t>(
        9 * a.accumulator3()->count + 3 * (a.rect_accumulator_3x1()->count + a.rect_accumulator_1x3()->count) +
        a.accumulator1()->count));
    std::size_t at = detail::expand_blocks(*a.accumulator3(), list, 0);
    at = detail::expand_blocks(*a.rect_accumulator_3x1(), list, at);
    at = detail::expand_blocks(*a.rect_accumulator_1x3(), list, at);
    detail::expand_blocks(*a.accumulator1(), list, at);
    detail::FixedDofs fixed;
    fixed.build(n, mask, l.padding_ranges());
    detail::CscBuilder<1> builder;
    Eigen::SparseMatrix<double> out;
    detail::build_from_triplets(builder, "list", n, list, fixed, out);
    return out;
}

TEST(MixedSpMatAssembler, MatchesDenseReferenceWithFixedDofs) {
    StateLayout l;
    l.add_block({"rod_position", 4, 3, BlockKind::Nodal, 1.0});
    l.add_block({"rod_twist", 3, 1, BlockKind::Nodal, 0.5});
    l.allocate_state();
    const int n = l.num_dofs();
    ASSERT_EQ(n, 15);
    MixedSpMatAssembler a;
    a.analyze(l);
    std::mt19937 rng(4);
    a.begin(12);
    Eigen::MatrixXd ref = Eigen::MatrixXd::Zero(n, n);
    test::push_random(*a.accumulator3(), 12, 4, 4, rng, ref);
    test::push_random(*a.accumulator1(), 20, n, n, rng, ref);
    std::vector<std::uint8_t> mask(static_cast<std::size_t>(n), 0);
    mask[1] = mask[13] = 1;
    a.finalize(mask);
    ASSERT_TRUE(test::well_formed(a.matrix));
    EXPECT_TRUE(to_dense(a.matrix).isApprox(apply_fixed(ref, mask), 1e-14));
}

// Shell directors (one scalar per vertex) declared before rod positions:
// the rod block is moved onto the 3-grid and its 3x3 blocks land on its
// own rows; the padding DOF is an identity row.
TEST(MixedSpMatAssembler, ScalarBlockAheadOfThreeDofBlockStaysAddressable) {
    StateLayout l;
    l.add_block({"shell_director", 2, 1, BlockKind::Nodal, 1.0});
    l.add_block({"rod_position", 2, 3, BlockKind::Nodal, 1.0});
    l.allocate_state();
    ASSERT_EQ(l.block_offset("rod_position"), 3);
    MixedSpMatAssembler a;
    a.analyze(l);
    a.begin(1);
    auto& acc = *a.accumulator3();
    const auto i = acc.reserve_hessian_blocks(1);
    const std::int32_t node = l.block_offset("rod_position") / 3 + 1;
    acc.blocks[static_cast<std::size_t>(i)] = {node, node, {4, 0, 0, 0, 4, 0, 0, 0, 4}};
    auto& acc1 = *a.accumulator1();
    const auto j = acc1.reserve_hessian_blocks(2);
    acc1.blocks[static_cast<std::size_t>(j)] = {0, 0, {2.0}};
    acc1.blocks[static_cast<std::size_t>(j + 1)] = {1, 1, {3.0}};
    a.finalize({});  // the padding is fixed even when the mask is empty
    const Eigen::MatrixXd K = to_dense(a.matrix);
    Eigen::VectorXd diag(9);
    diag << 2, 3, 1, 0, 0, 0, 4, 4, 4;
    EXPECT_EQ(Eigen::VectorXd(K.diagonal()), diag);
    EXPECT_EQ(K.sum(), diag.sum());
}

// The matrix is read from the blocks in place: bit for bit the one the list
// of their scalars (3x3 blocks first, then 3x1, 1x3, 1x1) gives, with duplicates
// summed in push order, slots left unwritten, fixed DOFs, and again when the
// next assembly pushes the same pattern with other values or another one.
TEST(MixedSpMatAssembler, InPlaceBuildEqualsTheScalarListBitForBit) {
    StateLayout l;
    l.add_block({"rod_position", 6, 3, BlockKind::Nodal, 1.0});
    l.add_block({"rod_twist", 5, 1, BlockKind::Nodal, 0.5});
    l.allocate_state();
    const int n = l.num_dofs();
    MixedSpMatAssembler a;
    a.analyze(l);
    std::vector<std::uint8_t> mask(static_cast<std::size_t>(n), 0);
    mask[2] = mask[19] = 1;
    for (int pass = 0; pass < 3; ++pass) {
        std::mt19937 rng(pass == 2 ? 2u : 1u);  // the same positions twice, then others
        a.begin(0);  // no estimate: the accumulators grow as blocks arrive
        Eigen::MatrixXd ref = Eigen::MatrixXd::Zero(n, n);
        test::push_random(*a.accumulator3(), 300, 6, 6, rng, ref);
        a.accumulator3()->reserve_hessian_blocks(4);  // left unwritten
        test::push_random(*a.rect_accumulator_3x1(), 100, 6, n, rng, ref);
        a.rect_accumulator_3x1()->reserve_hessian_blocks(2);  // left unwritten
        test::push_random(*a.rect_accumulator_1x3(), 100, n, 6, rng, ref);
        test::push_random(*a.accumulator1(), 200, n, n, rng, ref);
        if (pass == 1) {
            // Other values at the same positions: the kept pattern is refilled.
            for (auto& b : a.accumulator3()->blocks) b.values[4] *= 1.0 + 1e-3 * (&b - &a.accumulator3()->blocks[0]);
            for (auto& b : a.rect_accumulator_1x3()->blocks) b.values[1] *= 1.5;
        }
        a.finalize(mask);
        ASSERT_TRUE(test::same_bits(a.matrix, scalar_list_matrix(a, l, mask))) << "pass " << pass;
        if (pass != 1) {
            EXPECT_TRUE(to_dense(a.matrix).isApprox(apply_fixed(ref, mask), 1e-13)) << "pass " << pass;
        }
    }
}

// A shell-sized layout: many overlapping 3x3 blocks and scalar couplings
// into the directors, assembled on one thread and on eight, bit for bit the
// same and the same as the scalar list's matrix.
TEST(MixedSpMatAssembler, LargeAssemblyDoesNotDependOnThreadCount) {
    StateLayout l;
    l.add_block({"shell_position", 3000, 3, BlockKind::Nodal, 1.0});
    l.add_block({"shell_director", 4000, 1, BlockKind::Nodal, 0.5});
    l.allocate_state();
    const int n = l.num_dofs();
    std::vector<std::uint8_t> mask(static_cast<std::size_t>(n), 0);
    for (int i = 0; i < n; i += 97) mask[static_cast<std::size_t>(i)] = 1;
    auto assemble = [&](int threads, bool list) {
        tbb::global_control cap(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
        std::mt19937 rng(9);
        MixedSpMatAssembler a;
        a.analyze(l);
        Eigen::SparseMatrix<double> out;
        for (int pass = 0; pass < 2; ++pass) {  // the second reuses the kept pattern
            a.begin(0);
            std::uniform_real_distribution<double> val(-1, 1);
            auto fill = [&](auto& acc, int k, int row_blocks, int col_blocks, int row0, int col0) {
                const auto first = acc.reserve_hessian_blocks(k);
                for (int i = 0; i < k; ++i) {
                    auto& b = acc.blocks[static_cast<std::size_t>(first + i)];
                    b.row = row0 + static_cast<int>(rng() % row_blocks);
                    b.col = col0 + static_cast<int>(rng() % col_blocks);
                    for (double& v : b.values) v = val(rng) * std::pow(10.0, static_cast<int>(rng() % 9) - 4);
                }
            };
            fill(*a.accumulator3(), 40000, 3000, 3000, 0, 0);
            fill(*a.rect_accumulator_3x1(), 15000, 3000, 4000, 0, 9000);
            fill(*a.rect_accumulator_1x3(), 15000, 4000, 3000, 9000, 0);
            fill(*a.accumulator1(), 30000, 9000, 4000, 0, 9000);
            fill(*a.accumulator1(), 30000, n, n, 0, 0);
            a.finalize(mask);
            out = list ? scalar_list_matrix(a, l, mask) : a.matrix;
        }
        return out;
    };
    const Eigen::SparseMatrix<double> one = assemble(1, false);
    EXPECT_TRUE(test::same_bits(one, assemble(8, false)));
    EXPECT_TRUE(test::same_bits(one, assemble(8, true)));
}

TEST(MixedSpMatAssembler, ABlockOutsideTheMatrixIsReported) {
    StateLayout l;
    l.add_block({"p", 2, 3, BlockKind::Nodal, 1.0});
    l.add_block({"t", 1, 1, BlockKind::Nodal, 1.0});
    l.allocate_state();
    MixedSpMatAssembler a;
    a.analyze(l);
    for (const std::int32_t row : {5, -3, std::numeric_limits<std::int32_t>::max()}) {
        a.begin(1);
        a.accumulator3()->reserve_hessian_blocks(1);
        a.accumulator3()->blocks[0] = {row, 0, {}};
        EXPECT_THROW(a.finalize({}), std::out_of_range) << row;
    }
    // Couplings: a 3x1 block's row counts nodes and its column DOFs; a 1x3 block's the other way round.
    a.begin(0);
    a.rect_accumulator_3x1()->reserve_hessian_blocks(1);
    a.rect_accumulator_3x1()->blocks[0] = {0, 6, {}};
    a.finalize({});
    a.rect_accumulator_3x1()->blocks[0] = {2, 6, {}};
    EXPECT_THROW(a.finalize({}), std::out_of_range);
    a.begin(0);
    a.rect_accumulator_1x3()->reserve_hessian_blocks(1);
    a.rect_accumulator_1x3()->blocks[0] = {6, 2, {}};
    EXPECT_THROW(a.finalize({}), std::out_of_range);
}

TEST(MixedSpMatAssembler, BeginResetsEveryAccumulator) {
    StateLayout l;
    l.add_block({"p", 1, 3, BlockKind::Nodal, 1.0});
    l.add_block({"t", 1, 1, BlockKind::Nodal, 1.0});
    l.allocate_state();
    MixedSpMatAssembler a;
    a.analyze(l);
    a.begin(1);
    a.accumulator1()->reserve_hessian_blocks(1);
    a.accumulator1()->blocks[0] = {3, 3, {5.0}};
    a.rect_accumulator_3x1()->reserve_hessian_blocks(1);
    a.rect_accumulator_3x1()->blocks[0] = {0, 3, {1.0, 2.0, 3.0}};
    a.rect_accumulator_1x3()->reserve_hessian_blocks(1);
    a.rect_accumulator_1x3()->blocks[0] = {3, 0, {4.0, 5.0, 6.0}};
    a.finalize({});
    EXPECT_EQ(to_dense(a.matrix)(3, 3), 5.0);
    EXPECT_EQ(to_dense(a.matrix)(2, 3), 3.0);
    EXPECT_EQ(to_dense(a.matrix)(3, 1), 5.0);
    a.begin(0);
    EXPECT_EQ(a.accumulator1()->count, 0);
    EXPECT_EQ(a.accumulator3()->count, 0);
    EXPECT_EQ(a.rect_accumulator_3x1()->count, 0);
    EXPECT_EQ(a.rect_accumulator_1x3()->count, 0);
    a.finalize({});
    EXPECT_EQ(a.matrix.nonZeros(), 0);
}

TEST(MixedSpMatAssembler, FinalizeBeforeAnalyzeThrows) {
    MixedSpMatAssembler a;
    try {
        a.finalize({});
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "MixedSpMatAssembler::finalize: analyze() not called");
    }
}

}  // namespace
