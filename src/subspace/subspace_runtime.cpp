/*
 * Projects the per-DOF weight m o g onto the basis columns, negated so the result is the gradient
 * of gravitational energy in z.
 */
#include "subspace/subspace_runtime.hpp"

namespace quoril::subspace {

Eigen::VectorXd subspace_reduced_gravity(const Eigen::MatrixXd& B, const Eigen::VectorXd& m,
                                         const Eigen::VectorXd& g) {
    Eigen::VectorXd out = Eigen::VectorXd::Zero(B.cols());
    const Eigen::VectorXd f = m.cwiseProduct(g);
    out.noalias() -= B.transpose() * f;
    return out;
}

}  // namespace quoril::subspace
