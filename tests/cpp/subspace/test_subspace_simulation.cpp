// Subspace bodies stepping: a translation basis (and an affine handle, on
// both paths) falls exactly as the integrator's recurrence says, the deformed
// nodes are rest + B z, and the stages' update rules hold on their own.

#include <cmath>
#include <string>
#include <vector>

#include <Eigen/Cholesky>
#include <gtest/gtest.h>

#include "core/simulator_factory.hpp"
#include "core/step_context.hpp"
#include "fem/solid_api.hpp"
#include "subspace/subspace_api.hpp"
#include "subspace/subspace_module_support.hpp"
#include "subspace/subspace_stages.hpp"
#include "subspace/subspace_test_support.hpp"

namespace quoril::test {
namespace {

// The translation part of a free fall under the scheme's recurrence.
struct Recurrence {
    TimeStepping scheme;
    double dt;
    Eigen::Vector3d g;
    // z and v belong to the newest step, z_prev and v_prev to the one before. Zeros describe a
    // body at rest in its rest pose.
    Eigen::Vector3d z = Eigen::Vector3d::Zero(), z_prev = Eigen::Vector3d::Zero();
    Eigen::Vector3d v = Eigen::Vector3d::Zero(), v_prev = Eigen::Vector3d::Zero();
    // BDF2 needs two past states, so its first step runs as backward Euler until this flag is set.
    bool history = false;

    // Forms the prediction, adds the effect of gravity, then shifts the state into the history.
    // The mass cancels in the minimum, so one recurrence fits bodies of any density.
    void step() {
        Eigen::Vector3d z_hat, z_tilde;
        double h = dt;
        if (scheme == TimeStepping::BDF2 && history) {
            // The weights 4/3 and -1/3 sum to one, so a body that has not moved predicts its own
            // position. The effective step h shrinks to 2/3 dt and must also be used in the
            // gravity term and in the velocity.
            z_hat = 4.0 / 3.0 * z - 1.0 / 3.0 * z_prev;
            h = 2.0 / 3.0 * dt;
            z_tilde = z_hat + h * (4.0 / 3.0 * v - 1.0 / 3.0 * v_prev);
        } else {
            // Quasi-static steps come here with v = 0, so each one adds dt^2 g: 6 dt^2 g after six
            // steps. Backward Euler from rest adds one more dt^2 g each time, 1 + 2 + ... + 6 = 21
            // dt^2 g in all.
            z_hat = z;
            z_tilde = z + dt * v;
        }
        // argmin 1/2 (z - z~)^T M (z - z~) / h^2 - z . M g  =  z~ + h^2 g
        const Eigen::Vector3d z_new = z_tilde + h * h * g;
        // The old values have to be saved before z and v are overwritten, or the next BDF2 step
        // would see the same state twice.
        z_prev = z;
        v_prev = v;
        v = (z_new - z_hat) / h;
        if (scheme == TimeStepping::QuasiStatic) v.setZero();
        z = z_new;
        history = true;
    }
};

// The last two cases use the same basis; they differ in the environment setting that sends the
// handles through the generic path.
enum class BasisCase { Translation, Handles, HandlesForcedGeneric };

// Runs all nine pairs of scheme and basis against the recurrence, which shares no code with the
// simulator.
TEST(SubspaceSimulation, FreeFallFollowsTheIntegratorRecurrence) {
    const HexMesh hex = two_hexes();
    for (TimeStepping scheme : {TimeStepping::BackwardEuler, TimeStepping::BDF2, TimeStepping::QuasiStatic}) {
        for (BasisCase kind : {BasisCase::Translation, BasisCase::Handles, BasisCase::HandlesForcedGeneric}) {
            SCOPED_TRACE("scheme " + std::to_string(static_cast<int>(scheme)) + ", basis " +
                         std::to_string(static_cast<int>(kind)));
            // Stays null unless the generic path is forced. Declared before the world, it is
            // destroyed after it, so the setting covers the world's whole life.
            std::unique_ptr<ScopedEnv> env;
            if (kind == BasisCase::HandlesForcedGeneric) env = std::make_unique<ScopedEnv>(force_scalar_env, "");
            const WorldConfig config = gravity_config(scheme);
            World world = make_world(config);
            const Basis basis =
                kind == BasisCase::Translation ? translation_basis(hex.vertices) : handles_basis(hex.vertices, 1);
            const Entity body = subspace::add_hex_body(world, hex, snh(), 900.0, basis);
            Recurrence expected{scheme, config.timestep,
                                Eigen::Vector3d(config.gravity[0], config.gravity[1], config.gravity[2])};
            // Six steps let BDF2 take its backward Euler start and then five true two-step
            // updates.
            for (int s = 0; s < 6; ++s) {
                world.step();
                expected.step();
                const Eigen::VectorXd& z = subspace::read_state(world, body).z;
                // The bound is absolute while the fall is small and relative once it grows.
                const double tol = 1e-12 * (1.0 + expected.z.norm());
                // In each of these bases the first three coordinates are the translation.
                for (int c = 0; c < 3; ++c) EXPECT_NEAR(z[c], expected.z[c], tol) << "step " << s;
                if (kind != BasisCase::Translation) {
                    // One handle has 12 coordinates: 3 for translation and 9 for the linear part.
                    // A uniform fall must leave those 9 at zero.
                    EXPECT_LT(z.tail(9).norm(), tol);
                }
                // Deformed nodes are the rest nodes displaced by B z.
                const Eigen::VectorXd Bz = basis.B * z;
                const RowMatX3d& x = subspace::deformed_positions(world, body).value;
                for (Eigen::Index j = 0; j < hex.vertices.rows(); ++j)
                    for (int c = 0; c < 3; ++c) {
                        // This bound is tight because it tests just the map from z to positions;
                        // the next check compares with the independent recurrence and allows for
                        // the error of the solve.
                        EXPECT_NEAR(x(j, c), hex.vertices(j, c) + Bz[3 * j + c], 1e-14 * (1 + std::abs(x(j, c))));
                        EXPECT_NEAR(x(j, c), hex.vertices(j, c) + expected.z[c], tol);
                    }
            }
            SubspaceModule& module = subspace_module_of(world);
            const SubspacePath path = module.data().path[0];
            // Confirms which path ran. Without it, the forced case could silently repeat the
            // handles path and the comparison of the two would prove nothing.
            EXPECT_EQ(path, kind == BasisCase::Handles ? SubspacePath::Handles : SubspacePath::Generic);
            const SubspaceBodyRuntime& rt = *module.data().runtimes[0];
            // By the sixth step BDF2 has its history, so the stored step is 2/3 dt. The exact
            // comparison relies on the product being formed in the same order.
            EXPECT_EQ(rt.h, scheme == TimeStepping::BDF2 ? 2.0 / 3.0 * config.timestep : config.timestep);
            if (scheme == TimeStepping::QuasiStatic) {
                EXPECT_EQ(rt.v.norm(), 0.0);
            }
        }
    }
}

// The bodies take 12, 3 and 24 coordinates of one shared state, with the generic body added
// between the two handle bodies, so a wrong offset on either path would mix their values.
TEST(SubspaceSimulation, MixedPathsEachReadOnlyTheirOwnSlice) {
    const HexMesh hex = unit_cube_hex();
    const WorldConfig config = gravity_config();
    World world = make_world(config);
    const Entity h1 = subspace::add_hex_body(world, hex, snh(), 900.0, handles_basis(hex.vertices, 1));
    const Entity t1 = subspace::add_hex_body(world, hex, snh(), 400.0, translation_basis(hex.vertices));
    const Entity h2 = subspace::add_hex_body(world, hex, snh(), 200.0, handles_basis(hex.vertices, 2));
    // One recurrence serves all three bodies although their densities differ, since free fall does
    // not depend on mass. After three steps it stands at 1 + 2 + 3 = 6 dt^2 g.
    Recurrence expected{TimeStepping::BackwardEuler, config.timestep,
                        Eigen::Vector3d(config.gravity[0], config.gravity[1], config.gravity[2])};
    for (int s = 0; s < 3; ++s) {
        world.step();
        expected.step();
    }
    for (Entity e : {h1, t1, h2}) {
        const RowMatX3d& x = subspace::deformed_positions(world, e).value;
        for (Eigen::Index j = 0; j < 8; ++j)
            for (int c = 0; c < 3; ++c) EXPECT_NEAR(x(j, c), hex.vertices(j, c) + expected.z[c], 1e-10);
    }
    // Two handles of 12 coordinates each.
    EXPECT_EQ(subspace::read_state(world, h2).z.size(), 24);
}

TEST(SubspaceSimulation, NoGravityMeansNothingMoves) {
    WorldConfig config;
    config.gravity = {0.0, 0.0, 0.0};
    World world = make_world(config);
    const HexMesh hex = unit_cube_hex();
    const Entity body = subspace::add_hex_body(world, hex, snh(), 900.0, modal_basis(hex.vertices, 4));
    world.step();
    // The converged step applies its last direction: at rest, the round-off
    // of the rest gradient.
    EXPECT_LT(subspace::read_state(world, body).z.cwiseAbs().maxCoeff(), 1e-15);
    // Looser than the bound on z, as adding B z to the rest coordinates brings rounding of its
    // own.
    EXPECT_LT((subspace::deformed_positions(world, body).value - hex.vertices).cwiseAbs().maxCoeff(), 1e-14);
}

// The stages on a hand-made record: predictor and integrate formulas per scheme.
TEST(SubspaceStages, PredictorAndIntegrateRules) {
    // quasi_static is kept apart from the scheme because the two stages are steered by different
    // inputs: the scheme and history decide the prediction, the context flag decides whether the
    // velocity is zeroed.
    struct Case {
        TimeStepping scheme;
        bool history;
        bool quasi_static;
    };
    // BDF2 appears with and without history to cover its fallback. Static comes without the flag,
    // so it is expected to update its velocity like backward Euler.
    for (const Case& c : {Case{TimeStepping::BackwardEuler, true, false}, Case{TimeStepping::BDF2, false, false},
                          Case{TimeStepping::BDF2, true, false}, Case{TimeStepping::QuasiStatic, true, true},
                          Case{TimeStepping::Static, true, false}}) {
        // Adding the history bit to twice the scheme gives the two BDF2 rows different numbers in
        // the trace.
        SCOPED_TRACE(static_cast<int>(c.scheme) * 2 + c.history);
        SubspaceModuleData data;
        auto rt = std::make_unique<SubspaceBodyRuntime>();
        rt->time_stepping = c.scheme;
        rt->has_history = c.history;
        rt->z = Eigen::Vector2d(1.0, -2.0);
        rt->z_prev = Eigen::Vector2d(0.5, -1.0);
        rt->v = Eigen::Vector2d(3.0, 0.25);
        rt->v_prev = Eigen::Vector2d(-1.0, 2.0);
        rt->z_tilde = Eigen::Vector2d::Zero();
        rt->z_hat = Eigen::Vector2d::Zero();
        data.runtimes.push_back(std::move(rt));
        // The body's two coordinates start at index 1 of a state of four. The 9.0 entries on both
        // sides would show up in z if a stage read the wrong slice.
        data.dof_offset = {1};
        // Taken from the container, as rt is empty after the move.
        SubspaceBodyRuntime& r = *data.runtimes[0];
        // These are copies, not references: the stages overwrite the record, and the checks need
        // the values from before the step.
        const Eigen::Vector2d z = r.z, z_prev = r.z_prev, v = r.v, v_prev = r.v_prev;

        StateLayout layout;
        layout.x = Eigen::Vector4d(9.0, 1.5, -2.5, 9.0);
        StepContext ctx;
        ctx.state = &layout;
        ctx.dt = 0.1;
        ctx.quasi_static = c.quasi_static;
        subspace::SubspacePredictorStage(&data).run(ctx);
        const bool bdf2 = c.scheme == TimeStepping::BDF2 && c.history;
        const double h = bdf2 ? 2.0 / 3.0 * 0.1 : 0.1;
        const Eigen::Vector2d z_hat = bdf2 ? Eigen::Vector2d(4.0 / 3.0 * z - 1.0 / 3.0 * z_prev) : z;
        // With history, z_hat = (1.1667, -2.3333) and z_tilde = (1.4556, -2.3556); otherwise
        // z_tilde = z + 0.1 v = (1.3, -1.975). The explicit Vector2d is needed because the two
        // branches are different Eigen expression types.
        const Eigen::Vector2d z_tilde =
            bdf2 ? Eigen::Vector2d(z_hat + h * (4.0 / 3.0 * v - 1.0 / 3.0 * v_prev)) : Eigen::Vector2d(z + 0.1 * v);
        EXPECT_EQ(r.h, h);
        EXPECT_EQ(r.dt, 0.1);
        EXPECT_LT((r.z_hat - z_hat).norm(), 1e-15);
        EXPECT_LT((r.z_tilde - z_tilde).norm(), 1e-14);

        // Has to follow the predictor on the same record: the expected velocity is built from the
        // z_hat and h of this step.
        subspace::SubspaceIntegrateStage(&data).run(ctx);
        const Eigen::Vector2d s(1.5, -2.5);
        EXPECT_EQ(r.z, s);
        // The state from before the step becomes the history, and has_history is set even when the
        // step began without one.
        EXPECT_EQ(r.z_prev, z);
        EXPECT_EQ(r.v_prev, v);
        EXPECT_TRUE(r.has_history);
        // Backward Euler gives (0.5, -0.5) / 0.1 = (5, -5); BDF2 with history gives (0.3333,
        // -0.1667) / 0.0667 = (5, -2.5).
        const Eigen::Vector2d v_new = c.quasi_static ? Eigen::Vector2d::Zero() : Eigen::Vector2d((s - z_hat) / h);
        EXPECT_LT((r.v - v_new).norm(), 1e-12);
        if (bdf2) {
            // The BDF2 velocity: (3/2 z_new - 2 z + 1/2 z_prev) / dt.
            EXPECT_LT((r.v - (1.5 * s - 2.0 * z + 0.5 * z_prev) / 0.1).norm(), 1e-12);
        }
    }
}

}  // namespace
}  // namespace quoril::test

namespace quoril::test {
namespace {

// A dense basis: one Newton step lands on z = z_tilde - h^2 M_r^-1 g_r.
TEST(SubspaceSimulation, DenseBasisSolvesTheReducedQuadraticExactly) {
    const HexMesh hex = two_hexes();
    const WorldConfig config = gravity_config();
    World world = make_world(config);
    const Basis basis = modal_basis(hex.vertices, 5);
    const Entity body = subspace::add_hex_body(world, hex, snh(), 900.0, basis);
    world.step();
    const SubspaceBodyRuntime& rt = *subspace_module_of(world).data().runtimes[0];
    // On the first step from rest z_tilde is zero, which leaves -h^2 M_r^-1 g_r. The minus sign is
    // there because reduced_gravity is the gradient of the gravity energy, so the body moves
    // against it.
    const Eigen::VectorXd expected =
        -config.timestep * config.timestep * rt.reduced_mass.ldlt().solve(rt.reduced_gravity);
    const Eigen::VectorXd& z = subspace::read_state(world, body).z;
    EXPECT_LT((z - expected).norm(), 1e-9 * expected.norm());
}

}  // namespace
}  // namespace quoril::test

namespace quoril::test {
namespace {

// The fem module simulates the plain solid only; the subspace body follows
// its own recurrence untouched by it.
TEST(SubspaceSimulation, PlainSolidAndSubspaceBodyShareAWorld) {
    const HexMesh hex = unit_cube_hex();
    const WorldConfig config = gravity_config();
    World world = make_world(config);
    const Entity plain = fem::add_hex_solid(world, hex, snh(), 900.0);
    const Entity body = subspace::add_hex_body(world, hex, snh(), 900.0, translation_basis(hex.vertices));
    Recurrence expected{TimeStepping::BackwardEuler, config.timestep,
                        Eigen::Vector3d(config.gravity[0], config.gravity[1], config.gravity[2])};
    for (int s = 0; s < 3; ++s) {
        world.step();
        expected.step();
    }
    std::vector<std::string> modules;
    // Casting to a reference throws if the world runs another kind of simulator, so the test
    // cannot go on with a null pointer.
    for (const auto& m : dynamic_cast<ImplicitSimulator&>(*world.simulator).modules()) modules.emplace_back(m->name());
    // The subspace module is listed first although the plain solid was added before the subspace
    // body.
    EXPECT_EQ(modules, (std::vector<std::string>{"subspace", "fem"}));
    const RowMatX3d& x = subspace::deformed_positions(world, body).value;
    for (Eigen::Index j = 0; j < 8; ++j)
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(x(j, c), hex.vertices(j, c) + expected.z[c], 1e-10);
    // The plain solid falls too, by the fem module.
    EXPECT_LT(fem::read_positions(world, plain)(0, 2), -1e-4);
}

}  // namespace
}  // namespace quoril::test
