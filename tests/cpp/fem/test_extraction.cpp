/*
 * Checks how solid entities in a world are flattened into one SolidData record with global node
 * numbers. Bodies are laid out in creation order, each taking a contiguous node range, and their
 * elements are gathered into groups shared by bodies of equal discretization and material.
 * Per-node state, pinned components and masses follow the same numbering, so most expected values
 * are a body's first node plus a local index. Each test builds its world through the solid API,
 * sometimes removes or alters components directly, and then extracts.
 */
#include <gtest/gtest.h>

#include "fem/extraction.hpp"
#include "fem/fem_test_util.hpp"
#include "fem/solid_api.hpp"
#include "fem/solid_components.hpp"

namespace quoril::test {
namespace {

// The bodies have 12, 8 and 8 nodes, so they start at 0, 12 and 20 and end at 28. A and C share
// kind and material and therefore group 0, although B was created between them; A fills elements 0
// and 1, so C's element gets slot 2. B opens group 1 and starts again at element 0.
TEST(Extraction, BodiesInCreationOrderWithSharedGroups) {
    World world = make_bare_world();
    const HexMesh two = test::two_hexes();
    const Entity a = fem::add_hex_solid(world, two, snh(), 1.0);
    const Entity b = fem::add_hex_solid(world, unit_cube_hex(), ARAP(LameParams{1, 1}), 1.0);
    const Entity c = fem::add_hex_solid(world, unit_cube_hex(), snh(), 1.0);
    const fem::SolidData s = fem::extract_solids(world);
    ASSERT_EQ(s.bodies.size(), 3u);
    EXPECT_EQ(s.entities, (std::vector<Entity>{a, b, c}));
    EXPECT_EQ(s.bodies[0].first_node, 0);
    EXPECT_EQ(s.bodies[1].first_node, 12);
    EXPECT_EQ(s.bodies[2].first_node, 20);
    EXPECT_EQ(s.node_count(), 28);
    EXPECT_EQ(s.bodies[0].group, 0);
    EXPECT_EQ(s.bodies[1].group, 1);
    EXPECT_EQ(s.bodies[2].group, 0);
    EXPECT_EQ(s.bodies[2].first_element, 2);
    EXPECT_EQ(s.bodies[1].first_element, 0);
    EXPECT_EQ(s.elastic_groups[0]->element_count(), 3);
    EXPECT_EQ(s.elastic_groups[0]->name, "elastic_hex_q1_stable_neohookean");
    EXPECT_EQ(s.elastic_groups[1]->name, "elastic_hex_q1_arap");
    // Global connectivity: body C's element is its local hex shifted by its first node.
    const auto ids = s.elastic_groups[0]->element(2);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(ids[i], 20 + i);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(s.find_body(s.entities[k]), static_cast<std::int32_t>(k));
    // Default step values until the module configures the record.
    EXPECT_EQ(s.dt, 1.0 / 60.0);
    EXPECT_EQ(s.gravity[2], -9.81);
    // No body here uses a consistent mass, so the whole lumped mass stays in the diagonal inertia
    // and there are no inertia groups.
    EXPECT_EQ(s.inertia_mass, s.lumped_mass);
    EXPECT_TRUE(s.inertia_groups.empty());
}

// Destroying the first solid frees its index, which the last one then takes. The newer entity thus
// has the lower index, and ordering by entity index or storage slot would put it first; the
// expected order shows that extraction goes by creation instead.
TEST(Extraction, CreationOrderSurvivesStorageOrderAndIndexReuse) {
    World world = make_bare_world();
    const Entity doomed = fem::add_hex_solid(world, unit_cube_hex(), snh(), 1.0);
    const Entity older = fem::add_tet_solid(world, unit_tet(), snh(), 1.0);
    world.registry.destroy(doomed);
    const Entity newer = fem::add_hex_solid(world, unit_cube_hex(), snh(), 1.0);
    // If the index were not reused, the ordering check and the stale-handle check below would pass
    // without testing anything.
    ASSERT_EQ(entity_index(newer), entity_index(doomed));  // the index is reused
    const fem::SolidData s = fem::extract_solids(world);
    EXPECT_EQ(s.entities, (std::vector<Entity>{older, newer}));
    EXPECT_EQ(s.bodies[1].first_node, 4);  // the hex nodes follow the older tet's
    EXPECT_EQ(s.find_body(doomed), -1);    // same index, other version
    EXPECT_EQ(s.find_body(newer), 1);
    // Index 500 lies beyond the lookup table, so find_body must test the range before reading. The
    // table reaches just up to the highest extracted entity index.
    EXPECT_EQ(s.find_body(make_entity(500, 0)), -1);
    EXPECT_EQ(s.body_of_entity.size(), std::size_t(std::max(entity_index(older), entity_index(newer))) + 1);
}

// Each of the two rejected solids lacks a single component: one its elements, the other its
// density. They are skipped silently rather than raising an error.
TEST(Extraction, CandidatesNeedAllThreeComponentsAndAnElementComponent) {
    World world = make_bare_world();
    const Entity kept = fem::add_hex_solid(world, unit_cube_hex(), snh(), 1.0);
    const Entity no_elements = fem::add_hex_solid(world, unit_cube_hex(), snh(), 1.0);
    world.registry.remove<HexElements>(no_elements);
    const Entity no_density = fem::add_hex_solid(world, unit_cube_hex(), snh(), 1.0);
    world.registry.remove<Density>(no_density);
    const fem::SolidData s = fem::extract_solids(world);
    EXPECT_EQ(s.entities, (std::vector<Entity>{kept}));
}

TEST(Extraction, FilterAndEmptyWorlds) {
    World empty = make_bare_world();
    expect_throw_message<std::runtime_error>([&] { fem::extract_solids(empty); },
                                             "fem::extract_solids: no fem solid in world");
    World world = make_bare_world();
    const Entity a = fem::add_hex_solid(world, unit_cube_hex(), snh(), 1.0);
    const Entity b = fem::add_tet_solid(world, unit_tet(), snh(), 1.0);
    // A world without solids throws, but a filter that rejects all of them yields an empty record
    // with default step values. Callers that filter must therefore be ready for zero nodes and
    // zero groups.
    const fem::SolidData none = fem::extract_solids(world, [](Entity) { return false; });
    EXPECT_EQ(none.node_count(), 0);
    EXPECT_TRUE(none.bodies.empty());
    EXPECT_TRUE(none.elastic_groups.empty());
    EXPECT_TRUE(none.body_of_entity.empty());
    EXPECT_EQ(none.timestep, 1.0 / 60.0);
    const fem::SolidData only_b = fem::extract_solids(world, [b](Entity e) { return e == b; });
    EXPECT_EQ(only_b.entities, (std::vector<Entity>{b}));
    EXPECT_EQ(only_b.find_body(a), -1);
}

TEST(Extraction, InitialStateAndPinnedDofs) {
    World world = make_bare_world();
    const Entity a = fem::add_hex_solid(world, unit_cube_hex(), snh(), 1.0);
    const Entity b = fem::add_hex_solid(world, unit_cube_hex(), snh(), 1.0);
    // Body B starts at node 8, so local nodes 1, 2, 5 and 6 become 9, 10, 13 and 14. Node n owns
    // components 3n to 3n + 2, for example 27, 28 and 29 for node 9.
    fem::pin_face(world, b, 0, 1.0);  // local nodes 1, 2, 5, 6
    const RowMatX3d v = RowMatX3d::Constant(8, 3, 0.5);
    fem::set_velocity(world, a, v);
    // The shift by 3 in z moves the current positions but leaves the rest shape alone, as node 8,
    // the first of B, shows.
    fem::apply_affine_transform(world, b, Eigen::Matrix3d::Identity(), Eigen::Vector3d(0, 0, 3));
    const fem::SolidData s = fem::extract_solids(world);
    EXPECT_EQ(s.pinned_nodes, (std::vector<std::int32_t>{9, 10, 13, 14}));
    EXPECT_EQ(s.pinned_dofs, (std::vector<std::int32_t>{27, 28, 29, 30, 31, 32, 39, 40, 41, 42, 43, 44}));
    EXPECT_EQ(s.v.topRows(8), v);
    EXPECT_TRUE(s.v.bottomRows(8).isZero());
    EXPECT_EQ(s.x(8, 2), 3.0);
    EXPECT_EQ(s.rest_positions(8, 2), 0.0);
    // The previous, predicted and base states start as copies of the current one, so a first step
    // has defined values even though has_history is still false.
    EXPECT_EQ(s.x_prev, s.x);
    EXPECT_EQ(s.x_hat, s.x);
    EXPECT_EQ(s.x_base, s.x);
    EXPECT_EQ(s.v_prev, s.v);
    EXPECT_FALSE(s.has_history);
}

TEST(Extraction, MissingPositionsAndVelocitiesFallBack) {
    World world = make_bare_world();
    const Entity a = fem::add_hex_solid(world, unit_cube_hex(), snh(), 1.0);
    // The nonzero velocity is set before the component is removed, so a zero result comes from the
    // fallback. Positions fall back to the mesh vertices.
    fem::set_velocity(world, a, RowMatX3d::Ones(8, 3));
    world.registry.remove<Positions>(a);
    world.registry.remove<Velocities>(a);
    const fem::SolidData s = fem::extract_solids(world);
    EXPECT_EQ(s.x, unit_cube_hex().vertices);
    EXPECT_TRUE(s.v.isZero());
}

TEST(Extraction, PinnedIndexOutOfRangeThrows) {
    for (std::int32_t bad : {8, -1}) {
        World world = make_bare_world();
        const Entity a = fem::add_hex_solid(world, unit_cube_hex(), snh(), 1.0);
        // The body has 8 nodes, so 8 and -1 are the nearest invalid local indices. The index goes
        // straight into the component, which leaves extraction to do the check.
        world.registry.get<PinnedNode>(a).value.push_back(bad);
        expect_throw_message<std::runtime_error>([&] { fem::extract_solids(world); },
                                                 "fem::extract_solids: PinnedNode index out of range (per-body)");
    }
}

// The node ranges are 0-7 for the hex, 8-17 for the first quadratic tet, 18-27 for the one created
// with a final false, which keeps it lumped, and 28-37 for the ARAP one. Both consistent tets
// share one inertia group because it depends on the discretization and not on the material, while
// their elastic groups differ.
TEST(Extraction, ConsistentMassGroupsAndInertiaMass) {
    World world = make_bare_world();
    const TetMesh tet = unit_tet();
    const Entity linear = fem::add_hex_solid(world, unit_cube_hex(), snh(), 1.0);
    const Entity p2a = fem::add_tet_solid(world, tet, snh(), 1.0, ElementOrder::Quadratic);
    const Entity p2lumped = fem::add_tet_solid(world, tet, snh(), 1.0, ElementOrder::Quadratic, false);
    const Entity p2b = fem::add_tet_solid(world, tet, ARAP(LameParams{1, 1}), 1.0, ElementOrder::Quadratic);
    (void)linear;
    (void)p2a;
    (void)p2lumped;
    (void)p2b;
    const fem::SolidData s = fem::extract_solids(world);
    ASSERT_EQ(s.inertia_groups.size(), 1u);
    EXPECT_EQ(s.inertia_groups[0]->name, "inertia_consistent_tet_p2");
    EXPECT_EQ(s.inertia_groups[0]->element_count(), 2);  // the lumped body has no slot
    ASSERT_EQ(s.elastic_groups.size(), 3u);              // hex snh, tet_p2 snh, tet_p2 arap
    const auto& g = static_cast<const ConsistentInertiaGroupImpl<SolidDiscretization::tet_p2>&>(*s.inertia_groups[0]);
    EXPECT_EQ(g.connectivity(0, 0), 8);   // first node of the first consistent body
    EXPECT_EQ(g.connectivity(0, 1), 28);  // the ARAP body, after the lumped one
    // Local node 9 of the second consistent body is 28 + 9 = 37, so the record repeats the global
    // numbers held in the connectivity.
    EXPECT_EQ(g.elements[1].nodes[9], 37);
    using Mass10 = Eigen::Map<const Eigen::Matrix<double, 10, 10>>;
    // Shape functions sum to one, so the entries of a consistent mass matrix add up to density
    // times volume, here 1 * 1/6.
    EXPECT_NEAR(Mass10(g.elements[0].mass.data()).sum(), 1.0 / 6.0, 1e-15);
    for (int i = 0; i < s.node_count(); ++i) {
        const bool consistent = (i >= 8 && i < 18) || i >= 28;
        // Consistent nodes get zero in the diagonal inertia because their mass already sits in the
        // element matrices; leaving it in both places would count it twice.
        EXPECT_EQ(s.inertia_mass[i], consistent ? 0.0 : s.lumped_mass[i]) << i;
        // Gravity weighs consistent nodes with the consistent load, rho times the
        // integral of N_i: -V/20 at a corner of a straight tet_p2, V/5 at an edge node.
        if (!consistent) {
            EXPECT_EQ(s.gravity_mass[i], s.lumped_mass[i]) << i;
        }
    }
    for (int base : {8, 28}) {
        // Per tet the four corners give 4 * (-1/120) = -1/30 and the six edge nodes 6 * (1/30) =
        // 1/5, which add up to the full mass of 1/6. This is why the totals below agree although
        // the corner values are negative.
        for (int a = 0; a < 4; ++a) EXPECT_NEAR(s.gravity_mass[base + a], -1.0 / 6.0 / 20.0, 1e-16);
        for (int a = 4; a < 10; ++a) EXPECT_NEAR(s.gravity_mass[base + a], 1.0 / 6.0 / 5.0, 1e-16);
    }
    EXPECT_NEAR(s.gravity_mass.sum(), s.lumped_mass.sum(), 1e-14);
}

// The element component alone decides the discretization. An entity without one raises an error
// that names it.
TEST(Extraction, SolidDiscretizationFromElementComponent) {
    World world = make_bare_world();
    const Entity e = fem::add_hex_solid(world, unit_cube_hex(), snh(), 1.0, ElementOrder::QuadraticSerendipity);
    EXPECT_EQ(fem::solid_discretization(world, e), SolidDiscretization::hex_q2_serendipity);
    const Entity bare = world.registry.create();
    expect_throw_message<std::runtime_error>([&] { fem::solid_discretization(world, bare); },
                                             "fem: " + entity_to_string(bare) + " carries no element component");
}

}  // namespace
}  // namespace quoril::test
