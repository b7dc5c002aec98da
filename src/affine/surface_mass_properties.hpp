#pragma once
// Volume integrals of a solid from its closed, outward-wound triangle surface
// (divergence theorem, projected face integrals).

#include <array>
#include <cstdint>

#include <Eigen/Core>

#include "affine/affine_components.hpp"
#include "geometry/mesh.hpp"

namespace quoril {

// T0 (volume), T1 (x, y, z), T2 (x, y, z), TP (xy, yz, zx). T1 is twice the
// first moments, T2 three times the second moments, TP twice the products.
using SurfaceMassSums = std::array<double, 10>;

// Adds triangle j's contributions to the ten sums; a zero-area triangle adds
// nothing.
void surface_mass_properties(const RowMatX3d& V, const AffineTriangles& F, std::int32_t j, SurfaceMassSums& sums);

// The ten sums over every triangle, as a parallel reduction (grain 1).
SurfaceMassSums surface_mass_sums(const RowMatX3d& V, const AffineTriangles& F);

}  // namespace quoril
