#pragma once
// The fixed weights that carry each input vertex of an embedded solid on the
// nodes of the voxel hex containing it, in the body's element order
// (8 trilinear, 27 triquadratic or 20 serendipity weights).

#include <cstdint>

#include <Eigen/Core>

#include "core/entity.hpp"
#include "core/world.hpp"
#include "embedded/embedded_components.hpp"

namespace quoril::embedded {

using IndexRows = Eigen::Matrix<std::int32_t, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// A point in a voxel mesh: its hex (-1 for a non-finite point) and local
// coordinates in [-1, 1] (-1 at corner 0, +1 at corner 6).
struct VoxelLocation {
    std::int32_t hex = -1;
    double xi = 0.0;
    double eta = 0.0;
    double zeta = 0.0;
};

// mesh needs at least one hex. A point in no accepted cell is clamped onto
// the hex with the nearest centre and counted in clamp_count.
VoxelLocation locate_in_voxel_mesh(const VoxelMesh& mesh, const Eigen::Vector3d& p, std::int32_t& clamp_count);

// Builders over the voxel mesh's hexes; connectivity row e belongs to voxel
// hex e (8, 27 or 20 columns in hex_reference_nodes order). Log one warning
// with the count of clamped points; throw std::invalid_argument for a
// non-finite point.
SurfaceProlongation build_q1_prolongation(const Eigen::Ref<const RowMatX3d>& points, const VoxelMesh& mesh,
                                          const Eigen::Ref<const IndexRows>& connectivity,
                                          std::int32_t hex_node_count);
SurfaceProlongation build_q2_prolongation(const Eigen::Ref<const RowMatX3d>& points, const VoxelMesh& mesh,
                                          const Eigen::Ref<const IndexRows>& connectivity,
                                          std::int32_t hex_node_count);
SurfaceProlongation build_serendipity_prolongation(const Eigen::Ref<const RowMatX3d>& points, const VoxelMesh& mesh,
                                                   const Eigen::Ref<const IndexRows>& connectivity,
                                                   std::int32_t hex_node_count);

// The creation steps of the quadratic orders: the body's promoted
// connectivity and RestPositions, or std::runtime_error.
SurfaceProlongation prolong_q2_body(const World& world, Entity body, const Eigen::Ref<const RowMatX3d>& points,
                                    const VoxelMesh& mesh);
SurfaceProlongation prolong_serendipity_body(const World& world, Entity body,
                                             const Eigen::Ref<const RowMatX3d>& points, const VoxelMesh& mesh);

// Row i = sum of weight * positions.row(node) over vertex i's entries.
RowMatX3d apply_surface_prolongation(const SurfaceProlongation& prolongation,
                                     const Eigen::Ref<const RowMatX3d>& positions);

}  // namespace quoril::embedded
