/*
 * Turns resolved bonds into one quadratic spring energy over paired points. The constructor stacks
 * both sides' lifts in bond order, so a single point index selects the follower point, the anchor
 * point, the stiffness and three slots in each position buffer. Energy and gradient first lift x
 * into those buffers, then sum or scatter the weighted differences. The Hessian takes another
 * path: per-point Jacobians are multiplied into blocks and flattened to triplets during
 * construction, and assembly only copies them.
 */
#include "boundary_conditions/attach_penalty_term.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/assembler.hpp"
#include "geometry/lifted_point_gather.hpp"

namespace quoril::boundary_conditions {

std::vector<Lift> collect_bond_lifts(const std::vector<ResolvedAttachBond>& bonds, BondSide side) {
    if (bonds.empty()) throw std::invalid_argument("penalty stitch: no bonds");
    std::vector<Lift> lifts;
    lifts.reserve(bonds.size());
    for (const ResolvedAttachBond& b : bonds) {
        if (b.follower_lift.num_points == 0) throw std::invalid_argument("penalty stitch: empty vertex set");
        // A mismatch would shift the pairing of every later bond: with 2 follower and 3 anchor
        // points here, the next bond's first point would be row 2 of one stack and row 3 of the
        // other.
        if (b.follower_lift.num_points != b.anchor_lift.num_points)
            throw std::invalid_argument(
                "penalty stitch: a bond's follower and anchor lifts have different vertex counts (each row must be "
                "the same pinned point)");
        lifts.push_back(side == BondSide::Follower ? b.follower_lift : b.anchor_lift);
    }
    return lifts;
}

// Follows the stacks' point order: bonds of 2 and 3 points with stiffness 10 and 20 give {10, 10,
// 20, 20, 20}.
std::vector<double> per_point_stiffness(const std::vector<ResolvedAttachBond>& bonds) {
    std::vector<double> w;
    for (const ResolvedAttachBond& b : bonds) w.insert(w.end(), static_cast<std::size_t>(b.follower_lift.num_points), b.stiffness);
    return w;
}

RowJacobian stacked_row_jacobian(const StackedLift& stack, std::int32_t i) {
    const auto ii = static_cast<std::size_t>(i);
    RowJacobian out;
    Eigen::Index columns = 0;
    for (std::int32_t k = stack.row_starts[ii]; k < stack.row_starts[ii + 1]; ++k) {
        const StackedLiftEntry& e = stack.entries[static_cast<std::size_t>(k)];
        // A dense entry takes width columns; any other takes three per group member, with at most
        // four members used. The fill loop below must count the same way, since J is sized once
        // from this sum.
        columns += e.dense_index >= 0 ? e.width : 3 * std::min(e.group_count, 4);
    }
    out.J.setZero(3, columns);
    out.dofs.reserve(static_cast<std::size_t>(columns));
    Eigen::Index col = 0;
    for (std::int32_t k = stack.row_starts[ii]; k < stack.row_starts[ii + 1]; ++k) {
        const StackedLiftEntry& e = stack.entries[static_cast<std::size_t>(k)];
        if (e.dense_index >= 0) {
            const auto& D = stack.dense[static_cast<std::size_t>(e.dense_index)];
            out.J.middleCols(col, e.width) = D.leftCols(e.width);
            for (std::int32_t c = 0; c < e.width; ++c) out.dofs.push_back(e.first_dof + c);
            col += e.width;
            continue;
        }
        const int q = std::min(e.group_count, 4);
        for (int m = 0; m < q; ++m) {
            // Member m moves the point by a scaled identity: weight for m = 0, offset[m - 1] after
            // that. With first_dof 12, m = 2 uses offset[1] on DOFs 18, 19 and 20.
            const double c = m == 0 ? e.weight : e.offset[m - 1];
            out.J.block<3, 3>(0, col) = c * Eigen::Matrix3d::Identity();
            for (int r = 0; r < 3; ++r) out.dofs.push_back(e.first_dof + 3 * m + r);
            col += 3;
        }
    }
    return out;
}

void accumulate_coupling_block(CouplingBlocks& blocks, const std::vector<std::int32_t>& rows,
                               const std::vector<std::int32_t>& cols, const Eigen::MatrixXd& block) {
    // The key compares the lists in order, so equal keys imply equal block sizes and the sum below
    // is well formed.
    auto it = blocks.find({rows, cols});
    if (it == blocks.end()) {
        blocks.emplace(std::make_pair(rows, cols), block);
    } else {
        it->second += block;
    }
}

std::vector<CouplingTriplet> build_penalty_couplings(const std::vector<ResolvedAttachBond>& bonds) {
    const StackedLift follower(collect_bond_lifts(bonds, BondSide::Follower));
    const StackedLift anchor(collect_bond_lifts(bonds, BondSide::Anchor));
    const std::vector<double> w = per_point_stiffness(bonds);

    CouplingBlocks blocks;
    for (std::int32_t i = 0; i < follower.num_points; ++i) {
        const RowJacobian f = stacked_row_jacobian(follower, i);
        const RowJacobian a = stacked_row_jacobian(anchor, i);
        const double wi = w[static_cast<std::size_t>(i)];
        // Expands w (J_f - J_a)^T (J_f - J_a) into four blocks. For scalars J_f = 1, J_a = 0.5 and
        // w = 8 they are 8, 2, -4 and -4. If both sides have the same DOF list, all four add into
        // one block.
        accumulate_coupling_block(blocks, f.dofs, f.dofs, wi * f.J.transpose() * f.J);
        accumulate_coupling_block(blocks, a.dofs, a.dofs, wi * a.J.transpose() * a.J);
        const Eigen::MatrixXd fa = -wi * f.J.transpose() * a.J;
        accumulate_coupling_block(blocks, f.dofs, a.dofs, fa);
        accumulate_coupling_block(blocks, a.dofs, f.dofs, fa.transpose());
    }

    std::vector<CouplingTriplet> triplets;
    // Blocks with overlapping DOF lists give separate triplets for the same row and column; the
    // matrix entry is their sum.
    for (const auto& [key, block] : blocks) {
        const auto& [rows, cols] = key;
        for (std::size_t r = 0; r < rows.size(); ++r)
            for (std::size_t c = 0; c < cols.size(); ++c)
                triplets.push_back({rows[r], cols[c], block(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c))});
    }
    return triplets;
}

// Members initialize in declaration order, so num_points_ is set from follower_ before it sizes
// the buffers. Stiffness and couplings are copies: changing a bond afterwards does not reach the
// term.
PenaltyStitchTerm::PenaltyStitchTerm(const std::vector<ResolvedAttachBond>& bonds)
    : follower_(collect_bond_lifts(bonds, BondSide::Follower)),
      anchor_(collect_bond_lifts(bonds, BondSide::Anchor)),
      num_points_(follower_.num_points),
      couplings_(build_penalty_couplings(bonds)),
      stiffness_(per_point_stiffness(bonds)),
      follower_positions_(3 * static_cast<Eigen::Index>(num_points_)),
      anchor_positions_(3 * static_cast<Eigen::Index>(num_points_)),
      residual_(3 * static_cast<Eigen::Index>(num_points_)) {}

// Fills buffers shared by energy() and gradient(), so those calls must not overlap on one term.
void PenaltyStitchTerm::evaluate(const Eigen::VectorXd& x) {
    gather_lifted_points(follower_, x, follower_positions_);
    gather_lifted_points(anchor_, x, anchor_positions_);
}

double PenaltyStitchTerm::energy(const Eigen::VectorXd& x) {
    evaluate(x);
    double sum = 0.0;
    for (std::int32_t i = 0; i < num_points_; ++i) {
        const Eigen::Vector3d d = follower_positions_.segment<3>(3 * i) - anchor_positions_.segment<3>(3 * i);
        sum += stiffness_[static_cast<std::size_t>(i)] * d.squaredNorm();
    }
    return 0.5 * sum;
}

void PenaltyStitchTerm::gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) {
    evaluate(x);
    for (std::int32_t i = 0; i < num_points_; ++i) {
        // This is the derivative of the energy by the follower point: stiffness 100 and a gap of
        // 0.1 give 10 there and -10 on the anchor.
        residual_.segment<3>(3 * i) = stiffness_[static_cast<std::size_t>(i)] *
                                      (follower_positions_.segment<3>(3 * i) - anchor_positions_.segment<3>(3 * i));
    }
    scatter_point_gradient(follower_, residual_, g);
    residual_ = -residual_;  // the anchor side pulls the other way
    scatter_point_gradient(anchor_, residual_, g);
}

// The state is unused because both points are affine in x, which makes the second derivative
// constant.
void PenaltyStitchTerm::hessian(const Eigen::VectorXd& /*x*/, Assembler& assembler) {
    std::vector<ScalarTriplet>* sink = assembler.coupled_scalar_sink();
    if (sink == nullptr)
        throw std::runtime_error(
            "penalty stitch needs the coupled scalar assembler (the follower and anchor live in different DOF "
            "blocks). The active assembler has no cross-block scalar sink.");
    sink->insert(sink->end(), couplings_.begin(), couplings_.end());
}

std::unique_ptr<PenaltyStitchTerm> make_penalty_stitch_term(const std::vector<ResolvedAttachBond>& bonds) {
    return std::make_unique<PenaltyStitchTerm>(bonds);
}

}  // namespace quoril::boundary_conditions
