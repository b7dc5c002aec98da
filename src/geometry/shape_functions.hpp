#pragma once
// Reference elements of the solid element kinds: node order, reference
// coordinates, shape-function values and gradients.
//
// Hex kinds live on [-1, 1]^3 with coordinates (xi, eta, zeta); nodes 0-7 are
// the corners (hex_q1), 8-19 the edge midpoints (hex_q2_serendipity uses 0-19),
// 20-25 the face centres and 26 the centre (hex_q2 uses 0-26).
// Tet kinds use (xi1, xi2, xi3) >= 0 with xi1 + xi2 + xi3 <= 1, lambda0 =
// 1 - xi1 - xi2 - xi3; nodes 0-3 are the corners (origin, then the unit points
// of the three axes), tet_p2 adds edge nodes 4 (0,1), 5 (1,2), 6 (0,2),
// 7 (0,3), 8 (1,3), 9 (2,3).
//
// Gradient matrices are n x 3, column-major: entry (a, d) = dN_a / d(ref coord d).

#include <array>

#include <Eigen/Core>

namespace quoril {

using HexQ1Gradients = Eigen::Matrix<double, 8, 3>;
using HexQ2SerendipityGradients = Eigen::Matrix<double, 20, 3>;
using HexQ2Gradients = Eigen::Matrix<double, 27, 3>;
using TetP1Gradients = Eigen::Matrix<double, 4, 3>;
using TetP2Gradients = Eigen::Matrix<double, 10, 3>;

// Reference coordinates (xi, eta, zeta) of the 27 hex nodes.
inline constexpr std::array<std::array<double, 3>, 27> hex_reference_nodes{{
    {-1, -1, -1}, {1, -1, -1}, {1, 1, -1}, {-1, 1, -1},
    {-1, -1, 1},  {1, -1, 1},  {1, 1, 1},  {-1, 1, 1},
    {0, -1, -1},  {1, 0, -1},  {0, 1, -1}, {-1, 0, -1},
    {0, -1, 1},   {1, 0, 1},   {0, 1, 1},  {-1, 0, 1},
    {-1, -1, 0},  {1, -1, 0},  {1, 1, 0},  {-1, 1, 0},
    {0, 0, -1},   {0, 0, 1},   {0, -1, 0}, {0, 1, 0},
    {-1, 0, 0},   {1, 0, 0},   {0, 0, 0},
}};

// Reference coordinates (xi1, xi2, xi3) of the 10 tet nodes.
inline constexpr std::array<std::array<double, 3>, 10> tet_reference_nodes{{
    {0, 0, 0},     {1, 0, 0},     {0, 1, 0},     {0, 0, 1},   {0.5, 0, 0},
    {0.5, 0.5, 0}, {0, 0.5, 0},   {0, 0, 0.5},   {0.5, 0, 0.5}, {0, 0.5, 0.5},
}};

// Corner pairs of the tet_p2 edge nodes 4..9.
inline constexpr std::array<std::array<int, 2>, 6> tet_p2_edge_nodes{{
    {0, 1}, {1, 2}, {0, 2}, {0, 3}, {1, 3}, {2, 3},
}};

// Constant tet_p1 gradients: rows (-1,-1,-1), (1,0,0), (0,1,0), (0,0,1).
TetP1Gradients tet_p1_shape_gradients();

HexQ1Gradients hex_q1_shape_gradients(double xi, double eta, double zeta);
// Hex Q1 gradients at the 2x2x2 Gauss points, in corner order.
const std::array<HexQ1Gradients, 8>& hex_q1_gauss_gradients();
HexQ2SerendipityGradients hex_q2_serendipity_shape_gradients(double xi, double eta, double zeta);
HexQ2Gradients hex_q2_shape_gradients(double xi, double eta, double zeta);
TetP2Gradients tet_p2_shape_gradients(double xi1, double xi2, double xi3);

// Shape-function values at a reference point (the weights of a point inside an
// element, and the isoparametric map X(xi) = sum_k N_k(xi) x_k).
Eigen::Matrix<double, 8, 1> hex_q1_shape_values(double xi, double eta, double zeta);
Eigen::Matrix<double, 20, 1> hex_q2_serendipity_shape_values(double xi, double eta, double zeta);
Eigen::Matrix<double, 27, 1> hex_q2_shape_values(double xi, double eta, double zeta);
// (lambda0, xi1, xi2, xi3), lambda0 computed as 1 - xi1 - xi2 - xi3.
Eigen::Matrix<double, 4, 1> tet_p1_shape_values(double xi1, double xi2, double xi3);
Eigen::Matrix<double, 10, 1> tet_p2_shape_values(double xi1, double xi2, double xi3);

}  // namespace quoril
