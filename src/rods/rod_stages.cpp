/*
 * Carries rod state through one time step around the solve, with the host as shared storage.
 * Activations come in from the registry, the prediction fixes a start state and an effective step
 * size, and after the solve the velocities are recovered from that same pair before the results
 * are copied back out. Prediction therefore has to run before integration within a step, and the
 * copy out has to come last to publish the accepted state. Twist data takes the same path when the
 * host has twist unknowns.
 */
#include "rods/rod_stages.hpp"

#include <cmath>

#include "core/state_layout.hpp"
#include "core/step_base.hpp"
#include "core/step_context.hpp"
#include "core/world.hpp"
#include "rods/rod_muscle_term.hpp"
#include "rods/rod_twist_term.hpp"

namespace quoril::rods {

// Activations are read again on every run, so a change made in the world between steps reaches the
// tension that RodSyncOutStage evaluates through hill_law.
void RodSyncInStage::run(StepContext& context) {
    Registry& reg = context.world->registry;
    for (RodHostMuscle& m : host_->muscles) m.activation = component_or_throw<RodMuscle>(reg, m.entity).activation;
}

void RodPredictorStage::run(StepContext& context) {
    RodHost& h = *host_;
    const double dt = context.dt;
    // Second-order backward difference weights 4/3, -1/3 and 2/3. With dt = 0.3, positions 0 then
    // 0.3 and a steady velocity of 1, the start state is 0.4, he is 0.2 and the prediction 0.6,
    // one more step along the line.
    constexpr double c43 = 1.3333333333333333, c13 = -0.3333333333333333, c23 = 0.6666666666666666;
    // A restart drops the previous state, so this step takes the one-step branch;
    // RodIntegrateStage sets the flag again at its end state.
    if (restart_requested(context)) h.has_history = false;
    if (h.time_stepping == TimeStepping::BDF2 && h.has_history) {
        const double he = c23 * dt;
        h.step_start_positions = c43 * h.positions + c13 * h.prev_positions;
        h.predicted_positions = h.step_start_positions + he * (c43 * h.velocities + c13 * h.prev_velocities);
        h.step_start_twists = c43 * h.twists + c13 * h.prev_twists;
        h.predicted_twists = h.step_start_twists + he * (c43 * h.twist_velocities + c13 * h.prev_twist_velocities);
        h.dt = he;
        write_step_base(context, "rod_position", h.positions.data(), h.step_start_positions.data(),
                        h.positions.size(), he);
        if (h.has_twist_dofs())
            write_step_base(context, "rod_twist", h.twists.data(), h.step_start_twists.data(), h.twists.size(), he);
    } else {
        h.step_start_positions = h.positions;
        h.predicted_positions = h.positions + dt * h.velocities;
        h.step_start_twists = h.twists;
        h.predicted_twists = h.twists + dt * h.twist_velocities;
        h.dt = dt;
    }
}

void RodIntegrateStage::run(StepContext& context) {
    RodHost& h = *host_;
    StateLayout& layout = *context.state;
    const bool q = context.quasi_static;
    const RowMatX3d x_new = layout.block_values("rod_position");

    // The old state has to be saved before it is overwritten below, or both history levels would
    // hold the new one.
    h.prev_positions = h.positions;
    h.prev_velocities = h.velocities;
    h.prev_twists = h.twists;
    h.prev_twist_velocities = h.twist_velocities;
    h.has_history = true;

    // Uses the start state and step size the predictor stored, so it inverts that formula: (0.6 -
    // 0.4) / 0.2 gives back the velocity 1 of the example there.
    h.velocities = (x_new - h.step_start_positions) / h.dt;
    h.positions = x_new;
    if (q) {
        // The saved velocity is cleared too, because the next two-step prediction mixes both
        // levels and would otherwise pick up motion from before the quasi-static step.
        h.velocities.setZero();
        h.prev_velocities.setZero();
    }

    if (!h.has_twist_dofs()) return;
    const Eigen::VectorXd theta_new = layout.block_values("rod_twist").reshaped();
    h.twist_velocities = (theta_new - h.step_start_twists) / h.dt;
    h.twists = theta_new;
    if (q) {
        h.twist_velocities.setZero();
        h.prev_twist_velocities.setZero();
    }
    // Keep each element's accepted twist: the solid angle its tangents swept
    // this step joins its reference twist before the tangents are replaced,
    // so refreshing them leaves the twist energy of the state unchanged.
    for (Eigen::Index k = 0; k < h.twist_stencils.rows(); ++k) {
        RodTwistElement& el = h.twist_elements[static_cast<std::size_t>(k)];
        const double change = rod_reference_twist_change(x_new.row(h.twist_stencils(k, 0)).transpose(),
                                                         x_new.row(h.twist_stencils(k, 1)).transpose(),
                                                         x_new.row(h.twist_stencils(k, 2)).transpose(), el);
        // The reference twist accumulates over steps, so a single NaN would stay in it for good; a
        // non-finite change is left out.
        if (std::isfinite(change)) el.reference_twist += change;
    }
    for (Eigen::Index e = 0; e < h.edges.rows(); ++e) {
        const Eigen::Vector3d d = (x_new.row(h.edges(e, 1)) - x_new.row(h.edges(e, 0))).transpose();
        const double n2 = d.squaredNorm();
        // A zero-length edge stores the zero vector, which avoids the division by zero.
        h.edge_tangents[static_cast<std::size_t>(e)] = n2 > 0.0 ? Eigen::Vector3d(d / std::sqrt(n2)) : d;
    }
    for (Eigen::Index k = 0; k < h.twist_stencils.rows(); ++k) {
        RodTwistElement& el = h.twist_elements[static_cast<std::size_t>(k)];
        el.tangent_before = h.edge_tangents[static_cast<std::size_t>(h.twist_stencils(k, 3))];
        el.tangent_after = h.edge_tangents[static_cast<std::size_t>(h.twist_stencils(k, 4))];
    }
}

void RodSyncOutStage::run(StepContext& context) {
    RodHost& h = *host_;
    Registry& reg = context.world->registry;
    for (const RodRange& r : h.rods) {
        RodPositions& P = component_or_throw<RodPositions>(reg, r.entity);
        RodVelocities& V = component_or_throw<RodVelocities>(reg, r.entity);
        P.value = h.positions.middleRows(r.first_vertex, r.vertex_count);
        V.value = h.velocities.middleRows(r.first_vertex, r.vertex_count);
        if (!h.has_twist_dofs()) continue;
        // Same sizes every step: assigned in place once it exists.
        RodTwistState* T = reg.try_get<RodTwistState>(r.entity);
        if (T == nullptr) T = &reg.emplace<RodTwistState>(r.entity);
        const std::size_t first_edge = static_cast<std::size_t>(r.first_edge);
        const std::size_t edges = static_cast<std::size_t>(r.edge_count);
        T->twists = h.twists.segment(r.first_edge, r.edge_count);
        T->twist_velocities = h.twist_velocities.segment(r.first_edge, r.edge_count);
        T->edge_tangents.assign(h.edge_tangents.begin() + static_cast<std::ptrdiff_t>(first_edge),
                                h.edge_tangents.begin() + static_cast<std::ptrdiff_t>(first_edge + edges));
        // Interior vertices of this rod: its edges less one, numbered like
        // its edges less the rods before it.
        const std::int32_t first_bend = r.first_edge - static_cast<std::int32_t>(&r - h.rods.data());
        T->reference_twists.resize(r.edge_count - 1);
        for (std::int32_t k = 0; k + 1 < r.edge_count; ++k)
            T->reference_twists[k] = h.twist_elements[static_cast<std::size_t>(first_bend + k)].reference_twist;
    }
    for (const RodHostMuscle& m : h.muscles) {
        RodMuscleState& state = component_or_throw<RodMuscleState>(reg, m.entity);
        // Measured at the accepted positions, so length and force describe the end of the step.
        const double L = muscle_path_length(h.positions.data(), m.path);
        state.length = L;
        state.force = hill_law(m, L).tension;
    }
}

}  // namespace quoril::rods
