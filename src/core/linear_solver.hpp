#pragma once
// The sparse symmetric solve at the end of every Newton iteration.

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/IterativeLinearSolvers>
#include <Eigen/SparseCholesky>
#include <Eigen/SparseCore>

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

class LinearSolver {
public:
    virtual ~LinearSolver() = default;
    // A: symmetric, both triangles stored. x is resized and overwritten.
    virtual std::int32_t solve(const Eigen::SparseMatrix<double>& A, const Eigen::VectorXd& b,
                               Eigen::VectorXd& x) = 0;
    virtual std::int32_t iterations() const = 0;
    // Whether the last solve reached its tolerance (a direct solve always does).
    virtual bool converged() const { return true; }
};

// Sparse Cholesky with AMD ordering. The symbolic analysis is redone only
// when the matrix's sparsity pattern changes.
class EigenLLTSolver final : public LinearSolver {
public:
    std::int32_t solve(const Eigen::SparseMatrix<double>& A, const Eigen::VectorXd& b, Eigen::VectorXd& x) override;
    std::int32_t iterations() const override { return 1; }

    // Symbolic analyses performed so far.
    std::int64_t analyses() const { return analyses_; }

private:
    Eigen::SimplicialLLT<Eigen::SparseMatrix<double>, Eigen::Lower, Eigen::AMDOrdering<int>> llt_;
    std::vector<int> outer_;
    std::vector<int> inner_;
    bool analyzed_ = false;
    std::int64_t analyses_ = 0;
};

// Conjugate gradient with a diagonal preconditioner, from x = 0. A negative
// max_iters caps at twice the dimension; running into the cap is no error.
class EigenPcgSolver final : public LinearSolver {
public:
    EigenPcgSolver(std::int32_t max_iters, double tolerance);
    std::int32_t solve(const Eigen::SparseMatrix<double>& A, const Eigen::VectorXd& b, Eigen::VectorXd& x) override;
    std::int32_t iterations() const override { return iterations_; }

    bool converged() const override { return converged_; }

private:
    Eigen::ConjugateGradient<Eigen::SparseMatrix<double>, Eigen::Lower | Eigen::Upper,
                             Eigen::DiagonalPreconditioner<double>>
        cg_;
    std::int32_t max_iters_ = 0;
    double tolerance_ = 0.0;
    std::int32_t iterations_ = 0;
    bool converged_ = true;
};

// Throws std::invalid_argument for kinds this build refuses or does not know.
std::unique_ptr<LinearSolver> make_linear_solver(const LinearSolverSettings& settings);

}  // namespace quoril
