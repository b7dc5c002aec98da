#pragma once
// Gauss-Legendre rules of the hex kinds on [-1, 1]^3.

#include <array>

namespace quoril {

struct QuadraturePoint {
    double xi;
    double eta;
    double zeta;
    double weight;
};

// 1/sqrt(3): the 1-D two-point abscissa.
inline constexpr double gauss2_abscissa = 0.5773502691896257;
// sqrt(3/5): the outer 1-D three-point abscissa.
inline constexpr double gauss3_abscissa = 0.7745966692414834;

// The hex_q1 rule: point k at (+-1/sqrt(3))^3 with the signs of hex node k,
// weight 1 each, so each point is the one nearest its node.
std::array<QuadraturePoint, 8> gauss_legendre_2x2x2();

// The rule of the quadratic hexes: point q = i + 3j + 9l at (P[i], P[j], P[l]),
// P = (-sqrt(3/5), 0, sqrt(3/5)), weight (W[i] * W[j]) * W[l], W = (5/9, 8/9, 5/9).
std::array<QuadraturePoint, 27> gauss_legendre_3x3x3();

}  // namespace quoril
