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

}  // namespace quoril
