#pragma once
// Material parameters graded over a regular axis-aligned voxel grid of a body's
// rest space. A value belongs to the centre of its voxel; sampling clamps at the
// outermost voxel centres and never extrapolates.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "geometry/material_params.hpp"

namespace quoril {

// Stored as int32; every value other than Nearest samples as Linear.
enum class GridInterpolation : std::int32_t { Linear = 0, Nearest = 1 };

template <class P>
struct GridField {
    std::int32_t nx = 1;
    std::int32_t ny = 1;
    std::int32_t nz = 1;
    std::array<double, 3> origin{0.0, 0.0, 0.0};   // lower corner of voxel (0, 0, 0)
    std::array<double, 3> spacing{1.0, 1.0, 1.0};  // voxel edge lengths
    GridInterpolation interpolation = GridInterpolation::Linear;
    std::vector<P> values;  // voxel (i, j, k) at (k * ny + j) * nx + i

    // The uniform grid: one voxel at the origin with unit spacing.
    GridField() : values(1) {}
    explicit GridField(const P& uniform_value) : values(1, uniform_value) {}

    // Checks per axis x, y, z: count >= 1, then spacing > 0 (NaN refused); then
    // that count == nx * ny * nz. Throws std::invalid_argument.
    GridField(const std::array<std::int32_t, 3>& dims, const std::array<double, 3>& origin_,
              const std::array<double, 3>& spacing_, const P* values_, std::size_t count,
              GridInterpolation interpolation_ = GridInterpolation::Linear)
        : nx(dims[0]), ny(dims[1]), nz(dims[2]), origin(origin_), spacing(spacing_),
          interpolation(interpolation_) {
        for (int a = 0; a < 3; ++a) {
            if (dims[a] < 1) throw std::invalid_argument("quoril: GridField needs at least one voxel per axis");
            if (!(spacing_[a] > 0.0)) throw std::invalid_argument("quoril: GridField needs a positive spacing per axis");
        }
        const std::uint64_t voxels = std::uint64_t(dims[0]) * std::uint64_t(dims[1]) * std::uint64_t(dims[2]);
        if (std::uint64_t(count) != voxels) {
            throw std::invalid_argument("quoril: GridField got " + std::to_string(count) + " values for " +
                                        std::to_string(voxels) + " voxels");
        }
        values.assign(values_, values_ + count);
    }

    GridField(const std::array<std::int32_t, 3>& dims, const std::array<double, 3>& origin_,
              const std::array<double, 3>& spacing_, const std::vector<P>& values_,
              GridInterpolation interpolation_ = GridInterpolation::Linear)
        : GridField(dims, origin_, spacing_, values_.data(), values_.size(), interpolation_) {}

    std::size_t voxel_index(std::int32_t i, std::int32_t j, std::int32_t k) const {
        return (std::size_t(k) * std::size_t(ny) + std::size_t(j)) * std::size_t(nx) + std::size_t(i);
    }

    // The parameters at rest-space point p: Nearest takes the voxel containing p
    // (lower faces included), Linear blends the eight surrounding voxel centres.
    // Pure, never fails; NaN coordinates map to the first voxel along that axis.
    P sample(const Eigen::Vector3d& p) const {
        const std::int32_t n[3] = {nx, ny, nz};
        if (interpolation == GridInterpolation::Nearest) {
            std::int32_t c[3];
            for (int a = 0; a < 3; ++a) {
                // Clamp in floating point: the cast of an out-of-range double is undefined.
                double f = std::floor((p[a] - origin[a]) / spacing[a]);
                if (!(f >= 0.0)) f = 0.0;
                const double top = double(n[a] - 1);
                if (f > top) f = top;
                c[a] = static_cast<std::int32_t>(f);
            }
            return values[voxel_index(c[0], c[1], c[2])];
        }
        std::int32_t lo[3], hi[3];
        double t[3];
        for (int a = 0; a < 3; ++a) {
            const double u = (p[a] - origin[a]) / spacing[a] - 0.5;
            const double c = std::floor(u);
            if (!(c >= 0.0)) {  // below the first centre, or NaN
                lo[a] = 0;
                hi[a] = n[a] > 1 ? 1 : 0;
                t[a] = 0.0;
            } else if (c >= double(n[a] - 1)) {
                lo[a] = hi[a] = n[a] - 1;
                t[a] = 0.0;
            } else {
                lo[a] = static_cast<std::int32_t>(c);
                hi[a] = lo[a] + 1;
                t[a] = u - c;
            }
        }
        P out{};
        for (int m = 0; m < 8; ++m) {
            const bool bx = m & 1, by = m & 2, bz = m & 4;
            const double w = ((bx ? t[0] : 1.0 - t[0]) * (by ? t[1] : 1.0 - t[1])) * (bz ? t[2] : 1.0 - t[2]);
            if (w == 0.0) continue;  // zero-weight corners are never read
            accumulate_scaled(out, w, values[voxel_index(bx ? hi[0] : lo[0], by ? hi[1] : lo[1], bz ? hi[2] : lo[2])]);
        }
        return out;
    }
};

}  // namespace quoril
