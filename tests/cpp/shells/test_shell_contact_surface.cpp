/*
 * Checks how make_shell_contact_surface turns one body of an extracted shell host into a triangle
 * and edge mesh with body-local indices, a contact offset and a lift onto the simulation state.
 * The tests share one path: build a world, add the shells, extract the host, then request the
 * surface of one body range, so the host is a snapshot that has to be taken after the last body is
 * added. Larger edge lists are compared with a set derived straight from the triangles. The
 * two-body test separates local mesh indices from global state nodes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <utility>

#include "shell_term_test_support.hpp"
#include "shells/shell_api.hpp"
#include "shells/shell_contact_surface.hpp"
#include "shells/shell_host.hpp"

namespace quoril::shells {
namespace {

using test::grid_mesh;
using test::make_shell_world;

// Each edge is keyed as (smaller, larger), so an edge shared by two triangles that walk it in
// opposite directions enters the set once.
std::set<std::pair<int, int>> edges_of(const RowMatX3i& F) {
    std::set<std::pair<int, int>> out;
    for (Eigen::Index t = 0; t < F.rows(); ++t)
        for (int k = 0; k < 3; ++k) {
            // Edge k lies opposite corner k. In triangle (0, 1, 2), k = 0 gives (1, 2) and k = 1
            // gives (2, 0), stored as (0, 2).
            const int a = F(t, (k + 1) % 3), b = F(t, (k + 2) % 3);
            out.insert({std::min(a, b), std::max(a, b)});
        }
    return out;
}

TEST(ShellContactSurface, SingleTriangle) {
    World world = make_shell_world();
    RowMatXd V(3, 3);
    V << 0, 0, 0, 1, 0, 0, 0, 1, 0;
    RowMatX3i F(1, 3);
    F << 0, 1, 2;
    ShellConfig config;
    config.thickness = 0.002;
    const Entity body = add_shell(world, V, F, config);
    const ShellHost host = extract_shell_host(world.registry);

    const ContactSurface s = make_shell_contact_surface(host, host.bodies[0], 0);
    ASSERT_EQ(s.mesh.E.rows(), 3);
    const int expected_edges[3][2] = {{1, 2}, {0, 2}, {0, 1}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(s.mesh.E(i, 0), expected_edges[i][0]);
        EXPECT_EQ(s.mesh.E(i, 1), expected_edges[i][1]);
    }
    ASSERT_EQ(s.mesh.F.rows(), 1);
    EXPECT_EQ(s.mesh.F(0, 0), 0);
    EXPECT_EQ(s.mesh.F(0, 1), 1);
    EXPECT_EQ(s.mesh.F(0, 2), 2);
    EXPECT_EQ(s.mesh.V, V);
    // Contact acts at half the thickness from the midsurface: 0.002 / 2.
    EXPECT_DOUBLE_EQ(s.contact_offset, 0.001);
    EXPECT_EQ(s.owner, body);
    EXPECT_EQ(s.parent_block_id, -1);
    EXPECT_FALSE(s.affine);
    EXPECT_EQ(s.vertex_area.size(), 0);
}

TEST(ShellContactSurface, InteriorEdgesAreContactEdges) {
    World world = make_shell_world();
    const test::TriMesh m = grid_mesh(1, false);  // two triangles sharing a diagonal
    add_shell(world, m.V, m.F, ShellConfig{});
    const ShellHost host = extract_shell_host(world.registry);
    const ContactSurface s = make_shell_contact_surface(host, host.bodies[0], 0);
    // Two triangles have six sides. The diagonal is counted once, which leaves four boundary edges
    // and one interior edge.
    ASSERT_EQ(s.mesh.E.rows(), 5);
    std::set<std::pair<int, int>> got;
    for (Eigen::Index i = 0; i < s.mesh.E.rows(); ++i) {
        EXPECT_LT(s.mesh.E(i, 0), s.mesh.E(i, 1));
        got.insert({s.mesh.E(i, 0), s.mesh.E(i, 1)});
    }
    EXPECT_EQ(got, edges_of(m.F));
}

// The second of two bodies: body-local mesh, a lift onto its own state nodes
// that reproduces the shell's positions from any state.
TEST(ShellContactSurface, LiftOfTheSecondBodyReproducesItsPositions) {
    World world = make_shell_world();
    const test::TriMesh a = grid_mesh(2, false);
    const test::TriMesh b = grid_mesh(3, true);
    ShellConfig ca;
    ca.thickness = 0.004;
    ShellConfig cb;
    cb.thickness = 0.01;
    cb.membrane_model = MembraneModel::NeoHookean;
    add_shell(world, a.V, a.F, ca);
    const Entity second = add_shell(world, b.V, b.F, cb);
    const ShellHost host = extract_shell_host(world.registry);
    const ShellBodyRange& range = host.bodies[1];
    ASSERT_EQ(range.first_vertex, a.V.rows());

    const std::int32_t offset = 6;
    const ContactSurface s = make_shell_contact_surface(host, range, offset);
    EXPECT_EQ(s.owner, second);
    EXPECT_DOUBLE_EQ(s.contact_offset, 0.005);
    EXPECT_EQ(s.mesh.V, b.V);
    ASSERT_EQ(s.mesh.F.rows(), b.F.rows());
    for (Eigen::Index t = 0; t < b.F.rows(); ++t)
        for (int k = 0; k < 3; ++k) EXPECT_EQ(s.mesh.F(t, k), b.F(t, k));
    std::set<std::pair<int, int>> got;
    for (Eigen::Index i = 0; i < s.mesh.E.rows(); ++i) got.insert({s.mesh.E(i, 0), s.mesh.E(i, 1)});
    // A set hides repeated rows, so the comparison with edges_of alone would accept duplicates.
    // Equal counts rule them out.
    EXPECT_EQ(static_cast<Eigen::Index>(got.size()), s.mesh.E.rows());
    EXPECT_EQ(got, edges_of(b.F));

    // A deformed state of both bodies behind a padding of 6 DOFs.
    RowMatX3d x = host.rest_positions;
    // The x shift grows with the vertex index, so a lift that picks the wrong node cannot land on
    // the right position by a common translation.
    for (Eigen::Index v = 0; v < x.rows(); ++v) x.row(v) += Eigen::RowVector3d(0.1 * v, -0.3, std::sin(double(v)));
    const Eigen::VectorXd state = test::pack_state(offset, x);
    ASSERT_EQ(s.lift.num_points, range.vertex_count);
    for (std::int32_t i = 0; i < range.vertex_count; ++i) {
        EXPECT_EQ(s.lift.row_end(i) - s.lift.row_begin(i), 1);
        // The lift names global nodes, hence the first_vertex shift, while the mesh indices
        // checked above start at 0 for each body.
        EXPECT_EQ(s.lift.entries[std::size_t(s.lift.row_begin(i))].node, range.first_vertex + i);
        EXPECT_LT((s.lift.position(i, state) - x.row(range.first_vertex + i).transpose()).norm(), 1e-15);
    }
}

}  // namespace
}  // namespace quoril::shells
