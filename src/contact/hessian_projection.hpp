#pragma once
// Positive semi-definite forms of local contact Hessians. A numeric
// projection (symmetrise, eigen-decompose, clamp negative eigenvalues to
// exactly 0, rebuild) serves every case without a closed form; the
// vertex-vertex and point-edge barriers write their Hessians as a few
// rank-one pairs instead, keeping only the positive ones.

#include <Eigen/Core>

#include "contact/barrier_eigen.hpp"
#include "contact/distance_kernels.hpp"
#include "geometry/psd_projection.hpp"

namespace quoril::contact {

using quoril::project_psd_9x9;

// H <- V diag(max(lambda, 0)) V^T of (H + H^T) / 2; no positive floor. The
// solver's convergence flag is not read; non-finite input passes through.
void project_psd_12x12(Mat12& H);
void project_psd_2x2(Eigen::Matrix2d& H);

// Vertex-vertex barrier W b(|xa - xb|^2 - offset_sq): at most one pair,
// W (4 d^2 b'' + 2 b') along (n, -n) when positive; none outside
// (0, activation). Its rank-one sum is the exact projection.
void vertex_vertex_barrier_eigensystem(const Vec3& xa, const Vec3& xb, double weight, double activation,
                                       double offset_sq, BarrierEigensystem6& list);

// Point-edge barrier W b(d^2 - offset_sq), d the distance of p from the line
// through e0, e1: the rotation pair (always positive inside the range) and
// the normal pair when its value is positive. The rank-one sum is positive
// semi-definite and close to, not equal to, the exact projection. Needs an
// edge of non-zero length.
void point_edge_barrier_eigensystem(const Vec3& p, const Vec3& e0, const Vec3& e1, double weight, double activation,
                                    double offset_sq, BarrierEigensystem9& list);

}  // namespace quoril::contact
