/*
 * Checks the calls that set up contact in a world: planes, walls, pair and body exclusions,
 * friction and the contact settings. Valid calls must store their arguments and advance the
 * structure stamp by one, while refused calls must throw an exact message and leave the world as
 * it was. A small snapshot of entity count and stamp, taken before a call and compared after it,
 * carries most of these checks. Setup has to come before the first step, after which the same
 * calls are refused. Geometry that no module reads makes that first step fail.
 */
#include "contact/contact_world.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contact/contact_components.hpp"
#include "contact/contact_config.hpp"
#include "core/simulator_factory.hpp"
#include "fem/solid_api.hpp"
#include "world_side_test_support.hpp"

namespace quoril::test {
namespace {

using contact::BroadphaseKind;
using contact::Config;
using contact::ContactObserver;

// Compares false with every number, so a check written as mu < 0 would let it through. It appears
// among the bad inputs for that reason.
const double nan = std::numeric_limits<double>::quiet_NaN();

std::shared_ptr<ContactObserver> observer_ptr() { return std::make_shared<ContactObserver>(); }

// Everything an argument check must leave untouched.
struct Snapshot {
    std::size_t alive;
    std::uint64_t stamp;
    // The stamp complements the count: adding or removing a tag on an existing entity leaves the
    // count alone but advances the stamp.
    explicit Snapshot(const World& w) : alive(w.registry.alive()), stamp(structure_stamp(w.registry)) {}
    bool operator==(const Snapshot&) const = default;
};

// The corners of the unit square at z = 0, in order around it; there are four rows, so valid
// indices are 0 to 3.
contact::WallVertices quad_vertices() {
    contact::WallVertices V(4, 3);
    V << 0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0;
    return V;
}
// Splits the square along the diagonal from corner 0 to corner 2, with both triangles wound the
// same way.
contact::WallTriangles quad_triangles() {
    contact::WallTriangles F(2, 3);
    F << 0, 1, 2, 0, 2, 3;
    return F;
}

TEST(ContactConfig, DefaultsAndBroadphaseValues) {
    const Config c;
    EXPECT_EQ(c.dhat, 0.001);
    EXPECT_EQ(c.kappa, 1e5);
    EXPECT_EQ(c.epsv, 0.01);
    EXPECT_TRUE(c.project_positive_definite);
    EXPECT_TRUE(c.prune_ccd_by_rigid_motion);
    EXPECT_EQ(c.broadphase, BroadphaseKind::FlatQbvh);
    // The numeric values and the four-byte size are pinned along with the names, so reordering the
    // enumerators or changing their underlying type fails here.
    EXPECT_EQ(static_cast<std::int32_t>(BroadphaseKind::FlatQbvh), 0);
    EXPECT_EQ(static_cast<std::int32_t>(BroadphaseKind::TwoLevel), 1);
    EXPECT_EQ(static_cast<std::int32_t>(BroadphaseKind::AffineRelative), 2);
    static_assert(sizeof(BroadphaseKind) == 4);
}

TEST(AddPlane, StoresOriginNormalAndFrictionAsGiven) {
    World world = make_world(WorldConfig{});
    // Covers a unit normal, a very short one and one of length 13. Friction -0.0 is included
    // because it compares equal to zero and must pass the >= 0 check.
    const struct {
        Eigen::Vector3d normal;
        double mu;
    } cases[] = {{{0, 0, 1}, 0.0}, {{0, 0, -1e-3}, -0.0}, {{3, -4, 12}, 0.7}};
    for (const auto& c : cases) {
        // Taken afresh in each round, as the planes of earlier rounds stay in the world.
        const Snapshot before(world);
        const Eigen::Vector3d origin(1.5, -2, 0.25);
        const Entity p = contact::add_plane(world, origin, c.normal, c.mu);
        const ContactPlane& plane = world.registry.get<ContactPlane>(p);
        EXPECT_EQ(plane.origin, origin);
        EXPECT_EQ(plane.normal, c.normal);  // not normalised
        EXPECT_EQ(plane.friction_mu, c.mu);
        EXPECT_EQ(world.registry.alive(), before.alive + 1);
        // Creating the entity and attaching the plane count as one structural change, not two.
        EXPECT_EQ(structure_stamp(world.registry), before.stamp + 1);  // through entity creation
    }
}

TEST(AddPlaneAndWall, RefuseNegativeOrNanFrictionBeforeCreatingAnything) {
    World world = make_world(WorldConfig{});
    // -1e-12 shows that there is no tolerance below zero, and NaN that the check accepts mu >= 0
    // instead of rejecting mu < 0.
    for (double mu : {-1e-12, -1.0, nan}) {
        SCOPED_TRACE(mu);
        const Snapshot before(world);
        expect_throw<std::invalid_argument>(
            [&] { contact::add_plane(world, Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitZ(), mu); },
            "contact::add_plane: friction_mu must be >= 0");
        expect_throw<std::invalid_argument>(
            [&] { contact::add_wall(world, "w", quad_vertices(), quad_triangles(), mu); },
            "contact::add_wall: friction_mu must be >= 0");
        // The entity count would reveal a plane or wall that was created before its friction was
        // checked.
        EXPECT_TRUE(Snapshot(world) == before);
        EXPECT_FALSE(world.registry.any_of_type<ContactPlane>());
        EXPECT_FALSE(world.registry.any_of_type<ContactWall>());
    }
}

// Values that cannot give a finite, well-posed contact energy are refused at
// the call, before anything changes, and the world then steps as if the call
// had never been made.
TEST(ContactInput, NonFiniteAndOutOfRangeValuesAreRefusedAndTheWorldStillSteps) {
    const double inf = std::numeric_limits<double>::infinity();
    // Starts from the defaults and changes one field through a member pointer, so each enable case
    // has a single bad value and its message can have one cause.
    const auto with = [](double Config::*field, double v) {
        Config c;
        c.*field = v;
        return c;
    };
    contact::WallVertices nan_row = quad_vertices();
    nan_row(2, 1) = nan;
    contact::WallVertices inf_row = quad_vertices();
    inf_row(0, 2) = -inf;
    // Triangles without area, under the falling cube: a third corner on the
    // diagonal, a repeated corner, and one 1e-14 of its length off the line.
    contact::WallVertices on_diagonal(5, 3);
    // A square from -1 to 1 with a fifth vertex at (0.25, 0.25), exactly on the diagonal between
    // corners 0 and 2.
    on_diagonal << -1, -1, 0, 1, -1, 0, 1, 1, 0, -1, 1, 0, 0.25, 0.25, 0;
    contact::WallTriangles with_flat(3, 3), repeated(3, 3);
    // The first two triangles are sound and the third is flat, so the message must name triangle
    // 2: the check has to go through the whole list and report the right index.
    with_flat << 0, 1, 2, 0, 2, 3, 0, 4, 2;
    repeated << 0, 1, 2, 0, 2, 3, 4, 2, 2;
    contact::WallVertices sliver = on_diagonal;
    // Moves the fifth vertex barely off the diagonal. The cross product is then no longer exactly
    // zero, so the area has to be judged relative to the triangle's size.
    sliver(4, 0) += 1e-14;
    const std::string zero_area = "contact::add_wall: triangle 2 of F has zero area (its corners are collinear or "
                                  "repeated)";
    const Eigen::Vector3d z = Eigen::Vector3d::UnitZ(), o = Eigen::Vector3d::Zero();
    // The limits in the messages follow from double precision. dhat^4 must stay a normal number:
    // 1.221e-77^4 is about 2.2e-308 and 1.158e77^4 about 1.8e308. The energy scale kappa * dhat^4
    // is capped near 1.34e154, the square root of the largest double: with kappa 1e5 that gives
    // dhat below 1.914e37. So dhat 1e77 passes the first limit, as 1e308 is finite, and fails the
    // second.
    const struct {
        const char* what;
        // Receives the cube as well as the world; the friction cases at the end of the table are
        // the ones that use it.
        std::function<void(World&, Entity)> call;
        // The message also reveals the order of the checks. Infinite friction passes >= 0 and is
        // refused as not finite, while NaN already fails >= 0 and gets that message. Likewise the
        // normals 1e-200 and 1e200 are finite, but their squares become 0 and infinity.
        std::string message;
    } cases[] = {
        {"enable dhat 0", [&](World& w, Entity) { contact::enable(w, with(&Config::dhat, 0.0)); },
         "contact::enable: config.dhat must be finite and > 0"},
        {"enable dhat -1", [&](World& w, Entity) { contact::enable(w, with(&Config::dhat, -1.0)); },
         "contact::enable: config.dhat must be finite and > 0"},
        {"enable dhat NaN", [&](World& w, Entity) { contact::enable(w, with(&Config::dhat, nan)); },
         "contact::enable: config.dhat must be finite and > 0"},
        {"enable dhat inf", [&](World& w, Entity) { contact::enable(w, with(&Config::dhat, inf)); },
         "contact::enable: config.dhat must be finite and > 0"},
        {"enable kappa 0", [&](World& w, Entity) { contact::enable(w, with(&Config::kappa, 0.0)); },
         "contact::enable: config.kappa must be finite and > 0"},
        {"enable kappa NaN", [&](World& w, Entity) { contact::enable(w, with(&Config::kappa, nan)); },
         "contact::enable: config.kappa must be finite and > 0"},
        {"enable kappa inf", [&](World& w, Entity) { contact::enable(w, with(&Config::kappa, inf)); },
         "contact::enable: config.kappa must be finite and > 0"},
        {"enable dhat 5e-324", [&](World& w, Entity) { contact::enable(w, with(&Config::dhat, 5e-324)); },
         "contact::enable: config.dhat 5e-324 gives a barrier scale dhat^4 = 0 that underflows or overflows (dhat "
         "must lie in [1.221e-77, 1.158e+77] m)"},
        {"enable dhat 1e80", [&](World& w, Entity) { contact::enable(w, with(&Config::dhat, 1e80)); },
         "contact::enable: config.dhat 1e+80 gives a barrier scale dhat^4 = inf that underflows or overflows (dhat "
         "must lie in [1.221e-77, 1.158e+77] m)"},
        // Inside the dhat range, but the barrier energy kappa dhat^4 overflows.
        {"enable dhat 1e77", [&](World& w, Entity) { contact::enable(w, with(&Config::dhat, 1e77)); },
         "contact::enable: config.dhat 1e+77 with kappa 100000 gives a barrier energy scale kappa * dhat^4 = inf that "
         "overflows the energy (dhat must stay below 1.914e+37 m for this kappa)"},
        {"enable kappa 1e300", [&](World& w, Entity) { contact::enable(w, with(&Config::kappa, 1e300)); },
         "contact::enable: config.kappa 1e+300 gives barrier forces that overflow the energy (kappa must stay below "
         "1.341e+154)"},
        {"enable epsv 0", [&](World& w, Entity) { contact::enable(w, with(&Config::epsv, 0.0)); },
         "contact::enable: config.epsv must be finite and > 0"},
        {"enable epsv -1e-3", [&](World& w, Entity) { contact::enable(w, with(&Config::epsv, -1e-3)); },
         "contact::enable: config.epsv must be finite and > 0"},
        {"enable epsv NaN", [&](World& w, Entity) { contact::enable(w, with(&Config::epsv, nan)); },
         "contact::enable: config.epsv must be finite and > 0"},
        {"enable epsv inf", [&](World& w, Entity) { contact::enable(w, with(&Config::epsv, inf)); },
         "contact::enable: config.epsv must be finite and > 0"},
        {"add_plane origin NaN", [&](World& w, Entity) { contact::add_plane(w, Eigen::Vector3d(0, nan, 0), z); },
         "contact::add_plane: origin must be finite"},
        {"add_plane origin inf", [&](World& w, Entity) { contact::add_plane(w, Eigen::Vector3d(inf, 0, 0), z); },
         "contact::add_plane: origin must be finite"},
        {"add_plane normal NaN", [&](World& w, Entity) { contact::add_plane(w, o, Eigen::Vector3d(0, 0, nan)); },
         "contact::add_plane: normal must be finite"},
        {"add_plane normal inf", [&](World& w, Entity) { contact::add_plane(w, o, Eigen::Vector3d(0, -inf, 1)); },
         "contact::add_plane: normal must be finite"},
        {"add_plane normal zero", [&](World& w, Entity) { contact::add_plane(w, o, Eigen::Vector3d::Zero()); },
         "contact::add_plane: normal must have a non-zero, finite length"},
        {"add_plane normal whose squared length underflows",
         [&](World& w, Entity) { contact::add_plane(w, o, Eigen::Vector3d(0, 0, 1e-200)); },
         "contact::add_plane: normal must have a non-zero, finite length"},
        {"add_plane normal whose squared length overflows",
         [&](World& w, Entity) { contact::add_plane(w, o, Eigen::Vector3d(1e200, 0, 1e200)); },
         "contact::add_plane: normal must have a non-zero, finite length"},
        {"add_plane friction inf", [&](World& w, Entity) { contact::add_plane(w, o, z, inf); },
         "contact::add_plane: friction_mu must be finite"},
        {"add_plane friction NaN", [&](World& w, Entity) { contact::add_plane(w, o, z, nan); },
         "contact::add_plane: friction_mu must be >= 0"},
        {"add_wall V NaN", [&](World& w, Entity) { contact::add_wall(w, "w", nan_row, quad_triangles()); },
         "contact::add_wall: V must be finite (row 2)"},
        {"add_wall V -inf", [&](World& w, Entity) { contact::add_wall(w, "w", inf_row, quad_triangles()); },
         "contact::add_wall: V must be finite (row 0)"},
        {"add_wall friction inf",
         [&](World& w, Entity) { contact::add_wall(w, "w", quad_vertices(), quad_triangles(), inf); },
         "contact::add_wall: friction_mu must be finite"},
        {"add_wall collinear corners", [&](World& w, Entity) { contact::add_wall(w, "w", on_diagonal, with_flat); },
         zero_area},
        {"add_wall repeated corner", [&](World& w, Entity) { contact::add_wall(w, "w", on_diagonal, repeated); },
         zero_area},
        {"add_wall sliver", [&](World& w, Entity) { contact::add_wall(w, "w", sliver, with_flat); }, zero_area},
        {"set_body_friction inf", [&](World& w, Entity b) { contact::set_body_friction(w, b, inf); },
         "contact::set_body_friction: friction_mu must be finite"},
        {"set_body_friction -1", [&](World& w, Entity b) { contact::set_body_friction(w, b, -1.0); },
         "contact::set_body_friction: friction_mu must be >= 0"},
    };
    // A cube falling towards a distant floor; a control world gets no bad call.
    WorldConfig wc;
    wc.timestep = 0.01;
    Config settings;
    settings.dhat = 0.01;
    settings.kappa = 1e4;
    // Gives the cube friction 0.3, the plane 0.2 and contact its own settings, none of them
    // defaults, so that a refused call which overwrote one of them would be noticed.
    const auto scene = [&](World& w) {
        const Entity cube = add_cube(w, Eigen::Vector3d(0, 0, 1), 0.3);
        contact::add_plane(w, o, z, 0.2);
        contact::enable(w, settings);
        return cube;
    };
    constexpr int steps = 3;
    // This run supplies the expected positions for the whole table, since the scene is the same in
    // all cases.
    World control = make_world(wc);
    const Entity control_cube = scene(control);
    const RowMatX3d start = fem::read_positions(control, control_cube);
    for (int k = 0; k < steps; ++k) control.step();
    const RowMatX3d expected = fem::read_positions(control, control_cube);
    // Asserts that the cube really falls. Were it at rest, the position comparisons below would
    // prove nothing, so the test stops here instead of going on.
    ASSERT_LT(expected.col(2).maxCoeff(), start.col(2).maxCoeff() - 1e-3);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new world per case keeps the effects of one bad call from hiding in or spoiling the
        // next.
        World world = make_world(wc);
        const Entity cube = scene(world);
        const Snapshot before(world);
        expect_throw<std::invalid_argument>([&] { c.call(world, cube); }, c.message);
        EXPECT_TRUE(Snapshot(world) == before);
        // The snapshot does not look at stored values, so the settings are compared separately. A
        // refused enable must keep the earlier ones, not fall back to defaults.
        EXPECT_EQ(world.registry.ctx().get<Config>().dhat, settings.dhat);
        EXPECT_EQ(world.registry.ctx().get<Config>().kappa, settings.kappa);
        EXPECT_EQ(world.registry.ctx().get<Config>().epsv, settings.epsv);
        EXPECT_EQ(world.registry.get<FrictionCoefficient>(cube).value, 0.3);
        // The storage exists because the scene added a plane, so the pointer can be used directly.
        // Exactly that one plane may be left.
        EXPECT_EQ(world.registry.find_storage<ContactPlane>()->size(), 1u);
        EXPECT_FALSE(world.registry.any_of_type<ContactWall>());
        for (int k = 0; k < steps; ++k) world.step();
        // Exact equality with the control run, which made the same calls except for the refused
        // one.
        EXPECT_EQ(fem::read_positions(world, cube), expected);
    }
}

TEST(AddWall, StoresMeshNameAndFrictionOnTheWallEntity) {
    World world = make_world(WorldConfig{});
    const Snapshot before(world);
    const Entity w = contact::add_wall(world, "floor", quad_vertices(), quad_triangles(), 0.3);
    const ContactWall& wall = world.registry.get<ContactWall>(w);
    EXPECT_EQ(wall.name, "floor");
    // The stored matrix is converted to a plain Eigen type first, so that the comparison does not
    // depend on the type the component uses.
    EXPECT_EQ(Eigen::MatrixXd(wall.V), quad_vertices());
    EXPECT_EQ(contact::WallTriangles(wall.F), quad_triangles());
    // A wall keeps its friction in the same component as a body, unlike a plane, which holds the
    // value inside ContactPlane.
    EXPECT_EQ(world.registry.get<FrictionCoefficient>(w).value, 0.3);
    EXPECT_FALSE(world.registry.all_of<BodyTag>(w));  // a wall is not a body
    // One advance for the whole call, although it attaches both a mesh and a friction component.
    EXPECT_EQ(structure_stamp(world.registry), before.stamp + 1);

    // Zero friction (also negative zero) is fine.
    const Entity frictionless = contact::add_wall(world, "", quad_vertices(), quad_triangles(), -0.0);
    // -0.0 == 0.0 holds in floating point, so this accepts either sign of zero.
    EXPECT_EQ(world.registry.get<FrictionCoefficient>(frictionless).value, 0.0);
}

TEST(AddWall, RefusesMeshesItsConsumersCannotRead) {
    // The half-open range is built from the number of rows of V: with four vertices, index 3 is
    // the last valid one.
    const std::string bad_index = "contact::add_wall: every entry of F must index a row of V, in [0, 4)";
    contact::WallTriangles negative = quad_triangles();
    // The bad entry is in the last position of the last triangle, so a check that stops early
    // would miss it.
    negative(1, 2) = -1;
    contact::WallTriangles past_end = quad_triangles();
    // Index 4 equals the number of vertices, the first value past the end, and catches a
    // comparison that is off by one.
    past_end(0, 1) = 4;
    // The matrix types have a dynamic number of columns, so a wrong shape compiles and has to be
    // caught when the call is made. With an empty V even index 0 is out of range, hence the bound
    // [0, 0) in the last case.
    const struct {
        const char* what;
        contact::WallVertices V;
        contact::WallTriangles F;
        std::string message;
    } cases[] = {
        {"V with two columns", quad_vertices().leftCols(2), quad_triangles(),
         "contact::add_wall: V must have shape (N, 3)"},
        {"F with four columns", quad_vertices(), contact::WallTriangles::Zero(2, 4),
         "contact::add_wall: F must have shape (M, 3)"},
        {"negative index", quad_vertices(), negative, bad_index},
        {"index N", quad_vertices(), past_end, bad_index},
        // Contact off: enabling it later would be refused for good, and MPM
        // wall no-slip reads only triangles.
        {"no triangles", quad_vertices(), contact::WallTriangles(0, 3),
         "contact::add_wall: a wall without triangles has no area for contact; give it triangles"},
        {"triangles over no vertex", contact::WallVertices(0, 3), contact::WallTriangles::Zero(1, 3),
         "contact::add_wall: every entry of F must index a row of V, in [0, 0)"},
    };
    World world = make_world(WorldConfig{});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Snapshot before(world);
        expect_throw<std::invalid_argument>([&] { contact::add_wall(world, "w", c.V, c.F, 0.1); }, c.message);
        EXPECT_TRUE(Snapshot(world) == before);
    }
    // A thin triangle is still a triangle: a height of 1e-9 of its length.
    contact::WallVertices thin(3, 3);
    // The height is 1e-9 for a base of length 1, far more than the 1e-14 sliver that is refused
    // above. Together the two cases bracket the limit for a flat triangle.
    thin << 0, 0, 0, 1, 0, 0, 0.5, 1e-9, 0;
    contact::WallTriangles one(1, 3);
    one << 0, 1, 2;
    EXPECT_NO_THROW(contact::add_wall(world, "thin", thin, one));
}

TEST(ExcludeBodyPair, MakesAnEntityOwnedByBodyA) {
    World world = make_world(WorldConfig{});
    const Entity a = add_cube(world);
    const Entity b = add_cube(world, Eigen::Vector3d(2, 0, 0));
    const Snapshot before(world);
    contact::exclude_body_pair(world, a, b);
    // The reversed pair is stored as it was given, without a search for an equal one, so the count
    // and the stamp below both rise by two.
    contact::exclude_body_pair(world, b, a);  // a further entity; the policy merges them
    EXPECT_EQ(world.registry.alive(), before.alive + 2);
    EXPECT_EQ(structure_stamp(world.registry), before.stamp + 2);

    std::vector<std::pair<Entity, Entity>> pairs;
    world.registry.each<ExcludedBodyPairs, ParentBody>(
        [&](Entity, const ExcludedBodyPairs& p, const ParentBody& parent) {
            // The pair belongs to its first body: the parent link has to name body_a, also for the
            // reversed pair, where that is b.
            EXPECT_EQ(parent.body, p.body_a);
            pairs.emplace_back(p.body_a, p.body_b);
        });
    ASSERT_EQ(pairs.size(), 2u);
    // The order reflects how the registry walks its storage; code that reads the pairs should not
    // take it for the order of the calls.
    EXPECT_EQ(pairs[0], std::make_pair(b, a));  // most recent first
    EXPECT_EQ(pairs[1], std::make_pair(a, b));
}

TEST(ExcludeBodyPair, ChecksBodyABodyBThenDistinctness) {
    World world = make_world(WorldConfig{});
    const Entity a = add_cube(world);
    const Entity plane = contact::add_plane(world, Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitZ());
    const Entity wall = contact::add_wall(world, "w", quad_vertices(), quad_triangles());
    // Created and then destroyed, which leaves a handle that was once valid. It must be reported
    // as not belonging to the world, a different message from that for a living entity that is no
    // body.
    const Entity gone = add_cube(world);
    world.registry.destroy(gone);
    const std::string same =
        "contact::exclude_body_pair: body_a and body_b are the same body. A pair bars contact between two bodies; use "
        "contact::set_self_contact to stop a body colliding with itself.";
    // Cases with two bad arguments pin the order of the checks. For (gone, plane) the message
    // names gone, and for (plane, gone) it names plane, so body_a is checked before body_b.
    const struct {
        Entity a, b;
        std::string message;
        // Separates the two kinds of error: the same valid body given twice is an invalid
        // argument, while an entity that is no body of this world gives a runtime error.
        bool invalid_argument;
    } cases[] = {
        {a, a, same, true},
        {a, plane, entity_to_string(plane) + " has no BodyTag", false},
        {wall, a, entity_to_string(wall) + " has no BodyTag", false},
        {gone, plane, entity_to_string(gone) + " is not an entity of this world", false},
        {plane, gone, entity_to_string(plane) + " has no BodyTag", false},
        {a, gone, entity_to_string(gone) + " is not an entity of this world", false},
        {null_entity, a, entity_to_string(null_entity) + " is not an entity of this world", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const Snapshot before(world);
        const auto call = [&] { contact::exclude_body_pair(world, c.a, c.b); };
        if (c.invalid_argument) {
            expect_throw<std::invalid_argument>(call, c.message);
        } else {
            expect_throw<std::runtime_error>(call, c.message);
        }
        EXPECT_TRUE(Snapshot(world) == before);
    }
    // No refused call may have left a pair behind.
    EXPECT_FALSE(world.registry.any_of_type<ExcludedBodyPairs>());
}

TEST(SetSelfContact, TogglesTheTagAndAlwaysAdvancesTheStamp) {
    World world = make_world(WorldConfig{});
    const Entity body = add_cube(world);
    // The registry has no storage for a tag type until it is first needed, so a null result is
    // counted as zero tags.
    const auto tags = [&] { return world.registry.find_storage<NoSelfContact>() == nullptr
                                       ? std::size_t{0}
                                       : world.registry.find_storage<NoSelfContact>()->size(); };
    // The sequence covers each change of state and each repetition: enabling without a tag,
    // disabling twice, then enabling twice. Repeats must neither add a second tag nor fail on a
    // missing one.
    const struct {
        bool enabled;
        bool tagged_after;
    } calls[] = {{true, false}, {false, true}, {false, true}, {true, false}, {true, false}};
    for (const auto& c : calls) {
        const std::uint64_t stamp = structure_stamp(world.registry);
        contact::set_self_contact(world, body, c.enabled);
        EXPECT_EQ(world.registry.all_of<NoSelfContact>(body), c.tagged_after);
        EXPECT_EQ(tags(), c.tagged_after ? 1u : 0u);
        // The stamp rises even when the tag was already as requested, so a caller cannot tell from
        // the stamp whether the setting really changed.
        EXPECT_EQ(structure_stamp(world.registry), stamp + 1);
    }
}

TEST(ExcludeBodyFromContact, TagsOnceAndAdvancesTheStamp) {
    World world = make_world(WorldConfig{});
    const Entity body = add_cube(world);
    // The second round repeats the call on a body that is already tagged: it must be accepted,
    // keep a single tag and still advance the stamp.
    for (int k = 0; k < 2; ++k) {
        const std::uint64_t stamp = structure_stamp(world.registry);
        contact::exclude_body_from_contact(world, body);
        EXPECT_TRUE(world.registry.all_of<ContactExcluded>(body));
        EXPECT_EQ(world.registry.find_storage<ContactExcluded>()->size(), 1u);
        EXPECT_EQ(structure_stamp(world.registry), stamp + 1);
    }
}

TEST(SetBodyFriction, ReplacesOrAddsTheCoefficient) {
    World world = make_world(WorldConfig{});
    const Entity body = add_cube(world, Eigen::Vector3d::Zero(), 0.2);
    // Built by hand because add_cube gives its body a coefficient. This entity has the body tag
    // alone, so setting friction has to add the component instead of replacing it.
    const Entity bare = world.registry.create();  // a body without a coefficient
    world.registry.emplace<BodyTag>(bare);
    // The first cube appears twice, so its 0.9 must in turn be replaced, by -0.0, which is
    // accepted as zero.
    for (const auto& [e, mu] : {std::pair{body, 0.9}, std::pair{bare, 0.4}, std::pair{body, -0.0}}) {
        const std::uint64_t stamp = structure_stamp(world.registry);
        contact::set_body_friction(world, e, mu);
        EXPECT_EQ(world.registry.get<FrictionCoefficient>(e).value, mu);
        EXPECT_EQ(structure_stamp(world.registry), stamp + 1);
    }
}

TEST(SetBodyFriction, ChecksTheBodyThenTheCoefficient) {
    World world = make_world(WorldConfig{});
    const Entity body = add_cube(world, Eigen::Vector3d::Zero(), 0.2);
    const Entity plane = contact::add_plane(world, Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitZ());
    for (double mu : {-1e-12, nan}) {
        const Snapshot before(world);
        expect_throw<std::invalid_argument>([&] { contact::set_body_friction(world, body, mu); },
                                            "contact::set_body_friction: friction_mu must be >= 0");
        // Both the entity and the coefficient are wrong here, and the complaint is about the
        // entity, so the body is checked first.
        expect_throw<std::runtime_error>([&] { contact::set_body_friction(world, plane, mu); },
                                         entity_to_string(plane) + " has no BodyTag");
        EXPECT_TRUE(Snapshot(world) == before);
        // The cube keeps its initial 0.2, which the snapshot would not show since it holds no
        // component values.
        EXPECT_EQ(world.registry.get<FrictionCoefficient>(body).value, 0.2);
    }
}

TEST(BodyOperations, RefuseNonBodiesAndLeaveTheWorldUnchanged) {
    World world = make_world(WorldConfig{});
    const Entity plane = contact::add_plane(world, Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitZ());
    const Entity wall = contact::add_wall(world, "w", quad_vertices(), quad_triangles());
    const Entity gone = add_cube(world);
    world.registry.destroy(gone);
    // Self contact appears with both values because they take different routes: false would add a
    // tag, while true has none to remove. Even the call with nothing to do must first check that
    // the entity is a body.
    const std::vector<std::function<void(Entity)>> ops = {
        [&](Entity e) { contact::set_self_contact(world, e, false); },
        [&](Entity e) { contact::set_self_contact(world, e, true); },
        [&](Entity e) { contact::exclude_body_from_contact(world, e); },
        [&](Entity e) { contact::set_body_friction(world, e, 0.5); },
    };
    for (const auto& op : ops) {
        // The plane and the wall are alive but not bodies, while the destroyed cube is no longer
        // in the world; the two situations have different messages.
        for (const auto& [e, message] : {std::pair{plane, entity_to_string(plane) + " has no BodyTag"},
                                         std::pair{wall, entity_to_string(wall) + " has no BodyTag"},
                                         std::pair{gone, entity_to_string(gone) + " is not an entity of this world"}}) {
            const Snapshot before(world);
            expect_throw<std::runtime_error>([&] { op(e); }, message);
            EXPECT_TRUE(Snapshot(world) == before);
        }
    }
    EXPECT_FALSE(world.registry.any_of_type<NoSelfContact>());
    EXPECT_FALSE(world.registry.any_of_type<ContactExcluded>());
    EXPECT_FALSE(world.registry.all_of<FrictionCoefficient>(plane));
    // The wall does have a friction component, so a missing body check would have changed it to
    // 0.5. It must still hold the default 0.
    EXPECT_EQ(world.registry.get<FrictionCoefficient>(wall).value, 0.0);
}

TEST(Enable, StoresCopiesAndReplacesEarlierSettings) {
    World world = make_world(WorldConfig{});
    EXPECT_FALSE(contact_enabled(world.registry));

    Config first;
    first.dhat = 0.005;
    // Differs from the default FlatQbvh, so the second enable below can show that this field is
    // reset too.
    first.broadphase = BroadphaseKind::TwoLevel;
    const auto obs = observer_ptr();
    std::uint64_t stamp = structure_stamp(world.registry);
    contact::enable(world, first, obs);
    first.dhat = 1.0;  // the world keeps its own copy
    EXPECT_TRUE(contact_enabled(world.registry));
    EXPECT_EQ(world.registry.ctx().get<Config>().dhat, 0.005);
    EXPECT_EQ(world.registry.ctx().get<Config>().broadphase, BroadphaseKind::TwoLevel);
    // The same pointer, not a copy of the observer: the caller keeps a handle on the object that
    // the world holds.
    EXPECT_EQ(world.registry.ctx().get<std::shared_ptr<ContactObserver>>(), obs);
    EXPECT_EQ(structure_stamp(world.registry), stamp + 1);

    // A second call without observer replaces both and empties the observer.
    stamp = structure_stamp(world.registry);
    // Without arguments the call means default settings and no observer; nothing is merged with
    // the earlier call.
    contact::enable(world);
    EXPECT_TRUE(contact_enabled(world.registry));
    EXPECT_EQ(world.registry.ctx().get<Config>().dhat, 0.001);
    EXPECT_EQ(world.registry.ctx().get<Config>().broadphase, BroadphaseKind::FlatQbvh);
    EXPECT_EQ(world.registry.ctx().get<std::shared_ptr<ContactObserver>>(), nullptr);
    // The local variable is then the sole owner. A count of 2 would mean that the world still kept
    // the observer somewhere.
    EXPECT_EQ(obs.use_count(), 1);  // the world let go of it
    EXPECT_EQ(structure_stamp(world.registry), stamp + 1);
}

// After the first step every operation is a structural edit, refused at the
// call with the world left as it was and still stepping.
TEST(ContactOperations, AfterTheFirstStepAreRefusedAtTheCall) {
    // The common ending of the messages; the name of the refused call is put in front of it for
    // each case.
    const std::string fixed =
        ": the world's structure is fixed after its first step. The DOF layout, terms, and per-body slices are "
        "baked then; build the world's structure before stepping it";
    const struct {
        const char* what;
        const char* scope;
        // Takes both cubes since excluding a pair needs two bodies; the other edits leave out what
        // they do not need.
        std::function<void(World&, Entity, Entity)> edit;
    } cases[] = {
        {"add_plane", "contact::add_plane", [](World& w, Entity, Entity) { contact::add_plane(w, Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitZ()); }},
        {"add_wall", "contact::add_wall", [](World& w, Entity, Entity) { contact::add_wall(w, "w", quad_vertices(), quad_triangles()); }},
        {"exclude_body_pair", "contact::exclude_body_pair", [](World& w, Entity a, Entity b) { contact::exclude_body_pair(w, a, b); }},
        {"set_self_contact(true), no tag to remove", "contact::set_self_contact", [](World& w, Entity a, Entity) { contact::set_self_contact(w, a, true); }},
        {"set_self_contact(false)", "contact::set_self_contact", [](World& w, Entity a, Entity) { contact::set_self_contact(w, a, false); }},
        {"exclude_body_from_contact", "contact::exclude_body_from_contact", [](World& w, Entity a, Entity) { contact::exclude_body_from_contact(w, a); }},
        {"set_body_friction", "contact::set_body_friction", [](World& w, Entity a, Entity) { contact::set_body_friction(w, a, 0.0); }},
        {"enable", "contact::enable", [](World& w, Entity, Entity) { contact::enable(w); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        World world = make_world(WorldConfig{});
        const Entity a = add_cube(world);
        const Entity b = add_cube(world, Eigen::Vector3d(3, 0, 0));
        // This step builds the simulator and thereby fixes the structure. Contact was not enabled,
        // so the enable case below would be a real change and not a repeat.
        world.step();
        const std::uint64_t stamp = structure_stamp(world.registry);
        const std::size_t alive = world.registry.alive();
        // The self-contact call with no tag to remove is refused as well, so the rule depends on
        // the call and not on whether it would change something.
        expect_throw<std::runtime_error>([&] { c.edit(world, a, b); }, std::string(c.scope) + fixed);
        EXPECT_EQ(structure_stamp(world.registry), stamp);
        EXPECT_EQ(world.registry.alive(), alive);
        // Shows that the refused enable did not switch contact on, and the two lines below that no
        // tag was attached before the refusal.
        EXPECT_FALSE(world.registry.ctx().contains<ContactEnabled>());
        EXPECT_FALSE(world.registry.all_of<NoSelfContact>(a));
        EXPECT_FALSE(world.registry.all_of<ContactExcluded>(a));
        // The world must still be usable: an exception from this second step would fail the test.
        world.step();
    }
}

TEST(ContactGeometry, WithoutEnableFailsTheFirstStep) {
    const std::string nothing_consumes =
        "World::step: the world has contact geometry (contact::add_wall / contact::add_plane) with nothing to consume "
        "it: contact::enable was not called (and no MPM wall no-slip reads the walls).";
    // A plane and a wall are tried separately, because either one on its own must trigger the
    // error.
    for (bool wall : {false, true}) {
        World world = make_world(WorldConfig{});
        add_cube(world);
        if (wall) {
            contact::add_wall(world, "w", quad_vertices(), quad_triangles());
        } else {
            contact::add_plane(world, Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitZ());
        }
        // The failed step does not fix the structure, which is why enabling contact is still
        // accepted right after it.
        expect_throw<std::runtime_error>([&] { world.step(); }, nothing_consumes);
        // Enabling contact hands the geometry to the contact modules.
        contact::enable(world);
        // Looks at the list of modules instead of stepping: the default cube stands on z = 0,
        // where the plane lies, so a step with contact on would be refused for touching it.
        EXPECT_EQ(default_module_specs(world.registry).front().name, "contact");
    }
}

}  // namespace
}  // namespace quoril::test
