/*
 * Computes the energy, stress and 9x9 stress derivative of a rotation-distance law, each from its
 * own decomposition of F, so the calls share no state.
 */
#include "fem/material_arap.hpp"

#include "geometry/isotropic_hessian.hpp"
#include "geometry/rotation_variant_svd.hpp"

namespace quoril::constitutive {

double ARAP::energy_density(const Mat3& F, const LameParams& p) {
    const RotationVariantSvd svd = rotation_variant_svd(F);
    return ((svd.I2 - (svd.I1 + svd.I1)) + 3.0) * p.mu;
}

Mat3 ARAP::stress(const Mat3& F, const LameParams& p) {
    const RotationVariantSvd svd = rotation_variant_svd(F);
    const double c = p.mu + p.mu;
    return (F - svd.R) * c;
}

void ARAP::stress_derivative(const Mat3& F, const LameParams& p, bool project, Mat9& D) {
    const RotationVariantSvd svd = rotation_variant_svd(F);
    InvariantDerivatives d;
    // psi is linear in I1 and I2, so only first derivatives are set.
    d.dpsi[0] = (-2.0) * p.mu;
    d.dpsi[1] = p.mu;
    D = project ? project_isotropic_hessian_spd(svd, d) : isotropic_dPdF(svd, d);
}

}  // namespace quoril::constitutive
