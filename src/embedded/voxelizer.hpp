#pragma once
// The uniform voxelizer: a closed triangle surface and a voxel size h become
// a mesh of equal axis-aligned cubes, every lattice cell the surface cuts plus
// every cell it encloses, with a dense cell -> hex index.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include <Eigen/Core>

#include "embedded/embedded_components.hpp"

namespace quoril::embedded {

using VertexMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic>;
using TriangleMatrix = Eigen::Matrix<std::int32_t, Eigen::Dynamic, Eigen::Dynamic>;

// Occupancy flag bits of a lattice cell.
inline constexpr std::uint8_t cell_cut = 1;       // some triangle overlaps it strictly
inline constexpr std::uint8_t cell_touched = 2;   // some triangle touches it within tolerance
inline constexpr std::uint8_t cell_exterior = 4;  // reached from the window boundary

inline bool cell_kept(std::uint8_t flags) { return (flags & cell_cut) || !(flags & cell_exterior); }

enum class CellOverlap : std::int32_t { separated = 0, touched = 1, cut = 2 };

// Throws std::invalid_argument (scope first) for a triangle index outside
// [0, N) or a non-finite vertex coordinate.
void validate_surface_input(std::string_view scope, const Eigen::Ref<const VertexMatrix>& V,
                            const Eigen::Ref<const TriangleMatrix>& F);

// The window from two cells below the surface's lowest cell to two above its
// highest. Throws std::runtime_error when it would exceed 2e8 cells and
// std::invalid_argument when its cell or node coordinates do not fit int32.
// V needs at least one row.
LatticeBox compute_lattice_box(const Eigen::Ref<const VertexMatrix>& V, double h);

// One flag byte per cell of box: rasterization (parallel over triangles),
// then the exterior flood fill from the window boundary.
std::vector<std::uint8_t> build_occupancy_lattice(const Eigen::Ref<const VertexMatrix>& V,
                                                  const Eigen::Ref<const TriangleMatrix>& F, const LatticeBox& box,
                                                  double h);

// Separating-axis test of a triangle (voxel coordinates) against the unit
// cell with absolute index cell, with a tolerance of 1e-9 voxel units.
CellOverlap triangle_cell_overlap(const Eigen::Vector3d& P0, const Eigen::Vector3d& P1, const Eigen::Vector3d& P2,
                                  const std::array<std::int64_t, 3>& cell);

// Logs the zero-cell warning and makes result empty with voxel_size h.
void warn_zero_cells(VoxelMesh& result, std::string_view process, double h);

// Checks: V and F with 3 columns, h finite and > 0, indices in range, finite
// vertices (std::invalid_argument). An empty result (after the zero-cell
// warning) when V has no rows or no cell is kept.
VoxelMesh voxelize_trimesh(const Eigen::Ref<const VertexMatrix>& V, const Eigen::Ref<const TriangleMatrix>& F,
                           double voxel_size);

}  // namespace quoril::embedded
