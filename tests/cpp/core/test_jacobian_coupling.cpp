/*
 * Checks JacobianCoupling::apply, which maps 3x3 contact blocks between stacked points to Hessian
 * entries on the degrees of freedom behind those points. Helper functions build lifts of several
 * kinds (node weights, affine bodies, dense reduced rows, fixed points), and a StackedLift numbers
 * their points consecutively in list order. Blocks collects the 3x3 input, and expected_matrix
 * computes the same sum densely from Jacobians obtained by evaluating point positions. Some tests
 * compare a finalized matrix with that oracle; others read the accumulators or the scalar sink
 * straight after apply to pin block order, indices, exact values, error texts and independence
 * from the thread count.
 */
#include <random>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "core/block_spmat_assembler.hpp"
#include "core/coupled_scalar_assembler.hpp"
#include "core/jacobian_coupling.hpp"
#include "core/mixed_spmat_assembler.hpp"
#include "core/state_layout.hpp"

namespace quoril {
namespace {

using Mat3 = Eigen::Matrix<double, 3, 3, Eigen::RowMajor>;

// Layout: affine bodies (2 x 12 DOFs) at 0, FEM nodes (10 x 3) at 24, a reduced
// block of two bodies with 5 coordinates each at 54.
struct Fixture {
    StateLayout layout;
    // Both are offsets in scalar DOFs, not in nodes or bodies; tests divide fem by 3 to get a 3x3
    // block index, here 24 / 3 = 8.
    std::int32_t fem = 0, reduced = 0;
    Fixture() {
        // The order of these calls fixes the block ids the lift helpers write by hand: 0 for
        // affine, 1 for FEM and 2 for reduced. Reordering them means changing the helpers as well.
        layout.add_block({"affine", 2, 12, BlockKind::Nodal, 1.0});
        layout.add_block({"fem_displacement", 10, 3, BlockKind::Nodal, 1.0});
        layout.add_block({"reduced", 2, 5, BlockKind::Reduced, 1.0});
        layout.allocate_state();
        fem = layout.block_offset("fem_displacement");
        reduced = layout.block_offset("reduced");
    }
    // 24 + 30 + 10 = 64 for this layout.
    int n() const { return layout.num_dofs(); }
};

// One point per listed node. The block id is set by hand to match the position of the FEM block in
// the layout; tests may overwrite the entry weights before stacking.
Lift fem_identity(const Fixture& fx, std::vector<std::int32_t> nodes) {
    Lift l = identity_lift(nodes, fx.fem);
    l.block_id = 1;
    return l;
}

// Sparse rows in compressed form: the entries of point i lie between row_starts[i] and
// row_starts[i + 1], so there is one more start than there are points. With 2 points of 8 entries
// the starts are 0, 8, 16. The fixed seed makes the weights repeatable.
Lift fem_weighted(const Fixture& fx, int points, int per_point, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> w(-1, 1);
    Lift l;
    l.block_id = 1;
    l.dof_offset = fx.fem;
    l.num_points = points;
    l.row_starts.push_back(0);
    for (int i = 0; i < points; ++i) {
        // Nodes wrap modulo the 10 FEM nodes, so neighbouring points share nodes, and a point has
        // no repeated node while per_point is at most 10. Point 5 with 8 entries uses nodes 5 to
        // 9, then 0 to 2.
        for (int k = 0; k < per_point; ++k) l.entries.push_back({(i + k) % 10, w(rng), Eigen::Vector3d::Zero()});
        l.row_starts.push_back(static_cast<std::int32_t>(l.entries.size()));
    }
    return l;
}

// One entry per point, naming its body, with a weight near 1 and a random offset. The same body
// may be listed repeatedly to give several points on it. dof_offset keeps its default because the
// affine block starts at DOF 0.
Lift affine(std::vector<std::int32_t> bodies, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1, 1);
    Lift l;
    l.block_id = 0;
    l.dofs_per_node = 12;
    l.num_points = static_cast<std::int32_t>(bodies.size());
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        l.row_starts.push_back(static_cast<std::int32_t>(i));
        l.entries.push_back({bodies[i], 1.0 + 0.1 * u(rng), {u(rng), u(rng), u(rng)}});
    }
    // Closing start of the compressed rows; three points give 0, 1, 2, 3.
    l.row_starts.push_back(l.num_points);
    return l;
}

// Each point carries its own 3x5 Jacobian instead of weighted entries, and body_row selects the
// body whose five coordinates it multiplies. Body row 1 therefore starts at reduced + 5 = 59.
Lift dense(const Fixture& fx, std::vector<std::int32_t> body_rows, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1, 1);
    Lift l;
    l.block_id = 2;
    l.dofs_per_node = 5;
    l.dof_offset = fx.reduced;
    l.num_points = static_cast<std::int32_t>(body_rows.size());
    for (auto b : body_rows) {
        Eigen::Matrix<double, 3, Eigen::Dynamic> J(3, 5);
        for (auto& v : J.reshaped()) v = u(rng);
        l.dense.push_back(J);
        l.body_row.push_back(b);
        l.vertex_const.push_back(Eigen::Vector3d(u(rng), u(rng), u(rng)));
    }
    return l;
}

// All row starts are zero, so each point has an empty row and depends on no DOF. Its position is
// the constant (1, 2, 3), which gives a zero Jacobian.
Lift static_points(int n) {
    Lift l;
    l.num_points = n;
    l.row_starts.assign(static_cast<std::size_t>(n) + 1, 0);
    l.vertex_const.assign(static_cast<std::size_t>(n), Eigen::Vector3d(1, 2, 3));
    return l;
}

// Jacobian of every stacked point by evaluation: column j = x_p(e_j) - x_p(0).
Eigen::MatrixXd dense_jacobian(const StackedLift& s, int n) {
    Eigen::MatrixXd J(3 * s.num_points, n);
    Eigen::VectorXd x = Eigen::VectorXd::Zero(n);
    for (int p = 0; p < s.num_points; ++p) {
        // Positions are affine in x, so a unit step gives the derivative itself up to rounding,
        // with no step size to tune. Subtracting the position at x = 0 removes constant parts such
        // as vertex_const.
        const Eigen::Vector3d base = s.position(p, x);
        for (int j = 0; j < n; ++j) {
            x[j] = 1.0;
            J.block(3 * p, j, 3, 1) = s.position(p, x) - base;
            // Restored so that the next column again perturbs a single DOF.
            x[j] = 0.0;
        }
    }
    return J;
}

// Input list for apply. The test passes count separately from the accumulator, so it must match
// the number of add calls.
struct Blocks {
    BlockAccumulator<3, 3> acc;
    std::int32_t count = 0;
    void add(int a, int b, const Mat3& H) {
        const auto k = acc.reserve_hessian_blocks(1);
        acc.blocks[static_cast<std::size_t>(k)].row = a;
        acc.blocks[static_cast<std::size_t>(k)].col = b;
        // Mat3 is row-major, which lets the nine stored values be mapped directly; Eigen's default
        // column-major type would store the transpose.
        Mat3::Map(acc.blocks[static_cast<std::size_t>(k)].values.data()) = H;
        ++count;
    }
};

// apply() over all of blocks must throw std::runtime_error with exactly message.
void expect_apply_error(const StackedLift& s, const Blocks& blocks, Assembler& a, const char* message) {
    // EXPECT_STREQ compares the whole text, so a reworded message fails. An exception of another
    // type is not caught here and fails the test through gtest.
    try {
        JacobianCoupling::apply(s, blocks.acc, blocks.count, a);
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), message);
    }
}

// The generator is taken by reference and advances, so successive calls give different matrices.
// They are not symmetric, which makes a swapped or transposed block show up in the comparisons.
Mat3 random_h(std::mt19937& rng) {
    std::uniform_real_distribution<double> u(-1, 1);
    Mat3 H;
    for (auto& v : H.reshaped()) v = u(rng);
    return H;
}

// Sum of J_a^T H_ab J_b over the blocks, built from the evaluated Jacobian.
Eigen::MatrixXd expected_matrix(const StackedLift& s, const Blocks& blocks, int n) {
    const Eigen::MatrixXd J = dense_jacobian(s, n);
    Eigen::MatrixXd K = Eigen::MatrixXd::Zero(n, n);
    for (std::int32_t i = 0; i < blocks.count; ++i) {
        const auto& b = blocks.acc.blocks[static_cast<std::size_t>(i)];
        const Mat3 H = Mat3::Map(b.values.data());
        // Accumulating with += means repeated point pairs add up, as they must in the assembled
        // matrix. Three rows per point, so point p starts at row 3 * p.
        K += J.middleRows(3 * b.row, 3).transpose() * H * J.middleRows(3 * b.col, 3);
    }
    return K;
}

// Full assembly path: the layout is analyzed before the pass begins, apply fills the accumulators,
// and the matrix is read only after finalize. The result is densified for comparison with
// expected_matrix.
Eigen::MatrixXd assembled(Fixture& fx, const StackedLift& s, const Blocks& blocks) {
    CoupledScalarAssembler a;
    a.analyze(fx.layout);
    a.begin(0);
    JacobianCoupling::apply(s, blocks.acc, blocks.count, a);
    a.finalize({});
    return Eigen::MatrixXd(a.matrix);
}

// Stacked numbering: points 0-2 are single nodes, 3-4 weighted nodes, 5-7 affine, 8-9 fixed and
// 10-12 reduced. Tests that name a point by number rely on this order.
StackedLift mixed_stack(const Fixture& fx) {
    std::vector<Lift> lifts;
    lifts.push_back(fem_identity(fx, {0, 3, 7}));
    lifts.push_back(fem_weighted(fx, 2, 8, 1u));
    lifts.push_back(affine({0, 1, 1}, 2u));
    lifts.push_back(static_points(2));
    lifts.push_back(dense(fx, {0, 1, 1}, 3u));
    return StackedLift(std::move(lifts));
}

// Covers all 169 ordered pairs of the 13 points, so each lift kind meets each other kind both as
// row and as column, including a point against itself.
TEST(JacobianCoupling, EqualsDenseJtHJForMixedLifts) {
    Fixture fx;
    const StackedLift s = mixed_stack(fx);
    ASSERT_EQ(s.num_points, 13);
    std::mt19937 rng(7);
    Blocks blocks;
    for (int a = 0; a < s.num_points; ++a)
        for (int b = 0; b < s.num_points; ++b) blocks.add(a, b, random_h(rng));
    // Point 4 is the second weighted point and point 11 lies on reduced body 1, so this repeat
    // goes through the cross-block path; the next one repeats a plain node pair.
    blocks.add(4, 11, random_h(rng));  // a repeated pair is mapped again
    blocks.add(1, 2, random_h(rng));
    const Eigen::MatrixXd K = assembled(fx, s, blocks);
    const Eigen::MatrixXd E = expected_matrix(s, blocks, fx.n());
    // The bound scales with the largest expected entry, and the added 1 keeps it usable when that
    // entry is small.
    EXPECT_LT((K - E).cwiseAbs().maxCoeff(), 1e-12 * (1.0 + E.cwiseAbs().maxCoeff()));
}

// Same comparison as the mixed test, with one DOF width at a time, so a failure points to a single
// mapping; the case name is printed with it.
TEST(JacobianCoupling, EqualsDenseJtHJPerLiftKind) {
    Fixture fx;
    struct Case {
        const char* name;
        std::vector<Lift> lifts;
    };
    std::vector<Case> cases;
    cases.push_back({"3-dof", {}});
    cases.back().lifts.push_back(fem_identity(fx, {1, 2, 9}));
    cases.back().lifts.push_back(fem_weighted(fx, 3, 4, 11u));
    cases.push_back({"12-dof", {}});
    cases.back().lifts.push_back(affine({0, 1, 0, 1}, 12u));
    cases.push_back({"dense", {}});
    cases.back().lifts.push_back(dense(fx, {1, 0, 1, 1}, 13u));
    for (auto& c : cases) {
        const StackedLift s(std::move(c.lifts));
        std::mt19937 rng(3);
        Blocks blocks;
        for (int a = 0; a < s.num_points; ++a)
            for (int b = 0; b < s.num_points; ++b) blocks.add(a, b, random_h(rng));
        const Eigen::MatrixXd E = expected_matrix(s, blocks, fx.n());
        EXPECT_LT((assembled(fx, s, blocks) - E).cwiseAbs().maxCoeff(), 1e-12 * (1.0 + E.cwiseAbs().maxCoeff()))
            << c.name;
    }
}

TEST(JacobianCoupling, NodeToNodeBlock) {
    Fixture fx;
    Lift l = fem_identity(fx, {2, 5});
    // Powers of two make the scaling exact, so the values can be compared with EXPECT_EQ.
    l.entries[0].weight = 0.5;
    l.entries[1].weight = -2.0;
    const StackedLift s(std::vector<Lift>{l});
    std::mt19937 rng(1);
    const Mat3 H = random_h(rng);
    Blocks blocks;
    blocks.add(0, 1, H);
    CoupledScalarAssembler a;
    // No analyze or begin is needed when only the accumulators are inspected.
    JacobianCoupling::apply(s, blocks.acc, 1, a);
    const auto& acc = *a.accumulator3();
    ASSERT_EQ(acc.count, 1);
    // Indices count 3x3 blocks over the whole system: node 2 starts at DOF 24 + 6 = 30, which is
    // block 10, and node 5 at DOF 39, which is block 13.
    EXPECT_EQ(acc.blocks[0].row, (fx.fem + 6) / 3);
    EXPECT_EQ(acc.blocks[0].col, (fx.fem + 15) / 3);
    EXPECT_EQ(Mat3::Map(acc.blocks[0].values.data()), (0.5 * -2.0) * H);
}

// One input block fans out to one output block per row node. The loop fixes their order to that of
// the lift entries, not just their sum.
TEST(JacobianCoupling, EightNodesAgainstOneInRowOrder) {
    Fixture fx;
    std::vector<Lift> lifts;
    lifts.push_back(fem_weighted(fx, 1, 8, 4u));
    lifts.push_back(fem_identity(fx, {9}));
    // Copied before the vector is moved into the stack, because the weights and nodes are needed
    // for the expected values.
    const Lift first = lifts[0];
    const StackedLift s(std::move(lifts));
    std::mt19937 rng(2);
    const Mat3 H = random_h(rng);
    Blocks blocks;
    blocks.add(0, 1, H);
    BlockSpMatAssembler a;  // 3x3 only: enough for this class
    JacobianCoupling::apply(s, blocks.acc, 1, a);
    const auto& acc = *a.accumulator3();
    ASSERT_EQ(acc.count, 8);
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(acc.blocks[static_cast<std::size_t>(k)].row, fx.fem / 3 + first.entries[static_cast<std::size_t>(k)].node);
        EXPECT_EQ(acc.blocks[static_cast<std::size_t>(k)].col, fx.fem / 3 + 9);
        // Exact equality is intended: the two weights are multiplied first and then scale H, the
        // same order of operations as in the expected expression.
        EXPECT_EQ(Mat3::Map(acc.blocks[static_cast<std::size_t>(k)].values.data()),
                  first.entries[static_cast<std::size_t>(k)].weight * 1.0 * H);
    }
}

TEST(JacobianCoupling, NodeAgainstAffineBody) {
    Fixture fx;
    std::vector<Lift> lifts;
    Lift node = fem_identity(fx, {4});
    node.entries[0].weight = 0.75;
    lifts.push_back(node);
    Lift body = affine({1}, 5u);
    body.entries[0].weight = 1.5;
    body.entries[0].offset = Eigen::Vector3d(0.2, -0.4, 0.8);
    lifts.push_back(body);
    const StackedLift s(std::move(lifts));
    std::mt19937 rng(9);
    const Mat3 H = random_h(rng);
    Blocks blocks;
    blocks.add(0, 1, H);
    // The mirrored pair gets the transposed matrix, so the 12x3 output must be the transpose of
    // the 3x12 one.
    blocks.add(1, 0, H.transpose());
    CoupledScalarAssembler a;
    JacobianCoupling::apply(s, blocks.acc, 2, a);
    const auto& r = *a.rect_accumulator_3x12();
    ASSERT_EQ(r.count, 1);
    EXPECT_EQ(r.blocks[0].row, (fx.fem + 12) / 3);
    // The column counts 12-DOF bodies while the row counts 3-DOF nodes; each side of a rectangular
    // block uses its own unit.
    EXPECT_EQ(r.blocks[0].col, 1);
    // Factors of the four 3-DOF groups of the body: the weight for the first, then the offset
    // components. The weight does not multiply the offset, so the second factor is 0.2 and not
    // 0.3.
    const double coef[4] = {1.5, 0.2, -0.4, 0.8};
    // Values are row-major with 12 per row. For k = 1, m = 2, j = 0 the index is 12 + 6 = 18 and
    // the value 0.75 * -0.4 * H(1, 0).
    for (int k = 0; k < 3; ++k)
        for (int m = 0; m < 4; ++m)
            for (int j = 0; j < 3; ++j)
                EXPECT_NEAR(r.blocks[0].values[static_cast<std::size_t>(12 * k + 3 * m + j)], 0.75 * coef[m] * H(k, j), 1e-15);
    const auto& l = *a.rect_accumulator_12x3();
    ASSERT_EQ(l.count, 1);
    EXPECT_EQ(l.blocks[0].row, 1);
    EXPECT_EQ(l.blocks[0].col, (fx.fem + 12) / 3);
    // Three values per row, with row 3 * m + k. H is read as (j, k) because this block was given
    // the transpose.
    for (int m = 0; m < 4; ++m)
        for (int k = 0; k < 3; ++k)
            for (int j = 0; j < 3; ++j)
                EXPECT_NEAR(l.blocks[0].values[static_cast<std::size_t>(3 * (3 * m + k) + j)], 0.75 * coef[m] * H(j, k), 1e-15);
}

TEST(JacobianCoupling, ReducedBodiesFoldIntoOneBlockPerDofPair) {
    Fixture fx;
    // Points 0 and 1 on body row 0, point 2 on body row 1: the blocks (0, 2) and
    // (1, 2) share first DOFs and become one 5 x 5 block.
    const StackedLift s(std::vector<Lift>{dense(fx, {0, 0, 1}, 21u)});
    std::mt19937 rng(5);
    Blocks blocks;
    blocks.add(0, 2, random_h(rng));
    blocks.add(1, 2, random_h(rng));
    MixedSpMatAssembler a;  // same block: no sink needed
    JacobianCoupling::apply(s, blocks.acc, blocks.count, a);
    const auto& acc1 = *a.accumulator1();
    // 25 entries rather than 50 show that the two contributions were summed before being written
    // out.
    ASSERT_EQ(acc1.count, 25);
    const Eigen::MatrixXd E = expected_matrix(s, blocks, fx.n());
    for (int k = 0; k < 25; ++k) {
        const auto& b = acc1.blocks[static_cast<std::size_t>(k)];
        // Row-major order inside the block: k = 7 is row 54 + 1 = 55 and column 59 + 2 = 61.
        EXPECT_EQ(b.row, fx.reduced + k / 5);
        EXPECT_EQ(b.col, fx.reduced + 5 + k % 5);
        EXPECT_NEAR(b.values[0], E(b.row, b.col), 1e-14);
    }
}

// A reduced point against a FEM node spans two layout blocks, so its 5 x 3 result goes out as
// scalar triplets instead of into the BlockSize=1 accumulator.
TEST(JacobianCoupling, CrossBlockReducedNeedsTheSink) {
    Fixture fx;
    std::vector<Lift> lifts;
    lifts.push_back(dense(fx, {1}, 31u));
    lifts.push_back(fem_identity(fx, {6}));
    const StackedLift s(std::move(lifts));
    std::mt19937 rng(6);
    Blocks blocks;
    blocks.add(0, 1, random_h(rng));
    {
        CoupledScalarAssembler a;
        JacobianCoupling::apply(s, blocks.acc, 1, a);
        const auto& sink = *a.coupled_scalar_sink();
        ASSERT_EQ(sink.size(), 15u);
        EXPECT_EQ(a.accumulator1()->count, 0);
        const Eigen::MatrixXd E = expected_matrix(s, blocks, fx.n());
        for (std::size_t k = 0; k < 15; ++k) {
            // Body row 1 starts at DOF 59 and node 6 at 24 + 18 = 42, so k = 7 must be row 61,
            // column 43.
            EXPECT_EQ(sink[k].row, fx.reduced + 5 + static_cast<int>(k) / 3);
            EXPECT_EQ(sink[k].col, fx.fem + 18 + static_cast<int>(k) % 3);
            EXPECT_NEAR(sink[k].value, E(sink[k].row, sink[k].col), 1e-14);
        }
    }
    // Both other assemblers must fail with the same message, including MixedSpMatAssembler, which
    // does offer the BlockSize=1 accumulator.
    for (int which = 0; which < 2; ++which) {
        std::unique_ptr<Assembler> a;
        if (which == 0) a = std::make_unique<MixedSpMatAssembler>();
        else a = std::make_unique<BlockSpMatAssembler>();
        expect_apply_error(s, blocks, *a,
                           "JacobianCoupling: cross-block contact needs the coupled scalar triplets "
                           "(CoupledScalarAssembler)");
    }
}

TEST(JacobianCoupling, MissingAccumulatorsNameIpcContact) {
    Fixture fx;
    {
        // Typed 3x3 entries are written before the 3x12 lookup fails.
        std::vector<Lift> lifts;
        lifts.push_back(fem_identity(fx, {0}));
        lifts.push_back(affine({0}, 1u));
        const StackedLift s(std::move(lifts));
        Blocks blocks;
        blocks.add(0, 0, Mat3::Identity());
        blocks.add(0, 1, Mat3::Identity());
        BlockSpMatAssembler a;
        expect_apply_error(s, blocks, a,
                           "EnergyTerm 'ipc_contact' wants a rectangular 3x12 accumulator but the active Assembler "
                           "doesn't expose one (a CoupledScalarAssembler is required for mixed-block-size contact)");
        // The failed call leaves its earlier output in place: apply does not roll back, so a
        // caller that catches the error holds a partly filled assembler.
        EXPECT_EQ(a.accumulator3()->count, 1);
    }
    {
        // Same-block reduced output without a BlockSize=1 accumulator.
        const StackedLift s(std::vector<Lift>{dense(fx, {0, 1}, 2u)});
        Blocks blocks;
        blocks.add(0, 1, Mat3::Identity());
        BlockSpMatAssembler a;
        expect_apply_error(s, blocks, a,
                           "EnergyTerm 'ipc_contact' wants a BlockSize=1 accumulator but the active Assembler doesn't "
                           "expose one");
    }
}

// Records every accessor call.
class RecordingAssembler final : public Assembler {
public:
    int calls = 0;
    void analyze(const StateLayout&) override {}
    void begin(std::int64_t) override {}
    void finalize(std::span<const std::uint8_t>) override {}
    std::vector<ScalarTriplet>* coupled_scalar_sink() override { return ++calls, nullptr; }
    BlockAccumulator<3, 3>* accumulator3() override { return ++calls, nullptr; }
    BlockAccumulator<1, 1>* accumulator1() override { return ++calls, nullptr; }
    BlockAccumulator<12, 12>* accumulator12() override { return ++calls, nullptr; }
    BlockAccumulator<12, 3>* rect_accumulator_12x3() override { return ++calls, nullptr; }
    BlockAccumulator<3, 12>* rect_accumulator_3x12() override { return ++calls, nullptr; }
};

TEST(JacobianCoupling, NothingToDoMakesNoLookup) {
    Fixture fx;
    std::vector<Lift> lifts;
    lifts.push_back(static_points(2));
    lifts.push_back(fem_identity(fx, {1}));
    const StackedLift s(std::move(lifts));
    Blocks blocks;
    // Points 0 and 1 are fixed and point 2 is a FEM node, so this pair is fixed on both sides and
    // the next one only on its column side. One fixed side is enough to make the product zero.
    blocks.add(0, 1, Mat3::Identity());
    blocks.add(2, 0, Mat3::Identity());
    RecordingAssembler a;
    // A count of 0 must return early even though the accumulator holds blocks.
    JacobianCoupling::apply(s, blocks.acc, 0, a);
    JacobianCoupling::apply(s, blocks.acc, blocks.count, a);
    EXPECT_EQ(a.calls, 0);
}

// A sparse lift with 6 DOFs per node is neither 3 nor 12 wide. It is skipped without an exception,
// both as row and as column.
TEST(JacobianCoupling, SparseRowsOfOtherWidthsContributeNothing) {
    Fixture fx;
    Lift six;
    six.block_id = 1;
    six.dofs_per_node = 6;
    six.dof_offset = fx.fem;
    six.num_points = 1;
    six.row_starts = {0, 1};
    six.entries = {{1, 1.0, {2.0, 0, 0}}};
    std::vector<Lift> lifts;
    lifts.push_back(six);
    lifts.push_back(fem_identity(fx, {0}));
    const StackedLift s(std::move(lifts));
    Blocks blocks;
    blocks.add(0, 1, Mat3::Identity());
    blocks.add(1, 0, Mat3::Identity());
    CoupledScalarAssembler a;
    JacobianCoupling::apply(s, blocks.acc, blocks.count, a);
    EXPECT_EQ(a.accumulator3()->count, 0);
    EXPECT_EQ(a.accumulator1()->count, 0);
    EXPECT_TRUE(a.coupled_scalar_sink()->empty());
}

// Many records for one DOF pair must still give a single 5 x 5 block, however the summation is
// split up.
TEST(JacobianCoupling, LargeGroupIsChunkedAndEmittedOnce) {
    Fixture fx;
    // 50 x 50 blocks between two reduced points of fixed bodies: 2500 records of one key.
    const StackedLift s(std::vector<Lift>{dense(fx, {0, 1}, 41u)});
    std::mt19937 rng(8);
    Blocks blocks;
    for (int k = 0; k < 2500; ++k) blocks.add(0, 1, random_h(rng));
    MixedSpMatAssembler a;
    JacobianCoupling::apply(s, blocks.acc, blocks.count, a);
    const auto& acc1 = *a.accumulator1();
    ASSERT_EQ(acc1.count, 25);
    const Eigen::MatrixXd E = expected_matrix(s, blocks, fx.n());
    for (int k = 0; k < 25; ++k) {
        const auto& b = acc1.blocks[static_cast<std::size_t>(k)];
        // Looser than the small fold test because 2500 terms are summed, and relative to each
        // entry's size.
        EXPECT_NEAR(b.values[0], E(b.row, b.col), 1e-11 * (1.0 + std::abs(E(b.row, b.col))));
    }
}

// Compares bit for bit, so both the order of the output and the order of each floating-point sum
// must not depend on scheduling.
TEST(JacobianCoupling, IdenticalOutputOnOneAndEightThreads) {
    Fixture fx;
    std::vector<Lift> lifts;
    lifts.push_back(fem_identity(fx, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    lifts.push_back(fem_weighted(fx, 20, 8, 17u));
    lifts.push_back(affine({0, 1, 1, 0, 1}, 18u));
    lifts.push_back(dense(fx, {0, 1, 0, 1, 1, 0}, 19u));
    const StackedLift s(std::move(lifts));
    std::mt19937 rng(10);
    std::uniform_int_distribution<int> pick(0, s.num_points - 1);
    Blocks blocks;
    // Drawn once and shared by both runs. With 41 points there are 1681 possible pairs, so 20000
    // draws repeat pairs often and exercise the folding of reduced blocks.
    for (int k = 0; k < 20000; ++k) blocks.add(pick(rng), pick(rng), random_h(rng));
    auto run = [&](int threads) {
        auto a = std::make_unique<CoupledScalarAssembler>();
        // The arena caps the parallelism of the TBB work started inside execute, so the one-thread
        // run gives a serial reference.
        tbb::task_arena arena(threads);
        arena.execute([&] { JacobianCoupling::apply(s, blocks.acc, blocks.count, *a); });
        return a;
    };
    const auto one = run(1);
    const auto eight = run(8);
    // Checks the first count blocks in storage order and uses exact comparison of the values; a
    // tolerance would hide a changed summation order.
    auto same = [](const auto* x, const auto* y) {
        if (x->count != y->count) return false;
        for (std::int64_t k = 0; k < x->count; ++k) {
            const auto& a = x->blocks[static_cast<std::size_t>(k)];
            const auto& b = y->blocks[static_cast<std::size_t>(k)];
            if (a.row != b.row || a.col != b.col || a.values != b.values) return false;
        }
        return true;
    };
    EXPECT_TRUE(same(one->accumulator3(), eight->accumulator3()));
    EXPECT_TRUE(same(one->accumulator12(), eight->accumulator12()));
    EXPECT_TRUE(same(one->accumulator1(), eight->accumulator1()));
    EXPECT_TRUE(same(one->rect_accumulator_3x12(), eight->rect_accumulator_3x12()));
    EXPECT_TRUE(same(one->rect_accumulator_12x3(), eight->rect_accumulator_12x3()));
    const auto& s1 = *one->coupled_scalar_sink();
    const auto& s8 = *eight->coupled_scalar_sink();
    ASSERT_EQ(s1.size(), s8.size());
    // Keeps the triplet comparison from passing on two empty sinks.
    ASSERT_GT(s1.size(), 0u);
    for (std::size_t k = 0; k < s1.size(); ++k) {
        EXPECT_EQ(s1[k].row, s8[k].row);
        EXPECT_EQ(s1[k].col, s8[k].col);
        EXPECT_EQ(s1[k].value, s8[k].value);
    }
    // And the whole equals the dense oracle.
    CoupledScalarAssembler& a = *eight;
    // Here analyze runs after the accumulators are filled, the reverse of assembled(), and begin
    // is not called in between; the collected entries must survive until finalize builds the
    // matrix.
    a.analyze(fx.layout);
    a.finalize({});
    const Eigen::MatrixXd E = expected_matrix(s, blocks, fx.n());
    EXPECT_LT((Eigen::MatrixXd(a.matrix) - E).cwiseAbs().maxCoeff(), 1e-10 * (1.0 + E.cwiseAbs().maxCoeff()));
}

}  // namespace
}  // namespace quoril
