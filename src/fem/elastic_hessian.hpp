#pragma once
// The element-matrix frame shared by every elastic Hessian kernel: the
// contraction of one quadrature point's 9x9 dP/dF with the point's shape
// gradients into the element matrix, and the scatter of the finished matrix
// as n^2 node blocks.
//
// The element matrix K is 3n x 3n, row-major, indexed by 3a + i for
// component i of local node a. Only its upper triangle is accumulated; the
// scatter mirrors it, so every element matrix is symmetric to the last bit.

#include <cstdint>

#include "core/hessian_block.hpp"
#include "geometry/mat3_kernels.hpp"

namespace quoril {

// K[3a + i, 3b + k] += w sum_{j,l} dN_a/dX_j D[i + 3j, k + 3l] dN_b/dX_l for
// 3a + i <= 3b + k. G is the point's n x 3 column-major gradient matrix.
template <int N>
inline void accumulate_point_hessian(const double* G, const Mat9& D, double w, double* K) {
    constexpr int C = 3 * N;
    // T[r][3b + k] = w sum_l D[r, k + 3l] dN_b/dX_l: D times the point's
    // displacement-to-vec(F) map, one column per element DOF.
    alignas(64) double T[9][C];
    const double* Dd = D.data();
    for (int b = 0; b < N; ++b) {
        const double g0 = w * G[b];
        const double g1 = w * G[b + N];
        const double g2 = w * G[b + 2 * N];
        for (int k = 0; k < 3; ++k) {
            const double* d0 = Dd + 9 * k;
            const double* d1 = Dd + 9 * (k + 3);
            const double* d2 = Dd + 9 * (k + 6);
            for (int r = 0; r < 9; ++r) T[r][3 * b + k] = d0[r] * g0 + d1[r] * g1 + d2[r] * g2;
        }
    }
    for (int a = 0; a < N; ++a) {
        const double ga0 = G[a];
        const double ga1 = G[a + N];
        const double ga2 = G[a + 2 * N];
        for (int i = 0; i < 3; ++i) {
            const int row = 3 * a + i;
            double* Krow = K + row * C;
            const double* t0 = T[i];
            const double* t1 = T[i + 3];
            const double* t2 = T[i + 6];
            for (int c = row; c < C; ++c) Krow[c] += ga0 * t0[c] + ga1 * t1[c] + ga2 * t2[c];
        }
    }
}

// Writes the element's n^2 blocks into out[a * n + b]: row node_offset +
// nodes[a], column node_offset + nodes[b], block (a, b) of the mirrored K,
// row-major.
template <int N>
inline void scatter_element_hessian(const double* K, const std::int32_t* nodes, std::int32_t node_offset,
                                    HessianBlock3* out) {
    constexpr int C = 3 * N;
    for (int a = 0; a < N; ++a) {
        for (int b = 0; b < N; ++b) {
            HessianBlock3& blk = out[a * N + b];
            blk.row = node_offset + nodes[a];
            blk.col = node_offset + nodes[b];
            for (int i = 0; i < 3; ++i) {
                const int r = 3 * a + i;
                for (int k = 0; k < 3; ++k) {
                    const int c = 3 * b + k;
                    blk.values[3 * i + k] = r <= c ? K[r * C + c] : K[c * C + r];
                }
            }
        }
    }
}

}  // namespace quoril
