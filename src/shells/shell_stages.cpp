/*
 * Advances positions and director angles through one time step around an external solve, then
 * publishes the result to the entities. The predictor leaves x_start, x_hat and inertia_dt in the
 * shared host; the integrator needs x_start and inertia_dt from the same step to turn the solved
 * state into velocities. It also shifts the old state into history, which the next predictor may
 * extrapolate from. The write-back must follow the integrator, or it would publish the previous
 * step.
 */
#include "shells/shell_stages.hpp"

#include "core/state_layout.hpp"
#include "core/step_base.hpp"
#include "core/step_context.hpp"
#include "core/world.hpp"
#include "core/world_config.hpp"
#include "shells/shell_components.hpp"

namespace quoril::shells {

namespace {

constexpr double four_thirds = 4.0 / 3.0;
constexpr double one_third = 1.0 / 3.0;
constexpr double two_thirds = 2.0 / 3.0;

}  // namespace

void ShellPredictorStage::run(StepContext& context) {
    ShellHost& s = *host_;
    const double h = context.dt;
    // Dropping the history sends this step through the one-step branch below, whatever scheme is
    // configured.
    if (restart_requested(context)) s.has_history = false;
    // Same-size assignments: no array moves, so the terms' pointers stay valid.
    if (s.time_stepping == static_cast<std::int32_t>(TimeStepping::BDF2) && s.has_history) {
        const double step = h * two_thirds;
        // Uniform motion is reproduced exactly: with x_prev = 0, x = 3 and both velocities 3/h,
        // x_start is 4 and x_hat is 4 + (2h/3)(3/h) = 6.
        s.x_start = four_thirds * s.x - one_third * s.x_prev;
        s.x_hat = s.x_start + step * (four_thirds * s.v - one_third * s.v_prev);
        s.alpha_start = four_thirds * s.alpha - one_third * s.alpha_prev;
        s.alpha_hat = s.alpha_start + step * (four_thirds * s.alpha_velocity - one_third * s.alpha_velocity_prev);
        s.inertia_dt = step;
        // Here the base state and step differ from x and h, so both are handed to the context; in
        // the other branch x_start is simply x.
        write_step_base(context, "shell_position", s.x.data(), s.x_start.data(), s.x.size(), step);
        if (s.bac) write_step_base(context, "shell_alpha", s.alpha.data(), s.alpha_start.data(), s.alpha.size(), step);
    } else {
        s.x_start = s.x;
        s.x_hat = s.x + h * s.v;
        s.alpha_start = s.alpha;
        s.alpha_hat = s.alpha + h * s.alpha_velocity;
        s.inertia_dt = h;
    }
}

void ShellIntegrateStage::run(StepContext& context) {
    ShellHost& s = *host_;
    const StateLayout& layout = *context.state;
    const RowMatX3d x_new = layout.block_values("shell_position");
    // The old state must be saved before x and v are overwritten below. Setting has_history makes
    // the first step a one-step scheme and lets BDF2 begin with the second.
    s.x_prev = s.x;
    s.v_prev = s.v;
    s.has_history = true;
    // Inverts the predictor's formula: x_new = 6, x_start = 4 and inertia_dt = 2h/3 give v = 3/h.
    s.v = (x_new - s.x_start) / s.inertia_dt;
    s.x = x_new;
    // Clearing the history as well keeps a later BDF2 prediction free of stale velocity, so its
    // x_hat equals x_start.
    if (context.quasi_static) {
        s.v.setZero();
        s.v_prev.setZero();
    }
    // The "shell_alpha" block is declared only when some body uses BAC bending, so it must not be
    // looked up otherwise.
    if (s.bac) {
        const Eigen::VectorXd a_new = layout.block_values("shell_alpha").col(0);
        s.alpha_prev = s.alpha;
        s.alpha_velocity_prev = s.alpha_velocity;
        s.alpha_velocity = (a_new - s.alpha_start) / s.inertia_dt;
        s.alpha = a_new;
        if (context.quasi_static) {
            s.alpha_velocity.setZero();
            s.alpha_velocity_prev.setZero();
        }
    }
}

void ShellSyncOutStage::run(StepContext& context) {
    const ShellHost& s = *host_;
    Registry& registry = context.world->registry;
    for (const ShellBodyRange& body : s.bodies) {
        component_or_throw<ShellPositions>(registry, body.entity).value =
            s.x.middleRows(body.first_vertex, body.vertex_count);
        component_or_throw<ShellVelocities>(registry, body.entity).value =
            s.v.middleRows(body.first_vertex, body.vertex_count);
        if (body.director_count == 0) continue;
        ShellDirectorState* kept = registry.try_get<ShellDirectorState>(body.entity);
        // Created on the first write-back for a body with directors, then updated in place.
        if (kept == nullptr) kept = &registry.emplace<ShellDirectorState>(body.entity);
        kept->alpha = s.alpha.segment(body.first_director, body.director_count);
        kept->alpha_velocity = s.alpha_velocity.segment(body.first_director, body.director_count);
    }
}

}  // namespace quoril::shells
