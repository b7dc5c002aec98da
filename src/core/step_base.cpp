/*
 * Passes predictors' writes on to the context's step base and reports whether a restart is
 * requested. Without a step base, writes do nothing and no restart is reported.
 */
#include "core/step_base.hpp"

#include "core/state_layout.hpp"
#include "core/step_context.hpp"

namespace quoril {

void write_step_base(StepContext& context, std::int64_t offset, const double* x, const double* x_base,
                     std::int64_t n, double dt_eff) {
    if (context.step_base == nullptr) return;
    context.step_base->set(offset, x, x_base, n, dt_eff, context.dt, context.state->x.size());
}

void write_step_base(StepContext& context, std::string_view block, const double* x, const double* x_base,
                     std::int64_t n, double dt_eff) {
    // Tested before the offset lookup, so without a step base the block name is not even resolved.
    if (context.step_base == nullptr) return;
    write_step_base(context, context.state->block_offset(block), x, x_base, n, dt_eff);
}

bool restart_requested(const StepContext& context) {
    return context.step_base != nullptr && context.step_base->restart;
}

}  // namespace quoril
