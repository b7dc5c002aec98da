/*
 * Checks how the rods and muscles of a World's registry are flattened into one RodHost. Rods are
 * laid end to end in creation order, so local vertex, edge and path indices are shifted by the
 * counts of the rods before them. The tests follow these offsets through elements, stencils, pins
 * and muscle paths, and compare stiffnesses, masses and rest shapes with values worked out by
 * hand. They also cover what extraction skips and what it refuses with a message: a world with no
 * rod, a missing component or mismatched row counts.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/parent_body.hpp"
#include "fem/solid_components.hpp"
#include "rods/rod_test_support.hpp"

namespace quoril::rods {
namespace {

using test::message_of;
constexpr double pi = 3.141592653589793;

TEST(RodHost, EmptyWorldIsRefused) {
    World world = make_world(WorldConfig{});
    EXPECT_EQ(message_of([&] { extract_rod_host(world.registry); }),
              "rods::extract_rod_host: world has no rod body");
}

TEST(RodHost, DefaultMaterialConstants) {
    World world = make_world(WorldConfig{});
    add_rod(world, test::straight_polyline(3, 2.0), RodMaterial{});
    const RodHost h = extract_rod_host(world.registry);
    // These values correspond to radius 0.01, density 1000 and Young's modulus Y = 1e6. The area
    // is pi * 1e-4, so Y A = 314.159; bending uses Y pi r^4 / 4 = 7.854e-3; twisting uses G pi r^4
    // / 2 with G = Y / 2.6, which gives 6.0415e-3.
    EXPECT_NEAR(h.stretch_elements[0].stiffness, 314.159265, 1e-5);
    EXPECT_NEAR(h.bend_elements[0].stiffness, 7.85398e-3, 1e-8);
    EXPECT_NEAR(h.twist_elements[0].stiffness, 6.04152e-3, 1e-8);
    EXPECT_NEAR(h.vertex_masses[0], 0.314159265 * 0.5, 1e-8);  // half of a 1 m edge
    EXPECT_NEAR(h.vertex_masses[1], 0.314159265, 1e-8);
    // Density times the polar moment pi r^4 / 2 times the 1 m edge length; twist inertia belongs
    // to edges, not vertices.
    EXPECT_NEAR(h.twist_inertias[0], 1000.0 * pi * 1e-8 / 2.0 * 1.0, 1e-15);
    EXPECT_EQ(h.dt, 1.0 / 60.0);
    EXPECT_EQ(h.position_offset, 0);
    EXPECT_FALSE(h.has_history);
}

TEST(RodHost, TwoVertexRodHasNoElements) {
    World world = make_world(WorldConfig{});
    RodMaterial mat;
    mat.radius = 0.05;
    mat.density = 500.0;
    add_rod(world, test::straight_polyline(2, 0.7), mat);
    const RodHost h = extract_rod_host(world.registry);
    EXPECT_EQ(h.edge_count(), 1);
    EXPECT_EQ(h.element_count(), 0);
    // Bend and twist elements sit on interior vertices, and two vertices leave none, so the
    // stencil table must come out empty rather than fail.
    EXPECT_EQ(h.twist_stencils.rows(), 0);
    const double A = pi * 0.05 * 0.05;
    for (int v = 0; v < 2; ++v) {
        // The single edge gives half of its mass and half of its volume to each end.
        EXPECT_NEAR(h.vertex_masses[v], 500.0 * A * 0.7 / 2, 1e-12);
        EXPECT_NEAR(h.vertex_volumes[v], A * 0.7 / 2, 1e-14);
    }
}

TEST(RodHost, RodsAreNumberedInCreationOrderWithTheirOwnMaterials) {
    World world = make_world(WorldConfig{});
    // Recycle an index so that creation order and entity order differ.
    const Entity spare = world.registry.create();
    RodMaterial mc, ma, mb;
    mc.radius = 0.02;
    ma.radius = 0.03;
    mb.radius = 0.04;
    mb.youngs_modulus = 5e6;
    const Entity c = add_rod(world, test::straight_polyline(3, 1.0), mc);
    // The spare is destroyed after c exists, so c has a fresh index and the next rod takes over
    // the freed, lower one. Sorting by entity index would then put a before c.
    world.registry.destroy(spare);
    const Entity a = add_rod(world, test::curved_polyline(4), ma);
    const Entity b = add_rod(world, test::straight_polyline(5, 2.0, Eigen::Vector3d::UnitZ()), mb);
    ASSERT_LT(entity_index(a), entity_index(c));  // a reused the spare index
    const RodHost h = extract_rod_host(world.registry);
    ASSERT_EQ(h.rods.size(), 3u);
    EXPECT_EQ(h.rods[0].entity, c);
    EXPECT_EQ(h.rods[1].entity, a);
    EXPECT_EQ(h.rods[2].entity, b);
    // The rods have 3, 4 and 5 vertices, so vertices start at 0, 3 and 7 and edges, one fewer per
    // rod, at 0, 2 and 5. Elements, two fewer per rod, number 1 + 2 + 3 = 6.
    EXPECT_EQ(h.rods[1].first_vertex, 3);
    EXPECT_EQ(h.rods[1].first_edge, 2);
    EXPECT_EQ(h.rods[2].first_vertex, 7);
    EXPECT_EQ(h.rods[2].first_edge, 5);
    EXPECT_EQ(h.vertex_count(), 12);
    EXPECT_EQ(h.edge_count(), 9);
    EXPECT_EQ(h.element_count(), 6);
    EXPECT_EQ(h.material.radius, 0.02);  // the first rod's
    // Edge 5 is the first edge of b: its stiffness must come from b's own modulus and radius,
    // although h.material holds the first rod's. Its rest length is 2.0 over 4 edges.
    EXPECT_NEAR(h.stretch_elements[5].stiffness, 5e6 * pi * 0.04 * 0.04, 1e-6);
    EXPECT_NEAR(h.stretch_elements[5].rest_length, 0.5, 1e-15);
    EXPECT_EQ(h.edges(5, 0), 7);
    EXPECT_EQ(h.edges(5, 1), 8);
    // Element 1 is rod a's first interior vertex: stencil and edges shifted.
    EXPECT_EQ(h.twist_stencils.row(1), (Eigen::Matrix<std::int32_t, 1, 5>() << 3, 4, 5, 2, 3).finished());
    EXPECT_EQ(h.bend_stencils.row(1), (Eigen::Matrix<std::int32_t, 1, 3>() << 3, 4, 5).finished());
    EXPECT_TRUE(h.positions.isApprox(h.initial_positions));
}

TEST(RodHost, RestCurvatureAndTangents) {
    World world = make_world(WorldConfig{});
    Eigen::MatrixXd X(4, 3);
    // The edges have lengths 1, 2 and 3 and run along x, then y, then z.
    X << 0, 0, 0, 1, 0, 0, 1, 2, 0, 1, 2, 3;  // two right angles
    add_rod(world, X, RodMaterial{});
    add_rod(world, test::straight_polyline(4, 1.0), RodMaterial{});
    const RodHost h = extract_rod_host(world.registry);
    // e = (1,0,0), f = (0,2,0): 2 e x f / (|e||f| + e.f) = (0,0,2).
    EXPECT_TRUE(h.bend_elements[0].rest_curvature_binormal.isApprox(Eigen::Vector3d(0, 0, 2)));
    // Half of the two adjoining edge lengths: (1 + 2) / 2.
    EXPECT_NEAR(h.bend_elements[0].voronoi_length, 1.5, 1e-15);
    EXPECT_TRUE(h.twist_elements[0].tangent_before.isApprox(Eigen::Vector3d::UnitX()));
    EXPECT_TRUE(h.twist_elements[0].tangent_after.isApprox(Eigen::Vector3d::UnitY()));
    EXPECT_TRUE(h.edge_tangents[2].isApprox(Eigen::Vector3d::UnitZ()));
    // The first rod owns elements 0 and 1, so 2 and 3 belong to the straight rod, whose rest
    // curvature is zero.
    for (int b = 2; b < 4; ++b) EXPECT_TRUE(h.bend_elements[b].rest_curvature_binormal.isZero());
    EXPECT_TRUE(h.twists.isZero());
    EXPECT_TRUE(h.predicted_twists.isZero());
    for (const auto& el : h.twist_elements) EXPECT_EQ(el.rest_twist, 0.0);
}

TEST(RodHost, PinsOutsideTheirRodAreSkipped) {
    World world = make_world(WorldConfig{});
    const Entity r0 = add_rod(world, test::straight_polyline(3, 1.0), RodMaterial{});
    const Entity r1 = add_rod(world, test::straight_polyline(4, 1.0), RodMaterial{});
    // Behind the pin calls' backs, which refuse these indices.
    world.registry.get<RodPinnedVertices>(r0).value = {-1, 1, 3};
    world.registry.get<RodPinnedTwists>(r0).value = {0, 2};  // edge 2 would be the next rod's first edge
    pin_vertices(world, r1, {0, 3});
    pin_twist(world, r1, {1});
    const RodHost h = extract_rod_host(world.registry);
    // Rod 0 has vertices 0 to 2, so of its three entries just 1 survives; letting 3 through would
    // pin the first vertex of the next rod. Rod 1 starts at vertex 3, so its pins 0 and 3 become 3
    // and 6.
    EXPECT_EQ(h.pinned_vertices, (std::vector<std::int32_t>{1, 3, 6}));
    // Edge 0 of the first rod stays, and edge 1 of the second is shifted by the two edges before
    // it to 3.
    EXPECT_EQ(h.pinned_twists, (std::vector<std::int32_t>{0, 3}));
}

TEST(RodHost, MusclesOfNonRodParentsAreLeftOut) {
    World world = make_world(WorldConfig{});
    add_rod(world, test::straight_polyline(3, 1.0), RodMaterial{});
    const Entity rod = add_rod(world, test::straight_polyline(4, 1.0), RodMaterial{});
    const Entity m = add_rod_muscle(world, rod, {3, 0, 2}, 7.0, 0.5, 0.1, 0.0, 0.25);
    // A muscle whose parent is not a rod, and one without a parent.
    const Entity other = world.registry.create();
    const Entity stray = world.registry.create();
    world.registry.emplace<ParentBody>(stray, ParentBody{other});
    world.registry.emplace<RodMuscle>(stray, RodMuscle{{0, 1}, 1.0, 1.0, 0.0, 1.0, 0.0});
    const Entity orphan = world.registry.create();
    world.registry.emplace<RodMuscle>(orphan, RodMuscle{{0, 1}, 1.0, 1.0, 0.0, 1.0, 0.0});
    const RodHost h = extract_rod_host(world.registry);
    ASSERT_EQ(h.muscles.size(), 1u);
    EXPECT_EQ(h.muscles[0].entity, m);
    // The path is shifted by the rod's first vertex, 3, and keeps its order: {3, 0, 2} becomes {6,
    // 3, 5}. Sorting it would change the path's length.
    EXPECT_EQ(h.muscles[0].path, (std::vector<std::int32_t>{6, 3, 5}));
    EXPECT_EQ(h.muscles[0].f_max, 7.0);
    EXPECT_EQ(h.muscles[0].activation, 0.25);
}

TEST(RodHost, MissingComponentsNameTheRod) {
    World world = make_world(WorldConfig{});
    add_rod(world, test::straight_polyline(3, 1.0), RodMaterial{});
    const Entity r = add_rod(world, test::straight_polyline(3, 1.0), RodMaterial{});
    world.registry.remove<RodPinnedTwists>(r);
    EXPECT_EQ(message_of([&] { extract_rod_host(world.registry); }), entity_to_string(r) + " has no RodPinnedTwists");
    world.registry.remove<RestPositions>(r);
    // Both components are missing by now, and the message names RestPositions, so that one is
    // looked up first.
    EXPECT_EQ(message_of([&] { extract_rod_host(world.registry); }), entity_to_string(r) + " has no RestPositions");
}

TEST(RodHost, ShortPositionComponentIsRefused) {
    World world = make_world(WorldConfig{});
    const Entity r = add_rod(world, test::straight_polyline(4, 1.0), RodMaterial{});
    // The rest positions keep their 4 rows while the current positions drop to 2, so copying by
    // the rest count would read past the end.
    world.registry.get<RodPositions>(r).value.conservativeResize(2, 3);
    EXPECT_EQ(message_of([&] { extract_rod_host(world.registry); }),
              "rods::extract_rod_host: " + entity_to_string(r) +
                  " has positions or velocities whose row count differs from its rest positions");
}

}  // namespace
}  // namespace quoril::rods
