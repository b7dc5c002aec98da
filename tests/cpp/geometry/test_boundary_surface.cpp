/*
 * Turns small hexahedral and tetrahedral beams into boundary surfaces and compares the result with
 * known triangles, edges and positions. Extraction keeps the nodes that lie on the boundary and
 * renumbers them compactly, and surf_to_full leads from the new numbers back to the old. A contact
 * surface adds a lift, which finds each surface point in a flat state vector that begins with
 * other entries up to the given offset. The last two tests feed extract_surface an edge and a
 * triangle it must reject.
 */
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "geometry/boundary_surface.hpp"
#include "geometry/mesh_topology.hpp"

namespace quoril {
namespace {

TEST(BoundarySurface, UnitHexKeepsNumberingAndTopology) {
    const HexMesh m = make_beam_hex_mesh({1, 1, 1}, {1, 1, 1});
    const BoundaryTopology b = hex_boundary_triangles(m.hexes);
    const ContactSurface s = make_hex_contact_surface(m.hexes, m.vertices, 0);
    EXPECT_EQ(s.mesh.V, m.vertices);
    // Six cube faces of two triangles make 12, and 12 cube edges plus 6 face diagonals make 18.
    // ASSERT stops the test on a wrong size, because Eigen's coefficient-wise comparison below
    // needs equal dimensions.
    ASSERT_EQ(s.mesh.F.rows(), 12);
    ASSERT_EQ(s.mesh.E.rows(), 18);
    EXPECT_TRUE((s.mesh.F.array() == b.F.array()).all());
    EXPECT_TRUE((s.mesh.E.array() == b.E.array()).all());
    ASSERT_EQ(s.lift.num_points, 8);
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(s.lift.entries[static_cast<std::size_t>(k)].node, k);
        EXPECT_EQ(s.lift.entries[static_cast<std::size_t>(k)].weight, 1.0);
    }
    EXPECT_EQ(s.parent_block_id, -1);
    EXPECT_TRUE(s.owner_is_null());
    EXPECT_FALSE(s.affine);
    EXPECT_EQ(s.contact_offset, 0.0);
    EXPECT_EQ(s.vertex_area.size(), 0);
    const ExtractedSurface e = extract_hex_surface(m.hexes, m.vertices);
    EXPECT_EQ(e.surf_to_full, (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(BoundarySurface, SparseNodesAreCompacted) {
    RowMatX3d X(13, 3);
    // Filler such as (5, 25, -5) in row 5 makes a vertex copied from the wrong row show up in the
    // comparison.
    for (int i = 0; i < 13; ++i) X.row(i) << i, i * i, -i;
    X.row(3) << 0, 0, 0;
    X.row(7) << 1, 0, 0;
    X.row(9) << 0, 1, 0;
    X.row(12) << 0, 0, 1;
    RowMatX4i tets(1, 4);
    tets << 3, 7, 9, 12;
    const ExtractedSurface e = extract_tet_surface(tets, X);
    EXPECT_EQ(e.surf_to_full, (std::vector<std::int32_t>{3, 7, 9, 12}));
    ASSERT_EQ(e.mesh.V.rows(), 4);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(e.mesh.V.row(k), X.row(e.surf_to_full[static_cast<std::size_t>(k)]));
    // The boundary of (3, 7, 9, 12) renumbered 3 -> 0, 7 -> 1, 9 -> 2, 12 -> 3.
    Eigen::Matrix<std::int32_t, 4, 3> F;
    // The winding makes normals point outward: 0, 2, 1 gives (0, 1, 0) x (1, 0, 0) = (0, 0, -1),
    // away from vertex 3.
    F << 0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3;
    EXPECT_EQ(e.mesh.F, F);
    Eigen::Matrix<std::int32_t, 6, 2> E;
    E << 0, 1, 0, 2, 0, 3, 1, 2, 1, 3, 2, 3;
    EXPECT_EQ(e.mesh.E, E);
}

TEST(BoundarySurface, LiftFollowsTheBlockAtItsOffset) {
    // Surface vertices evaluated on a state holding the body's positions at an
    // offset reproduce the surface's rest positions.
    const TetMesh m = make_beam_tet_mesh({2, 1, 1}, {4, 2, 3}, {0.5, -1, 2});
    const ContactSurface s = make_tet_contact_surface(m.tets, m.vertices, 30);
    // The -99 entries before and after the body's block would spoil any position read from outside
    // it.
    Eigen::VectorXd x = Eigen::VectorXd::Constant(30 + 3 * m.vertices.rows() + 6, -99.0);
    for (Eigen::Index i = 0; i < m.vertices.rows(); ++i) x.segment<3>(30 + 3 * i) = m.vertices.row(i).transpose();
    ASSERT_EQ(s.lift.num_points, s.mesh.V.rows());
    for (std::int32_t k = 0; k < s.lift.num_points; ++k) EXPECT_EQ(s.lift.position(k, x), s.mesh.V.row(k).transpose());
    // Interior nodes are not surface vertices.
    const int interior = (4 - 1) * (2 - 1) * (3 - 1);
    EXPECT_EQ(s.mesh.V.rows(), m.vertices.rows() - interior);
    // Every triangle index lies in the compact range.
    EXPECT_LT(s.mesh.F.maxCoeff(), s.mesh.V.rows());
    EXPECT_GE(s.mesh.F.minCoeff(), 0);
}

TEST(BoundarySurface, OffsetAddressesDofs) {
    const HexMesh m = make_beam_hex_mesh({1, 1, 1}, {1, 1, 1});
    const ContactSurface s = make_hex_contact_surface(m.hexes, m.vertices, 30);
    EXPECT_EQ(s.lift.dof_offset, 30);
    Eigen::VectorXd x = Eigen::VectorXd::LinSpaced(60, 0, 59);
    // Each entry of x equals its own index, so node 5 starts at 30 + 3 * 5 = 45.
    EXPECT_EQ(s.lift.position(5, x), Eigen::Vector3d(45, 46, 47));
}

TEST(BoundarySurface, EdgeEndpointOffTheTriangles) {
    RowMatX3d X = RowMatX3d::Zero(5, 3);
    RowMatX3i F(1, 3);
    F << 0, 1, 2;
    RowMatX2i E(2, 2);
    // Node 4 is a valid row of X but a corner of no triangle, so it has no compact number for the
    // edge to use.
    E << 0, 1, 2, 4;
    try {
        extract_surface(F, E, X);
        FAIL();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "map::at");
    }
}

TEST(BoundarySurface, NodeOutsidePositionsIsRefused) {
    RowMatX3d X = RowMatX3d::Zero(3, 3);
    RowMatX3i F(2, 3);
    F << 0, 1, 2, 2, 1, 3;
    try {
        // With no edges passed, only the triangles can cause the error; the triangle number in the
        // message counts from zero.
        extract_surface(F, RowMatX2i(0, 2), X);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "extract_surface: triangle 1 names node 3, outside the 3 positions");
    }
}

}  // namespace
}  // namespace quoril
