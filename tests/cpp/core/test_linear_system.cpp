/*
 * Checks that a linear system made from a layout, a config and an optional constraint picks the
 * right assembler and solves correctly. Dense matrices are pushed as 3x3 blocks, and the results
 * are compared with Eigen's dense Cholesky or an explicit elimination. The solving tests keep one
 * order of calls: analyze, begin, push blocks, finalize with the fixed mask, then export or solve,
 * and last the report on that solve. The constraint and the layout's fixed mask go in before that,
 * since construction already checks them against each other.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <tbb/global_control.h>

#include "core/assembly_test_support.hpp"
#include "core/block12_spmat_assembler.hpp"
#include "core/block_spmat_assembler.hpp"
#include "core/coupled_scalar_assembler.hpp"
#include "core/linear_solver.hpp"
#include "core/linear_system.hpp"
#include "core/mixed_spmat_assembler.hpp"
#include "core/state_layout.hpp"

using namespace quoril;
using quoril::test::Row;

namespace {

// Blocks are added in the given order before the state is allocated; tests index fixed_mask
// straight on the result.
StateLayout layout_of(const std::vector<StateBlock>& blocks) {
    StateLayout l;
    for (const StateBlock& b : blocks) l.add_block(b);
    l.allocate_state();
    return l;
}

StateBlock nodal(const char* name, int count, int k) { return {name, count, k, BlockKind::Nodal, 1.0}; }

enum class Kind { Block, Block12, Mixed, Coupled };

// Probes the concrete type with dynamic_cast. The fallback return only satisfies the signature:
// ADD_FAILURE has already failed the test, even where Block was expected.
Kind kind_of(LinearSystem& s) {
    Assembler* a = &s.assembler();
    if (dynamic_cast<BlockSpMatAssembler*>(a)) return Kind::Block;
    if (dynamic_cast<Block12SpMatAssembler*>(a)) return Kind::Block12;
    if (dynamic_cast<MixedSpMatAssembler*>(a)) return Kind::Mixed;
    if (dynamic_cast<CoupledScalarAssembler*>(a)) return Kind::Coupled;
    ADD_FAILURE() << "unknown assembler";
    return Kind::Block;
}

TEST(LinearSystem, AssemblerFollowsTheLayoutShape) {
    struct Case {
        const char* what;
        std::vector<StateBlock> blocks;
        Kind expected;
    };
    // Block sizes decide, not names: 12 DOFs alone give Block12, but 12 beside 3, or two blocks of
    // 12, give Coupled. A block of count 0 is legal, and so is a layout with no blocks.
    const std::vector<Case> cases = {
        {"affine alone", {nodal("affine", 2, 12)}, Kind::Block12},
        {"affine and fem", {nodal("affine", 2, 12), nodal("fem_displacement", 3, 3)}, Kind::Coupled},
        {"two 12-DOF blocks", {nodal("affine", 1, 12), nodal("affine_subspace", 1, 12)}, Kind::Coupled},
        {"rod position and twist", {nodal("rod_position", 3, 3), nodal("rod_twist", 2, 1)}, Kind::Mixed},
        {"reduced", {{"subspace_r0", 4, 1, BlockKind::Reduced, 1.0}}, Kind::Coupled},
        {"reduced beside fem", {nodal("fem", 1, 3), {"subspace_r0", 4, 1, BlockKind::Reduced, 1.0}}, Kind::Coupled},
        {"empty", {}, Kind::Block},
        {"solids and grid", {nodal("fem", 3, 3), nodal("mpm_grid", 0, 3)}, Kind::Block},
        {"scalars alone", {nodal("s", 3, 1)}, Kind::Block},
    };
    for (const Case& c : cases) {
        StateLayout l = layout_of(c.blocks);
        auto s = make_assembled_system(WorldConfig{}, l, nullptr);
        EXPECT_EQ(kind_of(*s), c.expected) << c.what;
    }
}

TEST(LinearSystem, EliminationsChooseTheCoupledAssembler) {
    StateLayout l = layout_of({nodal("fem", 2, 3)});
    // A row reads {follower, {{anchor, weight}}}: here DOF 4 moves with DOF 1 at weight 1, among 2
    // * 3 = 6 DOFs.
    DofConstraint c = test::make_constraint(6, {{4, {{1, 1.0}}}});
    EXPECT_EQ(kind_of(*make_assembled_system(WorldConfig{}, l, &c)), Kind::Coupled);
    c.has_eliminations = false;  // counts as no constraint
    EXPECT_EQ(kind_of(*make_assembled_system(WorldConfig{}, l, &c)), Kind::Block);
}

TEST(LinearSystem, EliminatedAndFixedDofIsRefusedAtConstruction) {
    StateLayout l = layout_of({nodal("fem", 2, 3)});
    // The mask is set before the system is made, as the refusal is expected from construction
    // itself and not from a later finalize.
    l.fixed_mask[4] = 1;
    const DofConstraint c = test::make_constraint(6, {{4, {{1, 1.0}}}});
    try {
        make_assembled_system(WorldConfig{}, l, &c);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(),
                     "DofConstraint::validate: DOF 4 is both eliminated and fixed. A stitched follower rides its "
                     "anchor, so fix the anchor instead.");
    }
}

// Pushes the dense symmetric H as full 3x3 blocks.
void push_dense(Assembler& a, const Eigen::MatrixXd& H) {
    // Call between begin and finalize. H must have a multiple of 3 rows, since the division would
    // silently drop the rest.
    auto& acc = *a.accumulator3();
    const int nb = static_cast<int>(H.rows()) / 3;
    const auto first = acc.reserve_hessian_blocks(nb * nb);
    for (int r = 0; r < nb; ++r) {
        for (int c = 0; c < nb; ++c) {
            // Blocks lie row by row from the reserved start: with nb = 4, block (1, 2) goes to
            // first + 6. Zero blocks are written too.
            auto& b = acc.blocks[static_cast<std::size_t>(first + r * nb + c)];
            b.row = r;
            b.col = c;
            // Values are row-major within a block: e = 5 gives row 5 / 3 = 1 and column 5 % 3 = 2.
            for (int e = 0; e < 9; ++e) b.values[static_cast<std::size_t>(e)] = H(3 * r + e / 3, 3 * c + e % 3);
        }
    }
}

// B * B^T has no negative eigenvalue, so adding n times the identity lifts each to at least n, up
// to rounding, and Cholesky succeeds. The same seed repeats the same matrix.
Eigen::MatrixXd random_spd(int n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> val(-1, 1);
    Eigen::MatrixXd B(n, n);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) B(i, j) = val(rng);
    }
    return B * B.transpose() + n * Eigen::MatrixXd::Identity(n, n);
}

// An empty fixed list means that no DOF is fixed; otherwise it holds one flag per DOF.
struct ReducedCase {
    const char* what;
    std::vector<Row> rows;
    std::vector<std::uint8_t> fixed;
};

// dx = P (P^T H P)^-1 (-P^T g), with identity rows at eliminated and fixed
// DOFs, and fixed entries of the folded right-hand side zeroed.
Eigen::VectorXd reduced_reference(const Eigen::MatrixXd& H, const Eigen::VectorXd& g, const ReducedCase& c) {
    const int n = static_cast<int>(H.rows());
    const Eigen::MatrixXd P = test::elimination_map(n, c.rows);
    // The helper of the same name in test returns the reduced matrix, whereas this function
    // returns the full step.
    const Eigen::MatrixXd K = test::reduced_reference(H, n, c.rows, c.fixed);
    Eigen::VectorXd b = -(P.transpose() * g);
    for (int i = 0; i < n; ++i) {
        // Needed even though the caller masks g: with DOF 7 following fixed DOF 1, the fold leaves
        // b[1] = -g[7], which would move the anchor. The size test comes first because the list
        // may be empty.
        if (static_cast<std::size_t>(i) < c.fixed.size() && c.fixed[static_cast<std::size_t>(i)]) b[i] = 0.0;
    }
    return P * K.llt().solve(b);
}

// Indices refer to the 12 DOFs of the solve test. A row without anchors has an empty sum, so its
// DOF must not move; a fixed anchor holds its follower at zero as well when the weight is 1.
const std::vector<ReducedCase>& reduced_cases() {
    static const std::vector<ReducedCase> cases = {
        {"one follower, weight 1", {{7, {{1, 1.0}}}}, {}},
        {"two anchors 0.25 / 0.75", {{10, {{0, 0.25}, {5, 0.75}}}}, {}},
        {"several rows sharing anchors", {{2, {{0, 0.5}, {3, 0.5}}}, {8, {{0, 2.0}}}, {11, {{3, -1.0}, {4, 1.0}}}},
         {}},
        {"row without anchors", {{9, {}}, {6, {{1, 1.0}}}}, {}},
        {"fixed anchor", {{7, {{1, 1.0}}}, {10, {{0, 0.25}, {5, 0.75}}}}, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    return cases;
}

TEST(LinearSystem, ReducedSolveEqualsExplicitElimination) {
    const int n = 12;
    StateLayout l = layout_of({nodal("fem", 4, 3)});
    const Eigen::MatrixXd H = random_spd(n, 3);
    Eigen::VectorXd g(n);
    g.setLinSpaced(-2.0, 3.0);
    for (const ReducedCase& c : reduced_cases()) {
        const DofConstraint con = test::make_constraint(n, c.rows);
        std::vector<std::uint8_t> mask = c.fixed;
        mask.resize(n, 0);
        // The layout's mask must match the one given to finalize, and must be in place before
        // construction checks it against the eliminated rows.
        l.fixed_mask = mask;
        for (LinearSolverType type : {LinearSolverType::Direct, LinearSolverType::Pcg}) {
            WorldConfig config;
            config.newton.linear_solver = type;
            // Tighter than the 1e-10 comparison below, so that PCG can be held to the same
            // reference as the direct solver.
            config.newton.pcg_tolerance = 1e-13;
            auto s = make_assembled_system(config, l, &con);
            // The size stays at the full 12 even with eliminated rows, because those DOFs keep
            // identity rows.
            EXPECT_EQ(s->analyze(l), n);
            s->begin(16);
            push_dense(s->assembler(), H);
            s->finalize(mask);
            Eigen::VectorXd g_masked = g;
            for (int i = 0; i < n; ++i) {
                if (mask[static_cast<std::size_t>(i)]) g_masked[i] = 0.0;  // as the Newton solver does
            }
            Eigen::VectorXd dx;
            s->solve(-g_masked, dx);
            const Eigen::VectorXd ref = reduced_reference(H, g_masked, c);
            EXPECT_TRUE(dx.isApprox(ref, 1e-10)) << c.what << "\n" << dx.transpose() << "\n" << ref.transpose();
            // The direction keeps every follower on its anchors.
            for (const Row& r : c.rows) {
                double s_anchor = 0.0;
                for (const auto& [a, w] : r.anchors) s_anchor += w * dx[a];
                EXPECT_NEAR(dx[r.dof], s_anchor, 1e-14) << c.what;
            }
            for (int i = 0; i < n; ++i) {
                if (mask[static_cast<std::size_t>(i)]) {
                    // Exact equality is intended: a fixed DOF has to stay at zero, not merely near
                    // it.
                    EXPECT_EQ(dx[i], 0.0) << c.what;
                }
            }
            // A direct solve reports 1, while PCG reports its iteration count, which must differ
            // from 1 in these cases.
            EXPECT_EQ(s->linear_report() == 1, type == LinearSolverType::Direct);
        }
    }
}

TEST(LinearSystem, PlainSolveAndExport) {
    const int n = 9;
    StateLayout l = layout_of({nodal("fem", 3, 3)});
    const Eigen::MatrixXd H = random_spd(n, 4);
    auto s = make_assembled_system(WorldConfig{}, l, nullptr);
    s->analyze(l);
    s->begin(9);
    push_dense(s->assembler(), H);
    s->finalize(l.fixed_mask);
    Eigen::SparseMatrix<double> K;
    s->export_system(K);
    EXPECT_TRUE(K.isCompressed());
    // With no constraint and nothing fixed, the exported matrix has to be H itself.
    EXPECT_TRUE(Eigen::MatrixXd(K).isApprox(H, 1e-15));
    const Eigen::VectorXd b = Eigen::VectorXd::LinSpaced(n, 1.0, 2.0);
    Eigen::VectorXd dx;
    s->solve(b, dx);
    EXPECT_TRUE(dx.isApprox(H.llt().solve(b), 1e-12));
    EXPECT_EQ(s->linear_report(), 1);
}

// A failed factorisation is placed at its pivot's DOF and the part of the
// matrix coupled to it: two bodies of two nodes each, apart, one made
// indefinite at a time.
TEST(LinearSystem, AFailedFactorisationIsPlacedInItsCoupledPart) {
    const int n = 12;
    StateLayout l = layout_of({nodal("fem", 4, 3)});
    auto s = make_assembled_system(WorldConfig{}, l, nullptr);
    // The blocks between the two bodies are pushed as explicit zeros, which must not count as
    // coupling in the lists expected below.
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(n, n);
    H.topLeftCorner(6, 6) = random_spd(6, 5);
    H.bottomRightCorner(6, 6) = random_spd(6, 6);
    const Eigen::VectorXd b = Eigen::VectorXd::Ones(n);
    Eigen::VectorXd dx;
    struct Case {
        int dof;
        std::vector<std::int32_t> coupled;
    };
    for (const Case& c : {Case{8, {6, 7, 8, 9, 10, 11}}, Case{1, {0, 1, 2, 3, 4, 5}}}) {
        SCOPED_TRACE(c.dof);
        Eigen::MatrixXd bad = H;
        // The other DOFs still form a positive definite matrix, so in whatever order they are
        // eliminated, the first bad pivot is this one: -100 less a non-negative term.
        bad(c.dof, c.dof) = -100.0;
        s->analyze(l);
        s->begin(16);
        push_dense(s->assembler(), bad);
        s->finalize(l.fixed_mask);
        EXPECT_THROW(s->solve(b, dx), FactorizationError);
        const FailedPivot f = s->failed_pivot();
        EXPECT_EQ(f.dof, c.dof);
        EXPECT_EQ(f.coupled, c.coupled);
    }
    // The same system is used again with the good matrix: a successful solve must clear the
    // earlier failure, giving DOF -1 and no coupled part.
    s->analyze(l);
    s->begin(16);
    push_dense(s->assembler(), H);
    s->finalize(l.fixed_mask);
    s->solve(b, dx);
    EXPECT_EQ(s->failed_pivot().dof, -1);
    EXPECT_TRUE(s->failed_pivot().coupled.empty());
}

TEST(LinearSystem, PcgSettingsComeFromTheNewtonConfig) {
    StateLayout l = layout_of({nodal("fem", 3, 3)});
    const Eigen::MatrixXd H = random_spd(9, 5);
    // Of rank 6, so a right-hand side of ones keeps a residual no iteration
    // removes: only the cap stops it (on H itself the recurrence's residual
    // underflows before the lifted cap).
    const Eigen::MatrixXd B = random_spd(9, 6).leftCols(6);
    const Eigen::MatrixXd singular = B * B.transpose();
    struct Case {
        std::int32_t max_iters;
        double tolerance;
        std::function<void(std::int32_t)> check;
        // Points at H or singular above, which outlive the cases.
        const Eigen::MatrixXd* matrix;
    };
    // A tolerance of 0 leaves the cap to stop the solve, and -1 lifts the configured cap to the
    // built-in one. In the last case, 9 unknowns need at most 9 steps in exact arithmetic, hence
    // fewer than 10.
    const std::vector<Case> cases = {
        {3, 0.0, [](std::int32_t its) { EXPECT_EQ(its, 3); }, &H},
        {-1, 0.0, [](std::int32_t its) { EXPECT_EQ(its, 1000); }, &singular},  // twice 9, at least 1000
        {200, 1e-6, [](std::int32_t its) { EXPECT_GT(its, 0); EXPECT_LT(its, 10); }, &H},
    };
    for (const Case& c : cases) {
        WorldConfig config;
        config.newton.linear_solver = LinearSolverType::Pcg;
        config.newton.pcg_max_iters = c.max_iters;
        config.newton.pcg_tolerance = c.tolerance;
        auto s = make_assembled_system(config, l, nullptr);
        s->analyze(l);
        s->begin(9);
        push_dense(s->assembler(), *c.matrix);
        s->finalize(l.fixed_mask);
        Eigen::VectorXd dx;
        s->solve(Eigen::VectorXd::Ones(9), dx);
        c.check(s->linear_report());
    }
}

TEST(LinearSystem, ExpansionDoesNotDependOnThreadCount) {
    const int nodes = 4000;
    const int n = 3 * nodes;
    StateLayout l = layout_of({nodal("fem", nodes, 3)});
    std::vector<Row> rows;
    // Followers 6000 to 8999 use anchors 0 to 2999 and 3000 to 5999, so no anchor is itself a
    // follower. For k = 0, DOF 6000 is 0.3 of DOF 0 plus 0.7 of DOF 3000.
    for (int k = 0; k < 3000; ++k) rows.push_back({6000 + k, {{k, 0.3}, {k + 3000, 0.7}}});
    const DofConstraint con = test::make_constraint(n, rows);
    auto run = [&](int threads) {
        // The cap lasts as long as this object, so it covers assembly, solve and expansion.
        tbb::global_control cap(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
        auto s = make_assembled_system(WorldConfig{}, l, &con);
        s->analyze(l);
        s->begin(nodes);
        auto& acc = *s->assembler().accumulator3();
        const auto first = acc.reserve_hessian_blocks(nodes);
        for (int i = 0; i < nodes; ++i) {
            // Each node gets one diagonally dominant block, so the matrix is positive definite.
            acc.blocks[static_cast<std::size_t>(first + i)] = {i, i, {4, 1, 0, 1, 4, 1, 0, 1, 4}};
        }
        s->finalize(l.fixed_mask);
        Eigen::VectorXd dx;
        s->solve(Eigen::VectorXd::LinSpaced(n, -1.0, 1.0), dx);
        return dx;
    };
    // Compares exactly, without a tolerance: even a changed order of summation could show.
    EXPECT_EQ(run(1), run(8));
}

}  // namespace
