/*
 * Checks the edge tables that build_shell_topology derives from a triangle list: unique edges,
 * their triangles, orientation signs, the vertices across them and the boundary flags. Small
 * meshes are compared with tables written out by hand, larger ones with a slow scan over the
 * triangles that recomputes the same facts independently. Local edge k of a triangle is the one
 * opposite corner k, running from corner k+1 to corner k+2 modulo 3, and the tables indexed by
 * triangle and k rest on that convention.
 */
#include <algorithm>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "shell_kernel_test_support.hpp"
#include "shells/shell_topology.hpp"

namespace quoril::shells {
namespace {

using kernel_test::error_of;
using kernel_test::grid_mesh;

// Builds an index matrix from literal rows. The indices go in unchecked, which lets the tests pass
// sparse or non-manifold input on purpose.
RowMatX3i tris(std::initializer_list<std::array<int, 3>> rows) {
    RowMatX3i F(static_cast<Eigen::Index>(rows.size()), 3);
    int i = 0;
    for (const auto& r : rows) F.row(i++) << r[0], r[1], r[2];
    return F;
}

// Every field checked against a scan of all triangles.
void expect_matches_brute_force(const RowMatX3i& F, const ShellTopology& t) {
    const Eigen::Index M = F.rows();
    ASSERT_EQ(t.triangle_count, M);
    ASSERT_EQ(t.triangles, F);
    std::set<std::pair<int, int>> pairs;
    for (Eigen::Index i = 0; i < M; ++i)
        for (int k = 0; k < 3; ++k) {
            // For triangle (0, 1, 2) and k = 1 this gives a = 2, b = 0. The pair is stored as (0,
            // 2), so both triangles at an edge yield the same key.
            const int a = F(i, (k + 1) % 3), b = F(i, (k + 2) % 3);
            pairs.insert({std::min(a, b), std::max(a, b)});
        }
    // The count is asserted because the loop below indexes the tables by it. Together with the
    // duplicate check it keeps a repeated edge from hiding a missing one.
    ASSERT_EQ(t.edge_count, static_cast<int>(pairs.size()));
    std::set<std::pair<int, int>> seen;
    int boundary = 0;
    for (int e = 0; e < t.edge_count; ++e) {
        const int lo = t.edges(e, 0), hi = t.edges(e, 1);
        EXPECT_LE(lo, hi);
        EXPECT_TRUE(seen.insert({lo, hi}).second) << "edge listed twice";
        std::vector<int> incident;
        // The scan goes up through the triangles, so incident[0] is the lower index. The table
        // must list its triangles in that order, with -1 in the second place at a boundary.
        for (Eigen::Index i = 0; i < M; ++i) {
            const bool has_lo = (F.row(i).array() == lo).any(), has_hi = (F.row(i).array() == hi).any();
            if (has_lo && has_hi) incident.push_back(static_cast<int>(i));
        }
        // These two are assertions since incident[0] is read next, and a manifold edge has one or
        // two triangles.
        ASSERT_GE(incident.size(), 1u);
        ASSERT_LE(incident.size(), 2u);
        EXPECT_EQ(t.edge_triangles(e, 0), incident[0]);
        EXPECT_EQ(t.edge_triangles(e, 1), incident.size() == 2 ? incident[1] : -1);
        EXPECT_EQ(t.boundary_edge[e], incident.size() == 1 ? 1 : 0);
        boundary += incident.size() == 1;
    }
    EXPECT_EQ(t.boundary_edge_count, boundary);
    for (Eigen::Index i = 0; i < M; ++i) {
        for (int k = 0; k < 3; ++k) {
            const int a = F(i, (k + 1) % 3), b = F(i, (k + 2) % 3);
            const int e = t.triangle_edges(i, k);
            EXPECT_EQ(t.edges(e, 0), std::min(a, b));
            EXPECT_EQ(t.edges(e, 1), std::max(a, b));
            // The sign is +1 when the triangle walks the edge from its lower to its higher vertex,
            // and -1 the other way.
            EXPECT_EQ(t.edge_signs(i, k), a < b ? 1 : -1);
            int across = -1;
            for (Eigen::Index j = 0; j < M; ++j) {
                if (j == i) continue;
                for (int c = 0; c < 3; ++c) {
                    const int v = F(j, c);
                    // A triangle holding both a and b is the neighbour, and its remaining corner
                    // is the vertex across. With at most two triangles at an edge there is one
                    // such neighbour, or none and across stays -1.
                    if (v != a && v != b && (F.row(j).array() == a).any() && (F.row(j).array() == b).any()) across = v;
                }
            }
            EXPECT_EQ(t.opposite_vertices(i, k), across);
        }
    }
}

TEST(ShellTopology, SingleTriangle) {
    const ShellTopology t = build_shell_topology(tris({{0, 1, 2}}));
    EXPECT_EQ(t.vertex_count, 3);
    ASSERT_EQ(t.edge_count, 3);
    RowMatX2i edges(3, 2);
    // Edges are numbered as they are first met, going through k = 0, 1, 2: opposite corner 0 is
    // (1, 2), then (0, 2), then (0, 1).
    edges << 1, 2, 0, 2, 0, 1;
    EXPECT_EQ(t.edges, edges);
    EXPECT_EQ(t.edge_triangles.col(0), Eigen::Vector3i(0, 0, 0));
    EXPECT_EQ(t.edge_triangles.col(1), Eigen::Vector3i(-1, -1, -1));
    EXPECT_EQ(t.triangle_edges.row(0), Eigen::RowVector3i(0, 1, 2));
    EXPECT_EQ(t.opposite_vertices.row(0), Eigen::RowVector3i(-1, -1, -1));
    // Edge 1 is walked from 2 to 0, against its stored order (0, 2), hence the single -1.
    EXPECT_EQ(t.edge_signs.row(0).cast<int>(), Eigen::RowVector3i(1, -1, 1));
    EXPECT_EQ(t.boundary_edge.cast<int>(), Eigen::Vector3i(1, 1, 1));
    EXPECT_EQ(t.boundary_edge_count, 3);
}

TEST(ShellTopology, TwoTrianglesShareAnEdgeWithOppositeSigns) {
    const ShellTopology t = build_shell_topology(tris({{0, 1, 2}, {2, 1, 3}}));
    EXPECT_EQ(t.vertex_count, 4);
    ASSERT_EQ(t.edge_count, 5);
    RowMatX2i edges(5, 2);
    edges << 1, 2, 0, 2, 0, 1, 1, 3, 2, 3;
    EXPECT_EQ(t.edges, edges);
    EXPECT_EQ(t.edge_triangles.row(0), Eigen::RowVector2i(0, 1));
    EXPECT_EQ(t.boundary_edge[0], 0);
    RowMatX3i te(2, 3), ov(2, 3), sg(2, 3);
    // The second triangle (2, 1, 3) meets new edges (1, 3) and (2, 3) first, then returns to edge
    // 0, which it walks from 2 to 1. That gives edges 3, 4, 0 and signs 1, -1, -1.
    te << 0, 1, 2, 3, 4, 0;
    // Across the shared edge the first triangle sees vertex 3 and the second sees vertex 0; the
    // other slots lie on the boundary.
    ov << 3, -1, -1, -1, -1, 0;
    sg << 1, -1, 1, 1, -1, -1;
    EXPECT_EQ(t.triangle_edges, te);
    EXPECT_EQ(t.opposite_vertices, ov);
    EXPECT_EQ(RowMatX3i(t.edge_signs.cast<int>()), sg);
    EXPECT_EQ(t.boundary_edge_count, 4);
}

TEST(ShellTopology, EmptyAndSparseIndices) {
    // No triangles is valid input and gives zero counts, not an error.
    const ShellTopology empty = build_shell_topology(RowMatX3i(0, 3));
    EXPECT_EQ(empty.vertex_count, 0);
    EXPECT_EQ(empty.triangle_count, 0);
    EXPECT_EQ(empty.edge_count, 0);
    EXPECT_EQ(empty.boundary_edge_count, 0);
    EXPECT_EQ(empty.edges.rows(), 0);
    EXPECT_EQ(empty.boundary_edge.size(), 0);
    // One more than the largest index, not the number of distinct vertices.
    EXPECT_EQ(build_shell_topology(tris({{5, 6, 7}})).vertex_count, 8);
}

TEST(ShellTopology, NonManifoldEdgeIsRefused) {
    // All three triangles contain the edge between 0 and 1. The second walks it in reverse, so the
    // refusal depends on the number of triangles and not on their winding.
    EXPECT_EQ(error_of([] { build_shell_topology(tris({{0, 1, 2}, {1, 0, 3}, {0, 1, 4}})); }),
              "build_shell_topology: non-manifold edge (>2 incident triangles)");
}

// Open grids (one boundary loop) and closed surfaces: edge counts by
// Euler's formula, every field against brute force.
TEST(ShellTopology, GridsAndClosedSurfacesMatchBruteForce) {
    // V - E + F is 1 for an open grid and 2 for a closed surface, which fixes the edge count
    // without listing edges.
    struct Case {
        RowMatX3i F;
        int V, euler, boundary;
    };
    std::vector<Case> cases;
    for (auto [nx, ny] : {std::pair{1, 1}, std::pair{3, 2}, std::pair{5, 4}}) {
        // For the 3x2 grid that means 12 vertices, 12 triangles and 10 boundary edges, so 12 - E +
        // 12 = 1 and E = 23.
        cases.push_back({grid_mesh(nx, ny).F, (nx + 1) * (ny + 1), 1, 2 * (nx + ny)});
    }
    // Octahedron and tetrahedron, consistently wound.
    cases.push_back({tris({{0, 2, 4}, {2, 1, 4}, {1, 3, 4}, {3, 0, 4}, {2, 0, 5}, {1, 2, 5}, {3, 1, 5}, {0, 3, 5}}),
                     6, 2, 0});
    cases.push_back({tris({{0, 2, 1}, {0, 1, 3}, {1, 2, 3}, {0, 3, 2}}), 4, 2, 0});
    for (const Case& c : cases) {
        const ShellTopology t = build_shell_topology(c.F);
        EXPECT_EQ(t.vertex_count, c.V);
        EXPECT_EQ(c.V - t.edge_count + t.triangle_count, c.euler);
        EXPECT_EQ(t.boundary_edge_count, c.boundary);
        expect_matches_brute_force(c.F, t);
    }
}

TEST(ShellTopology, ShuffledTrianglesMatchBruteForce) {
    kernel_test::GridMesh g = grid_mesh(6, 5);
    // The fixed seed makes a run repeatable with a given standard library; the checks below hold
    // for whatever order the shuffle produces.
    std::mt19937 rng(7);
    std::vector<int> order(static_cast<std::size_t>(g.F.rows()));
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
    std::shuffle(order.begin(), order.end(), rng);
    RowMatX3i F(g.F.rows(), 3);
    for (std::size_t i = 0; i < order.size(); ++i) {
        const int r = static_cast<int>(rng() % 3);  // rotate the corners, keeping the winding
        for (int k = 0; k < 3; ++k) F(static_cast<Eigen::Index>(i), k) = g.F(order[i], (k + r) % 3);
    }
    const ShellTopology t = build_shell_topology(F);
    expect_matches_brute_force(F, t);
    // Consistent winding: interior edges carry opposite signs in their two triangles.
    for (int e = 0; e < t.edge_count; ++e) {
        // A boundary edge has -1 as its second triangle, which must not be used as a row index
        // below.
        if (t.boundary_edge[e]) continue;
        int sum = 0;
        for (int s = 0; s < 2; ++s) {
            const int tri = t.edge_triangles(e, s);
            // The edge's local slot differs between its two triangles after the rotation, so it is
            // searched for.
            for (int k = 0; k < 3; ++k)
                if (t.triangle_edges(tri, k) == e) sum += t.edge_signs(tri, k);
        }
        EXPECT_EQ(sum, 0) << "edge " << e;
    }
}

TEST(ShellTopology, ReadsStridedRows) {
    Eigen::Matrix<std::int32_t, Eigen::Dynamic, 3, Eigen::RowMajor> big(4, 3);
    big << 0, 1, 2, 9, 9, 9, 2, 1, 3, 9, 9, 9;
    // The stride steps six integers, from row 0 of the buffer to row 2, passing over the rows of
    // nines. Reading the buffer as packed would take 9, 9, 9 as the second triangle.
    const Eigen::Map<const RowMatX3i, 0, Eigen::OuterStride<6>> every_other(big.data(), 2, 3);
    const ShellTopology t = build_shell_topology(every_other);
    EXPECT_EQ(t.edge_count, 5);
    EXPECT_EQ(t.triangles, tris({{0, 1, 2}, {2, 1, 3}}));
}

}  // namespace
}  // namespace quoril::shells
