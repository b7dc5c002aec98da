#pragma once
// The flattest rest shape an element may have. An element of shape measure s
// (its rest Jacobian's determinant over its longest edge cubed for a solid,
// its shorter edge over its neighbour for a rod) has stiffnesses that span
// about 1/s^2; rounding in the Hessian then reaches eps/s^2 of its stiffest
// mode, which only inertia can outweigh. Below s = eps^(3/4) that needs a
// timestep under eps^(1/4) (about 1e-4) of the time a wave takes to cross the
// element, so every step of any practical world fails to factor or diverges.

#include <cmath>
#include <limits>

namespace quoril {

inline double smallest_shape_measure() {
    static const double bound = std::pow(std::numeric_limits<double>::epsilon(), 0.75);
    return bound;
}

// Inertia against rounding. A Cholesky factorisation of M / dt^2 + K rounds an
// element's stiffness k by about eps k on the element's own nodes, while a
// motion that leaves the element rigid is held there only by the mass m of
// those nodes: once eps k dt^2 reaches m a pivot goes negative, at every step.
// Neighbours add their mass to the shared nodes, and with pins and contacts
// may hold what that mass cannot, so only a lone element is weighed by it at
// the call (and refused if held rigid motion would not save it either); for
// the others it only names the thinnest in a failed step's message.
// Measured on lone slivers (tets and hexes, linear and quadratic on lumped
// mass; k the largest eigenvalue of the element's stiffness at rest), steps
// raise from eps k dt^2 / m of about 0.2 up; the headroom keeps a factor of
// about 2 in the element's thickness from that. Without inertia (a static solve) there is nothing to compare with.
inline constexpr double inertia_rounding_headroom = 16.0;

// headroom * eps * k * dt^2 / m: the element factors while this stays <= 1.
inline double rounding_over_inertia(double stiffness, double mass, double dt) {
    return inertia_rounding_headroom * std::numeric_limits<double>::epsilon() * stiffness * (dt * dt) / mass;
}

}  // namespace quoril
