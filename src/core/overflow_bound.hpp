#pragma once
// The largest stiffness, force or load a world value may give. The solver
// squares such values (residual norms, energy products, Hessian sums), so one
// whose square is not finite overflows the step: every step would end
// unconverged with the body held still. Adders and setters refuse it.

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

namespace quoril {

inline double largest_squarable() {
    static const double bound = std::sqrt(std::numeric_limits<double>::max());
    return bound;
}

// |v| <= largest_squarable(); false for NaN and infinities.
inline bool squarable(double v) { return std::abs(v) <= largest_squarable(); }

// A friction force is mu times a normal force, and the solver squares it:
// std::invalid_argument "<scope>: friction_mu <mu> overflows the friction
// force (it must stay below ...)" for a finite mu past the bound.
inline void require_squarable_friction(std::string_view scope, double mu) {
    if (!squarable(mu))
        throw std::invalid_argument(
            fmt::format("{}: friction_mu {} overflows the friction force (it must stay below {:.4g})", scope, mu,
                        largest_squarable()));
}

}  // namespace quoril
