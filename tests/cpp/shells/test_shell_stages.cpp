/*
 * Runs the predictor, integrate and sync-out stages by hand over small shell worlds, with no
 * solver between them. The predictor fills the host's start and predicted states, the test writes
 * a made-up solution into the layout, integrate turns it into velocities and history, and sync-out
 * copies the host's rows back to the bodies' components. The stages share one host, and reach the
 * layout and the world through the step context. The order matters: integrate needs the solution
 * in the layout, and sync-out needs integrate's result.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "core/state_layout.hpp"
#include "core/step_context.hpp"
#include "shell_term_test_support.hpp"
#include "shells/shell_api.hpp"
#include "shells/shell_components.hpp"
#include "shells/shell_host.hpp"
#include "shells/shell_stages.hpp"

namespace quoril::shells {
namespace {

using test::grid_mesh;
using test::make_shell_world;

// A host of the world's shells and a layout holding its blocks, as the
// module leaves them after initialize.
struct Rig {
    // The context keeps the address of the layout, and the stages are handed the address of the
    // host, so a Rig has to stay where it was built. A copy's context would still point at the
    // first Rig's layout.
    ShellHost host;
    StateLayout layout;
    StepContext context;

    Rig(World& world, TimeStepping scheme, double h) : host(extract_shell_host(world.registry)) {
        layout.add_block(StateBlock{"shell_position", host.vertex_count(), 3, BlockKind::Nodal, 1.0});
        if (host.bac) layout.add_block(StateBlock{"shell_alpha", host.director_count(), 1, BlockKind::Nodal, 1.0});
        // Storage is sized from the blocks declared above, so the start positions are written
        // after this call.
        layout.allocate_state();
        layout.block_values("shell_position") = host.x;
        // The scheme is recorded twice, as an integer in the host and as a quasi-static flag in
        // the context, and the two have to agree.
        host.time_stepping = static_cast<std::int32_t>(scheme);
        context.state = &layout;
        context.world = &world;
        context.dt = h;
        context.quasi_static = scheme == TimeStepping::QuasiStatic;
    }

    // The solve's stand-in: whatever state the caller puts in.
    void step(const RowMatX3d& solved, const Eigen::VectorXd& alpha = {}) {
        ShellPredictorStage(&host).run(context);
        layout.block_values("shell_position") = solved;
        // An empty alpha leaves the director block alone, so a world without that block can use
        // the same helper.
        if (alpha.size() > 0) layout.block_values("shell_alpha").col(0) = alpha;
        ShellIntegrateStage(&host).run(context);
        ShellSyncOutStage(&host).run(context);
    }
};

TEST(ShellStages, Names) {
    // A null host is enough here because name() is asked for without running the stage.
    EXPECT_EQ(ShellPredictorStage(nullptr).name(), "shell_predictor");
    EXPECT_EQ(ShellIntegrateStage(nullptr).name(), "shell_integrate");
    EXPECT_EQ(ShellSyncOutStage(nullptr).name(), "shells.sync_out");
}

TEST(ShellStages, BackwardEulerPredictsAndIntegrates) {
    World world = make_shell_world();
    const test::TriMesh m = grid_mesh(1, false);
    const Entity body = add_shell(world, m.V, m.F, ShellConfig{});
    RowMatX3d v0 = RowMatX3d::Zero(4, 3);
    v0.col(0).setConstant(1.0);
    set_velocity(world, body, v0);
    Rig rig(world, TimeStepping::BackwardEuler, 0.1);
    const RowMatX3d x0 = rig.host.x;
    // The buffer addresses are kept to check that the predictor writes into the existing arrays; a
    // reallocation would leave earlier pointers to them dangling.
    const double* x_hat_address = rig.host.x_hat.data();
    const double* alpha_hat_address = rig.host.alpha_hat.data();

    ShellPredictorStage(&rig.host).run(rig.context);
    RowMatX3d expected_hat = x0;
    // With v = 1 along x and h = 0.1, the prediction moves x by 0.1 and leaves y and z alone.
    expected_hat.col(0).array() += 0.1;
    EXPECT_LT((rig.host.x_hat - expected_hat).cwiseAbs().maxCoeff(), 1e-15);
    EXPECT_EQ(rig.host.x_start, x0);
    EXPECT_EQ(rig.host.inertia_dt, 0.1);
    EXPECT_EQ(rig.host.x_hat.data(), x_hat_address);
    EXPECT_EQ(rig.host.alpha_hat.data(), alpha_hat_address);

    RowMatX3d solved = expected_hat;
    // The solution departs from the prediction, so the new velocity must come from the
    // displacement: 0.1 / 0.1 = 1 along x and -0.02 / 0.1 = -0.2 along z. Keeping v0 would fail.
    solved.col(2).array() -= 0.02;
    rig.layout.block_values("shell_position") = solved;
    // The 1x1 grid has five edges, so alpha is 0.1, 0.2, 0.3, 0.4, 0.5. Starting from zero, the
    // director velocities come to 1 through 5.
    const Eigen::VectorXd alpha_new = Eigen::VectorXd::LinSpaced(rig.host.director_count(), 0.1, 0.5);
    rig.layout.block_values("shell_alpha").col(0) = alpha_new;
    ShellIntegrateStage(&rig.host).run(rig.context);
    ShellSyncOutStage(&rig.host).run(rig.context);

    const RowMatX3d v_expected = (solved - x0) / 0.1;
    EXPECT_LT((rig.host.v - v_expected).cwiseAbs().maxCoeff(), 1e-14);
    EXPECT_EQ(rig.host.x, solved);
    // Integrate shifts the old state into the previous slots before taking the new one, and
    // has_history tells a later step that those slots can be used.
    EXPECT_EQ(rig.host.x_prev, x0);
    EXPECT_EQ(rig.host.v_prev, v0);
    EXPECT_TRUE(rig.host.has_history);
    EXPECT_LT((rig.host.alpha_velocity - alpha_new / 0.1).cwiseAbs().maxCoeff(), 1e-14);
    EXPECT_EQ(rig.host.alpha, alpha_new);
    // Sync-out copies without arithmetic, so these comparisons are exact where the velocity check
    // above needs a tolerance.
    EXPECT_EQ(world.registry.get<ShellPositions>(body).value, solved);
    EXPECT_EQ(world.registry.get<ShellVelocities>(body).value, rig.host.v);
}

// BDF2 against its own recurrence: a rigid motion at constant velocity c
// keeps v = c, and the second step predicts from two steps of history.
TEST(ShellStages, Bdf2UsesHistoryFromTheSecondStep) {
    World world = make_shell_world();
    const test::TriMesh m = grid_mesh(1, false);
    const Entity body = add_shell(world, m.V, m.F, ShellConfig{});
    const Eigen::RowVector3d c(0.3, -0.2, 0.5);
    RowMatX3d v0 = RowMatX3d::Zero(4, 3);
    v0.rowwise() += c;
    set_velocity(world, body, v0);
    const double h = 0.05;
    Rig rig(world, TimeStepping::BDF2, h);
    const RowMatX3d x0 = rig.host.x;

    // First step: backward Euler.
    RowMatX3d x1 = x0;
    x1.rowwise() += h * c;
    const Eigen::VectorXd a1 = Eigen::VectorXd::LinSpaced(rig.host.director_count(), -0.2, 0.3);
    rig.step(x1, a1);
    // There is no earlier step to draw on yet, so the first one runs with the full h even under
    // BDF2.
    EXPECT_EQ(rig.host.inertia_dt, h);
    EXPECT_LT((rig.host.v.rowwise() - c).cwiseAbs().maxCoeff(), 1e-13);

    // Second step: x_start = 4/3 x1 - 1/3 x0, dt' = 2h/3.
    ShellPredictorStage(&rig.host).run(rig.context);
    const RowMatX3d start = 4.0 / 3.0 * x1 - 1.0 / 3.0 * x0;
    EXPECT_LT((rig.host.x_start - start).cwiseAbs().maxCoeff(), 1e-14);
    EXPECT_DOUBLE_EQ(rig.host.inertia_dt, 2.0 * h / 3.0);
    // Both stored velocities are close to c, so the bracket reduces to c. The start lies 4/3 h c
    // beyond x0 and this adds 2/3 h c, giving x0 + 2 h c; along x that is 0.02 + 0.01 = 0.03.
    const RowMatX3d hat = start + (2.0 * h / 3.0) * (4.0 / 3.0 * rig.host.v - 1.0 / 3.0 * rig.host.v_prev);
    EXPECT_LT((rig.host.x_hat - hat).cwiseAbs().maxCoeff(), 1e-14);
    // Directors alike: alpha_0 = 0, alpha velocity a1 / h after the first step.
    const Eigen::VectorXd a_start = 4.0 / 3.0 * a1;
    EXPECT_LT((rig.host.alpha_start - a_start).cwiseAbs().maxCoeff(), 1e-14);
    // The director velocity before the first step is zero, so its -1/3 part drops out. The sum is
    // 4/3 a1 + 8/9 a1 = 20/9 a1.
    const Eigen::VectorXd a_hat = a_start + (2.0 * h / 3.0) * (4.0 / 3.0 * (a1 / h));
    EXPECT_LT((rig.host.alpha_hat - a_hat).cwiseAbs().maxCoeff(), 1e-13);
    // The rigid motion continued: (3 x2 - 4 x1 + x0) / 2h = c.
    RowMatX3d x2 = x1;
    x2.rowwise() += h * c;
    rig.layout.block_values("shell_position") = x2;
    ShellIntegrateStage(&rig.host).run(rig.context);
    EXPECT_LT((rig.host.v.rowwise() - c).cwiseAbs().maxCoeff(), 1e-12);
    // Measured from x0, x2 is 2 h c and x1 is h c, so the quotient is (6 - 4) h c / 2h = c.
    const RowMatX3d bdf2_v = (3.0 * x2 - 4.0 * x1 + x0) / (2.0 * h);
    EXPECT_LT((rig.host.v - bdf2_v).cwiseAbs().maxCoeff(), 1e-12);
}

TEST(ShellStages, QuasiStaticZeroesVelocities) {
    World world = make_shell_world();
    const test::TriMesh m = grid_mesh(1, false);
    const Entity body = add_shell(world, m.V, m.F, ShellConfig{});
    // The nonzero start velocity makes the zeros below a result of the stages and not of the
    // initial state.
    RowMatX3d v0 = RowMatX3d::Constant(4, 3, 2.0);
    set_velocity(world, body, v0);
    Rig rig(world, TimeStepping::QuasiStatic, 0.1);
    RowMatX3d solved = rig.host.x;
    solved(1, 2) = -0.5;
    rig.step(solved, Eigen::VectorXd::Constant(rig.host.director_count(), 0.3));
    EXPECT_TRUE((rig.host.v.array() == 0.0).all());
    // The previous velocities are cleared too, so the 2.0 given above does not survive in the
    // history.
    EXPECT_TRUE((rig.host.v_prev.array() == 0.0).all());
    EXPECT_TRUE((rig.host.alpha_velocity.array() == 0.0).all());
    EXPECT_TRUE((rig.host.alpha_velocity_prev.array() == 0.0).all());
    EXPECT_TRUE((world.registry.get<ShellVelocities>(body).value.array() == 0.0).all());
    // With zero velocities the next prediction is the last solution itself, bit for bit.
    ShellPredictorStage(&rig.host).run(rig.context);
    EXPECT_EQ(rig.host.x_hat, solved);
}

// Two bodies: each gets its own rows; a quadratic-bending world has no
// director arrays and never reads "shell_alpha".
TEST(ShellStages, SyncOutWritesEachBodysRows) {
    World world = make_shell_world();
    // The grids have 4 and 9 vertices, so the host stacks A in rows 0 to 3 and B in rows 4 to 12.
    const test::TriMesh a = grid_mesh(1, false), b = grid_mesh(2, true);
    ShellConfig quad;
    quad.bending_model = BendingModel::QuadraticLagrange;
    const Entity A = add_shell(world, a.V, a.F, quad);
    const Entity B = add_shell(world, b.V, b.F, quad);
    Rig rig(world, TimeStepping::BackwardEuler, 0.01);
    ASSERT_FALSE(rig.host.bac);
    RowMatX3d solved = rig.host.x;
    // Each row gets its own height, so a wrong offset shows: B's first vertex is row 4 and must
    // read 0.004.
    for (Eigen::Index v = 0; v < solved.rows(); ++v) solved(v, 2) = 0.001 * double(v);
    rig.step(solved);
    EXPECT_EQ(rig.host.alpha.size(), 0);
    EXPECT_EQ(world.registry.get<ShellPositions>(A).value, solved.topRows(4));
    EXPECT_EQ(world.registry.get<ShellPositions>(B).value, solved.bottomRows(9));
    EXPECT_EQ(world.registry.get<ShellVelocities>(B).value, rig.host.v.bottomRows(9));
}

// A body that lost its velocities: the bodies before it and its own
// positions are written, then the missing-component error.
TEST(ShellStages, SyncOutStopsAtAMissingComponent) {
    World world = make_shell_world();
    const test::TriMesh m = grid_mesh(1, false);
    const Entity A = add_shell(world, m.V, m.F, ShellConfig{});
    const Entity B = add_shell(world, m.V, m.F, ShellConfig{});
    Rig rig(world, TimeStepping::BackwardEuler, 0.01);
    // The component goes after the host was extracted, so the host still lists B and sync-out runs
    // into the gap.
    world.registry.remove<ShellVelocities>(B);
    RowMatX3d solved = rig.host.x;
    solved.col(1).array() += 1.0;
    ShellPredictorStage(&rig.host).run(rig.context);
    rig.layout.block_values("shell_position") = solved;
    ShellIntegrateStage(&rig.host).run(rig.context);
    try {
        ShellSyncOutStage(&rig.host).run(rig.context);
        ADD_FAILURE() << "expected an error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), entity_to_string(B) + " has no shells::ShellVelocities");
    }
    // The failed sync is not rolled back. Within a body positions go before velocities, so B ends
    // up with new positions and no velocities.
    EXPECT_EQ(world.registry.get<ShellPositions>(A).value, solved.topRows(4));
    EXPECT_EQ(world.registry.get<ShellVelocities>(A).value, rig.host.v.topRows(4));
    EXPECT_EQ(world.registry.get<ShellPositions>(B).value, solved.bottomRows(4));
}

}  // namespace
}  // namespace quoril::shells
