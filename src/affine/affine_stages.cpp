#include "affine/affine_stages.hpp"

#include <stdexcept>
#include <utility>

#include <Eigen/Geometry>
#include <fmt/format.h>

#include "affine/affine_sync.hpp"
#include "core/held_solve.hpp"
#include "core/registry.hpp"
#include "core/state_layout.hpp"
#include "core/step_base.hpp"
#include "core/step_context.hpp"
#include "core/world.hpp"

namespace quoril::affine {

void AffineSyncInStage::run(StepContext& context) {
    AffineHost& host = *host_;
    if (host.body_count == 0) return;
    Registry& registry = context.world->registry;
    affine_sync_in_commands(registry, host);
    apply_affine_velocity_commands(registry, host, context.dt);
}

void AffinePredictorStage::run(StepContext& context) {
    AffineHost& host = *host_;
    if (host.body_count == 0) return;
    const double h = context.dt;
    if (restart_requested(context)) host.has_history = false;
    if (host.time_stepping == TimeStepping::BDF2 && host.has_history) {
        host.base_state = host.previous_state * -0.3333333333333333 + host.state * 1.3333333333333333;
        const AffineStates v_bar = host.previous_velocity * -0.3333333333333333 + host.velocity * 1.3333333333333333;
        const double h_eff = h * 0.6666666666666666;
        host.predicted_state = v_bar * h_eff + host.base_state;
        host.effective_timestep = h_eff;
        write_step_base(context, "affine", host.state.data(), host.base_state.data(), host.state.size(), h_eff);
    } else {
        host.base_state = host.state;
        host.predicted_state = host.velocity * h + host.state;
        host.effective_timestep = h;
    }
}

namespace {

// The turn (rad) the step predicts for body b: its map moves from the base
// state by D = h_eff dA/dt = h_eff [omega]x A, so D A^T is h_eff [omega]x.
double predicted_turn(const AffineHost& host, std::int32_t b) {
    const Eigen::Map<const Eigen::Matrix3d> A(host.base_state.col(b).data() + 3);
    const Eigen::Map<const Eigen::Matrix3d> P(host.predicted_state.col(b).data() + 3);
    const Eigen::Matrix3d W = (P - A) * A.transpose();
    return 0.5 * Eigen::Vector3d(W(2, 1) - W(1, 2), W(0, 2) - W(2, 0), W(1, 0) - W(0, 1)).norm();
}

// An affine map carries a turn of theta only to first order: it predicts it
// as a stretch of sqrt(1 + theta^2), whose orthogonality energy grows as
// theta^4 along a rotation direction where the energy's Hessian is zero. So
// the first Newton step of a body turned by many radians heads for the whole
// stretched prediction and overshoots the minimiser by far more than the line
// search bisects back; nothing then moves, the next step would hold the same
// way, and the step is taken back naming the body that turns most.
void require_followable_turns(const StepContext& context, const AffineHost& host) {
    if (!solve_held_at_start(context.report)) return;
    double worst = 0.0;
    std::int32_t body = -1;
    for (std::int32_t b = 0; b < host.body_count; ++b) {
        const double turn = predicted_turn(host, b);
        if (turn > worst) {
            worst = turn;
            body = b;
        }
    }
    // Below a radian a step's prediction is close to a rotation.
    if (body < 0 || !(worst > 1.0)) return;
    const double h = host.effective_timestep;
    throw std::runtime_error(fmt::format(
        "affine: {} turns by {:.4g} rad in a step of {:g} s (omega {:.4g} rad/s), which its affine map predicts as a "
        "stretch of about {:.4g}; the orthogonality energy rises along the first Newton step faster than the line "
        "search's {} bisections can follow, so the step found no descent from its start and was not taken (give the "
        "body a smaller omega with affine.set_velocity or take a smaller time step)",
        entity_to_string(host.bodies.entities[static_cast<std::size_t>(body)]), worst, h, worst / h, worst,
        context.world->config.newton.max_line_search_iterations));
}

}  // namespace

void AffineIntegrateStage::run(StepContext& context) {
    AffineHost& host = *host_;
    if (host.body_count == 0) return;
    require_followable_turns(context, host);
    const ConstBlockValues block = std::as_const(*context.state).block_values("affine");
    // Row b of the block holds body b's 12 DOFs: the transpose is one column per body.
    const AffineStates x_new = block.transpose();
    host.previous_state = host.state;
    host.previous_velocity = host.velocity;
    host.has_history = true;
    host.velocity = (x_new - host.base_state) / host.effective_timestep;
    host.state = x_new;
    if (context.quasi_static) {
        host.velocity.setZero();
        host.previous_velocity.setZero();
    }
}

void AffineSyncOutStage::run(StepContext& context) {
    AffineHost& host = *host_;
    if (host.body_count == 0) return;
    Registry& registry = context.world->registry;
    affine_publish_state(registry, host);
    for (std::int32_t b = 0; b < host.body_count; ++b) {
        const Entity e = host.bodies.entities[static_cast<std::size_t>(b)];
        AffineBodyState* kept = registry.try_get<AffineBodyState>(e);
        if (kept == nullptr) kept = &registry.emplace<AffineBodyState>(e);
        kept->state = host.state.col(b);
        kept->velocity = host.velocity.col(b);
    }
}

std::vector<std::int32_t> apply_affine_velocity_commands(Registry& registry, AffineHost& host, double h) {
    std::vector<std::int32_t> applied;
    for (std::int32_t b = 0; b < host.body_count; ++b) {
        AffineVelocityCommand& cmd =
            component_or_throw<AffineVelocityCommand>(registry, host.bodies.entities[static_cast<std::size_t>(b)]);
        if (!cmd.pending) continue;
        // d/dt (t + A r) = v + omega x (A r): each column of A turns with omega.
        Vector12d u;
        u.head<3>() = cmd.v;
        for (int k = 0; k < 3; ++k) u.segment<3>(3 + 3 * k) = cmd.omega.cross(host.state.col(b).segment<3>(3 + 3 * k));
        host.velocity.col(b) = u;
        host.previous_velocity.col(b) = u;
        host.previous_state.col(b) = host.state.col(b) - h * u;
        applied.push_back(b);
        cmd.pending = false;
    }
    return applied;
}

void publish_affine_body_transforms(Registry& registry, const AffineHost& host) {
    for (std::int32_t b = 0; b < host.body_count; ++b) {
        AffineBodyTransform& tf =
            component_or_throw<AffineBodyTransform>(registry, host.bodies.entities[static_cast<std::size_t>(b)]);
        const auto x = host.state.col(b);
        for (int k = 0; k < 3; ++k) tf.A.col(k) = x.segment<3>(3 + 3 * k);
        tf.t = x.head<3>() - tf.A * host.centers_of_mass[static_cast<std::size_t>(b)];
    }
}

void affine_publish_state(Registry& registry, AffineHost& host) {
    publish_affine_body_transforms(registry, host);
    publish_affine_actuator_values(registry, host);
    publish_affine_muscle_states(registry, host);
}

}  // namespace quoril::affine
