#pragma once
// The world's fixed configuration and the Newton settings.

#include <array>
#include <cstdint>

namespace quoril {

enum class Backend : std::int32_t { AUTO = 0, CPU = 1, CUDA = 2, ACCELERATE = 3 };

enum class TimeStepping : std::int32_t { BackwardEuler = 0, BDF2 = 1, QuasiStatic = 2, Static = 3 };

enum class ConvergenceCriterion : std::int32_t { GradientInfNorm = 0, VelocityAvgL2 = 1, VelocityInfNorm = 2 };

enum class LinearSolverType : std::int32_t { Direct = 0, Pcg = 1 };

struct NewtonConfig {
    std::int32_t max_iters = 20;
    double tolerance = 1e-3;
    ConvergenceCriterion criterion = ConvergenceCriterion::VelocityInfNorm;
    bool line_search = true;
    bool project_positive_definite = true;
    std::int32_t max_line_search_iterations = 32;
    LinearSolverType linear_solver = LinearSolverType::Direct;
    std::int32_t pcg_max_iters = 200;
    double pcg_tolerance = 1e-6;
    bool sparsity_cache_enabled = true;
    // Passes of the solve that retake lagged quantities (friction's normal
    // forces and tangents) at the state the previous pass converged to;
    // >= 1, and 1 keeps them from the step's start. The lag converges
    // linearly; the default is the pass-cap table's (tests/cases/lag_passes.py).
    std::int32_t max_lag_passes = 12;
};

// Throws std::invalid_argument naming the first field no solve can run with:
// max_iters < 1, max_line_search_iterations < 0 (or 0 with line_search on),
// pcg_max_iters == 0, max_lag_passes < 1, a tolerance that is not finite and > 0, or a
// pcg_tolerance that is not finite and in (0, 1).
void check_newton_config(const NewtonConfig& config);

struct WorldConfig {
    Backend backend = Backend::AUTO;
    double timestep = 1.0 / 60.0;
    std::array<double, 3> gravity{0.0, 0.0, -9.81};
    TimeStepping time_stepping = TimeStepping::BackwardEuler;
    NewtonConfig newton{};
};

}  // namespace quoril
