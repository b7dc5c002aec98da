/*
 * Copies a dense Hessian into an assembler's block list, either as single entries or as 12 x 12
 * blocks. Both functions check the shape first, reserve the whole run of blocks in one call and
 * then fill it by row, so a refused matrix leaves the accumulator untouched.
 */
#include "subspace/dense_hessian_push.hpp"

#include <stdexcept>
#include <string>

namespace quoril::subspace {

void add_dense_hessian_scalar(BlockAccumulator1& accumulator, const Eigen::MatrixXd& M, std::int32_t dof_start) {
    const Eigen::Index n = M.rows();
    if (M.cols() != n)
        throw std::logic_error("add_dense_hessian_scalar: a " + std::to_string(n) + " x " + std::to_string(M.cols()) +
                               " matrix is not square");
    if (n < 1) return;
    const std::int64_t first = accumulator.reserve_hessian_blocks(static_cast<std::int64_t>(n) * n);
    // The reservation returns the index of the new run, so the pointer is formed after it, from
    // the storage as it then stands.
    HessianBlock1* out = accumulator.blocks.data() + first;
    for (Eigen::Index i = 0; i < n; ++i) {
        for (Eigen::Index j = 0; j < n; ++j) {
            HessianBlock1& entry = out[i * n + j];
            entry.row = dof_start + static_cast<std::int32_t>(i);
            entry.col = dof_start + static_cast<std::int32_t>(j);
            entry.values[0] = M(i, j);
        }
    }
}

void add_dense_hessian_blocks12(BlockAccumulator12& accumulator, const Eigen::MatrixXd& M, std::int32_t block_row,
                                std::int32_t block_col) {
    // Zero rows or columns pass this test and are dropped below without a reservation.
    if (M.rows() % 12 != 0 || M.cols() % 12 != 0)
        throw std::logic_error("add_dense_hessian_blocks12: a " + std::to_string(M.rows()) + " x " +
                               std::to_string(M.cols()) + " matrix is not made of whole 12 x 12 blocks");
    const Eigen::Index R = M.rows() / 12;
    const Eigen::Index C = M.cols() / 12;
    if (R == 0 || C == 0) return;
    const std::int64_t first = accumulator.reserve_hessian_blocks(static_cast<std::int64_t>(R) * C);
    HessianBlock12* out = accumulator.blocks.data() + first;
    for (Eigen::Index I = 0; I < R; ++I) {
        for (Eigen::Index J = 0; J < C; ++J) {
            HessianBlock12& block = out[I * C + J];
            block.row = block_row + static_cast<std::int32_t>(I);
            block.col = block_col + static_cast<std::int32_t>(J);
            // values is row-major: with I = 1, J = 0, t = 1 and k = 2, M(13, 2) lands in
            // values[14].
            for (int t = 0; t < 12; ++t)
                for (int k = 0; k < 12; ++k) block.values[12 * t + k] = M(12 * I + t, 12 * J + k);
        }
    }
}

}  // namespace quoril::subspace
