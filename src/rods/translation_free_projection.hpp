#pragma once
// Positive semi-definite projection of element Hessians that vanish on rigid
// translations of the element's vertices (every rod element: its energy
// depends on edge vectors only). Such a matrix is Q B Q^T with Q an
// orthonormal basis of the translation-free positions, so clamping the
// eigenvalues of the small matrix B gives the same result as clamping those
// of the whole matrix, at a fraction of the cost.

#include <Eigen/Core>

namespace quoril::rods {

// H (3 vertices x 3 coordinates, then `Extra` further DOFs that take no part
// in translations) <- V diag(max(lambda, 0)) V^T of its symmetric part.
template <int Extra>
void project_psd_translation_free(Eigen::Matrix<double, 9 + Extra, 9 + Extra>& H);

extern template void project_psd_translation_free<0>(Eigen::Matrix<double, 9, 9>& H);
extern template void project_psd_translation_free<2>(Eigen::Matrix<double, 11, 11>& H);

}  // namespace quoril::rods
