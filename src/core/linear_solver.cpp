#include "core/linear_solver.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include <spdlog/spdlog.h>

#include "core/logger.hpp"

namespace quoril {

namespace {

void check_shapes(const char* scope, const Eigen::SparseMatrix<double>& A, const Eigen::VectorXd& b) {
    if (A.rows() != A.cols() || b.size() != A.rows()) {
        throw std::invalid_argument(std::string(scope) + ": cannot solve a " + std::to_string(A.rows()) + "x" +
                                    std::to_string(A.cols()) + " matrix against a right-hand side of " +
                                    std::to_string(b.size()) + " entries");
    }
}

}  // namespace

std::int32_t EigenLLTSolver::solve(const Eigen::SparseMatrix<double>& A, const Eigen::VectorXd& b,
                                   Eigen::VectorXd& x) {
    check_shapes("EigenLLTSolver", A, b);
    // The symbolic analysis depends on the pattern alone: keep it while the
    // pattern is unchanged.
    const bool same_pattern = analyzed_ && A.isCompressed() && static_cast<std::size_t>(A.cols()) + 1 == outer_.size() &&
                              static_cast<std::size_t>(A.nonZeros()) == inner_.size() &&
                              std::equal(outer_.begin(), outer_.end(), A.outerIndexPtr()) &&
                              std::equal(inner_.begin(), inner_.end(), A.innerIndexPtr());
    if (!same_pattern) {
        analyzed_ = false;
        llt_.analyzePattern(A);
        if (llt_.info() != Eigen::Success) throw std::runtime_error("EigenLLTSolver: analyzePattern failed");
        ++analyses_;
        if (A.isCompressed()) {
            outer_.assign(A.outerIndexPtr(), A.outerIndexPtr() + A.cols() + 1);
            inner_.assign(A.innerIndexPtr(), A.innerIndexPtr() + A.nonZeros());
            analyzed_ = true;
        }
    }
    llt_.factorize(A);
    if (llt_.info() != Eigen::Success)
        throw std::runtime_error(
            "EigenLLTSolver: factorize failed (not SPD?) -- the Hessian is not positive definite, as a negative muscle "
            "actuation or a material without positive-definite projection can make it; switch "
            "project_positive_definite on or use the Pcg linear solver");
    x.resize(A.rows());
    x = llt_.solve(b);
    if (llt_.info() != Eigen::Success) throw std::runtime_error("EigenLLTSolver: solve failed");
    return 0;
}

EigenPcgSolver::EigenPcgSolver(std::int32_t max_iters, double tolerance)
    : max_iters_(max_iters), tolerance_(tolerance) {}

std::int32_t EigenPcgSolver::solve(const Eigen::SparseMatrix<double>& A, const Eigen::VectorXd& b,
                                   Eigen::VectorXd& x) {
    check_shapes("EigenPcgSolver", A, b);
    cg_.setTolerance(tolerance_);
    cg_.setMaxIterations(max_iters_ < 0 ? 2 * A.cols() : static_cast<Eigen::Index>(max_iters_));
    cg_.compute(A);
    x.resize(A.rows());
    x = cg_.solve(b);
    iterations_ = static_cast<std::int32_t>(cg_.iterations());
    converged_ = cg_.info() == Eigen::Success;
    return iterations_;
}

std::unique_ptr<LinearSolver> make_linear_solver(const LinearSolverSettings& settings) {
    switch (static_cast<std::uint32_t>(settings.kind)) {
        case static_cast<std::uint32_t>(LinearSolverKind::SimplicialLLT):
            logger()->debug("CPU sparse linear solver: Eigen SimplicialLLT");
            return std::make_unique<EigenLLTSolver>();
        case static_cast<std::uint32_t>(LinearSolverKind::CholmodSupernodalLLT):
            throw std::invalid_argument(
                "quoril::make_linear_solver: CholmodSupernodalLLT is not available in this build");
        case static_cast<std::uint32_t>(LinearSolverKind::PardisoLLT):
            throw std::invalid_argument("quoril::make_linear_solver: PardisoLLT is not available in this build");
        case static_cast<std::uint32_t>(LinearSolverKind::CuDssChol):
            throw std::invalid_argument("quoril::make_linear_solver: CuDssChol is a CUDA-only solver");
        case static_cast<std::uint32_t>(LinearSolverKind::JacobiPcg):
            logger()->debug("CPU sparse linear solver: Eigen Jacobi-PCG");
            return std::make_unique<EigenPcgSolver>(settings.max_iters, settings.tolerance);
        default:
            throw std::invalid_argument("quoril::make_linear_solver: unknown LinearSolverKind");
    }
}

}  // namespace quoril
