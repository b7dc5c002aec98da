#pragma once
// What a step's nonlinear solve did.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SparseCore>

namespace quoril {

struct IterReport {
    std::int32_t iter = 0;
    double energy = 0.0;
    double accepted_energy = 0.0;
    double residual = 0.0;
    double step_size = 0.0;
    double initial_step_size = 0.0;
    std::int32_t linear_iters = 0;
    std::int32_t bt_iters = 0;
    bool line_search_failed = false;
    // One inner list per energy evaluation of the line search, one (name, energy)
    // pair per term; empty unless the observer asked for it.
    std::vector<std::vector<std::pair<std::string, double>>> term_energies;
};

struct SolveReport {
    std::int32_t iterations = 0;
    double final_residual = 0.0;
    std::vector<IterReport> per_iteration;
    bool converged = false;
    // Passes of the solve (see NewtonConfig::max_lag_passes), and whether the
    // lagged quantities settled: the last pass converged on what the state
    // it started from lagged, or no term lags anything.
    std::int32_t lag_passes = 0;
    bool lag_converged = false;
};

struct LinearSystemReport {
    std::int32_t iter = 0;
    Eigen::SparseMatrix<double> K;  // compressed column storage
    Eigen::VectorXd b;
    Eigen::VectorXd x;
};

}  // namespace quoril
