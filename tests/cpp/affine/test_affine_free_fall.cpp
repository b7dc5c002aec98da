// Affine bodies stepped through a whole world.

#include <stdexcept>

#include <gtest/gtest.h>

#include "affine/affine_api.hpp"
#include "affine/affine_components.hpp"
#include "affine_test_meshes.hpp"
#include "core/simulator_factory.hpp"
#include "core/world.hpp"

namespace quoril::affine {
namespace {

// Callers compare translations to 1e-10, so the Newton tolerance is set explicitly here and not
// left at the default of the config.
WorldConfig free_fall_config(TimeStepping scheme, double h) {
    WorldConfig config;
    config.timestep = h;
    config.gravity = {0.0, 0.0, -9.81};
    config.time_stepping = scheme;
    config.newton.tolerance = 1e-9;
    return config;
}

TEST(AffineFreeFall, BackwardEulerDropMatchesTheClosedForm) {
    const double h = 0.01, g = 9.81;
    World world = make_world(free_fall_config(TimeStepping::BackwardEuler, h));
    const auto cube = test::unit_cube(Eigen::Vector3d(0.0, 0.0, 5.0));
    const auto box = test::box_surface(Eigen::Vector3d(0.3, 0.6, 0.9), Eigen::Vector3d(4.0, 0.0, 1.0));
    const Entity a = add_affine_body(world, cube.V, cube.F, 1000.0, 1e8);
    const Entity b = add_affine_body(world, box.V, box.F, 250.0, 1e7);
    for (int n = 1; n <= 8; ++n) {
        world.step();
        // Backward Euler updates the velocity first, so v_k = -g h k, and the drop is the sum of h
        // v_k, which is -g h^2 n(n+1)/2. For h = 0.01 that is -0.000981 m after one step and
        // -0.035316 m after eight.
        const double dz = -g * h * h * n * (n + 1) / 2.0;
        // Density, stiffness and shape differ between the two bodies, yet uniform gravity
        // accelerates every point alike. Both must fall by the same dz, and neither may deform.
        for (Entity e : {a, b}) {
            const AffineBodyTransform& tf = world.registry.get<AffineBodyTransform>(e);
            EXPECT_TRUE(tf.A.isIdentity(1e-12));
            EXPECT_NEAR(tf.t.x(), 0.0, 1e-12);
            EXPECT_NEAR(tf.t.y(), 0.0, 1e-12);
            EXPECT_NEAR(tf.t.z(), dz, 1e-10);
        }
    }
    // The surface is in world coordinates, so subtracting the input vertex leaves the eighth-step
    // drop.
    const auto [V, F] = surface(world, a);
    EXPECT_NEAR(V(0, 2) - cube.V(0, 2), -g * h * h * 8 * 9 / 2.0, 1e-10);
}

TEST(AffineFreeFall, Bdf2DropMatchesItsRecurrence) {
    // Here g carries its sign, unlike in the test above, so the recurrence adds h * g.
    const double h = 0.02, g = -9.81;
    World world = make_world(free_fall_config(TimeStepping::BDF2, h));
    const auto cube = test::unit_cube();
    const Entity a = add_affine_body(world, cube.V, cube.F);
    // Oracle: first step backward Euler, then
    // v' = 4/3 v - 1/3 v_prev + 2/3 h g, z' = 4/3 z - 1/3 z_prev + 2/3 h v'.
    double z_prev = 0.0, z = 0.0, v_prev = 0.0, v = 0.0;
    for (int n = 1; n <= 8; ++n) {
        double z_new, v_new;
        if (n == 1) {
            v_new = v + h * g;
            z_new = z + h * v_new;
        } else {
            // With h = 0.02 the first step gives v = -0.1962 and z = -0.003924. The second then
            // gives v = -0.3924 and z = -0.010464.
            v_new = 4.0 / 3.0 * v - 1.0 / 3.0 * v_prev + 2.0 / 3.0 * h * g;
            z_new = 4.0 / 3.0 * z - 1.0 / 3.0 * z_prev + 2.0 / 3.0 * h * v_new;
        }
        // The history must take the old values before z and v are overwritten.
        z_prev = z;
        v_prev = v;
        z = z_new;
        v = v_new;
        world.step();
        EXPECT_NEAR(world.registry.get<AffineBodyTransform>(a).t.z(), z, 1e-10);
    }
}

TEST(AffineFreeFall, VelocityCommandSetsTheBodyMoving) {
    const double h = 0.01;
    WorldConfig config = free_fall_config(TimeStepping::BackwardEuler, h);
    config.gravity = {0.0, 0.0, 0.0};
    World world = make_world(config);
    const auto cube = test::unit_cube();
    const Entity a = add_affine_body(world, cube.V, cube.F);
    set_velocity(world, a, Eigen::Vector3d(2.0, 0.0, 0.0));
    for (int n = 1; n <= 5; ++n) {
        world.step();
        EXPECT_NEAR(world.registry.get<AffineBodyTransform>(a).t.x(), 2.0 * h * n, 1e-10);
    }
    // The command is consumed once. If it stayed pending, later steps would impose the velocity
    // again.
    EXPECT_FALSE(world.registry.get<AffineVelocityCommand>(a).pending);
}

TEST(AffineFreeFall, GroundedSphericalJointHoldsTheBody) {
    World world = make_world(free_fall_config(TimeStepping::BackwardEuler, 0.01));
    const auto cube = test::unit_cube(Eigen::Vector3d(0.0, 0.0, 3.0));
    const Entity a = add_affine_body(world, cube.V, cube.F);
    // With no second body the joint ties the point to the world. Anchoring at the centre of mass
    // leaves gravity no lever arm, so the body should not swing.
    add_spherical_joint(world, a, center_of_mass(world, a));
    for (int n = 0; n < 10; ++n) world.step();
    // Free, it would have dropped 9.81 * 0.01^2 * 55 = 0.054 m.
    EXPECT_LT(world.registry.get<AffineBodyTransform>(a).t.norm(), 1e-3);
}

TEST(AffineFreeFall, CreatingABodyAfterTheFirstStepIsRefused) {
    World world = make_world(free_fall_config(TimeStepping::BackwardEuler, 0.01));
    const auto cube = test::unit_cube();
    const Entity a = add_affine_body(world, cube.V, cube.F);
    world.step();
    // Taken by value, because the later step changes the stored transform.
    const Eigen::Vector3d t = world.registry.get<AffineBodyTransform>(a).t;
    const std::size_t alive = world.registry.alive();
    EXPECT_THROW(add_affine_body(world, cube.V, cube.F), std::runtime_error);
    // A refused call must leave no half-built entity behind.
    EXPECT_EQ(world.registry.alive(), alive);
    EXPECT_EQ(world.registry.get<AffineBodyTransform>(a).t, t);
    world.step();  // refused at the call, so the world steps on
    EXPECT_LT(world.registry.get<AffineBodyTransform>(a).t.z(), t.z());
}

}  // namespace
}  // namespace quoril::affine
