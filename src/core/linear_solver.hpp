#pragma once
// The sparse symmetric solve at the end of every Newton iteration.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include <Eigen/IterativeLinearSolvers>
#include <Eigen/SparseCholesky>
#include <Eigen/SparseCore>

#include "core/jacobi_pcg.hpp"
#include "core/pcg_ceiling.hpp"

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
};

// Sparse Cholesky with AMD ordering. The symbolic analysis is redone only
// when the matrix's sparsity pattern changes.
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

private:
    Eigen::SimplicialLLT<Eigen::SparseMatrix<double>, Eigen::Lower, Eigen::AMDOrdering<int>> llt_;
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
