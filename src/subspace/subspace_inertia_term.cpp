/*
 * Computes a body's inertia energy and gradient from its distance to z_tilde and a cached scaled
 * mass matrix, and pushes that same matrix as the Hessian, which does not depend on x. Energy and
 * gradient both refresh the cache and then overwrite the shared work vectors d_ and q_, so one
 * object must not be evaluated from two threads at once.
 */
#include "subspace/subspace_inertia_term.hpp"

#include "core/accumulator_access.hpp"
#include "subspace/dense_hessian_push.hpp"

namespace quoril::subspace {

// The key is s = 1 / h^2, for example 4 for h = 0.5. It starts at -1, which no s can equal, so the
// first call builds. New entries in reduced_mass at the same h and size do not cause a rebuild.
const Eigen::MatrixXd& SubspaceInertiaTermBase::scaled_mass() {
    const double h = runtime_->h;
    const double s = 1.0 / (h * h);
    const Eigen::MatrixXd& M = runtime_->reduced_mass;
    if (scaled_mass_.rows() == M.rows() && s == scaled_mass_key_) return scaled_mass_;
    scaled_mass_.resize(M.rows(), M.cols());
    scaled_mass_ = s * M;
    scaled_mass_key_ = s;
    ++cache_builds_;
    return scaled_mass_;
}

void SubspaceInertiaTermBase::difference(const Eigen::VectorXd& x) {
    const Eigen::VectorXd& zt = runtime_->z_tilde;
    d_.resize(zt.size());
    for (Eigen::Index i = 0; i < zt.size(); ++i) d_[i] = x[dof_offset_ + i] - zt[i];
}

double SubspaceInertiaTermBase::energy(const Eigen::VectorXd& x) {
    const Eigen::MatrixXd& C = scaled_mass();
    difference(x);
    if (C.rows() == 0) return 0.0;
    q_.resize(C.rows());
    q_.noalias() = C * d_;
    return 0.5 * d_.dot(q_);
}

// The derivative of 1/2 d^T C d is C d because C is symmetric. With C = 4 and d = 0.5 the energy
// is 0.5 and the gradient 2.
void SubspaceInertiaTermBase::gradient(const Eigen::VectorXd& x, Eigen::VectorXd& grad) {
    const Eigen::MatrixXd& C = scaled_mass();
    difference(x);
    q_.resize(C.rows());
    q_.noalias() = C * d_;
    grad.segment(dof_offset_, q_.size()) += q_;
}

std::int64_t SubspaceInertiaTerm::hessian_nnz_estimate() const {
    const std::int64_t r = reduced_size();
    return r * r;
}

void SubspaceInertiaTerm::hessian(const Eigen::VectorXd& /*x*/, Assembler& assembler) {
    BlockAccumulator1& acc = accumulator1_or_throw(assembler, name(), true);
    add_dense_hessian_scalar(acc, scaled_mass(), dof_offset_);
}

// Counted in 12 x 12 blocks: 3 handles give 9.
std::int64_t SubspaceHandlesInertiaTerm::hessian_nnz_estimate() const {
    const std::int64_t k = reduced_size() / 12;
    return k * k;
}

void SubspaceHandlesInertiaTerm::hessian(const Eigen::VectorXd& /*x*/, Assembler& assembler) {
    BlockAccumulator12& acc = accumulator12_or_throw(assembler, name(), true);
    const std::int32_t block = dof_offset_ / 12;
    add_dense_hessian_blocks12(acc, scaled_mass(), block, block);
}

std::unique_ptr<EnergyTerm> make_subspace_inertia_term(const SubspaceBodyRuntime& runtime, std::int32_t dof_offset) {
    return std::make_unique<SubspaceInertiaTerm>(dof_offset, &runtime);
}

std::unique_ptr<EnergyTerm> make_subspace_handles_inertia_term(const SubspaceBodyRuntime& runtime,
                                                               std::int32_t dof_offset) {
    return std::make_unique<SubspaceHandlesInertiaTerm>(dof_offset, &runtime);
}

}  // namespace quoril::subspace
