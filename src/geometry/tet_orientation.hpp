#pragma once
// Orientation of a tetrahedron that holds for every finite input: the
// determinant det[b - a | c - a | d - a] is taken on edge vectors scaled
// column by column by powers of two, so it neither overflows for coordinates
// near the largest double nor underflows for tiny elements, and its sign is
// that of the unscaled determinant.

#include <Eigen/Core>

namespace quoril {

// Positive for a positively oriented tet, negative for an inverted one, zero
// for a flat one (or a non-finite input, which has no orientation). Only the
// sign is meaningful; the magnitude is that of the scaled edge vectors.
double tet_orientation(const Eigen::Vector3d& a, const Eigen::Vector3d& b, const Eigen::Vector3d& c,
                       const Eigen::Vector3d& d);

}  // namespace quoril
