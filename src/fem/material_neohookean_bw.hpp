#pragma once
// Compressible neo-Hookean law with a logarithmic volume term:
//   psi = mu/2 (I_C - 3) - mu ln J + lam/2 (ln J)^2.
// Finite only for J > 0: an inverted point gives NaN and a collapsed one an
// infinite value, which the line search rejects; the terms of this law bound
// the step so that trial states keep J > 0.

#include <cmath>

#include "geometry/mat3_kernels.hpp"
#include "geometry/material_params.hpp"

namespace quoril::constitutive {

struct NeohookeanBW {
    using Params = LameParams;

    static double energy_density(const Mat3& F, const LameParams& p) {
        const double mu = p.mu;
        const double Ic = F.squaredNorm();
        const double l = std::log(det3(F));
        return ((Ic - 3.0) * (0.5 * mu) - mu * l) + ((0.5 * p.lam) * l) * l;
    }

    // P = mu F + (lam ln J - mu) / J cof F.
    static Mat3 stress(const Mat3& F, const LameParams& p) {
        const Mat3 C = cofactor3(F);
        const double J = F(0, 0) * C(0, 0) + F(0, 1) * C(0, 1) + F(0, 2) * C(0, 2);
        const double s = (p.lam * std::log(J) - p.mu) / J;
        return s * C + p.mu * F;
    }

    static void stress_derivative(const Mat3& F, const LameParams& p, bool project, Mat9& D);
};

}  // namespace quoril::constitutive
