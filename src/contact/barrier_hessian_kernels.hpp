#pragma once
// Barrier Hessians of single contact pairs.
//
// point_plane_barrier writes the Hessian of scale * b(d - offset), d the
// squared point-plane or line-line distance, as closed-form rank-one pairs,
// so that a positive semi-definite Hessian costs a few rank-one updates
// instead of a 12x12 eigen-decomposition. edge_edge_distance_hessian gives
// the full 12x12 Hessian of an edge-edge pair for any region, with the
// parallel-edge mollifier.

#include <cstdint>

#include "contact/barrier_eigen.hpp"
#include "contact/distance_kernels.hpp"

namespace quoril::contact {

// Stencil layouts of point_plane_barrier, with the difference vectors the
// caller passes:
//   face-vertex (0): points (p, t0, t1, t2); u = t0 - t1, v = t2 - t1, w = p - t1
//   edge-edge (other): points (a0, a1, b0, b1); u = a1 - a0, v = b1 - b0, w = b0 - a0
// In both d = (w . n)^2 / |n|^2 with n = u x v.
inline constexpr std::int32_t kFaceVertexLayout = 0;
inline constexpr std::int32_t kEdgeEdgeLayout = 1;

// Returns false (count 0) when |u x v|^2 <= |v|^2 (1e-8 |u|^2): too
// degenerate for the closed form, the caller uses the full Hessian. Returns
// true with no pairs when s = d - offset lies outside (0, dhat2), else with
// the two positive in-plane pairs and, when its value is positive, the
// normal pair. The two negative in-plane modes are dropped: the pairs are the
// Hessian with its negative local modes removed.
bool point_plane_barrier(const Vec3& u, const Vec3& v, const Vec3& w, std::int32_t layout, BarrierEigensystem& out,
                         double scale, double dhat2, double offset);

// The same system by switches. all_pairs also appends the normal pair
// whatever its sign and the two negative in-plane modes, so that the five
// pairs sum to the exact Hessian; line_line selects the edge-edge layout.
// weight multiplies the barrier (the product of the stencil's factors).
bool point_plane_barrier(const Vec3& a, const Vec3& b, const Vec3& offset_vector, bool all_pairs, bool line_line,
                         BarrierEigensystem& list, double weight, double activation, double offset_sq);

// Exact Hessian of c m(x) b(d - offset), c = factor1 * factor2 * factor3 (in
// that order), d the squared distance of the region, x = |(a1 - a0) x
// (b1 - b0)|^2 and m the mollifier with threshold eps_x (off when
// eps_x <= 0). points: a0, a1, b0, b1 as twelve consecutive doubles. All 144
// entries are written; zero outside the active range. Not symmetrised or
// projected here.
void edge_edge_distance_hessian(const double* points, EdgeEdgeRegion region, Mat12& out, double factor1,
                                double factor2, double dhat2, double factor3, double eps_x, double offset);

// The same Hessian with the barrier record's names: weight W = kappa * scale
// * weight, x = d - offset_sq against activation.
inline void edge_edge_barrier_hessian(const double* points, std::int32_t ee_case, double kappa, double scale,
                                      double activation, double weight, double eps_x, double offset_sq, Mat12& out) {
    edge_edge_distance_hessian(points, static_cast<EdgeEdgeRegion>(static_cast<std::uint32_t>(ee_case)), out, kappa,
                               scale, activation, weight, eps_x, offset_sq);
}

}  // namespace quoril::contact
