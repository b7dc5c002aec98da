/*
 * Evaluates the quadratic energy, gradient and Hessian of one body's muscles, read from a runtime
 * that the term points to but does not own, so the runtime must outlive it. Actuations are read
 * again on each call. Both concrete terms share the summed matrix and differ in how they push it:
 * as scalar entries or as 12 x 12 blocks.
 */
#include "subspace/subspace_muscle_term.hpp"

#include "core/accumulator_access.hpp"
#include "subspace/dense_hessian_push.hpp"

namespace quoril::subspace {

double SubspaceMuscleTermBase::energy(const Eigen::VectorXd& x) {
    const std::int32_t r = reduced_size();
    const auto z = x.segment(dof_offset_, r);
    double e = 0.0;
    q_.resize(r);
    for (const SubspaceMuscleRuntime& m : runtime_->muscles) {
        const double alpha = m.actuation;
        if (alpha == 0.0) continue;
        q_.noalias() = m.A_r * z;
        // q_ holds A_r z; with alpha 2, c0 1, f_r . z 3 and z . q_ 4 the muscle adds 11.
        e += 0.5 * alpha * (m.c0 + 2.0 * m.f_r.dot(z) + z.dot(q_));
    }
    return e;
}

void SubspaceMuscleTermBase::gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) {
    const std::int32_t r = reduced_size();
    const auto z = x.segment(dof_offset_, r);
    t_.setZero(r);
    q_.resize(r);
    for (const SubspaceMuscleRuntime& m : runtime_->muscles) {
        const double alpha = m.actuation;
        if (alpha == 0.0) continue;
        q_.noalias() = m.A_r * z;
        // No factor 1/2 remains because A_r is symmetric.
        t_ += alpha * (q_ + m.f_r);
    }
    g.segment(dof_offset_, r) += t_;
}

bool SubspaceMuscleTermBase::has_negative_actuation() const {
    for (const SubspaceMuscleRuntime& m : runtime_->muscles)
        if (m.actuation < 0.0) return true;
    return false;
}

// The result refers to a member that the next call overwrites.
const Eigen::MatrixXd& SubspaceMuscleTermBase::summed_hessian() {
    const std::int32_t r = reduced_size();
    hessian_.setZero(r, r);
    for (const SubspaceMuscleRuntime& m : runtime_->muscles)
        if (m.actuation != 0.0) hessian_ += m.actuation * m.A_r;
    return hessian_;
}

std::int64_t SubspaceMuscleTerm::hessian_nnz_estimate() const {
    const std::int64_t r = reduced_size();
    return r * r;
}

// x is unused: the energy is quadratic, so its Hessian is constant in z.
void SubspaceMuscleTerm::hessian(const Eigen::VectorXd& /*x*/, Assembler& assembler) {
    BlockAccumulator1& acc = accumulator1_or_throw(assembler, name(), true);
    add_dense_hessian_scalar(acc, summed_hessian(), dof_offset_);
}

std::int64_t SubspaceHandlesMuscleTerm::hessian_nnz_estimate() const {
    const std::int64_t k = reduced_size() / 12;
    return k * k;
}

void SubspaceHandlesMuscleTerm::hessian(const Eigen::VectorXd& /*x*/, Assembler& assembler) {
    BlockAccumulator12& acc = accumulator12_or_throw(assembler, name(), true);
    // The offset must be a multiple of 12: offset 36 gives block 3, and r = 24 fills 2 x 2 blocks
    // from there.
    const std::int32_t block = dof_offset_ / 12;
    add_dense_hessian_blocks12(acc, summed_hessian(), block, block);
}

std::unique_ptr<EnergyTerm> make_subspace_muscle_term(const SubspaceBodyRuntime& runtime, std::int32_t dof_offset) {
    return std::make_unique<SubspaceMuscleTerm>(dof_offset, &runtime);
}

std::unique_ptr<EnergyTerm> make_subspace_handles_muscle_term(const SubspaceBodyRuntime& runtime,
                                                              std::int32_t dof_offset) {
    return std::make_unique<SubspaceHandlesMuscleTerm>(dof_offset, &runtime);
}

}  // namespace quoril::subspace
