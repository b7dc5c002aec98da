/*
 * Replaces a rod element Hessian by its positive semi-definite part, solving the eigenproblem in a
 * basis without rigid translations: size 6 instead of 9, or 8 instead of 11.
 */
#include "rods/translation_free_projection.hpp"

#include <cmath>

#include <Eigen/Eigenvalues>

namespace quoril::rods {

template <int Extra>
void project_psd_translation_free(Eigen::Matrix<double, 9 + Extra, 9 + Extra>& H) {
    constexpr int N = 9 + Extra, R = 6 + Extra;
    // Per coordinate, the vertex combinations orthogonal to (1, 1, 1).
    const double a = 1.0 / std::sqrt(2.0), b = 1.0 / std::sqrt(6.0);
    // The two columns are orthonormal: 2 a^2 = 1, 6 b^2 = 1, and their product is -ab + ab + 0 =
    // 0.
    const double U[3][2] = {{-a, b}, {a, b}, {0.0, -2.0 * b}};
    Eigen::Matrix<double, N, R> Q = Eigen::Matrix<double, N, R>::Zero();
    for (int v = 0; v < 3; ++v)
        for (int k = 0; k < 2; ++k)
            for (int c = 0; c < 3; ++c) Q(3 * v + c, 3 * k + c) = U[v][k];
    for (int e = 0; e < Extra; ++e) Q(9 + e, 6 + e) = 1.0;
    const Eigen::Matrix<double, R, R> B = Q.transpose() * (0.5 * (H + H.transpose())) * Q;
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, R, R>> eig(B);
    const Eigen::Matrix<double, N, R> V = Q * eig.eigenvectors();
    H = V * eig.eigenvalues().cwiseMax(0.0).asDiagonal() * V.transpose();
}

// The template body is visible only here, so each size declared extern in the header must be
// instantiated here.
template void project_psd_translation_free<0>(Eigen::Matrix<double, 9, 9>& H);
template void project_psd_translation_free<2>(Eigen::Matrix<double, 11, 11>& H);

}  // namespace quoril::rods
