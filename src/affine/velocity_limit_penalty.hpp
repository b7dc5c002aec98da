#pragma once
// Penalty shapes of the velocity limits: a clamped log barrier that is +inf
// at the cap, and cubic and quadratic penalties that start at the cap.
// Pure scalar functions, safe in parallel loops.

#include "affine/affine_components.hpp"

namespace quoril::affine {

// Value and the first two derivatives of a penalty with respect to its argument.
struct PenaltyValue {
    double value = 0.0;
    double d1 = 0.0;
    double d2 = 0.0;
};

// Clamped log barrier of the excess a over the cap with band width w: zero
// while a <= -w (or w <= 0), +inf with zero derivatives once a >= 0, and
// -(d - w)^2 ln(d / w) in between, d = -a.
void velocity_barrier(double a, double w, double& B, double& dB, double& d2B);

// phi(a) of a mode: max(0, a)^3, max(0, a)^2 or the barrier of width w.
PenaltyValue velocity_penalty(VelocityPenaltyMode mode, double a, double w);

// Two-sided penalty of a signed rate t capped at +/- omega_max, with its
// derivatives with respect to t: Phi = phi(t - cap) + phi(-t - cap).
PenaltyValue two_sided_rate_penalty(VelocityPenaltyMode mode, double t, double omega_max, double w);

}  // namespace quoril::affine
