#pragma once
// The interface of the solver the "nonlinear_solve" stage runs once per step.

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "core/solve_report.hpp"

namespace quoril {

class StateLayout;
class SolverObserver;

class NonlinearSolver {
public:
    virtual ~NonlinearSolver() = default;

    // Minimises over x in place; fixed_mask marks DOFs that must not move.
    virtual SolveReport solve(Eigen::VectorXd& x, std::int32_t num_dofs, const std::vector<std::uint8_t>& fixed_mask,
                              SolverObserver* observer) = 0;

    // Some blocks of the layout changed size since the last solve.
    virtual void on_layout_resized(const StateLayout& layout) = 0;

    // Whether the last solve ended without its convergence test passing: the
    // next one starts where it stopped, from a state not shown to be near a
    // solution. A solver built anew for that state is told so by
    // start_uncertified.
    virtual bool last_solve_uncertified() const { return false; }
    virtual void start_uncertified() {}

    // After each solve the stage ran: the report it returned and the step it
    // served (steps completed before it). Lets a solver say what the report
    // alone would leave unsaid; the default says nothing.
    virtual void after_step_solve(const SolveReport& report, std::int32_t step_index) {
        (void)report;
        (void)step_index;
    }
};

}  // namespace quoril
