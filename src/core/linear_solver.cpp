/*
 * Solves sparse symmetric systems either directly, by Cholesky factorisation, or iteratively, by
 * conjugate gradients; make_linear_solver picks one from the settings. A direct solve goes through
 * a symbolic analysis, kept while the pattern stays the same, then a numeric factorisation on each
 * call, then the triangular solves. The analysis also decides between the column-by-column and the
 * supernodal factor, and that choice steers both the later stages and resolve(), which reuses the
 * factor for another right-hand side. The iterative solver keeps the outcome of its last run
 * instead, for callers to read afterwards.
 */
#include "core/linear_solver.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>

#include <spdlog/spdlog.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/logger.hpp"

namespace quoril {

namespace {

// Called before any solver state changes, so a mismatch leaves the previous pattern and factor as
// they were. A 0x0 matrix with an empty b passes.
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
    // The sizes were compared before the contents, so std::equal stays inside A's index arrays. An
    // uncompressed matrix does not match and is analysed again on each solve.
    if (!same_pattern) {
        // Cleared first: if the analysis or the listener throws, no stale pattern is left to match
        // and the next solve analyses again.
        analyzed_ = false;
        llt_.analyzePattern(A);
        if (llt_.info() != Eigen::Success) throw std::runtime_error("EigenLLTSolver: analyzePattern failed");
        ++analyses_;
        // Has to be read before release_factor(), which drops the matrix whose column starts are
        // counted here.
        cost_ = llt_.analysed_cost();
        has_cost_ = true;
        // A column with c entries below its diagonal counts (c + 1)^2 operations, so a fully dense
        // factor of 1000 rows costs 333,833,500 and stays column by column, while one of 1200 rows
        // costs 576,720,200 and goes to the supernodes.
        use_supernodal_ = cost_.flops >= supernodal_flops && A.isCompressed();
        if (use_supernodal_) {
            // The column-by-column factor's storage goes before the fronts'.
            const std::vector<int> order = llt_.order_inverse();
            llt_.release_factor();
            supernodal_.analyze(A, order);
        }
        if (listener_) listener_(cost_);
        if (A.isCompressed()) {
            outer_.assign(A.outerIndexPtr(), A.outerIndexPtr() + A.cols() + 1);
            inner_.assign(A.innerIndexPtr(), A.innerIndexPtr() + A.nonZeros());
            analyzed_ = true;
        }
    }
    using Clock = std::chrono::steady_clock;
    const auto t0 = Clock::now();
    // Cleared before the numeric work, so that after a failed factorisation resolve() refuses
    // instead of using an incomplete factor.
    factorized_ = false;
    failed_pivot_ = -1;
    if (use_supernodal_) {
        const bool ok = supernodal_.factorize(A);
        const auto t1 = Clock::now();
        // Added before the result is checked, so the time of failed factorisations counts too.
        factorize_seconds_ += std::chrono::duration<double>(t1 - t0).count();
        if (!ok) {
            // Stored before the throw, because the caller asks for failed_pivot() after catching
            // the exception.
            failed_pivot_ = supernodal_.failed_row();
            throw FactorizationError("EigenLLTSolver: factorize failed (not SPD?)");
        }
        factorized_ = true;
        factor_nonzeros_ = supernodal_.factor_nonzeros();
        supernodal_.solve(b, x);
        solve_seconds_ += std::chrono::duration<double>(Clock::now() - t1).count();
        return 0;
    }
    // The marking lets stopped_row() find the failing column below; a plain factorize() would
    // leave older counts in place.
    llt_.factorize_marked(A);
    const auto t1 = Clock::now();
    factorize_seconds_ += std::chrono::duration<double>(t1 - t0).count();
    if (llt_.info() != Eigen::Success) {
        failed_pivot_ = llt_.stopped_row();
        throw FactorizationError("EigenLLTSolver: factorize failed (not SPD?)");
    }
    factorized_ = true;
    factor_nonzeros_ = static_cast<std::int64_t>(llt_.matrixL().nestedExpression().nonZeros());
    x.resize(A.rows());
    x = llt_.solve(b);
    solve_seconds_ += std::chrono::duration<double>(Clock::now() - t1).count();
    if (llt_.info() != Eigen::Success) throw std::runtime_error("EigenLLTSolver: solve failed");
    return 0;
}


// Goes to whichever factor the last solve built. A missing factor or a b of the wrong length
// returns false before x is written.
bool EigenLLTSolver::resolve(const Eigen::VectorXd& b, Eigen::VectorXd& x) {
    if (!factorized_) return false;
    if (use_supernodal_) {
        if (b.size() != supernodal_.rows()) return false;
        supernodal_.solve(b, x);
        return true;
    }
    if (b.size() != llt_.rows()) return false;
    x = llt_.solve(b);
    return llt_.info() == Eigen::Success;
}

const Eigen::VectorXd& SymmetricRowProduct::operator*(const Eigen::VectorXd& x) const {
    const pcg_kernels::CscView M = pcg_kernels::view(A_);
    y_.resize(M.n);
    using pcg_kernels::chunk_rows;
    // Rounds up so that a partial last chunk is kept: with chunks of 4 rows, 10 rows give (10 + 3)
    // / 4 = 3 chunks, and the last one covers rows 8 to 10, its end cut from 12 by the std::min
    // above the row count.
    const std::int64_t chunks = (M.n + chunk_rows - 1) / chunk_rows;
    auto rows = [&](std::int64_t c0, std::int64_t c1) {
        pcg_kernels::row_product(M, x.data(), y_.data(), c0 * chunk_rows, std::min(M.n, c1 * chunk_rows));
    };
    constexpr Eigen::Index serial_nonzeros = 20000;
    if (A_.nonZeros() < serial_nonzeros) {
        rows(0, chunks);
    } else {
        tbb::parallel_for(tbb::blocked_range<std::int64_t>(0, chunks),
                          [&](const tbb::blocked_range<std::int64_t>& r) { rows(r.begin(), r.end()); });
    }
    return y_;
}

EigenPcgSolver::EigenPcgSolver(std::int32_t max_iters, double tolerance)
    : max_iters_(max_iters), tolerance_(tolerance) {}

std::int32_t EigenPcgSolver::solve(const Eigen::SparseMatrix<double>& A, const Eigen::VectorXd& b,
                                   Eigen::VectorXd& x) {
    check_shapes("EigenPcgSolver", A, b);
    // Only a negative limit is replaced by the ceiling: -1 gives pcg_uncapped_ceiling, while 0 and
    // 200 are passed on as they are.
    const std::int64_t cap = max_iters_ < 0 ? pcg_uncapped_ceiling(A.cols()) : max_iters_;
    const JacobiPcg::Result r = pcg_.solve(A, b, x, cap, tolerance_, stop_at_negative_curvature_);
    iterations_ = r.iterations;
    converged_ = r.converged;
    negative_curvature_ = r.negative_curvature;
    return iterations_;
}

std::unique_ptr<LinearSolver> make_linear_solver(const LinearSolverSettings& settings) {
    // Compared as unsigned integers, so a value outside the enum, such as -1 turned into
    // 4294967295, reaches the default case and throws.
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
