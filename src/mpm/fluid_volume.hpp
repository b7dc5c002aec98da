#pragma once
// A fluid particle's volume ratio over one step, shared by both transfer
// schemes. Matrices are 3x3, column-major.

#include <cmath>

namespace quoril {

inline double det3_colmajor(const double* M) {
    return M[0] * (M[4] * M[8] - M[7] * M[5]) - M[3] * (M[1] * M[8] - M[7] * M[2]) +
           M[6] * (M[1] * M[5] - M[4] * M[2]);
}

// The factor det(I + dt L) by which a fluid particle's J changes in one step.
// Below half it takes the exact flow's exp(dt tr L) instead, which stays
// positive where det(I + dt L) need not. `step` holds I + dt L.
inline double fluid_volume_step(const double* step, const double* L, double dt) {
    const double ratio = det3_colmajor(step);
    return ratio >= 0.5 ? ratio : std::exp(dt * (L[0] + L[4] + L[8]));
}

}  // namespace quoril
