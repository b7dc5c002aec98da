/*
 * Evaluates energy, stress and stress derivative from the invariants of a decomposition that each
 * call redoes for itself.
 */
#include "fem/material_corotational.hpp"

#include "geometry/isotropic_hessian.hpp"
#include "geometry/rotation_variant_svd.hpp"

namespace quoril::constitutive {

double Corotational::energy_density(const Mat3& F, const LameParams& p) {
    const RotationVariantSvd svd = rotation_variant_svd(F);
    const double a = (svd.I2 - (svd.I1 + svd.I1)) + 3.0;
    const double b = ((0.5 * p.lam) * (svd.I1 - 3.0)) * (svd.I1 - 3.0);
    return p.mu * a + b;
}

Mat3 Corotational::stress(const Mat3& F, const LameParams& p) {
    const RotationVariantSvd svd = rotation_variant_svd(F);
    // Gathers the R parts of both stress terms. At F = R, I1 = 3 leaves -2 mu R + 2 mu F = 0.
    const double c = (svd.I1 - 3.0) * p.lam + (-2.0 * p.mu);
    return c * svd.R + (2.0 * p.mu) * F;
}

void Corotational::stress_derivative(const Mat3& F, const LameParams& p, bool project, Mat9& D) {
    const RotationVariantSvd svd = rotation_variant_svd(F);
    InvariantDerivatives d;
    d.dpsi[0] = (svd.I1 - 3.0) * p.lam + (-2.0 * p.mu);
    d.dpsi[1] = p.mu;
    // Only the lam term is quadratic in I1, hence one constant second derivative.
    d.d2psi[0] = p.lam;
    D = project ? project_isotropic_hessian_spd(svd, d) : isotropic_dPdF(svd, d);
}

}  // namespace quoril::constitutive
