/*
 * Takes the eigenpairs of the matrix's symmetric part, zeroes the negative eigenvalues and
 * multiplies the factors back into the same matrix.
 */
#include "geometry/psd_projection.hpp"

#include <Eigen/Eigenvalues>

namespace quoril {

void project_psd_9x9(Mat9& H) {
    const Mat9 S = 0.5 * (H + H.transpose());
    const Eigen::SelfAdjointEigenSolver<Mat9> es(S);
    Vec9 lambda = es.eigenvalues();
    for (int k = 0; k < 9; ++k)
        if (lambda[k] < 0.0) lambda[k] = 0.0;  // NaN stays NaN
    H.noalias() = es.eigenvectors() * lambda.asDiagonal() * es.eigenvectors().transpose();
}

}  // namespace quoril
