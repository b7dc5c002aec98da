/*
 * Forms the stress derivative through the invariants when projected, else directly from F; both
 * routes differentiate lam (J - 1) cof F.
 */
#include "fem/material_quadratic_volume.hpp"

#include "geometry/isotropic_hessian.hpp"
#include "geometry/rotation_variant_svd.hpp"

namespace quoril::constitutive {

void QuadraticVolume::stress_derivative(const Mat3& F, const LameParams& p, bool project, Mat9& D) {
    const double lam = p.lam;
    if (project) {
        const RotationVariantSvd svd = rotation_variant_svd(F);
        InvariantDerivatives d;
        d.dpsi[2] = lam * (svd.I3 - 1.0);
        d.d2psi[8] = lam;
        D = project_isotropic_hessian_spd(svd, d);
        return;
    }
    const Mat3 C = cofactor3(F);
    const double J = F(0, 0) * C(0, 0) + F(0, 1) * C(0, 1) + F(0, 2) * C(0, 2);
    // The part from the change of cof F; zero at J = 1, where only the rank-one term below
    // remains.
    D = (lam * (J - 1.0)) * det_hessian3(F);
    const auto g = vec9(C);
    accumulate_rank1_9x9(D, lam, g, g);
}

}  // namespace quoril::constitutive
