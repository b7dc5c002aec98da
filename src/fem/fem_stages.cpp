/*
 * Carries the solids through one step around the solve, with a shared SolidData record as the
 * link. The predictor derives x_base, x_hat and the effective dt from the last positions and
 * velocities; the integrator recovers velocities from the solved positions with that same x_base
 * and dt; the sync stage copies the results to the bodies. They must run in this order, as each
 * relies on what the earlier ones left.
 */
#include "fem/fem_stages.hpp"

#include <utility>

#include "core/state_layout.hpp"
#include "core/step_base.hpp"
#include "core/step_context.hpp"
#include "core/world.hpp"
#include "core/world.hpp"
#include "fem/solid_components.hpp"

namespace quoril {
namespace {

// Has to stay equal to FemModule::block_name, under which the block is declared.
constexpr const char* block_name = "fem_displacement";
constexpr double four_thirds = 4.0 / 3.0;
constexpr double minus_one_third = -1.0 / 3.0;
constexpr double two_thirds = 2.0 / 3.0;

}  // namespace

void FemPredictorStage::run(StepContext& context) {
    if (!solid_) return;
    fem::SolidData& s = *solid_;
    const Eigen::Index n = 3 * Eigen::Index(s.node_count());
    if (n == 0) return;
    const double h = context.dt;
    double* x_base = s.x_base.data();
    double* x_hat = s.x_hat.data();
    const double* x = s.x.data();
    const double* v = s.v.data();
    // Dropping the history makes this step first order; the integrator sets it again, so BDF2
    // resumes on the next one.
    if (restart_requested(context)) s.has_history = false;
    if (s.time_stepping == TimeStepping::BDF2 && s.has_history) {
        const double* x_prev = s.x_prev.data();
        const double* v_prev = s.v_prev.data();
        const double step = h * two_thirds;
        for (Eigen::Index i = 0; i < n; ++i) {
            // With x_prev = 1, x = 2, both velocities 10 and h = 0.1: x_base = 7/3, w = 10, step =
            // 1/15 and x_hat = 3, so steady motion is continued exactly up to rounding.
            x_base[i] = x_prev[i] * minus_one_third + x[i] * four_thirds;
            const double w = v_prev[i] * minus_one_third + v[i] * four_thirds;
            x_hat[i] = x_base[i] + step * w;
        }
        s.dt = step;
        write_step_base(context, block_name, x, x_base, n, step);
    } else {
        for (Eigen::Index i = 0; i < n; ++i) {
            x_base[i] = x[i];
            x_hat[i] = v[i] * h + x[i];
        }
        s.dt = h;
    }
}

void FemIntegrateStage::run(StepContext& context) {
    if (!solid_) return;
    fem::SolidData& s = *solid_;
    const Eigen::Index n = 3 * Eigen::Index(s.node_count());
    if (n == 0) return;
    const double* q = context.state->block_values(block_name).data();
    // Copied before the loop below overwrites x and v.
    s.x_prev = s.x;
    s.v_prev = s.v;
    s.has_history = true;
    const double dt = s.dt;
    double* v = s.v.data();
    double* x = s.x.data();
    const double* x_base = s.x_base.data();
    for (Eigen::Index i = 0; i < n; ++i) {
        // Divides by the predictor's dt, not context.dt: in the BDF2 example a solved q = 3 gives
        // (3 - 7/3) / (1/15) = 10.
        v[i] = (q[i] - x_base[i]) / dt;
        x[i] = q[i];
    }
    if (context.quasi_static) {
        // Clearing v_prev as well makes the next predictor's x_hat equal its x_base, under BDF2
        // too.
        s.v.setZero();
        s.v_prev.setZero();
    }
}

void FemSyncOutStage::run(StepContext& context) {
    if (!solid_) return;
    fem::SolidData& s = *solid_;
    if (s.node_count() == 0) return;
    const ConstBlockValues q = std::as_const(*context.state).block_values(block_name);
    Registry& reg = context.world->registry;
    for (const FemBodyRange& body : s.bodies) {
        Positions& pos = component_or_throw<Positions>(reg, body.entity);
        Velocities& vel = component_or_throw<Velocities>(reg, body.entity);
        pos.value = q.middleRows(body.first_node, body.node_count);
        vel.value = s.v.middleRows(body.first_node, body.node_count);
    }
}

}  // namespace quoril
