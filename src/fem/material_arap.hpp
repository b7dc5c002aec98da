#pragma once
// As-rigid-as-possible law: psi = mu |F - R|^2 = mu (I2 - 2 I1 + 3), R the
// rotation of the rotation-variant decomposition. Reads mu only.

#include "geometry/mat3_kernels.hpp"
#include "geometry/material_params.hpp"

namespace quoril::constitutive {

struct ARAP {
    using Params = LameParams;

    static double energy_density(const Mat3& F, const LameParams& p);
    // P = 2 mu (F - R).
    static Mat3 stress(const Mat3& F, const LameParams& p);
    static void stress_derivative(const Mat3& F, const LameParams& p, bool project, Mat9& D);
};

}  // namespace quoril::constitutive
