/*
 * Builds the 9x9 derivative of the stable neo-Hookean stress, either exactly from F and its
 * cofactors or, with project set, from the decomposition of F with negative eigenvalues clamped.
 */
#include "fem/material_stable_neohookean.hpp"

#include "geometry/isotropic_hessian.hpp"
#include "geometry/rotation_variant_svd.hpp"

namespace quoril::constitutive {

void StableNeoHookean::stress_derivative(const Mat3& F, const LameParams& p, bool project, Mat9& D,
                                         bool* clamped) {
    const double mu = p.mu;
    const double k = p.mu + p.lam;
    if (project) {
        const RotationVariantSvd svd = rotation_variant_svd(F);
        InvariantDerivatives d;
        d.dpsi[1] = 0.5 * mu;
        // At rest I3 = 1 leaves -mu, which cancels the mu F part of the stress.
        d.dpsi[2] = (svd.I3 - 1.0) * k - mu;
        d.d2psi[8] = k;
        bool any = false;
        D = project_isotropic_hessian_spd(svd, d, any);
        if (clamped) *clamped = any;
        return;
    }
    const double J = det3(F);
    const Mat3 C = cofactor3(F);
    const double s = k * (J - 1.0) - mu;
    D = mu * Mat9::Identity();
    add_scaled_9x9(D, s, det_hessian3(F));
    const auto g = vec9(C);
    accumulate_rank1_9x9(D, k, g, g);
}

}  // namespace quoril::constitutive
