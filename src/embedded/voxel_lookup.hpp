#pragma once
// Point -> lattice cell arithmetic shared by the cell index and the point
// location in voxel meshes: coordinates in double and int64, never narrowed
// before they are known to lie in range.

#include <array>
#include <cmath>
#include <cstdint>

#include <Eigen/Core>

namespace quoril::embedded {

inline constexpr double plane_tolerance = 1e-9;  // voxel units

struct LatticePoint {
    std::array<std::int64_t, 3> cell{};   // floor(p / h) - origin
    std::array<std::int64_t, 3> plane{};  // round(p / h) - origin
    std::array<bool, 3> near{};           // within plane_tolerance of a lattice plane
};

// False for a non-finite point or one whose voxel coordinates exceed 2^52.
inline bool lattice_point(const Eigen::Vector3d& p, double h, const std::array<std::int32_t, 3>& origin,
                          LatticePoint& out) {
    for (int a = 0; a < 3; ++a) {
        const double v = p[a] / h;
        if (!std::isfinite(v) || std::abs(v) > 4503599627370496.0) return false;
        const double r = std::round(v);
        out.cell[static_cast<std::size_t>(a)] = static_cast<std::int64_t>(std::floor(v)) - origin[static_cast<std::size_t>(a)];
        out.plane[static_cast<std::size_t>(a)] = static_cast<std::int64_t>(r) - origin[static_cast<std::size_t>(a)];
        out.near[static_cast<std::size_t>(a)] = std::abs(v - r) < plane_tolerance;
    }
    return true;
}

// The cells on both sides of the nearest lattice plane of every near axis
// that the first lookup did not try; fn(x, y, z) returns true to stop.
// lower_all: the first lookup tried the cell and the one below it on every
// axis; otherwise only on the near axes.
template <class Fn>
bool for_each_across_plane_cell(const LatticePoint& lp, bool lower_all, Fn&& fn) {
    std::array<std::array<std::int64_t, 2>, 3> options;
    std::array<int, 3> count{};
    for (std::size_t a = 0; a < 3; ++a) {
        if (lp.near[a]) {
            options[a] = {lp.plane[a] - 1, lp.plane[a]};
            count[a] = 2;
        } else {
            options[a] = {lp.cell[a], lp.cell[a]};
            count[a] = 1;
        }
    }
    auto tried = [&](std::size_t a, std::int64_t v) {
        if (v == lp.cell[a]) return true;
        return (lower_all || lp.near[a]) && v == lp.cell[a] - 1;
    };
    for (int i = 0; i < count[0]; ++i)
        for (int j = 0; j < count[1]; ++j)
            for (int k = 0; k < count[2]; ++k) {
                const std::int64_t x = options[0][static_cast<std::size_t>(i)];
                const std::int64_t y = options[1][static_cast<std::size_t>(j)];
                const std::int64_t z = options[2][static_cast<std::size_t>(k)];
                if (tried(0, x) && tried(1, y) && tried(2, z)) continue;
                if (fn(x, y, z)) return true;
            }
    return false;
}

// The retry of a cell-index lookup whose own cell has no hex: the lower
// neighbours across near planes (dx outermost, skipping the cell itself),
// then the cells across the nearest planes.
template <class Fn>
bool for_each_retry_cell(const LatticePoint& lp, Fn&& fn) {
    const std::int64_t X = lp.cell[0], Y = lp.cell[1], Z = lp.cell[2];
    for (std::int64_t dx = lp.near[0] ? -1 : 0; dx <= 0; ++dx)
        for (std::int64_t dy = lp.near[1] ? -1 : 0; dy <= 0; ++dy)
            for (std::int64_t dz = lp.near[2] ? -1 : 0; dz <= 0; ++dz) {
                if (dx == 0 && dy == 0 && dz == 0) continue;
                if (fn(X + dx, Y + dy, Z + dz)) return true;
            }
    return for_each_across_plane_cell(lp, false, fn);
}

}  // namespace quoril::embedded
