/*
 * Checks that pushing 3x3 Hessian blocks between points through a lift gives the node-level blocks
 * an assembler needs, that is, J^T H J. The helpers build random or numbered block lists, and a
 * table of cases pairs lifts with assemblers so that different push paths run. Two table-driven
 * tests compare the assembled matrix with a dense product and compare the raw records of
 * one-thread and eight-thread runs. The remaining tests use small handmade lifts to pin slot
 * order, weights, summing, the empty list and the error texts.
 */
#include "core/lift_hessian_push.hpp"

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "core/assembly_test_support.hpp"
#include "core/lift_test_support.hpp"
#include "core/block12_spmat_assembler.hpp"
#include "core/block_spmat_assembler.hpp"
#include "core/coupled_scalar_assembler.hpp"
#include "core/mixed_spmat_assembler.hpp"
#include "core/state_layout.hpp"

namespace quoril {
namespace {

using Mat = Eigen::MatrixXd;
using test::dense_jacobian;
using test::E;
using test::make_lift;
using test::random_lift;

// Turns a throw into its message so that tests can compare the full text. A call that does not
// throw yields the marker "<no error>", which lets one EXPECT_EQ check success too. Exceptions not
// derived from std::exception pass through.
std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

// Takes the blocks by value, so moving them into the layout leaves the caller's list intact. State
// is allocated once, after the last block has been added.
StateLayout layout_of(std::vector<StateBlock> blocks) {
    StateLayout l;
    for (auto& b : blocks) l.add_block(std::move(b));
    l.allocate_state();
    return l;
}

// count random point blocks (pairs repeat) and their dense sum, 3P x 3P.
BlockAccumulator<3, 3> random_blocks(std::mt19937& rng, int points, int count, Mat& H) {
    // Blocks and H are filled from the same draws, so H is an independent dense reference for the
    // list. points must be at least 1, or the index range 0 to points - 1 is invalid.
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::uniform_int_distribution<int> p(0, points - 1);
    BlockAccumulator<3, 3> list;
    H = Mat::Zero(3 * points, 3 * points);
    // The whole range is reserved before the loop, so the reference b taken in each pass is not
    // invalidated by growth.
    const std::int64_t first = list.reserve_hessian_blocks(count);
    for (int k = 0; k < count; ++k) {
        HessianBlock3& b = list.blocks[static_cast<std::size_t>(first + k)];
        b.row = p(rng);
        // Every fourth block is forced onto the diagonal, so a point paired with itself is covered
        // whatever the seed: 15 of 60 blocks at least.
        b.col = k % 4 == 0 ? b.row : p(rng);
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) {
                b.values[static_cast<std::size_t>(3 * r + c)] = u(rng);
                // Adds rather than assigns, because a repeated point pair in the list stands for
                // the sum of its blocks.
                H(3 * b.row + r, 3 * b.col + c) += b.values[static_cast<std::size_t>(3 * r + c)];
            }
    }
    return list;
}

// Finalizes with n zero bytes, one per DOF, then finds the concrete assembler to read its matrix
// as a dense copy. The pointer casts give null on a mismatch and fall through, while the last cast
// is by reference and throws std::bad_cast for any other type.
Mat assembled(Assembler& a, std::int32_t n) {
    a.finalize(std::vector<std::uint8_t>(static_cast<std::size_t>(n), 0));
    if (auto* b = dynamic_cast<BlockSpMatAssembler*>(&a)) return Mat(b->matrix);
    if (auto* b = dynamic_cast<Block12SpMatAssembler*>(&a)) return Mat(b->matrix);
    if (auto* b = dynamic_cast<CoupledScalarAssembler*>(&a)) return Mat(b->matrix);
    return Mat(dynamic_cast<MixedSpMatAssembler&>(a).matrix);
}

// One row of the table: a layout, a recipe for lifts on it, the assembler to push into, and the
// two StackedLift properties that show which path the case is meant to take.
struct PathCase {
    std::string label;
    std::vector<StateBlock> blocks;
    // A function rather than stored lifts, since DOF offsets are known only once the layout has
    // been built, and the caller's generator fixes the random draws.
    std::function<std::vector<Lift>(std::mt19937&, const StateLayout&)> lifts;
    std::function<std::unique_ptr<Assembler>()> assembler;
    // 3 or 12 when the stacked members share one node width, 0 when widths are mixed.
    std::int32_t expected_dofs_per_node;
    // Entries per point when that number is the same for all points, otherwise -1.
    std::int32_t expected_uniform;
};

// Repeats the pattern c over the points: 9 points with {2, 0, 3, 1} give 2, 0, 3, 1, 2, 0, 3, 1,
// 2. c must not be empty, as its size is the divisor.
std::vector<int> lengths(int points, const std::vector<int>& c) {
    std::vector<int> out;
    for (int i = 0; i < points; ++i) out.push_back(c[static_cast<std::size_t>(i) % c.size()]);
    return out;
}

std::vector<PathCase> path_cases() {
    const std::vector<StateBlock> fem = {{"fem_a", 7, 3, BlockKind::Nodal, 1.0}, {"fem_b", 5, 3, BlockKind::Nodal, 1.0}};
    const std::vector<StateBlock> affine = {{"affine", 4, 12, BlockKind::Nodal, 1.0}};
    const std::vector<StateBlock> mixed = {{"affine", 2, 12, BlockKind::Nodal, 1.0},
                                           {"fem", 6, 3, BlockKind::Nodal, 1.0},
                                           {"reduced", 2, 5, BlockKind::Reduced, 1.0}};
    auto two_fem = [](std::vector<int> a, std::vector<int> b) {
        // Captures a and b by copy because the returned lambda is called long after two_fem's
        // parameters are gone.
        return [a, b](std::mt19937& rng, const StateLayout& l) {
            // Braced initializers are evaluated left to right, so the order in which the two lifts
            // draw from rng is fixed.
            return std::vector<Lift>{random_lift(rng, 0, 3, l.block_offset("fem_a"), 7, lengths(9, a)),
                                     random_lift(rng, 1, 3, l.block_offset("fem_b"), 5, lengths(6, b))};
        };
    };
    auto block3 = [] { return std::unique_ptr<Assembler>(new BlockSpMatAssembler); };
    auto block12 = [] { return std::unique_ptr<Assembler>(new Block12SpMatAssembler); };
    auto coupled = [] { return std::unique_ptr<Assembler>(new CoupledScalarAssembler(nullptr)); };
    return {
        {"3-DOF, one entry per point", fem, two_fem({1}, {1}), block3, 3, 1},
        {"3-DOF, eight entries per point", fem, two_fem({8}, {8}), block3, 3, 8},
        {"3-DOF, rows of 0 to 3 entries", fem, two_fem({2, 0, 3, 1}, {3, 2}), block3, 3, -1},
        {"3-DOF, two entries per point", fem, two_fem({2}, {2}), block3, 3, 2},
        {"12-DOF, one entry per point",
         affine,
         [](std::mt19937& rng, const StateLayout&) {
             return std::vector<Lift>{random_lift(rng, 0, 12, 0, 4, lengths(10, {1}))};
         },
         block12, 12, 1},
        // More node pairs than one grain of the push: summed on several threads.
        {"12-DOF, one entry per point, many node pairs",
         {{"affine", 60, 12, BlockKind::Nodal, 1.0}},
         [](std::mt19937& rng, const StateLayout&) {
             // 120 points share 60 nodes, so distinct point pairs can land on the same node pair
             // and must be summed.
             return std::vector<Lift>{random_lift(rng, 0, 12, 0, 60, lengths(120, {1}))};
         },
         block12, 12, 1},
        {"12-DOF, rows of 0 to 2 entries",
         affine,
         [](std::mt19937& rng, const StateLayout&) {
             return std::vector<Lift>{random_lift(rng, 0, 12, 0, 4, lengths(10, {2, 1, 0}))};
         },
         block12, 12, -1},
        {"3- and 12-DOF nodes with dense rows",
         mixed,
         [](std::mt19937& rng, const StateLayout& l) {
             Lift reduced;
             reduced.block_id = 2;
             reduced.dofs_per_node = 5;
             reduced.dof_offset = l.block_offset("reduced");
             reduced.num_points = 3;
             for (int i = 0; i < 3; ++i) {
                 // Eigen's Random does not draw from rng, so the test seed does not fix these
                 // rows. The dense check still holds, because J is built from the same members.
                 reduced.dense.push_back(Eigen::Matrix<double, 3, Eigen::Dynamic>::Random(3, 5));
                 // The three points go to body rows 0, 1, 0, so two of them share one row of the
                 // reduced block.
                 reduced.body_row.push_back(i % 2);
             }
             return std::vector<Lift>{random_lift(rng, 0, 12, 0, 2, lengths(4, {1})),
                                      random_lift(rng, 1, 3, l.block_offset("fem"), 6, lengths(5, {1, 2})),
                                      reduced};
         },
         coupled, 0, -1},
    };
}

// Runs the full cycle of analyze, begin, push and finalize for each case and compares the result
// with a reference that uses neither the push nor an assembler.
TEST(LiftHessianPush, EveryPathEqualsDenseJtHJ) {
    for (const PathCase& pc : path_cases()) {
        std::mt19937 rng(5);
        const StateLayout layout = layout_of(pc.blocks);
        const std::vector<Lift> members = pc.lifts(rng, layout);
        const StackedLift lift(members);
        // Guards the table itself: a lift with other properties could take a different path and
        // still match the reference, leaving the intended path untested.
        ASSERT_EQ(lift.uniform_dofs_per_node, pc.expected_dofs_per_node) << pc.label;
        ASSERT_EQ(lift.uniform_entries_per_point, pc.expected_uniform) << pc.label;
        Mat H;
        // Must follow the stacking, since the block indices range over the points of all members
        // together.
        const BlockAccumulator<3, 3> list = random_blocks(rng, lift.num_points, 60, H);
        const Mat J = dense_jacobian(members, layout.num_dofs());

        std::unique_ptr<Assembler> a = pc.assembler();
        a->analyze(layout);
        a->begin(0);
        lift_hessian_push(lift, list, *a, "some_term");
        const Mat K = assembled(*a, layout.num_dofs());
        const Mat ref = J.transpose() * H * J;
        // The tolerance is relative to the largest reference entry, with a floor of 1, because
        // summing in a different order changes the rounding.
        EXPECT_LT((K - ref).cwiseAbs().maxCoeff(), 1e-12 * std::max(1.0, ref.cwiseAbs().maxCoeff())) << pc.label;
        // Rules out an empty pass in which both matrices are zero.
        EXPECT_GT(ref.cwiseAbs().maxCoeff(), 0.0) << pc.label;
    }
}

// Compares the accumulators slot by slot, without analyze or finalize, so a change in record order
// is caught even where the assembled matrix would agree.
TEST(LiftHessianPush, SameRecordsOnOneAndEightThreads) {
    for (const PathCase& pc : path_cases()) {
        if (pc.expected_dofs_per_node == 0) continue;  // JacobianCoupling has its own tests
        std::mt19937 rng(9);
        const StateLayout layout = layout_of(pc.blocks);
        const StackedLift lift(pc.lifts(rng, layout));
        Mat H;
        const BlockAccumulator<3, 3> list = random_blocks(rng, lift.num_points, 5000, H);
        auto run = [&](int threads) {
            // The limit holds only while this object lives, so it covers the push and ends when
            // run returns.
            tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
            std::unique_ptr<Assembler> a = pc.assembler();
            lift_hessian_push(lift, list, *a, "t");
            return a;
        };
        const std::unique_ptr<Assembler> one = run(1), many = run(8);
        // Generic, so that it serves both 3x3 and 12x12 records. A failed ASSERT leaves only this
        // lambda, and the loop goes on to the next case.
        auto same = [&](const auto* x, const auto* y) {
            ASSERT_EQ(x->count, y->count) << pc.label;
            for (std::int64_t i = 0; i < x->count; ++i) {
                const auto& p = x->blocks[static_cast<std::size_t>(i)];
                const auto& q = y->blocks[static_cast<std::size_t>(i)];
                ASSERT_EQ(p.row, q.row);
                ASSERT_EQ(p.col, q.col);
                // Exact equality on purpose: floating-point addition is not associative, so sums
                // whose order depended on thread scheduling could differ in the last bits.
                ASSERT_TRUE(p.values == q.values) << pc.label << " slot " << i;
            }
        };
        if (pc.expected_dofs_per_node == 3) same(one->accumulator3(), many->accumulator3());
        if (pc.expected_dofs_per_node == 12) same(one->accumulator12(), many->accumulator12());
    }
}

// Values count up through the whole list: block 0 holds 1 to 9, block 1 holds 10 to 18, block 2
// holds 19 to 27. The expected numbers in the tests below rest on this.
BlockAccumulator<3, 3> blocks_of(std::initializer_list<std::pair<int, int>> pairs) {
    BlockAccumulator<3, 3> list;
    std::int64_t k = list.reserve_hessian_blocks(static_cast<std::int64_t>(pairs.size()));
    double v = 1.0;
    for (auto [r, c] : pairs) {
        HessianBlock3& b = list.blocks[static_cast<std::size_t>(k++)];
        b.row = r;
        b.col = c;
        for (double& x : b.values) x = v++;
    }
    return list;
}

TEST(LiftHessianPush, OneEntryRowsScaleByBothWeights) {
    const StackedLift lift({make_lift(0, 3, 3, {{{4, 0.5}}, {{1, -2.0}}})});
    const BlockAccumulator<3, 3> list = blocks_of({{0, 1}});
    BlockSpMatAssembler a;
    // With two slots already taken, the pushed record must be appended at slot 2 and not overwrite
    // them.
    a.accumulator3()->reserve_hessian_blocks(2);  // someone else's
    lift_hessian_push(lift, list, a, "t");
    const auto& acc = *a.accumulator3();
    ASSERT_EQ(acc.count, 3);
    EXPECT_EQ(acc.blocks[2].row, 5);  // (3 + 3 * 4) / 3
    EXPECT_EQ(acc.blocks[2].col, 2);
    // The weights multiply to 0.5 * -2.0 = -1, so the values 1 to 9 come out negated.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(acc.blocks[2].values[static_cast<std::size_t>(i)], -1.0 * (i + 1));
}

// Each point block owns 64 consecutive slots in list order, so block (1, 1) fills slots 0 to 63
// and block (0, 1) fills 64 to 127.
TEST(LiftHessianPush, EightEntryRowsFillSixtyFourSlotsRowEntryMajor) {
    std::vector<std::vector<E>> rows(2);
    for (int k = 0; k < 8; ++k) {
        rows[0].push_back({k, 1.0 + k});
        rows[1].push_back({8 + k, 0.5});
    }
    const StackedLift lift({make_lift(0, 3, 0, rows)});
    const BlockAccumulator<3, 3> list = blocks_of({{1, 1}, {0, 1}});
    BlockSpMatAssembler a;
    lift_hessian_push(lift, list, a, "t");
    const auto& acc = *a.accumulator3();
    ASSERT_EQ(acc.count, 128);
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) {
            const HessianBlock3& b = acc.blocks[static_cast<std::size_t>(64 + 8 * i + j)];
            EXPECT_EQ(b.row, i);
            EXPECT_EQ(b.col, 8 + j);
            // The second list block starts at 10. For i = 2 the result is 3.0 * 0.5 * 10 = 15,
            // whatever j is, since point 1 has equal weights.
            EXPECT_EQ(b.values[0], (1.0 + i) * 0.5 * 10.0);
            const HessianBlock3& d = acc.blocks[static_cast<std::size_t>(8 * i + j)];
            EXPECT_EQ(d.row, 8 + i);
            EXPECT_EQ(d.col, 8 + j);
        }
}

TEST(LiftHessianPush, GeneralRowsSkipPointsWithoutEntries) {
    // Point 0: two entries, point 1: three, point 2: none (a wall vertex).
    const StackedLift lift({make_lift(0, 3, 0, {{{0, 1.0}, {1, 2.0}}, {{2, 1.0}, {3, 1.0}, {4, 3.0}}, {}})});
    ASSERT_EQ(lift.uniform_entries_per_point, -1);
    const BlockAccumulator<3, 3> list = blocks_of({{0, 1}, {2, 1}, {1, 1}, {0, 2}});
    BlockSpMatAssembler a;
    lift_hessian_push(lift, list, a, "t");
    const auto& acc = *a.accumulator3();
    // Each term is the product of the two points' entry counts: 2 * 3, 0 * 3, 3 * 3 and 2 * 0.
    // Blocks touching point 2 therefore take no slots, and block (1, 1) starts at slot 6.
    ASSERT_EQ(acc.count, 6 + 0 + 9 + 0);
    // Block (0, 1): entries of point 0 outer, of point 1 inner.
    const int rows[6] = {0, 0, 0, 1, 1, 1}, cols[6] = {2, 3, 4, 2, 3, 4};
    const double w[6] = {1, 1, 3, 2, 2, 6};
    for (int s = 0; s < 6; ++s) {
        EXPECT_EQ(acc.blocks[static_cast<std::size_t>(s)].row, rows[s]);
        EXPECT_EQ(acc.blocks[static_cast<std::size_t>(s)].col, cols[s]);
        EXPECT_EQ(acc.blocks[static_cast<std::size_t>(s)].values[0], w[s] * 1.0);
    }
    // The diagonal block (1, 1) gives 3 x 3 node blocks, between distinct nodes too.
    EXPECT_EQ(acc.blocks[6 + 1].row, 2);
    EXPECT_EQ(acc.blocks[6 + 1].col, 3);
    // The last slot pairs entry 2 with itself: weight 3 * 3 = 9, times 19, the first value of the
    // third list block.
    EXPECT_EQ(acc.blocks[6 + 8].values[0], 9.0 * 19.0);
}

// A 12-DOF node sees a point through the coefficients (1, X), so the 3x3 block is repeated over a
// 4x4 grid, scaled by the product of both points' coefficients.
TEST(LiftHessianPush, AffinePointBlockLiftsToTwelveByTwelve) {
    const Eigen::Vector3d Xa(0.5, -1.0, 2.0), Xb(-0.25, 3.0, 1.5);
    const StackedLift lift({make_lift(0, 12, 0, {{{1, 1.0, Xa}}, {{0, 1.0, Xb}}})});
    const BlockAccumulator<3, 3> list = blocks_of({{0, 1}});
    Block12SpMatAssembler a;
    lift_hessian_push(lift, list, a, "t");
    const auto& acc = *a.accumulator12();
    ASSERT_EQ(acc.count, 1);
    const HessianBlock12& b = acc.blocks[0];
    EXPECT_EQ(b.row, 1);
    EXPECT_EQ(b.col, 0);
    // For m = 1, l = 2, r = 0, c = 1 the slot is 12 * 3 + 7 = 43, and its value is 0.5 * 3.0 * 2 =
    // 3. Such inputs multiply without rounding, so exact comparison works.
    const double ca[4] = {1.0, Xa[0], Xa[1], Xa[2]}, cb[4] = {1.0, Xb[0], Xb[1], Xb[2]};
    for (int m = 0; m < 4; ++m)
        for (int l = 0; l < 4; ++l)
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c)
                    EXPECT_EQ(b.values[static_cast<std::size_t>(12 * (3 * m + r) + 3 * l + c)],
                              (ca[m] * cb[l]) * list.blocks[0].values[static_cast<std::size_t>(3 * r + c)]);
}

TEST(LiftHessianPush, AffinePointBlocksOnOneNodePairAreSummedIntoOneBlock) {
    // Points 0 and 2 ride node 1, point 1 rides node 0.
    const Eigen::Vector3d X0(0.5, -1.0, 2.0), X1(-0.25, 3.0, 1.5), X2(1.0, 0.0, -0.5);
    const StackedLift lift({make_lift(0, 12, 0, {{{1, 1.0, X0}}, {{0, 1.0, X1}}, {{1, 1.0, X2}}})});
    const BlockAccumulator<3, 3> list = blocks_of({{0, 1}, {1, 1}, {2, 1}, {2, 0}});
    Block12SpMatAssembler a;
    lift_hessian_push(lift, list, a, "t");
    const auto& acc = *a.accumulator12();
    // Node pairs (1, 0) twice, (0, 0), (1, 1): by row node, then first appearance.
    ASSERT_EQ(acc.count, 3);
    // Row node 0 comes first although its pair is second in the list. Within row node 1, the pair
    // (1, 0) leads because list block 0 already produced it.
    EXPECT_EQ(std::make_pair(acc.blocks[0].row, acc.blocks[0].col), std::make_pair(0, 0));
    EXPECT_EQ(std::make_pair(acc.blocks[1].row, acc.blocks[1].col), std::make_pair(1, 0));
    EXPECT_EQ(std::make_pair(acc.blocks[2].row, acc.blocks[2].col), std::make_pair(1, 1));
    const auto lifted = [&](int k, const Eigen::Vector3d& Xa, const Eigen::Vector3d& Xb, int i) {
        const double ca[4] = {1.0, Xa[0], Xa[1], Xa[2]}, cb[4] = {1.0, Xb[0], Xb[1], Xb[2]};
        // Splits a row-major 12x12 index back into grid cell and 3x3 position: i = 43 gives m = 1,
        // r = 0, l = 2, c = 1.
        const int m = i / 36, r = (i / 12) % 3, l = (i % 12) / 3, c = i % 3;
        return (ca[m] * cb[l]) * list.blocks[static_cast<std::size_t>(k)].values[static_cast<std::size_t>(3 * r + c)];
    };
    for (int i = 0; i < 144; ++i) {
        const auto v = [&](int b) {
            return acc.blocks[static_cast<std::size_t>(b)].values[static_cast<std::size_t>(i)];
        };
        EXPECT_EQ(v(0), lifted(1, X1, X1, i));
        // List blocks 0 and 2 both map to node pair (1, 0), yet each keeps its own row point, X0
        // or X2, so the coefficients must be applied before summing.
        EXPECT_EQ(v(1), lifted(0, X0, X1, i) + lifted(2, X2, X1, i));
        EXPECT_EQ(v(2), lifted(3, X2, X0, i));
    }
}

// An empty list must return before the accumulator is looked up. The same pairing of lift and
// assembler throws in the next test, where the list has a block.
TEST(LiftHessianPush, EmptyListRequestsNothing) {
    const StackedLift lift({make_lift(0, 3, 0, {{{0, 1.0}}})});
    BlockAccumulator<3, 3> none;
    Block12SpMatAssembler a;  // no 3x3 accumulator
    EXPECT_EQ(error_of([&] { lift_hessian_push(lift, none, a, "t"); }), "<no error>");
    EXPECT_EQ(a.accumulator12()->count, 0);
}

TEST(LiftHessianPush, MissingAccumulatorsAreReportedUnderTheTermsName) {
    const BlockAccumulator<3, 3> list = blocks_of({{0, 0}});
    const StackedLift nodal({make_lift(0, 3, 0, {{{0, 1.0}}})});
    Block12SpMatAssembler affine_only;
    EXPECT_EQ(error_of([&] { lift_hessian_push(nodal, list, affine_only, "boundary_conditions.cable"); }),
              "EnergyTerm 'boundary_conditions.cable' wants a BlockSize=3 accumulator but the active Assembler "
              "doesn't expose one");
    const StackedLift affine({make_lift(0, 12, 0, {{{0, 1.0}}})});
    BlockSpMatAssembler nodal_only;
    EXPECT_EQ(error_of([&] { lift_hessian_push(affine, list, nodal_only, "ipc_contact"); }),
              "EnergyTerm 'ipc_contact' wants a BlockSize=12 accumulator but the active Assembler doesn't expose one");
    // The failed push must leave the accumulator that does exist untouched.
    EXPECT_EQ(nodal_only.accumulator3()->count, 0);

    // Mixed widths across blocks need the coupled scalar sink.
    const StateLayout l = layout_of({{"affine", 1, 12, BlockKind::Nodal, 1.0}, {"fem", 2, 3, BlockKind::Nodal, 1.0}});
    // A dense member beside a 12-DOF one, so the stack has no common node width. Block (0, 1) then
    // couples the affine point to the dense point.
    Lift dense;
    dense.block_id = 1;
    dense.dofs_per_node = 3;
    dense.num_points = 1;
    dense.dense.push_back(Eigen::Matrix3d::Identity());
    dense.body_row.push_back(0);
    dense.dof_offset = l.block_offset("fem");
    const StackedLift with_dense({make_lift(0, 12, 0, {{{0, 1.0}}}), dense});
    MixedSpMatAssembler no_sink;
    // Unlike the two messages above, this expected text names JacobianCoupling and not the term
    // passed in.
    EXPECT_EQ(error_of([&] { lift_hessian_push(with_dense, blocks_of({{0, 1}}), no_sink, "ipc_contact"); }),
              "JacobianCoupling: cross-block contact needs the coupled scalar triplets (CoupledScalarAssembler)");
}

}  // namespace
}  // namespace quoril
