#pragma once
// Positive semi-definite projection of a general 9x9 Hessian by numerical
// eigen-decomposition; for energies without a closed-form eigensystem.

#include "geometry/mat3_kernels.hpp"

namespace quoril {

// H <- V diag(max(lambda, 0)) V^T of the symmetric part (H + H^T) / 2.
void project_psd_9x9(Mat9& H);

}  // namespace quoril
