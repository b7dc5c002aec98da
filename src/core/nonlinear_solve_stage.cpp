/*
 * Runs one solve on the context's state, then lets the solver react to its own report.
 */
#include "core/nonlinear_solve_stage.hpp"

#include <utility>

#include "core/state_layout.hpp"
#include "core/step_context.hpp"

namespace quoril {

void NonlinearSolveStage::run(StepContext& context) {
    StateLayout& state = *context.state;
    const std::int32_t n = state.num_dofs();
    context.report = solver_->solve(state.x, n, state.fixed_mask, context.observer.get());
    // Comes after the solve because it reads the report stored just above.
    solver_->after_step_solve(context.report, context.step_index);
}

}  // namespace quoril
