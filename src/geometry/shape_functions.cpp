/*
 * Evaluates shape functions and their reference gradients for linear and quadratic hexahedra and
 * tetrahedra as closed formulas at one point. The hex functions loop over hex_reference_nodes and
 * use a node's coordinates as signs or selectors, so row k follows that table; the tet functions
 * write their rows out by hand in the order of tet_reference_nodes. Values and gradients are
 * separate formulas and have to be changed together. The point is not checked to lie inside the
 * element.
 */
#include "geometry/shape_functions.hpp"

#include "geometry/quadrature.hpp"

namespace quoril {

namespace {

// 1-D quadratic Lagrange factors on nodes -1, 0, 1, selected by the node coordinate.
inline double lag(double t, double node) {
    // Each factor is 1 at its own node and 0 at the other two: at t = 1 the three branches give 0,
    // 1 and 0.
    if (node < 0.0) return t * (t - 1.0) / 2.0;
    if (node > 0.0) return t * (t + 1.0) / 2.0;
    return 1.0 - t * t;
}
// Slopes of the three lag branches; they add up to zero for any t because the factors add up to
// one.
inline double dlag(double t, double node) {
    if (node < 0.0) return t - 0.5;
    if (node > 0.0) return t + 0.5;
    return -2.0 * t;
}

}  // namespace

TetP1Gradients tet_p1_shape_gradients() {
    TetP1Gradients G;
    G << -1, -1, -1,
          1,  0,  0,
          0,  1,  0,
          0,  0,  1;
    return G;
}

HexQ1Gradients hex_q1_shape_gradients(double xi, double eta, double zeta) {
    HexQ1Gradients G;
    for (int k = 0; k < 8; ++k) {
        const double xk = hex_reference_nodes[k][0], yk = hex_reference_nodes[k][1], zk = hex_reference_nodes[k][2];
        // Differentiating along one axis replaces that axis's factor, such as 1 + xi * xk, by its
        // slope xk. At the centre, corner 0 gives -1/8 in every column.
        G(k, 0) = xk * (1.0 + eta * yk) * (1.0 + zeta * zk) / 8.0;
        G(k, 1) = yk * (1.0 + xi * xk) * (1.0 + zeta * zk) / 8.0;
        G(k, 2) = zk * (1.0 + xi * xk) * (1.0 + eta * yk) / 8.0;
    }
    return G;
}

const std::array<HexQ1Gradients, 8>& hex_q1_gauss_gradients() {
    // Computed on the first call under the language's thread-safe static initialisation, then
    // shared by reference.
    static const std::array<HexQ1Gradients, 8> G = [] {
        constexpr double g = gauss2_abscissa;
        // Has to keep the order of the sign table in gauss_legendre_2x2x2, so that entry q here
        // belongs to quadrature point q.
        const double s[8][3] = {{-1, -1, -1}, {1, -1, -1}, {1, 1, -1}, {-1, 1, -1},
                                {-1, -1, 1},  {1, -1, 1},  {1, 1, 1},  {-1, 1, 1}};
        std::array<HexQ1Gradients, 8> out;
        for (int q = 0; q < 8; ++q)
            out[static_cast<std::size_t>(q)] = hex_q1_shape_gradients(g * s[q][0], g * s[q][1], g * s[q][2]);
        return out;
    }();
    return G;
}

HexQ2SerendipityGradients hex_q2_serendipity_shape_gradients(double xi, double eta, double zeta) {
    HexQ2SerendipityGradients G;
    for (int k = 0; k < 20; ++k) {
        const double xk = hex_reference_nodes[k][0], yk = hex_reference_nodes[k][1], zk = hex_reference_nodes[k][2];
        const double ax = 1.0 + xi * xk, ay = 1.0 + eta * yk, az = 1.0 + zeta * zk;
        // A corner has no zero coordinate and an edge midpoint exactly one, which tells the axis
        // its edge runs along. This holds for nodes 0-19 only; face centres have two zeros and
        // would land in the wrong branch.
        if (xk != 0.0 && yk != 0.0 && zk != 0.0) {
            // The product rule on ax * ay * az * (sum - 2) / 8 leaves xk * ay * az * (sum - 2 +
            // ax); folding in ax = 1 + xi * xk gives the doubled term and the -1.
            G(k, 0) = (2.0 * xi * xk + eta * yk + zeta * zk - 1.0) * xk * ay * az / 8.0;
            G(k, 1) = (xi * xk + 2.0 * eta * yk + zeta * zk - 1.0) * yk * ax * az / 8.0;
            G(k, 2) = (xi * xk + eta * yk + 2.0 * zeta * zk - 1.0) * zk * ax * ay / 8.0;
        } else if (xk == 0.0) {
            G(k, 0) = -2.0 * xi * ay * az / 4.0;
            G(k, 1) = (1.0 - xi * xi) * yk * az / 4.0;
            G(k, 2) = (1.0 - xi * xi) * ay * zk / 4.0;
        } else if (yk == 0.0) {
            G(k, 0) = xk * (1.0 - eta * eta) * az / 4.0;
            G(k, 1) = -2.0 * eta * ax * az / 4.0;
            G(k, 2) = ax * (1.0 - eta * eta) * zk / 4.0;
        } else {
            G(k, 0) = xk * ay * (1.0 - zeta * zeta) / 4.0;
            G(k, 1) = ax * yk * (1.0 - zeta * zeta) / 4.0;
            G(k, 2) = -2.0 * zeta * ax * ay / 4.0;
        }
    }
    return G;
}

HexQ2Gradients hex_q2_shape_gradients(double xi, double eta, double zeta) {
    HexQ2Gradients G;
    for (int k = 0; k < 27; ++k) {
        const double xk = hex_reference_nodes[k][0], yk = hex_reference_nodes[k][1], zk = hex_reference_nodes[k][2];
        const double lx = lag(xi, xk), ly = lag(eta, yk), lz = lag(zeta, zk);
        G(k, 0) = dlag(xi, xk) * ly * lz;
        G(k, 1) = lx * dlag(eta, yk) * lz;
        G(k, 2) = lx * ly * dlag(zeta, zk);
    }
    return G;
}

TetP2Gradients tet_p2_shape_gradients(double xi1, double xi2, double xi3) {
    const double l0 = 1.0 - xi1 - xi2 - xi3;
    TetP2Gradients G;
    // lambda0 drops by one per unit of each coordinate, so the chain rule gives the same negated
    // slope in all three columns, -3 at the origin.
    const double g0 = -(4.0 * l0 - 1.0);
    G.row(0) << g0, g0, g0;
    G.row(1) << 4.0 * xi1 - 1.0, 0.0, 0.0;
    G.row(2) << 0.0, 4.0 * xi2 - 1.0, 0.0;
    G.row(3) << 0.0, 0.0, 4.0 * xi3 - 1.0;
    // Edge rows differentiate four times the product of two barycentric coordinates. Rows 4, 6 and
    // 7 involve lambda0 and so fill every column; rows 5, 8 and 9 have one zero.
    G.row(4) << 4.0 * (l0 - xi1), -4.0 * xi1, -4.0 * xi1;
    G.row(5) << 4.0 * xi2, 4.0 * xi1, 0.0;
    G.row(6) << -4.0 * xi2, 4.0 * (l0 - xi2), -4.0 * xi2;
    G.row(7) << -4.0 * xi3, -4.0 * xi3, 4.0 * (l0 - xi3);
    G.row(8) << 4.0 * xi3, 0.0, 4.0 * xi1;
    G.row(9) << 0.0, 4.0 * xi3, 4.0 * xi2;
    return G;
}

Eigen::Matrix<double, 8, 1> hex_q1_shape_values(double xi, double eta, double zeta) {
    Eigen::Matrix<double, 8, 1> N;
    for (int k = 0; k < 8; ++k) {
        N[k] = (1.0 + xi * hex_reference_nodes[k][0]) * (1.0 + eta * hex_reference_nodes[k][1]) *
               (1.0 + zeta * hex_reference_nodes[k][2]) / 8.0;
    }
    return N;
}

Eigen::Matrix<double, 20, 1> hex_q2_serendipity_shape_values(double xi, double eta, double zeta) {
    Eigen::Matrix<double, 20, 1> N;
    for (int k = 0; k < 20; ++k) {
        const double xk = hex_reference_nodes[k][0], yk = hex_reference_nodes[k][1], zk = hex_reference_nodes[k][2];
        const double ax = 1.0 + xi * xk, ay = 1.0 + eta * yk, az = 1.0 + zeta * zk;
        if (xk != 0.0 && yk != 0.0 && zk != 0.0) {
            // The last bracket is 3 - 2 = 1 at the node itself and cancels the corner function at
            // neighbouring midpoints: for corner 0 at (0, -1, -1) it is 0 + 1 + 1 - 2 = 0.
            N[k] = ax * ay * az * (xi * xk + eta * yk + zeta * zk - 2.0) / 8.0;
        } else if (xk == 0.0) {
            N[k] = (1.0 - xi * xi) * ay * az / 4.0;
        } else if (yk == 0.0) {
            N[k] = ax * (1.0 - eta * eta) * az / 4.0;
        } else {
            N[k] = ax * ay * (1.0 - zeta * zeta) / 4.0;
        }
    }
    return N;
}

Eigen::Matrix<double, 27, 1> hex_q2_shape_values(double xi, double eta, double zeta) {
    Eigen::Matrix<double, 27, 1> N;
    for (int k = 0; k < 27; ++k) {
        N[k] = lag(xi, hex_reference_nodes[k][0]) * lag(eta, hex_reference_nodes[k][1]) *
               lag(zeta, hex_reference_nodes[k][2]);
    }
    return N;
}

Eigen::Matrix<double, 4, 1> tet_p1_shape_values(double xi1, double xi2, double xi3) {
    return Eigen::Matrix<double, 4, 1>(1.0 - xi1 - xi2 - xi3, xi1, xi2, xi3);
}

Eigen::Matrix<double, 10, 1> tet_p2_shape_values(double xi1, double xi2, double xi3) {
    const double l0 = 1.0 - xi1 - xi2 - xi3;
    Eigen::Matrix<double, 10, 1> N;
    // A corner term l * (2l - 1) vanishes at midpoints, where l is 0.5 or 0; an edge term reaches
    // 4 * 0.5 * 0.5 = 1 at its own midpoint. The edge order is that of tet_p2_edge_nodes.
    N << l0 * (2.0 * l0 - 1.0), xi1 * (2.0 * xi1 - 1.0), xi2 * (2.0 * xi2 - 1.0), xi3 * (2.0 * xi3 - 1.0),
        4.0 * l0 * xi1, 4.0 * xi1 * xi2, 4.0 * l0 * xi2, 4.0 * l0 * xi3, 4.0 * xi1 * xi3, 4.0 * xi2 * xi3;
    return N;
}

}  // namespace quoril
