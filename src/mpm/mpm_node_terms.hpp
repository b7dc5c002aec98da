/*
 * Two energy terms over one DOF block, built alike: an offset into the global vector, a borrowed
 * grid pointer and a callable that turns the grid into a small struct of inputs. The solver passes
 * the whole DOF vector, and each term adds its offset to reach the nodes.
 */
#pragma once
// The inertia and gravity terms of the MPM grid nodes ("mpm_grid" block).
// Both read the node arrays from the grid at every call: the arrays are
// reallocated whenever the active grid is rebuilt.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/energy_term.hpp"
#include "mpm/mpm_grid.hpp"

namespace quoril {

// Input of one evaluation. The mass pointer is borrowed and must not be kept across a grid
// rebuild, while gravity is held by value.
struct MpmGravityData {
    const double* node_mass = nullptr;
    std::array<double, 3> gravity{};
};

// All three pointers borrow from the grid. predicted holds three values per node, node_mass one,
// and dt points to a single number.
struct MpmInertiaData {
    const double* node_mass = nullptr;
    const double* predicted = nullptr;
    const double* dt = nullptr;
};

class MpmInertiaTerm final : public EnergyTerm {
public:
    MpmInertiaTerm(MpmGrid* grid, std::int32_t offset);
    std::string_view name() const override { return name_; }
    double energy(const Eigen::VectorXd& x) override;
    void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) override;
    std::int64_t hessian_nnz_estimate() const override;
    void hessian(const Eigen::VectorXd& x, Assembler& assembler) override;
    std::int32_t capability_flag() const override { return 1; }
    void on_dofs_resized(const StateLayout& layout) override;

    std::int32_t offset() const { return offset_; }

private:
    // Index of the block's first scalar in the global vector, not a node number; on_dofs_resized
    // refreshes it.
    std::int32_t offset_;
    std::string name_ = "mpm.inertia";
    // Not owned, so the grid must outlive the term.
    MpmGrid* grid_;
    std::function<MpmInertiaData(const MpmGrid&)> data_;
};

class MpmGravityTerm final : public EnergyTerm {
public:
    MpmGravityTerm(MpmGrid* grid, std::int32_t offset);
    std::string_view name() const override { return name_; }
    double energy(const Eigen::VectorXd& x) override;
    void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) override;
    // The energy is linear in the positions, so its second derivative is zero and hessian has
    // nothing to write.
    std::int64_t hessian_nnz_estimate() const override { return 0; }
    void hessian(const Eigen::VectorXd&, Assembler&) override {}
    std::int32_t capability_flag() const override { return 1; }
    void on_dofs_resized(const StateLayout& layout) override;

    std::int32_t offset() const { return offset_; }

private:
    std::int32_t offset_;
    std::string name_ = "mpm.gravity";
    MpmGrid* grid_;
    std::function<MpmGravityData(const MpmGrid&)> data_;
};

std::unique_ptr<EnergyTerm> make_mpm_inertia_term(MpmGrid* grid, std::int32_t offset);
std::unique_ptr<EnergyTerm> make_mpm_gravity_term(MpmGrid* grid, std::int32_t offset);

}  // namespace quoril
