/*
 * Evaluates scalar penalties on how far a rate exceeds its cap, together with first and second
 * derivatives, and folds them into a symmetric penalty for signed rates.
 */
#include "affine/velocity_limit_penalty.hpp"

#include <cmath>
#include <limits>

namespace quoril::affine {

void velocity_barrier(double a, double w, double& B, double& dB, double& d2B) {
    if (w <= 0.0 || a <= -w) {
        B = dB = d2B = 0.0;
        return;
    }
    if (a >= 0.0) {
        B = std::numeric_limits<double>::infinity();
        dB = d2B = 0.0;
        return;
    }
    // t falls from 1 at the band's edge to 0 at the cap. Value and both derivatives vanish at t =
    // 1, so the barrier joins the zero region smoothly; w = 1 and a = -0.5 give B = 0.173 and dB =
    // 1.193.
    const double t = -a / w;
    const double lt = std::log(t);
    const double tm = t - 1.0;
    B = -w * w * tm * tm * lt;
    dB = w * (2.0 * tm * lt + tm * tm / t);
    d2B = -(4.0 * tm / t + 2.0 * lt - tm * tm / (t * t));
}

PenaltyValue velocity_penalty(VelocityPenaltyMode mode, double a, double w) {
    PenaltyValue p;
    switch (mode) {
        case VelocityPenaltyMode::Cubic: {
            const double m = a > 0.0 ? a : 0.0;
            p = {m * m * m, 3.0 * m * m, 6.0 * m};
            break;
        }
        case VelocityPenaltyMode::Quadratic: {
            const double m = a > 0.0 ? a : 0.0;
            p = {m * m, 2.0 * m, a > 0.0 ? 2.0 : 0.0};
            break;
        }
        case VelocityPenaltyMode::Barrier:
            velocity_barrier(a, w, p.value, p.d1, p.d2);
            break;
    }
    return p;
}

PenaltyValue two_sided_rate_penalty(VelocityPenaltyMode mode, double t, double omega_max, double w) {
    const PenaltyValue up = velocity_penalty(mode, t - omega_max, w);
    const PenaltyValue down = velocity_penalty(mode, -t - omega_max, w);
    // The lower side depends on -t, so its first derivative changes sign and its second does not.
    return {up.value + down.value, up.d1 - down.d1, up.d2 + down.d2};
}

}  // namespace quoril::affine
