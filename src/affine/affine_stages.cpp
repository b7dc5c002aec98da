#include "affine/affine_stages.hpp"

#include <utility>

#include <Eigen/Geometry>

#include "affine/affine_sync.hpp"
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

void AffineIntegrateStage::run(StepContext& context) {
    AffineHost& host = *host_;
    if (host.body_count == 0) return;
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
