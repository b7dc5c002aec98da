// Bodies that cannot start where they are: inside or on a plane, inside one
// another, or within their contact offsets. The step refuses them with the
// bodies named and leaves the world as it was.

#include "contact/start_state_check.hpp"

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contact/contact_world.hpp"
#include "core/implicit_simulator.hpp"
#include "core/simulator_factory.hpp"
#include "fem/solid_api.hpp"
#include "mpm/mpm_api.hpp"
#include "ipc_term_test_support.hpp"
#include "world_side_test_support.hpp"

namespace quoril::test {
namespace {

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }
// Giving rfind the start position 0 makes it test the beginning of the string alone, so a prefix
// found later in the message does not count.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

WorldConfig step_config() {
    WorldConfig c;
    c.timestep = 0.01;
    return c;
}

// With dhat 0.01, the clearances that the scenes' moves open are well outside the barrier's reach.
// The smallest is the 0.1 lift off the plane, ten times dhat.
contact::Config contact_config() {
    contact::Config c;
    c.dhat = 0.01;
    c.kappa = 1e4;
    return c;
}

// A far-away cube whose fall tells whether the world still steps normally.
Entity add_control(World& world) { return add_cube(world, Eigen::Vector3d(5, 0, 1)); }

// Snapshot used to show that a refused step changed nothing. The entity count and structure stamp
// catch structural edits, while the positions catch a body that was moved.
struct WorldState {
    std::size_t alive;
    std::uint64_t stamp;
    std::vector<RowMatX3d> positions;
    // Positions are stored in the order of the bodies passed in, so two snapshots compare
    // meaningfully only when taken with the same list. The first entry belongs to the first body
    // given, which the scenes rely on for the control cube.
    WorldState(const World& w, const std::vector<Entity>& bodies)
        : alive(w.registry.alive()), stamp(structure_stamp(w.registry)) {
        for (Entity b : bodies) positions.push_back(fem::read_positions(w, b));
    }
    // The comparison is exact, with no tolerance: even a last-bit change in one coordinate makes
    // two snapshots differ.
    bool operator==(const WorldState&) const = default;
};

// Steps once and returns the text of the refusal. Another exception type escapes and fails the
// test. A step that succeeds records a failure but returns an empty string, so the caller carries
// on with its remaining checks.
std::string refusal(World& world) {
    try {
        world.step();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    ADD_FAILURE() << "the step was not refused";
    return {};
}

// Advances the world itself, not a copy, so a second call continues from where the first one
// stopped.
RowMatX3d control_after(World& world, Entity control, int steps) {
    for (int k = 0; k < steps; ++k) world.step();
    return fem::read_positions(world, control);
}

// The linear part is the identity, so the body is shifted without being turned or scaled.
void translate(World& world, Entity body, const Eigen::Vector3d& t) {
    fem::apply_affine_transform(world, body, Eigen::Matrix3d::Identity(), t);
}

// Each scene: the offending bodies (created before the control cube), what
// the refusal must say, and a move that makes the scene valid.
struct Scene {
    const char* what;
    // Runs twice per scene, once for the tested world and once for the reference, so it must
    // create its entities in the same order both times. The order of the returned list is what the
    // message builder indexes.
    std::function<std::vector<Entity>(World&)> build;
    // Gives fragments to search for, not the whole text, so a scene can leave out details such as
    // the number of the reported vertex.
    std::function<std::vector<std::string>(const std::vector<Entity>&)> says;
    Eigen::Vector3d fix;  // moves the last offending body
};

// Stops just before the vertex number, because several corners of a cube can be equally deep and
// these tests do not fix which one is named.
std::string plane_message_start(Entity body, Entity plane) {
    return "contact: body " + entity_to_string(body) + " starts at or behind contact plane " +
           entity_to_string(plane) + ": its surface vertex ";
}

TEST(ContactStartState, RefusedWhenTheSimulatorIsBuiltAndTheWorldStaysAsItWas) {
    const std::string plane_tail =
        " from the plane, not above its contact offset 0. Move the body clear of the plane before stepping.";
    const Scene scenes[] = {
        {"a cube starting inside a plane",
         [](World& w) {
             const Entity cube = add_cube(w);
             // The cube spans z from 0 to 1, so a plane at height 0.5 leaves its bottom corners at
             // signed distance 0 - 0.5 = -0.5, the value expected below.
             const Entity plane = contact::add_plane(w, Eigen::Vector3d(0, 0, 0.5), Eigen::Vector3d::UnitZ());
             return std::vector<Entity>{cube, plane};
         },
         [&](const std::vector<Entity>& e) {
             return std::vector<std::string>{plane_message_start(e[0], e[1]),
                                             "lies at signed distance -0.5" + plane_tail};
         },
         Eigen::Vector3d(0, 0, 1)},
        {"a cube starting exactly on a plane",
         [](World& w) {
             const Entity cube = add_cube(w);
             // The bottom face lies in the plane. Distance 0 is not above the offset 0, so bare
             // touching is refused like penetration.
             return std::vector<Entity>{cube, contact::add_plane(w, Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitZ())};
         },
         [&](const std::vector<Entity>& e) {
             return std::vector<std::string>{plane_message_start(e[0], e[1]), "lies at signed distance 0" + plane_tail};
         },
         Eigen::Vector3d(0, 0, 0.1)},
        {"a cube wholly behind a tilted plane, with a normal of length 2",
         [](World& w) {
             const Entity cube = add_cube(w);
             // The normal (1.2, 0, 1.6) has length 2 and unit direction (0.6, 0, 0.8). No vertex
             // is on the front side, so a test that looked merely for the surface crossing the
             // plane would miss this body.
             return std::vector<Entity>{cube,
                                        contact::add_plane(w, Eigen::Vector3d(0, 0, 2), Eigen::Vector3d(1.2, 0, 1.6))};
         },
         [&](const std::vector<Entity>& e) {
             // The distance is left out of the expected parts; this scene checks the named pair
             // and the ending of the message.
             return std::vector<std::string>{plane_message_start(e[0], e[1]), plane_tail};
         },
         Eigen::Vector3d(0, 0, 5)},
        {"two cubes passing through each other",
         [](World& w) {
             const Entity a = add_cube(w);
             // The shift is less than the cube's side along all three axes, leaving an overlap of
             // 0.6 by 0.7 by 0.55. The surfaces therefore cross without any faces lying in one
             // plane.
             return std::vector<Entity>{a, add_cube(w, Eigen::Vector3d(0.4, 0.3, 0.45))};
         },
         [](const std::vector<Entity>& e) {
             const std::string a = entity_to_string(e[0]), b = entity_to_string(e[1]);
             return std::vector<std::string>{"contact: the surfaces of " + a + " and " + b +
                                             " already intersect or touch (an edge of " + a + " meets a face of " + b +
                                             "). Separate the bodies before stepping."};
         },
         Eigen::Vector3d(0, 2, 0)},
        {"two cubes stacked face to face",
         [](World& w) {
             const Entity a = add_cube(w);
             // The top of the first cube and the bottom of the second share the plane z = 1.
             // Nothing penetrates, yet contact needs a positive gap, so touching has to be refused
             // too.
             return std::vector<Entity>{a, add_cube(w, Eigen::Vector3d(0, 0, 1))};
         },
         [](const std::vector<Entity>& e) {
             // Which edge and face get named is not checked here, since the shared plane offers
             // many touching pairs.
             return std::vector<std::string>{"contact: the surfaces of " + entity_to_string(e[0]) + " and " +
                                             entity_to_string(e[1]) + " already intersect or touch"};
         },
         Eigen::Vector3d(0, 0, 0.5)},
    };
    constexpr int steps = 3;
    for (const Scene& scene : scenes) {
        SCOPED_TRACE(scene.what);
        World world = make_world(step_config());
        const std::vector<Entity> made = scene.build(world);
        const Entity control = add_control(world);
        contact::enable(world, contact_config());
        // The control cube goes first so that its starting heights are positions[0], used in the
        // falling check at the end. The offending bodies follow, which makes the last one
        // bodies.back().
        std::vector<Entity> bodies{control};
        for (Entity e : made)
            if (world.registry.all_of<BodyTag>(e)) bodies.push_back(e);
        // Taken after contact is enabled, because enabling advances the structure stamp and would
        // otherwise show up as a difference.
        const WorldState before(world, bodies);

        const std::string message = refusal(world);
        for (const std::string& part : scene.says(made)) EXPECT_TRUE(contains(message, part)) << message;
        EXPECT_TRUE(WorldState(world, bodies) == before);
        // The refusal comes while the first step is building the simulator, and no partly built
        // one may stay attached to the world.
        EXPECT_EQ(world.simulator, nullptr);
        EXPECT_EQ(refusal(world), message);  // refused again, not half built

        // Moved clear, the world steps like one built clear from the start.
        const Entity moved = bodies.back();
        // In the plane scenes this is the cube, since the plane has no BodyTag and was filtered
        // out. In the two-cube scenes it is the second cube. The edit is still possible because
        // the refused step did not fix the world's structure.
        translate(world, moved, scene.fix);
        World reference = make_world(step_config());
        scene.build(reference);
        const Entity reference_control = add_control(reference);
        contact::enable(reference, contact_config());
        translate(reference, moved, scene.fix);  // the same entity: both worlds made theirs in one order
        const RowMatX3d expected = control_after(reference, reference_control, steps);
        const RowMatX3d got = control_after(world, control, steps);
        // Exact equality: two refused steps must leave no trace in the later solution, not even a
        // rounding difference.
        EXPECT_EQ(got, expected);
        // Guards the comparison above, which would also hold if both worlds stood still.
        EXPECT_LT(got.col(2).maxCoeff(), before.positions[0].col(2).maxCoeff() - 1e-3);  // it falls
    }
}

// Positions moved between steps (here written straight into the simulator's
// state, as a call that places bodies would) are checked at the next step.
TEST(ContactStartState, CheckedAgainAfterPositionsMoveBetweenSteps) {
    const auto build = [](World& world, Entity& cube, Entity& plane, Entity& control) {
        // The cube's bottom starts 0.5 above the plane, so the first step is accepted and builds
        // the simulator whose state is edited below.
        cube = add_cube(world, Eigen::Vector3d(0, 0, 0.5));
        plane = contact::add_plane(world, Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitZ());
        control = add_control(world);
        contact::enable(world, contact_config());
    };
    World world = make_world(step_config());
    World reference = make_world(step_config());
    Entity cube, plane, control, rcube, rplane, rcontrol;
    build(world, cube, plane, control);
    build(reference, rcube, rplane, rcontrol);
    world.step();
    reference.step();

    // The cast is to a reference, so a simulator of another type throws std::bad_cast here. It has
    // to follow the first step, since the world has no simulator before that.
    auto& sim = dynamic_cast<ImplicitSimulator&>(*world.simulator);
    BlockValues q = sim.state().block_values("fem_displacement");
    // A real copy is needed: q refers to the simulator's own values, so the edit below would
    // change a second view as well.
    const Eigen::MatrixXd kept = q;
    // The cube was created first, so its nodes fill rows 0 to 7. Lowering them by 1 takes its span
    // from about 0.5..1.5 to about -0.5..0.5.
    q.topRows(8).col(2).array() -= 1.0;  // the first cube's eight nodes, half below the plane
    const std::int32_t steps_before = sim.step_count();
    const std::string message = refusal(world);
    // Only the beginning is compared, since the step already taken has let the cube move and its
    // exact distance is not a round number.
    EXPECT_TRUE(starts_with(message, plane_message_start(cube, plane))) << message;
    EXPECT_EQ(sim.step_count(), steps_before);
    // The second refusal shows that a rejected placement is not remembered as checked.
    EXPECT_EQ(refusal(world), message);

    q = kept;  // back where the solve left it
    // Both worlds have then made three successful steps. The reference saw neither the edit nor
    // the refusals, so equality shows that the refused attempts did not disturb the state.
    const RowMatX3d got = control_after(world, control, 2);
    EXPECT_EQ(got, control_after(reference, rcontrol, 2));
}

// A world with particles: their points move at every step, yet a body placed
// anew between steps is still checked, and one left alone keeps stepping.
TEST(ContactStartState, CheckedAgainBesideParticles) {
    const auto build = [](World& world, Entity& cube, Entity& plane, Entity& control) {
        cube = add_cube(world, Eigen::Vector3d(0, 0, 0.5));
        plane = contact::add_plane(world, Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitZ());
        control = add_control(world);
        MpmConfig config;
        config.scheme = MpmScheme::Lite;
        // A single particle at x = 2, between the cube near x = 0 and the control near x = 5, is
        // enough to give the world points that move without touching either body.
        mpm::add_mpm_particles(world, Eigen::RowVector3d(2.0, 0.0, 0.5), MpmMaterial{}, config, 1e-4, 0.0);
        contact::enable(world, contact_config());
    };
    World world = make_world(step_config());
    World reference = make_world(step_config());
    Entity cube, plane, control, rcube, rplane, rcontrol;
    build(world, cube, plane, control);
    build(reference, rcube, rplane, rcontrol);
    // Several steps run first, so the check has to accept a body that was left alone while the
    // particle beside it moves.
    for (int k = 0; k < 3; ++k) {
        world.step();
        reference.step();
    }

    auto& sim = dynamic_cast<ImplicitSimulator&>(*world.simulator);
    BlockValues q = sim.state().block_values("fem_displacement");
    const Eigen::MatrixXd kept = q;
    q.topRows(8).col(2).array() -= 1.0;  // the first cube's eight nodes, half below the plane
    const std::int32_t steps_before = sim.step_count();
    const std::string message = refusal(world);
    EXPECT_TRUE(starts_with(message, plane_message_start(cube, plane))) << message;
    EXPECT_EQ(sim.step_count(), steps_before);

    q = kept;
    const RowMatX3d got = control_after(world, control, 2);
    EXPECT_EQ(got, control_after(reference, rcontrol, 2));
}

// Contact offsets count: surfaces closer than the sum of their offsets are
// refused even when their meshes do not meet.
TEST(ContactStartState, SurfacesWithinTheirOffsets) {
    using namespace contact::test;
    using contact::EdgeList;
    using contact::FaceList;
    const RowMatX3d A = unit_tet(Eigen::Vector3d(0, 0, 0));
    FaceList F;
    EdgeList E;
    // Both tetrahedra have the same connectivity, so the faces and edges found for A serve B as
    // well.
    tet_boundary(A, F, E);
    const struct {
        const char* what;
        // The two offsets add up to 0.1 + 0.1 = 0.2. A gap of 0.25 leaves 0.05 to spare; a gap of
        // 0.15 gives the clearance 0.15 - 0.2 = -0.05 quoted in the message.
        double gap;  // between A's top vertex and B's base plane
        bool refused;
    } cases[] = {{"apart by more than the offsets", 0.25, false}, {"within the offsets", 0.15, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The sideways shift of -0.2 puts A's top vertex beneath the inside of B's base, so the
        // nearest distance is the vertical gap itself and not a distance to an edge or corner.
        const RowMatX3d B = unit_tet(Eigen::Vector3d(-0.2, -0.2, 1.0 + c.gap));
        // The 12 is where B's values begin in the DOF vector: A's four vertices take three each.
        std::vector<ContactSurface> surfaces{node_surface(A, E, F, 0, 0.1), node_surface(B, E, F, 12, 0.1)};
        surfaces[0].owner = make_entity(7, 0);
        // Index 9 with version 1 prints as 1048585, which is 1 * 2^20 + 9, so the message shows
        // the whole handle and not just the index.
        surfaces[1].owner = make_entity(9, 1);
        auto term = make_term(surfaces, make_policy(2), {}, small_config(0.1, 10.0));
        const Eigen::VectorXd x = dofs_of({&A, &B});
        if (!c.refused) {
            EXPECT_NO_THROW(term->check_start_state(x));
            // Accepted positions are recorded as checked; the refused case below must leave that
            // record empty.
            EXPECT_EQ(term->checked_positions, term->positions);
            continue;
        }
        expect_throw<std::invalid_argument>(
            [&] { term->check_start_state(x); },
            "contact: the surfaces of Entity{7} and Entity{1048585} start closer than their contact offsets allow "
            "(clearance -0.05). Separate the bodies before stepping.");
        EXPECT_EQ(term->checked_positions.size(), 0);
    }
}

// Who may meet whom: pairs the contact policy keeps apart, and static
// surfaces against planes, are never refused.
TEST(ContactStartState, CrossingsAndPlanesOnlyBetweenSurfacesThatCollide) {
    using namespace contact::test;
    using contact::EdgeList;
    using contact::FaceList;
    FaceList F;
    EdgeList E;
    const RowMatX3d A = unit_tet(Eigen::Vector3d(0, 0, 0));
    const RowMatX3d B = unit_tet(Eigen::Vector3d(0.1, 0.1, 0.1));  // passes through A
    tet_boundary(A, F, E);
    // A and B as one surface of two pieces.
    RowMatX3d AB(8, 3);
    // A fills rows 0 to 3 and B rows 4 to 7, which is why the second copy of the faces and edges
    // is shifted by 4.
    AB << A, B;
    FaceList F2(2 * F.rows(), 3);
    F2 << F, F.array() + 4;
    EdgeList E2(2 * E.rows(), 2);
    E2 << E, E.array() + 4;
    const Entity ea = make_entity(3, 0), eb = make_entity(4, 0);
    // B's edges pierce A's slanted face; A's edges miss B.
    const std::string crossing = "contact: the surfaces of Entity{4} and Entity{3} already intersect or touch (an edge "
                                 "of Entity{4} meets a face of Entity{3}). Separate the bodies before stepping.";
    const std::string self = "contact: the surface of Entity{3} already intersects or touches itself (one of its "
                             "edges meets one of its faces). Untangle it before stepping.";
    // Pairs A, at DOF 0, with the given second surface. The owners are set here so that the
    // messages name Entity{3} for A and Entity{4} for the other, whether that is a moving body or
    // a wall.
    const auto two = [&](ContactSurface b) {
        std::vector<ContactSurface> s{node_surface(A, E, F, 0), std::move(b)};
        s[0].owner = ea;
        s[1].owner = eb;
        return s;
    };
    // Both pieces belong to one surface with one owner, so their crossing counts as self contact
    // and is governed by the self-contact setting.
    const auto one = [&] {
        std::vector<ContactSurface> s{node_surface(AB, E2, F2, 0)};
        s[0].owner = ea;
        return s;
    };
    const Eigen::Vector3d up = Eigen::Vector3d::UnitZ();
    // In the case with a plane beside a wall, the pair is barred so that the plane alone can cause
    // the refusal: it sits at z = 0.5 facing down, and A's top at z = 1 is 0.5 behind it. In the
    // last case the wall lies wholly behind a plane at z = 5 and is still accepted, because it
    // cannot move.
    const struct {
        const char* what;
        std::vector<ContactSurface> surfaces;
        contact::ContactPolicy policy;
        contact::Planes planes;
        std::string message;  // empty: accepted
    } cases[] = {
        {"two bodies passing through each other", two(node_surface(B, E, F, 12)), make_policy(2), {}, crossing},
        {"the same pair barred from contact", two(node_surface(B, E, F, 12)), make_policy(2, {}, {}, {{0, 1}}), {},
         ""},
        {"a body passing through a wall", two(wall_surface(B, F)), make_policy(2), {}, crossing},
        {"one surface of two crossing pieces", one(), make_policy(1), {}, self},
        {"the same without self contact", one(), make_policy(1, {}, {0}), {}, ""},
        {"a moving body behind a plane, beside a wall", two(wall_surface(B, F)), make_policy(2, {}, {}, {{0, 1}}),
         make_planes({{Eigen::Vector3d(0, 0, 0.5), -up}}), "contact: body Entity{3} starts at or behind"},
        {"only walls behind a plane", {wall_surface(A, F)}, make_policy(1),
         make_planes({{Eigen::Vector3d(0, 0, 5), up}}), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto term = make_term(c.surfaces, c.policy, c.planes, small_config(0.01, 10.0));
        // Holds both tetrahedra, 24 values, in every case; the wall surfaces have static vertices
        // and do not depend on it.
        const Eigen::VectorXd x = dofs_of({&A, &B});
        if (c.message.empty()) {
            EXPECT_NO_THROW(term->check_start_state(x));
            continue;
        }
        try {
            term->check_start_state(x);
            ADD_FAILURE() << "not refused";
        } catch (const std::invalid_argument& e) {
            // Compares the beginning only, since the plane case lists just the start of its
            // message.
            EXPECT_TRUE(starts_with(e.what(), c.message)) << e.what();
        }
    }
}

// A moving point must lie above the plane by more than its own offset.
TEST(ContactStartState, PlaneClearanceCountsTheOffset) {
    using namespace contact::test;
    const RowMatX3d P = (RowMatX3d(1, 3) << 0.0, 0.0, 0.0).finished();
    // Equality is refused as well: at height 0.1 the point is exactly its offset away, and it must
    // be farther than that.
    const struct {
        double height;
        bool refused;
    } cases[] = {{0.15, false}, {0.1, true}, {0.05, true}, {-0.3, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.height);
        // A lone point without edges or faces, so nothing but the plane check can refuse it.
        ContactSurface s = node_surface(P, contact::EdgeList(0, 2), contact::FaceList(0, 3), 0, 0.1);
        // Set by hand, as there are no triangles from which an area could be derived.
        s.vertex_area = Eigen::VectorXd::Ones(1);
        s.owner = make_entity(2, 0);
        // The plane is moved instead of the point: a plane at z = -0.15 leaves the origin 0.15
        // above it. The normal has length 2, so a distance that forgot to divide by it would read
        // 0.2 at height 0.1 and wrongly pass.
        contact::Planes planes = make_planes({{Eigen::Vector3d(0, 0, -c.height), Eigen::Vector3d(0, 0, 2)}});
        planes.entities = {make_entity(6, 0)};
        auto term = make_term({s}, make_policy(1), planes, small_config(0.01, 10.0));
        const Eigen::VectorXd x = Eigen::Vector3d::Zero();
        if (!c.refused) {
            EXPECT_NO_THROW(term->check_start_state(x));
            continue;
        }
        char distance[32];
        // Printed with six significant digits to match the text of the message; the signed
        // distance equals the height, negative when the point is behind the plane.
        std::snprintf(distance, sizeof distance, "%.6g", c.height);
        expect_throw<std::invalid_argument>(
            [&] { term->check_start_state(x); },
            std::string("contact: body Entity{2} starts at or behind contact plane Entity{6}: its surface vertex 0 "
                        "lies at signed distance ") +
                distance + " from the plane, not above its contact offset 0.1. Move the body clear of the plane "
                           "before stepping.");
    }
}

// Pins the boundary rules of the edge-face test. Segment ends and the triangle's edges and corners
// count as meeting, whereas a segment lying in the triangle's plane does not, even when it runs
// across the triangle.
TEST(ContactStartState, SegmentMeetsTriangle) {
    // The triangle covers x, y >= 0 with x + y <= 1 at z = 0. The point (0.8, 0.8) has the sum 1.6
    // and is therefore beside it.
    const Eigen::Vector3d a(0, 0, 0), b(1, 0, 0), c(0, 1, 0);
    const struct {
        const char* what;
        Eigen::Vector3d p, q;
        bool meets;
    } cases[] = {
        {"through the interior", {0.2, 0.2, -1}, {0.2, 0.2, 1}, true},
        {"ending on the interior", {0.2, 0.2, 0}, {0.2, 0.2, 1}, true},
        {"through an edge", {0.5, 0, -1}, {0.5, 0, 1}, true},
        {"through a corner", {0, 0, -1}, {0, 0, 1}, true},
        {"beside the triangle", {0.8, 0.8, -1}, {0.8, 0.8, 1}, false},
        {"short of the plane", {0.2, 0.2, 0.1}, {0.2, 0.2, 1}, false},
        {"in the plane", {-1, 0.2, 0}, {2, 0.2, 0}, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(contact::segment_meets_triangle(k.p, k.q, a, b, c), k.meets);
        // Swapping a and c flips the normal and swapping p and q reverses the segment, so the
        // answer must not depend on winding or direction.
        EXPECT_EQ(contact::segment_meets_triangle(k.q, k.p, c, b, a), k.meets);  // either orientation
    }
}

// An edge and a face of one side of a deformed cube, apart in that side's
// plane: their y coordinates differ in the last bits only, and the triple
// products then get tiny opposite signs from rounding alone.
TEST(ContactStartState, NearlyCoplanarEdgeAndFaceDoNotMeet) {
    // Hexadecimal literals fix the exact bits. All five values are about 0.045 and lie within four
    // units in the last place of one another; rounded decimals could lose the differences that
    // provoke the problem.
    const double y[5] = {0x1.70a3d70a3d708p-5, 0x1.70a3d70a3d70bp-5, 0x1.70a3d70a3d709p-5, 0x1.70a3d70a3d70cp-5,
                         0x1.70a3d70a3d70ap-5};
    const Eigen::Vector3d p(0.045, y[0], 0.094114), q(0.075, y[1], 0.094114);
    // The lowest corners of the face are at z = 0.124114 and the edge runs at z = 0.094114, so
    // they are 0.03 apart and cannot meet, whatever the signs of the rounded products say.
    const Eigen::Vector3d a(0.075, y[2], 0.124114), b(0.105, y[3], 0.124114), c(0.105, y[4], 0.154114);
    EXPECT_FALSE(contact::segment_meets_triangle(p, q, a, b, c));
    EXPECT_FALSE(contact::segment_meets_triangle(q, p, c, b, a));
    // Through the same face, well out of its plane, an edge does meet it.
    EXPECT_TRUE(contact::segment_meets_triangle(Eigen::Vector3d(0.09, 0.035, 0.13), Eigen::Vector3d(0.09, 0.055, 0.13),
                                                a, b, c));
}

}  // namespace
}  // namespace quoril::test
