#pragma once
// Quadratic volume law: psi = lam/2 (J - 1)^2. Penalises volume change only;
// mu is never read. Finite for every F, with no barrier at J = 0.

#include "geometry/mat3_kernels.hpp"
#include "geometry/material_params.hpp"

namespace quoril::constitutive {

struct QuadraticVolume {
    using Params = LameParams;

    static double energy_density(const Mat3& F, const LameParams& p) {
        const double Jm1 = det3(F) - 1.0;
        return ((0.5 * p.lam) * Jm1) * Jm1;
    }

    // P = lam (J - 1) cof F.
    static Mat3 stress(const Mat3& F, const LameParams& p) {
        const Mat3 C = cofactor3(F);
        const double J = F(0, 0) * C(0, 0) + F(0, 1) * C(0, 1) + F(0, 2) * C(0, 2);
        return (p.lam * (J - 1.0)) * C;
    }

    static void stress_derivative(const Mat3& F, const LameParams& p, bool project, Mat9& D);
};

}  // namespace quoril::constitutive
