#pragma once
// Derivatives of isotropic energies Psi(I1, I2, I3) of the rotation-variant
// invariants: dP/dF as a 9x9 matrix on vec(F), its analytic eigensystem (three
// scaling, three twist and three flip modes) and its positive semi-definite
// projection.

#include <array>

#include "geometry/mat3_kernels.hpp"
#include "geometry/rotation_variant_svd.hpp"

namespace quoril {

// Filled by a material model at one quadrature point. The kernels read only the
// entries a <= b of d2psi (positions 0, 1, 2, 4, 5, 8).
struct InvariantDerivatives {
    std::array<double, 3> dpsi{};   // dPsi/dI1, dPsi/dI2, dPsi/dI3
    std::array<double, 9> d2psi{};  // d2Psi/dIa dIb at 3a + b
};

// Modes 0-2 scaling (ascending), 3-5 twist, 6-8 flip; twist and flip modes belong
// to the singular-value planes (0, 1), (1, 2), (0, 2) in that order.
struct IsotropicHessianEigensystem {
    std::array<double, 9> eigenvalues;
    std::array<Mat3, 9> eigenmatrices;  // vec(Q_k) is the unit eigenvector of lambda_k
};

// Planes below this |sigma_i + sigma_j| get no 2 Psi1 / (sigma_i + sigma_j) term.
inline constexpr double twist_plane_guard = 1e-12;

// U M_k V^T: k = 0..2 u_k v_k^T; 3..5 twists and 6..8 flips of the planes
// (0, 1), (1, 2), (0, 2), entries +-1/sqrt(2).
std::array<Mat3, 9> twist_flip_eigenmatrices(const RotationVariantSvd& svd);

// d2Psi/dF2, unprojected.
Mat9 isotropic_dPdF(const RotationVariantSvd& svd, const InvariantDerivatives& d);

IsotropicHessianEigensystem isotropic_hessian_eigensystem(const RotationVariantSvd& svd, const InvariantDerivatives& d);

// sum_k max(lambda_k, 0) vec(Q_k) vec(Q_k)^T: negative eigenvalues clamped to
// exactly zero, no positive floor.
Mat9 project_isotropic_hessian_spd(const RotationVariantSvd& svd, const InvariantDerivatives& d);
// The same, telling whether it clamped an eigenvalue below -1 % of the
// largest (smaller clamps are rounding at rest).
Mat9 project_isotropic_hessian_spd(const RotationVariantSvd& svd, const InvariantDerivatives& d, bool& clamped);

}  // namespace quoril
