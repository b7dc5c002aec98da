#include "fem/material_stable_fung.hpp"

#include "geometry/isotropic_hessian.hpp"
#include "geometry/rotation_variant_svd.hpp"

namespace quoril::constitutive {

void StableFung::stress_derivative(const Mat3& F, const FungParams& p, bool project, Mat9& D, bool* clamped) {
    const double h = 0.5 * p.gamma * p.mu1;
    const double lam_s = p.lam + p.mu0 + h;
    // psi_3 = lam_s (I3 - alpha), or its limit -mu_eff when lam_s = 0.
    auto volume_slope = [&](double I3) {
        if (lam_s == 0.0) return -(p.mu0 + h);
        const double alpha = (h + p.mu0) / lam_s + 1.0;
        return (I3 - alpha) * lam_s;
    };
    auto fill = [&](double I2, double I3, InvariantDerivatives& d) {
        const double e = p.gamma != 0.0 ? std::exp((I2 - 3.0) * p.mu1 * 0.5) : 0.0;
        d.dpsi[1] = 0.25 * p.gamma * p.mu1 * e + 0.5 * p.mu0;
        d.dpsi[2] = volume_slope(I3);
        d.d2psi[4] = 0.125 * p.gamma * p.mu1 * p.mu1 * e;
        d.d2psi[8] = lam_s;
    };
    InvariantDerivatives d;
    if (project) {
        const RotationVariantSvd svd = rotation_variant_svd(F);
        fill(svd.I2, svd.I3, d);
        bool any = false;
        D = project_isotropic_hessian_spd(svd, d, any);
        if (clamped) *clamped = any;
        return;
    }
    // The energy has no I1 part, so the exact derivative needs no
    // decomposition: 2 psi_2 I + psi_22 (2f)(2f)^T + psi_33 g g^T + psi_3 H_J.
    fill(F.squaredNorm(), det3(F), d);
    const Mat3 C = cofactor3(F);
    D = (2.0 * d.dpsi[1]) * Mat9::Identity();
    const auto f = vec9(F);
    accumulate_rank1_9x9(D, 4.0 * d.d2psi[4], f, f);
    const auto g = vec9(C);
    accumulate_rank1_9x9(D, d.d2psi[8], g, g);
    add_scaled_9x9(D, d.dpsi[2], det_hessian3(F));
}

}  // namespace quoril::constitutive
