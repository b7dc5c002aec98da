/*
 * Checks the operations that edit or read a solid body in a world: affine moves, nodal velocities,
 * face pins, and the mesh, position and surface readers. The tests add a hex or tet body, call an
 * operation, and compare the body's registry components with values worked out by hand. Refused
 * calls get the closest look: components and structure stamp are recorded first, the exception
 * type and message are matched, and the record must still hold afterwards. Two tests also step a
 * body that saw a refused call and demand the same positions, to the bit, as an untouched twin.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/simulator_factory.hpp"
#include "fem/fem_test_util.hpp"
#include "fem/solid_api.hpp"
#include "fem/solid_components.hpp"

namespace quoril::test {
namespace {

// An identity map runs first and must not disturb a single bit. Because of that, the second map
// still starts from the mesh vertices, and the expected values can be computed from them directly.
TEST(SolidOperations, AffineTransformMovesPositionsOnly) {
    World world = make_bare_world();
    const HexMesh m = test::two_hexes();
    const Entity e = fem::add_hex_solid(world, m, snh(), 1.0);
    fem::apply_affine_transform(world, e, Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero());
    EXPECT_EQ(fem::read_positions(world, e), m.vertices);  // bit for bit

    // A quarter turn about z with z doubled, so det A = 2 and the map is a proper one. Its entries
    // are 0, 1, -1 and 2, which makes the products exact and lets the comparison below use
    // equality instead of a tolerance.
    Eigen::Matrix3d A;
    A << 0, -1, 0, 1, 0, 0, 0, 0, 2;
    const Eigen::Vector3d t(1, 2, 3);
    fem::apply_affine_transform(world, e, A, t);
    const RowMatX3d p = fem::read_positions(world, e);
    for (Eigen::Index i = 0; i < m.vertices.rows(); ++i)
        EXPECT_EQ(p.row(i).transpose(), A * m.vertices.row(i).transpose() + t);
    // The rest shape stays behind when the body is moved. If it followed the map, the stretch
    // along z would no longer count as a deformation.
    EXPECT_EQ(world.registry.get<RestPositions>(e).value, m.vertices);
    EXPECT_TRUE(world.registry.get<Velocities>(e).value.isZero());
}

// The cube has eight nodes, so 7 and 9 rows miss the valid shape by one on either side.
TEST(SolidOperations, SetVelocityChecksRowCount) {
    World world = make_bare_world();
    const Entity e = fem::add_hex_solid(world, unit_cube_hex(), snh(), 1.0);
    for (int rows : {7, 9}) {
        expect_throw_message<std::invalid_argument>(
            [&] { fem::set_velocity(world, e, RowMatX3d::Ones(rows, 3)); },
            "fem::set_velocity: v must have shape (num_nodes, 3)");
        // The refused matrix holds ones, so a partial write before the shape check would show up
        // as a nonzero entry here.
        EXPECT_TRUE(world.registry.get<Velocities>(e).value.isZero());
    }
    // Random entries differ from row to row, so nodes stored in a different order would not
    // compare equal.
    const RowMatX3d v = RowMatX3d::Random(8, 3);
    fem::set_velocity(world, e, v);
    EXPECT_EQ(world.registry.get<Velocities>(e).value, v);
    EXPECT_EQ(fem::read_positions(world, e), unit_cube_hex().vertices);
}

// Covers two kinds of bad handle: a live entity that has no components, and a body that has been
// destroyed. For the first, the message names the component the operation needed: Positions for
// the affine map and the position reader, Velocities for set_velocity, PinnedNode for pin_face.
TEST(SolidOperations, MissingComponentErrorsNameTheEntity) {
    World world = make_bare_world();
    const Entity e = fem::add_hex_solid(world, unit_cube_hex(), snh(), 1.0);
    const Entity other = world.registry.create();
    const std::string other_name = entity_to_string(other);
    expect_throw_message<std::runtime_error>([&] { fem::read_positions(world, other); },
                                             other_name + " has no Positions");
    expect_throw_message<std::runtime_error>(
        [&] { fem::apply_affine_transform(world, other, Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero()); },
        other_name + " has no Positions");
    expect_throw_message<std::runtime_error>([&] { fem::set_velocity(world, other, RowMatX3d::Zero(8, 3)); },
                                             other_name + " has no Velocities");
    expect_throw_message<std::runtime_error>([&] { fem::pin_face(world, other, 0, 0.0); },
                                             other_name + " has no PinnedNode");
    // From here on the handle is stale. The position and mesh readers must say that the entity is
    // gone, which is a different message from a missing component. The surface reader uses one
    // message for both cases, as its two checks at the end show.
    world.registry.destroy(e);
    expect_throw_message<std::runtime_error>([&] { fem::read_positions(world, e); },
                                             entity_to_string(e) + " is not an entity of this world");
    expect_throw_message<std::runtime_error>([&] { fem::read_mesh(world, e); },
                                             entity_to_string(e) + " is not an entity of this world");
    expect_throw_message<std::runtime_error>([&] { fem::read_tet_mesh(world, e); },
                                             entity_to_string(e) + " is not an entity of this world");
    expect_throw_message<std::runtime_error>([&] { fem::read_surface_triangles(world, e); },
                                             "fem::read_surface_triangles: body has no element component");
    expect_throw_message<std::runtime_error>([&] { fem::read_surface_triangles(world, other); },
                                             "fem::read_surface_triangles: body has no element component");
}

// Every failure of the table, in order, leaves the world exactly as it was.
TEST(SolidOperations, FailureTableLeavesTheWorldUnchanged) {
    World world = make_bare_world();
    const Entity body = fem::add_hex_solid(world, unit_cube_hex(), snh(), 1.0);
    // Pins and a nonzero velocity are set up first, so that a failing call which cleared or reset
    // either component would be noticed. With both left at their defaults, such a reset would look
    // like no change.
    fem::pin_face(world, body, 2, 0.0);
    fem::set_velocity(world, body, RowMatX3d::Constant(8, 3, 0.5));
    // Both entities are created before one is destroyed, so bare cannot end up with a recycled
    // handle of dead.
    const Entity bare = world.registry.create();
    const Entity dead = world.registry.create();
    world.registry.destroy(dead);
    const std::string bare_name = entity_to_string(bare), dead_name = entity_to_string(dead);
    const Eigen::Matrix3d I = Eigen::Matrix3d::Identity();
    // One failing call with its expected outcome. The flag picks between std::invalid_argument,
    // for bad arguments, and std::runtime_error, for an unsuitable entity; the message doubles as
    // the trace label.
    struct Case {
        std::function<void()> call;
        bool invalid_argument;
        std::string message;
    };
    const Case cases[] = {
        {[&] { fem::apply_affine_transform(world, bare, I, Eigen::Vector3d::Ones()); }, false, bare_name + " has no Positions"},
        {[&] { fem::read_positions(world, dead); }, false, dead_name + " is not an entity of this world"},
        {[&] { fem::set_velocity(world, bare, RowMatX3d::Zero(8, 3)); }, false, bare_name + " has no Velocities"},
        {[&] { fem::set_velocity(world, body, RowMatX3d::Zero(3, 3)); }, true,
         "fem::set_velocity: v must have shape (num_nodes, 3)"},
        {[&] { fem::pin_face(world, body, 7, 0.0); }, true, "fem::pin_face: axis must be 0, 1, or 2"},
        {[&] { fem::pin_face(world, dead, 0, 0.0); }, false, dead_name + " is not an entity of this world"},
        {[&] { fem::read_surface_triangles(world, bare); }, false,
         "fem::read_surface_triangles: body has no element component"},
    };
    const std::uint64_t stamp = structure_stamp(world.registry);
    // These are copies, not references into the registry. A reference would follow a change made
    // by a failing call and the comparison would pass regardless.
    const RowMatX3d positions = world.registry.get<Positions>(body).value;
    const RowMatX3d velocities = world.registry.get<Velocities>(body).value;
    const std::vector<std::int32_t> pinned = world.registry.get<PinnedNode>(body).value;
    // The cases run one after another on the same world and are compared with a single snapshot,
    // so damage done by one case also fails the cases after it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        if (c.invalid_argument) expect_throw_message<std::invalid_argument>(c.call, c.message);
        else expect_throw_message<std::runtime_error>(c.call, c.message);
        EXPECT_EQ(structure_stamp(world.registry), stamp);
        EXPECT_EQ(world.registry.get<Positions>(body).value, positions);
        EXPECT_EQ(world.registry.get<Velocities>(body).value, velocities);
        EXPECT_EQ(world.registry.get<PinnedNode>(body).value, pinned);
        // A lookup that creates a missing component on demand would give the bare entity
        // Positions; this rules that out.
        EXPECT_FALSE(world.registry.all_of<Positions>(bare));
    }
}

// A map with a non-finite entry, a mirror or a flattening, or one that throws
// the positions out of the doubles is refused; the body keeps its positions
// and falls exactly as in a world where the call never happened.
TEST(SolidOperations, AffineTransformRefusesMapsThatBreakTheBody) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    // A fresh world holding one cube. The member order matters: members are initialised in
    // declaration order, and body needs a constructed world. stepped() advances two steps and
    // returns the positions by value, so the result outlives a temporary Scene.
    struct Scene {
        World world = make_world(WorldConfig{});
        Entity body = fem::add_hex_solid(world, unit_cube_hex(), snh(), 1000.0);
        RowMatX3d stepped() {
            world.step();
            world.step();
            return fem::read_positions(world, body);
        }
    };
    const RowMatX3d reference = Scene().stepped();
    const Eigen::Matrix3d I = Eigen::Matrix3d::Identity();
    const Eigen::Vector3d zero = Eigen::Vector3d::Zero();
    // Identity with a single entry replaced. For example, with(0, 0, -1.0) is diag(-1, 1, 1) with
    // determinant -1, and with(2, 2, 0.0) has determinant 0.
    auto with = [&](int r, int c, double v) {
        Eigen::Matrix3d A = I;
        A(r, c) = v;
        return A;
    };
    const std::string finite_A = "fem::apply_affine_transform: A must be finite";
    const std::string det = "fem::apply_affine_transform: det A must be > 0 (A would invert the body)";
    struct Case {
        Eigen::Matrix3d A;
        Eigen::Vector3d t;
        std::string message;
    };
    const Case cases[] = {
        {with(0, 1, nan), zero, finite_A},
        {with(2, 2, inf), zero, finite_A},
        {I, Eigen::Vector3d(0, nan, 0), "fem::apply_affine_transform: t must be finite"},
        {I, Eigen::Vector3d(-inf, 0, 0), "fem::apply_affine_transform: t must be finite"},
        {with(0, 0, -1.0), zero, det},                    // a mirror
        {Eigen::Matrix3d::Zero(), zero, det},             // everything onto a point
        {with(2, 2, 0.0), zero, det},                     // flat
        {-I, zero, det},
        {1e308 * I, Eigen::Vector3d::Constant(1e308),
         "fem::apply_affine_transform: the transformed positions are not finite"},
        // Finite, but their squares overflow the first step's energy.
        {I, Eigen::Vector3d(0, 0, 1e200),
         "fem::apply_affine_transform: the transformed positions row 0 has a component of 1e+200 m, whose square "
         "overflows the energy (every component must stay below 1.341e+154 m)"},
        // Rounding flattens the body: 1e17 + 1 is 1e17.
        {I, Eigen::Vector3d(1e17, 0, 0), "fem::apply_affine_transform: element 0 has a non-positive transformed volume (0)"},
        {1e-110 * I, zero, "fem::apply_affine_transform: element 0 has a non-positive transformed volume (0)"},
        {1e160 * I, zero,
         "fem::apply_affine_transform: the transformed positions row 1 has a component of 1e+160 m, whose square "
         "overflows the energy (every component must stay below 1.341e+154 m)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // A new scene for each case, because the loop body steps the world and the next case must
        // start from rest again.
        Scene scene;
        const RowMatX3d before = fem::read_positions(scene.world, scene.body);
        const std::uint64_t stamp = structure_stamp(scene.world.registry);
        const std::size_t alive = scene.world.registry.alive();
        expect_throw_message<std::invalid_argument>(
            [&] { fem::apply_affine_transform(scene.world, scene.body, c.A, c.t); }, c.message);
        EXPECT_EQ(fem::read_positions(scene.world, scene.body), before);
        EXPECT_EQ(structure_stamp(scene.world.registry), stamp);
        EXPECT_EQ(scene.world.registry.alive(), alive);
        // Stepping can expose state that the component checks above do not look at. The comparison
        // with the reference is exact, so it also relies on two identical worlds stepping to
        // identical bits.
        const RowMatX3d after = scene.stepped();
        EXPECT_EQ(after, reference);
        // The cube's top starts at z = 1 and must have dropped by more than 1e-4. Without this,
        // two bodies that never moved would also satisfy the equality above.
        EXPECT_LT(after.col(2).maxCoeff(), 1.0 - 1e-4);  // it does fall
    }
    // A large proper map is accepted; one that stretches the elements until their elastic forces overflow is
    // refused, though its determinant (judged on scaled columns) is positive.
    Scene scene;
    EXPECT_NO_THROW(fem::apply_affine_transform(scene.world, scene.body, 1e20 * I, zero));
    Scene stretched;
    const RowMatX3d at_rest = fem::read_positions(stretched.world, stretched.body);
    // A coordinate of 1e120 is below the 1.341e+154 m limit, so that limit is not what refuses
    // this map. Only the exception type is checked here, not the wording.
    EXPECT_THROW(fem::apply_affine_transform(stretched.world, stretched.body, 1e120 * I, zero), std::invalid_argument);
    EXPECT_EQ(fem::read_positions(stretched.world, stretched.body), at_rest);
    EXPECT_EQ(stretched.stepped(), reference);
}

// The first step's inertia energy starts at 0.5 v^T M v; where that would
// overflow the step raises, so set_velocity refuses it. A uniform velocity
// gives 0.5 M |v|^2 with M the density times the volume, whatever the element
// kind or mass form (lumped volumes and consistent rows both sum to M): the
// speed v* that reaches the bound of a quarter of the largest double is
// accepted a little below and refused a little above.
TEST(SolidOperations, SetVelocityRefusesAKineticEnergyThatOverflows) {
    // One combination of element kind and mass form. The volume sets the body's mass as rho *
    // volume, and nodes is the number of rows set_velocity expects.
    struct Case {
        const char* name;
        std::function<Entity(World&)> add;
        double volume;
        Eigen::Index nodes;
    };
    constexpr double rho = 1000.0;
    // Node counts follow from the element: a quadratic tet has 4 corners + 6 edge nodes = 10, a
    // serendipity hex 8 + 12 = 20, and a full quadratic hex 8 + 12 + 6 face nodes + 1 centre = 27.
    const std::vector<Case> cases = {
        {"hex_q1", [](World& w) { return fem::add_hex_solid(w, unit_cube_hex(), snh(), rho); }, 1.0, 8},
        {"tet_p1", [](World& w) { return fem::add_tet_solid(w, unit_tet(), snh(), rho); }, 1.0 / 6.0, 4},
        {"tet_p2 consistent",
         [](World& w) { return fem::add_tet_solid(w, unit_tet(), snh(), rho, ElementOrder::Quadratic); },
         1.0 / 6.0, 10},
        {"tet_p2 lumped",
         [](World& w) { return fem::add_tet_solid(w, unit_tet(), snh(), rho, ElementOrder::Quadratic, false); },
         1.0 / 6.0, 10},
        {"hex_q2 consistent",
         [](World& w) { return fem::add_hex_solid(w, unit_cube_hex(), snh(), rho, ElementOrder::Quadratic); }, 1.0,
         27},
        {"hex_q2_serendipity lumped",
         [](World& w) {
             return fem::add_hex_solid(w, unit_cube_hex(), snh(), rho, ElementOrder::QuadraticSerendipity, false);
         },
         1.0, 20},
    };
    const double bound = std::numeric_limits<double>::max() / 4.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World world = make_world(WorldConfig{});
        const Entity body = c.add(world);
        // Solves 0.5 * rho * volume * v^2 = bound for v. With rho = 1000 and volume 1 this is
        // about 2.998e152 m/s; the tet, with a sixth of the mass, gets a speed sqrt(6) times
        // higher, about 7.34e152.
        const double v_star = std::sqrt(2.0 * bound / (rho * c.volume));
        // A unit vector, since sqrt(4 + 1 + 4) / 3 = 1, so the speed is exactly the scale times
        // v_star up to rounding. Its three nonzero components make the energy depend on the full
        // vector and not on one axis.
        const Eigen::RowVector3d direction = Eigen::RowVector3d(2.0, -1.0, 2.0) / 3.0;
        const RowMatX3d taken = world.registry.get<Velocities>(body).value;
        // Fails if the velocity is accepted, and otherwise compares only the start of the message,
        // because the tail depends on the element kind. rfind with position 0 can match only at
        // the very beginning, so 0 means that the message starts with the prefix. An exception of
        // another type is not caught here and fails the test.
        auto expect_refused = [&](double scale, const std::string& prefix) {
            try {
                // One row repeated for the whole body gives the uniform velocity that the
                // closed-form energy assumes.
                fem::set_velocity(world, body, (scale * v_star * direction).replicate(c.nodes, 1));
                ADD_FAILURE() << "accepted at " << scale;
            } catch (const std::invalid_argument& e) {
                const std::string what = e.what();
                EXPECT_EQ(what.rfind(prefix, 0), 0u) << what;
            }
        };
        // Just below the bound the energy test passes; no step could carry the
        // unit body that far, which the next test refuses.
        expect_refused(0.999, "fem::set_velocity: v carries the body so far in the first step that rounding crushes "
                              "element 0");
        // Energy grows with the square of the scale: 1.001^2 * 4.494e307 = 4.503e307. The mass
        // cancels out through v_star, so the same figures must appear for the six bodies.
        expect_refused(1.001, "fem::set_velocity: v gives the body a kinetic energy of 4.503e+307 J, which overflows "
                              "the energy (it must stay below 4.494e+307 J); its fastest node, row ");
        EXPECT_EQ(world.registry.get<Velocities>(body).value, taken);
    }
}

// A node is selected when its distance to coord is strictly less than tol. That excludes a node
// exactly tol away, and with tol = 0 it excludes even nodes lying on the plane, since 0 < 0 is
// false.
TEST(SolidOperations, PinFaceSelectsStrictlyWithinTolerance) {
    World world = make_bare_world();
    // A 3 x 3 x 3 grid of nodes in which x runs fastest, then y, then z. The bottom layer is
    // therefore 0 to 8, the face x = 0 holds the multiples of 3, and the centre is 1 + 3 + 9 = 13.
    HexMesh m = make_beam_hex_mesh(Eigen::Vector3d(1, 1, 1), Eigen::Vector3i(2, 2, 2));
    m.vertices(13, 2) = 1e-6;  // the centre node, moved onto the tolerance boundary
    const Entity e = fem::add_hex_solid(world, m, snh(), 1.0);
    std::uint64_t stamp = structure_stamp(world.registry);
    fem::pin_face(world, e, 2, 0.0, 1e-6);
    const std::vector<std::int32_t> expected{0, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(world.registry.get<PinnedNode>(e).value, expected);
    // A successful pin raises the structure stamp by exactly one. The increment also moves the
    // local stamp along, so the later checks count from this point.
    EXPECT_EQ(structure_stamp(world.registry), ++stamp);
    // Pinning the same face again must not duplicate entries in the list.
    fem::pin_face(world, e, 2, 0.0, 1e-6);
    EXPECT_EQ(world.registry.get<PinnedNode>(e).value, expected);
    // Tolerance 0 selects nothing, which is refused and leaves the stamp.
    expect_throw_message<std::invalid_argument>(
        [&] { fem::pin_face(world, e, 2, 1.0, 0.0); },
        "fem::pin_face: no node lies within tol = 0 of coord = 1 on axis 2; the body's rest extent along axis 2 is "
        "[0, 1]");
    EXPECT_EQ(world.registry.get<PinnedNode>(e).value, expected);
    // The one extra count comes from the repeated pin above: it leaves the list unchanged but
    // still advances the stamp. The refused call adds nothing.
    EXPECT_EQ(structure_stamp(world.registry), stamp + 1);
    // A later face merges into the sorted list.
    fem::pin_face(world, e, 0, 0.0);
    // The union of 0 to 8 with 0, 3, 6, ..., 24. Nodes 0, 3 and 6 lie on both faces and appear
    // once, so 9 + 9 - 3 = 15 entries remain.
    const std::vector<std::int32_t> merged{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 15, 18, 21, 24};
    EXPECT_EQ(world.registry.get<PinnedNode>(e).value, merged);
    expect_throw_message<std::invalid_argument>(
        [&] { fem::pin_face(world, e, 1, std::numeric_limits<double>::quiet_NaN()); },
        "fem::pin_face: coord must be finite, got nan");
    EXPECT_EQ(world.registry.get<PinnedNode>(e).value, merged);

    // Taken again because the merge of the second face was a successful pin and moved the stamp.
    stamp = structure_stamp(world.registry);
    // The nearest values outside the valid range 0 to 2, one on each side.
    for (int axis : {3, -1}) {
        expect_throw_message<std::invalid_argument>([&] { fem::pin_face(world, e, axis, 0.0); },
                                                    "fem::pin_face: axis must be 0, 1, or 2");
        // The axis is tested before the body.
        expect_throw_message<std::invalid_argument>([&] { fem::pin_face(world, Entity{12345}, axis, 0.0); },
                                                    "fem::pin_face: axis must be 0, 1, or 2");
    }
    EXPECT_EQ(structure_stamp(world.registry), stamp);
    EXPECT_EQ(world.registry.get<PinnedNode>(e).value, merged);
}

// A face call that would pin nothing is refused: the world is unchanged and
// the body hangs exactly as in a world where the call never happened.
TEST(SolidOperations, PinFaceRefusesCallsThatSelectNoNode) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    // A bar of two hexes clamped at x = 0. The constructor body runs after the member
    // initialisers, so the entity already exists when its face is pinned. The clamp also gives
    // refused calls an existing pin list that they must leave alone.
    struct Scene {
        World world = make_world(WorldConfig{});
        Entity body = fem::add_hex_solid(world, make_beam_hex_mesh(Eigen::Vector3d(1, 0.5, 0.5), Eigen::Vector3i(2, 1, 1)),
                                         snh(), 1000.0);
        Scene() { fem::pin_face(world, body, 0, 0.0); }
        RowMatX3d stepped() {
            world.step();
            world.step();
            return fem::read_positions(world, body);
        }
    };
    const RowMatX3d reference = Scene().stepped();
    struct Case {
        std::int32_t axis;
        double coord;
        double tol;
        std::string message;
    };
    const std::string none = "fem::pin_face: no node lies within tol = ";
    // Coordinates and tolerances are rejected by value first; the remaining rows are valid numbers
    // that reach no node. On axis 1 the nodes sit at 0 and 0.5, both 0.25 away from the coordinate
    // with a tolerance of 0.1. On axis 2 the nearest nodes are exactly 0.001 away, which the
    // strict comparison leaves out.
    const Case cases[] = {
        {0, nan, 1e-6, "fem::pin_face: coord must be finite, got nan"},
        {2, -inf, 1e-6, "fem::pin_face: coord must be finite, got -inf"},
        {0, 1.0, -1e-6, "fem::pin_face: tol must be finite and >= 0, got -1e-06"},
        {0, 1.0, nan, "fem::pin_face: tol must be finite and >= 0, got nan"},
        {0, 1.0, inf, "fem::pin_face: tol must be finite and >= 0, got inf"},
        {0, 10.0, 1e-6, none + "1e-06 of coord = 10 on axis 0; the body's rest extent along axis 0 is [0, 1]"},
        {1, 0.25, 0.1, none + "0.1 of coord = 0.25 on axis 1; the body's rest extent along axis 1 is [0, 0.5]"},
        {2, -1e-3, 1e-3, none + "0.001 of coord = -0.001 on axis 2; the body's rest extent along axis 2 is [0, 0.5]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Scene scene;
        const std::vector<std::int32_t> pinned = scene.world.registry.get<PinnedNode>(scene.body).value;
        const std::uint64_t stamp = structure_stamp(scene.world.registry);
        expect_throw_message<std::invalid_argument>(
            [&] { fem::pin_face(scene.world, scene.body, c.axis, c.coord, c.tol); }, c.message);
        EXPECT_EQ(scene.world.registry.get<PinnedNode>(scene.body).value, pinned);
        EXPECT_EQ(structure_stamp(scene.world.registry), stamp);
        // An extra pin that slipped in would hold nodes in place and alter the motion, so the
        // stepped positions must equal the reference exactly.
        const RowMatX3d after = scene.stepped();
        EXPECT_EQ(after, reference);
        // The lowest nodes start at z = 0. Dropping below -1e-5 shows that gravity acted on the
        // unpinned end and that the equality above compares bodies that moved.
        EXPECT_LT(after.col(2).minCoeff(), -1e-5);  // the free end sags
    }
    // A tolerance that just reaches the far face pins it.
    Scene scene;
    // The far face at x = 1 is 5e-7 away from the coordinate, half the tolerance.
    EXPECT_NO_THROW(fem::pin_face(scene.world, scene.body, 0, 1.0 + 0.5e-6, 1e-6));
}

TEST(SolidOperations, PinFaceOnQuadraticHexTestsEveryNode) {
    World world = make_bare_world();
    const Entity e = fem::add_hex_solid(world, unit_cube_hex(), snh(), 1.0, ElementOrder::Quadratic);
    fem::pin_face(world, e, 2, 0.0);
    // The bottom face carries 4 corners, 4 edge nodes and 1 face node. Testing the corners alone
    // would give 4.
    EXPECT_EQ(world.registry.get<PinnedNode>(e).value.size(), 9u);
}

// Asked for the wrong element kind, a mesh reader returns an empty mesh instead of throwing. Both
// read_mesh and read_tet_mesh cover linear elements only, so the quadratic bodies come back empty
// as well.
TEST(SolidOperations, MeshReadersMatchTheirElementKind) {
    World world = make_bare_world();
    const Entity hex = fem::add_hex_solid(world, unit_cube_hex(), snh(), 1.0);
    const Entity hex2 = fem::add_hex_solid(world, unit_cube_hex(), snh(), 1.0, ElementOrder::Quadratic);
    const Entity tet = fem::add_tet_solid(world, unit_tet(), snh(), 1.0);
    const Entity tet2 = fem::add_tet_solid(world, unit_tet(), snh(), 1.0, ElementOrder::Quadratic);
    // Doubles the linear hex so that its current and rest positions differ; otherwise the next
    // check could not tell which of the two is returned.
    fem::apply_affine_transform(world, hex, 2.0 * Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero());
    const HexMesh h = fem::read_mesh(world, hex);
    EXPECT_EQ(h.vertices, 2.0 * unit_cube_hex().vertices);  // current, not rest
    EXPECT_EQ(h.hexes, unit_cube_hex().hexes);
    EXPECT_EQ(fem::read_mesh(world, tet).vertices.rows(), 0);
    EXPECT_EQ(fem::read_mesh(world, hex2).hexes.rows(), 0);
    EXPECT_EQ(fem::read_tet_mesh(world, tet).tets, unit_tet().tets);
    EXPECT_EQ(fem::read_tet_mesh(world, hex).vertices.rows(), 0);
    EXPECT_EQ(fem::read_tet_mesh(world, tet2).tets.rows(), 0);
    const RowMatX3d p = fem::read_positions(world, hex2);
    // A fatal check, because topRows(8) below needs at least eight rows. Those first rows are the
    // original corners in input order, with the added nodes after them.
    ASSERT_EQ(p.rows(), 27);
    EXPECT_EQ(p.topRows(8), unit_cube_hex().vertices);
}

// Counts are exterior faces times triangles per face. A linear hex gives 6 * 2 = 12 and a linear
// tet 4 * 1. Quadratic faces are split further: 4 per tet face, 6 per serendipity face and 8 per
// full quadratic face. Two joined hexes lose the shared face on both sides, leaving 10 * 8 = 80.
TEST(SolidOperations, SurfaceTriangleCountsPerKind) {
    World world = make_bare_world();
    const struct {
        Entity body;
        Eigen::Index triangles;
    } cases[] = {
        {fem::add_hex_solid(world, unit_cube_hex(), snh(), 1.0), 12},
        {fem::add_tet_solid(world, unit_tet(), snh(), 1.0), 4},
        {fem::add_tet_solid(world, unit_tet(), snh(), 1.0, ElementOrder::Quadratic), 16},
        {fem::add_hex_solid(world, unit_cube_hex(), snh(), 1.0, ElementOrder::QuadraticSerendipity), 36},
        {fem::add_hex_solid(world, unit_cube_hex(), snh(), 1.0, ElementOrder::Quadratic), 48},
        {fem::add_hex_solid(world, test::two_hexes(), snh(), 1.0, ElementOrder::Quadratic), 80},
    };
    for (const auto& c : cases) {
        const RowMatX3i F = fem::read_surface_triangles(world, c.body);
        EXPECT_EQ(F.rows(), c.triangles);
        // Triangle indices are local to the body: they must address rows of its own Positions,
        // even though this world holds six bodies.
        const Eigen::Index n = world.registry.get<Positions>(c.body).value.rows();
        EXPECT_GE(F.minCoeff(), 0);
        EXPECT_LT(F.maxCoeff(), n);
    }
}

}  // namespace
}  // namespace quoril::test
