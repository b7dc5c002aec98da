/*
 * Checks the penalty term, which sums w/2 |follower point - anchor point|^2 over the bonded
 * points, against finite differences and small cases counted by hand. Each bond pairs a follower
 * lift with an anchor lift row by row; the term stacks the bonds in order and repeats a bond's
 * stiffness for each of its points. Since the lifts are linear in the DOFs, the Hessian is
 * constant and is built as a list of scalar triplets. That list goes to the coupled assembler,
 * because follower and anchor live in different DOF blocks.
 */
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boundary_conditions/attach_penalty_term.hpp"
#include "boundary_conditions/bond_test_support.hpp"
#include "core/block_spmat_assembler.hpp"

namespace quoril::test {
namespace {

namespace bc = boundary_conditions;
using bc::ResolvedAttachBond;

// Adds one random rest position per point. Eigen draws from std::rand, so reseeding here makes the
// offsets repeatable whatever was drawn before.
Lift with_rest(Lift l, unsigned seed) {
    std::srand(seed);
    for (std::int32_t i = 0; i < l.num_points; ++i) l.vertex_const.push_back(Eigen::Vector3d::Random());
    return l;
}

// Two bonds over 60 DOFs: a dense (reduced) follower on a 3-DOF anchor whose
// points blend four nodes, and a 3-DOF follower on a 12-DOF (affine) anchor.
std::vector<ResolvedAttachBond> mixed_bonds() {
    std::srand(5);
    std::vector<Eigen::Matrix<double, 3, Eigen::Dynamic>> dense(2);
    for (auto& d : dense) d = Eigen::Matrix<double, 3, Eigen::Dynamic>::Random(3, 6);
    // The DOF ranges do not overlap: the dense follower has 0 to 5 and its six anchor nodes 6 to
    // 23, then the second follower starts at 24 and its two 12-DOF anchor nodes fill 36 to 59.
    ResolvedAttachBond first{with_rest(dense_lift(0, dense), 1),
                             sparse_lift(3, 6, {{{0, 0.1}, {1, 0.2}, {2, 0.3}, {3, 0.4}}, {{2, 0.25}, {3, 0.25}, {4, 0.25}, {5, 0.25}}}),
                             3.0};
    ResolvedAttachBond second{with_rest(sparse_lift(3, 24, {{{0, 1.0}}, {{1, 1.0}}, {{3, 0.5}}}), 2),
                              sparse_lift(12, 36, {{{0, 1, 0.2, -0.3, 0.4}}, {{1, 1, 0.5, 0.1, -0.2}},
                                                   {{0, 0.5, 0.1, 0.1, 0.1}, {1, 0.5, -0.1, 0.3, 0.2}}}),
                              7.0};
    return {first, second};
}

// One follower node and one anchor node, weight 1, 3-DOF bodies: DOFs 0..2 and 3..5.
std::vector<ResolvedAttachBond> node_to_node(double w) {
    // Neither lift has a rest position, so the points are the DOFs themselves and the gap is
    // x[0..2] - x[3..5].
    return {{sparse_lift(3, 0, {{{0, 1.0}}}), sparse_lift(3, 3, {{{0, 1.0}}}), w}};
}

TEST(PenaltyStitchTerm, EnergyGradientAndHessianMatchTheirOracles) {
    const auto bonds = mixed_bonds();
    auto term = bc::make_penalty_stitch_term(bonds);
    EXPECT_EQ(term->name(), "penalty_stitch");
    // The entries bypass the block accumulators and go to the scalar sink, so there are no blocks
    // to announce.
    EXPECT_EQ(term->hessian_nnz_estimate(), 0);
    ASSERT_EQ(term->num_points(), 5);
    // The first bond has two points and the second three, so the stiffnesses 3 and 7 are repeated
    // two and three times.
    EXPECT_EQ(term->point_stiffness(), (std::vector<double>{3, 3, 7, 7, 7}));

    const Eigen::VectorXd x = random_vector(60, 9);
    double expected = 0.0;
    for (std::int32_t i = 0; i < 5; ++i) {
        const Eigen::Vector3d d = term->follower_stack().position(i, x) - term->anchor_stack().position(i, x);
        expected += 0.5 * term->point_stiffness()[static_cast<std::size_t>(i)] * d.squaredNorm();
    }
    EXPECT_NEAR(term->energy(x), expected, 1e-12 * expected);
    expect_close(term_gradient(*term, x), fd_gradient(*term, x, 1e-6), 1e-7);
    const Eigen::MatrixXd H = coupled_dense_hessian(*term, x);
    expect_close(H, fd_hessian(*term, x, 1e-5), 1e-7);
    // Exact equality: the follower-anchor blocks must be bitwise transposes of the anchor-follower
    // blocks.
    EXPECT_EQ(H, H.transpose());
    // Constant: the same triplets at any state.
    expect_close(coupled_dense_hessian(*term, random_vector(60, 10)), H, 0.0);
}

TEST(PenaltyStitchTerm, OneNodePairEmitsFourWholeBlocks) {
    const auto couplings = bc::build_penalty_couplings(node_to_node(4.0));
    // Four blocks of nine entries. The zeros off the diagonal of each block are emitted too.
    ASSERT_EQ(couplings.size(), 36u);
    // Keys in order: (f, f), (f, a), (a, f), (a, a).
    const std::int32_t row0[4] = {0, 0, 3, 3}, col0[4] = {0, 3, 0, 3};
    // The gap has Jacobian [I, -I], so w J^T J has plus signs on the diagonal blocks and minus
    // signs on the mixed ones.
    const double sign[4] = {1, -1, -1, 1};
    for (int b = 0; b < 4; ++b) {
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                // Blocks follow one another, each row by row. Block 1, row 2, column 0 is entry
                // 15, which sits at global (2, 3).
                const auto& t = couplings[static_cast<std::size_t>(9 * b + 3 * r + c)];
                EXPECT_EQ(t.row, row0[b] + r);
                EXPECT_EQ(t.col, col0[b] + c);
                EXPECT_EQ(t.value, r == c ? sign[b] * 4.0 : 0.0);
            }
        }
    }
}

TEST(PenaltyStitchTerm, PointsOnTheSameAnchorNodesShareOneBlock) {
    // Follower nodes 0 and 1; both points blend anchor nodes 2 and 3 equally.
    const std::vector<ResolvedAttachBond> bonds = {
        {sparse_lift(3, 0, {{{0, 1.0}}, {{1, 1.0}}}), sparse_lift(3, 0, {{{2, 0.5}, {3, 0.5}}, {{2, 0.5}, {3, 0.5}}}), 2.0}};
    const auto couplings = bc::build_penalty_couplings(bonds);
    // Each follower node has a 3x3 block, and the shared anchor pair has one 6x6 block. Each of
    // the two points adds a 3x6 coupling and its transpose, which makes four of 18. Without
    // merging there would be 36 more.
    EXPECT_EQ(couplings.size(), 9u + 9u + 36u + 4u * 18u);
    // Counts the triplets at anchor node 2's first DOF. Unmerged points would give two entries of
    // 0.5 where one of 1.0 is expected.
    std::int32_t shared = 0;
    for (const auto& t : couplings) {
        if (t.row == 6 && t.col == 6) {
            ++shared;
            EXPECT_DOUBLE_EQ(t.value, 2.0 * 2.0 * 0.25);  // both points, w c0^2
        }
    }
    EXPECT_EQ(shared, 1);
}

TEST(PenaltyStitchTerm, CoincidentPointsAddNothingButTheirHessian) {
    auto term = bc::make_penalty_stitch_term(node_to_node(5.0));
    Eigen::VectorXd x(6);
    x << 1, 2, 3, 1, 2, 3;
    EXPECT_EQ(term->energy(x), 0.0);
    // Starts from a nonzero gradient, so a term that assigned instead of adding would be noticed
    // even though its own share is zero.
    Eigen::VectorXd g = Eigen::VectorXd::Constant(6, 0.25);
    term->gradient(x, g);
    EXPECT_EQ(g, Eigen::VectorXd::Constant(6, 0.25));
    Eigen::MatrixXd expected(6, 6);
    expected << 5 * Eigen::Matrix3d::Identity(), -5 * Eigen::Matrix3d::Identity(), -5 * Eigen::Matrix3d::Identity(),
        5 * Eigen::Matrix3d::Identity();
    EXPECT_EQ(coupled_dense_hessian(*term, x), expected);
}

TEST(PenaltyStitchTerm, NeedsTheCoupledScalarSink) {
    auto term = bc::make_penalty_stitch_term(node_to_node(1.0));
    // This assembler offers no scalar sink, so the term must throw rather than drop the coupling
    // silently.
    BlockSpMatAssembler assembler;
    assembler.begin(0);
    expect_throw_message<std::runtime_error>(
        [&] { term->hessian(Eigen::VectorXd::Zero(6), assembler); },
        "penalty stitch needs the coupled scalar assembler (the follower and anchor live in different DOF blocks). "
        "The active assembler has no cross-block scalar sink.");
    // Every assembly appends the whole constant list again.
    CoupledScalarAssembler coupled;
    coupled.begin(0);
    term->hessian(Eigen::VectorXd::Zero(6), coupled);
    term->hessian(Eigen::VectorXd::Zero(6), coupled);
    // Two calls of 36 triplets each.
    EXPECT_EQ(coupled.coupled_scalar_sink()->size(), 72u);
}

TEST(PenaltyStitchTerm, BondsStackInOrder) {
    const std::vector<ResolvedAttachBond> bonds = {
        {sparse_lift(3, 0, {{{4, 1.0}}}), sparse_lift(3, 30, {{{0, 1.0}}}), 1.0},
        {sparse_lift(3, 0, {{{2, 1.0}}, {{3, 1.0}}}), sparse_lift(3, 30, {{{1, 1.0}}, {{2, 1.0}}}), 2.0}};
    auto term = bc::make_penalty_stitch_term(bonds);
    const StackedLift& f = term->follower_stack();
    ASSERT_EQ(f.num_points, 3);
    // Node 4 with three DOFs starts at 12. The second bond follows with nodes 2 and 3 at 6 and 9,
    // so points are stacked by bond and not sorted by DOF.
    EXPECT_EQ(f.entries[0].first_dof, 12);
    EXPECT_EQ(f.entries[1].first_dof, 6);
    EXPECT_EQ(f.entries[2].first_dof, 9);
    EXPECT_EQ(term->anchor_stack().entries[2].first_dof, 36);
    EXPECT_EQ(bc::per_point_stiffness(bonds), (std::vector<double>{1, 2, 2}));
}

TEST(PenaltyStitchTerm, BondListRefusals) {
    expect_throw_message<std::invalid_argument>([] { bc::make_penalty_stitch_term({}); }, "penalty stitch: no bonds");
    // Calls the collecting step directly, for the anchor side, with both lifts empty so that their
    // counts agree.
    expect_throw_message<std::invalid_argument>(
        [] { bc::collect_bond_lifts({{sparse_lift(3, 0, {}), sparse_lift(3, 0, {}), 1.0}}, bc::BondSide::Anchor); },
        "penalty stitch: empty vertex set");
    expect_throw_message<std::invalid_argument>(
        [] {
            // Two follower points face one anchor point, so the rows cannot be paired.
            bc::make_penalty_stitch_term(
                {{sparse_lift(3, 0, {{{0, 1.0}}, {{1, 1.0}}}), sparse_lift(3, 0, {{{2, 1.0}}}), 1.0}});
        },
        "penalty stitch: a bond's follower and anchor lifts have different vertex counts (each row must be the same "
        "pinned point)");
}

TEST(StackedRowJacobian, SparseAndDenseEntries) {
    Eigen::Matrix<double, 3, Eigen::Dynamic> D = Eigen::Matrix<double, 3, 4>::Random();
    // Each 12-DOF entry is a node followed by four coefficients. The point lists node 1 before
    // node 0 to show that this order is kept.
    const StackedLift stack({sparse_lift(12, 24, {{{1, 0.5, 0.1, 0.2, 0.3}, {0, 0.5, 0, 0, 1}}}), dense_lift(7, {D})});
    const bc::RowJacobian r0 = bc::stacked_row_jacobian(stack, 0);
    ASSERT_EQ(r0.J.cols(), 24);
    std::vector<std::int32_t> dofs;
    // Node 1 comes first, at 24 + 12 = 36, and then node 0 at 24. The columns of J follow the same
    // order.
    for (int k = 0; k < 12; ++k) dofs.push_back(36 + k);
    for (int k = 0; k < 12; ++k) dofs.push_back(24 + k);
    EXPECT_EQ(r0.dofs, dofs);
    // Coefficient m scales the identity in columns 3m to 3m + 2, with the first four belonging to
    // node 1 and the rest to node 0.
    const double c[8] = {0.5, 0.1, 0.2, 0.3, 0.5, 0, 0, 1};
    for (int m = 0; m < 8; ++m) {
        const Eigen::Matrix3d block = r0.J.middleCols(3 * m, 3);
        EXPECT_EQ(block, Eigen::Matrix3d(c[m] * Eigen::Matrix3d::Identity())) << m;
    }
    const bc::RowJacobian r1 = bc::stacked_row_jacobian(stack, 1);
    // A dense entry passes its matrix through unchanged, and its DOFs run on from the offset: four
    // columns from 7 give 7 to 10.
    EXPECT_EQ(r1.J, D);
    EXPECT_EQ(r1.dofs, (std::vector<std::int32_t>{7, 8, 9, 10}));
}

}  // namespace
}  // namespace quoril::test
