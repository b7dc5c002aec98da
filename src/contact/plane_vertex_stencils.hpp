#pragma once
// Contact of moving surface points with the world's infinite planes: the
// barrier stencils of every point within reach of a plane, and their lagged
// friction records. No spatial search: every listed point meets every plane.

#include <cstdint>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "contact/barrier_stencils.hpp"
#include "contact/broadphase.hpp"
#include "contact/friction_kernels.hpp"
#include "contact/lagged_friction.hpp"
#include "contact/stencil_set.hpp"

namespace quoril::contact {

using PlaneRows = Eigen::Matrix<double, Eigen::Dynamic, 3>;

// Rewrites set and pv_planes: for each point of points (in order) and each
// plane j (in order), a row when the point's squared distance to the plane
// is below (e + dhat)^2, e = vertex_offsets[point] (0 when vertex_offsets is
// empty); a NaN distance counts as within reach. Planes whose normal is zero
// (or not a number) are skipped. A row weighs 0.25 vertex_weights[point], as
// a point against a triangle no finer than it does, or 1 when vertex_weights
// is empty. X is n x 3, column-major.
void build_plane_vertex_set(StencilSet<PlaneBarrierParams>& set, const PositionsView& X,
                            std::span<const std::int32_t> points, const PlaneRows& origins, const PlaneRows& normals,
                            std::span<const double> vertex_offsets, std::span<const double> vertex_weights,
                            double kappa, double dhat, std::vector<std::int32_t>& pv_planes);

// Rewrites set with one friction record per row of contact: the barrier's
// normal force at X (zero outside its range; with X_lin, the force that the
// Newton model linearised at X_lin gives at X, as linear_normal_force says,
// negative where it pulls, for the caller to settle), a tangent basis of the
// plane, the point's position in X, mu[i] and epsv_dt.
void build_plane_vertex_friction(StencilSet<FrictionRecordPV>& set, const StencilSet<PlaneBarrierParams>& contact,
                                 std::span<const double> mu, const PositionsView& X, double epsv_dt,
                                 const PositionsView* X_lin = nullptr);

// Orthonormal tangents of a plane of normal m (m need not be unit length):
// t0 from (1, 0, 0) x m or (0, 1, 0) x m, whichever is longer (a tie takes
// the second), t1 along m x t0. A zero normal gives zero tangents.
void plane_tangent_basis(const Vec3& m, Vec3& t0, Vec3& t1);

}  // namespace quoril::contact
