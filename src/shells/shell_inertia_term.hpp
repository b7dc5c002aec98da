#pragma once
// Lumped inertia over a block of scalar DOFs (shell directors, rod twists):
// E = sum_i m_i (x_i - y_i)^2 / (2 h^2). Masses, predictions and the step
// size are read through pointers at every call, so the owner's predictor
// updates them in place; they must outlive the term and never move.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/energy_term.hpp"

namespace quoril::shells {

class ScalarInertiaTerm final : public EnergyTerm {
public:
    ScalarInertiaTerm(std::int32_t dof_offset, std::string name, std::int32_t count, const double* masses,
                      const double* predicted, const double* dt);

    std::string_view name() const override { return name_; }
    double energy(const Eigen::VectorXd& x) override;
    void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) override;
    std::int64_t hessian_nnz_estimate() const override { return count_ > 0 ? count_ : 0; }
    void hessian(const Eigen::VectorXd& x, Assembler& assembler) override;
    std::int32_t capability_flag() const override { return 1; }

    std::int32_t dof_offset() const { return dof_offset_; }
    std::int32_t count() const { return count_; }

private:
    std::int32_t dof_offset_;
    std::string name_;
    std::int32_t count_;
    const double* masses_;
    const double* predicted_;
    const double* dt_;
    std::int32_t grain_ = 1024;
    std::vector<double> partial_;  // per-chunk energies, reused
};

}  // namespace quoril::shells
