// Jointed affine bodies stepped through a whole world.

#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "affine/affine_api.hpp"
#include "affine/affine_components.hpp"
#include "affine_test_meshes.hpp"
#include "core/simulator_factory.hpp"
#include "core/world.hpp"
#include "joint_test_support.hpp"

namespace quoril::affine {
namespace {

using test::rotation;

constexpr double kSide = 0.1;  // cube of 1 kg at density 1000
constexpr double kArm = 1.0;   // pivot to centre of mass
constexpr double kG = 9.81;

// Owns a world with one grounded, hinged cube, so each instance starts afresh. theta0 is in
// radians from straight down, positive toward +x.
struct Pendulum {
    World world;
    Entity body;
    Pendulum(TimeStepping scheme, double h, double theta0)
        : world(make_world([&] {
              WorldConfig c;
              c.timestep = h;
              c.gravity = {0.0, 0.0, -kG};
              c.time_stepping = scheme;
              c.newton.tolerance = 1e-9;
              return c;
          }())) {
        // The cube hangs from a hinge about +y through the origin, started at theta0.
        const Eigen::Vector3d centre(kArm * std::sin(theta0), 0.0, -kArm * std::cos(theta0));
        // The second argument is the box's lowest corner, so half a side comes off to put the
        // centre of mass on the arm. With theta0 = 0.05 the centre is about (0.04998, 0,
        // -0.99875).
        const auto cube = test::box_surface(Eigen::Vector3d::Constant(kSide), centre - Eigen::Vector3d::Constant(kSide / 2));
        body = add_affine_body(world, cube.V, cube.F, 1000.0, 1e8);
        add_revolute_joint(world, body, Eigen::Vector3d(0, -0.05, 0), Eigen::Vector3d(0, 0.05, 0));
    }
    // Swing angle of the centre of mass about the pivot.
    double angle() {
        const AffineBodyTransform& tf = world.registry.get<AffineBodyTransform>(body);
        // center_of_mass gives the rest position; the body's map A X + t carries it to where it is
        // now.
        const Eigen::Vector3d c = tf.A * center_of_mass(world, body) + tf.t;
        return std::atan2(c.x(), -c.z());
    }
};

// Releases the cube at rest near the bottom and times its swings. The expected period is 2 pi
// sqrt(1.001667 / 9.81), about 2.008 s. Starting at 0.05 rad lengthens it only by about theta0^2 /
// 16 = 0.00016 of itself, far inside the 0.5 % tolerance.
TEST(AffinePendulum, SwingsWithTheSmallAnglePeriod) {
    // Physical pendulum: T = 2 pi sqrt(I_pivot / (m g d)), I_pivot = m (d^2 + s^2 / 6).
    const double period = 2.0 * std::numbers::pi * std::sqrt((kArm * kArm + kSide * kSide / 6.0) / (kG * kArm));
    const double h = 0.002;
    Pendulum p(TimeStepping::BDF2, h, 0.05);
    EXPECT_NEAR(p.angle(), 0.05, 1e-12);
    std::vector<double> crossings;  // times of downward zero crossings of the angle
    double prev = p.angle();
    // About 2610 steps. Released at its peak, the angle falls through zero at 0.25, 1.25 and 2.25
    // periods, so 2.6 periods take in three downward crossings.
    for (int n = 1; n <= int(2.6 * period / h); ++n) {
        p.world.step();
        const double a = p.angle();
        // Interpolates linearly inside the step: prev = 0.0003 and a = -0.0001 put the crossing at
        // 0.75 of it. The condition keeps the divisor positive, and a landing exactly on zero
        // counts once, since the next prev is then not above zero.
        if (prev > 0.0 && a <= 0.0) crossings.push_back(h * (n - 1) + h * prev / (prev - a));
        prev = a;
    }
    // With fewer than two crossings the mean below would divide by zero.
    ASSERT_GE(crossings.size(), 2u);
    const double measured = (crossings.back() - crossings.front()) / double(crossings.size() - 1);
    EXPECT_NEAR(measured, period, 0.005 * period);
    // The hinge keeps the pivot in place and the body rigid.
    const AffineBodyTransform& tf = p.world.registry.get<AffineBodyTransform>(p.body);
    EXPECT_LT(tf.t.norm(), 1e-5);  // the origin is the pivot and stays fixed
    EXPECT_LT((tf.A.transpose() * tf.A - Eigen::Matrix3d::Identity()).norm(), 1e-4);
    // Rotation only about the hinge axis.
    EXPECT_NEAR(tf.A(1, 1), 1.0, 1e-6);
}

TEST(AffinePendulum, SameTrajectoryOnOneAndEightThreads) {
    auto run = [](int threads) {
        // The cap lasts as long as this object, so it is created before the world and covers every
        // step of the run.
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, std::size_t(threads));
        Pendulum p(TimeStepping::BackwardEuler, 0.01, 0.4);
        for (int n = 0; n < 40; ++n) p.world.step();
        // A copy, because the world that owns the component is destroyed when the lambda returns.
        const AffineBodyTransform tf = p.world.registry.get<AffineBodyTransform>(p.body);
        return std::make_pair(Eigen::Matrix3d(tf.A), Eigen::Vector3d(tf.t));
    };
    const auto one = run(1);
    const auto eight = run(8);
    // Exact equality: a sum whose order depended on thread scheduling could differ in the last
    // bits and fail here.
    EXPECT_EQ(one.first, eight.first);
    EXPECT_EQ(one.second, eight.second);
    EXPECT_GT(std::abs(one.first(0, 2)), 0.01);  // it did swing
}

// With no gravity and no inertia, a step solves for the balance of joints, actuators, muscles and
// elasticity alone.
WorldConfig static_config() {
    WorldConfig c;
    c.gravity = {0.0, 0.0, 0.0};
    c.time_stepping = TimeStepping::Static;
    c.newton.tolerance = 1e-10;
    c.newton.max_iters = 50;
    return c;
}

TEST(AffineActuatedJoints, DriveToTheirTargetsAndPublishValues) {
    World world = make_world(static_config());
    const auto a = test::unit_cube();
    const auto b = test::unit_cube(Eigen::Vector3d(3.0, 0.0, 0.0));
    const auto c = test::unit_cube(Eigen::Vector3d(-3.0, 0.0, 0.0));
    // Moderately stiff bodies: a static solve reaches a large turn in few iterations.
    const Entity hinge_body = add_affine_body(world, a.V, a.F, 1000.0, 1e5);
    const Entity slide_body = add_affine_body(world, b.V, b.F, 1000.0, 1e5);
    const Entity ball_body = add_affine_body(world, c.V, c.F, 1000.0, 1e5);
    const Eigen::Vector3d axis(0.0, 0.0, 1.0);
    const Entity hinge = add_revolute_joint(world, hinge_body, Eigen::Vector3d(0.5, 0.5, 0.0), Eigen::Vector3d(0.5, 0.5, 1.0));
    // The hinge takes two points on its axis, but the rail takes a point and a direction, which
    // need not have unit length.
    const Entity rail = add_prismatic_joint(world, slide_body, Eigen::Vector3d(3.5, 0.5, 0.5), Eigen::Vector3d(2.0, 0.0, 0.0));
    const Entity ball = add_spherical_joint(world, ball_body, Eigen::Vector3d(-2.5, 0.5, 0.5));
    const Entity turn = add_actuator(world, hinge, 1e4);
    const Entity push = add_actuator(world, rail, 1e4);
    const Entity orient = add_actuator(world, ball, 1e4);
    const Eigen::Matrix3d R = rotation({1.0, 1.0, 0.0}, 0.4);
    set_actuator_target(world, turn, 0.5);
    set_actuator_target(world, push, 0.2);
    set_actuator_rotation(world, orient, R);
    // Nothing opposes the actuators, so a single static solve brings the bodies to their targets.
    world.step();
    EXPECT_TRUE(world.last_report().converged);
    EXPECT_NEAR(actuator_value(world, turn), 0.5, 1e-4);
    EXPECT_NEAR(actuator_value(world, push), 0.2, 1e-4);
    EXPECT_EQ(actuator_value(world, orient), 0.0);  // spherical actuators publish nothing
    EXPECT_LT((world.registry.get<AffineBodyTransform>(ball_body).A - R).norm(), 1e-3);
    EXPECT_LT((world.registry.get<AffineBodyTransform>(hinge_body).A - rotation(axis, 0.5)).norm(), 1e-3);

    // A target set between steps acts in the next step.
    set_actuator_target(world, turn, -0.3);
    set_actuator_target(world, push, -0.1);
    world.step();
    EXPECT_TRUE(world.last_report().converged);
    EXPECT_NEAR(actuator_value(world, turn), -0.3, 1e-4);
    EXPECT_NEAR(actuator_value(world, push), -0.1, 1e-4);
    EXPECT_NEAR(actuator_target(world, turn), -0.3, 0.0);
}

TEST(AffineLineMuscleSimulation, MuscleBalancesAnActuatorSpring) {
    World world = make_world(static_config());
    const auto a = test::unit_cube();
    const auto b = test::unit_cube(Eigen::Vector3d(2.0, 0.0, 0.0));
    const Entity base = add_affine_body(world, a.V, a.F);
    const Entity slider = add_affine_body(world, b.V, b.F);
    // Holds the base to the ground. A static solve has no inertia, so otherwise nothing would fix
    // where the muscle pulls the pair.
    add_fixed_joint(world, base, Eigen::Vector3d(0.5, 0.5, 0.5), Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitY());
    const Entity rail = add_prismatic_joint(world, slider, Eigen::Vector3d(2.5, 0.5, 0.5), Eigen::Vector3d::UnitX());
    const double k = 1000.0;
    const Entity spring = add_actuator(world, rail, k);
    AffineLineMuscle m;
    m.bodies = {base, slider};
    m.points = {Eigen::Vector3d(1.0, 0.5, 0.5), Eigen::Vector3d(2.0, 0.5, 0.5)};
    m.f_max = 100.0;
    // The path between the facing cube sides is 1.0 long. Less the tendon's 0.5, that leaves the
    // fibre exactly at l_opt, where passive tension is still zero.
    m.l_opt = 0.5;
    m.l_tendon_slack = 0.5;
    m.activation = 0.0;
    const Entity muscle = add_line_muscle(world, m);
    world.step();
    // Without activation and not stretched, the muscle is slack.
    EXPECT_NEAR(muscle_length(world, muscle), 1.0, 1e-9);
    EXPECT_NEAR(muscle_force(world, muscle), 0.0, 1e-12);

    set_muscle_activation(world, muscle, 1.0);
    world.step();
    // No target was set, so the spring pulls back to 0. Full tension of 100 N would shift it by
    // 100 / 1000 = 0.1; the muscle weakens as it shortens, so the slide stays short of that.
    const double slide = actuator_value(world, spring);
    const double force = muscle_force(world, muscle);
    EXPECT_LT(slide, -0.05);  // pulled toward the base
    EXPECT_NEAR(muscle_length(world, muscle), 1.0 + slide, 1e-4);
    EXPECT_NEAR(k * slide + force, 0.0, 1e-3 * force);  // the spring holds the tension
    const RowMatX3d& path = muscle_path(world, muscle);
    ASSERT_EQ(path.rows(), 2);
    EXPECT_NEAR(path(1, 0), 2.0 + slide, 1e-4);
}

}  // namespace
}  // namespace quoril::affine
