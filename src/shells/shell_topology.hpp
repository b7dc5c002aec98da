#pragma once
// Edge numbering and adjacency of a manifold triangle list.
//
// Local edge k of a triangle joins its corners (k+1) mod 3 and (k+2) mod 3
// and lies opposite corner k. Edge ids follow the order of first appearance.

#include <cstdint>

#include <Eigen/Core>

#include "geometry/mesh.hpp"

namespace quoril::shells {

using RowMatX3i8 = Eigen::Matrix<std::int8_t, Eigen::Dynamic, 3, Eigen::RowMajor>;
using VecXu8 = Eigen::Matrix<std::uint8_t, Eigen::Dynamic, 1>;

struct ShellTopology {
    std::int32_t vertex_count = 0;  // 1 + the largest vertex index; 0 when empty
    std::int32_t triangle_count = 0;
    std::int32_t edge_count = 0;
    RowMatX3i triangles;          // copy of the input
    RowMatX2i edges;              // (lower, higher) vertex index
    RowMatX2i edge_triangles;     // first triangle, second triangle or -1
    RowMatX3i triangle_edges;     // edge id of local edge k of triangle i
    RowMatX3i opposite_vertices;  // vertex across local edge k, or -1 on the boundary
    RowMatX3i8 edge_signs;        // +1 when the triangle runs along the edge from lower to higher index
    VecXu8 boundary_edge;         // 1 for an edge with one triangle
    std::int32_t boundary_edge_count = 0;
};

// Throws std::runtime_error on an edge shared by three or more triangles.
ShellTopology build_shell_topology(const Eigen::Ref<const RowMatX3i>& F);

}  // namespace quoril::shells
