#pragma once
// The simulator's own stage: one nonlinear solve of the state per step.

#include <memory>
#include <string_view>

#include "core/nonlinear_solver.hpp"
#include "core/stage.hpp"

namespace quoril {

class NonlinearSolveStage final : public Stage {
public:
    explicit NonlinearSolveStage(std::unique_ptr<NonlinearSolver> solver) : solver_(std::move(solver)) {}

    std::string_view name() const override { return "nonlinear_solve"; }
    // Solves the context's state in place and stores the report in it.
    void run(StepContext& context) override;

    NonlinearSolver& solver() { return *solver_; }

private:
    std::unique_ptr<NonlinearSolver> solver_;
};

}  // namespace quoril
