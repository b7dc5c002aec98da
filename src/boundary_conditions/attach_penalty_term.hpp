#pragma once
// The penalty stitch term ("penalty_stitch") over every resolved attach bond:
// E = 0.5 * sum_i w_i |p_f,i - p_a,i|^2, point i of the follower stack paired
// with point i of the anchor stack. The Hessian does not depend on the state:
// it is computed once, as scalar triplets on global DOFs, and appended to the
// assembler's coupled scalar sink at every assembly.

#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "boundary_conditions/attach.hpp"
#include "core/energy_term.hpp"
#include "core/hessian_block.hpp"
#include "geometry/lift.hpp"
#include "geometry/stacked_lift.hpp"

namespace quoril::boundary_conditions {

// One scalar Hessian entry on global DOFs, the element of the coupled scalar sink.
using CouplingTriplet = ScalarTriplet;

enum class BondSide { Follower, Anchor };

// Copies of one side's lift of every bond, in bond order. Throws
// std::invalid_argument for no bonds, a bond without points, or a bond whose
// two lifts differ in point count.
std::vector<Lift> collect_bond_lifts(const std::vector<ResolvedAttachBond>& bonds, BondSide side);

// Each bond's stiffness once per bonded point.
std::vector<double> per_point_stiffness(const std::vector<ResolvedAttachBond>& bonds);

// Point i of a stack as a matrix: p_i = vertex_const_i + J x[dofs].
struct RowJacobian {
    Eigen::Matrix<double, 3, Eigen::Dynamic> J;
    std::vector<std::int32_t> dofs;  // the scalar DOF of each column of J
};
RowJacobian stacked_row_jacobian(const StackedLift& stack, std::int32_t i);

// Dense blocks keyed by (row DOF list, column DOF list).
using CouplingBlocks = std::map<std::pair<std::vector<std::int32_t>, std::vector<std::int32_t>>, Eigen::MatrixXd>;

// Adds block into the entry of (rows, cols), inserting it when new.
void accumulate_coupling_block(CouplingBlocks& blocks, const std::vector<std::int32_t>& rows,
                               const std::vector<std::int32_t>& cols, const Eigen::MatrixXd& block);

// The exact Hessian, sum_i w_i (J_f,i - J_a,i)^T (J_f,i - J_a,i), as triplets:
// blocks in key order, every entry of each block (zeros included).
std::vector<CouplingTriplet> build_penalty_couplings(const std::vector<ResolvedAttachBond>& bonds);

class PenaltyStitchTerm final : public EnergyTerm {
public:
    explicit PenaltyStitchTerm(const std::vector<ResolvedAttachBond>& bonds);

    std::string_view name() const override { return "penalty_stitch"; }
    double energy(const Eigen::VectorXd& x) override;
    void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) override;
    std::int64_t hessian_nnz_estimate() const override { return 0; }
    void hessian(const Eigen::VectorXd& x, Assembler& assembler) override;

    std::int32_t num_points() const { return num_points_; }
    const StackedLift& follower_stack() const { return follower_; }
    const StackedLift& anchor_stack() const { return anchor_; }
    const std::vector<CouplingTriplet>& couplings() const { return couplings_; }
    const std::vector<double>& point_stiffness() const { return stiffness_; }

private:
    void evaluate(const Eigen::VectorXd& x);

    StackedLift follower_;
    StackedLift anchor_;
    std::int32_t num_points_ = 0;
    std::vector<CouplingTriplet> couplings_;
    std::vector<double> stiffness_;
    Eigen::VectorXd follower_positions_;
    Eigen::VectorXd anchor_positions_;
    Eigen::VectorXd residual_;
};

std::unique_ptr<PenaltyStitchTerm> make_penalty_stitch_term(const std::vector<ResolvedAttachBond>& bonds);

}  // namespace quoril::boundary_conditions
