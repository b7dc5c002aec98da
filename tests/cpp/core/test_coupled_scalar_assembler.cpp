/*
 * Checks the assembler that sums square and rectangular blocks of widths 12, 3 and 1, plus loose
 * scalar triplets, into one sparse matrix, and that can fold eliminated DOFs onto their anchors. A
 * test calls analyze(layout), begin, fills the accumulators and the sink, then calls
 * finalize(mask). The constraint is given to the constructor by pointer and examined at analyze,
 * so it must outlive the assembler, and a changed one needs a new analyze. Dense references check
 * the mathematics; a plain scalar list summed in a fixed order checks the faster whole-block paths
 * bit for bit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include <tbb/global_control.h>

#include "core/assembly_test_support.hpp"
#include "core/coupled_scalar_assembler.hpp"
#include "core/dof_constraint.hpp"
#include "core/state_layout.hpp"

using namespace quoril;
using quoril::test::apply_fixed;
using quoril::test::Row;
using quoril::test::to_dense;

namespace {

// [affine: 1 body of 12, fem: 4 nodes of 3, twist: 2 scalars] = 26 DOFs.
StateLayout mixed_layout() {
    // Offsets are 0, 12 and 24. In units of 3 the first 24 scalars are node blocks 0-7, the affine
    // body being 0-3 and the fem nodes 4-7; the twists are reached only by shapes with a side of
    // width 1.
    StateLayout l;
    l.add_block({"affine", 1, 12, BlockKind::Nodal, 1.0});
    l.add_block({"fem_displacement", 4, 3, BlockKind::Nodal, 1.0});
    l.add_block({"rod_twist", 2, 1, BlockKind::Nodal, 1.0});
    l.allocate_state();
    return l;
}

// Pushes one block holding 1, 2, ..., R * C in row-major order, so that a value read back from the
// matrix tells which entry of the block it was. Row and col count in units of R and C.
template <int R, int C>
void put(BlockAccumulator<R, C>& acc, std::int32_t row, std::int32_t col) {
    const auto i = acc.reserve_hessian_blocks(1);
    auto& b = acc.blocks[static_cast<std::size_t>(i)];
    b.row = row;
    b.col = col;
    for (int e = 0; e < R * C; ++e) b.values[static_cast<std::size_t>(e)] = 1.0 + e;
}

TEST(CoupledScalarAssembler, AnalyzeAcceptsTheLargestFirstLayout) {
    StateLayout l = mixed_layout();
    EXPECT_EQ(l.block_offset("affine"), 0);
    EXPECT_EQ(l.block_offset("fem_displacement"), 12);
    EXPECT_EQ(l.block_offset("rod_twist"), 24);
    CoupledScalarAssembler a;
    EXPECT_NO_THROW(a.analyze(l));
    EXPECT_EQ(a.n, 26);
}

TEST(CoupledScalarAssembler, AlignmentMessage) {
    try {
        check_block_alignment("CoupledScalarAssembler", "b", 5, 3);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "CoupledScalarAssembler: block 'b' is at scalar offset 5, not a multiple of its "
                     "dofs_per_node=3. Order blocks largest-K-first (K=12, then K=3, then K=1) so every block is "
                     "self-aligned.");
    }
    // A width of 0 is accepted, so the check must not divide by it.
    EXPECT_NO_THROW(check_block_alignment("CoupledScalarAssembler", "z", 5, 0));
    EXPECT_NO_THROW(check_block_alignment("CoupledScalarAssembler", "a", 24, 12));
    // 18 is a multiple of 3 but not of 12: alignment is judged against the block's own width.
    EXPECT_THROW(check_block_alignment("CoupledScalarAssembler", "a", 18, 12), std::runtime_error);
}

// A layout that would put block 'b' at 5 pads it to 6 instead, and the
// padding DOF is an identity row.
TEST(CoupledScalarAssembler, MisalignedDeclarationIsPadded) {
    StateLayout l;
    l.add_block({"a", 1, 3, BlockKind::Nodal, 1.0});
    l.add_block({"s", 2, 1, BlockKind::Nodal, 1.0});
    l.add_block({"b", 2, 3, BlockKind::Nodal, 1.0});
    l.add_block({"r", 1, 1, BlockKind::Reduced, 1.0});
    l.allocate_state();
    CoupledScalarAssembler a;
    ASSERT_NO_THROW(a.analyze(l));
    // a takes 0-2, s 3-4, padding 5, b 6-11 and r 12, which makes 13.
    EXPECT_EQ(a.n, 13);
    a.begin(0);
    // Block index 2 in units of 3 starts at scalar 6. It would miss the start of b if b had stayed
    // at offset 5.
    put(*a.accumulator3(), 2, 2);  // node 0 of b
    a.finalize(std::vector<std::uint8_t>(13, 0));  // padding fixed regardless of the mask
    const Eigen::MatrixXd K = to_dense(a.matrix);
    EXPECT_EQ(K(5, 5), 1.0);
    EXPECT_EQ(K.row(5).sum(), 1.0);
    EXPECT_EQ(K(6, 6), 1.0);
    // The last of the nine values, 1 + 8, at the block's corner 6 + 2.
    EXPECT_EQ(K(8, 8), 9.0);
}

// Each index is scaled by the width of its own side: a 12x3 block at (1, 2) starts at row 12 and
// column 6, while a 3x12 block at (2, 1) starts at row 6 and column 12. The expected matrices are
// written out by hand, so swapped scales or transposed values show up.
TEST(CoupledScalarAssembler, RectangularBlocksLandRowsFirst) {
    StateLayout l;
    l.add_block({"affine", 2, 12, BlockKind::Nodal, 1.0});
    l.add_block({"fem", 4, 3, BlockKind::Nodal, 1.0});
    l.add_block({"s", 7, 1, BlockKind::Nodal, 1.0});
    l.allocate_state();
    ASSERT_EQ(l.num_dofs(), 43);
    struct Case {
        const char* what;
        std::function<void(CoupledScalarAssembler&)> push;
        std::function<void(Eigen::MatrixXd&)> expect;
    };
    const std::vector<Case> cases = {
        {"12x3 at (1, 2)", [](auto& a) { put(*a.rect_accumulator_12x3(), 1, 2); },
         [](Eigen::MatrixXd& E) {
             for (int r = 0; r < 12; ++r)
                 for (int c = 0; c < 3; ++c) E(12 + r, 6 + c) = 1.0 + 3 * r + c;
         }},
        {"3x12 at (2, 1)", [](auto& a) { put(*a.rect_accumulator_3x12(), 2, 1); },
         [](Eigen::MatrixXd& E) {
             for (int r = 0; r < 3; ++r)
                 for (int c = 0; c < 12; ++c) E(6 + r, 12 + c) = 1.0 + 12 * r + c;
         }},
        {"12x1 at (0, 30)", [](auto& a) { put(*a.rect_accumulator_12x1(), 0, 30); },
         [](Eigen::MatrixXd& E) {
             for (int r = 0; r < 12; ++r) E(r, 30) = 1.0 + r;
         }},
        {"1x12 at (40, 1)", [](auto& a) { put(*a.rect_accumulator_1x12(), 40, 1); },
         [](Eigen::MatrixXd& E) {
             for (int c = 0; c < 12; ++c) E(40, 12 + c) = 1.0 + c;
         }},
        {"3x1 at (9, 41)", [](auto& a) { put(*a.rect_accumulator_3x1(), 9, 41); },
         [](Eigen::MatrixXd& E) {
             // Row 9 counts nodes and gives scalars 27-29, while column 41 is already a scalar
             // index.
             for (int r = 0; r < 3; ++r) E(27 + r, 41) = 1.0 + r;
         }},
        {"1x3 at (7, 1)", [](auto& a) { put(*a.rect_accumulator_1x3(), 7, 1); },
         [](Eigen::MatrixXd& E) {
             for (int c = 0; c < 3; ++c) E(7, 3 + c) = 1.0 + c;
         }},
    };
    for (const Case& c : cases) {
        // A new assembler for each case, so the matrix holds one shape alone and can be compared
        // exactly as a whole.
        CoupledScalarAssembler a;
        a.analyze(l);
        a.begin(0);
        c.push(a);
        a.finalize({});
        Eigen::MatrixXd E = Eigen::MatrixXd::Zero(43, 43);
        c.expect(E);
        EXPECT_EQ(to_dense(a.matrix), E) << c.what;
    }
}

TEST(CoupledScalarAssembler, AllShapesAndSinkMatchDenseReference) {
    StateLayout l = mixed_layout();
    const int n = 26;
    std::mt19937 rng(21);
    CoupledScalarAssembler a;
    a.analyze(l);
    // One assembler serves all three rounds with freshly drawn positions, so nothing kept from the
    // round before may leak into the next.
    for (int it = 0; it < 3; ++it) {
        a.begin(4);
        Eigen::MatrixXd ref = Eigen::MatrixXd::Zero(n, n);
        // The two numbers after the push count are the block ranges for row and column: 24 / 3 = 8
        // for width 3, 24 / 12 = 2 for width 12, and n for width 1.
        test::push_random(*a.accumulator3(), 10, 8, 8, rng, ref);
        test::push_random(*a.accumulator12(), 2, 2, 2, rng, ref);
        test::push_random(*a.accumulator1(), 10, n, n, rng, ref);
        test::push_random(*a.rect_accumulator_12x3(), 3, 2, 8, rng, ref);
        test::push_random(*a.rect_accumulator_3x12(), 3, 8, 2, rng, ref);
        test::push_random(*a.rect_accumulator_12x1(), 2, 2, n, rng, ref);
        test::push_random(*a.rect_accumulator_1x12(), 2, n, 2, rng, ref);
        test::push_random(*a.rect_accumulator_3x1(), 2, 8, n, rng, ref);
        test::push_random(*a.rect_accumulator_1x3(), 2, n, 8, rng, ref);
        for (int k = 0; k < 6; ++k) {
            const ScalarTriplet t{static_cast<int>(rng() % n), static_cast<int>(rng() % n), 0.5 + k};
            a.coupled_scalar_sink()->push_back(t);
            ref(t.row, t.col) += t.value;
        }
        std::vector<std::uint8_t> mask(static_cast<std::size_t>(n), 0);
        // DOF 20 is fixed in every round, and DOFs 3, 4 and 5 in turn, so the mask changes along
        // with the positions.
        mask[static_cast<std::size_t>(3 + it)] = mask[20] = 1;
        a.finalize(mask);
        ASSERT_TRUE(test::well_formed(a.matrix));
        EXPECT_TRUE(to_dense(a.matrix).isApprox(apply_fixed(ref, mask), 1e-14)) << "iteration " << it;
    }
}

// Without a fold the 3x3 blocks are grouped whole: bit for bit the matrix of
// the list of every accumulator's scalars and the sink, in that order, on the
// first pattern, again on the kept one, and on another.
TEST(CoupledScalarAssembler, UnfoldedBuildEqualsTheScalarListBitForBit) {
    StateLayout l = mixed_layout();
    const int n = 26;
    CoupledScalarAssembler a;
    a.analyze(l);
    for (int pass = 0; pass < 3; ++pass) {
        // Passes 0 and 1 share a seed and so push the same positions, which lets the second run on
        // the kept pattern. Pass 2 draws others.
        std::mt19937 rng(pass == 2 ? 8u : 7u);
        a.begin(0);
        Eigen::MatrixXd ref = Eigen::MatrixXd::Zero(n, n);
        test::push_random(*a.accumulator3(), 60, 8, 8, rng, ref);
        test::push_random(*a.accumulator12(), 2, 2, 2, rng, ref);
        test::push_random(*a.accumulator1(), 30, n, n, rng, ref);
        test::push_random(*a.rect_accumulator_12x3(), 3, 2, 8, rng, ref);
        test::push_random(*a.rect_accumulator_3x12(), 3, 8, 2, rng, ref);
        test::push_random(*a.rect_accumulator_12x1(), 2, 2, n, rng, ref);
        test::push_random(*a.rect_accumulator_1x12(), 2, n, 2, rng, ref);
        test::push_random(*a.rect_accumulator_3x1(), 4, 8, n, rng, ref);
        test::push_random(*a.rect_accumulator_1x3(), 4, n, 8, rng, ref);
        a.accumulator3()->reserve_hessian_blocks(2);  // left unwritten
        for (int k = 0; k < 6; ++k) {
            const ScalarTriplet t{static_cast<int>(rng() % n), static_cast<int>(rng() % n), 0.5 + k};
            a.coupled_scalar_sink()->push_back(t);
            ref(t.row, t.col) += t.value;
        }
        std::vector<std::uint8_t> mask(static_cast<std::size_t>(n), 0);
        mask[5] = mask[21] = 1;
        a.finalize(mask);

        // Room for every scalar of every reserved slot, the two unwritten ones included: 9 * 62 +
        // 144 * 2 + 30 and so on, 1164 in all. The literal factors repeat the push counts above
        // and have to change with them.
        std::vector<ScalarTriplet> list(
            static_cast<std::size_t>(9 * a.accumulator3()->count + 144 * a.accumulator12()->count +
                                     a.accumulator1()->count + 36 * 3 + 36 * 3 + 12 * 2 + 12 * 2 + 3 * 4 + 3 * 4));
        // The order of these calls is the order of summation. Floating-point addition is not
        // associative, so exchanging two of them could change the last bits of an entry that both
        // shapes feed. Each call returns the position where the next one starts.
        std::size_t at = detail::expand_blocks(*a.accumulator3(), list, 0);
        at = detail::expand_blocks(*a.accumulator12(), list, at);
        at = detail::expand_blocks(*a.accumulator1(), list, at);
        at = detail::expand_blocks(*a.rect_accumulator_12x3(), list, at);
        at = detail::expand_blocks(*a.rect_accumulator_3x12(), list, at);
        at = detail::expand_blocks(*a.rect_accumulator_12x1(), list, at);
        at = detail::expand_blocks(*a.rect_accumulator_1x12(), list, at);
        at = detail::expand_blocks(*a.rect_accumulator_3x1(), list, at);
        at = detail::expand_blocks(*a.rect_accumulator_1x3(), list, at);
        ASSERT_EQ(at, list.size());
        // The sink's triplets come after all the blocks.
        list.insert(list.end(), a.coupled_scalar_sink()->begin(), a.coupled_scalar_sink()->end());
        detail::FixedDofs fixed;
        // Padding is fixed along with the mask, as finalize does it.
        fixed.build(n, mask, l.padding_ranges());
        detail::CscBuilder<1> builder;
        Eigen::SparseMatrix<double> expected;
        detail::build_from_triplets(builder, "list", n, list, fixed, expected);
        ASSERT_TRUE(test::same_bits(a.matrix, expected)) << "pass " << pass;
        // A second check against a sum made without the assembler's own helpers, which would catch
        // a mistake that both builds share.
        EXPECT_TRUE(to_dense(a.matrix).isApprox(apply_fixed(ref, mask), 1e-14)) << "pass " << pass;
    }
}

// Without a fold, 3x1 and 1x3 blocks apart from every earlier item of the
// list are read whole (12x1 blocks land on other entries); where a 1x1 block
// shares their entries, they stay in the list. Both bit for bit the scalar
// list.
TEST(CoupledScalarAssembler, RectangularBlocksApartAreReadWhole) {
    const StateLayout l = mixed_layout();  // twists at 24 and 25
    const int n = 26;
    const DofConstraint none;
    struct Case {
        const char* what;
        int shared;  // 0: apart; 1: a 1x1 block on a 1x3 entry; 2: one on a 3x1 entry
        bool whole;
    };
    // The 1x1 blocks come before the 3x1 and 1x3 ones in the list. When they share an entry, the
    // sum has to follow the list's order, so the rectangular blocks cannot be taken out of it
    // whole.
    for (const Case& cs : {Case{"apart", 0, true}, Case{"a 1x1 on a 1x3", 1, false}, Case{"a 1x1 on a 3x1", 2, false}}) {
        CoupledScalarAssembler a;
        a.analyze(l);
        for (int pass = 0; pass < 2; ++pass) {
            std::mt19937 rng(31u + static_cast<unsigned>(pass));
            std::uniform_real_distribution<double> val(-1.0, 1.0);
            a.begin(0);
            Eigen::MatrixXd H = Eigen::MatrixXd::Zero(n, n);
            test::push_random(*a.accumulator3(), 30, 8, 8, rng, H);
            test::push_random(*a.accumulator12(), 1, 1, 1, rng, H);
            test::push_random(*a.rect_accumulator_12x3(), 3, 1, 8, rng, H);
            auto put_rect = [&](auto& acc, int k) {
                const std::int64_t first = acc.reserve_hessian_blocks(k);
                for (std::int64_t i = first; i < acc.count; ++i) {
                    auto& b = acc.blocks[static_cast<std::size_t>(i)];
                    using B = std::remove_reference_t<decltype(b)>;
                    // Only fem nodes 4-7, scalars 12-23, are paired with the twists. The 3x3,
                    // 12x12 and 12x3 blocks above stay within columns 0-23 and the first 24 rows,
                    // so they never meet these entries.
                    const int node = 4 + static_cast<int>(rng() % 4), twist = 24 + static_cast<int>(rng() % 2);
                    b.row = B::rows == 3 ? node : twist;
                    b.col = B::rows == 3 ? twist : node;
                    for (double& v : b.values) v = val(rng) * std::pow(10.0, static_cast<int>(rng() % 7) - 3);
                }
            };
            // 25 blocks over 4 x 2 = 8 positions, so there are duplicates to sum in each shape.
            put_rect(*a.rect_accumulator_3x1(), 25);
            put_rect(*a.rect_accumulator_1x3(), 25);
            a.accumulator1()->reserve_hessian_blocks(1);
            auto& one = a.accumulator1()->blocks.back();
            // Case 2 gives (13, 25), inside a 3x1 block on node 4. Case 1 gives (24, 13), inside a
            // 1x3 block on the same node. Case 0 gives (24, 25), which couples two twists and
            // touches neither shape.
            one.row = cs.shared == 2 ? 13 : 24;
            one.col = cs.shared == 1 ? 13 : 25;
            one.values[0] = 0.75;
            test::push_random(*a.rect_accumulator_12x1(), 2, 1, n, rng, H);
            // This lands on a possible 3x1 entry too, yet the blocks are still expected to be read
            // whole in the first case: the sink comes later in the list, and only earlier items
            // stand in the way.
            a.coupled_scalar_sink()->push_back({13, 24, 0.25});
            a.finalize({});
            EXPECT_EQ(a.read_rect_blocks_whole(), cs.whole) << cs.what;
            ASSERT_TRUE(test::same_bits(a.matrix, test::scalar_fold(a, none, {}, l.padding_ranges())))
                << cs.what << ", pass " << pass;
        }
    }
}

TEST(CoupledScalarAssembler, BeginEmptiesTheSink) {
    StateLayout l = mixed_layout();
    CoupledScalarAssembler a;
    a.analyze(l);
    a.begin(0);
    a.coupled_scalar_sink()->push_back({25, 25, 3.0});
    a.finalize({});
    EXPECT_EQ(to_dense(a.matrix)(25, 25), 3.0);
    // The positions of the assembly before must go as well: the next matrix has no entries at all,
    // not one explicit zero at (25, 25).
    a.begin(0);
    EXPECT_TRUE(a.coupled_scalar_sink()->empty());
    a.finalize({});
    EXPECT_EQ(a.matrix.nonZeros(), 0);
}

TEST(CoupledScalarAssembler, FoldsAnEliminatedDofIntoTwoAnchors) {
    // 2 nodes of 3; DOF e = 4 rides 0.25 x DOF 0 + 0.75 x DOF 2; f = 5 free.
    StateLayout l;
    l.add_block({"fem", 2, 3, BlockKind::Nodal, 1.0});
    l.allocate_state();
    // These numbers and their products are exact in binary, so the result can be compared without
    // a tolerance.
    const double w1 = 0.25, w2 = 0.75, v = 8.0, u = 2.0;
    const std::vector<Row> rows = {{4, {{0, w1}, {2, w2}}}};
    const DofConstraint c = test::make_constraint(6, rows);
    CoupledScalarAssembler a(&c);
    a.analyze(l);
    a.begin(0);
    a.coupled_scalar_sink()->push_back({4, 4, v});
    // Row 5 is free and column 4 is eliminated, so only the column spreads: 0.5 goes to (5, 0) and
    // 1.5 to (5, 2).
    a.coupled_scalar_sink()->push_back({5, 4, u});
    a.finalize({});
    Eigen::MatrixXd E = Eigen::MatrixXd::Zero(6, 6);
    // Both sides of (4, 4) are eliminated, so its 8 spreads over every pair of anchors: 0.5, 1.5,
    // 1.5 and 4.5, which add up to 8 again because the weights sum to 1.
    E(0, 0) = w1 * w1 * v;
    E(0, 2) = w1 * w2 * v;
    E(2, 0) = w2 * w1 * v;
    E(2, 2) = w2 * w2 * v;
    E(5, 0) = w1 * u;
    E(5, 2) = w2 * u;
    // Once folded away, an eliminated DOF keeps only a unit diagonal, like a fixed one.
    E(4, 4) = 1.0;
    EXPECT_EQ(to_dense(a.matrix), E);
}

TEST(CoupledScalarAssembler, FoldEqualsExplicitPtHPWithMask) {
    StateLayout l = mixed_layout();
    const int n = 26;
    // Eliminated: a fem DOF onto two affine DOFs, a twist onto another
    // twist... (anchors are never eliminated), and a row without anchors.
    const std::vector<Row> rows = {
        {13, {{0, 0.5}, {5, -1.5}}},
        {25, {{24, 2.0}}},
        {17, {{12, 1.0}, {14, 0.3}, {1, 0.2}}},
        {20, {}},
    };
    const DofConstraint c = test::make_constraint(n, rows);
    std::mt19937 rng(99);
    CoupledScalarAssembler a(&c);
    a.analyze(l);
    a.begin(10);
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(n, n);
    test::push_random(*a.accumulator3(), 20, 8, 8, rng, H);
    test::push_random(*a.accumulator12(), 1, 2, 2, rng, H);
    test::push_random(*a.accumulator1(), 15, n, n, rng, H);
    test::push_random(*a.rect_accumulator_3x12(), 2, 8, 2, rng, H);
    // Row and column are both eliminated: 4 becomes 0.5 * 2 * 4 = 4 at (0, 24) and -1.5 * 2 * 4 =
    // -12 at (5, 24). DOF 24 is fixed below, so both are dropped again: the fold comes first and
    // the mask applies to its result.
    a.coupled_scalar_sink()->push_back({13, 25, 4.0});
    H(13, 25) += 4.0;
    std::vector<std::uint8_t> mask(static_cast<std::size_t>(n), 0);
    mask[3] = mask[24] = 1;  // a fixed anchor too
    a.finalize(mask);
    ASSERT_TRUE(test::well_formed(a.matrix));
    EXPECT_TRUE(to_dense(a.matrix).isApprox(test::reduced_reference(H, n, rows, mask), 1e-13));
    // fixed_dofs covers more than the mask: 13 is there because it is eliminated, 3 because it is
    // masked. DOF 0 is an anchor but stays free.
    const auto fixed = a.fixed_dofs();
    EXPECT_EQ(fixed[13], 1);
    EXPECT_EQ(fixed[3], 1);
    EXPECT_EQ(fixed[0], 0);
}

// Node rows: the three DOFs of node `node` each ride the same component of
// the anchor nodes.
void add_node_rows(std::vector<Row>& rows, std::int32_t node,
                   const std::vector<std::pair<std::int32_t, double>>& anchors) {
    // Node 5 onto nodes 4 and 6 gives row 15 onto 12 and 18, row 16 onto 13 and 19, row 17 onto 14
    // and 20, with equal weights in all three. That equality is what lets a 3x3 block be folded as
    // a unit.
    for (std::int32_t k = 0; k < 3; ++k) {
        Row r{3 * node + k, {}};
        for (const auto& [a, w] : anchors) r.anchors.push_back({3 * a + k, w});
        rows.push_back(r);
    }
}

// [affine: 1 body of 12 (nodes 0-3), fem: 6 nodes (4-9), twist: 2] = 32 DOFs.
StateLayout fold_layout() {
    // 12 + 18 + 2 scalars. The twists sit at 30 and 31, just past the ten nodes.
    StateLayout l;
    l.add_block({"affine", 1, 12, BlockKind::Nodal, 1.0});
    l.add_block({"fem_displacement", 6, 3, BlockKind::Nodal, 1.0});
    l.add_block({"rod_twist", 2, 1, BlockKind::Nodal, 1.0});
    l.allocate_state();
    return l;
}

// A fold of whole nodes keeps the 3x3 blocks whole, and gives bit for bit the
// matrix of the scalar fold: on the first pattern, on the kept one, and on
// another. Rows that split a node (one component's weight differs, if only
// in the sign of a zero, or a DOF of a node left free) take the scalar fold.
TEST(CoupledScalarAssembler, WholeNodeFoldEqualsTheScalarFoldBitForBit) {
    const StateLayout l = fold_layout();
    const int n = 32;
    std::vector<Row> nodes;
    add_node_rows(nodes, 5, {{4, 0.3}, {6, 0.7}});
    add_node_rows(nodes, 7, {{1, 0.25}, {2, -1.5}, {1, 0.125}, {8, 0.0}});  // affine anchors, one twice
    add_node_rows(nodes, 9, {});
    std::vector<Row> signed_zero = nodes;
    // Rows 3 to 5 belong to node 7, and anchor 3 is the zero weight on node 8. Since -0.0 == 0.0,
    // the assembler has to tell weights apart by their bits: the sign of a zero can reach the
    // matrix.
    signed_zero[4].anchors[3].second = -0.0;  // node 7, component 1
    std::vector<Row> partial = nodes;
    partial.erase(partial.begin() + 1);  // DOF 16 of node 5 stays free
    struct Case {
        const char* what;
        std::vector<Row> rows;
        bool whole;
    };
    const std::vector<Case> cases = {{"node rows", nodes, true},
                                     {"a signed zero apart", signed_zero, false},
                                     {"a node split", partial, false}};
    for (const Case& cs : cases) {
        // Pushes apart: the 3x1 and 1x3 blocks couple nodes to the twists only,
        // and no 12x1 block or 1x1 block shares their entries; or anywhere.
        for (const bool apart : {true, false}) {
            const DofConstraint c = test::make_constraint(n, cs.rows);
            CoupledScalarAssembler a(&c);
            a.analyze(l);
            // The choice between the two folds is already made at analyze, from the rows alone,
            // before anything is pushed.
            EXPECT_EQ(a.folds_whole_nodes(), cs.whole) << cs.what;
            for (int pass = 0; pass < 3; ++pass) {
                std::mt19937 rng(pass == 2 ? 12u : 11u);
                a.begin(0);
                Eigen::MatrixXd H = Eigen::MatrixXd::Zero(n, n);
                test::push_random(*a.accumulator3(), 80, 10, 10, rng, H);
                // The gap sits between two runs of written blocks, so the position of a slot and
                // the number of blocks written before it differ from here on.
                a.accumulator3()->reserve_hessian_blocks(2);  // left unwritten
                test::push_random(*a.accumulator3(), 20, 10, 10, rng, H);
                test::push_random(*a.accumulator12(), 1, 1, 1, rng, H);
                test::push_random(*a.rect_accumulator_12x3(), 3, 1, 10, rng, H);
                test::push_random(*a.rect_accumulator_3x12(), 3, 10, 1, rng, H);
                if (apart) {
                    // Pushes k random blocks and moves their twist side to scalars 30 and 31.
                    // push_random adds to its matrix at the positions before the move, so it gets
                    // a throwaway one, and H is filled from the blocks once they have been moved.
                    auto twist = [&](auto& acc, int k, bool rows_twist, bool cols_twist) {
                        Eigen::MatrixXd part = Eigen::MatrixXd::Zero(n, n);
                        // Blocks already in the accumulator must not be moved a second time.
                        const std::int64_t first = acc.count;
                        test::push_random(acc, k, rows_twist ? 2 : 10, cols_twist ? 2 : 10, rng, part);
                        for (std::int64_t i = first; i < acc.count; ++i) {
                            auto& b = acc.blocks[static_cast<std::size_t>(i)];
                            // Along a side of width 1 the block index is the scalar index, so 0
                            // and 1 become 30 and 31.
                            if (rows_twist) b.row += 30;
                            if (cols_twist) b.col += 30;
                            using B = std::remove_reference_t<decltype(b)>;
                            for (int x = 0; x < B::rows; ++x)
                                for (int y = 0; y < B::cols; ++y)
                                    H(B::rows * b.row + x, B::cols * b.col + y) += b.values[x * B::cols + y];
                        }
                    };
                    twist(*a.accumulator1(), 6, true, true);
                    twist(*a.rect_accumulator_3x1(), 40, false, true);
                    a.rect_accumulator_3x1()->reserve_hessian_blocks(1);  // left unwritten
                    twist(*a.rect_accumulator_1x3(), 40, true, false);
                } else {
                    test::push_random(*a.accumulator1(), 10, n, n, rng, H);
                    test::push_random(*a.rect_accumulator_12x1(), 2, 1, n, rng, H);
                    test::push_random(*a.rect_accumulator_1x12(), 2, n, 1, rng, H);
                    test::push_random(*a.rect_accumulator_3x1(), 4, 10, n, rng, H);
                    test::push_random(*a.rect_accumulator_1x3(), 4, n, 10, rng, H);
                }
                for (int k = 0; k < 8; ++k) {
                    const ScalarTriplet t{static_cast<int>(rng() % n), static_cast<int>(rng() % n), 0.5 + k};
                    a.coupled_scalar_sink()->push_back(t);
                    H(t.row, t.col) += t.value;
                }
                std::vector<std::uint8_t> mask(static_cast<std::size_t>(n), 0);
                // DOF 13 is component 1 of node 4, an anchor of node 5. Fixing one component alone
                // must not disturb the other two of a block that is folded whole.
                mask[13] = mask[31] = 1;  // an anchor DOF and a twist
                a.finalize(mask);
                // With pushes anywhere, it depends on the draw whether shapes share entries, so
                // only the result is checked there and not the path taken.
                if (apart) {
                    EXPECT_EQ(a.read_rect_blocks_whole(), cs.whole) << cs.what;
                }
                const Eigen::SparseMatrix<double> expected = test::scalar_fold(a, c, mask, l.padding_ranges());
                ASSERT_TRUE(test::same_bits(a.matrix, expected)) << cs.what << ", apart " << apart << ", pass " << pass;
                EXPECT_TRUE(to_dense(a.matrix).isApprox(test::reduced_reference(H, n, cs.rows, mask), 1e-13))
                    << cs.what << ", apart " << apart << ", pass " << pass;
            }
        }
    }
}

// Many nodes riding the same anchors: one block of the matrix sums items from
// hundreds or tens of thousands of pairs of pushed blocks, interleaved in the
// list, and still in the list's order. Blocks are pushed twice, the second
// pass shuffled, so that every pair's items interleave with other pairs'.
// Then the same pattern again with new values, one block moved, and the
// same pushes with the assembler indexed again onto other anchors.
TEST(CoupledScalarAssembler, NodesSharingAnchorsFoldBitForBit) {
    struct Case {
        int riders;   // eliminated nodes
        int anchors;  // anchor nodes each of them rides (k-th rider: anchors k % 2 .. on; a single one: all the same)
        int pushes;   // blocks among the riders and the anchors' neighbours; 0: every pair
        bool odd;     // the second push leaves its last block out
    };
    // Blocks of the matrix fed by at most 16 pairs beside ones fed by more,
    // with an odd count of items, share one sequence.
    for (const Case cs : {Case{10, 2, 150, false}, Case{40, 3, 0, false}, Case{257, 1, 0, false}, Case{5, 2, 0, true},
                          Case{3, 2, 0, true}}) {
        const int free_nodes = 6;
        // Anchor nodes come first, one more than each rider uses, then the free nodes, then the
        // riders. With 10 riders on 2 anchors that is 3 + 6 + 10 = 19 nodes, and the riders start
        // at node 9.
        const int nodes = cs.anchors + 1 + free_nodes + cs.riders;
        StateLayout l;
        l.add_block({"fem_displacement", nodes, 3, BlockKind::Nodal, 1.0});
        l.allocate_state();
        const int n = l.num_dofs();
        const int first_rider = cs.anchors + 1 + free_nodes;
        auto rows_onto = [&](int shift) {
            std::vector<Row> rows;
            for (int k = 0; k < cs.riders; ++k) {
                std::vector<std::pair<std::int32_t, double>> anchors;
                for (int j = 0; j < cs.anchors; ++j) {
                    // The modulus keeps the anchors among the first nodes, so no rider rides
                    // another rider. With 2 anchors and shift 0, even riders take nodes 0 and 1
                    // and odd ones 1 and 2; shift 1 turns these into 1 and 2, and 2 and 0.
                    const int node = cs.anchors == 1 ? shift : (k % 2 + j + shift) % (cs.anchors + 1);
                    // The weight depends on both rider and anchor, so items credited to the wrong
                    // pair change the sum: rider 3 has 0.139 on its first anchor and 0.509 on its
                    // second.
                    anchors.push_back({node, 0.1 + 0.37 * j + 0.013 * k});
                }
                add_node_rows(rows, first_rider + k, anchors);
            }
            return rows;
        };
        DofConstraint c;
        // Built on a constraint that is still empty. The assembler holds on to its address, so c
        // can be assigned anew for each shift as long as analyze follows.
        CoupledScalarAssembler a(&c);
        for (const int shift : {0, 1}) {
            // The same assembler, indexed again onto other anchors: the same
            // pushes must not keep the old grouping.
            const std::vector<Row> rows = rows_onto(shift);
            c = test::make_constraint(n, rows);
            a.analyze(l);
            ASSERT_TRUE(a.folds_whole_nodes());
            std::mt19937 rng(7u);
            std::vector<std::pair<int, int>> keys;
            if (cs.pushes == 0) {
                // Every ordered pair of riders. With 257 riders on a single anchor, 66049 pairs
                // all fold onto the same 3x3 block of the matrix.
                for (int r = 0; r < cs.riders; ++r)
                    for (int s = 0; s < cs.riders; ++s) keys.push_back({first_rider + r, first_rider + s});
            } else {
                for (int i = 0; i < cs.pushes; ++i) {
                    keys.push_back({static_cast<int>(rng() % nodes), static_cast<int>(rng() % nodes)});
                }
            }
            std::vector<std::pair<int, int>> again = keys;
            std::shuffle(again.begin(), again.end(), rng);
            // One pair is then pushed once and the others twice: 5 riders give 2 * 25 - 1 = 49
            // blocks.
            if (cs.odd) again.pop_back();
            keys.insert(keys.end(), again.begin(), again.end());
            // The pattern kept, a new one, and the first again (which the next
            // shift pushes too).
            for (int pass = 0; pass < 4; ++pass) {
                // The first swap, in pass 2, puts two blocks in each other's place, and the
                // second, in pass 3, restores the order of pass 0. A grouping kept by position in
                // the list would be wrong after either.
                if (pass >= 2) std::swap(keys.front(), keys.back());
                if (pass == 1) a.analyze(l);  // as each step does, onto the same anchors
                a.begin(0);
                Eigen::MatrixXd H = Eigen::MatrixXd::Zero(n, n);
                BlockAccumulator<3, 3>& acc = *a.accumulator3();
                const auto first = acc.reserve_hessian_blocks(static_cast<std::int64_t>(keys.size()));
                std::uniform_real_distribution<double> val(-1.0, 1.0);
                for (std::size_t i = 0; i < keys.size(); ++i) {
                    auto& b = acc.blocks[static_cast<std::size_t>(first) + i];
                    b.row = keys[i].first;
                    b.col = keys[i].second;
                    for (int e = 0; e < 9; ++e) {
                        // Factors from 1e-3 to 1e3 make the order of the additions visible in the
                        // last bits.
                        const double v = val(rng) * std::pow(10.0, static_cast<int>(rng() % 7) - 3);
                        b.values[static_cast<std::size_t>(e)] = v;
                        H(3 * b.row + e / 3, 3 * b.col + e % 3) += v;
                    }
                }
                std::vector<std::uint8_t> mask(static_cast<std::size_t>(n), 0);
                mask[3 * (cs.anchors + 1)] = 1;  // a free node's DOF
                a.finalize(mask);
                const Eigen::SparseMatrix<double> expected = test::scalar_fold(a, c, mask, l.padding_ranges());
                ASSERT_TRUE(test::same_bits(a.matrix, expected))
                    << cs.riders << " riders, shift " << shift << ", pass " << pass;
                // The case with 257 riders has 795 DOFs and is checked against the scalar fold
                // alone.
                if (cs.riders <= 40) {
                    EXPECT_TRUE(to_dense(a.matrix).isApprox(test::reduced_reference(H, n, rows, mask), 1e-12))
                        << cs.riders << " riders, shift " << shift << ", pass " << pass;
                }
            }
        }
    }
}

TEST(CoupledScalarAssembler, WholeNodeFoldReportsABlockOutsideTheMatrix) {
    const StateLayout l = fold_layout();
    std::vector<Row> rows;
    add_node_rows(rows, 5, {{4, 0.5}, {6, 0.5}});
    const DofConstraint c = test::make_constraint(32, rows);
    // Node blocks 0-9 fill scalars 0-29. Block 10 would cover 30-32, and only 30 and 31 exist, so
    // a block that lies partly inside is refused too. In the other pairs one index is negative
    // while the other names the eliminated node 5, so the bad index has to be noticed although its
    // partner is folded.
    for (const auto& [row, col] : std::vector<std::pair<int, int>>{{10, 5}, {5, -3}, {-1, 5}}) {
        CoupledScalarAssembler a(&c);
        a.analyze(l);
        ASSERT_TRUE(a.folds_whole_nodes());
        a.begin(0);
        const auto i = a.accumulator3()->reserve_hessian_blocks(1);
        a.accumulator3()->blocks[static_cast<std::size_t>(i)].row = row;
        a.accumulator3()->blocks[static_cast<std::size_t>(i)].col = col;
        EXPECT_THROW(a.finalize({}), std::out_of_range) << row << ", " << col;
    }
}

TEST(CoupledScalarAssembler, ConstraintWithoutEliminationsIsNoConstraint) {
    StateLayout l = mixed_layout();
    DofConstraint c = test::make_constraint(26, {{13, {{0, 0.5}}}});
    // The flag overrides the rows. With the row in force, the 2.0 would move to (0, 0) as 0.5 *
    // 0.5 * 2.0 = 0.5 and DOF 13 would become an identity row.
    c.has_eliminations = false;
    CoupledScalarAssembler a(&c);
    a.analyze(l);
    a.begin(0);
    a.coupled_scalar_sink()->push_back({13, 13, 2.0});
    a.finalize({});
    EXPECT_EQ(to_dense(a.matrix)(13, 13), 2.0);
    EXPECT_EQ(a.matrix.nonZeros(), 1);
}

TEST(CoupledScalarAssembler, MalformedConstraintIsRefusedAtAnalyze) {
    StateLayout l = mixed_layout();
    // DOF 13 rides DOF 0, which itself rides DOF 1. The fold goes one step deep, so an anchor may
    // not be eliminated. Building the assembler is still fine; analyze does the refusing.
    DofConstraint c = test::make_constraint(26, {{13, {{0, 0.5}}}, {0, {{1, 1.0}}}});  // anchor 0 eliminated
    CoupledScalarAssembler a(&c);
    EXPECT_THROW(a.analyze(l), std::invalid_argument);
}

TEST(CoupledScalarAssembler, ResultDoesNotDependOnThreadCount) {
    StateLayout l;
    l.add_block({"affine", 10, 12, BlockKind::Nodal, 1.0});
    l.add_block({"fem", 3000, 3, BlockKind::Nodal, 1.0});
    l.allocate_state();
    const int n = l.num_dofs();
    // Single DOFs onto single DOFs (the scalar fold), and hanging nodes onto
    // two to four nodes, the affine bodies' among them (whole blocks).
    std::vector<Row> dof_rows, node_rows;
    // Eliminates DOFs 200, 203, ..., 1697, one component per node, which splits the nodes and
    // rules out the whole-block fold. The anchors, 0-119 and 8000-8499, stay clear of that range.
    for (int k = 0; k < 500; ++k) dof_rows.push_back({200 + 3 * k, {{k % 120, 0.3}, {8000 + k, 0.7}}});
    for (int k = 0; k < 600; ++k) {
        std::vector<std::pair<std::int32_t, double>> anchors;
        for (int j = 0; j < 2 + k % 3; ++j) {
            // The riders are nodes 100 to 1897. Anchors come from the affine nodes 0-39 or from
            // 1900-2999, so none of them is eliminated.
            anchors.push_back({j == 0 ? k % 40 : 1900 + (2 * k + j) % 1100, 0.1 + 0.2 * j});
        }
        add_node_rows(node_rows, 100 + 3 * k, anchors);
    }
    for (const std::vector<Row>* rows : {&dof_rows, &node_rows}) {
        const DofConstraint c = test::make_constraint(n, *rows);
        auto assemble = [&](int threads) {
            tbb::global_control cap(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
            // Seeded inside the lambda, so both runs push the same blocks in the same order and
            // only the thread limit differs.
            std::mt19937 rng(5);
            CoupledScalarAssembler a(&c);
            a.analyze(l);
            a.begin(0);
            std::uniform_real_distribution<double> val(-1, 1);
            auto fill = [&](auto& acc, int k, int row_blocks, int col_blocks) {
                const auto first = acc.reserve_hessian_blocks(k);
                for (int i = 0; i < k; ++i) {
                    auto& b = acc.blocks[static_cast<std::size_t>(first + i)];
                    b.row = static_cast<int>(rng() % row_blocks);
                    b.col = static_cast<int>(rng() % col_blocks);
                    for (double& v : b.values) v = val(rng) * std::pow(10.0, static_cast<int>(rng() % 9) - 4);
                }
            };
            fill(*a.accumulator3(), 40000, 1010, 1010);
            fill(*a.rect_accumulator_12x3(), 200, 10, 1010);
            a.finalize({});
            return a.matrix;
        };
        const Eigen::SparseMatrix<double> one = assemble(1);
        const Eigen::SparseMatrix<double> all = assemble(8);
        ASSERT_TRUE(test::same_bits(one, all)) << (rows == &node_rows ? "node rows" : "DOF rows");
        CoupledScalarAssembler probe(&c);
        probe.analyze(l);
        // Makes sure that the two row sets really take different paths; otherwise one of the folds
        // would go untested here.
        EXPECT_EQ(probe.folds_whole_nodes(), rows == &node_rows);
    }
}

TEST(CoupledScalarAssembler, FinalizeBeforeAnalyzeThrows) {
    CoupledScalarAssembler a;
    try {
        a.finalize({});
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "CoupledScalarAssembler::finalize: analyze() not called");
    }
}

}  // namespace
