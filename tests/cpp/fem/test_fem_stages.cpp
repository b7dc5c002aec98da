/*
 * Checks how the predictor, integrate and sync-out stages hand one time step from one to the next.
 * The predictor writes the effective step size, the base positions and the predicted positions
 * into the shared solid; the rig then shifts the state block in place of a real solve. Integrate
 * takes the block back as the new positions and derives velocities from the base, and sync-out
 * copies node rows to each entity's components. The order predictor, solve, integrate matters,
 * because integrate relies on the base and step size that the predictor left behind.
 */
#include <gtest/gtest.h>

#include <random>

#include "core/state_layout.hpp"
#include "core/step_context.hpp"
#include "fem/extraction.hpp"
#include "fem/fem_stages.hpp"
#include "fem/fem_test_util.hpp"
#include "fem/solid_api.hpp"
#include "fem/solid_components.hpp"

namespace quoril {
namespace {

using test::make_bare_world;
using test::snh;

// ctx points at this object's own layout and world, so a rig has to stay where it was built: a
// copy's ctx would still refer to the source's members.
struct StageRig {
    World world = make_bare_world();
    Entity a, b;
    fem::SolidData solid;
    StateLayout layout;
    StepContext ctx;

    explicit StageRig(TimeStepping scheme) {
        a = fem::add_hex_solid(world, test::unit_cube_hex(), snh(), 1.0);
        b = fem::add_tet_solid(world, test::unit_tet(), snh(), 1.0);
        solid = fem::extract_solids(world);
        solid.time_stepping = scheme;
        layout.add_block(StateBlock{"fem_displacement", solid.node_count(), 3, BlockKind::Nodal, 1.0});
        layout.allocate_state();
        // Despite its name the block holds absolute positions. Seeding it with x makes solve(0.05)
        // produce x0 + 0.05, which integrate stores as the new x.
        layout.block_values("fem_displacement") = solid.x;
        ctx.state = &layout;
        ctx.world = &world;
        ctx.dt = 0.1;
        std::mt19937 rng(2);
        std::uniform_real_distribution<double> u(-1, 1);
        for (Eigen::Index i = 0; i < solid.v.size(); ++i) solid.v.data()[i] = u(rng);
    }
    // Pretends the Newton solve moved every DOF by delta.
    void solve(double delta) { layout.block_values("fem_displacement").array() += delta; }
};

TEST(FemStages, Names) {
    EXPECT_EQ(FemPredictorStage(nullptr).name(), "predictor");
    EXPECT_EQ(FemIntegrateStage(nullptr).name(), "integrate");
    EXPECT_EQ(FemSyncOutStage(nullptr).name(), "fem.sync_out");
}

TEST(FemStages, BackwardEulerStepAndWriteBack) {
    StageRig rig(TimeStepping::BackwardEuler);
    FemPredictorStage predictor(&rig.solid);
    FemIntegrateStage integrate(&rig.solid);
    FemSyncOutStage sync(&rig.solid);
    const double* x_hat_address = rig.solid.x_hat.data();
    const RowMatX3d x0 = rig.solid.x, v0 = rig.solid.v;
    predictor.run(rig.ctx);
    EXPECT_EQ(rig.solid.dt, 0.1);
    EXPECT_EQ(rig.solid.x_hat, RowMatX3d(v0 * 0.1 + x0));
    EXPECT_EQ(rig.solid.x_base, x0);
    // The buffer must be refilled in place: a term built on x_hat.data(), the way NodalInertiaTerm
    // takes its prediction, would otherwise keep a stale address.
    EXPECT_EQ(rig.solid.x_hat.data(), x_hat_address);
    rig.solve(0.05);
    integrate.run(rig.ctx);
    EXPECT_TRUE(rig.solid.has_history);
    EXPECT_EQ(rig.solid.x_prev, x0);
    EXPECT_EQ(rig.solid.v_prev, v0);
    EXPECT_EQ(rig.solid.x, RowMatX3d(x0.array() + 0.05));
    // Velocity is (x - x_base) / dt = 0.05 / 0.1 = 0.5 for each DOF; the tolerance absorbs the
    // rounding of adding 0.05 to x0 and subtracting x0 again.
    EXPECT_LT((rig.solid.v.array() - 0.5).abs().maxCoeff(), 1e-12);
    sync.run(rig.ctx);
    // Rows follow the order in which the solids were added: 8 hex nodes first, then 4 tet nodes.
    EXPECT_EQ(rig.world.registry.get<Positions>(rig.a).value, rig.solid.x.topRows(8));
    EXPECT_EQ(rig.world.registry.get<Positions>(rig.b).value, rig.solid.x.bottomRows(4));
    EXPECT_EQ(rig.world.registry.get<Velocities>(rig.b).value, rig.solid.v.bottomRows(4));
}

TEST(FemStages, Bdf2UsesHistoryFromTheSecondStep) {
    StageRig rig(TimeStepping::BDF2);
    FemPredictorStage predictor(&rig.solid);
    FemIntegrateStage integrate(&rig.solid);
    const RowMatX3d x0 = rig.solid.x, v0 = rig.solid.v;
    predictor.run(rig.ctx);  // first step: backward Euler
    EXPECT_EQ(rig.solid.dt, 0.1);
    EXPECT_EQ(rig.solid.x_hat, RowMatX3d(v0 * 0.1 + x0));
    rig.solve(0.02);
    integrate.run(rig.ctx);
    const RowMatX3d x1 = rig.solid.x, v1 = rig.solid.v;
    predictor.run(rig.ctx);
    // With history, BDF2 acts like a backward Euler step of two thirds the length, started from
    // 4/3 x1 - 1/3 x0. A coordinate that went from 0 to 0.02 gets the base 0.02667.
    const double dt = 0.1 * (2.0 / 3.0);
    EXPECT_EQ(rig.solid.dt, dt);
    for (Eigen::Index i = 0; i < x0.size(); ++i) {
        const double base = x0.data()[i] * (-1.0 / 3.0) + x1.data()[i] * (4.0 / 3.0);
        const double w = v0.data()[i] * (-1.0 / 3.0) + v1.data()[i] * (4.0 / 3.0);
        EXPECT_EQ(rig.solid.x_base.data()[i], base);
        EXPECT_EQ(rig.solid.x_hat.data()[i], base + dt * w);
    }
    rig.solve(0.03);
    const RowMatX3d q = rig.layout.block_values("fem_displacement");
    const RowMatX3d base = rig.solid.x_base;
    integrate.run(rig.ctx);
    // Each DOF moved by 0.02 and then 0.03, so the velocity is (0.05 - 0.02667) / 0.06667 = 0.35,
    // the usual BDF2 difference.
    EXPECT_LT((rig.solid.v - (q - base) / dt).cwiseAbs().maxCoeff(), 1e-14);
}

TEST(FemStages, QuasiStaticClearsVelocities) {
    StageRig rig(TimeStepping::QuasiStatic);
    rig.ctx.quasi_static = true;
    FemPredictorStage predictor(&rig.solid);
    FemIntegrateStage integrate(&rig.solid);
    const RowMatX3d v0 = rig.solid.v;
    predictor.run(rig.ctx);
    EXPECT_EQ(rig.solid.x_hat, RowMatX3d(v0 * 0.1 + rig.solid.x));  // the given velocity still shapes step one
    rig.solve(0.01);
    integrate.run(rig.ctx);
    EXPECT_TRUE(rig.solid.v.isZero());
    // Unlike backward Euler, which keeps v0 here, the stored velocity is cleared too. The next
    // prediction then adds nothing and x_hat equals x.
    EXPECT_TRUE(rig.solid.v_prev.isZero());
    predictor.run(rig.ctx);
    EXPECT_EQ(rig.solid.x_hat, rig.solid.x);
}

TEST(FemStages, SyncOutNeedsTheComponents) {
    StageRig rig(TimeStepping::BackwardEuler);
    // Only the tet loses the component, so the message has to name that entity and not the hex.
    rig.world.registry.remove<Velocities>(rig.b);
    FemSyncOutStage sync(&rig.solid);
    test::expect_throw_message<std::runtime_error>([&] { sync.run(rig.ctx); },
                                                   entity_to_string(rig.b) + " has no Velocities");
}

}  // namespace
}  // namespace quoril
