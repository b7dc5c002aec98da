#pragma once
// The implicit-time-stepping inertia of a subspace body in its reduced
// coordinates: E = 1/2 (z - z_tilde)^T (M_r / h^2) (z - z_tilde). The generic
// class pushes its dense Hessian as scalar entries, the handles class as
// 12 x 12 blocks of the "affine_subspace" block.

#include <cstdint>
#include <memory>

#include "core/energy_term.hpp"
#include "subspace/subspace_runtime.hpp"

namespace quoril::subspace {

class SubspaceInertiaTermBase : public EnergyTerm {
public:
    SubspaceInertiaTermBase(std::int32_t dof_offset, const SubspaceBodyRuntime* runtime)
        : dof_offset_(dof_offset), runtime_(runtime) {}

    std::string_view name() const override { return "subspace_inertia"; }
    double energy(const Eigen::VectorXd& x) override;
    void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) override;
    std::int32_t capability_flag() const override { return 1; }

    // M_r / h^2 for the runtime's current h; rebuilt only when 1/h^2 changes.
    const Eigen::MatrixXd& scaled_mass();
    double scaled_mass_key() const { return scaled_mass_key_; }
    // Times the cache was (re)built.
    std::int64_t cache_builds() const { return cache_builds_; }

protected:
    std::int32_t reduced_size() const { return static_cast<std::int32_t>(runtime_->reduced_mass.rows()); }

    std::int32_t dof_offset_;
    const SubspaceBodyRuntime* runtime_;

private:
    // d = z - z_tilde into d_; no allocation once sized.
    void difference(const Eigen::VectorXd& x);

    Eigen::MatrixXd scaled_mass_;
    double scaled_mass_key_ = -1.0;
    std::int64_t cache_builds_ = 0;
    Eigen::VectorXd d_;
    Eigen::VectorXd q_;
};

class SubspaceInertiaTerm final : public SubspaceInertiaTermBase {
public:
    using SubspaceInertiaTermBase::SubspaceInertiaTermBase;
    std::int64_t hessian_nnz_estimate() const override;
    void hessian(const Eigen::VectorXd& x, Assembler& assembler) override;
};

class SubspaceHandlesInertiaTerm final : public SubspaceInertiaTermBase {
public:
    using SubspaceInertiaTermBase::SubspaceInertiaTermBase;
    std::int64_t hessian_nnz_estimate() const override;
    void hessian(const Eigen::VectorXd& x, Assembler& assembler) override;
};

std::unique_ptr<EnergyTerm> make_subspace_inertia_term(const SubspaceBodyRuntime& runtime, std::int32_t dof_offset);
std::unique_ptr<EnergyTerm> make_subspace_handles_inertia_term(const SubspaceBodyRuntime& runtime,
                                                               std::int32_t dof_offset);

}  // namespace quoril::subspace
