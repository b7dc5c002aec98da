/*
 * Owns the affine host and wires it into the simulator. declare_state builds the host and claims
 * the block; initialize then needs the block's place in the layout, seeds the states, compiles
 * joints, limits and muscles, and adds contact surfaces. make_energy_terms comes after that, and
 * stages and terms all work on the same host. A world without bodies keeps an empty host, adds no
 * block and gets no terms. The save and restore pair copies the fields that a step changes out of
 * the host and back.
 */
#include "affine/affine_module.hpp"

#include <stdexcept>
#include <utility>

#include "affine/actuators.hpp"
#include "affine/affine_inertia_terms.hpp"
#include "affine/affine_orthogonality_term.hpp"
#include "affine/affine_point_lift.hpp"
#include "affine/affine_stages.hpp"
#include "affine/joint_compilation.hpp"
#include "affine/joint_limits.hpp"
#include "affine/joint_terms.hpp"
#include "affine/line_muscles.hpp"
#include "affine/velocity_limit_compilation.hpp"
#include "affine/velocity_limit_terms.hpp"
#include "core/registry.hpp"
#include "core/sim_data_registry.hpp"
#include "core/state_layout.hpp"
#include "core/surface_registry.hpp"
#include "fem/solid_components.hpp"

namespace quoril::affine {

// A repeated call frees the previous host, so stages, terms and pointers taken from it must not be
// used afterwards. With no bodies the block is not added, which is why later lookups by block_name
// sit behind a body count check.
void AffineModule::declare_state(StateLayout& layout, Registry& registry, const WorldConfig& /*config*/) {
    auto fresh = std::make_unique<AffineHost>();
    host_ = std::move(fresh);
    const std::int32_t n = gather_affine_bodies(registry, *host_);
    if (n > 0) layout.add_block(StateBlock{std::string(block_name), n, 12, BlockKind::Nodal, 1.0});
}

void AffineModule::initialize(Registry& registry, const WorldConfig& config, StateLayout& layout,
                              SimDataRegistry& published) {
    AffineHost& host = *host_;
    host.timestep = config.timestep;
    host.effective_timestep = config.timestep;
    host.gravity = Eigen::Vector3d(config.gravity[0], config.gravity[1], config.gravity[2]);
    host.time_stepping = config.time_stepping;
    // Published before the early return, so a world with no bodies still offers its host, with
    // body_count 0.
    published.publish<AffineHost>(host_.get());
    if (host.body_count == 0) return;

    // Bodies without a kept AffineBodyState start from this rest pose with zero velocity.
    host.state = host.rest_state;
    host.velocity = AffineStates::Zero(12, host.body_count);
    // After the world has stepped, each body goes on from its last accepted
    // state (a simulator is built anew when the structure changed after a
    // step that failed to factor).
    for (std::int32_t b = 0; b < host.body_count; ++b)
        if (const auto* kept = registry.try_get<AffineBodyState>(host.bodies.entities[static_cast<std::size_t>(b)])) {
            host.state.col(b) = kept->state;
            host.velocity.col(b) = kept->velocity;
        }
    // The host stores one column per body and the block one row per body, hence the transpose.
    // This has to follow the loop above, or the block would miss the kept states.
    layout.block_values(block_name) = host.state.transpose();
    // These copies give the history fields their size and a defined value. They repeat the
    // starting state and are no earlier step, which has_history = false records.
    host.previous_state = host.state;
    host.previous_velocity = host.velocity;
    host.predicted_state = host.state;
    host.base_state = host.state;
    host.has_history = false;

    const BlockId block = layout.block_id_required(block_name);
    for (std::int32_t b = 0; b < host.body_count; ++b)
        registry.emplace_or_replace<BodyDofLocation>(host.bodies.entities[static_cast<std::size_t>(b)],
                                                     BodyDofLocation{block, b, 1});

    const std::int32_t offset = layout.block_offset(block_name);
    attach_affine_point_prolongations(registry, host, offset);

    // These calls fill the host's record lists, from which make_energy_terms later builds its
    // terms.
    compile_affine_joints(registry, host);
    compile_affine_actuators(registry, host);
    compile_affine_joint_limits(registry, host);
    compile_affine_velocity_limits(registry, host);
    compile_affine_line_muscles(registry, host);

    // Contact surfaces are optional: without a published SurfaceRegistry, initialization ends here
    // with everything else in place.
    SurfaceRegistry* surfaces = published.find<SurfaceRegistry>();
    if (!surfaces) return;
    for (std::int32_t b = 0; b < host.body_count; ++b)
        surfaces->push_back(make_affine_contact_surface(host, registry, b, layout.block_offset(block_name), block));
}

// Stages get the host's raw address, so declare_state must run before any of these factories, and
// the module must outlive the stages.
std::unique_ptr<Stage> AffineModule::make_predictor_stage() {
    return std::make_unique<AffinePredictorStage>(host_.get());
}
std::unique_ptr<Stage> AffineModule::make_integrate_stage() {
    return std::make_unique<AffineIntegrateStage>(host_.get());
}
std::unique_ptr<Stage> AffineModule::make_sync_in_stage() { return std::make_unique<AffineSyncInStage>(host_.get()); }
std::unique_ptr<Stage> AffineModule::make_sync_out_stage() {
    return std::make_unique<AffineSyncOutStage>(host_.get());
}

std::vector<std::unique_ptr<EnergyTerm>> AffineModule::make_energy_terms(const StateLayout& layout,
                                                                         SimDataRegistry& /*published*/,
                                                                         const WorldConfig& config) {
    std::vector<std::unique_ptr<EnergyTerm>> terms;
    if (!host_ || host_->body_count == 0) return terms;
    const AffineHost& host = *host_;
    const std::int32_t offset = layout.block_offset(block_name);
    // Inertia and gravity do not take this flag: one has the constant Hessian M / h^2, the other
    // has none.
    const bool project = config.newton.project_positive_definite;
    // A static solve leaves out inertia, so gravity is balanced by the orthogonality stiffness and
    // the joint, limit and muscle terms alone.
    if (config.time_stepping != TimeStepping::Static) terms.push_back(make_affine_inertia_term(host, offset));
    terms.push_back(make_affine_gravity_term(host, offset));
    terms.push_back(make_affine_orthogonality_term(host, project, offset));
    for (auto& t : make_affine_joint_terms(host, offset, project)) terms.push_back(std::move(t));
    for (auto& t : make_affine_actuator_terms(host, offset, project)) terms.push_back(std::move(t));
    for (auto& t : make_affine_joint_limit_terms(host, offset, project)) terms.push_back(std::move(t));
    for (auto& t : make_affine_velocity_limit_terms(host, offset, project)) terms.push_back(std::move(t));
    for (auto& t : make_affine_muscle_terms(host, offset, project)) terms.push_back(std::move(t));
    return terms;
}

std::unique_ptr<SimModule> make_affine_module(const WorldConfig& /*config*/) {
    return std::make_unique<AffineModule>();
}

// What a step changes, each beside its kept copy.
template <class Copy>
void AffineModule::copy_step_fields(Copy copy) {
    // One field list serves both directions, so a field added here is both saved and restored.
    // predicted_state and base_state are not in it, so a restore leaves them as they are. Before
    // declare_state there is nothing to copy.
    if (!host_) return;
    copy(host_->state, saved_.state);
    copy(host_->previous_state, saved_.previous_state);
    copy(host_->velocity, saved_.velocity);
    copy(host_->previous_velocity, saved_.previous_velocity);
    copy(host_->has_history, saved_.has_history);
}

void AffineModule::save_step_state() { copy_step_fields(keep_copy); }

// Needs an earlier save_step_state for the same host: saved_ starts out empty, and declare_state
// does not reset it.
void AffineModule::restore_step_state() { copy_step_fields(put_back); }

}  // namespace quoril::affine
