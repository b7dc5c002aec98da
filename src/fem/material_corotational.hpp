#pragma once
// Corotational law: psi = mu |F - R|^2 + lam/2 (tr S - 3)^2 with F = R S the
// rotation-variant polar decomposition, evaluated from the invariants
// I1 = tr S and I2 = |F|^2. Inversion is carried by the signed last singular
// value, so energy and stress stay finite through det F = 0.

#include "geometry/mat3_kernels.hpp"
#include "geometry/material_params.hpp"

namespace quoril::constitutive {

struct Corotational {
    using Params = LameParams;

    static double energy_density(const Mat3& F, const LameParams& p);
    // P = 2 mu (F - R) + lam (I1 - 3) R.
    static Mat3 stress(const Mat3& F, const LameParams& p);
    static void stress_derivative(const Mat3& F, const LameParams& p, bool project, Mat9& D);
};

}  // namespace quoril::constitutive
