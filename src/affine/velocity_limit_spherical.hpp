#pragma once
// Spherical velocity limits: the relative rotation of two bodies measured on
// their (not orthonormalised) linear parts as a rotation pair q = (v, w)
// against the start-of-step reference, its rotation vector, the per-limit
// kernels and the step bound. Pure functions; nothing allocates.

#include <Eigen/Core>

#include "affine/affine_compiled_records.hpp"

namespace quoril::affine {

using Matrix4x24d = Eigen::Matrix<double, 4, 24>;

// g(a, x) = atan2(sqrt(a), x) / sqrt(a) and its partial derivatives; a is
// raised to at least 1e-20. g v is the rotation vector of a rotation pair
// (v, w) with a = |v|^2, x = w.
struct QuatLogFactor {
    double g = 0.0;
    double g_a = 0.0;
    double g_x = 0.0;
    double g_aa = 0.0;
    double g_ax = 0.0;
    double g_xx = 0.0;
};
QuatLogFactor quat_log_factor(double a, double x);

// Smallest real root t > lower of c0 + c1 t + c2 t^2 + c3 t^3 + c4 t^4, or
// +infinity (also for an all-zero polynomial).
double smallest_positive_quartic_root(double c0, double c1, double c2, double c3, double c4, double lower);

// Rotation pair of P = rot_ref^T A_j^T A_i (A_j = I when grounded):
// v = axial part, w = (trace P - 1) / 2. The Jacobian is over (q_i, q_j).
void spherical_relative_rotation(const Vector12d& q_i, const Vector12d& q_j, const SphericalVelocityLimitRecord& r,
                                 Eigen::Vector4d& q, Matrix4x24d* jacobian = nullptr);

// Rotation vector of a 3x3 matrix through its rotation pair.
Eigen::Vector3d rotation_vector_of(const Eigen::Matrix3d& M);

// Energy of a limit at the rotation pair q: h_eff k Phi(|r - bdf2_offset| / h_eff - omega_max).
double spherical_velocity_energy(const Eigen::Vector4d& q, const SphericalVelocityLimitRecord& r);

// Gradient (and Hessian) of the energy with respect to q; false, leaving
// them zero, when the limit is inactive.
bool spherical_velocity_penalty_eval(const Eigen::Vector4d& q, const SphericalVelocityLimitRecord& r,
                                     Eigen::Vector4d& gradient, Eigen::Matrix4d* hessian = nullptr);

// Symmetrises and clamps the negative eigenvalues to zero, in place.
void project_psd_4x4(Eigen::Matrix4d& H);

// Square root of a symmetric positive semidefinite 3x3 matrix (negative
// eigenvalues from rounding are taken as zero).
Eigen::Matrix3d psd_sqrt_3x3(const Eigen::Matrix3d& S);

// Adds s C(m, n) to the coupling between body_i's A(k, n) and body_j's
// A(k, m), k = 0..2, in both off-diagonal halves of H.
void add_rotation_cross_block(const Eigen::Matrix3d& C, Matrix24d& H, double s);

// The limit's 24x24 Hessian over (q_i, q_j), exact or made positive
// semidefinite.
void spherical_velocity_hessian(const SphericalVelocityLimitRecord& r, const Vector12d& q_i, const Vector12d& q_j,
                                bool project, Matrix24d& H);

// 0.9 of the first step t > 1e-12 along q + t dq at which the rotation angle
// since the start of the step reaches the limit's angle bound, or +inf.
double spherical_velocity_step_bound(const SphericalVelocityLimitRecord& r, const Vector12d& q_i,
                                     const Vector12d& q_j, const Vector12d& dq_i, const Vector12d& dq_j);

}  // namespace quoril::affine
