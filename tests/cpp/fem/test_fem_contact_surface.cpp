/*
 * Checks the triangle surface that contact uses for a solid body extracted from a world.
 * make_surface takes one body of the extracted record and a component offset, and fills a mesh
 * together with a lift that ties each surface vertex to a global node. The tests compare counts
 * for four element types, follow the lift back to the rest positions, and check the connectivity
 * helper and the refusals.
 */
#include <gtest/gtest.h>

#include <set>

#include "fem/extraction.hpp"
#include "fem/fem_contact_surface.hpp"
#include "fem/fem_test_util.hpp"
#include "fem/solid_api.hpp"

namespace quoril::test {
namespace {

struct Census {
    Eigen::Index vertices, triangles, edges;
};

Census census(const ContactSurface& s) { return {s.mesh.V.rows(), s.mesh.F.rows(), s.mesh.E.rows()}; }

TEST(FemContactSurface, CountsPerKind) {
    World world = make_bare_world();
    fem::add_tet_solid(world, test::unit_tet(), snh(), 1.0);
    fem::add_tet_solid(world, test::unit_tet(), snh(), 1.0, ElementOrder::Quadratic);
    fem::add_hex_solid(world, test::unit_cube_hex(), snh(), 1.0, ElementOrder::Quadratic);
    fem::add_hex_solid(world, test::unit_cube_hex(), snh(), 1.0);
    const fem::SolidData s = fem::extract_solids(world);
    // A linear tet face stays one triangle and a quadratic one is split into 4, giving 4 and 16; a
    // hex face is split into 2 or 8, giving 12 and 48. On a closed surface edges are 3/2 of the
    // triangles, and V - E + F = 2 holds in each row, for example 26 - 72 + 48.
    const Census expected[] = {{4, 4, 6}, {10, 16, 24}, {26, 48, 72}, {8, 12, 18}};
    for (std::int32_t k = 0; k < 4; ++k) {
        ContactSurface surface;
        fem::make_surface(surface, s, k, 9);
        const Census c = census(surface);
        EXPECT_EQ(c.vertices, expected[k].vertices) << k;
        EXPECT_EQ(c.triangles, expected[k].triangles) << k;
        EXPECT_EQ(c.edges, expected[k].edges) << k;
        EXPECT_EQ(surface.lift.num_points, c.vertices);
        EXPECT_EQ(surface.lift.dof_offset, 9);
        EXPECT_EQ(surface.parent_block_id, -1);
        EXPECT_TRUE(surface.owner_is_null());
        EXPECT_EQ(surface.vertex_area.size(), 0);
        EXPECT_EQ(surface.contact_offset, 0.0);
        // Lift rows name the body's global nodes in increasing order, at their rest positions.
        const FemBodyRange& body = s.bodies[static_cast<std::size_t>(k)];
        // Starting below the first possible node and requiring a strict increase also rules out
        // two surface vertices tied to the same node.
        std::int32_t previous = -1;
        for (std::int32_t p = 0; p < surface.lift.num_points; ++p) {
            // Each vertex coincides with one node, so its row has a single entry of weight 1. The
            // check is fatal because the next line reads that entry.
            ASSERT_EQ(surface.lift.row_end(p) - surface.lift.row_begin(p), 1);
            const LiftEntry& e = surface.lift.entries[static_cast<std::size_t>(surface.lift.row_begin(p))];
            EXPECT_GT(e.node, previous);
            EXPECT_GE(e.node, body.first_node);
            EXPECT_LT(e.node, body.first_node + body.node_count);
            EXPECT_EQ(e.weight, 1.0);
            EXPECT_EQ(surface.mesh.V.row(p), s.rest_positions.row(e.node));
            previous = e.node;
        }
    }
    // The hex_q2 centre node (local 26 of body 2) is not a surface vertex.
    ContactSurface q2;
    fem::make_surface(q2, s, 2, 0);
    // The tets before it take 4 + 10 nodes, so body 2 starts at 14 and its centre is node 40. It
    // lies inside the element, which leaves 26 of the 27 nodes on the surface.
    const std::int32_t centre = s.bodies[2].first_node + 26;
    for (const LiftEntry& e : q2.lift.entries) EXPECT_NE(e.node, centre);
}

TEST(FemContactSurface, BodyIndexOutOfRange) {
    World world = make_bare_world();
    fem::add_tet_solid(world, test::unit_tet(), snh(), 1.0);
    const fem::SolidData s = fem::extract_solids(world);
    ContactSurface surface;
    for (std::int32_t k : {1, -1})
        expect_throw_message<std::runtime_error>([&] { fem::make_surface(surface, s, k, 0); },
                                                 "fem::make_surface: body_index out of range");
}

TEST(FemContactSurface, GroupConnectivityChecksTheKind) {
    World world = make_bare_world();
    fem::add_tet_solid(world, test::unit_tet(), snh(), 1.0);
    fem::add_tet_solid(world, test::unit_tet(), snh(), 1.0);
    const fem::SolidData s = fem::extract_solids(world);
    // The two numbers are the first element and the count. The second tet's nodes follow the four
    // of the first, and each element becomes one row; a count of zero gives an empty matrix rather
    // than an error.
    const auto conn = fem::group_connectivity<SolidDiscretization::tet_p1>(*s.elastic_groups[0], 1, 1);
    EXPECT_EQ(conn, (RowMatX4i(1, 4) << 4, 5, 6, 7).finished());
    EXPECT_EQ((fem::group_connectivity<SolidDiscretization::tet_p1>(*s.elastic_groups[0], 0, 0).rows()), 0);
    expect_throw_message<std::runtime_error>(
        [&] { fem::group_connectivity<SolidDiscretization::hex_q1>(*s.elastic_groups[0], 0, 1); },
        "fem: elastic_tet_p1_stable_neohookean is not a hex_q1 group");
}

}  // namespace
}  // namespace quoril::test
