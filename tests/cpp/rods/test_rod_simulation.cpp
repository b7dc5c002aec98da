/*
 * Runs whole simulations of rods and compares the settled or final positions with known results.
 * Gravity loads are checked against the exact lumped chain and against beam theory, and a
 * contracting muscle against the stretch force that opposes it. Further runs compare thread counts
 * and let rods fall onto a plane. The tests go through the same public route: configure a world,
 * add rods, pins, muscles or contact, call step, and read positions back. Structure comes first,
 * since a world's layout is fixed by its first step.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "contact/contact_world.hpp"
#include "core/sim_data_registry.hpp"
#include "core/thread_control.hpp"
#include "rods/rod_test_support.hpp"

namespace quoril::rods {
namespace {

constexpr double pi = 3.141592653589793;

WorldConfig static_config(std::array<double, 3> gravity = {0.0, 0.0, -9.81}) {
    WorldConfig c = test::config_with(TimeStepping::Static, 1.0);
    c.gravity = gravity;
    c.newton.criterion = ConvergenceCriterion::GradientInfNorm;
    c.newton.tolerance = 1e-7;
    // A static solve has no inertia term to help it, and must reach equilibrium from the rest
    // shape within this many iterations.
    c.newton.max_iters = 60;
    return c;
}

TEST(RodSimulation, HangingRodStretchesUnderItsWeight) {
    const int n = 11;
    const double length = 1.0;
    RodMaterial mat;
    // A soft material makes the elongation about 5 percent, well above the tolerances below.
    mat.youngs_modulus = 1e5;
    // Quasi-static steps: a rod hanging from one vertex swings freely about
    // it, so a static solve alone would have nothing to hold that rotation.
    WorldConfig c = static_config();
    c.time_stepping = TimeStepping::QuasiStatic;
    c.timestep = 1.0;
    World world = make_world(c);
    const Entity r = add_rod(world, test::straight_polyline(n, length, -Eigen::Vector3d::UnitZ()), mat);
    pin_vertices(world, r, {0});
    // Gravity does not act on the twists, and without inertia nothing else would fix a common
    // rotation of them about the axis.
    pin_twist(world, r, {0});
    for (int s = 0; s < 20; ++s) world.step();
    ASSERT_TRUE(world.last_report().converged);
    const Eigen::MatrixXd P = read_positions(world, r);

    // Each edge carries the lumped weight below it: l = L (1 + T / k).
    const double A = pi * mat.radius * mat.radius, k = mat.youngs_modulus * A, L = length / (n - 1);
    const double edge_mass = mat.density * A * L;
    double z = 0.0;
    for (int j = 0; j < n - 1; ++j) {
        const int below = n - 1 - j;  // vertices j+1 .. n-1; the last holds half an edge
        // For the top edge, below is 10 and T is 9.5 edge weights: nine full vertices plus the
        // half at the tip. The lowest edge carries just 0.5.
        const double T = 9.81 * edge_mass * (below - 0.5);
        z -= L * (1 + T / k);
        EXPECT_NEAR(P(j + 1, 2), z, 1e-7) << j;
        EXPECT_NEAR(P(j + 1, 0), 0.0, 1e-12);
    }
    // The continuum elongation rho g l^2 / (2 Y), to discretisation error.
    const double elongation = -P(n - 1, 2) - length;
    EXPECT_NEAR(elongation, mat.density * 9.81 * length * length / (2 * mat.youngs_modulus), 0.02 * elongation);
}

TEST(RodSimulation, CantileverSagsAsAnEulerBernoulliBeam) {
    // Clamped by pinning the first two vertices; q L^4 / (8 E I) at the tip.
    // The clamp edge is short so that the root element's Voronoi length lies
    // on the span, as the continuum's root curvature does.
    const int span = 40;
    const double length = 1.0, h = length / span;
    RodMaterial mat;
    // Stiff enough for a tip deflection of roughly 5 percent of the length, where the
    // small-deflection formulas still hold to the 1 percent asked for.
    mat.youngs_modulus = 1e9;
    Eigen::MatrixXd X(span + 2, 3);
    // Vertex 0 lies a hundredth of an edge behind the origin and exists for the clamp: pinning it
    // with vertex 1 fixes the direction of the rod at its root. The span itself runs from vertex 1
    // at x = 0 to vertex 41 at x = 1.
    X.row(0) << -0.01 * h, 0.0, 0.0;
    for (int i = 1; i < span + 2; ++i) X.row(i) << h * (i - 1), 0.0, 0.0;
    World world = make_world(static_config());
    const Entity r = add_rod(world, X, mat);
    pin_vertices(world, r, {0, 1});
    pin_twist(world, r, {0});
    // A Static step solves for equilibrium directly, so one is enough.
    world.step();
    ASSERT_TRUE(world.last_report().converged);
    const Eigen::MatrixXd P = read_positions(world, r);
    const double A = pi * std::pow(mat.radius, 2), I = pi * std::pow(mat.radius, 4) / 4;
    const double q = mat.density * A * 9.81;
    const double tip = q * std::pow(length, 4) / (8 * mat.youngs_modulus * I);
    EXPECT_NEAR(-P(span + 1, 2), tip, 0.01 * tip);
    // Mid-span: q x^2 (6 L^2 - 4 L x + x^2) / (24 E I).
    const double x = 0.5;
    const double mid = q * x * x * (6 - 4 * x + x * x) / (24 * mat.youngs_modulus * I);
    // Vertex 1 + 20 = 21 lies at x = 0.5. The formula above leaves out the length, which is 1.
    EXPECT_NEAR(-P(1 + span / 2, 2), mid, 0.01 * mid);
    EXPECT_LT(P.col(1).cwiseAbs().maxCoeff(), 1e-9);  // stays in its plane
}

TEST(RodSimulation, ContractingMuscleBalancesTheRodsStretch) {
    const int n = 6;
    World world = make_world([] {
        WorldConfig c = test::config_with(TimeStepping::QuasiStatic, 1.0 / 60);
        // Without gravity the muscle is the only load, and the rod stays on its initial straight
        // line.
        c.gravity = {0.0, 0.0, 0.0};
        c.newton.tolerance = 1e-7;
        c.newton.max_iters = 50;
        return c;
    }());
    const Entity r = add_rod(world, test::straight_polyline(n, 0.5), RodMaterial{});
    pin_vertices(world, r, {0});
    pin_twist(world, r, {0});
    // The path visits each vertex in turn, so the muscle pulls on both ends of each edge with the
    // same tension and the compression is uniform. The path starts at 0.5 with an optimal length
    // of 0.45, so the fibre begins slightly stretched, at l = 1.11.
    const Entity m = add_rod_muscle(world, r, {0, 1, 2, 3, 4, 5}, 40.0, 0.45, 0.0, 0.0, 1.0);
    for (int s = 0; s < 40; ++s) world.step();
    const Eigen::MatrixXd P = read_positions(world, r);
    const RodHost& h = *world.simulator_data()->find<RodHost>();
    // Edge 0 can stand for the rest, because the polyline is evenly spaced and has one material.
    const double k = h.stretch_elements[0].stiffness, L = h.stretch_elements[0].rest_length;
    const double T = muscle_force(world, m);
    EXPECT_GT(T, 1.0);
    for (int j = 0; j + 1 < n; ++j) {
        const double l = (P.row(j + 1) - P.row(j)).norm();
        EXPECT_NEAR(k * (1 - l / L), T, 1e-6 * T) << j;  // compression carries the tension
    }
    // The path length equals the distance between the ends only if the rod has not buckled
    // sideways.
    EXPECT_NEAR(muscle_length(world, m), -P(0, 0) + P(n - 1, 0), 1e-12);
    EXPECT_LT(muscle_length(world, m), 0.5);
}

TEST(RodSimulation, ResultsDoNotDependOnTheThreadCount) {
    auto run = [](int threads) {
        // The thread count is a global setting, so it is saved here and put back before returning,
        // to keep other tests unaffected.
        const int previous = get_max_threads();
        set_max_threads(threads);
        World world = make_world(test::config_with(TimeStepping::BDF2, 0.01));
        for (int k = 0; k < 3; ++k) {
            Eigen::MatrixXd X(150, 3);  // a helix
            for (int i = 0; i < 150; ++i) X.row(i) << 0.01 * i, 0.05 * std::sin(0.05 * i) + 0.2 * k, 0.05 * std::cos(0.05 * i);
            const Entity r = add_rod(world, X, RodMaterial{});
            pin_vertices(world, r, {0, 1});
            add_rod_muscle(world, r, {0, 50, 100, 149}, 3.0, 1.0, 0.1, 0.0, 0.5);
        }
        for (int s = 0; s < 3; ++s) world.step();
        Eigen::MatrixXd all(0, 3);
        for (Entity e : world.registry.storage<RodBody>().packed()) {
            const Eigen::MatrixXd P = read_positions(world, e);
            // conservativeResize keeps the rows gathered so far; a plain resize would lose them.
            all.conservativeResize(all.rows() + P.rows(), 3);
            all.bottomRows(P.rows()) = P;
        }
        set_max_threads(previous);
        return all;
    };
    const Eigen::MatrixXd one = run(1), many = run(4);
    // The difference must be exactly zero. Floating-point sums depend on their order, so this
    // holds only if contributions are combined in the same order for 1 and 4 threads.
    EXPECT_EQ((one - many).cwiseAbs().maxCoeff(), 0.0);
}

TEST(RodSimulation, RodRestsOnAPlaneWithContact) {
    // The run without contact is the control: in 0.4 s of free fall the rod drops about 0.8, so
    // staying above zero in the other run is the work of the plane.
    for (bool with_contact : {false, true}) {
        World world = make_world(test::config_with(TimeStepping::BackwardEuler, 0.01));
        Eigen::MatrixXd X = test::straight_polyline(6, 0.5);
        X.col(2).array() += 0.03;
        const Entity r = add_rod(world, X, RodMaterial{});
        if (with_contact) {
            contact::add_plane(world, Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitZ());
            contact::enable(world);
        }
        for (int s = 0; s < 40; ++s) world.step();
        const double lowest = read_positions(world, r).col(2).minCoeff();
        if (with_contact) {
            EXPECT_GT(lowest, 0.0);
            EXPECT_LT(lowest, 0.03);
        } else {
            EXPECT_LT(lowest, -0.1);
        }
    }
}

TEST(RodSimulation, RodsOfDifferentRadiiRestAtTheirOwnOffsets) {
    World world = make_world(test::config_with(TimeStepping::BackwardEuler, 0.01));
    const double radii[2] = {0.01, 0.04};
    Entity rods[2];
    for (int k = 0; k < 2; ++k) {
        RodMaterial mat;
        mat.radius = radii[k];
        Eigen::MatrixXd X = test::straight_polyline(5, 0.4);
        X.col(1).array() += 0.5 * k;  // side by side, far apart
        X.col(2).array() += 0.06;
        rods[k] = add_rod(world, X, mat);
    }
    contact::add_plane(world, Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitZ());
    // Kept as a variable because the upper bound below needs its dhat.
    contact::Config config;
    contact::enable(world, config);
    for (int s = 0; s < 60; ++s) world.step();
    for (int k = 0; k < 2; ++k) {
        // One world holds both rods, so a single shared radius would put at least one of them at
        // the wrong height.
        const Eigen::MatrixXd P = read_positions(world, rods[k]);
        // Resting: the centre line sits one radius above the plane, inside the
        // barrier's reach.
        EXPECT_GT(P.col(2).minCoeff(), radii[k]) << k;
        EXPECT_LT(P.col(2).maxCoeff(), radii[k] + config.dhat) << k;
        // A small speed shows that the rod has settled and was not merely caught passing through
        // the band.
        EXPECT_LT(world.registry.get<RodVelocities>(rods[k]).value.cwiseAbs().maxCoeff(), 0.05) << k;
    }
}

}  // namespace
}  // namespace quoril::rods
