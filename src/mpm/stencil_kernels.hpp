#pragma once
// The affine stencils of the MPM elastic terms, F(x) = f_base + sum_j x_{n_j} v_j^T
// over N slots: the deformation gradient, the nodal forces of a stress and
// the 3x3 Hessian blocks of an element Hessian. Shared by the per-particle
// (27 slots) and the per-cell (8 slots) terms.

#include <cstddef>
#include <cstdint>

#include <Eigen/Core>

#include "core/block_accumulator.hpp"
#include "geometry/mat3_kernels.hpp"

namespace quoril::mpm_detail {

// F from the N slots of the stencil at the grid positions xs.
template <int N>
Mat3 stencil_deformation(const double (&slot_vectors)[N][3], const double* f_base, const std::int32_t* nodes,
                         const double* xs) {
    Mat3 F = Eigen::Map<const Mat3>(f_base);
    for (int k = 0; k < N; ++k) {
        const double* xn = xs + 3 * static_cast<std::size_t>(nodes[k]);
        const double* v = slot_vectors[k];
        for (int c = 0; c < 3; ++c)
            for (int r = 0; r < 3; ++r) F(r, c) += xn[r] * v[c];
    }
    return F;
}

// grad_{n_k} += P v_k for the first s slots (P: volume times first Piola stress).
template <int N>
void scatter_stencil_gradient(const Mat3& P, const double (&slot_vectors)[N][3], const std::int32_t* nodes, int s,
                              double* gs) {
    for (int k = 0; k < s; ++k) {
        const double* v = slot_vectors[k];
        double* gn = gs + 3 * static_cast<std::size_t>(nodes[k]);
        for (int r = 0; r < 3; ++r) gn[r] += P(r, 0) * v[0] + P(r, 1) * v[1] + P(r, 2) * v[2];
    }
}

// The s x s blocks B_a^T H B_b of the first s slots, row by row into
// acc.blocks from slot on; B_b(r + 3c, r) = v_{b,c}, node n + base.
template <int N>
void write_stencil_hessian_blocks(const Mat9& H, const double (&slot_vectors)[N][3], const std::int32_t* nodes,
                                  int s, std::int32_t base, BlockAccumulator<3, 3>& acc, std::int64_t slot) {
    // T_b = H B_b.
    Eigen::Matrix<double, 9, 3> T[N];
    for (int b = 0; b < s; ++b) {
        const double* vb = slot_vectors[b];
        for (int j = 0; j < 3; ++j) T[b].col(j) = H.col(j) * vb[0] + H.col(j + 3) * vb[1] + H.col(j + 6) * vb[2];
    }
    for (int a = 0; a < s; ++a) {
        const double* va = slot_vectors[a];
        for (int b = 0; b < s; ++b, ++slot) {
            auto& blk = acc.blocks[static_cast<std::size_t>(slot)];
            blk.row = base + nodes[a];
            blk.col = base + nodes[b];
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j)
                    blk.values[static_cast<std::size_t>(3 * i + j)] =
                        va[0] * T[b](i, j) + va[1] * T[b](i + 3, j) + va[2] * T[b](i + 6, j);
        }
    }
}

}  // namespace quoril::mpm_detail
