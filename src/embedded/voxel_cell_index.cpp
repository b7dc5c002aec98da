/*
 * Finds the hex of a lattice cell or of a point, -1 if there is none; a point whose own cell is
 * empty is retried across the lattice planes it nearly touches, so rounding at a face does not
 * lose it.
 */
#include <cmath>

#include "embedded/embedded_components.hpp"
#include "embedded/voxel_lookup.hpp"

namespace quoril {

std::int32_t VoxelCellIndex::at(std::int64_t x, std::int64_t y, std::int64_t z) const {
    if (x < 0 || y < 0 || z < 0 || x >= dims[0] || y >= dims[1] || z >= dims[2]) return -1;
    // x runs fastest, then y, then z, computed in int64.
    const std::size_t i = static_cast<std::size_t>(x + std::int64_t(dims[0]) * (y + std::int64_t(dims[1]) * z));
    return i < cells.size() ? cells[i] : -1;
}

std::int32_t VoxelCellIndex::find(const Eigen::Vector3d& p, double h) const {
    embedded::LatticePoint lp;
    if (!embedded::lattice_point(p, h, origin, lp)) return -1;
    const std::int32_t direct = at(lp.cell[0], lp.cell[1], lp.cell[2]);
    if (direct >= 0) return direct;
    std::int32_t found = -1;
    embedded::for_each_retry_cell(lp, [&](std::int64_t x, std::int64_t y, std::int64_t z) {
        found = at(x, y, z);
        return found >= 0;
    });
    return found;
}

}  // namespace quoril
