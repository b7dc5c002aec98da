#pragma once
// What the Newton solver drives each iteration: an assembler, a linear
// solver and, when DOFs are eliminated, a copy of the DOF constraint.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include "core/world_config.hpp"

namespace quoril {

class Assembler;
class DofConstraint;
class LinearSolver;
class StateLayout;

// Where the last direct factorisation failed: the DOF whose pivot it found
// not positive (-1: none failed) and every DOF the matrix couples it to,
// directly or through others (sorted). A factorisation fails only within such
// a coupled part, so the bodies outside it are not the cause.
struct FailedPivot {
    std::int32_t dof = -1;
    std::vector<std::int32_t> coupled;
};

class LinearSystem {
public:
    virtual ~LinearSystem() = default;

    // Start of every solve; returns the layout's DOF count.
    virtual std::int32_t analyze(const StateLayout& layout) = 0;
    // Start of one assembly; count is the summed block estimate of all terms.
    virtual void begin(std::int64_t count) = 0;
    virtual void finalize(std::span<const std::uint8_t> fixed_mask) = 0;
    // Solves the finalized matrix against rhs; eliminated DOFs of dx are
    // expanded from their anchors.
    virtual void solve(const Eigen::VectorXd& rhs, Eigen::VectorXd& dx) = 0;
    // The last solve's system with another right-hand side, reusing what
    // the linear solver kept of it (LinearSolver::resolve); false where it
    // kept nothing.
    virtual bool solve_again(const Eigen::VectorXd& /*rhs*/, Eigen::VectorXd& /*dx*/) { return false; }
    // Iterations of the last solve (1 for the direct solver).
    virtual std::int32_t linear_report() = 0;
    // Whether the last solve reached its tolerance.
    virtual bool linear_converged() { return true; }
    // Whether the last solve found the matrix not positive definite without
    // failing (conjugate gradients meeting non-positive curvature).
    virtual bool linear_indefinite() { return false; }
    virtual Assembler& assembler() = 0;
    virtual LinearSolver& linear_solver() = 0;
    // K becomes a compressed copy of the finalized matrix.
    virtual void export_system(Eigen::SparseMatrix<double>& K) = 0;
    // After a solve whose factorisation failed, where it failed (read from
    // the matrix of that solve); nothing after one that succeeded.
    virtual FailedPivot failed_pivot() { return {}; }
};

// Picks the assembler from the layout's shape and the constraint (null or
// without eliminations: none) and the linear solver from config.newton.
std::unique_ptr<LinearSystem> make_assembled_system(const WorldConfig& config, const StateLayout& layout,
                                                    const DofConstraint* constraint);

}  // namespace quoril
