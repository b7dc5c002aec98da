// The affine stages: prediction and integration against the backward-Euler
// and BDF2 recurrences, velocity commands, and the published transforms.

#include <random>
#include <stdexcept>
#include <string>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "affine/affine_api.hpp"
#include "affine/affine_module.hpp"
#include "affine/affine_stages.hpp"
#include "affine_test_meshes.hpp"
#include "core/sim_data_registry.hpp"
#include "core/simulator_factory.hpp"
#include "core/state_layout.hpp"
#include "core/step_context.hpp"
#include "core/world.hpp"

namespace quoril::affine {
namespace {

// Two bodies through the real module, a padding block in front of "affine".
struct Rig {
    World world = make_world(WorldConfig{});
    StateLayout layout;
    SimDataRegistry data;
    AffineModule module;
    std::vector<Entity> entities;
    StepContext context;

    // Runs the module's set-up in the order its calls depend on: the bodies are added before
    // declare_state reads the registry, the affine block is declared before allocate_state, and
    // initialize comes last. The "pad" block is declared first, so the affine block does not begin
    // at the start of the state and a stage that ignored the block's offset would touch the wrong
    // values.
    explicit Rig(TimeStepping scheme, double h = 0.05) {
        const auto cube = test::unit_cube(Eigen::Vector3d(1.0, -2.0, 0.5));
        const auto box = test::box_surface(Eigen::Vector3d(0.5, 1.0, 2.0), Eigen::Vector3d(-3.0, 0.0, 1.0));
        entities = {add_affine_body(world, cube.V, cube.F), add_affine_body(world, box.V, box.F)};
        WorldConfig config;
        config.timestep = h;
        config.time_stepping = scheme;
        layout.add_block(StateBlock{"pad", 1, 3, BlockKind::Nodal, 1.0});
        module.declare_state(layout, world.registry, config);
        layout.allocate_state();
        module.initialize(world.registry, config, layout, data);
        context.state = &layout;
        context.world = &world;
        context.dt = h;
        // Only QuasiStatic raises this flag. A Static rig runs with it false, which is the
        // difference QuasiStaticForgetsVelocitiesStaticKeepsThem relies on.
        context.quasi_static = scheme == TimeStepping::QuasiStatic;
    }
    AffineHost& host() { return *module.host(); }
    // Plays the part of the solver between predictor and integrate by writing x into the affine
    // block. The transpose is needed because the host keeps one body per column (12 x n) while the
    // block holds one body per row.
    void solved(const AffineStates& x) { layout.block_values("affine") = x.transpose(); }
};

// Fills a 12 x n matrix, one column per body, with values from -1 to 1. The generator is passed by
// reference, so successive calls go on with its sequence and give different matrices, while a
// fixed seed repeats the whole run.
AffineStates random_states(std::mt19937& rng, std::int32_t n) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    AffineStates s(12, n);
    for (Eigen::Index i = 0; i < s.size(); ++i) s.data()[i] = u(rng);
    return s;
}

TEST(AffineStages, Names) {
    AffineHost host;
    EXPECT_EQ(AffineSyncInStage(&host).name(), "affine.sync_in");
    EXPECT_EQ(AffinePredictorStage(&host).name(), "affine.predictor");
    EXPECT_EQ(AffineIntegrateStage(&host).name(), "affine.integrate");
    EXPECT_EQ(AffineSyncOutStage(&host).name(), "affine.sync_out");
    // The factories are called after declare_state but without initialize, and the stages they
    // return must carry the same names as those built directly on a host.
    AffineModule module;
    StateLayout layout;
    World world = make_world(WorldConfig{});
    module.declare_state(layout, world.registry, WorldConfig{});
    EXPECT_EQ(module.make_sync_in_stage()->name(), "affine.sync_in");
    EXPECT_EQ(module.make_predictor_stage()->name(), "affine.predictor");
    EXPECT_EQ(module.make_integrate_stage()->name(), "affine.integrate");
    EXPECT_EQ(module.make_sync_out_stage()->name(), "affine.sync_out");
}

TEST(AffineStages, NothingHappensWithoutBodies) {
    AffineHost host;
    StepContext context;  // no world, no state: a stage touching them would crash
    context.dt = 0.1;
    AffineSyncInStage(&host).run(context);
    AffinePredictorStage(&host).run(context);
    AffineIntegrateStage(&host).run(context);
    AffineSyncOutStage(&host).run(context);
    EXPECT_FALSE(host.has_history);
    // The context asked for 0.1, so finding 1/60 here means the predictor returned before it
    // copied the step into the host.
    EXPECT_EQ(host.effective_timestep, 1.0 / 60.0);
}

TEST(AffineStages, FirstStepPredictsBackwardEulerUnderEveryScheme) {
    for (TimeStepping scheme : {TimeStepping::BackwardEuler, TimeStepping::BDF2, TimeStepping::QuasiStatic,
                                TimeStepping::Static}) {
        Rig rig(scheme, 0.04);
        std::mt19937 rng(7);
        AffineHost& host = rig.host();
        // All four matrices get unrelated random values. A predictor that read previous_state or
        // previous_velocity on the first step would therefore miss the expected result instead of
        // matching it by chance.
        host.state = random_states(rng, 2);
        host.velocity = random_states(rng, 2);
        host.previous_state = random_states(rng, 2);
        host.previous_velocity = random_states(rng, 2);
        AffinePredictorStage(&host).run(rig.context);
        EXPECT_EQ(host.base_state, host.state);
        EXPECT_TRUE(host.predicted_state.isApprox(host.state + 0.04 * host.velocity, 1e-15));
        // The whole step is expected even for BDF2, whose three-level formula would give 2 * 0.04
        // / 3, about 0.0267. With no earlier step recorded that formula has no second level to
        // use.
        EXPECT_EQ(host.effective_timestep, 0.04);
    }
}

// Drives predictor, a made-up solve and integrate through six steps, and compares the host after
// each stage with a history kept separately in y and w. Later steps build on the earlier ones, so
// a wrongly shifted history level would show from the second or third step on.
TEST(AffineStages, BackwardEulerAndBdf2FollowTheirRecurrences) {
    for (TimeStepping scheme : {TimeStepping::BackwardEuler, TimeStepping::BDF2}) {
        SCOPED_TRACE(static_cast<int>(scheme));
        const double h = 0.03;
        Rig rig(scheme, h);
        AffineHost& host = rig.host();
        AffinePredictorStage predictor(&host);
        AffineIntegrateStage integrate(&host);
        std::mt19937 rng(11);
        // Oracle history: positions y and velocities w of every step.
        std::vector<AffineStates> y = {host.rest_state};
        std::vector<AffineStates> w = {AffineStates::Zero(12, 2)};
        for (int k = 1; k <= 6; ++k) {
            predictor.run(rig.context);
            // BDF2 needs two past levels, and y holds only the rest state when k is 1. The first
            // step is therefore checked against backward Euler under both schemes.
            const bool three_level = scheme == TimeStepping::BDF2 && k >= 2;
            // These references point into vectors that grow at the end of the loop body, and
            // push_back may reallocate. They are taken afresh in each step and must not be used
            // after the push.
            const AffineStates& y1 = y[static_cast<std::size_t>(k - 1)];
            const AffineStates& w1 = w[static_cast<std::size_t>(k - 1)];
            if (three_level) {
                const AffineStates& y2 = y[static_cast<std::size_t>(k - 2)];
                const AffineStates& w2 = w[static_cast<std::size_t>(k - 2)];
                // BDF2 solved for the new position, with the velocity extrapolated by the same
                // weights. For a constant velocity w, y1 - y2 = h w, so the sum is y1 + h w / 3 +
                // 2 h w / 3 = y1 + h w, as uniform motion demands.
                const AffineStates want = (4.0 * y1 - y2) / 3.0 + (2.0 * h / 3.0) * (4.0 * w1 - w2) / 3.0;
                EXPECT_TRUE(host.predicted_state.isApprox(want, 1e-13));
                EXPECT_DOUBLE_EQ(host.effective_timestep, 2.0 * h / 3.0);
            } else {
                EXPECT_TRUE(host.predicted_state.isApprox(y1 + h * w1, 1e-13));
                EXPECT_EQ(host.effective_timestep, h);
            }
            // The offset from the prediction stands for the effect of forces. Without it,
            // integrate could read predicted_state instead of the state block and still pass.
            const AffineStates solved = host.predicted_state + 0.1 * random_states(rng, 2);
            rig.solved(solved);
            integrate.run(rig.context);
            // Both branches are converted to AffineStates because the two Eigen expressions have
            // different types and the conditional operator needs a common one. It also evaluates
            // them at once, so v does not refer to y1 after the vectors grow.
            const AffineStates v = three_level
                                       ? AffineStates((3.0 * solved - 4.0 * y1 + y[static_cast<std::size_t>(k - 2)]) / (2.0 * h))
                                       : AffineStates((solved - y1) / h);
            // The tolerance is wider than for positions because dividing by h = 0.03 enlarges the
            // rounding error of the difference.
            EXPECT_TRUE(host.velocity.isApprox(v, 1e-10));
            EXPECT_EQ(host.state, solved);
            // Integrate has to move the old state into the previous level before it overwrites the
            // current one. With the order reversed, previous_state would equal solved.
            EXPECT_EQ(host.previous_state, y1);
            EXPECT_TRUE(host.previous_velocity.isApprox(w1, 1e-10));
            EXPECT_TRUE(host.has_history);
            y.push_back(solved);
            w.push_back(v);
        }
    }
}

TEST(AffineStages, QuasiStaticForgetsVelocitiesStaticKeepsThem) {
    const double h = 0.1;
    for (TimeStepping scheme : {TimeStepping::QuasiStatic, TimeStepping::Static}) {
        Rig rig(scheme, h);
        AffineHost& host = rig.host();
        AffinePredictorStage(&host).run(rig.context);
        AffineStates solved = host.rest_state;
        // Only the x translation of body 1 moves, by 0.5. Over h = 0.1 that is a velocity of 0.5 /
        // 0.1 = 5.
        solved(0, 1) += 0.5;
        rig.solved(solved);
        AffineIntegrateStage(&host).run(rig.context);
        if (scheme == TimeStepping::QuasiStatic) {
            EXPECT_TRUE(host.velocity.isZero(0.0));
            EXPECT_TRUE(host.previous_velocity.isZero(0.0));
            // With the velocity cleared, a second prediction adds no motion and must return the
            // current state exactly.
            AffinePredictorStage(&host).run(rig.context);
            EXPECT_EQ(host.predicted_state, host.state);
        } else {
            EXPECT_DOUBLE_EQ(host.velocity(0, 1), 5.0);
            // The sum over all 24 entries equals the single nonzero one, so the other 23
            // velocities are exactly zero.
            EXPECT_EQ(host.velocity.cwiseAbs().sum(), host.velocity(0, 1));
        }
    }
}

TEST(AffineStages, LinearVelocityCommandOnABodyAtRest) {
    // The command has to give the same prediction whether the next step is a first step or a
    // three-level one, so both values of has_history are tried under BDF2.
    for (bool history : {false, true}) {
        const double h = 0.05;
        Rig rig(TimeStepping::BDF2, h);
        AffineHost& host = rig.host();
        host.has_history = history;
        set_velocity(rig.world, rig.entities[1], Eigen::Vector3d(1, 0, 0));
        AffineSyncInStage(&host).run(rig.context);
        EXPECT_FALSE(rig.world.registry.get<AffineVelocityCommand>(rig.entities[1]).pending);
        Vector12d u = Vector12d::Zero();
        u[0] = 1.0;
        EXPECT_EQ(host.velocity.col(1), u);
        EXPECT_EQ(host.previous_velocity.col(1), u);
        // The previous position is rewritten as if the body had already been moving at u for one
        // step. With x the current position, BDF2 then gives (4x - (x - h u)) / 3 + (2h / 3) u = x
        // + h u, so the commanded speed takes full effect at once. Leaving the old position in
        // place would give only x + 2 h u / 3.
        EXPECT_TRUE(host.previous_state.col(1).isApprox(host.state.col(1) - h * u, 1e-15));
        EXPECT_TRUE(host.velocity.col(0).isZero(0.0));  // body 0 had no command
        EXPECT_EQ(host.previous_state.col(0), host.state.col(0));
        AffinePredictorStage(&host).run(rig.context);
        EXPECT_TRUE(host.predicted_state.col(1).isApprox(host.state.col(1) + h * u, 1e-14));
    }
}

TEST(AffineStages, AngularVelocityCommandIsTheRigidMotionRate) {
    Rig rig(TimeStepping::BackwardEuler);
    AffineHost& host = rig.host();
    // A = I: columns omega x e_x, omega x e_y, omega x e_z.
    set_velocity(rig.world, rig.entities[0], Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 2.0));
    std::vector<std::int32_t> applied = apply_affine_velocity_commands(rig.world.registry, host, 0.05);
    EXPECT_EQ(applied, std::vector<std::int32_t>{0});
    Vector12d want;
    // The first three entries are the translation rate, then come the columns of the matrix rate.
    // For omega = (0, 0, 2), omega x e_x = (0, 2, 0) sets entry 4 and omega x e_y = (-2, 0, 0)
    // sets entry 6.
    want << 0, 0, 0, 0, 2.0, 0, -2.0, 0, 0, 0, 0, 0;
    EXPECT_TRUE(host.velocity.col(0).isApprox(want, 1e-15));

    // A general A: the DOF rate of s -> (t + v s, exp(s omega) A), by central differences.
    const Eigen::Matrix3d A =
        Eigen::AngleAxisd(0.8, Eigen::Vector3d(1, 1, 0).normalized()).toRotationMatrix() * Eigen::Vector3d(1.0, 1.2, 0.9).asDiagonal();
    // The matrix A above includes a stretch of 1.0, 1.2 and 0.9, so it is no pure rotation. The
    // rate has to be omega crossed with the actual columns of A.
    const Eigen::Vector3d v(0.3, -0.2, 0.7), omega(-1.0, 0.5, 2.0);
    // Eigen stores A by columns, which matches the order of the nine matrix entries in the state,
    // so the map copies them without rearranging.
    host.state.col(1).segment<9>(3) = Eigen::Map<const Eigen::Matrix<double, 9, 1>>(A.data());
    set_velocity(rig.world, rig.entities[1], v, omega);
    applied = apply_affine_velocity_commands(rig.world.registry, host, 0.05);
    EXPECT_EQ(applied, std::vector<std::int32_t>{1});
    const double eps = 1e-6;
    auto motion = [&](double s) {
        Vector12d q;
        q.head<3>() = host.state.col(1).head<3>() + s * v;
        const Eigen::Matrix3d As = Eigen::AngleAxisd(s * omega.norm(), omega.normalized()).toRotationMatrix() * A;
        q.tail<9>() = Eigen::Map<const Eigen::Matrix<double, 9, 1>>(As.data());
        return q;
    };
    // The truncation error of a central difference is of order eps squared, about 1e-12, and
    // rounding adds about 1e-16 / 1e-6 = 1e-10. Both stay below the 1e-8 allowed in the
    // comparison.
    const Vector12d rate = (motion(eps) - motion(-eps)) / (2.0 * eps);
    EXPECT_TRUE(host.velocity.col(1).isApprox(rate, 1e-8));
    EXPECT_TRUE(apply_affine_velocity_commands(rig.world.registry, host, 0.05).empty());  // applied once
}

TEST(AffineStages, SyncOutPublishesTransforms) {
    Rig rig(TimeStepping::BackwardEuler);
    AffineHost& host = rig.host();
    AffineSyncOutStage(&host).run(rig.context);
    for (Entity e : rig.entities) {
        const AffineBodyTransform& tf = rig.world.registry.get<AffineBodyTransform>(e);
        EXPECT_TRUE(tf.A.isIdentity(0.0));
        EXPECT_TRUE(tf.t.isZero(1e-15));
    }

    const Eigen::Matrix3d R = Eigen::AngleAxisd(1.1, Eigen::Vector3d(0.2, -1, 0.4).normalized()).toRotationMatrix();
    const Eigen::Vector3d t_b(4.0, -1.0, 2.0);
    // The translation part of the state is the position of the body's center of mass, not of the
    // rest origin. The vertex check below shows it: a rest point X lands at t_b + R (X - c), so X
    // = c lands at t_b.
    host.state.col(1).head<3>() = t_b;
    host.state.col(1).segment<9>(3) = Eigen::Map<const Eigen::Matrix<double, 9, 1>>(R.data());
    AffineSyncOutStage(&host).run(rig.context);
    const AffineBodyTransform& tf = rig.world.registry.get<AffineBodyTransform>(rig.entities[1]);
    // Exact equality holds because the matrix part is passed on unchanged. Only the translation
    // involves arithmetic.
    EXPECT_EQ(tf.A, R);
    const Eigen::Vector3d c = host.centers_of_mass[1];
    const auto [V, F] = surface(rig.world, rig.entities[1]);
    const RowMatX3d& rest = rig.world.registry.get<AffineBody>(rig.entities[1]).V;
    for (Eigen::Index k = 0; k < V.rows(); ++k)
        EXPECT_TRUE(V.row(k).transpose().isApprox(t_b + R * (rest.row(k).transpose() - c), 1e-13));
    EXPECT_EQ(center_of_mass(rig.world, rig.entities[1]), c);
}

TEST(AffineStages, MissingComponentsStopTheStage) {
    Rig rig(TimeStepping::BackwardEuler);
    AffineHost& host = rig.host();
    // Shifts body 0 so that its published transform changes. The last check on body 0 can then
    // tell a fresh write from the transform it had before.
    host.state(0, 0) += 1.0;
    rig.world.registry.remove<AffineBodyTransform>(rig.entities[1]);
    try {
        AffineSyncOutStage(&host).run(rig.context);
        // A plain try block is used because the message is compared too. ADD_FAILURE does not end
        // the test, so the checks after it still run.
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), entity_to_string(rig.entities[1]) + " has no AffineBodyTransform");
    }
    // Body 0 was written before the failure.
    EXPECT_NEAR(rig.world.registry.get<AffineBodyTransform>(rig.entities[0]).t.x(), 1.0, 1e-15);

    // No command was set on either body, yet sync-in has to throw. The component itself is
    // required, not just a pending command.
    rig.world.registry.remove<AffineVelocityCommand>(rig.entities[0]);
    EXPECT_THROW(AffineSyncInStage(&host).run(rig.context), std::runtime_error);
}

}  // namespace
}  // namespace quoril::affine
