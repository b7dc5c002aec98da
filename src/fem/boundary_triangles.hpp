#pragma once
// Flat boundary triangles of quadratic element meshes: every boundary face is
// covered by sub-triangles over all nodes lying on it, wound like the face
// (outward for positively oriented elements). Faces are emitted in ascending
// order of their sorted corner ids; a face met once is a boundary face.

#include <cstdint>

#include <Eigen/Core>

#include "geometry/mesh.hpp"

namespace quoril {

// Connectivity rows in the promoted node order; 4, 6 and 8 triangles per face.
RowMatX3i tet_p2_boundary_triangles(const Eigen::Ref<const Eigen::Matrix<std::int32_t, Eigen::Dynamic, 10, Eigen::RowMajor>>& elements);
RowMatX3i hex_q2_serendipity_boundary_triangles(
    const Eigen::Ref<const Eigen::Matrix<std::int32_t, Eigen::Dynamic, 20, Eigen::RowMajor>>& elements);
RowMatX3i hex_q2_boundary_triangles(
    const Eigen::Ref<const Eigen::Matrix<std::int32_t, Eigen::Dynamic, 27, Eigen::RowMajor>>& elements);

}  // namespace quoril
