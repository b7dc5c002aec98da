#pragma once
// The largest stiffness, force or load a world value may give. The solver
// squares such values (residual norms, energy products, Hessian sums), so one
// whose square is not finite overflows the step: every step would end
// unconverged with the body held still. Adders and setters refuse it.

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string_view>

#include <Eigen/Core>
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

// A muscle's tension is f_max cos(pennation) times its activation (or 1 for
// the passive part); it enters the gradient, which the solver squares:
// std::invalid_argument "<scope>: f_max ... gives a tension of ... that
// overflows the energy (...)".
inline void require_squarable_tension(std::string_view scope, double f_max, double cos_pennation,
                                      double activation) {
    const double peak = std::abs(f_max * cos_pennation) * std::max(1.0, std::abs(activation));
    if (!squarable(peak))
        throw std::invalid_argument(fmt::format(
            "{}: f_max {} with activation {} gives a tension of {} that overflows the energy (f_max * cos(pennation) "
            "* max(1, |activation|) must stay below {:.4g} N)",
            scope, f_max, activation, peak, largest_squarable()));
}

// A quarter of the largest double: the largest kinetic energy a start state
// may give. The step sums the inertia energy in its own order, and other
// terms add to it.
inline constexpr long double largest_kinetic_energy = std::numeric_limits<double>::max() / 4.0;

// Refuses a start velocity v whose kinetic energy (summed by the caller in
// long double) passes largest_kinetic_energy, naming its fastest row:
// std::invalid_argument "<scope>: v gives the body a kinetic energy of ...".
template <class Rows>
void require_kinetic_energy_bounded(std::string_view scope, std::string_view row_kind, long double energy,
                                    const Rows& v) {
    if (energy <= largest_kinetic_energy) return;
    Eigen::Index fastest = 0;
    for (Eigen::Index i = 1; i < v.rows(); ++i)
        if (v.row(i).stableNorm() > v.row(fastest).stableNorm()) fastest = i;
    throw std::invalid_argument(fmt::format(
        "{}: v gives the body a kinetic energy of {:.4g} J, which overflows the energy (it must stay below {:.4g} J); "
        "its fastest {}, row {}, moves at {:.4g} m/s",
        scope, energy, largest_kinetic_energy, row_kind, fastest, v.row(fastest).stableNorm()));
}

// Refuses an n x 3 matrix of positions or velocities with a component whose
// square overflows: the first step's energy would be infinite.
// std::invalid_argument "<scope>: <what> row i has a component of x <unit>,
// whose square overflows the energy (...)".
template <class Rows>
void require_squarable_rows(std::string_view scope, std::string_view what, std::string_view unit, const Rows& m) {
    for (Eigen::Index i = 0; i < m.rows(); ++i)
        for (Eigen::Index c = 0; c < m.cols(); ++c)
            if (!squarable(m(i, c)))
                throw std::invalid_argument(fmt::format(
                    "{}: {} row {} has a component of {} {}, whose square overflows the energy (every component must "
                    "stay below {:.4g} {})",
                    scope, what, i, m(i, c), unit, largest_squarable(), unit));
}

}  // namespace quoril
