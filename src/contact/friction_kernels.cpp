/*
 * Evaluates the tangential friction Hessian in two dimensions, lifts it to node coordinates
 * through the tangent basis and node coefficients, and sums edge-edge energies.
 */
#include "contact/friction_kernels.hpp"

#include "contact/hessian_projection.hpp"

namespace quoril::contact {

// Pins records to packed doubles: 4 scalars, 6 for the basis, 3 per node, then the coordinates, so
// ee has 4 + 6 + 12 + 2 = 24.
static_assert(sizeof(FrictionRecordVV) == 16 * sizeof(double));
static_assert(sizeof(FrictionRecordEV) == 20 * sizeof(double));
static_assert(sizeof(FrictionRecordEE) == 24 * sizeof(double));
static_assert(sizeof(FrictionRecordPV) == 13 * sizeof(double));

Eigen::Matrix2d friction_tangent_hessian(const Eigen::Vector2d& u2, double eps, bool project) {
    const double y = u2.norm();
    Eigen::Matrix2d M2;
    if (y == 0.0) {
        // At rest: the static stiffness 2 / eps; none for plain Coulomb.
        M2 = (eps > 0.0 ? 2.0 / eps : 0.0) * Eigen::Matrix2d::Identity();
    } else if (y >= eps) {
        // The Hessian of y itself.
        const double inv_y3 = 1.0 / (y * y * y);
        // Zero along u2 and 1 / y across it, hence already semi-definite: u2 = (3, 4) gives [16,
        // -12; -12, 9] / 125, which maps u2 to 0.
        M2 << u2[1] * u2[1], -u2[0] * u2[1], -u2[0] * u2[1], u2[0] * u2[0];
        M2 *= inv_y3;
    } else {
        // With eps = 1 and y = 0.5 the stiffness is 1 along u2 and 1.5 across it.
        M2 = friction_f1_over_y(y, eps) * Eigen::Matrix2d::Identity() - (1.0 / (y * eps * eps)) * (u2 * u2.transpose());
        if (project) project_psd_2x2(M2);
    }
    return M2;
}

// The result has no stiffness along the normal of t0 and t1.
Eigen::Matrix3d friction_hessian_pv(const Vec3& t0, const Vec3& t1, const Eigen::Matrix2d& M2, double k) {
    Eigen::Matrix<double, 3, 2> T;
    T << t0, t1;
    return k * (T * M2 * T.transpose());
}

void friction_hessian_4node(const Vec3& t0, const Vec3& t1, const Eigen::Matrix2d& M2, double k,
                            const std::array<double, 4>& c, Mat12& H) {
    Eigen::Matrix<double, 2, 12> J;
    for (int j = 0; j < 4; ++j) {
        J.block<1, 3>(0, 3 * j) = c[j] * t0.transpose();
        J.block<1, 3>(1, 3 * j) = c[j] * t1.transpose();
    }
    const Eigen::Matrix<double, 2, 12> KJ = (k * M2) * J;
    // noalias skips a temporary; J and KJ are locals, so H cannot overlap them.
    H.noalias() = J.transpose() * KJ;
}

double sum_friction_energy_ee(const double* positions, const std::int32_t* indices, const FrictionRecordEE* records,
                              std::int64_t begin, std::int64_t end, double running) {
    // Adding in order onto running makes consecutive ranges, chained, reproduce one full pass
    // exactly.
    for (std::int64_t i = begin; i < end; ++i)
        running += EdgeEdgeFriction::energy(positions, indices + 4 * i, records[i]);
    return running;
}

}  // namespace quoril::contact
