/*
 * Checks how a pressure cavity is created, gathered and resolved into signed triangles, without
 * taking a simulation step. The first tests work on a World: a cavity entity holds faces, pressure
 * and volume, gathering copies them into a CavityBake, and later pressure changes and measured
 * volumes pass between the two. The remaining tests build surfaces and bakes by hand for the
 * resolver, which turns per-cavity face indices into one triangle list with point offsets, shared
 * lifts and a sign per closed component. A bake must be gathered before it can be refreshed or
 * written back.
 */
#include "boundary_conditions/pressure_cavity.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bc_test_support.hpp"
#include "geometry/mesh_topology.hpp"

namespace quoril::test {
namespace {

namespace bc = boundary_conditions;

// NaN compares false with everything, so a plain range test could let it through; the refusal
// cases therefore try it as well as both infinities.
const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// ---- world functions --------------------------------------------------------

// The twelve boundary triangles of a one-element box, in the given order.
std::vector<std::int32_t> box_faces(bool reversed = false) {
    // The reversed order, 11 down to 0, exposes a cavity that sorts its faces instead of storing
    // them as given.
    std::vector<std::int32_t> f;
    for (std::int32_t t = 0; t < 12; ++t) f.push_back(reversed ? 11 - t : t);
    return f;
}

TEST(PressureCavityApi, CreatesACavityWhoseVolumeIsUnmeasuredUntilAStep) {
    World world = make_bare_world();
    const Entity body = add_box(world, {1, 1, 1}, {1, 1, 1});
    // Taken after the box is added, so the later difference counts the cavity's creation alone.
    const std::uint64_t stamp = structure_stamp(world.registry);
    const Entity cavity = bc::add_pressure_cavity(world, body, box_faces(true), 250.0);
    EXPECT_EQ(structure_stamp(world.registry), stamp + 1);
    EXPECT_EQ(world.registry.get<ParentBody>(cavity).body, body);
    EXPECT_EQ(world.registry.get<PressureCavity>(cavity).faces, box_faces(true));
    EXPECT_EQ(world.registry.get<PressureCavity>(cavity).pressure, 250.0);
    // NaN stands for "not measured yet" and never equals itself, so this needs isnan where
    // EXPECT_EQ would fail.
    EXPECT_TRUE(std::isnan(world.registry.get<CavityVolume>(cavity).volume));
    expect_throw_message<std::runtime_error>(
        [&] { bc::cavity_volume(world, cavity); },
        "boundary_conditions::cavity_volume: no step taken yet -- the volume is measured at each accepted step");
    // Zero and negative pressures are valid, and setting them changes a value, not the structure:
    // the stamp stays at the single bump from creation.
    bc::set_cavity_pressure(world, cavity, 0.0);
    EXPECT_EQ(world.registry.get<PressureCavity>(cavity).pressure, 0.0);
    bc::set_cavity_pressure(world, cavity, -3.5);
    EXPECT_EQ(world.registry.get<PressureCavity>(cavity).pressure, -3.5);
    EXPECT_EQ(structure_stamp(world.registry), stamp + 1);
}

// Some cases break several rules at once, so the message reveals which check runs first: the
// entity, then the finite pressure, then the face list.
TEST(PressureCavityApi, RefusesBadInputInOrderAndLeavesTheWorldUnchanged) {
    World world = make_bare_world();
    const Entity body = add_box(world, {1, 1, 1}, {1, 1, 1});
    const Entity not_body = world.registry.create();
    const Entity dead = world.registry.create();
    // The handle outlives its entity, which makes it stale rather than merely short of a
    // component; the two situations have different messages.
    world.registry.destroy(dead);
    const std::string finite = "boundary_conditions: cavity pressure must be finite";
    const std::vector<RefusalCase> cases = {
        {"not a body", [&] { bc::add_pressure_cavity(world, not_body, {}, nan); },
         entity_to_string(not_body) + " has no BodyTag", false},
        {"dead", [&] { bc::add_pressure_cavity(world, dead, {0}, 1.0); },
         entity_to_string(dead) + " is not an entity of this world", false},
        {"NaN before empty faces", [&] { bc::add_pressure_cavity(world, body, {}, nan); }, finite, true},
        {"+inf", [&] { bc::add_pressure_cavity(world, body, {0}, inf); }, finite, true},
        {"-inf", [&] { bc::add_pressure_cavity(world, body, {0}, -inf); }, finite, true},
        {"empty faces", [&] { bc::add_pressure_cavity(world, body, {}, 1.0); },
         "boundary_conditions::add_pressure_cavity: faces must be non-empty", true},
    };
    expect_refusals_change_nothing(world, cases);
    // A valid cavity at pressure 1.0 is needed to show that a refused update leaves the old value
    // in place.
    const Entity cavity = bc::add_pressure_cavity(world, body, box_faces(), 1.0);
    // The pressure is tested before the cavity is looked up.
    expect_throw_message<std::invalid_argument>([&] { bc::set_cavity_pressure(world, body, nan); }, finite);
    expect_throw_message<std::invalid_argument>([&] { bc::set_cavity_pressure(world, cavity, inf); }, finite);
    EXPECT_EQ(world.registry.get<PressureCavity>(cavity).pressure, 1.0);
    const std::string no = entity_to_string(body) + " has no ";
    // A finite pressure passes the first check, so now the lookup fails: the body is a live entity
    // but carries no cavity components.
    expect_throw_message<std::runtime_error>([&] { bc::set_cavity_pressure(world, body, 1.0); }, no + "PressureCavity");
    expect_throw_message<std::runtime_error>([&] { bc::cavity_volume(world, body); }, no + "CavityVolume");
}

TEST(PressureCavityGather, BakesInCreationOrderWithUnmeasuredVolumes) {
    World world = make_bare_world();
    const Entity a = add_box(world, {1, 1, 1}, {1, 1, 1});
    const Entity b = add_box(world, {1, 1, 1}, {1, 1, 1});
    // The first cavity sits on the second body, so a bake ordered by body instead of by cavity
    // creation would come out swapped.
    const Entity c1 = bc::add_pressure_cavity(world, b, box_faces(), 10.0);
    const Entity c2 = bc::add_pressure_cavity(world, a, box_faces(true), -2.0);
    bc::CavityBake bake = bc::gather_pressure_cavities(world.registry);
    EXPECT_EQ(bake.entities, (std::vector<Entity>{c1, c2}));
    EXPECT_EQ(bake.bodies, (std::vector<Entity>{b, a}));
    EXPECT_EQ(bake.faces, (std::vector<std::vector<std::int32_t>>{box_faces(), box_faces(true)}));
    EXPECT_EQ(bake.pressures, Eigen::Vector2d(10.0, -2.0));
    // Fatal on failure, because the two-value fill further down needs exactly two entries.
    ASSERT_EQ(bake.volumes.size(), 2);
    EXPECT_TRUE(bake.volumes.array().isNaN().all());

    // The world changes after the bake was made; the refresh brings the new pressure in at c2's
    // index without a second gather, and c1 keeps 10.0.
    bc::set_cavity_pressure(world, c2, 7.0);
    bc::refresh_cavity_pressures(world.registry, bake);
    EXPECT_EQ(bake.pressures, Eigen::Vector2d(10.0, 7.0));
    // Takes the place of volumes measured by a step; write-back stores entry k on the k-th cavity
    // entity.
    bake.volumes << 1.5, 2.5;
    bc::write_back_cavity_volumes(world.registry, bake);
    EXPECT_EQ(bc::cavity_volume(world, c1), 1.5);
    EXPECT_EQ(bc::cavity_volume(world, c2), 2.5);
    // The bake now names an entity that lacks the component, and write-back has to report it
    // instead of skipping it.
    world.registry.remove<CavityVolume>(c1);
    expect_throw_message<std::runtime_error>([&] { bc::write_back_cavity_volumes(world.registry, bake); },
                                             entity_to_string(c1) + " has no CavityVolume");
}

// ---- resolution ---------------------------------------------------------------

// The closed, outward-wound surface of an axis-aligned box at corner o,
// identity-lifted onto nodes first .. of a 3-DOF block at offset 0.
ContactSurface box_surface(Entity owner, const Eigen::Vector3d& o, const Eigen::Vector3d& size,
                           std::int32_t first = 0) {
    // One hex gives 8 corners and 12 boundary triangles, which the node list below and the face
    // counts in the tests rely on.
    HexMesh m = make_beam_hex_mesh(size, Eigen::Vector3i(1, 1, 1));
    ContactSurface s;
    s.mesh.V = m.vertices.rowwise() + o.transpose();
    s.mesh.F = hex_boundary_triangles(m.hexes).F;
    std::vector<std::int32_t> nodes;
    for (std::int32_t i = 0; i < 8; ++i) nodes.push_back(first + i);
    s.lift = identity_lift(nodes, 0);
    s.parent_block_id = 3;
    s.owner = owner;
    return s;
}

bc::CavityBake bake_of(std::vector<Entity> bodies, std::vector<std::vector<std::int32_t>> faces) {
    bc::CavityBake b;
    // Must run before the moves below, since it takes the cavity count from bodies. Ids from 200
    // stay clear of the small ids the tests give to bodies.
    for (std::size_t k = 0; k < bodies.size(); ++k) b.entities.push_back(make_entity(200 + k, 0));
    b.bodies = std::move(bodies);
    b.faces = std::move(faces);
    b.pressures = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(b.entities.size()));
    b.volumes = b.pressures;
    return b;
}

std::vector<std::int32_t> all_faces(const ContactSurface& s) {
    std::vector<std::int32_t> f;
    for (std::int32_t t = 0; t < s.mesh.F.rows(); ++t) f.push_back(t);
    return f;
}

// Cavities are listed as b, a, b while the registry holds a first, so point offsets must follow
// the first use by a cavity, not the registry position.
TEST(PressureCavityResolve, ClosedSurfacesResolveWithOffsetsSharedLiftsAndSigns) {
    const Entity a = make_entity(1, 0), b = make_entity(2, 0);
    SurfaceRegistry surfaces;
    surfaces.push_back(box_surface(a, {0, 0, 0}, {1, 1, 1}));
    surfaces.push_back(box_surface(b, {5, 0, 0}, {2, 1, 1}, 8));
    const std::vector<std::int32_t> faces = all_faces(surfaces[0]);
    const bc::ResolvedCavities r =
        bc::resolve_pressure_cavities(bake_of({b, a, b}, {faces, faces, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}}),
                                      surfaces);
    ASSERT_EQ(r.lifts.size(), 2u);  // b's surface once, then a's
    // b's lift starts at node 8 and a's at node 0, so this shows that the first lift is b's.
    EXPECT_EQ(r.lifts[0].entries[0].node, 8);
    EXPECT_EQ(r.lifts[0].block_id, 3);
    // Cavity k owns the triangles from starts[k] up to starts[k + 1], so three cavities of 12 need
    // four entries.
    EXPECT_EQ(r.triangle_starts, (std::vector<std::int32_t>{0, 12, 24, 36}));
    for (std::int32_t t = 0; t < 12; ++t) {
        const auto& F = surfaces[1].mesh.F;
        EXPECT_EQ(r.triangles[t].a, F(t, 0));  // b first: offset 0
        EXPECT_EQ(r.triangles[t].c, F(t, 2));
        EXPECT_EQ(r.triangles[12 + t].a, surfaces[0].mesh.F(t, 0) + 8);  // a after b's 8 points
        EXPECT_EQ(r.triangles[24 + t].b, F(t, 1));                          // b again: its first offset
        EXPECT_EQ(r.triangles[t].sign, 1.0);
    }
}

// The boxes have signed volumes 1 and -1. Judged as a whole the faces would enclose zero, so the
// sign has to be found for each closed component.
TEST(PressureCavityResolve, ReversedWindingAndSeveralComponentsTakeTheirOwnSigns) {
    const Entity a = make_entity(1, 0);
    // Two disjoint boxes in one surface; the second wound inward.
    ContactSurface s = box_surface(a, {0, 0, 0}, {1, 1, 1});
    const ContactSurface other = box_surface(a, {3, 0, 0}, {1, 1, 1});
    // The conservative resize keeps the first box's rows, which a plain resize would not
    // guarantee.
    s.mesh.V.conservativeResize(16, 3);
    s.mesh.V.bottomRows(8) = other.mesh.V;
    s.mesh.F.conservativeResize(24, 3);
    // Swapping the last two corners turns a triangle inward, and + 8 moves it onto the second
    // box's points: (0, 1, 2) would become (8, 10, 9).
    for (int t = 0; t < 12; ++t) s.mesh.F.row(12 + t) << other.mesh.F(t, 0) + 8, other.mesh.F(t, 2) + 8,
                                     other.mesh.F(t, 1) + 8;
    // The lift that came with the first box covers 8 points, so it is replaced by one for all 16.
    s.lift = identity_lift({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 0);
    SurfaceRegistry surfaces;
    surfaces.push_back(s);
    const bc::ResolvedCavities r = bc::resolve_pressure_cavities(bake_of({a}, {all_faces(s)}), surfaces);
    ASSERT_EQ(r.triangles.size(), 24u);
    for (int t = 0; t < 24; ++t) EXPECT_EQ(r.triangles[t].sign, t < 12 ? 1.0 : -1.0) << t;
    EXPECT_EQ(r.triangles[12].b, s.mesh.F(12, 1));  // the face's own corner order is kept
}

TEST(PressureCavityResolve, RefusesWhatEnclosesNoVolume) {
    const Entity a = make_entity(1, 0), rod = make_entity(2, 0), nobody = make_entity(3, 0);
    SurfaceRegistry surfaces;
    surfaces.push_back(box_surface(a, {0, 0, 0}, {1, 1, 1}));
    ContactSurface curve;  // a rod publishes edges only
    curve.mesh.V = RowMatX3d::Zero(2, 3);
    curve.owner = rod;
    surfaces.push_back(curve);
    ContactSurface flat = box_surface(make_entity(4, 0), {0, 0, 0}, {1, 1, 1});
    flat.mesh.F.resize(2, 3);
    // One triangle seen from both sides: each edge is crossed once in each direction, so the
    // closedness check passes and the zero volume is what gets refused.
    flat.mesh.F << 0, 1, 2, 0, 2, 1;  // closed, but of zero volume
    surfaces.push_back(flat);
    // Repeating face 4 makes its three edges run twice in the same direction, although the surface
    // was closed before.
    std::vector<std::int32_t> twice = all_faces(surfaces[0]);
    twice.push_back(4);

    struct Case {
        Entity body;
        std::vector<std::int32_t> faces;
        std::string message;
    };
    // Box a has faces 0 to 11, so 12 is the first index past the end and -1 lies before the start.
    // Face 0 alone is in range but leaves its edges open.
    const std::vector<Case> cases = {
        {nobody, {0}, "pressure cavity: no boundary surface published for the cavity's body (its module publishes "
                      "none on this backend)"},
        {rod, {0}, "pressure cavity: the body's boundary surface has no triangles (a rod or MPM body has nothing to "
                   "enclose a volume with)"},
        {a, {0, 12}, "pressure cavity: face index out of range for the body's boundary surface"},
        {a, {-1, 99}, "pressure cavity: face index out of range for the body's boundary surface"},
        {a, {0}, "pressure cavity: require_closed_oriented: the faces do not close -- an edge borders only one "
                 "triangle (triangle 0)"},
        {a, twice, "pressure cavity: require_closed_oriented: an edge is crossed twice in the same direction -- the "
                   "faces are not consistently wound, repeat a triangle, or meet non-manifoldly"},
        {make_entity(4, 0), {0, 1}, "pressure cavity: a closed component of the faces encloses no volume at rest"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        expect_throw_message<std::runtime_error>(
            [&] { bc::resolve_pressure_cavities(bake_of({c.body}, {c.faces}), surfaces); }, c.message);
    }
}

}  // namespace
}  // namespace quoril::test
