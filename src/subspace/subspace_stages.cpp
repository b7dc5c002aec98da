/*
 * Advances the reduced state of each body around the solve. Actuations are copied in, the
 * predictor sets z_hat, z_tilde and h, the integrator turns the solved x into new z and v, and the
 * write-back publishes z, v and node positions. The integrator depends on the z_hat and h left by
 * the predictor of the same step, so that order is fixed.
 */
#include "subspace/subspace_stages.hpp"

#include "core/state_layout.hpp"
#include "core/step_base.hpp"
#include "core/step_context.hpp"
#include "core/world.hpp"
#include "fem/solid_components.hpp"
#include "subspace/subspace_module.hpp"

namespace quoril::subspace {

namespace {

// The doubles nearest to 4/3, -1/3 and 2/3.
constexpr double four_thirds = 4.0 / 3.0;
constexpr double minus_one_third = -1.0 / 3.0;
constexpr double two_thirds = 2.0 / 3.0;

}  // namespace

void SubspaceSyncInStage::run(StepContext& context) { copy_muscle_actuations(context.world->registry, *data_); }

void SubspacePredictorStage::run(StepContext& context) {
    const double dt = context.dt;
    for (std::size_t b = 0; b < data_->runtimes.size(); ++b) {
        SubspaceBodyRuntime& rt = *data_->runtimes[b];
        rt.dt = dt;
        const Eigen::Index r = rt.z.size();
        // Dropping the history makes a BDF2 body take this step as backward Euler, as on its first
        // step; the integrator then sets the flag again.
        if (restart_requested(context)) rt.has_history = false;
        if (rt.time_stepping == TimeStepping::BDF2 && rt.has_history) {
            rt.h = two_thirds * dt;
            for (Eigen::Index i = 0; i < r; ++i) {
                // With dt = 0.1, z = 1.0, z_prev = 0.7 and both velocities 3, z_hat is 1.1, h is
                // 0.0667 and z_tilde is 1.1 + 0.2 = 1.3, exact for steady motion.
                rt.z_hat[i] = rt.z[i] * four_thirds + rt.z_prev[i] * minus_one_third;
                const double v_hat = rt.v[i] * four_thirds + rt.v_prev[i] * minus_one_third;
                rt.z_tilde[i] = rt.z_hat[i] + rt.h * v_hat;
            }
            write_step_base(context, data_->dof_offset[b], rt.z.data(), rt.z_hat.data(), r, rt.h);
        } else {
            for (Eigen::Index i = 0; i < r; ++i) {
                rt.z_hat[i] = rt.z[i];
                rt.z_tilde[i] = rt.z[i] + dt * rt.v[i];
            }
            rt.h = dt;
        }
    }
}

void SubspaceIntegrateStage::run(StepContext& context) {
    const Eigen::VectorXd& x = context.state->x;
    for (std::size_t b = 0; b < data_->runtimes.size(); ++b) {
        SubspaceBodyRuntime& rt = *data_->runtimes[b];
        const Eigen::Index o = data_->dof_offset[b];
        const Eigen::Index r = rt.z.size();
        // The old z and v must be saved before the loop overwrites them, since the next BDF2
        // prediction reads both levels.
        rt.z_prev = rt.z;
        rt.v_prev = rt.v;
        rt.has_history = true;
        for (Eigen::Index i = 0; i < r; ++i) {
            const double s = x[o + i];
            // Inverts z = z_hat + h v for either scheme; a solved 1.3 with z_hat = 1.1 and h =
            // 0.0667 gives v = 3.
            rt.v[i] = (s - rt.z_hat[i]) / rt.h;
            rt.z[i] = s;
        }
        // Positions still advance, but the next prediction starts from zero velocity.
        if (context.quasi_static) rt.v.setZero();
    }
}

void SubspaceSyncOutStage::run(StepContext& context) { write_back_subspace_bodies(context.world->registry, *data_); }

void copy_muscle_actuations(Registry& registry, SubspaceModuleData& data) {
    // Only the actuation is refreshed; A_r, f_r and c0 already contain the gain and stay as built.
    for (const auto& rt : data.runtimes)
        for (SubspaceMuscleRuntime& m : rt->muscles) m.actuation = component_or_throw<SubspaceMuscle>(registry, m.entity).actuation;
}

void write_back_subspace_bodies(Registry& registry, SubspaceModuleData& data) {
    for (std::size_t b = 0; b < data.runtimes.size(); ++b) {
        const SubspaceBodyRuntime& rt = *data.runtimes[b];
        const Entity e = data.entities[b];
        ReducedState& state = component_or_throw<ReducedState>(registry, e);
        Positions& positions = component_or_throw<Positions>(registry, e);
        state.z = rt.z;
        ReducedStepState* kept = registry.try_get<ReducedStepState>(e);
        // The step state is created on the first write-back and reused afterwards.
        if (kept == nullptr) kept = &registry.emplace<ReducedStepState>(e);
        kept->z = rt.z;
        kept->v = rt.v;
        const Eigen::Index n = rt.basis.num_nodes;
        // Resizing discards the old values, which is harmless because every row is overwritten
        // below.
        if (positions.value.rows() != n) positions.value.resize(n, 3);
        // Row-major N x 3 is the node-major 3N vector x0 + B z.
        Eigen::Map<Eigen::VectorXd> flat(positions.value.data(), 3 * n);
        flat = rt.basis.x0;
        flat.noalias() += rt.basis.B * rt.z;
    }
}

}  // namespace quoril::subspace
