/*
 * Gives the coefficients of det(F + t dF) as a cubic in t, whose roots limit the step.
 */
#include "fem/elastic_step_bound.hpp"

namespace quoril {

namespace {

// Expanded along the first column.
double det_first_column(const Mat3& A) {
    return A(0, 0) * (A(1, 1) * A(2, 2) - A(2, 1) * A(1, 2)) + A(1, 0) * (A(2, 1) * A(0, 2) - A(0, 1) * A(2, 2)) +
           A(2, 0) * (A(0, 1) * A(1, 2) - A(1, 1) * A(0, 2));
}

}  // namespace

std::array<double, 4> det_step_cubic(const Mat3& F, const Mat3& dF) {
    const Mat3 cF = cofactor3(F);
    const Mat3 cdF = cofactor3(dF);
    return {det_first_column(F), cF.cwiseProduct(dF).sum(), cdF.cwiseProduct(F).sum(), det_first_column(dF)};
}

}  // namespace quoril
