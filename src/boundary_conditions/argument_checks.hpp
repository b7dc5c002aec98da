#pragma once
// Checks the boundary-condition world functions run on their arguments before
// they change anything, so a refused call leaves the world as it was.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "boundary_conditions/rest_surface.hpp"
#include "core/overflow_bound.hpp"
#include "geometry/mesh.hpp"

namespace quoril::boundary_conditions {

// std::invalid_argument "<what> must be finite (row <i> is not)" for the first
// row holding a NaN or an infinity.
inline void require_finite_rows(const RowMatX3d& m, const std::string& what) {
    for (Eigen::Index i = 0; i < m.rows(); ++i)
        if (!m.row(i).allFinite())
            throw std::invalid_argument(what + " must be finite (row " + std::to_string(i) + " is not)");
}

// std::invalid_argument "<what> row <i> overflows: ..." for the first row with a
// component whose square is not finite: such a load's energy and residual
// overflow and every step would end unconverged with the body held still.
inline void require_squarable_rows(const RowMatX3d& m, const std::string& what) {
    for (Eigen::Index i = 0; i < m.rows(); ++i)
        for (Eigen::Index c = 0; c < 3; ++c)
            if (!squarable(m(i, c)))
                throw std::invalid_argument(what + " row " + std::to_string(i) +
                                            " gives a force that overflows the energy (every component must stay "
                                            "below " +
                                            fmt::format("{:.4g}", largest_squarable()) + ")");
}

// std::invalid_argument "<scope>: <name> <value> overflows the <what> (it must
// stay below ...)" for a value past largest_squarable(): the solver squares
// the force it gives.
inline void require_squarable_value(const char* scope, const char* name, double value, const char* what,
                                    const char* unit) {
    if (!squarable(value))
        throw std::invalid_argument(fmt::format("{}: {} {} overflows the {} (it must stay below {:.4g} {})", scope,
                                                name, value, what, largest_squarable(), unit));
}

// A spring pin pulls node i toward its target with k (target - x): refuses a
// target row with a component whose square overflows, or whose pull k |target|
// would, since the step's residual squares it and every step would end
// unconverged with the body held still.
inline void require_pin_reachable(const char* scope, const RowMatX3d& targets, double stiffness) {
    for (Eigen::Index i = 0; i < targets.rows(); ++i)
        for (Eigen::Index c = 0; c < 3; ++c) {
            const double t = targets(i, c);
            if (!squarable(t))
                throw std::invalid_argument(fmt::format(
                    "{}: targets row {} has a component of {} m, whose square overflows the energy (every component "
                    "must stay below {:.4g} m)",
                    scope, i, t, largest_squarable()));
            if (!squarable(stiffness * t))
                throw std::invalid_argument(fmt::format(
                    "{}: targets row {} has a component of {} m, which with stiffness {} gives a pin force of {} N "
                    "that overflows the energy (stiffness * |target| must stay below {:.4g} N)",
                    scope, i, t, stiffness, stiffness * t, largest_squarable()));
        }
}

// A negative face index is refused for every body; the upper bound where the
// body's boundary surface is known before the simulator is built (surface
// null otherwise: the first step checks the published one, with the same
// message).
inline void require_faces_in_range(const RestSurface* surface, const std::vector<std::int32_t>& faces,
                                   const char* message) {
    for (const std::int32_t f : faces)
        if (f < 0 || (surface != nullptr && f >= surface->F.rows())) throw std::invalid_argument(message);
}

}  // namespace quoril::boundary_conditions
