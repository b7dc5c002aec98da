#pragma once
// BAC bending of every Bac shell body: one stencil per triangle couples its
// three corners, the three vertices across its edges and the director angles
// of its three edges. The step bound keeps every edge's half-angle below
// 0.99 pi/2, away from the pole of the tangent in the edge values.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/energy_term.hpp"
#include "shells/bac_kernels.hpp"
#include "shells/shell_host.hpp"

namespace quoril::shells {

// The evaluating term: energy, gradient and Hessian over all stencils.
class ShellBacStencilTerm final : public EnergyTerm {
public:
    ShellBacStencilTerm(bool project_positive_definite, const ShellBacData& data, std::int32_t position_offset,
                        std::int32_t alpha_offset);

    std::string_view name() const override { return name_; }
    double energy(const Eigen::VectorXd& x) override;
    void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) override;
    std::int64_t hessian_nnz_estimate() const override { return 36 * stencil_count(); }
    void hessian(const Eigen::VectorXd& x, Assembler& assembler) override;
    std::int32_t capability_flag() const override { return 1; }

    std::int64_t stencil_count() const { return data_->stencils.rows(); }
    // The 21 local values of stencil s at x.
    Vec21 gather(const Eigen::VectorXd& x, std::int64_t s) const;
    // Whether every edge half-angle at x + t dx stays below 0.99 pi/2.
    bool step_feasible(const Eigen::VectorXd& x, const Eigen::VectorXd& dx, double t) const;

private:
    std::string name_ = "shell_bac_bending";
    std::int32_t position_offset_;
    std::int32_t alpha_offset_;
    const ShellBacData* data_;
    bool project_positive_definite_;
    // Reused scratch of the deterministic gradient: per-stencil local
    // gradients and, per DOF, the stencil entries that land on it.
    std::vector<double> local_;
    std::vector<std::int64_t> incidence_offsets_;
    std::vector<std::int64_t> incidence_slots_;
    std::vector<std::int64_t> incidence_dofs_;
    std::vector<double> partial_;
};

// What the solver sees: delegates to the stencil term, adds the step bound.
class ShellBacBendingTerm final : public EnergyTerm {
public:
    ShellBacBendingTerm(bool project_positive_definite, const ShellBacData& data, std::int32_t position_offset,
                        std::int32_t alpha_offset);

    std::string_view name() const override { return inner_.name(); }
    double energy(const Eigen::VectorXd& x) override { return inner_.energy(x); }
    void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) override { inner_.gradient(x, g); }
    std::int64_t hessian_nnz_estimate() const override { return inner_.hessian_nnz_estimate(); }
    void hessian(const Eigen::VectorXd& x, Assembler& assembler) override { inner_.hessian(x, assembler); }
    double max_step(const Eigen::VectorXd& x, const Eigen::VectorXd& dx, double alpha) override;

private:
    const ShellBacData* data_;
    ShellBacStencilTerm inner_;
};

std::unique_ptr<EnergyTerm> make_shell_bac_bending_term(bool project_positive_definite, const ShellBacData& data,
                                                        std::int32_t position_offset, std::int32_t alpha_offset);

}  // namespace quoril::shells
