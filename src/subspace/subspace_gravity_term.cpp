/*
 * Computes one body's gravity energy as a dot product with the runtime's reduced gravity, and adds
 * that constant vector as the gradient.
 */
#include "subspace/subspace_gravity_term.hpp"

namespace quoril::subspace {

double SubspaceGravityTerm::energy(const Eigen::VectorXd& x) {
    const Eigen::VectorXd& g = runtime_->reduced_gravity;
    double e = 0.0;
    for (Eigen::Index i = 0; i < g.size(); ++i) e += x[dof_offset_ + i] * g[i];
    return e;
}

void SubspaceGravityTerm::gradient(const Eigen::VectorXd& /*x*/, Eigen::VectorXd& grad) {
    const Eigen::VectorXd& g = runtime_->reduced_gravity;
    grad.segment(dof_offset_, g.size()) += g;
}

// The term keeps only a pointer, so runtime must outlive it.
std::unique_ptr<EnergyTerm> make_subspace_gravity_term(const SubspaceBodyRuntime& runtime, std::int32_t dof_offset) {
    return std::make_unique<SubspaceGravityTerm>(dof_offset, &runtime);
}

}  // namespace quoril::subspace
