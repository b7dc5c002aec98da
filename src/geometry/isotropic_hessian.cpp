/*
 * Builds the second derivative of an isotropic energy with respect to F in two ways: directly by
 * the chain rule, and as nine eigenpairs expressed in the singular vectors. The eigenpairs come
 * from a 3x3 scaling block plus closed forms for the twist and flip modes. The projection rebuilds
 * the matrix from those pairs after zeroing negative eigenvalues, so no 9x9 eigenproblem is solved
 * numerically. Both routes share the plane tables and the guard for nearly vanishing singular
 * value sums.
 */
#include "geometry/isotropic_hessian.hpp"

#include <algorithm>
#include <cmath>

#include <Eigen/Eigenvalues>

namespace quoril {

namespace {

constexpr double inv_sqrt2 = 0.7071067811865475;

// Singular-value planes of the twist and flip modes, and the third index of each.
constexpr int plane_i[3] = {0, 1, 0};
constexpr int plane_j[3] = {1, 2, 2};
constexpr int plane_k[3] = {2, 0, 1};
// Sign of the twist entry (j, i); (i, j) takes the opposite sign.
constexpr double twist_sign[3] = {1.0, -1.0, -1.0};

// Twist eigenmatrix of plane p: U M V^T with M(j, i) = s c, M(i, j) = -s c.
Mat3 twist_matrix(const Mat3& U, const Mat3& V, int p) {
    const int i = plane_i[p], j = plane_j[p];
    return (twist_sign[p] * inv_sqrt2) * (U.col(j) * V.col(i).transpose() - U.col(i) * V.col(j).transpose());
}

}  // namespace

// With orthonormal U and V the nine matrices are orthonormal in the Frobenius product; the
// 1/sqrt(2) factor makes up for each twist and flip combining two unit outer products.
std::array<Mat3, 9> twist_flip_eigenmatrices(const RotationVariantSvd& svd) {
    std::array<Mat3, 9> Q;
    const Mat3& U = svd.U;
    const Mat3& V = svd.V;
    for (int k = 0; k < 3; ++k) Q[k].noalias() = U.col(k) * V.col(k).transpose();
    for (int p = 0; p < 3; ++p) {
        const int i = plane_i[p], j = plane_j[p];
        Q[3 + p] = twist_matrix(U, V, p);
        Q[6 + p] = inv_sqrt2 * (U.col(j) * V.col(i).transpose() + U.col(i) * V.col(j).transpose());
    }
    return Q;
}

Mat9 isotropic_dPdF(const RotationVariantSvd& svd, const InvariantDerivatives& d) {
    const double psi1 = d.dpsi[0], psi2 = d.dpsi[1], psi3 = d.dpsi[2];
    const double p11 = d.d2psi[0], p12 = d.d2psi[1], p13 = d.d2psi[2];
    const double p22 = d.d2psi[4], p23 = d.d2psi[5], p33 = d.d2psi[8];

    // Gradients of the three invariants: their outer products carry the second derivatives of Psi,
    // and the later steps add each first derivative times its invariant's own Hessian.
    const Vec9 g1 = vec9(svd.R);
    const Vec9 g2 = 2.0 * vec9(svd.F);
    const Mat3 cof = cofactor3(svd.F);
    const Vec9 g3 = vec9(cof);

    Mat9 H = scaled_outer_9x9(p11, g1, g1);
    accumulate_rank1_9x9(H, p22, g2, g2);
    accumulate_rank1_9x9(H, p33, g3, g3);
    // Mixed terms go in both orders, which keeps H symmetric while reading only the upper half of
    // d2psi.
    accumulate_rank1_9x9(H, p12, g1, g2);
    accumulate_rank1_9x9(H, p12, g2, g1);
    accumulate_rank1_9x9(H, p13, g1, g3);
    accumulate_rank1_9x9(H, p13, g3, g1);
    accumulate_rank1_9x9(H, p23, g2, g3);
    accumulate_rank1_9x9(H, p23, g3, g2);

    if (psi1 != 0.0) {
        // d2 I1 / dF2 lives in the twist modes with eigenvalue 2 / (sigma_i + sigma_j).
        const Mat3& U = svd.U;
        const Mat3& V = svd.V;
        for (int p = 0; p < 3; ++p) {
            const int i = plane_i[p], j = plane_j[p];
            const double s = svd.sigma[i] + svd.sigma[j];
            // The negated test also skips a NaN sum; a skipped plane loses only its psi1 term.
            if (!(std::abs(s) >= twist_plane_guard)) continue;
            const Mat3 T = twist_matrix(U, V, p);
            const Vec9 t = vec9(T);
            accumulate_rank1_9x9(H, psi1 * 2.0 / s, t, t);
        }
    }
    H.diagonal().array() += 2.0 * psi2;
    add_scaled_9x9(H, psi3, det_hessian3(svd.F));
    return H;
}

IsotropicHessianEigensystem isotropic_hessian_eigensystem(const RotationVariantSvd& svd,
                                                          const InvariantDerivatives& d) {
    const double psi1 = d.dpsi[0], psi2 = d.dpsi[1], psi3 = d.dpsi[2];
    const double p11 = d.d2psi[0], p12 = d.d2psi[1], p13 = d.d2psi[2];
    const double p22 = d.d2psi[4], p23 = d.d2psi[5], p33 = d.d2psi[8];
    const Eigen::Vector3d& s = svd.sigma;
    const double I1 = svd.I1, I2 = svd.I2, I3 = svd.I3;

    IsotropicHessianEigensystem out;
    const std::array<Mat3, 9> Q = twist_flip_eigenmatrices(svd);

    // Scaling block d2Psi/dsigma2; rho_i = I3 / sigma_i formed as the product of
    // the other two, finite at a zero singular value.
    const double rho[3] = {s[1] * s[2], s[0] * s[2], s[0] * s[1]};
    Mat3 A;
    for (int i = 0; i < 3; ++i) {
        A(i, i) = p11 + 2.0 * psi2 + 4.0 * s[i] * s[i] * p22 + rho[i] * rho[i] * p33 + 4.0 * s[i] * p12 +
                  2.0 * rho[i] * p13 + 4.0 * I3 * p23;
    }
    for (int p = 0; p < 3; ++p) {
        const int i = plane_i[p], j = plane_j[p], k = plane_k[p];
        const double sk = s[k];
        // Products are rewritten through the third index: for sigma = (1, 2, 3) and plane (0, 1),
        // 4 rho[2] = 8 equals 4 sigma_0 sigma_1.
        A(i, j) = A(j, i) = p11 + sk * psi3 + 4.0 * rho[k] * p22 + I3 * sk * p33 + 2.0 * (I1 - sk) * p12 +
                            sk * (I1 - sk) * p13 + 2.0 * sk * (I2 - sk * sk) * p23;
    }
    // Eigenvalues come back ascending with unit eigenvectors, whose components mix Q[0] to Q[2]
    // into the scaling modes.
    const Eigen::SelfAdjointEigenSolver<Mat3> es(A);
    for (int k = 0; k < 3; ++k) {
        out.eigenvalues[k] = es.eigenvalues()[k];
        const Eigen::Vector3d e = es.eigenvectors().col(k);
        out.eigenmatrices[k] = e[0] * Q[0] + e[1] * Q[1] + e[2] * Q[2];
    }
    for (int p = 0; p < 3; ++p) {
        const int i = plane_i[p], j = plane_j[p], k = plane_k[p];
        double twist = 2.0 * psi2 + s[k] * psi3;
        const double sum = s[i] + s[j];
        // Same guard as in isotropic_dPdF, so both describe the same matrix. With psi1 = 3 and sum
        // = 2 the term adds 3.
        if (std::abs(sum) >= twist_plane_guard) twist += 2.0 * psi1 / sum;
        out.eigenvalues[3 + p] = twist;
        out.eigenmatrices[3 + p] = Q[3 + p];
        out.eigenvalues[6 + p] = 2.0 * psi2 - s[k] * psi3;
        out.eigenmatrices[6 + p] = Q[6 + p];
    }
    return out;
}

Mat9 project_isotropic_hessian_spd(const RotationVariantSvd& svd, const InvariantDerivatives& d) {
    bool clamped = false;
    return project_isotropic_hessian_spd(svd, d, clamped);
}

Mat9 project_isotropic_hessian_spd(const RotationVariantSvd& svd, const InvariantDerivatives& d, bool& clamped) {
    const IsotropicHessianEigensystem es = isotropic_hessian_eigensystem(svd, d);
    Mat9 H = Mat9::Zero();
    // Clamped: some eigenvalue below -1 % of the largest. A point at rest has
    // zero flip curvatures that round either way; those clamps change nothing.
    double largest = 0.0;
    // std::max keeps its first argument when the second is NaN, so a NaN eigenvalue leaves largest
    // alone. Without a positive eigenvalue it stays 0 and any negative one counts as clamped.
    for (int k = 0; k < 9; ++k) largest = std::max(largest, es.eigenvalues[k]);
    clamped = false;
    for (int k = 0; k < 9; ++k) {
        double lambda = es.eigenvalues[k];
        if (lambda < 0.0) {  // NaN stays NaN
            // With largest = 100 the limit is -1: an eigenvalue of -0.5 is zeroed silently, one of
            // -2 also sets the flag.
            if (lambda < -0.01 * largest) clamped = true;
            lambda = 0.0;
        }
        if (lambda != 0.0) {
            const Vec9 q = vec9(es.eigenmatrices[k]);
            accumulate_rank1_9x9(H, lambda, q, q);
        }
    }
    return H;
}

}  // namespace quoril
