/*
 * Checks the surface triangles extracted from quadratic tet and hex connectivity. Single elements
 * pin the triangle count, some expected triangles and the winding. Promoted beam meshes then show
 * that faces shared by two elements drop out, since the result must be closed and enclose the
 * beam's volume. The volume sum only means something on a closed surface, so the edge check runs
 * before it.
 */
#include <gtest/gtest.h>

#include <map>
#include <utility>

#include <Eigen/Geometry>

#include "fem/boundary_triangles.hpp"
#include "fem/fem_test_util.hpp"
#include "fem/mesh_promotion.hpp"

namespace quoril {
namespace {

template <int K>
using Conn = Eigen::Matrix<std::int32_t, Eigen::Dynamic, K, Eigen::RowMajor>;

// One element whose node ids equal its local node numbers, so expected triangles can be read
// directly as local numbering.
template <int K>
Conn<K> iota_row() {
    Conn<K> c(1, K);
    for (int a = 0; a < K; ++a) c(0, a) = a;
    return c;
}

// Every directed edge has its reverse exactly once: closed and consistently wound.
void expect_closed_oriented(const RowMatX3i& F) {
    // A count above 1 means two triangles run along an edge in the same direction, so one of them
    // is wound the wrong way. An F without rows passes, which is why callers check the row count
    // as well.
    std::map<std::pair<int, int>, int> directed;
    for (Eigen::Index t = 0; t < F.rows(); ++t)
        for (int c = 0; c < 3; ++c) ++directed[{F(t, c), F(t, (c + 1) % 3)}];
    for (const auto& [edge, count] : directed) {
        EXPECT_EQ(count, 1) << edge.first << "->" << edge.second;
        auto it = directed.find({edge.second, edge.first});
        // ASSERT leaves this helper before the end iterator is dereferenced below; the calling
        // test carries on.
        ASSERT_NE(it, directed.end()) << edge.first << "->" << edge.second;
        EXPECT_EQ(it->second, 1);
    }
}

// Enclosed volume by the divergence theorem; positive for outward winding.
double enclosed_volume(const RowMatX3d& X, const RowMatX3i& F) {
    // Sums signed volumes of tets from the origin to each triangle. For a = (1,0,0), b = (0,1,0),
    // c = (0,0,1) the term is 1/6; swapping two corners gives -1/6.
    double v = 0.0;
    for (Eigen::Index t = 0; t < F.rows(); ++t) {
        const Eigen::Vector3d a = X.row(F(t, 0)), b = X.row(F(t, 1)), c = X.row(F(t, 2));
        v += a.dot(b.cross(c)) / 6.0;
    }
    return v;
}

TEST(BoundaryTriangles, SingleTetP2FaceOrderAndFirstTriangles) {
    const RowMatX3i F = tet_p2_boundary_triangles(iota_row<10>());
    ASSERT_EQ(F.rows(), 16);
    // The face has corners 0, 2, 1 with mid-edge nodes 6, 5, 4 between them: three corner
    // triangles, then the middle one.
    const int first[4][3] = {{0, 6, 4}, {6, 2, 5}, {4, 5, 1}, {6, 5, 4}};
    for (int t = 0; t < 4; ++t)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(F(t, c), first[t][c]);
    expect_closed_oriented(F);
}

TEST(BoundaryTriangles, SingleSerendipityHex) {
    const RowMatX3i F = hex_q2_serendipity_boundary_triangles(iota_row<20>());
    ASSERT_EQ(F.rows(), 36);
    EXPECT_EQ(F.row(0), Eigen::RowVector3i(0, 11, 8));
    // Faces in key order 0, 2, 4, 5, 3, 1: the second face starts at (0, 8, 16).
    EXPECT_EQ(F.row(6), Eigen::RowVector3i(0, 8, 16));
    expect_closed_oriented(F);
}

TEST(BoundaryTriangles, SingleTriquadraticHex) {
    const RowMatX3i F = hex_q2_boundary_triangles(iota_row<27>());
    ASSERT_EQ(F.rows(), 48);
    EXPECT_EQ(F.row(0), Eigen::RowVector3i(20, 0, 11));
    for (Eigen::Index t = 0; t < F.rows(); ++t)
        for (int c = 0; c < 3; ++c) EXPECT_NE(F(t, c), 26);
    expect_closed_oriented(F);
}

TEST(BoundaryTriangles, PromotedMeshesAreClosedAndEncloseTheirVolume) {
    const HexMesh hexes = make_beam_hex_mesh(Eigen::Vector3d(2, 1, 3), Eigen::Vector3i(2, 1, 3));
    const TetMesh tets = make_beam_tet_mesh(Eigen::Vector3d(2, 1, 3), Eigen::Vector3i(2, 1, 3));
    const double volume = 6.0;
    {
        const PromotedMesh p = promote_hex_q1_to_q2(hexes);
        const RowMatX3i F = hex_q2_boundary_triangles(Conn<27>(p.elements));
        // The 2x1x3 grid has 2 * (2 + 3 + 6) = 22 outer quads, with 8 triangles each: 176.
        EXPECT_EQ(F.rows(), 8 * 2 * (2 * 1 + 1 * 3 + 2 * 3));
        expect_closed_oriented(F);
        EXPECT_NEAR(enclosed_volume(p.nodes, F), volume, 1e-12);
    }
    {
        const PromotedMesh p = promote_hex_q1_to_serendipity(hexes);
        const RowMatX3i F = hex_q2_serendipity_boundary_triangles(Conn<20>(p.elements));
        EXPECT_EQ(F.rows(), 6 * 2 * (2 * 1 + 1 * 3 + 2 * 3));
        expect_closed_oriented(F);
        EXPECT_NEAR(enclosed_volume(p.nodes, F), volume, 1e-12);
    }
    {
        const PromotedMesh p = promote_tet_p1_to_p2(tets);
        const RowMatX3i F = tet_p2_boundary_triangles(Conn<10>(p.elements));
        // Each outer quad is split into two tet faces, and each of those into 4 triangles: 22 * 2
        // * 4 = 176.
        EXPECT_EQ(F.rows(), 4 * 2 * 2 * (2 * 1 + 1 * 3 + 2 * 3));
        expect_closed_oriented(F);
        EXPECT_NEAR(enclosed_volume(p.nodes, F), volume, 1e-12);
    }
}

TEST(BoundaryTriangles, SharedFaceEmitsNothingAndEmptyInputGivesNothing) {
    const PromotedMesh p = promote_hex_q1_to_q2(test::two_hexes());
    // Two hexes have 12 faces; the shared one is dropped from both, leaving 10 * 8 = 80 triangles.
    EXPECT_EQ(hex_q2_boundary_triangles(Conn<27>(p.elements)).rows(), 80);
    EXPECT_EQ(hex_q2_boundary_triangles(Conn<27>(0, 27)).rows(), 0);
    EXPECT_EQ(tet_p2_boundary_triangles(Conn<10>(0, 10)).rows(), 0);
}

}  // namespace
}  // namespace quoril
