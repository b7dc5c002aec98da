// World side of affine bodies: creation, validation, queries and commands.

#include <cmath>
#include <stdexcept>
#include <string>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "affine/affine_api.hpp"
#include "affine/affine_components.hpp"
#include "affine_test_meshes.hpp"
#include "contact/contact_components.hpp"
#include "core/simulator_factory.hpp"
#include "core/world.hpp"
#include "fem/solid_components.hpp"

namespace quoril::affine {
namespace {

using test::unit_cube;

template <class Fn>
std::string message_of(Fn&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no exception>";
}

constexpr const char* kVolumeError =
    "affine: body has non-positive volume; check that the surface mesh is closed with outward-wound triangles";

TEST(AffineApi, CubeBodyGetsVolumeCentreAndComponents) {
    World world = make_world(WorldConfig{});
    const auto cube = unit_cube(Eigen::Vector3d(2.0, -1.0, 0.5));
    const Entity b = add_affine_body(world, cube.V, cube.F, 500.0, 3e7, 0.4);

    EXPECT_EQ(num_bodies(world), 1);
    EXPECT_TRUE(center_of_mass(world, b).isApprox(Eigen::Vector3d(2.5, -0.5, 1.0), 1e-14));
    Registry& reg = world.registry;
    EXPECT_TRUE((reg.all_of<BodyTag, NoSelfContact, FrictionCoefficient, AffineBody, AffineBodyMaterial,
                            AffineCenterOfMass, AffineBodyTransform, AffineVelocityCommand>(b)));
    EXPECT_EQ(reg.get<FrictionCoefficient>(b).value, 0.4);
    EXPECT_EQ(reg.get<AffineBodyMaterial>(b).density, 500.0);
    EXPECT_EQ(reg.get<AffineBodyMaterial>(b).stiffness, 3e7);
    EXPECT_TRUE(reg.get<AffineBodyTransform>(b).A.isIdentity(0.0));
    EXPECT_TRUE(reg.get<AffineBodyTransform>(b).t.isZero(0.0));
    EXPECT_FALSE(reg.get<AffineVelocityCommand>(b).pending);

    const auto [V, F] = surface(world, b);
    EXPECT_EQ(V, cube.V);
    EXPECT_EQ(F, cube.F);
}

TEST(AffineApi, SurfaceFollowsThePublishedTransform) {
    World world = make_world(WorldConfig{});
    const auto cube = unit_cube();
    const Entity b = add_affine_body(world, cube.V, cube.F);
    auto& tf = world.registry.get<AffineBodyTransform>(b);
    tf.A = Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix() * 1.1;
    tf.t = Eigen::Vector3d(0.3, -2.0, 5.0);
    const auto [V, F] = surface(world, b);
    for (Eigen::Index k = 0; k < V.rows(); ++k) {
        const Eigen::Vector3d expected = tf.A * cube.V.row(k).transpose() + tf.t;
        EXPECT_TRUE(V.row(k).transpose().isApprox(expected, 1e-14));
    }
}

TEST(AffineApi, BadSurfacesAreRefusedAndLeaveTheWorldUnchanged) {
    struct Case {
        const char* what;
        test::TestSurface surface;
        bool runtime;  // runtime_error (volume) or invalid_argument (malformed F)
        std::string message;
    };
    test::TestSurface two_columns = unit_cube();
    two_columns.F = two_columns.F.leftCols(2).eval();
    test::TestSurface out_of_range = unit_cube();
    out_of_range.F(3, 1) = 8;
    test::TestSurface negative = unit_cube();
    negative.F(0, 0) = -1;
    test::TestSurface empty = unit_cube();
    empty.F.resize(0, 3);
    const Case cases[] = {
        {"reversed", test::reversed(unit_cube()), true, kVolumeError},
        {"no triangles", empty, true, kVolumeError},
        {"open", [] {
             auto s = unit_cube();
             s.F = s.F.topRows(10).eval();
             return s;
         }(), true, kVolumeError},
        {"two columns", two_columns, false, "affine::add_affine_body: F must have 3 columns (one triangle per row)"},
        {"index too large", out_of_range, false,
         "affine::add_affine_body: F holds a vertex index outside [0, number of vertices)"},
        {"negative index", negative, false,
         "affine::add_affine_body: F holds a vertex index outside [0, number of vertices)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World world = make_world(WorldConfig{});
        const std::size_t alive = world.registry.alive();
        const auto stamp = structure_stamp(world.registry);
        if (c.runtime)
            EXPECT_THROW(add_affine_body(world, c.surface.V, c.surface.F), std::runtime_error);
        else
            EXPECT_THROW(add_affine_body(world, c.surface.V, c.surface.F), std::invalid_argument);
        EXPECT_EQ(message_of([&] { add_affine_body(world, c.surface.V, c.surface.F); }), c.message);
        EXPECT_EQ(world.registry.alive(), alive);
        EXPECT_EQ(structure_stamp(world.registry), stamp);
        EXPECT_EQ(num_bodies(world), 0);
    }
}

TEST(AffineApi, BadMaterialValuesCreateNothing) {
    struct Case {
        double density, stiffness, friction;
        const char* message;
    };
    const double nan = std::nan("");
    const Case cases[] = {
        {1000.0, 1e8, -0.1, "affine::add_affine_body: friction_mu must be >= 0"},
        {1000.0, 1e8, nan, "affine::add_affine_body: friction_mu must be >= 0"},
        {0.0, 1e8, 0.0, "affine::add_affine_body: density must be > 0 and finite"},
        {-5.0, 1e8, 0.0, "affine::add_affine_body: density must be > 0 and finite"},
        {nan, 1e8, 0.0, "affine::add_affine_body: density must be > 0 and finite"},
        {1000.0, -1.0, 0.0, "affine::add_affine_body: stiffness must be >= 0 and finite"},
        {1000.0, INFINITY, 0.0, "affine::add_affine_body: stiffness must be >= 0 and finite"},
    };
    const auto cube = unit_cube();
    for (const Case& c : cases) {
        World world = make_world(WorldConfig{});
        const auto stamp = structure_stamp(world.registry);
        EXPECT_THROW(add_affine_body(world, cube.V, cube.F, c.density, c.stiffness, c.friction), std::invalid_argument);
        EXPECT_EQ(message_of([&] { add_affine_body(world, cube.V, cube.F, c.density, c.stiffness, c.friction); }),
                  c.message);
        EXPECT_EQ(num_bodies(world), 0);
        EXPECT_EQ(world.registry.alive(), 0u);
        EXPECT_EQ(structure_stamp(world.registry), stamp);
    }
    // Zero stiffness and zero friction are allowed.
    World world = make_world(WorldConfig{});
    const Entity b = add_affine_body(world, cube.V, cube.F, 1.0, 0.0, 0.0);
    EXPECT_EQ(world.registry.get<FrictionCoefficient>(b).value, 0.0);
}

TEST(AffineApi, JointsStoreTheirRecords) {
    World world = make_world(WorldConfig{});
    const auto cube = unit_cube();
    const Entity b1 = add_affine_body(world, cube.V, cube.F);
    const Entity b2 = add_affine_body(world, cube.V, cube.F);
    const Eigen::Vector3d p(0.1, 0.2, 0.3), q(0.0, 0.0, 2.0), r(1.0, 0.0, 0.0);

    struct Case {
        Entity joint;
        AffineJointKind kind;
        Eigen::Vector3d p0, u, w;
        bool grounded;
        double stiffness;
    };
    const Entity sph = add_spherical_joint(world, b1, p);
    const Entity rev = add_revolute_joint(world, b1, Eigen::Vector3d::Zero(), q, b2);
    const Entity fix = add_fixed_joint(world, b1, p, q, r, b2);
    const Entity pri = add_prismatic_joint(world, b2, p, r, std::nullopt, 7.0);
    // A joint of a body with itself is accepted.
    const Entity odd = add_revolute_joint(world, b1, p, p + r, b1, 3.0);
    const Case cases[] = {
        {sph, AffineJointKind::Spherical, p, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(), true, 1e8},
        {rev, AffineJointKind::Revolute, Eigen::Vector3d::Zero(), q, Eigen::Vector3d::Zero(), false, 1e8},
        {fix, AffineJointKind::Fixed, p, q, r, false, 1e6},
        {pri, AffineJointKind::Prismatic, p, r, Eigen::Vector3d::Zero(), true, 7.0},
        {odd, AffineJointKind::Revolute, p, r, Eigen::Vector3d::Zero(), false, 3.0},
    };
    for (const Case& c : cases) {
        const AffineJoint& j = world.registry.get<AffineJoint>(c.joint);
        EXPECT_EQ(j.kind, c.kind);
        EXPECT_EQ(j.p0, c.p0);
        EXPECT_EQ(j.u, c.u);
        EXPECT_EQ(j.w, c.w);
        EXPECT_EQ(j.grounded, c.grounded);
        EXPECT_EQ(j.stiffness, c.stiffness);
        const ExcludedBodyPairs* pair = world.registry.try_get<ExcludedBodyPairs>(c.joint);
        if (c.grounded) {
            EXPECT_EQ(j.body_j, null_entity);
            EXPECT_EQ(pair, nullptr);
        } else {
            ASSERT_NE(pair, nullptr);
            EXPECT_EQ(pair->body_a, j.body_i);
            EXPECT_EQ(pair->body_b, j.body_j);
        }
    }
    EXPECT_EQ(world.registry.get<AffineJoint>(rev).body_i, b1);
    EXPECT_EQ(world.registry.get<AffineJoint>(rev).body_j, b2);
    EXPECT_EQ(world.registry.get<AffineJoint>(pri).body_i, b2);
}

TEST(AffineApi, ActuatorsLimitsAndTheirCommands) {
    World world = make_world(WorldConfig{});
    EXPECT_EQ(num_bodies(world), 0);
    EXPECT_EQ(num_actuators(world), 0);
    EXPECT_EQ(num_muscles(world), 0);
    EXPECT_TRUE(bodies(world).empty());

    const auto cube = unit_cube();
    const Entity b = add_affine_body(world, cube.V, cube.F);
    const Entity j = add_revolute_joint(world, b, Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitZ());
    const Entity a = add_actuator(world, j);
    EXPECT_EQ(num_actuators(world), 1);
    EXPECT_EQ(actuator_value(world, a), 0.0);
    EXPECT_EQ(actuator_target(world, a), 0.0);
    const AffineActuator& rec = world.registry.get<AffineActuator>(a);
    EXPECT_EQ(rec.joint, j);
    EXPECT_EQ(rec.stiffness, 1e6);
    EXPECT_TRUE(rec.target_rotation.isIdentity(0.0));

    const auto stamp = structure_stamp(world.registry);
    set_actuator_target(world, a, -0.75);
    const Eigen::Matrix3d R = Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitX()).toRotationMatrix();
    set_actuator_rotation(world, a, R);
    EXPECT_EQ(actuator_target(world, a), -0.75);
    EXPECT_EQ(world.registry.get<AffineActuator>(a).target_rotation, R);
    set_velocity(world, b, Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(0, 0, 4));
    const AffineVelocityCommand& cmd = world.registry.get<AffineVelocityCommand>(b);
    EXPECT_EQ(cmd.v, Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(cmd.omega, Eigen::Vector3d(0, 0, 4));
    EXPECT_TRUE(cmd.pending);
    EXPECT_EQ(structure_stamp(world.registry), stamp);  // setters never bump

    const Entity lim = add_joint_limit(world, j, -1.0, 2.0);
    const AffineJointLimit& l = world.registry.get<AffineJointLimit>(lim);
    EXPECT_EQ(l.joint, j);
    EXPECT_EQ(l.lo, -1.0);
    EXPECT_EQ(l.hi, 2.0);
    EXPECT_EQ(l.margin, 0.05);
    EXPECT_EQ(l.stiffness, 1000.0);
    EXPECT_EQ(structure_stamp(world.registry), stamp + 1);
}

TEST(AffineApi, VelocityLimitFractionIsCheckedOnlyForBarriers) {
    struct Case {
        VelocityPenaltyMode mode;
        double fraction;
        bool ok;
    };
    const Case cases[] = {
        {VelocityPenaltyMode::Barrier, 0.0, false}, {VelocityPenaltyMode::Barrier, 1.0, false},
        {VelocityPenaltyMode::Barrier, -0.5, false}, {VelocityPenaltyMode::Barrier, std::nan(""), false},
        {VelocityPenaltyMode::Barrier, 0.25, true}, {VelocityPenaltyMode::Cubic, 0.0, true},
        {VelocityPenaltyMode::Quadratic, 3.0, true},
    };
    const auto cube = unit_cube();
    for (const Case& c : cases) {
        World world = make_world(WorldConfig{});
        const Entity b = add_affine_body(world, cube.V, cube.F);
        const Entity j = add_spherical_joint(world, b, Eigen::Vector3d::Zero());
        const auto stamp = structure_stamp(world.registry);
        const std::size_t alive = world.registry.alive();
        if (!c.ok) {
            EXPECT_EQ(message_of([&] { add_joint_velocity_limit(world, j, 2.0, 1e6, c.mode, c.fraction); }),
                      "add_joint_velocity_limit: barrier_width_fraction must be in (0, 1)");
            EXPECT_THROW(add_joint_velocity_limit(world, j, 2.0, 1e6, c.mode, c.fraction), std::invalid_argument);
            EXPECT_EQ(structure_stamp(world.registry), stamp);
            EXPECT_EQ(world.registry.alive(), alive);
            continue;
        }
        const Entity v = add_joint_velocity_limit(world, j, 2.0, 9.0, c.mode, c.fraction);
        const AffineJointVelocityLimit& rec = world.registry.get<AffineJointVelocityLimit>(v);
        EXPECT_EQ(rec.joint, j);
        EXPECT_EQ(rec.omega_max, 2.0);
        EXPECT_EQ(rec.stiffness, 9.0);
        EXPECT_EQ(rec.mode, c.mode);
        EXPECT_EQ(rec.barrier_width_fraction, c.fraction);
        EXPECT_EQ(structure_stamp(world.registry), stamp + 1);
    }
}

TEST(AffineApi, LineMuscleStoresItsRestPath) {
    World world = make_world(WorldConfig{});
    const auto cube = unit_cube();
    const Entity b1 = add_affine_body(world, cube.V, cube.F);
    const Entity b2 = add_affine_body(world, cube.V, cube.F);
    AffineLineMuscle m;
    m.bodies = {b1, b2, b2};
    m.points = {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(3, 4, 0), Eigen::Vector3d(3, 4, 12)};
    m.f_max = 40.0;
    const Entity e = add_line_muscle(world, m);
    EXPECT_EQ(num_muscles(world), 1);
    EXPECT_DOUBLE_EQ(muscle_length(world, e), 17.0);
    EXPECT_EQ(muscle_force(world, e), 0.0);
    const RowMatX3d& path = muscle_path(world, e);
    ASSERT_EQ(path.rows(), 3);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(path.row(k).transpose(), m.points[static_cast<std::size_t>(k)]);
    EXPECT_EQ(world.registry.get<AffineLineMuscle>(e).f_max, 40.0);
    EXPECT_EQ(muscle_activation(world, e), 0.0);
    set_muscle_activation(world, e, 2.5);
    EXPECT_EQ(muscle_activation(world, e), 2.5);

    AffineLineMuscle one;
    one.bodies = {b1};
    one.points = {Eigen::Vector3d::Zero()};
    AffineLineMuscle mismatched;
    mismatched.bodies = {b1, b2};
    mismatched.points = {Eigen::Vector3d::Zero(), Eigen::Vector3d::Ones(), Eigen::Vector3d::UnitX()};
    for (const AffineLineMuscle& bad : {one, mismatched, AffineLineMuscle{}}) {
        const auto stamp = structure_stamp(world.registry);
        EXPECT_EQ(message_of([&] { add_line_muscle(world, bad); }),
                  "add_line_muscle: need >= 2 via-points and bodies.size() == points.size()");
        EXPECT_THROW(add_line_muscle(world, bad), std::invalid_argument);
        EXPECT_EQ(structure_stamp(world.registry), stamp);
        EXPECT_EQ(num_muscles(world), 1);
    }
}

TEST(AffineApi, EveryCreationBumpsTheStampOnce) {
    World world = make_world(WorldConfig{});
    const auto cube = unit_cube();
    auto stamp = structure_stamp(world.registry);
    const Entity b = add_affine_body(world, cube.V, cube.F);
    EXPECT_EQ(structure_stamp(world.registry), ++stamp);
    const Entity other = add_affine_body(world, cube.V, cube.F);
    EXPECT_EQ(structure_stamp(world.registry), ++stamp);
    const Entity j = add_revolute_joint(world, b, Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitZ());
    EXPECT_EQ(structure_stamp(world.registry), ++stamp);
    add_actuator(world, j);
    EXPECT_EQ(structure_stamp(world.registry), ++stamp);
    add_joint_limit(world, j, -1.0, 1.0);
    EXPECT_EQ(structure_stamp(world.registry), ++stamp);
    add_joint_velocity_limit(world, j, 1.0);
    EXPECT_EQ(structure_stamp(world.registry), ++stamp);
    AffineLineMuscle m;
    m.bodies = {b, other};
    m.points = {Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitX()};
    add_line_muscle(world, m);
    EXPECT_EQ(structure_stamp(world.registry), ++stamp);
}

TEST(AffineApi, BodiesListsTheNewestFirst) {
    World world = make_world(WorldConfig{});
    const auto cube = unit_cube();
    const Entity b1 = add_affine_body(world, cube.V, cube.F);
    const Entity b2 = add_affine_body(world, cube.V, cube.F);
    EXPECT_EQ(bodies(world), (std::vector<Entity>{b2, b1}));
}

TEST(AffineApi, MissingComponentsNameTheEntity) {
    World world = make_world(WorldConfig{});
    const auto cube = unit_cube();
    const Entity b = add_affine_body(world, cube.V, cube.F);
    const Entity j = add_spherical_joint(world, b, Eigen::Vector3d::Zero());
    const Entity a = add_actuator(world, j);
    const std::string jt = entity_to_string(j) + " has no ";
    const std::string bt = entity_to_string(b) + " has no ";
    const std::string at = entity_to_string(a) + " has no ";
    EXPECT_EQ(message_of([&] { actuator_value(world, j); }), jt);
    EXPECT_EQ(message_of([&] { set_actuator_target(world, b, 1.0); }), bt);
    EXPECT_EQ(message_of([&] { surface(world, j); }), jt);
    EXPECT_EQ(message_of([&] { center_of_mass(world, a); }), at);
    EXPECT_EQ(message_of([&] { set_velocity(world, j, Eigen::Vector3d::Zero()); }), jt);
    EXPECT_EQ(message_of([&] { muscle_length(world, a); }), at);
    EXPECT_EQ(message_of([&] { set_muscle_activation(world, a, 1.0); }), at);
    EXPECT_THROW(muscle_path(world, b), std::runtime_error);

    const double before = actuator_target(world, a);
    world.registry.destroy(a);
    EXPECT_EQ(message_of([&] { set_actuator_target(world, a, 3.0); }),
              entity_to_string(a) + " is not an entity of this world");
    EXPECT_EQ(before, 0.0);
    EXPECT_EQ(message_of([&] { actuator_value(world, a); }), entity_to_string(a) + " is not an entity of this world");
}

}  // namespace
}  // namespace quoril::affine
