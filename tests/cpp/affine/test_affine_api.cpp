// World side of affine bodies: creation, validation, queries and commands.

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "affine/affine_api.hpp"
#include "affine/affine_components.hpp"
#include "affine_test_meshes.hpp"
#include "contact/contact_components.hpp"
#include "core/simulator_factory.hpp"
#include "core/world.hpp"
#include "fem/solid_components.hpp"
#include "joint_test_support.hpp"

namespace quoril::affine {
namespace {

using test::unit_cube;

// Turns a refused call into its text so the tests can compare whole messages. The text is copied
// into the returned string while the exception is still alive. If fn returns normally, the
// placeholder comes back instead, so a comparison with an expected message fails rather than
// passing unnoticed. Anything not derived from std::exception goes through to the test runner.
template <class Fn>
std::string message_of(Fn&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no exception>";
}

// Expected for the reversed, the empty and the open surface alike: the caller gets one text for
// all three, so it has to name both closure and winding as things to check.
constexpr const char* kVolumeError =
    "affine: body has non-positive volume; check that the surface mesh is closed with outward-wound triangles";

// Checks what a new body looks like before a step has run: the components attached, the material
// values stored exactly as passed, and a transform that is exactly the identity.
TEST(AffineApi, CubeBodyGetsVolumeCentreAndComponents) {
    World world = make_world(WorldConfig{});
    // The argument is the cube's lowest corner and the side is 1, so the centre lies half a unit
    // further along each axis: (2.0, -1.0, 0.5) + (0.5, 0.5, 0.5) = (2.5, -0.5, 1.0), the value
    // expected below.
    const auto cube = unit_cube(Eigen::Vector3d(2.0, -1.0, 0.5));
    const Entity b = add_affine_body(world, cube.V, cube.F, 500.0, 3e7, 0.4);

    EXPECT_EQ(num_bodies(world), 1);
    EXPECT_TRUE(center_of_mass(world, b).isApprox(Eigen::Vector3d(2.5, -0.5, 1.0), 1e-14));
    // The handle is a reference into the world, so later reads through it see the same registry
    // that add_affine_body filled.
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
    // Writing through the reference stands for what a step publishes, which lets the query be
    // tested without running the solver.
    auto& tf = world.registry.get<AffineBodyTransform>(b);
    // The factor 1.1 keeps A from being a pure rotation. A query that assumed an orthonormal A, or
    // rebuilt a rotation from it, would miss the expected points by the stretch.
    tf.A = Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix() * 1.1;
    tf.t = Eigen::Vector3d(0.3, -2.0, 5.0);
    const auto [V, F] = surface(world, b);
    for (Eigen::Index k = 0; k < V.rows(); ++k) {
        // Vertices are stored one per row, so a row is transposed into a column before A is
        // applied: x = A X + t.
        const Eigen::Vector3d expected = tf.A * cube.V.row(k).transpose() + tf.t;
        EXPECT_TRUE(V.row(k).transpose().isApprox(expected, 1e-14));
    }
}

// Runs malformed and non-enclosing surfaces through add_affine_body on a new world per case, and
// compares the entity count, structure stamp and body count afterwards. A refusal that came after
// an entity had been created would show up here as a changed count or stamp.
TEST(AffineApi, BadSurfacesAreRefusedAndLeaveTheWorldUnchanged) {
    struct Case {
        const char* what;
        test::TestSurface surface;
        bool runtime;  // runtime_error (volume) or invalid_argument (malformed F)
        std::string message;
    };
    test::TestSurface two_columns = unit_cube();
    // eval() makes a temporary copy first. Assigning a block of F straight back to F would resize
    // the matrix while its own storage is still being read.
    two_columns.F = two_columns.F.leftCols(2).eval();
    test::TestSurface out_of_range = unit_cube();
    // A cube has 8 corners, so the valid indices are 0 to 7 and 8 is the first one past the end.
    // The negative case below covers the other side of the range.
    out_of_range.F(3, 1) = 8;
    test::TestSurface negative = unit_cube();
    negative.F(0, 0) = -1;
    test::TestSurface empty = unit_cube();
    // Zero rows but still three columns: the surface passes the column check and is refused for
    // its volume, which is zero without triangles.
    empty.F.resize(0, 3);
    const Case cases[] = {
        {"reversed", test::reversed(unit_cube()), true, kVolumeError},
        {"no triangles", empty, true, kVolumeError},
        {"open", [] {
             auto s = unit_cube();
             // Dropping the last triangles leaves a hole while the indices that remain stay valid,
             // so the refusal has to come from the volume check and not from the index check.
             // eval() is needed for the same aliasing reason as above.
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
        // Both values are taken after make_world and before the bad call, so whatever the new
        // world already holds is part of the baseline.
        const std::size_t alive = world.registry.alive();
        const auto stamp = structure_stamp(world.registry);
        // The two exception types are unrelated branches: invalid_argument derives from
        // logic_error, not from runtime_error. Each assertion therefore rejects the other type,
        // and callers can tell a malformed index array from a surface that encloses no positive
        // volume.
        if (c.runtime) {
            EXPECT_THROW(add_affine_body(world, c.surface.V, c.surface.F), std::runtime_error);
        } else {
            EXPECT_THROW(add_affine_body(world, c.surface.V, c.surface.F), std::invalid_argument);
        }
        // The bad call is made a second time to read its text, so the counts below must have
        // survived two refusals in a row.
        EXPECT_EQ(message_of([&] { add_affine_body(world, c.surface.V, c.surface.F); }), c.message);
        EXPECT_EQ(world.registry.alive(), alive);
        EXPECT_EQ(structure_stamp(world.registry), stamp);
        EXPECT_EQ(num_bodies(world), 0);
    }
}

// Each row has one bad number, with the others valid, so the message can be tied to that number.
// The surface is a good cube throughout, which leaves the material values as the only ground for
// refusal.
TEST(AffineApi, BadMaterialValuesCreateNothing) {
    struct Case {
        double density, stiffness, friction;
        const char* message;
    };
    // Comparisons with NaN are false, so a check written as "x < 0 is an error" would let it
    // through. The NaN rows hold the checks to the form "must be >= 0" or "must be > 0".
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
        // The count is compared with zero and not with a saved value, which also states that a new
        // world starts without entities.
        EXPECT_EQ(world.registry.alive(), 0u);
        EXPECT_EQ(structure_stamp(world.registry), stamp);
    }
    // Zero stiffness and zero friction are allowed.
    World world = make_world(WorldConfig{});
    const Entity b = add_affine_body(world, cube.V, cube.F, 1.0, 0.0, 0.0);
    EXPECT_EQ(world.registry.get<FrictionCoefficient>(b).value, 0.0);
}

// Builds one joint of each kind, two tied to the ground and two between bodies, then checks the
// stored record and the excluded contact pair against a table.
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
    // Leaving out the second body ties the joint to the ground: the record gets grounded = true
    // and a null body_j.
    const Entity sph = add_spherical_joint(world, b1, p);
    // A revolute joint takes two points on its axis and stores the first point and the difference.
    // Here p0 is the origin, so u = q - 0 = (0, 0, 2). Its length of 2 is kept, so code reading u
    // must not take it for a unit vector.
    const Entity rev = add_revolute_joint(world, b1, Eigen::Vector3d::Zero(), q, b2);
    // The weld is the one kind here that fills w, with its second axis. Its default stiffness is
    // 1e6, while the spherical and revolute joints default to 1e8, as the table below expects.
    const Entity fix = add_fixed_joint(world, b1, p, q, r, b2);
    // The nullopt keeps the joint grounded and is spelled out to reach the stiffness argument
    // after it.
    const Entity pri = add_prismatic_joint(world, b2, p, r, std::nullopt, 7.0);
    // A joint of a body with itself binds nothing, and with contact on its excluded pair would stop every step:
    // refused, leaving nothing behind.
    const auto before = world.registry.alive();
    // The axis p to p + r is nonzero and the stiffness is valid, so the repeated body is the only
    // thing left to refuse.
    EXPECT_THROW(add_revolute_joint(world, b1, p, p + r, b1, 3.0), std::invalid_argument);
    EXPECT_EQ(world.registry.alive(), before);
    const Case cases[] = {
        {sph, AffineJointKind::Spherical, p, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(), true, 1e8},
        {rev, AffineJointKind::Revolute, Eigen::Vector3d::Zero(), q, Eigen::Vector3d::Zero(), false, 1e8},
        {fix, AffineJointKind::Fixed, p, q, r, false, 1e6},
        {pri, AffineJointKind::Prismatic, p, r, Eigen::Vector3d::Zero(), true, 7.0},
    };
    for (const Case& c : cases) {
        const AffineJoint& j = world.registry.get<AffineJoint>(c.joint);
        EXPECT_EQ(j.kind, c.kind);
        EXPECT_EQ(j.p0, c.p0);
        EXPECT_EQ(j.u, c.u);
        EXPECT_EQ(j.w, c.w);
        EXPECT_EQ(j.grounded, c.grounded);
        EXPECT_EQ(j.stiffness, c.stiffness);
        // The pair sits on the joint's own entity and exists for joints between two bodies. A
        // grounded joint has no second body to exclude, so try_get must give a null pointer there.
        const ExcludedBodyPairs* pair = world.registry.try_get<ExcludedBodyPairs>(c.joint);
        if (c.grounded) {
            EXPECT_EQ(j.body_j, null_entity);
            EXPECT_EQ(pair, nullptr);
        } else {
            // ASSERT and not EXPECT, because the next lines dereference the pointer and a failed
            // check has to stop the test first.
            ASSERT_NE(pair, nullptr);
            EXPECT_EQ(pair->body_a, j.body_i);
            EXPECT_EQ(pair->body_b, j.body_j);
        }
    }
    EXPECT_EQ(world.registry.get<AffineJoint>(rev).body_i, b1);
    EXPECT_EQ(world.registry.get<AffineJoint>(rev).body_j, b2);
    EXPECT_EQ(world.registry.get<AffineJoint>(pri).body_i, b2);
}

// Follows one grounded hinge through an actuator, its commands and a limit. It also fixes the
// split between calls that change the structure and calls that only write values, which the stamp
// makes visible.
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

    // Taken after the body, joint and actuator exist, so the setters below are measured on their
    // own.
    const auto stamp = structure_stamp(world.registry);
    set_actuator_target(world, a, -0.75);
    const Eigen::Matrix3d R = Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitX()).toRotationMatrix();
    // The hinge turns about z while this rotation is about x. The matrix is stored as given,
    // without being projected on the joint's axis.
    set_actuator_rotation(world, a, R);
    EXPECT_EQ(actuator_target(world, a), -0.75);
    EXPECT_EQ(world.registry.get<AffineActuator>(a).target_rotation, R);
    // Records a command and marks it pending; add_affine_body left that flag false. Nothing has
    // stepped yet, so the flag must still be set when it is read back.
    set_velocity(world, b, Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(0, 0, 4));
    const AffineVelocityCommand& cmd = world.registry.get<AffineVelocityCommand>(b);
    EXPECT_EQ(cmd.v, Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(cmd.omega, Eigen::Vector3d(0, 0, 4));
    EXPECT_TRUE(cmd.pending);
    EXPECT_EQ(structure_stamp(world.registry), stamp);  // setters never bump

    // The coordinate of the untouched hinge is 0, which lies inside (-1, 2), as add_joint_limit
    // requires. The margin 0.05 and stiffness 1000 checked below are its defaults.
    const Entity lim = add_joint_limit(world, j, -1.0, 2.0);
    const AffineJointLimit& l = world.registry.get<AffineJointLimit>(lim);
    EXPECT_EQ(l.joint, j);
    EXPECT_EQ(l.lo, -1.0);
    EXPECT_EQ(l.hi, 2.0);
    EXPECT_EQ(l.margin, 0.05);
    EXPECT_EQ(l.stiffness, 1000.0);
    EXPECT_EQ(structure_stamp(world.registry), stamp + 1);
}

// The fraction must lie strictly between 0 and 1 in Barrier mode, so both ends are refused as well
// as values beyond them. In the other two modes it is not checked but still stored as passed, so a
// reader of the record must look at the mode before using it.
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
            // Two refused calls, one for the text and one for the type, must together leave the
            // stamp and the entity count where they were.
            EXPECT_EQ(message_of([&] { add_joint_velocity_limit(world, j, 2.0, 1e6, c.mode, c.fraction); }),
                      "add_joint_velocity_limit: barrier_width_fraction must be in (0, 1)");
            EXPECT_THROW(add_joint_velocity_limit(world, j, 2.0, 1e6, c.mode, c.fraction), std::invalid_argument);
            EXPECT_EQ(structure_stamp(world.registry), stamp);
            EXPECT_EQ(world.registry.alive(), alive);
            // No record exists after a refusal, so the checks on stored values below are skipped.
            continue;
        }
        // Stiffness 9.0 differs from the 1e6 used in the refused calls, so the record must hold
        // the argument of this very call.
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
    // A body may appear more than once along the path. At least two distinct ones are needed, and
    // b1 and b2 meet that.
    m.bodies = {b1, b2, b2};
    // The segments have lengths 5, from the 3-4-5 triangle in the plane, and 12 along z, so the
    // path measures 5 + 12 = 17.
    m.points = {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(3, 4, 0), Eigen::Vector3d(3, 4, 12)};
    m.f_max = 40.0;
    // The default fibre of 0.1 m stretched 169 times over the 17 m path
    // overflows the passive curve; a longer one takes it.
    EXPECT_THROW(add_line_muscle(world, m), std::invalid_argument);
    m.l_opt = 10.0;
    const Entity e = add_line_muscle(world, m);
    // A count of 1 also shows that the refused attempt above left no muscle behind.
    EXPECT_EQ(num_muscles(world), 1);
    // The length is available at once, before a step has run, while the force still reads 0.
    EXPECT_DOUBLE_EQ(muscle_length(world, e), 17.0);
    EXPECT_EQ(muscle_force(world, e), 0.0);
    const RowMatX3d& path = muscle_path(world, e);
    ASSERT_EQ(path.rows(), 3);
    // Both bodies are at their rest pose, where mapping a via-point changes nothing, so the path
    // must equal the given points exactly.
    for (int k = 0; k < 3; ++k) EXPECT_EQ(path.row(k).transpose(), m.points[static_cast<std::size_t>(k)]);
    EXPECT_EQ(world.registry.get<AffineLineMuscle>(e).f_max, 40.0);
    EXPECT_EQ(muscle_activation(world, e), 0.0);
    // An activation above 1 is kept as given. The setter does not clamp, so a caller who wants a
    // bounded activation has to bound it first.
    set_muscle_activation(world, e, 2.5);
    EXPECT_EQ(muscle_activation(world, e), 2.5);

    AffineLineMuscle one;
    one.bodies = {b1};
    one.points = {Eigen::Vector3d::Zero()};
    AffineLineMuscle mismatched;
    mismatched.bodies = {b1, b2};
    mismatched.points = {Eigen::Vector3d::Zero(), Eigen::Vector3d::Ones(), Eigen::Vector3d::UnitX()};
    // Three ways to break the size rule: one point with one body (sizes agree, but too few), three
    // points with two bodies, and the default record with none at all. The last would pass a test
    // that only compared the two sizes.
    for (const AffineLineMuscle& bad : {one, mismatched, AffineLineMuscle{}}) {
        const auto stamp = structure_stamp(world.registry);
        EXPECT_EQ(message_of([&] { add_line_muscle(world, bad); }),
                  "add_line_muscle: need >= 2 via-points and bodies.size() == points.size()");
        EXPECT_THROW(add_line_muscle(world, bad), std::invalid_argument);
        EXPECT_EQ(structure_stamp(world.registry), stamp);
        EXPECT_EQ(num_muscles(world), 1);
    }
}

// The expected stamp is advanced by one before each comparison, so a creation that bumps it twice
// or not at all fails on its own line. The order matters: joints need a body, and the actuator and
// limits need the joint.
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

// ---- bad input: refused at the call, world unchanged ----------------------

// Three jointed boxes with an actuator and a muscle, and a free box that falls:
// the control body of the bad-input table.
struct BadInputScene {
    // The member initializer runs before the constructor body, so the world already exists with
    // its 0.01 timestep when the boxes are added.
    World world = make_world([] {
        WorldConfig c;
        c.timestep = 0.01;
        return c;
    }());
    Entity b0, b1, b2, control, hinge, slider, ball, weld, act, mus;
    BadInputScene() {
        // Half of the 0.5 side, negated: added to a centre it gives the lowest corner that
        // box_surface is handed. For c = (2, 0, 0) the corner is (1.75, -0.25, -0.25), and the box
        // ends at (2.25, 0.25, 0.25).
        const Eigen::Vector3d half = Eigen::Vector3d::Constant(-0.25);
        const auto box = [&](const Eigen::Vector3d& c) {
            const auto s = test::box_surface(Eigen::Vector3d::Constant(0.5), c + half);
            return add_affine_body(world, s.V, s.F);
        };
        b0 = box(Eigen::Vector3d(0, 0, 0));
        b1 = box(Eigen::Vector3d(2, 0, 0));
        b2 = box(Eigen::Vector3d(0, 3, 0));
        // No joint or muscle is attached to this box, so its fall depends on the stepping alone
        // and not on the rest of the scene.
        control = box(Eigen::Vector3d(0, 0, 5));
        hinge = add_revolute_joint(world, b0, Eigen::Vector3d(0, 0, -0.25), Eigen::Vector3d(0, 0, 0.25));
        slider = add_prismatic_joint(world, b1, Eigen::Vector3d(2, 0, 0), Eigen::Vector3d::UnitX(), b0);
        // This ball and the weld below share b2. Together with the hinge and the slider they give
        // the table a valid handle of each joint kind, including the two that have no scalar
        // coordinate to limit.
        ball = add_spherical_joint(world, b2, Eigen::Vector3d(0, 3, 0));
        weld = add_fixed_joint(world, b2, Eigen::Vector3d(0, 3, 0), Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitY());
        act = add_actuator(world, hinge, 1e3);
        AffineLineMuscle m;
        m.bodies = {b0, b1};
        // The ends lie on the facing sides of b0 and b1, 1.75 - 0.25 = 1.5 apart. That equals
        // l_opt + l_tendon_slack = 1.0 + 0.5, so the scene begins with the muscle neither
        // stretched nor slack.
        m.points = {Eigen::Vector3d(0.25, 0, 0), Eigen::Vector3d(1.75, 0, 0)};
        m.f_max = 10.0;
        m.l_opt = 1.0;
        m.l_tendon_slack = 0.5;
        mus = add_line_muscle(world, m);
    }
    // Packs each body's A and t into one 3x4 matrix with t as the last column. The order is fixed
    // with the control box at index 3, which the final check of the bad-input test relies on.
    std::vector<Eigen::Matrix<double, 3, 4>> poses() {
        std::vector<Eigen::Matrix<double, 3, 4>> out;
        for (Entity b : {b0, b1, b2, control}) {
            const AffineBodyTransform& tf = world.registry.get<AffineBodyTransform>(b);
            Eigen::Matrix<double, 3, 4> P;
            P << tf.A, tf.t;
            out.push_back(P);
        }
        return out;
    }
};

// Runs each bad call on its own new scene, compares counts, stamp and stored commands, then steps
// the scene and demands the same poses as a scene that never saw a bad call. The stepping catches
// damage that the counts would miss.
TEST(AffineApi, BadValuesAreRefusedAtTheCallAndLeaveTheWorldAsItWas) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Eigen::Vector3d O = Eigen::Vector3d::Zero(), X = Eigen::Vector3d::UnitX(), Z = Eigen::Vector3d::UnitZ();
    // One bad component among good ones: a check that looked at a single coordinate would miss one
    // of these, since the NaN is in y and the infinity in x.
    const Eigen::Vector3d N(0.0, nan, 0.0), I(inf, 0.0, 0.0);
    using S = BadInputScene;
    // Copies the scene's working muscle, lets the row spoil one part and submits the copy.
    // Starting from a record that was accepted ties the refusal to that edit. The copy has to be
    // by value, because an edit through a reference would change the scene's own muscle.
    const auto muscle = [](S& s, auto&& edit) {
        AffineLineMuscle m = s.world.registry.get<AffineLineMuscle>(s.mus);
        edit(m);
        add_line_muscle(s.world, m);
    };
    const auto not_a_body = [](Entity e, const char* role) {
        return std::string("affine joint references") + role + ": " + entity_to_string(e) +
               " is not a body of this module";
    };
    const std::string no_scalar =
        "affine joint limit: spherical and fixed joints have no scalar coordinate; limits are not supported";
    // The message is a function of the scene because some texts contain entity names, which are
    // known only after the scene is built. Rows with fixed wording use the text helper below.
    struct Row {
        const char* label;
        std::function<void(S&)> call;
        std::function<std::string(const S&)> message;
    };
    // Captures the string by value, since the returned lambda is called long after the parameter
    // is gone.
    const auto text = [](std::string m) { return [m](const S&) { return m; }; };
    // Several rows pin the order of checks. A NaN lower limit fails "lo < hi" first, while -inf
    // passes that and is caught as not finite. In the overflowing axis both points are finite, but
    // 1e308 - (-1e308) = 2e308 exceeds the largest double, so the difference needs its own check.
    // At right-angle pennation the cosine in doubles is about 6e-17 and not 0, so that row cannot
    // be refused by comparing with exactly zero.
    const Row rows[] = {
        // joints
        {"revolute zero axis", [&](S& s) { add_revolute_joint(s.world, s.b0, X, X); },
         text("affine::add_revolute_joint: the hinge axis axis_p1 - axis_p0 must be nonzero")},
        {"revolute NaN axis_p1", [&](S& s) { add_revolute_joint(s.world, s.b0, O, N); },
         text("affine::add_revolute_joint: axis_p1 must be finite")},
        {"revolute inf axis_p0", [&](S& s) { add_revolute_joint(s.world, s.b0, I, Z); },
         text("affine::add_revolute_joint: axis_p0 must be finite")},
        {"revolute overflowing axis",
         [&](S& s) { add_revolute_joint(s.world, s.b0, -1e308 * X, 1e308 * X); },
         text("affine::add_revolute_joint: axis_p1 - axis_p0 must be finite")},
        {"revolute negative stiffness", [&](S& s) { add_revolute_joint(s.world, s.b0, O, Z, std::nullopt, -1.0); },
         text("affine::add_revolute_joint: stiffness must be finite and >= 0")},
        {"spherical NaN anchor", [&](S& s) { add_spherical_joint(s.world, s.b0, N); },
         text("affine::add_spherical_joint: anchor must be finite")},
        {"spherical inf stiffness", [&](S& s) { add_spherical_joint(s.world, s.b0, O, s.b1, inf); },
         text("affine::add_spherical_joint: stiffness must be finite and >= 0")},
        {"fixed inf origin", [&](S& s) { add_fixed_joint(s.world, s.b0, I, X, Z); },
         text("affine::add_fixed_joint: origin must be finite")},
        {"fixed NaN axis_v", [&](S& s) { add_fixed_joint(s.world, s.b0, O, X, N); },
         text("affine::add_fixed_joint: axis_v must be finite")},
        {"fixed collinear axes", [&](S& s) { add_fixed_joint(s.world, s.b0, O, X, -2.0 * X); },
         text("affine fixed joint: axis_u and axis_v must be nonzero and non-collinear (they span the weld frame)")},
        {"fixed NaN stiffness", [&](S& s) { add_fixed_joint(s.world, s.b0, O, X, Z, s.b1, nan); },
         text("affine::add_fixed_joint: stiffness must be finite and >= 0")},
        {"prismatic zero axis", [&](S& s) { add_prismatic_joint(s.world, s.b0, O, O); },
         text("affine prismatic joint: degenerate joint axis")},
        {"prismatic NaN axis", [&](S& s) { add_prismatic_joint(s.world, s.b0, O, N); },
         text("affine::add_prismatic_joint: axis must be finite")},
        {"joint on a joint", [&](S& s) { add_spherical_joint(s.world, s.hinge, O); },
         [&](const S& s) { return not_a_body(s.hinge, "body_i"); }},
        {"joint to a dead handle", [&](S& s) { add_revolute_joint(s.world, s.b0, O, Z, make_entity(9000, 0)); },
         [&](const S&) { return not_a_body(make_entity(9000, 0), "body_j"); }},
        {"record of no kind",
         [&](S& s) {
             AffineJoint J;
             // An enum class can hold a value that none of its names has, so add_joint must test
             // the kind itself and not rely on the type.
             J.kind = static_cast<AffineJointKind>(9);
             J.body_i = s.b0;
             add_joint(s.world, J);
         },
         text("affine::add_joint: kind must be Spherical, Revolute, Fixed or Prismatic")},
        {"record with a NaN w",
         [&](S& s) {
             // The origin and u are fine here, so only w is at fault. The record route reports the
             // field name w, whereas add_fixed_joint reports the same quantity under its parameter
             // name axis_v.
             AffineJoint J;
             J.kind = AffineJointKind::Fixed;
             J.body_i = s.b0;
             J.u = X;
             J.w = N;
             add_joint(s.world, J);
         },
         text("affine::add_joint: w must be finite")},
        // actuators
        {"actuator on a body", [&](S& s) { add_actuator(s.world, s.b0); },
         [](const S& s) { return entity_to_string(s.b0) + " has no AffineJoint"; }},
        {"actuator on an actuator", [&](S& s) { add_actuator(s.world, s.act); },
         [](const S& s) { return entity_to_string(s.act) + " has no AffineJoint"; }},
        {"actuator on a dead handle", [&](S& s) { add_actuator(s.world, make_entity(9000, 0)); },
         text(entity_to_string(make_entity(9000, 0)) + " is not an entity of this world")},
        {"actuator on a weld", [&](S& s) { add_actuator(s.world, s.weld); },
         text("affine actuator: fixed (weld) joints have no free DOF to drive")},
        {"actuator NaN stiffness", [&](S& s) { add_actuator(s.world, s.hinge, nan); },
         text("affine::add_actuator: stiffness must be finite and >= 0")},
        {"actuator negative stiffness", [&](S& s) { add_actuator(s.world, s.slider, -5.0); },
         text("affine::add_actuator: stiffness must be finite and >= 0")},
        {"NaN target", [&](S& s) { set_actuator_target(s.world, s.act, nan); },
         text("affine::set_actuator_target: value must be finite")},
        {"inf target", [&](S& s) { set_actuator_target(s.world, s.act, -inf); },
         text("affine::set_actuator_target: value must be finite")},
        {"NaN rotation",
         [&](S& s) {
             // A single off-diagonal NaN in an otherwise perfect identity, so the check has to
             // cover the whole matrix and not just its diagonal.
             Eigen::Matrix3d R = Eigen::Matrix3d::Identity();
             R(1, 2) = nan;
             set_actuator_rotation(s.world, s.act, R);
         },
         text("affine::set_actuator_rotation: R must be finite")},
        // joint limits
        {"limit on a muscle", [&](S& s) { add_joint_limit(s.world, s.mus, -1.0, 1.0); },
         [](const S& s) { return entity_to_string(s.mus) + " has no AffineJoint"; }},
        {"limit lo > hi", [&](S& s) { add_joint_limit(s.world, s.hinge, 0.5, -0.5); },
         text("affine joint limit: require lo < hi")},
        {"limit NaN lo", [&](S& s) { add_joint_limit(s.world, s.slider, nan, 0.5); },
         text("affine joint limit: require lo < hi")},
        {"limit zero margin", [&](S& s) { add_joint_limit(s.world, s.hinge, -0.5, 0.5, 0.0); },
         text("affine joint limit: margin must be > 0")},
        {"limit NaN margin", [&](S& s) { add_joint_limit(s.world, s.slider, -0.5, 0.5, nan); },
         text("affine joint limit: margin must be > 0")},
        {"limit on a ball", [&](S& s) { add_joint_limit(s.world, s.ball, -0.5, 0.5); }, text(no_scalar)},
        {"limit on a weld", [&](S& s) { add_joint_limit(s.world, s.weld, -0.5, 0.5); }, text(no_scalar)},
        {"revolute limit at pi", [&](S& s) { add_joint_limit(s.world, s.hinge, -0.5, 3.141592653589793); },
         text("affine revolute joint limit: lo/hi must lie in (-pi, pi) (single-chart angle)")},
        {"prismatic limit to -inf", [&](S& s) { add_joint_limit(s.world, s.slider, -inf, 0.5); },
         text("affine::add_joint_limit: lo must be finite")},
        {"limit inf stiffness", [&](S& s) { add_joint_limit(s.world, s.hinge, -0.5, 0.5, 0.05, inf); },
         text("affine::add_joint_limit: stiffness must be finite and >= 0")},
        {"limit range beside the hinge", [&](S& s) { add_joint_limit(s.world, s.hinge, 0.1, 0.5); },
         text("affine::add_joint_limit: the range (lo, hi) = (0.1, 0.5) must contain the joint's current "
              "coordinate 0")},
        {"limit range ending at the slide", [&](S& s) { add_joint_limit(s.world, s.slider, -0.5, 0.0); },
         text("affine::add_joint_limit: the range (lo, hi) = (-0.5, 0) must contain the joint's current "
              "coordinate 0")},
        // velocity limits
        {"velocity limit on a body", [&](S& s) { add_joint_velocity_limit(s.world, s.b1, 1.0); },
         [](const S& s) { return entity_to_string(s.b1) + " has no AffineJoint"; }},
        {"velocity limit zero cap", [&](S& s) { add_joint_velocity_limit(s.world, s.hinge, 0.0); },
         text("affine joint velocity limit: omega_max must be > 0")},
        {"velocity limit NaN cap", [&](S& s) { add_joint_velocity_limit(s.world, s.ball, nan); },
         text("affine joint velocity limit: omega_max must be > 0")},
        {"velocity limit inf cap", [&](S& s) { add_joint_velocity_limit(s.world, s.slider, inf); },
         text("add_joint_velocity_limit: omega_max must be finite")},
        {"velocity limit on a weld", [&](S& s) { add_joint_velocity_limit(s.world, s.weld, 1.0); },
         text("affine joint velocity limit: fixed (weld) joints have no free DOF; velocity limits are not "
              "supported")},
        {"velocity limit negative stiffness", [&](S& s) { add_joint_velocity_limit(s.world, s.hinge, 1.0, -1.0); },
         text("add_joint_velocity_limit: stiffness must be finite and >= 0")},
        {"velocity limit of no mode",
         [&](S& s) { add_joint_velocity_limit(s.world, s.hinge, 1.0, 1e6, static_cast<VelocityPenaltyMode>(7)); },
         text("add_joint_velocity_limit: mode must be Cubic, Quadratic or Barrier")},
        // line muscles
        {"muscle of no model", [&](S& s) { muscle(s, [](AffineLineMuscle& m) { m.model = static_cast<MuscleModel>(5); }); },
         text("add_line_muscle: model must be Hill or Polynomial")},
        {"muscle NaN via-point", [&](S& s) { muscle(s, [&](AffineLineMuscle& m) { m.points[1] = N; }); },
         text("add_line_muscle: via-point 1 must be finite")},
        {"muscle inf f_max", [&](S& s) { muscle(s, [&](AffineLineMuscle& m) { m.f_max = inf; }); },
         text("add_line_muscle: f_max must be finite")},
        {"muscle NaN l_opt", [&](S& s) { muscle(s, [&](AffineLineMuscle& m) { m.l_opt = nan; }); },
         text("add_line_muscle: l_opt must be finite")},
        {"muscle zero l_opt", [&](S& s) { muscle(s, [&](AffineLineMuscle& m) { m.l_opt = 0.0; }); },
         text("affine line muscle: l_opt * cos(pennation) must be positive")},
        {"muscle right-angle pennation",
         [&](S& s) { muscle(s, [&](AffineLineMuscle& m) { m.pennation = 1.5707963267948966; }); },
         text("affine line muscle: l_opt * cos(pennation) must be positive")},
        {"muscle NaN slack", [&](S& s) { muscle(s, [&](AffineLineMuscle& m) { m.l_tendon_slack = nan; }); },
         text("add_line_muscle: l_tendon_slack must be finite")},
        {"muscle NaN activation", [&](S& s) { muscle(s, [&](AffineLineMuscle& m) { m.activation = nan; }); },
         text("add_line_muscle: activation must be finite")},
        {"muscle on one body", [&](S& s) { muscle(s, [&](AffineLineMuscle& m) { m.bodies = {s.b0, s.b0}; }); },
         text("affine line muscle must span at least two distinct bodies")},
        {"muscle via a joint", [&](S& s) { muscle(s, [&](AffineLineMuscle& m) { m.bodies = {s.b0, s.hinge}; }); },
         [](const S& s) {
             return "affine line muscle via-point: " + entity_to_string(s.hinge) + " is not a body of this module";
         }},
        {"NaN activation command", [&](S& s) { set_muscle_activation(s.world, s.mus, nan); },
         text("affine::set_muscle_activation: activation must be finite")},
        // bodies and velocities
        {"inf friction", [&](S& s) {
             // The cube stands clear of the scene's boxes and its surface is good. Infinity
             // satisfies "friction >= 0", so this row needs the separate finiteness check and its
             // own text.
             const auto c = unit_cube(Eigen::Vector3d(5, 5, 5));
             add_affine_body(s.world, c.V, c.F, 1000.0, 1e8, inf);
         },
         text("affine::add_affine_body: friction_mu must be finite")},
        {"NaN vertex", [&](S& s) {
             auto c = unit_cube(Eigen::Vector3d(5, 5, 5));
             // One coordinate of one vertex is enough. The vertices must be checked before the
             // volume is judged, or the caller would be told about winding and closure instead of
             // the bad number.
             c.V(3, 2) = nan;
             add_affine_body(s.world, c.V, c.F);
         },
         text("affine::add_affine_body: V must be finite")},
        {"NaN velocity", [&](S& s) { set_velocity(s.world, s.control, N); },
         text("affine::set_velocity: v must be finite")},
        {"inf spin", [&](S& s) { set_velocity(s.world, s.control, O, I); },
         text("affine::set_velocity: omega must be finite")},
    };

    // The reference run: the same scene with no bad call, stepped as often as each row's scene.
    BadInputScene control;
    control.world.step();
    control.world.step();
    const auto expected = control.poses();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        BadInputScene s;
        Registry& reg = s.world.registry;
        const std::size_t alive = reg.alive();
        const auto stamp = structure_stamp(reg);
        // Counts per kind catch a half-made record that the total of living entities might hide.
        // The joint storage can be dereferenced without a test because the scene always creates
        // joints.
        const auto pools = std::make_tuple(num_bodies(s.world), num_actuators(s.world), num_muscles(s.world),
                                           reg.find_storage<AffineJoint>()->size());
        // Copies, not references: they must keep the values from before the call for the
        // comparisons after it.
        const AffineActuator act = reg.get<AffineActuator>(s.act);
        const AffineVelocityCommand cmd = reg.get<AffineVelocityCommand>(s.control);
        test::expect_refused([&] { row.call(s); }, row.message(s));
        EXPECT_EQ(reg.alive(), alive);
        EXPECT_EQ(structure_stamp(reg), stamp);
        EXPECT_EQ(pools, std::make_tuple(num_bodies(s.world), num_actuators(s.world), num_muscles(s.world),
                                         reg.find_storage<AffineJoint>()->size()));
        // The scene adds no limits, so a null storage means that not even an empty pool was set up
        // by the refused call.
        EXPECT_EQ(reg.find_storage<AffineJointLimit>(), nullptr);
        EXPECT_EQ(reg.find_storage<AffineJointVelocityLimit>(), nullptr);
        // These comparisons also catch a stored NaN, because NaN is unequal to any value,
        // including the old target.
        EXPECT_EQ(reg.get<AffineActuator>(s.act).target, act.target);
        EXPECT_EQ(reg.get<AffineActuator>(s.act).target_rotation, act.target_rotation);
        EXPECT_EQ(reg.get<AffineLineMuscle>(s.mus).activation, 0.0);
        EXPECT_EQ(reg.get<AffineVelocityCommand>(s.control).pending, cmd.pending);
        s.world.step();
        s.world.step();
        // Exact equality of doubles, with no tolerance. It relies on two identical scenes stepping
        // to identical results, so a source of run-to-run variation in the solver would fail here
        // even if the refusals were right.
        EXPECT_EQ(s.poses(), expected);
    }
    // Row 2, column 3 is the z part of t. It starts at 0 and not at 5, because the height is in
    // the vertices. Without this check, matching poses would prove little if the steps moved
    // nothing.
    EXPECT_LT(expected[3](2, 3), -1e-3);  // the control box falls
}

// A limit has to contain the coordinate the joint has now, not the one it was created with. The
// poses are written by hand, so the expected coordinates are known exactly.
TEST(AffineApi, JointLimitRangeIsCheckedAgainstTheCurrentPose) {
    World world = make_world(WorldConfig{});
    const auto cube = unit_cube();
    const Entity b = add_affine_body(world, cube.V, cube.F);
    const Entity hinge = add_revolute_joint(world, b, Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitZ());
    // The axis has length 2 on purpose. The slide is a distance, so moving by 0.3 must read as
    // 0.3; a dot product with the raw axis would give 0.6 and fall outside the accepted range
    // (0.2, 0.4).
    const Entity rail = add_prismatic_joint(world, b, Eigen::Vector3d(0.5, 0.5, 0.5), Eigen::Vector3d(0, 2, 0));
    // As published after steps that turned the hinge by 0.4 rad and slid the rail by 0.3 m.
    AffineBodyTransform& tf = world.registry.get<AffineBodyTransform>(b);
    // At 0.4 rad the range (0.3, 0.5) is accepted although it excludes the rest angle 0, and
    // (-0.1, 0.1) is refused although it contains it.
    tf.A = Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    EXPECT_NO_THROW(add_joint_limit(world, hinge, 0.3, 0.5));
    test::expect_refused([&] { add_joint_limit(world, hinge, -0.1, 0.1); },
                         "affine::add_joint_limit: the range (lo, hi) = (-0.1, 0.1) must contain the joint's current "
                         "coordinate 0.4");
    // The rotation is cleared first, so that the offset t alone sets the slide: the anchor moves
    // from y = 0.5 to 0.8, a coordinate of 0.3. The reference tf is still in use here, after a
    // limit was added but no further body.
    tf.A.setIdentity();
    tf.t = Eigen::Vector3d(0.0, 0.3, 0.0);
    EXPECT_NO_THROW(add_joint_limit(world, rail, 0.2, 0.4));
    test::expect_refused([&] { add_joint_limit(world, rail, -0.2, 0.2); },
                         "affine::add_joint_limit: the range (lo, hi) = (-0.2, 0.2) must contain the joint's current "
                         "coordinate 0.3");
}

TEST(AffineApi, BodiesListsTheNewestFirst) {
    World world = make_world(WorldConfig{});
    const auto cube = unit_cube();
    const Entity b1 = add_affine_body(world, cube.V, cube.F);
    const Entity b2 = add_affine_body(world, cube.V, cube.F);
    // The list runs against the order of creation, so code that pairs it with its own
    // creation-ordered data must reverse one of them.
    EXPECT_EQ(bodies(world), (std::vector<Entity>{b2, b1}));
}

// Passes live handles of the wrong kind to queries and setters and expects the message to name
// both the entity and the component it lacks. A destroyed handle must get a different text, so the
// two mistakes can be told apart.
TEST(AffineApi, MissingComponentsNameTheEntity) {
    World world = make_world(WorldConfig{});
    const auto cube = unit_cube();
    const Entity b = add_affine_body(world, cube.V, cube.F);
    const Entity j = add_spherical_joint(world, b, Eigen::Vector3d::Zero());
    const Entity a = add_actuator(world, j);
    // The prefixes are built while all three entities are alive; the component name is added per
    // call.
    const std::string jt = entity_to_string(j) + " has no ";
    const std::string bt = entity_to_string(b) + " has no ";
    const std::string at = entity_to_string(a) + " has no ";
    EXPECT_EQ(message_of([&] { actuator_value(world, j); }), jt + "AffineActuatorValue");
    EXPECT_EQ(message_of([&] { set_actuator_target(world, b, 1.0); }), bt + "AffineActuator");
    EXPECT_EQ(message_of([&] { surface(world, j); }), jt + "AffineBody");
    EXPECT_EQ(message_of([&] { center_of_mass(world, a); }), at + "AffineCenterOfMass");
    EXPECT_EQ(message_of([&] { set_velocity(world, j, Eigen::Vector3d::Zero()); }), jt + "AffineVelocityCommand");
    EXPECT_EQ(message_of([&] { muscle_length(world, a); }), at + "AffineLineMuscleState");
    EXPECT_EQ(message_of([&] { set_muscle_activation(world, a, 1.0); }), at + "AffineLineMuscle");
    EXPECT_THROW(muscle_path(world, b), std::runtime_error);

    // Read before the destroy, since the same query on a dead handle throws.
    const double before = actuator_target(world, a);
    world.registry.destroy(a);
    // The setter checks that the entity is alive before it looks for the component; otherwise this
    // would read "has no AffineActuator".
    EXPECT_EQ(message_of([&] { set_actuator_target(world, a, 3.0); }),
              entity_to_string(a) + " is not an entity of this world");
    EXPECT_EQ(before, 0.0);
    EXPECT_EQ(message_of([&] { actuator_value(world, a); }), entity_to_string(a) + " is not an entity of this world");
}

}  // namespace
}  // namespace quoril::affine
