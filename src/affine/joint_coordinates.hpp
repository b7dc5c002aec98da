#pragma once
// Joint coordinates over the DOFs of a joint's two bodies: rail stencils and
// the hinge angle with its derivatives. Pure functions, safe to call from
// parallel loops; they allocate nothing.
//
// A body's DOFs are q = (t, a_0, a_1, a_2): position 3 + r + 3c holds A(r, c).
// Pair vectors and matrices are over (q_i, q_j), 24 entries.

#include <utility>

#include <Eigen/Core>

#include "affine/affine_compiled_records.hpp"

namespace quoril::affine {

// 8-vector of group weights over (t_i, a_i0, a_i1, a_i2, t_j, a_j0, a_j1, a_j2).
using GroupWeights = Eigen::Matrix<double, 8, 1>;

// (a, r): sum a_g G_g is x_i(p) - x_j(p) (x_i(p) when grounded); sum r_g G_g
// is A_j v, the direction v carried by body_j (r = 0 when grounded).
std::pair<GroupWeights, GroupWeights> joint_anchor_stencil(const PrismaticRailFrame& rail, const Eigen::Vector3d& v);

// theta = atan2(V . q, U . q) with optional gradient and (symmetric) Hessian.
// With U = cos_row, V = sin_row this is a grounded hinge angle.
double grounded_revolute_angle(const Vector12d& q, const Vector12d& U, const Vector12d& V, Vector12d* gradient = nullptr,
                               Matrix12d* hessian = nullptr);

// Hinge angle of body_i relative to body_j,
// atan2((A_i ref_a) . (A_j ref_b), (A_i ref_a) . (A_j ref_a)), in (-pi, pi].
double revolute_joint_angle(const Vector12d& q_i, const Vector12d& q_j, const Eigen::Vector3d& ref_a,
                            const Eigen::Vector3d& ref_b, Vector24d* gradient = nullptr, Matrix24d* hessian = nullptr);

// The hinge angle of a compiled revolute record over its pair of bodies:
// relative to body_j for a body pair, from the grounded frame otherwise (whose
// derivatives are zero on body_j's half).
double revolute_pair_angle(double pair_sign, const Eigen::Vector3d& ref_a, const Eigen::Vector3d& ref_b,
                           const Vector12d& cos_row, const Vector12d& sin_row, const Vector12d& q_i,
                           const Vector12d& q_j, Vector24d* gradient = nullptr, Matrix24d* hessian = nullptr);

// Positive-semidefinite substitute for the Hessian of an energy E(theta) of
// the hinge angle, E'' = e2 and E' = e1; overwrites H.
void revolute_angle_hessian_psd(Matrix24d& H, const Vector12d& q_i, const Vector12d& q_j, const Eigen::Vector3d& ref_a,
                                const Eigen::Vector3d& ref_b, double e2, double e1);

// The 3x3 linear part of a body's DOFs.
inline Eigen::Matrix3d linear_part(const Vector12d& q) {
    return Eigen::Map<const Eigen::Matrix3d>(q.data() + 3);
}

}  // namespace quoril::affine
