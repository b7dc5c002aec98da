#pragma once
// The work of gravity on a subspace body, linear in z: E = z . g_r with
// g_r = -B^T (m o g) from the body's runtime.

#include <cstdint>
#include <memory>

#include "core/energy_term.hpp"
#include "subspace/subspace_runtime.hpp"

namespace quoril::subspace {

class SubspaceGravityTerm final : public EnergyTerm {
public:
    SubspaceGravityTerm(std::int32_t dof_offset, const SubspaceBodyRuntime* runtime)
        : dof_offset_(dof_offset), runtime_(runtime) {}

    std::string_view name() const override { return "subspace_gravity"; }
    double energy(const Eigen::VectorXd& x) override;
    void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) override;
    std::int64_t hessian_nnz_estimate() const override { return 0; }
    void hessian(const Eigen::VectorXd& /*x*/, Assembler& /*assembler*/) override {}

private:
    std::int32_t dof_offset_;
    const SubspaceBodyRuntime* runtime_;
};

std::unique_ptr<EnergyTerm> make_subspace_gravity_term(const SubspaceBodyRuntime& runtime, std::int32_t dof_offset);

}  // namespace quoril::subspace
