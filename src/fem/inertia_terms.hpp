#pragma once
// Lumped inertia and uniform gravity over a block of 3-DOF nodes. Masses,
// predicted positions and the step size are read through plain pointers at
// every call, so the owning module's per-step writes reach the terms without
// notification; the owner must keep those arrays in place for the terms' life.
// The fem, shells and rods modules build them.
//
// Energies sum fixed chunks of nodes in chunk order, so they do not depend on
// the number of worker threads.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/energy_term.hpp"

namespace quoril {

// E = sum_i m_i |p_i - q_i|^2 / (2 h^2), one diagonal 3x3 block per node.
class NodalInertiaTerm final : public EnergyTerm {
public:
    NodalInertiaTerm(std::int32_t block_offset, std::string name, std::int32_t node_count, const double* masses,
                     const double* predicted_positions, const double* step_size, std::int32_t grain = 1024);

    std::string_view name() const override { return name_; }
    double energy(const Eigen::VectorXd& x) override;
    void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) override;
    std::int64_t hessian_nnz_estimate() const override { return node_count_ > 0 ? node_count_ : 0; }
    void hessian(const Eigen::VectorXd& x, Assembler& assembler) override;
    std::int32_t capability_flag() const override { return 1; }

    std::int32_t block_offset() const { return block_offset_; }
    std::int32_t node_count() const { return node_count_; }

private:
    std::int32_t block_offset_;
    std::string name_;
    std::int32_t node_count_;
    const double* masses_;
    const double* predicted_;
    const double* step_size_;
    std::int32_t grain_;
    std::vector<double> partial_;  // per-chunk energies, reused
};

// E = - sum_i m_i (g . p_i); no Hessian.
class NodalGravityTerm final : public EnergyTerm {
public:
    NodalGravityTerm(std::int32_t block_offset, std::string name, std::int32_t node_count, const double* masses,
                     const std::array<double, 3>& gravity, std::int32_t grain = 1024);

    std::string_view name() const override { return name_; }
    double energy(const Eigen::VectorXd& x) override;
    void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) override;
    std::int64_t hessian_nnz_estimate() const override { return 0; }
    void hessian(const Eigen::VectorXd&, Assembler&) override {}
    std::int32_t capability_flag() const override { return 1; }

    const std::array<double, 3>& gravity() const { return gravity_; }

private:
    std::int32_t block_offset_;
    std::string name_;
    std::int32_t node_count_;
    const double* masses_;
    std::array<double, 3> gravity_;
    std::int32_t grain_;
    std::vector<double> partial_;
};

}  // namespace quoril
