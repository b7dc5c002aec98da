#pragma once
// The largest stiffness, force or load a world value may give. The solver
// squares such values (residual norms, energy products, Hessian sums), so one
// whose square is not finite overflows the step: every step would end
// unconverged with the body held still. Adders and setters refuse it.

#include <cmath>
#include <limits>

namespace quoril {

inline double largest_squarable() {
    static const double bound = std::sqrt(std::numeric_limits<double>::max());
    return bound;
}

// |v| <= largest_squarable(); false for NaN and infinities.
inline bool squarable(double v) { return std::abs(v) <= largest_squarable(); }

}  // namespace quoril
