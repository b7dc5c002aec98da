// Velocity limits in a stepped world: a hinge driven hard by an actuator
// turns no faster than its cap.

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "affine/affine_api.hpp"
#include "affine/affine_components.hpp"
#include "affine_test_meshes.hpp"
#include "core/simulator_factory.hpp"
#include "core/solve_report.hpp"
#include "core/world.hpp"

namespace quoril::affine {
namespace {

constexpr double kOmegaMax = 1.5;  // rad/s
constexpr double kH = 0.01;

// A 10 cm cube on a grounded hinge about +z through its centre, driven
// towards 2 rad by a stiff actuator; returns the hinge angle after each step.
std::vector<double> spin(TimeStepping scheme, std::optional<VelocityPenaltyMode> limit, int steps) {
    WorldConfig c;
    c.timestep = kH;
    c.gravity = {0.0, 0.0, 0.0};
    c.time_stepping = scheme;
    c.newton.tolerance = 1e-5;
    c.newton.max_iters = 60;
    World world = make_world(c);
    const auto cube = test::box_surface(Eigen::Vector3d::Constant(0.1), Eigen::Vector3d::Constant(-0.05));
    const Entity body = add_affine_body(world, cube.V, cube.F, 1000.0, 1e7);
    const Entity hinge = add_revolute_joint(world, body, Eigen::Vector3d(0, 0, -0.05), Eigen::Vector3d(0, 0, 0.05));
    const Entity act = add_actuator(world, hinge, 5.0);
    set_actuator_target(world, act, 2.0);
    if (limit) add_joint_velocity_limit(world, hinge, kOmegaMax, 10.0, *limit);
    std::vector<double> angle;
    for (int n = 0; n < steps; ++n) {
        world.step();
        const AffineBodyTransform& tf = world.registry.get<AffineBodyTransform>(body);
        angle.push_back(std::atan2(tf.A(1, 0), tf.A(0, 0)));
    }
    return angle;
}

// Largest joint velocity the integrator stored over the run.
double peak_rate(const std::vector<double>& a, TimeStepping scheme) {
    double peak = 0.0;
    for (std::size_t n = 0; n < a.size(); ++n) {
        const double prev = n >= 1 ? a[n - 1] : 0.0;
        double rate = (a[n] - prev) / kH;
        if (scheme == TimeStepping::BDF2 && n >= 1) {
            const double prev2 = n >= 2 ? a[n - 2] : 0.0;
            rate = (3.0 * a[n] - 4.0 * prev + prev2) / (2.0 * kH);
        }
        peak = std::max(peak, std::abs(rate));
    }
    return peak;
}

TEST(AffineVelocityLimitSimulation, BarrierHoldsADrivenHingeBelowItsCap) {
    for (TimeStepping scheme : {TimeStepping::BackwardEuler, TimeStepping::BDF2}) {
        const std::vector<double> free = spin(scheme, std::nullopt, 40);
        EXPECT_GT(peak_rate(free, scheme), 3.0 * kOmegaMax);  // the drive alone is far too fast
        const std::vector<double> held = spin(scheme, VelocityPenaltyMode::Barrier, 40);
        const double peak = peak_rate(held, scheme);
        EXPECT_LT(peak, kOmegaMax) << int(scheme);
        EXPECT_GT(peak, 0.7 * kOmegaMax) << int(scheme);  // but it does turn, near the cap
        EXPECT_GT(held.back(), 0.5 * kOmegaMax * kH * 40) << int(scheme);
    }
}

// A cube on a grounded ball joint at its centre, driven towards a turn of
// 2 rad about a tilted axis; returns the largest angular speed of the steps
// (backward Euler: the rotation of each step over the timestep).
double ball_peak_rate(std::optional<VelocityPenaltyMode> limit, int steps) {
    WorldConfig c;
    c.timestep = kH;
    c.gravity = {0.0, 0.0, 0.0};
    c.newton.tolerance = 1e-5;
    c.newton.max_iters = 60;
    World world = make_world(c);
    const auto cube = test::box_surface(Eigen::Vector3d::Constant(0.1), Eigen::Vector3d::Constant(-0.05));
    const Entity body = add_affine_body(world, cube.V, cube.F, 1000.0, 1e7);
    const Entity ball = add_spherical_joint(world, body, Eigen::Vector3d::Zero());
    const Entity act = add_actuator(world, ball, 5.0);
    set_actuator_rotation(world, act,
                          Eigen::AngleAxisd(2.0, Eigen::Vector3d(0.3, -0.2, 1.0).normalized()).toRotationMatrix());
    if (limit) add_joint_velocity_limit(world, ball, kOmegaMax, 10.0, *limit);
    Eigen::Matrix3d prev = Eigen::Matrix3d::Identity();
    double peak = 0.0;
    for (int n = 0; n < steps; ++n) {
        world.step();
        const Eigen::Matrix3d A = world.registry.get<AffineBodyTransform>(body).A;
        const Eigen::AngleAxisd turn(Eigen::Matrix3d(prev.transpose() * A));
        peak = std::max(peak, std::abs(turn.angle()) / kH);
        prev = A;
    }
    return peak;
}

TEST(AffineVelocityLimitSimulation, BarrierHoldsADrivenBallJointBelowItsCap) {
    EXPECT_GT(ball_peak_rate(std::nullopt, 30), 3.0 * kOmegaMax);
    const double peak = ball_peak_rate(VelocityPenaltyMode::Barrier, 30);
    // The measure above orthonormalises; the cap acts on the affine parts,
    // which stay orthogonal to within the body's stiffness.
    EXPECT_LT(peak, kOmegaMax * (1.0 + 1e-3));
    EXPECT_GT(peak, 0.7 * kOmegaMax);
}

TEST(AffineVelocityLimitSimulation, SoftCapsSlowTheHingeDown) {
    const double free = peak_rate(spin(TimeStepping::BackwardEuler, std::nullopt, 30), TimeStepping::BackwardEuler);
    for (VelocityPenaltyMode m : {VelocityPenaltyMode::Quadratic, VelocityPenaltyMode::Cubic}) {
        const double soft = peak_rate(spin(TimeStepping::BackwardEuler, m, 30), TimeStepping::BackwardEuler);
        EXPECT_LT(soft, 0.8 * free) << int(m);
    }
}

// Under BDF2 a velocity command far above the cap gives a history whose
// rate at the start of the next step lies beyond the barrier. The solve must
// still start from a finite energy and carry the joint forward, not hold it
// and let the BDF2 velocity turn it backwards.
TEST(AffineVelocityLimitSimulation, Bdf2StartsInsideTheCapAfterAFastVelocityCommand) {
    for (AffineJointKind kind : {AffineJointKind::Revolute, AffineJointKind::Spherical, AffineJointKind::Prismatic}) {
        SCOPED_TRACE(int(kind));
        WorldConfig c;
        c.timestep = kH;
        c.gravity = {0.0, 0.0, 0.0};
        c.time_stepping = TimeStepping::BDF2;
        c.newton.tolerance = 1e-6;
        c.newton.max_iters = 60;
        World world = make_world(c);
        const auto cube = test::box_surface(Eigen::Vector3d::Constant(0.1), Eigen::Vector3d::Constant(-0.05));
        const Entity body = add_affine_body(world, cube.V, cube.F, 1000.0, 1e7);
        const Entity joint =
            kind == AffineJointKind::Revolute
                ? add_revolute_joint(world, body, Eigen::Vector3d(0, 0, -0.05), Eigen::Vector3d(0, 0, 0.05))
            : kind == AffineJointKind::Spherical
                ? add_spherical_joint(world, body, Eigen::Vector3d::Zero())
                : add_prismatic_joint(world, body, Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitX());
        add_joint_velocity_limit(world, joint, kOmegaMax, 10.0, VelocityPenaltyMode::Barrier);
        for (int n = 0; n < 3; ++n) world.step();  // a BDF2 history at rest

        const double omega = 2.5 * kOmegaMax;
        // A turn about z, or a slide along the rail (the coordinate below is then the slide, m).
        if (kind == AffineJointKind::Prismatic)
            set_velocity(world, body, Eigen::Vector3d(omega, 0, 0));
        else
            set_velocity(world, body, Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, omega));
        // The command rewrites the history as if the body had turned at omega.
        std::vector<double> angle{-kH * omega, 0.0};
        for (int n = 0; n < 30; ++n) {
            world.step();
            const SolveReport& report = world.last_report();
            ASSERT_FALSE(report.per_iteration.empty());
            EXPECT_TRUE(std::isfinite(report.per_iteration.front().energy)) << n;
            EXPECT_TRUE(report.converged) << n;
            const AffineBodyTransform& tf = world.registry.get<AffineBodyTransform>(body);
            angle.push_back(kind == AffineJointKind::Prismatic ? tf.t.x() : std::atan2(tf.A(1, 0), tf.A(0, 0)));
        }
        // Forward on the first step, never back behind where it started, and
        // at every step no faster than the cap in either direction.
        EXPECT_GT(angle[2], 0.5 * kH * kOmegaMax);
        for (std::size_t n = 2; n < angle.size(); ++n) {
            EXPECT_GT(angle[n], 0.0) << n;
            const double rate = (3.0 * angle[n] - 4.0 * angle[n - 1] + angle[n - 2]) / (2.0 * kH);
            EXPECT_LT(std::abs(rate), kOmegaMax * (1.0 + 1e-3)) << n;
        }
    }
}

TEST(AffineVelocityLimitSimulation, SameTrajectoryOnOneAndEightThreads) {
    auto run = [](int threads) {
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, std::size_t(threads));
        return spin(TimeStepping::BDF2, VelocityPenaltyMode::Barrier, 20);
    };
    EXPECT_EQ(run(1), run(8));
}

}  // namespace
}  // namespace quoril::affine
