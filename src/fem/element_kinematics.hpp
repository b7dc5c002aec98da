#pragma once
// Per-element kinematics shared by the elastic loops: gathering node
// positions, the deformation gradient at a quadrature point, and the nodal
// forces of a point's stress. Written as plain fixed-size loops so that they
// inline into the element kernels.

#include <cstdint>

#include <Eigen/Core>

#include "geometry/mat3_kernels.hpp"

namespace quoril::detail {

// Column a of X: the position of block node nodes[a] in x (3 per node).
template <int N>
inline void gather_positions(const double* x, const std::int32_t* nodes, Eigen::Matrix<double, 3, N>& X) {
    for (int a = 0; a < N; ++a) {
        const double* p = x + 3 * std::int64_t(nodes[a]);
        X(0, a) = p[0];
        X(1, a) = p[1];
        X(2, a) = p[2];
    }
}

// F = X G: F_ij = sum_a x_a,i dN_a/dX_j, G the point's n x 3 column-major
// gradients.
template <int N>
inline void deformation_gradient(const Eigen::Matrix<double, 3, N>& X, const double* G, Mat3& F) {
    for (int j = 0; j < 3; ++j) {
        const double* g = G + N * j;
        double f0 = 0.0, f1 = 0.0, f2 = 0.0;
        for (int a = 0; a < N; ++a) {
            f0 += X(0, a) * g[a];
            f1 += X(1, a) * g[a];
            f2 += X(2, a) * g[a];
        }
        F(0, j) = f0;
        F(1, j) = f1;
        F(2, j) = f2;
    }
}

// Column a of forces gains wP grad N_a (wP the weighted stress).
template <int N>
inline void accumulate_nodal_forces(const Mat3& wP, const double* G, Eigen::Matrix<double, 3, N>& forces) {
    for (int a = 0; a < N; ++a) {
        const double d0 = G[a], d1 = G[a + N], d2 = G[a + 2 * N];
        for (int i = 0; i < 3; ++i) forces(i, a) += wP(i, 0) * d0 + wP(i, 1) * d1 + wP(i, 2) * d2;
    }
}

}  // namespace quoril::detail
