/*
 * Builds tensor-product Gauss-Legendre tables for the hexahedron by value on each call, one by
 * scaling corner signs, the other by indexing per-axis points and weights.
 */
#include "geometry/quadrature.hpp"

namespace quoril {

std::array<QuadraturePoint, 8> gauss_legendre_2x2x2() {
    constexpr double g = gauss2_abscissa;
    // Signs of hex corner k.
    constexpr double s[8][3] = {{-1, -1, -1}, {1, -1, -1}, {1, 1, -1}, {-1, 1, -1},
                                {-1, -1, 1},  {1, -1, 1},  {1, 1, 1},  {-1, 1, 1}};
    std::array<QuadraturePoint, 8> q{};
    for (int k = 0; k < 8; ++k) q[k] = {s[k][0] * g, s[k][1] * g, s[k][2] * g, 1.0};
    return q;
}

std::array<QuadraturePoint, 27> gauss_legendre_3x3x3() {
    constexpr double P[3] = {-gauss3_abscissa, 0.0, gauss3_abscissa};
    constexpr double W[3] = {5.0 / 9.0, 8.0 / 9.0, 5.0 / 9.0};
    std::array<QuadraturePoint, 27> q{};
    // xi runs fastest; the weights sum to 8, the cube's volume, since W sums to 2 per axis.
    for (int l = 0; l < 3; ++l)
        for (int j = 0; j < 3; ++j)
            for (int i = 0; i < 3; ++i) q[i + 3 * j + 9 * l] = {P[i], P[j], P[l], (W[i] * W[j]) * W[l]};
    return q;
}

}  // namespace quoril
