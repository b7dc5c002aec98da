#pragma once
// Stable Fung law: a rest-stable neo-Hookean ground state in (mu0, lam) plus an
// exponential stiffening in I_C = |F|^2:
//   psi = mu0/2 (I_C - 3) + gamma/2 (e - 1) + lam_s/2 (J - alpha)^2,
//   e = exp(mu1/2 (I_C - 3)), mu_eff = mu0 + gamma mu1 / 2,
//   lam_s = lam + mu_eff, alpha = 1 + mu_eff / lam_s.
// The volume term sits at alpha so that the rest state carries no stress.
//
// Two parameter corners are made well defined: gamma = 0 drops the
// exponential part entirely (so an overflowing exponent cannot turn 0 * inf
// into NaN), and lam_s = 0 uses the limit of the volume term without its
// infinite constant, -mu_eff (J - 1), whose stress and Hessian are the
// lam_s -> 0 limits of the general ones.

#include <cmath>

#include "geometry/mat3_kernels.hpp"
#include "geometry/material_params.hpp"

namespace quoril::constitutive {

struct StableFung {
    using Params = FungParams;

    static double energy_density(const Mat3& F, const FungParams& p) {
        const double Ic = F.squaredNorm();
        const double J = det3(F);
        const double h = p.mu1 * (0.5 * p.gamma);
        const double lam_s = (p.lam + p.mu0) + h;
        double vol;
        if (lam_s != 0.0) {
            const double alpha = (h + p.mu0) / lam_s + 1.0;
            vol = (0.5 * lam_s) * (J - alpha) * (J - alpha);
        } else {
            vol = -(p.mu0 + h) * (J - 1.0);
        }
        const double hard = p.gamma != 0.0 ? (std::exp(0.5 * p.mu1 * (Ic - 3.0)) - 1.0) * (0.5 * p.gamma) : 0.0;
        return vol + (0.5 * p.mu0) * (Ic - 3.0) + hard;
    }

    // P = (mu0 + gamma mu1 / 2 e) F + lam_s (J - alpha) cof F.
    static Mat3 stress(const Mat3& F, const FungParams& p) {
        const Mat3 C = cofactor3(F);
        const double J = F(0, 0) * C(0, 0) + F(0, 1) * C(0, 1) + F(0, 2) * C(0, 2);
        const double Ic = F.squaredNorm();
        const double h = 0.5 * p.gamma * p.mu1;
        const double lam_s = p.lam + p.mu0 + h;
        const double e = p.gamma != 0.0 ? std::exp((Ic - 3.0) * p.mu1 * 0.5) : 0.0;
        const double mu_e = 2.0 * (0.5 * p.mu0 + 0.25 * p.gamma * p.mu1 * e);
        double s;
        if (lam_s != 0.0) {
            const double alpha = (h + p.mu0) / lam_s + 1.0;
            s = (J - alpha) * lam_s;
        } else {
            s = -(p.mu0 + h);
        }
        return mu_e * F + s * C;
    }

    // *clamped (if given): whether the projection clamped a negative eigenvalue.
    static void stress_derivative(const Mat3& F, const FungParams& p, bool project, Mat9& D,
                                  bool* clamped = nullptr);
};

}  // namespace quoril::constitutive
