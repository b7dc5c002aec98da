/*
 * Forms the stress derivative by two routes: from the invariants when projection is asked for,
 * else straight from F, its cofactor and the second derivative of det F.
 */
#include "fem/material_neohookean_bw.hpp"

#include "geometry/isotropic_hessian.hpp"
#include "geometry/rotation_variant_svd.hpp"

namespace quoril::constitutive {

void NeohookeanBW::stress_derivative(const Mat3& F, const LameParams& p, bool project, Mat9& D) {
    const double mu = p.mu;
    const double lam = p.lam;
    if (project) {
        const RotationVariantSvd svd = rotation_variant_svd(F);
        const double I3 = svd.I3;
        const double l = std::log(I3);
        InvariantDerivatives d;
        d.dpsi[1] = 0.5 * mu;
        d.dpsi[2] = (lam * l - mu) / I3;
        // Quotient rule on the line above; at I3 = 1 the log is 0 and this gives lam + mu.
        d.d2psi[8] = ((1.0 - l) * lam + mu) / (I3 * I3);
        D = project_isotropic_hessian_spd(svd, d);
        return;
    }
    const double J = det3(F);
    const double l = std::log(J);
    const double c1 = (lam * l - mu) / J;
    const double c2 = ((1.0 - l) * lam + mu) / (J * J);
    const Mat3 C = cofactor3(F);
    D = mu * Mat9::Identity();
    add_scaled_9x9(D, c1, det_hessian3(F));
    // cof F is the gradient of J.
    const auto g = vec9(C);
    accumulate_rank1_9x9(D, c2, g, g);
}

}  // namespace quoril::constitutive
