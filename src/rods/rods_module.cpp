/*
 * Collects every rod into one RodHost, registers its unknowns with the state layout, and gives the
 * solver the stages and energy terms that work on it. Order matters: declare_state creates the
 * host, initialize dereferences it to fill the blocks, publish it and add contact surfaces, and
 * the stage factories pass it on as a raw pointer. The module owns the host, so it has to live as
 * long as anything that uses that pointer. Saving and restoring a step both go through a single
 * list of fields, so the two directions cover the same state.
 */
#include "rods/rods_module.hpp"

#include <utility>

#include "core/sim_data_registry.hpp"
#include "core/state_layout.hpp"
#include "core/surface_registry.hpp"
#include "fem/inertia_terms.hpp"
#include "fem/solid_components.hpp"
#include "rods/rod_bend_term.hpp"
#include "rods/rod_contact_surface.hpp"
#include "rods/rod_muscle_term.hpp"
#include "rods/rod_stages.hpp"
#include "rods/rod_stretch_term.hpp"
#include "rods/rod_twist_term.hpp"
#include "shells/shell_inertia_term.hpp"

namespace quoril::rods {

// The twist block is added only if the host has twist DOFs. initialize and make_energy_terms test
// the same condition before they look the block up, so the three checks have to stay in agreement.
void RodsModule::declare_state(StateLayout& layout, Registry& registry, const WorldConfig& /*config*/) {
    host_ = std::make_unique<RodHost>(extract_rod_host(registry));
    layout.add_block(StateBlock{std::string(position_block), host_->vertex_count(), 3, BlockKind::Nodal, 1.0});
    if (!host_->has_twist_dofs()) return;
    layout.add_block(
        StateBlock{std::string(twist_block), host_->edge_count(), 1, BlockKind::Nodal, host_->material.radius});
}

void RodsModule::initialize(Registry& registry, const WorldConfig& config, StateLayout& layout,
                            SimDataRegistry& published) {
    RodHost& h = *host_;
    h.time_stepping = config.time_stepping;
    h.gravity = config.gravity;
    h.dt = config.timestep;
    h.position_offset = layout.block_offset(position_block);

    layout.block_values(position_block) = h.initial_positions;
    std::span<std::uint8_t> mask = layout.block_span(position_block);
    // A pinned vertex is held in all three coordinates: vertex 4 sets mask entries 12, 13 and 14
    // of the block.
    for (std::int32_t v : h.pinned_vertices)
        for (int c = 0; c < 3; ++c) mask[static_cast<std::size_t>(3 * v + c)] = 1;
    if (h.has_twist_dofs()) {
        layout.block_values(twist_block) = h.twists;  // zero, or the state a rebuilt simulator goes on from
        std::span<std::uint8_t> twist_mask = layout.block_span(twist_block);
        // There is one angle per edge, so the edge index is the mask entry itself, without the
        // factor 3 used for positions.
        for (std::int32_t e : h.pinned_twists) twist_mask[static_cast<std::size_t>(e)] = 1;
    }

    published.publish(&h);

    const BlockId id = layout.block_id_required(position_block);
    // Each rod occupies a contiguous run of vertices in the shared position block, so its entity
    // needs only the block id, the first vertex and the count, and its nodal volumes are the
    // matching segment of the host's array.
    for (const RodRange& r : h.rods) {
        registry.emplace_or_replace<BodyDofLocation>(r.entity, BodyDofLocation{id, r.first_vertex, r.vertex_count});
        registry.emplace_or_replace<NodalVolume>(r.entity,
                                                 NodalVolume{h.vertex_volumes.segment(r.first_vertex, r.vertex_count)});
    }

    SurfaceRegistry* surfaces = published.find<SurfaceRegistry>();
    // Without a surface registry the rods get no contact surfaces, but the host, the blocks and
    // the entity components are already set up at this point.
    if (surfaces == nullptr) return;
    for (const RodRange& r : h.rods) {
        ContactSurface surface = make_rod_contact_surface(h, r, h.position_offset);
        // The surface is built from the DOF offset alone, so the id of the block it belongs to is
        // filled in here, before the surface is moved away.
        surface.parent_block_id = id;
        surfaces->push_back(std::move(surface));
    }
}

std::unique_ptr<Stage> RodsModule::make_predictor_stage() { return std::make_unique<RodPredictorStage>(host_.get()); }
std::unique_ptr<Stage> RodsModule::make_integrate_stage() { return std::make_unique<RodIntegrateStage>(host_.get()); }
std::unique_ptr<Stage> RodsModule::make_sync_in_stage() { return std::make_unique<RodSyncInStage>(host_.get()); }
std::unique_ptr<Stage> RodsModule::make_sync_out_stage() { return std::make_unique<RodSyncOutStage>(host_.get()); }

std::vector<std::unique_ptr<EnergyTerm>> RodsModule::make_energy_terms(const StateLayout& layout,
                                                                       SimDataRegistry& /*published*/,
                                                                       const WorldConfig& config) {
    std::vector<std::unique_ptr<EnergyTerm>> terms;
    // The list stays empty before declare_state has run, and also for a host without twist DOFs,
    // whose layout has no twist block for the lookup below to find.
    if (!host_ || !host_->has_twist_dofs()) return terms;
    RodHost& h = *host_;
    const std::int32_t offset_p = layout.block_offset(position_block);
    const std::int32_t offset_t = layout.block_offset(twist_block);
    const bool project = config.newton.project_positive_definite;
    const std::int32_t N = h.vertex_count();
    // A static solve leaves out both inertia terms. Otherwise they are given the addresses of the
    // host's masses, predicted states and time step, so that storage must stay in place for as
    // long as a term reads through them.
    if (config.time_stepping != TimeStepping::Static) {
        terms.push_back(std::make_unique<NodalInertiaTerm>(offset_p, "rod_position_inertia", N, h.vertex_masses.data(),
                                                           h.predicted_positions.data(), &h.dt, 1024));
        terms.push_back(std::make_unique<shells::ScalarInertiaTerm>(offset_t, "rod_twist_inertia", h.edge_count(),
                                                                    h.twist_inertias.data(),
                                                                    h.predicted_twists.data(), &h.dt));
    }
    terms.push_back(std::make_unique<NodalGravityTerm>(offset_p, "rod_gravity", N, h.vertex_masses.data(), h.gravity,
                                                       1024));
    terms.push_back(make_rod_stretch_term(h, offset_p, project));
    terms.push_back(make_rod_bend_term(h, offset_p, project));
    terms.push_back(make_rod_twist_term(h, offset_p, offset_t, project));
    // The factory may return null, in which case no muscle term is added.
    if (auto muscle = make_rod_muscle_term(h, offset_p, project)) terms.push_back(std::move(muscle));
    return terms;
}

std::unique_ptr<SimModule> make_rods_module(const WorldConfig& /*config*/) { return std::make_unique<RodsModule>(); }

// What a step changes, each beside its kept copy.
template <class Copy>
void RodsModule::copy_step_fields(Copy copy) {
    // Before declare_state there is no host, so saving and restoring both do nothing.
    if (!host_) return;
    RodHost& h = *host_;
    // A host field that must survive a rejected step needs a line here and a member in Saved;
    // otherwise a restore would leave the step's new value in place beside older ones.
    copy(h.positions, saved_.positions);
    copy(h.velocities, saved_.velocities);
    copy(h.prev_positions, saved_.prev_positions);
    copy(h.prev_velocities, saved_.prev_velocities);
    copy(h.twists, saved_.twists);
    copy(h.twist_velocities, saved_.twist_velocities);
    copy(h.prev_twists, saved_.prev_twists);
    copy(h.prev_twist_velocities, saved_.prev_twist_velocities);
    copy(h.has_history, saved_.has_history);
    // Same sizes: assigned in place, so pointers into them stay valid.
    copy(h.twist_elements, saved_.twist_elements);
    copy(h.edge_tangents, saved_.edge_tangents);
}

void RodsModule::save_step_state() { copy_step_fields(keep_copy); }

// Relies on an earlier save_step_state, because saved_ starts out with empty arrays.
void RodsModule::restore_step_state() { copy_step_fields(put_back); }

}  // namespace quoril::rods
