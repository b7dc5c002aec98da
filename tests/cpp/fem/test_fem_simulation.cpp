/*
 * Steps whole worlds through the public solid functions and compares the motion with closed
 * formulas, an independent recurrence, beam theory or finer meshes. The usual path is a config, a
 * world, one or more bodies, pins and velocities set before the first step, then positions and
 * velocities read back after each step. add_box makes the same box in each element kind, and
 * cantilever_tip reduces a static solve to one number for the refinement tests. Structure must be
 * complete before the first step, as one of the tests confirms. The last tests cover a very stiff,
 * tiny beam and vertices that belong to no element.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "core/logger.hpp"

#include "core/implicit_simulator.hpp"
#include "core/simulator_factory.hpp"
#include "fem/fem_test_util.hpp"
#include "fem/solid_api.hpp"
#include "fem/solid_components.hpp"

namespace quoril {
namespace {

using test::snh;

// config_with does not set gravity, so the expected values hold only while the default gravity has
// this size and points along negative z.
constexpr double g = 9.81;

// The tolerance bounds the largest gradient entry, since the criterion is set with it. Tests that
// change one should look at the other.
WorldConfig config_with(TimeStepping scheme, double h = 0.01) {
    WorldConfig c;
    c.timestep = h;
    c.time_stepping = scheme;
    c.newton.tolerance = 1e-8;
    c.newton.criterion = ConvergenceCriterion::GradientInfNorm;
    return c;
}

// One body per element kind, all of the same box.
Entity add_box(World& world, int kind, const LameParams& lame, double density, const Eigen::Vector3d& size,
               const Eigen::Vector3i& res, bool consistent = true) {
    // The kind numbers are 0 linear hex, 1 linear tet, 2 quadratic tet, 3 serendipity hex, and 4
    // full quadratic hex through the default branch. The consistent flag has no effect on kinds 0
    // and 1.
    const StableNeoHookean mat(lame);
    switch (kind) {
        case 0: return fem::add_hex_solid(world, make_beam_hex_mesh(size, res), mat, density);
        case 1: return fem::add_tet_solid(world, make_beam_tet_mesh(size, res), mat, density);
        case 2:
            return fem::add_tet_solid(world, make_beam_tet_mesh(size, res), mat, density, ElementOrder::Quadratic,
                                      consistent);
        case 3:
            return fem::add_hex_solid(world, make_beam_hex_mesh(size, res), mat, density,
                                      ElementOrder::QuadraticSerendipity, consistent);
        default:
            return fem::add_hex_solid(world, make_beam_hex_mesh(size, res), mat, density, ElementOrder::Quadratic,
                                      consistent);
    }
}

TEST(FemSimulation, FreeFallUnderBackwardEulerEveryKind) {
    const double h = 0.01;
    for (int kind = 0; kind < 5; ++kind) {
        for (bool consistent : {true, false}) {
            // Linear kinds ignore the flag, so a second pass would repeat the first.
            if (kind < 2 && !consistent) continue;
            SCOPED_TRACE("kind " + std::to_string(kind) + (consistent ? " consistent" : " lumped"));
            World world = make_world(config_with(TimeStepping::BackwardEuler, h));
            const Entity body = add_box(world, kind, LameParams{1e4, 4e4}, 1000.0, {1, 0.5, 0.5}, {2, 1, 1}, consistent);
            const RowMatX3d rest = world.registry.get<RestPositions>(body).value;
            for (int n = 1; n <= 4; ++n) {
                world.step();
                const RowMatX3d p = fem::read_positions(world, body);
                // Backward Euler gives the speed g * h * k after step k and moves by h times that,
                // so the drop is g * h * h * (1 + ... + n). For n = 4 and h = 0.01 it is 9.81e-4 *
                // 10 = 0.00981, more than the exact g * t * t / 2 = 0.00785.
                const double dz = -g * h * h * n * (n + 1) / 2.0;
                EXPECT_LT((p.leftCols(2) - rest.leftCols(2)).cwiseAbs().maxCoeff(), 1e-10);
                EXPECT_LT(((p.col(2) - rest.col(2)).array() - dz).abs().maxCoeff(), 1e-10) << "step " << n;
                const RowMatX3d v = world.registry.get<Velocities>(body).value;
                EXPECT_LT((v.col(2).array() + g * h * n).abs().maxCoeff(), 1e-8);
            }
        }
    }
}

TEST(FemSimulation, Bdf2FollowsItsRecurrence) {
    const double h = 0.02;
    World world = make_world(config_with(TimeStepping::BDF2, h));
    const Entity body = add_box(world, 0, LameParams{1e4, 4e4}, 500.0, {1, 1, 1}, {1, 1, 2});
    RowMatX3d v0 = RowMatX3d::Zero(world.registry.get<Positions>(body).value.rows(), 3);
    // Equal velocity at each node keeps the motion rigid, so no elastic force enters and one point
    // can stand for the whole body.
    v0.col(0).setConstant(0.7);
    v0.col(2).setConstant(1.5);
    fem::set_velocity(world, body, v0);
    // Independent recurrence of a rigid free fall: BE first, then BDF2 with history.
    Eigen::Vector3d x_prev, v_prev, x(0, 0, 0), v(0.7, 0, 1.5);
    const Eigen::Vector3d a(0, 0, -g);
    const RowMatX3d rest = world.registry.get<RestPositions>(body).value;
    for (int n = 1; n <= 6; ++n) {
        Eigen::Vector3d x_new, v_new;
        // The first step has no history, so it is a backward Euler step. The previous values are
        // still unset here and must not be read before the end of this pass.
        if (n == 1) {
            v_new = v + h * a;
            x_new = x + h * v_new;
        } else {
            // Under constant acceleration this reproduces the exact velocity. In z the first step
            // gives 1.5 - 0.1962 = 1.3038, and the second gives 1.7384 - 0.5 - 0.1308 = 1.1076,
            // which is 1.5 - 2 * 0.1962.
            v_new = (4.0 / 3.0) * v - (1.0 / 3.0) * v_prev + (2.0 / 3.0) * h * a;
            x_new = (4.0 / 3.0) * x - (1.0 / 3.0) * x_prev + (2.0 / 3.0) * h * v_new;
        }
        // The old values move into the history before they are overwritten. The comma operator
        // runs from left to right, so the order of the assignments matters.
        x_prev = x, v_prev = v, x = x_new, v = v_new;
        world.step();
        const RowMatX3d p = fem::read_positions(world, body);
        const RowMatX3d vel = world.registry.get<Velocities>(body).value;
        for (Eigen::Index i = 0; i < p.rows(); ++i) {
            EXPECT_LT((p.row(i) - rest.row(i) - x.transpose()).cwiseAbs().maxCoeff(), 1e-10) << n;
            EXPECT_LT((vel.row(i) - v.transpose()).cwiseAbs().maxCoeff(), 1e-8) << n;
        }
    }
}

TEST(FemSimulation, PinnedNodesNeverMoveOverHundredsOfSteps) {
    WorldConfig c = config_with(TimeStepping::BackwardEuler, 0.01);
    c.newton.tolerance = 1e-6;
    World world = make_world(c);
    const Entity beam = add_box(world, 0, LameParams::from_young_poisson(2e5, 0.3), 1000.0, {1, 0.2, 0.2}, {6, 2, 2});
    const Entity loose = add_box(world, 1, LameParams{1e4, 1e4}, 100.0, {0.2, 0.2, 0.2}, {1, 1, 1});
    // The loose box is moved 3 along x, clear of the beam of length 1. It shares the solve with
    // the beam but has no pins.
    fem::apply_affine_transform(world, loose, Eigen::Matrix3d::Identity(), Eigen::Vector3d(3, 0, 0));
    fem::pin_face(world, beam, 0, 0.0);
    const std::vector<std::int32_t> pinned = world.registry.get<PinnedNode>(beam).value;
    // The end face of a 6 by 2 by 2 mesh has 3 * 3 = 9 nodes.
    ASSERT_EQ(pinned.size(), 9u);
    const RowMatX3d rest = world.registry.get<RestPositions>(beam).value;
    double lowest = 0.0;
    for (int step = 0; step < 300; ++step) {
        world.step();
        const RowMatX3d p = fem::read_positions(world, beam);
        ASSERT_TRUE(p.allFinite()) << step;
        // The comparison is exact: pinned DOFs must keep their bits through 300 solves, not just
        // stay within a tolerance.
        for (std::int32_t i : pinned) ASSERT_EQ(p.row(i), rest.row(i)) << step;
        lowest = std::min(lowest, p.col(2).minCoeff());
    }
    EXPECT_LT(lowest, -0.05);   // the beam sagged
    EXPECT_GT(lowest, -1.0);    // and stayed attached
    const RowMatX3d q = fem::read_positions(world, loose);
    const double t = 300 * 0.01;
    // The backward Euler sum for 300 steps is 9.81e-4 * 45150, a fall of about 44.29, with 3e-6
    // allowed for the error gathered on the way.
    EXPECT_NEAR(q(0, 2), -g * 0.01 * 0.01 * 300 * 301 / 2.0, 1e-6 * t);  // the other body fell freely
}

TEST(FemSimulation, PinningAfterTheFirstStepIsRefused) {
    World world = make_world(config_with(TimeStepping::BackwardEuler));
    const Entity body = add_box(world, 0, LameParams{1e4, 4e4}, 1000.0, {1, 1, 1}, {1, 1, 1});
    world.step();
    // The stamp is taken after the step and before the refused call, so an equal stamp afterwards
    // shows that the call changed no structure.
    const std::uint64_t stamp = structure_stamp(world.registry);
    test::expect_throw_message<std::runtime_error>(
        [&] { fem::pin_face(world, body, 2, 0.0); },
        "fem::pin_face: the world's structure is fixed after its first step. The DOF layout, terms, and "
        "per-body slices are baked then; build the world's structure before stepping it");
    EXPECT_EQ(structure_stamp(world.registry), stamp);
    EXPECT_TRUE(world.registry.get<PinnedNode>(body).value.empty());
    // The highest node must drop in the next step. It would stay in place if the refused pin had
    // taken effect in part.
    const double z = fem::read_positions(world, body).col(2).maxCoeff();
    world.step();
    EXPECT_LT(fem::read_positions(world, body).col(2).maxCoeff(), z);  // still free, still falling
}

TEST(FemSimulation, QuasiStaticAndStaticVelocities) {
    for (TimeStepping scheme : {TimeStepping::QuasiStatic, TimeStepping::Static}) {
        World world = make_world(config_with(scheme, 0.05));
        const Entity body = add_box(world, 0, LameParams::from_young_poisson(1e6, 0.3), 1000.0, {1, 0.2, 0.2}, {4, 1, 1});
        fem::pin_face(world, body, 0, 0.0);
        RowMatX3d before = fem::read_positions(world, body);
        for (int n = 0; n < 2; ++n) {
            world.step();
            const RowMatX3d p = fem::read_positions(world, body);
            const RowMatX3d v = world.registry.get<Velocities>(body).value;
            // The quasi-static scheme reports zero velocity although the body moves. The static
            // scheme reports the change in position over the step divided by h, here 0.05.
            if (scheme == TimeStepping::QuasiStatic) {
                EXPECT_TRUE(v.isZero());
            } else {
                EXPECT_LT((v - (p - before) / 0.05).cwiseAbs().maxCoeff(), 1e-9);
            }
            // Each step's velocity is measured from that step's start, so the reference has to
            // move on with the body.
            before = p;
        }
    }
}

TEST(FemSimulation, ConsistentMassBodyDriftsAtConstantVelocity) {
    WorldConfig c = config_with(TimeStepping::BackwardEuler, 0.05);
    c.gravity = {0.0, 0.0, 0.0};
    for (int kind = 2; kind < 5; ++kind) {
        World world = make_world(c);
        const Entity body = add_box(world, kind, LameParams{1e4, 4e4}, 800.0, {1, 0.5, 0.5}, {2, 1, 1});
        // A row vector is needed so that replicate(n, 1) gives one row per node, the mid-edge
        // nodes of the quadratic kinds included.
        const Eigen::RowVector3d vel(0.4, -0.3, 0.2);
        const Eigen::Index n = world.registry.get<Positions>(body).value.rows();
        fem::set_velocity(world, body, vel.replicate(n, 1));
        const RowMatX3d rest = world.registry.get<RestPositions>(body).value;
        for (int s = 1; s <= 5; ++s) {
            world.step();
            const RowMatX3d p = fem::read_positions(world, body);
            // With no gravity the displacement is s * h * vel: after 5 steps, 0.25 * 0.4 = 0.1
            // along x. A consistent mass couples neighbouring nodes, so an error in its assembly
            // would show up as uneven motion.
            EXPECT_LT(((p - rest).rowwise() - s * 0.05 * vel).cwiseAbs().maxCoeff(), 1e-12) << kind;
        }
    }
}

// Tip deflection of a self-weight cantilever, solved statically.
double cantilever_tip(int kind, int refine, SolveReport* report = nullptr) {
    WorldConfig c = config_with(TimeStepping::Static, 1.0);
    c.newton.max_iters = 30;
    c.newton.tolerance = 1e-4;
    World world = make_world(c);
    // Refinement scales all three directions alike, which keeps the element shape: factor 1 gives
    // 4 by 1 by 1 cells and factor 2 gives 8 by 2 by 2.
    const Entity body = add_box(world, kind, LameParams::from_young_poisson(1e7, 0.3), 1000.0, {1, 0.2, 0.2},
                                {4 * refine, refine, refine});
    fem::pin_face(world, body, 0, 0.0);
    world.step();
    if (report) *report = world.last_report();
    const RowMatX3d p = fem::read_positions(world, body);
    const RowMatX3d X = world.registry.get<RestPositions>(body).value;
    // The deflection is averaged over the nodes of the free end at x = 1. The small margin in the
    // test below allows for round-off in the mesh coordinates.
    double tip = 0.0;
    int count = 0;
    for (Eigen::Index i = 0; i < p.rows(); ++i)
        if (X(i, 0) > 1.0 - 1e-9) tip += p(i, 2) - X(i, 2), ++count;
    return tip / count;
}

TEST(FemSimulation, StaticCantileverConvergesQuadraticallyAndUnderRefinement) {
    SolveReport report;
    const double d1 = cantilever_tip(0, 1, &report);
    ASSERT_TRUE(report.converged);
    // Quadratic convergence near the solution: e(k+1) <= 10 e(k)^2, e the residual relative to the first.
    std::vector<double> residuals;
    // One residual per iteration is followed by the final one, so neighbours in the list are the
    // residuals before and after one Newton step.
    for (const auto& it : report.per_iteration) residuals.push_back(it.residual);
    residuals.push_back(report.final_residual);
    const double r0 = residuals.front();
    bool quadratic_seen = false;
    for (std::size_t k = 1; k + 1 < residuals.size(); ++k) {
        const double e = residuals[k] / r0, e_next = residuals[k + 1] / r0;
        // Above 1e-2 the iteration may not yet be in its quadratic range, and below 1e-7 the
        // square nears round-off. Inside the window, e = 1e-3 must be followed by at most 1e-5.
        if (e < 1e-2 && e > 1e-7) {
            EXPECT_LE(e_next, 10.0 * e * e) << k;
            quadratic_seen = true;
        }
    }
    // Without this flag the test would pass when no residual fell inside the window and nothing
    // was compared.
    EXPECT_TRUE(quadratic_seen);
    const double d2 = cantilever_tip(0, 2), d4 = cantilever_tip(0, 4);
    // The tip of a cantilever under its own weight sinks by w * L^4 / (8 * E * I). With w = rho *
    // g * b * h and I = b * h^3 / 12 the width cancels, leaving 12 * rho * g / (8 * E * h^2) for L
    // = 1, here about 0.0368.
    const double beam_theory = -1000.0 * g * 12.0 / (8.0 * 1e7 * 0.2 * 0.2);
    // The second refinement must change the answer by less than 0.6 of what the first one did, so
    // the sequence is settling and not just drifting towards the beam value.
    EXPECT_LT(std::abs(d4 - d2), 0.6 * std::abs(d2 - d1));
    EXPECT_LT(std::abs(d4 - beam_theory), std::abs(d2 - beam_theory));
    EXPECT_LT(std::abs(d2 - beam_theory), std::abs(d1 - beam_theory));
    EXPECT_LT(std::abs(d4 - beam_theory), 0.05 * std::abs(beam_theory));
}

TEST(FemSimulation, QuadraticKindsBeatLinearOnTheSameMesh) {
    const double reference = cantilever_tip(4, 3);  // fine triquadratic solution
    const double linear = cantilever_tip(0, 1);
    for (int kind : {3, 4}) {
        // The quadratic solves use the same 4 by 1 by 1 cells as the linear one, so the gain comes
        // from the element order. Their error may be at most a fifth of the linear error.
        const double quadratic = cantilever_tip(kind, 1);
        EXPECT_LT(std::abs(quadratic - reference), 0.2 * std::abs(linear - reference)) << kind;
    }
    const double tet_linear = cantilever_tip(1, 1);
    const double tet_quadratic = cantilever_tip(2, 1);
    EXPECT_LT(std::abs(tet_quadratic - reference), 0.2 * std::abs(tet_linear - reference));
}

}  // namespace
}  // namespace quoril

namespace quoril {
namespace {

// A 2 mm steel cantilever under its own weight deflects by about 4e-11 m: the
// energy changes of its Newton steps lie below the round-off of its elastic
// energy, yet the gradient criterion converges, to the solution the velocity
// criterion finds.
TEST(FemSimulation, SteelCantileverConvergesUnderEitherCriterion) {
    auto solve = [](ConvergenceCriterion criterion, double tolerance, SolveReport& report) {
        WorldConfig c = config_with(TimeStepping::Static, 1.0);
        // Both the criterion and the tolerance set by config_with are replaced, since a tolerance
        // has meaning only together with its criterion.
        c.newton.criterion = criterion;
        c.newton.tolerance = tolerance;
        c.newton.max_iters = 20;
        World world = make_world(c);
        const HexMesh mesh = make_beam_hex_mesh({2e-3, 5e-4, 5e-4}, {8, 2, 2});
        const Entity body =
            fem::add_hex_solid(world, mesh, StableNeoHookean(LameParams::from_young_poisson(2e11, 0.3)), 7850.0);
        fem::pin_face(world, body, 0, 0.0);
        world.step();
        report = world.last_report();
        // The explicit matrix type evaluates the difference before returning. A deduced Eigen
        // expression would refer to a temporary and to the local mesh, both gone by then.
        return RowMatX3d(fem::read_positions(world, body) - mesh.vertices);
    };
    SolveReport by_gradient, by_velocity;
    // The whole beam weighs about 7850 * 9.81 * 2e-3 * 2.5e-7 = 3.9e-5 N, so a tolerance of 1e-9
    // is small against the load and the solve has to do real work.
    const RowMatX3d u_gradient = solve(ConvergenceCriterion::GradientInfNorm, 1e-9, by_gradient);
    const RowMatX3d u_velocity = solve(ConvergenceCriterion::VelocityInfNorm, 1e-14, by_velocity);
    ASSERT_TRUE(by_gradient.converged);
    EXPECT_LT(by_gradient.final_residual, 1e-9);
    ASSERT_TRUE(by_velocity.converged);
    const double tip = u_velocity.col(2).minCoeff();
    // The deflection must be clearly nonzero, because the next bound is relative to it. For a tip
    // of 4e-11 the two solutions may differ by 4e-17 at most.
    EXPECT_LT(tip, -1e-11);
    EXPECT_LT((u_gradient - u_velocity).cwiseAbs().maxCoeff(), 1e-6 * std::abs(tip));
}

// Vertices no element uses have neither mass nor stiffness: they are held
// where they are, named once at creation, and the rest of the body falls.
TEST(FemSimulation, UnusedVerticesStayPutAndAreReportedOnce) {
    struct Case {
        int kind;  // 0 hex, 1 tet, 2 quadratic tet
        const char* scope;
    };
    for (const Case& c : {Case{0, "fem::add_hex_solid"}, Case{1, "fem::add_tet_solid"}, Case{2, "fem::add_tet_solid"}}) {
        SCOPED_TRACE(c.kind);
        WorldConfig config;
        config.timestep = 0.01;
        World world = make_world(config);
        const Eigen::Vector3d size(0.2, 0.1, 0.1);
        const Eigen::Vector3i res(2, 1, 1);
        RowMatX3d extra(2, 3);
        // The two extra vertices lie well outside the small box, at different places, so a mix-up
        // of their rows would show.
        extra << 5.0, 5.0, 5.0, -1.0, 0.5, 2.0;
        std::ostringstream log;
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
        // The pattern keeps only the level and the text, without a time, so the captured log can
        // be compared as a whole string.
        sink->set_pattern("[%l] %v");
        logger()->sinks().push_back(sink);
        Entity body;
        Eigen::Index first_unused = 0;
        const StableNeoHookean mat(LameParams{1e5, 4e5});
        if (c.kind == 0) {
            HexMesh mesh = make_beam_hex_mesh(size, res);
            first_unused = mesh.vertices.rows();
            // conservativeResize keeps the existing rows, so the element indices stay valid and
            // the added vertices start at the old row count.
            mesh.vertices.conservativeResize(first_unused + 2, 3);
            mesh.vertices.bottomRows(2) = extra;
            body = fem::add_hex_solid(world, mesh, mat, 1000.0);
        } else {
            TetMesh mesh = make_beam_tet_mesh(size, res);
            first_unused = mesh.vertices.rows();
            mesh.vertices.conservativeResize(first_unused + 2, 3);
            mesh.vertices.bottomRows(2) = extra;
            body = fem::add_tet_solid(world, mesh, mat, 1000.0, c.kind == 2 ? ElementOrder::Quadratic : ElementOrder::Linear);
        }
        // The sink writes into a local stream, so it has to leave the shared logger before that
        // stream ends. pop_back removes the right one because it was added last.
        logger()->sinks().pop_back();
        // Comparing the complete log also proves that the warning came once and that nothing else
        // was logged while the body was created.
        EXPECT_EQ(log.str(), std::string("[warning] [fem] ") + c.scope + ": 2 vertices are used by no element (the first is vertex " +
                                 std::to_string(first_unused) + "); they stay where they are\n");

        const RowMatX3d rest = fem::read_positions(world, body);
        for (int n = 1; n <= 3; ++n) {
            world.step();
            const RowMatX3d p = fem::read_positions(world, body);
            // The positions must match exactly, as for pinned nodes. In the quadratic case the
            // same two rows are read, so the mesh vertices keep their numbers and added nodes must
            // come after them.
            EXPECT_EQ(RowMatX3d(p.middleRows(first_unused, 2)), extra);
            const double dz = -g * config.timestep * config.timestep * n * (n + 1) / 2.0;
            for (Eigen::Index i = 0; i < first_unused; ++i)
                EXPECT_NEAR(p(i, 2) - rest(i, 2), dz, 1e-10) << "node " << i << ", step " << n;
            const RowMatX3d v = world.registry.get<Velocities>(body).value;
            EXPECT_EQ(RowMatX3d(v.middleRows(first_unused, 2)), RowMatX3d::Zero(2, 3));
        }
    }
}

}  // namespace
}  // namespace quoril
