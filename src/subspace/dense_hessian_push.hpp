#pragma once
// Handing a body's dense reduced Hessian to the assembler: entry by entry into
// the scalar accumulator, or as 12 x 12 blocks into the 12-DOF one.

#include <cstdint>

#include <Eigen/Core>

#include "core/block_accumulator.hpp"

namespace quoril::subspace {

// All n^2 entries of the square M, row by row, at (dof_start + i, dof_start + j);
// zeros and both triangles included. A non-square M is an internal error
// (std::logic_error).
void add_dense_hessian_scalar(BlockAccumulator1& accumulator, const Eigen::MatrixXd& M, std::int32_t dof_start);

// M as (rows / 12) x (cols / 12) blocks, block (I, J) at block position
// (block_row + I, block_col + J), ordered by block row. A size that is not a
// multiple of 12 is an internal error (std::logic_error), never a dropped tail.
void add_dense_hessian_blocks12(BlockAccumulator12& accumulator, const Eigen::MatrixXd& M, std::int32_t block_row,
                                std::int32_t block_col);

}  // namespace quoril::subspace
