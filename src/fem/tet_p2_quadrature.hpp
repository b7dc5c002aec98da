#pragma once
// The 4-point rule of quadratic tets, exact for degree two: every rest
// quantity of a tet_p2 element (gradients, weights, material samples, lumped
// volumes, mass matrix) is integrated with it.

#include <array>

namespace quoril {

struct TetQuadraturePoint {
    double a;  // barycentric coordinates of nodes 1, 2, 3; node 0 has 1 - a - b - c
    double b;
    double c;
    double weight;
};

inline constexpr double tet_p2_quadrature_beta = 0.1381966011250105;   // (5 - sqrt 5) / 20
inline constexpr double tet_p2_quadrature_alpha = 0.5854101966249684;  // (5 + 3 sqrt 5) / 20

inline constexpr std::array<TetQuadraturePoint, 4> tet_p2_quadrature{{
    {tet_p2_quadrature_beta, tet_p2_quadrature_beta, tet_p2_quadrature_beta, 1.0 / 24.0},
    {tet_p2_quadrature_alpha, tet_p2_quadrature_beta, tet_p2_quadrature_beta, 1.0 / 24.0},
    {tet_p2_quadrature_beta, tet_p2_quadrature_alpha, tet_p2_quadrature_beta, 1.0 / 24.0},
    {tet_p2_quadrature_beta, tet_p2_quadrature_beta, tet_p2_quadrature_alpha, 1.0 / 24.0},
}};

}  // namespace quoril
