#pragma once
// The sparse symmetric solve at the end of every Newton iteration.

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include <Eigen/IterativeLinearSolvers>
#include <Eigen/SparseCholesky>
#include <Eigen/SparseCore>

#include "core/jacobi_pcg.hpp"
#include "core/pcg_ceiling.hpp"
#include "core/supernodal_llt.hpp"

namespace quoril {

enum class LinearSolverKind : std::int32_t {
    SimplicialLLT = 0,
    CholmodSupernodalLLT = 1,
    PardisoLLT = 2,
    CuDssChol = 3,
    JacobiPcg = 4,
};

struct LinearSolverSettings {
    LinearSolverKind kind = LinearSolverKind::SimplicialLLT;
    std::int32_t max_iters = 0;
    double tolerance = 1e-8;
};

// A direct solve whose numeric factorisation failed: the matrix is not
// positive definite. The caller knows what the matrix was made of and says so.
class FactorizationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What one numeric factorisation of a pattern costs, known from its symbolic
// analysis alone (the elimination tree's column counts of the factor L, in
// the fill-reducing order), before any numeric work.
struct FactorCost {
    std::int64_t rows = 0;
    // Non-zeros of L, its diagonal included.
    std::int64_t factor_nonzeros = 0;
    // Floating-point operations of one numeric factorisation, counting a
    // multiply and an add as two: a column of L with c entries below its
    // diagonal costs c (c + 1) for its update of the rest, c divisions and
    // one square root. Each numeric factorisation costs the same.
    double flops = 0.0;
    // Bytes the factor holds: a value and a row index per non-zero, and the
    // column starts.
    std::int64_t factor_bytes() const {
        return factor_nonzeros * static_cast<std::int64_t>(sizeof(double) + sizeof(int)) +
               (rows + 1) * static_cast<std::int64_t>(sizeof(int));
    }
};

// The cost of factorising a symmetric pattern in the order given, from the
// non-zeros below the diagonal of each column of L (column_starts: n + 1
// offsets into L's entries, the diagonal included in each column).
template <class Index>
FactorCost factor_cost_from_columns(const Index* column_starts, std::int64_t n) {
    FactorCost cost;
    cost.rows = n;
    cost.factor_nonzeros = static_cast<std::int64_t>(column_starts[n] - column_starts[0]);
    for (std::int64_t k = 0; k < n; ++k) {
        const double below = static_cast<double>(column_starts[k + 1] - column_starts[k] - 1);
        cost.flops += below * (below + 1.0) + below + 1.0;
    }
    return cost;
}

class LinearSolver {
public:
    virtual ~LinearSolver() = default;
    // A: symmetric, both triangles stored. x is resized and overwritten.
    virtual std::int32_t solve(const Eigen::SparseMatrix<double>& A, const Eigen::VectorXd& b,
                               Eigen::VectorXd& x) = 0;
    virtual std::int32_t iterations() const = 0;
    // Solves A x = b again with what the last solve of this A kept (a
    // direct solver's factor); false, x untouched, where nothing was kept.
    virtual bool resolve(const Eigen::VectorXd& /*b*/, Eigen::VectorXd& /*x*/) { return false; }
    // Whether the last solve reached its tolerance (a direct solve always does).
    virtual bool converged() const { return true; }
    // Whether the last solve met a direction of non-positive curvature (an
    // iterative solve on a matrix that is not positive definite).
    virtual bool met_negative_curvature() const { return false; }
    // An iterative solve may stop at the first non-positive curvature it
    // meets when its caller will solve another system then.
    virtual void set_stop_at_negative_curvature(bool /*stop*/) {}
    // A direct solver's cost of factorising the pattern it analysed last
    // (nullptr before its first analysis, and always for an iterative
    // solver, which factorises nothing).
    virtual const FactorCost* factor_cost() const { return nullptr; }
    // Called with the new cost after each symbolic analysis, before the
    // numeric factorisation it precedes (only by a direct solver): a caller
    // can say what a long factorisation will cost before it starts.
    using AnalysisListener = std::function<void(const FactorCost&)>;
    virtual void set_analysis_listener(AnalysisListener /*listener*/) {}
    // The row, in the matrix's own order, whose pivot the last failed
    // factorisation found not positive; -1 after a factorisation that
    // succeeded, and always for an iterative solver. The leading rows the
    // factorisation took before it are positive definite, so the fault lies
    // in what this row couples to.
    virtual std::int64_t failed_pivot() const { return -1; }
};

// Sparse Cholesky with AMD ordering. The symbolic analysis is redone only
// when the matrix's sparsity pattern changes. A pattern whose factorisation
// costs at least supernodal_flops is factorised by supernodes (dense
// fronts), smaller ones column by column, where the fronts are too small
// for dense kernels to pay off.
class EigenLLTSolver final : public LinearSolver {
public:
    std::int32_t solve(const Eigen::SparseMatrix<double>& A, const Eigen::VectorXd& b, Eigen::VectorXd& x) override;
    std::int32_t iterations() const override { return 1; }
    bool resolve(const Eigen::VectorXd& b, Eigen::VectorXd& x) override;

    // Symbolic analyses performed so far.
    std::int64_t analyses() const { return analyses_; }
    // Seconds spent in numeric factorisations and in triangular solves so far,
    // and the non-zeros of the last factor.
    double factorize_seconds() const { return factorize_seconds_; }
    double solve_seconds() const { return solve_seconds_; }
    std::int64_t factor_nonzeros() const { return factor_nonzeros_; }
    const FactorCost* factor_cost() const override { return has_cost_ ? &cost_ : nullptr; }
    void set_analysis_listener(AnalysisListener listener) override { listener_ = std::move(listener); }
    std::int64_t failed_pivot() const override { return failed_pivot_; }
    // Whether the last analysed pattern is factorised by supernodes.
    bool supernodal() const { return use_supernodal_; }
    // Floating-point operations of one factorisation (FactorCost::flops)
    // from which the supernodal factorisation is used, a few tenths of a
    // second column by column on one core. Supernodes are faster below it
    // too, but there steps keep the column-by-column rounding, which decides
    // the step where a matrix is singular to double precision (a sliver among
    // stiff elements).
    static constexpr double supernodal_flops = 5e8;

private:
    // The factor's column starts are laid out by the symbolic analysis, before
    // any numeric work.
    class Cholesky : public Eigen::SimplicialLLT<Eigen::SparseMatrix<double>, Eigen::Lower, Eigen::AMDOrdering<int>> {
    public:
        FactorCost analysed_cost() const {
            return factor_cost_from_columns(this->m_matrix.outerIndexPtr(), this->m_matrix.cols());
        }
        // The numeric factorisation resets each column's count when it
        // reaches that column's row and touches no later column, so counts
        // marked -1 beforehand show where a failed one stopped.
        void factorize_marked(const Eigen::SparseMatrix<double>& A) {
            this->m_nonZerosPerCol.setConstant(-1);
            this->factorize(A);
        }
        // The fill-reducing order as a map from A's rows to positions.
        std::vector<int> order_inverse() const {
            return {this->m_P.indices().data(), this->m_P.indices().data() + this->m_P.size()};
        }
        // Gives back the column-by-column factor's storage.
        void release_factor() {
            this->m_matrix = Eigen::SparseMatrix<double>();
        }
        // The row (in A's order) where a failed factorisation stopped.
        std::int64_t stopped_row() const {
            const Eigen::Index n = this->m_nonZerosPerCol.size();
            Eigen::Index k = 0;
            while (k < n && this->m_nonZerosPerCol[k] >= 0) ++k;
            const Eigen::Index permuted = k - 1;
            if (permuted < 0) return -1;
            return this->m_Pinv.size() > 0 ? this->m_Pinv.indices()[permuted] : permuted;
        }
    };
    Cholesky llt_;
    SupernodalLLT supernodal_;
    bool use_supernodal_ = false;
    FactorCost cost_;
    bool has_cost_ = false;
    std::int64_t failed_pivot_ = -1;
    AnalysisListener listener_;
    std::vector<int> outer_;
    std::vector<int> inner_;
    bool analyzed_ = false;
    bool factorized_ = false;  // the last factorisation succeeded
    std::int64_t analyses_ = 0;
    double factorize_seconds_ = 0.0;
    double solve_seconds_ = 0.0;
    std::int64_t factor_nonzeros_ = 0;
};

// y = A x for a symmetric A with both triangles stored, read in place: each
// compressed column doubles as a row, so rows are summed in parallel, each in
// column order, and the result does not depend on the thread count.
class SymmetricRowProduct {
public:
    explicit SymmetricRowProduct(const Eigen::SparseMatrix<double>& A) : A_(A) {}
    Eigen::Index rows() const { return A_.rows(); }
    Eigen::Index cols() const { return A_.cols(); }
    // The returned vector is reused by the next product.
    const Eigen::VectorXd& operator*(const Eigen::VectorXd& x) const;

private:
    const Eigen::SparseMatrix<double>& A_;
    mutable Eigen::VectorXd y_;
};

// Conjugate gradient with a diagonal preconditioner, from x = 0. A negative
// max_iters caps at pcg_uncapped_ceiling; running into the cap is no error.
// Products and vector work run in parallel in fixed chunks; the iterates are
// those of the serial solve, bit for bit.
class EigenPcgSolver final : public LinearSolver {
public:
    EigenPcgSolver(std::int32_t max_iters, double tolerance);
    std::int32_t solve(const Eigen::SparseMatrix<double>& A, const Eigen::VectorXd& b, Eigen::VectorXd& x) override;
    std::int32_t iterations() const override { return iterations_; }

    bool converged() const override { return converged_; }
    bool met_negative_curvature() const override { return negative_curvature_; }
    void set_stop_at_negative_curvature(bool stop) override { stop_at_negative_curvature_ = stop; }

private:
    JacobiPcg pcg_;
    std::int32_t max_iters_ = 0;
    double tolerance_ = 0.0;
    std::int32_t iterations_ = 0;
    bool converged_ = true;
    bool negative_curvature_ = false;
    bool stop_at_negative_curvature_ = false;
};

// Throws std::invalid_argument for kinds this build refuses or does not know.
std::unique_ptr<LinearSolver> make_linear_solver(const LinearSolverSettings& settings);

}  // namespace quoril
