#pragma once
// Deterministic combinatorial utilities over element and triangle connectivity.
// Output orders are part of the contract: boundary faces come in ascending order
// of their sorted node keys, unique edges in ascending (smaller, larger) order.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "geometry/mesh.hpp"

namespace quoril {

// Outward boundary triangles of a volume mesh and their unique sorted edges.
struct BoundaryTopology {
    RowMatX3i F;  // T x 3, outward by the right-hand rule for positive elements
    RowMatX2i E;  // Ne x 2, rows (smaller, larger), ascending
};

// Local face tables: hex faces (z min, z max, y min, y max, x min, x max) and
// tet faces (face k is opposite local node k), each wound outward.
inline constexpr std::array<std::array<int, 4>, 6> hex_local_faces{{
    {0, 3, 2, 1}, {4, 5, 6, 7}, {0, 1, 5, 4}, {2, 3, 7, 6}, {0, 4, 7, 3}, {1, 2, 6, 5},
}};
inline constexpr std::array<std::array<int, 3>, 4> tet_local_faces{{
    {1, 2, 3}, {0, 3, 2}, {0, 1, 3}, {0, 2, 1},
}};

using ColMatXi = Eigen::Matrix<std::int32_t, Eigen::Dynamic, Eigen::Dynamic>;
using ColMatXd = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic>;

// Faces met exactly once (interior and non-manifold faces are dropped), as the
// oriented face of their occurrence, in ascending order of the sorted key.
std::vector<std::array<std::int32_t, 4>> hex_boundary_faces(const Eigen::Ref<const RowMatX8i>& hexes);
std::vector<std::array<std::int32_t, 3>> tet_boundary_faces(const Eigen::Ref<const RowMatX4i>& tets);

// Boundary quads split as (q0, q1, q2), (q0, q2, q3).
BoundaryTopology hex_boundary_triangles(const Eigen::Ref<const RowMatX8i>& hexes);
BoundaryTopology tet_boundary_triangles(const Eigen::Ref<const RowMatX4i>& tets);

// Unique undirected edges of a triangle list, ascending; a repeated vertex gives (v, v).
RowMatX2i triangle_edges(const Eigen::Ref<const RowMatX3i>& F);

// Union-find root of every vertex (labels are root indices, not compacted).
// Throws std::runtime_error when n < 0 or an endpoint lies outside [0, n).
std::vector<std::int32_t> vertex_components(std::int32_t n, const Eigen::Ref<const ColMatXi>& E);

// Components of triangles connected through shared vertices, numbered from 0 in
// order of each component's first triangle. Throws on a negative index.
Eigen::VectorXi triangle_components(const Eigen::Ref<const ColMatXi>& F);

// Signed enclosed volume per label: sum of x0 . (x1 x x2) / 6 over the label's
// triangles; positive for outward winding. Throws on a negative label, a label
// count other than the triangle count or a vertex index outside X.
Eigen::VectorXd component_volumes(const Eigen::Ref<const RowMatX3d>& X, const Eigen::Ref<const ColMatXi>& F,
                                  const Eigen::Ref<const Eigen::VectorXi>& labels);

// 1 where edge row i is a side of some face (first of duplicate rows only).
std::vector<std::uint8_t> edges_on_faces(const Eigen::Ref<const ColMatXi>& E, const Eigen::Ref<const ColMatXi>& F);

// Arc-length parametrisation of the polylines formed by the edges on no face:
// curves numbered by their smaller end vertex and measured from it; -1 and 0.0
// for vertices on no free edge.
void curve_arc_length(const Eigen::Ref<const ColMatXd>& X, const Eigen::Ref<const ColMatXi>& E,
                      const Eigen::Ref<const ColMatXi>& F, Eigen::VectorXi& curve_index,
                      Eigen::VectorXd& arc_length);

// Throws std::runtime_error unless every directed edge has its reverse exactly once.
void require_closed_oriented(const Eigen::Ref<const ColMatXi>& F);

// An edge of a triangle surface not shared by exactly two triangles running
// along it in opposite directions: vertices a < b, the triangles using it and
// how many of those run from a to b.
struct UnpairedEdge {
    std::int32_t a = 0;
    std::int32_t b = 0;
    std::int32_t uses = 0;
    std::int32_t forward = 0;
};

// The smallest such edge of F (m x 3, indices >= 0), or nullopt when F is
// closed and consistently wound. A triangle that repeats a vertex bounds
// nothing and is skipped: the two sides it runs along its one edge would
// otherwise pair with each other and hide whatever it was meant to cover.
std::optional<UnpairedEdge> first_unpaired_edge(const Eigen::Ref<const ColMatXi>& F);

// Labels the triangles of a closed, consistently wound F (first_unpaired_edge
// found nothing) by the closed surface each belongs to: triangles sharing an
// edge share a label. Labels count from 0 in the order of each surface's
// first triangle; a triangle that repeats a vertex gets -1. Returns the
// number of surfaces.
std::int32_t label_closed_surfaces(const Eigen::Ref<const ColMatXi>& F, std::vector<std::int32_t>& label);

// The first of num_vertices vertices that no triangle of F (indices already
// checked to be in range) names, or -1.
template <class Triangles>
std::int64_t first_vertex_in_no_triangle(Eigen::Index num_vertices, const Triangles& F) {
    std::vector<std::uint8_t> used(static_cast<std::size_t>(num_vertices), 0);
    for (Eigen::Index t = 0; t < F.rows(); ++t)
        for (Eigen::Index k = 0; k < F.cols(); ++k) used[static_cast<std::size_t>(F(t, k))] = 1;
    for (std::size_t v = 0; v < used.size(); ++v)
        if (!used[v]) return static_cast<std::int64_t>(v);
    return -1;
}

}  // namespace quoril
