#pragma once
// The muscles of one subspace body in its reduced coordinates: the sum over
// muscles with a non-zero actuation alpha of (alpha / 2) (c0 + 2 f_r . z +
// z^T A_r z). The Hessian is not projected: a negative actuation makes it
// negative semi-definite.

#include <cstdint>
#include <memory>

#include "core/energy_term.hpp"
#include "subspace/subspace_runtime.hpp"
#include "core/indefinite_causes.hpp"

namespace quoril::subspace {

class SubspaceMuscleTermBase : public EnergyTerm {
public:
    SubspaceMuscleTermBase(std::int32_t dof_offset, const SubspaceBodyRuntime* runtime)
        : dof_offset_(dof_offset), runtime_(runtime) {}

    std::string_view name() const override { return "subspace_muscle"; }
    double energy(const Eigen::VectorXd& x) override;
    void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) override;
    std::int32_t capability_flag() const override { return 1; }
    bool has_negative_actuation() const;
    IndefiniteCause indefinite_cause(bool /*static_steps*/) const override {
        return has_negative_actuation() ? negative_actuation_cause() : IndefiniteCause{};
    }

protected:
    std::int32_t reduced_size() const { return runtime_->basis.reduced_size(); }
    // H = sum over counted muscles of alpha A_r, into hessian_.
    const Eigen::MatrixXd& summed_hessian();

    std::int32_t dof_offset_;
    const SubspaceBodyRuntime* runtime_;

private:
    Eigen::VectorXd t_;
    Eigen::VectorXd q_;
    Eigen::MatrixXd hessian_;
};

class SubspaceMuscleTerm final : public SubspaceMuscleTermBase {
public:
    using SubspaceMuscleTermBase::SubspaceMuscleTermBase;
    std::int64_t hessian_nnz_estimate() const override;
    void hessian(const Eigen::VectorXd& x, Assembler& assembler) override;
};

class SubspaceHandlesMuscleTerm final : public SubspaceMuscleTermBase {
public:
    using SubspaceMuscleTermBase::SubspaceMuscleTermBase;
    std::int64_t hessian_nnz_estimate() const override;
    void hessian(const Eigen::VectorXd& x, Assembler& assembler) override;
};

std::unique_ptr<EnergyTerm> make_subspace_muscle_term(const SubspaceBodyRuntime& runtime, std::int32_t dof_offset);
std::unique_ptr<EnergyTerm> make_subspace_handles_muscle_term(const SubspaceBodyRuntime& runtime,
                                                              std::int32_t dof_offset);

}  // namespace quoril::subspace
