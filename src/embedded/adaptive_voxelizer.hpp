#pragma once
// The adaptive voxelizer: base lattice cells refined by octants down to the
// level a level field asks for, 2:1 balanced across faces, with the hanging
// nodes of fine faces on coarse ones recorded with their masters and weights.

#include <cstdint>
#include <functional>

#include <Eigen/Core>

#include "embedded/embedded_components.hpp"
#include "embedded/voxelizer.hpp"

namespace quoril::embedded {

// World point -> target hex edge length.
using SizingField = std::function<double(const Eigen::Vector3d&)>;
// World point -> refinement level (0 = base cell).
using LevelField = std::function<std::int32_t(const Eigen::Vector3d&)>;

// Level lround(log2(base_voxel_size / h)) clamped to [0, max_level]; max_level
// where the sizing field gives a value that is not > 0. A NaN from the sizing
// field is std::invalid_argument naming the value and the point.
LevelField sizing_to_level(SizingField sizing_field, double base_voxel_size, std::int32_t max_level);

// Calls level_field on the calling thread only. voxel_size of the result is
// the finest edge base_voxel_size / 2^Lmax (Lmax the largest level assigned).
VoxelMesh adaptive_voxelize_trimesh(const Eigen::Ref<const VertexMatrix>& V,
                                    const Eigen::Ref<const TriangleMatrix>& F, const LevelField& level_field,
                                    std::int32_t max_level, double base_voxel_size);

}  // namespace quoril::embedded
