#pragma once
// Stable neo-Hookean law: psi = mu/2 (I_C - 3) - mu (J - 1) + (mu + lam)/2 (J - 1)^2.
// A polynomial in F: defined, finite and smooth for inverted (J < 0) and
// flattened (J = 0) points alike.

#include "geometry/mat3_kernels.hpp"
#include "geometry/material_params.hpp"

namespace quoril::constitutive {

struct StableNeoHookean {
    using Params = LameParams;

    static double energy_density(const Mat3& F, const LameParams& p) {
        const double mu = p.mu;
        const double Ic = F.squaredNorm();
        const double Jm1 = det3(F) - 1.0;
        return ((Ic - 3.0) * (0.5 * mu) - mu * Jm1) + ((mu + p.lam) * 0.5 * Jm1) * Jm1;
    }

    // P = mu F + ((mu + lam)(J - 1) - mu) cof F.
    static Mat3 stress(const Mat3& F, const LameParams& p) {
        const Mat3 C = cofactor3(F);
        const double J = F(0, 0) * C(0, 0) + F(0, 1) * C(0, 1) + F(0, 2) * C(0, 2);
        const double s = (p.mu + p.lam) * (J - 1.0) - p.mu;
        return s * C + p.mu * F;
    }

    // dP/dF on vec(F); project: its positive semi-definite part through the
    // analytic eigensystem, and *clamped (if given) tells whether it clamped
    // a negative eigenvalue.
    static void stress_derivative(const Mat3& F, const LameParams& p, bool project, Mat9& D,
                                  bool* clamped = nullptr);
};

}  // namespace quoril::constitutive
