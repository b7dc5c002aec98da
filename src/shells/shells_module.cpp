/*
 * Connects the shell bodies of a world to the simulator: it gathers them into one host, reserves
 * and fills their DOF blocks, and creates the stages and energy terms that work on that host.
 * State must be declared first, since everything else dereferences the host, and initialization
 * needs the block offsets the layout then provides. Stages and terms keep raw pointers into the
 * host, so the module has to outlive them. Saving and restoring copy the evolving fields between
 * the host and a private snapshot.
 */
#include "shells/shells_module.hpp"

#include <algorithm>
#include <utility>

#include "core/sim_data_registry.hpp"
#include "core/state_layout.hpp"
#include "core/surface_registry.hpp"
#include "core/world.hpp"
#include "fem/inertia_terms.hpp"
#include "fem/solid_components.hpp"
#include "shells/bac_bending_term.hpp"
#include "shells/membrane_terms.hpp"
#include "shells/quadratic_bending.hpp"
#include "shells/shell_contact_surface.hpp"
#include "shells/shell_inertia_term.hpp"
#include "shells/shell_point_prolongation.hpp"
#include "shells/shell_stages.hpp"
#include "shells/strain_limit_term.hpp"

namespace quoril::shells {


void ShellsModule::declare_state(StateLayout& layout, Registry& registry, const WorldConfig&) {
    // The new host is fully extracted before the old one is released, so an exception during
    // extraction leaves the module as it was. Stages and terms built on the old host must not be
    // used after the swap.
    auto fresh = std::make_unique<ShellHost>(extract_shell_host(registry));
    host = std::move(fresh);
    layout.add_block(StateBlock{std::string(position_block), host->vertex_count(), 3, BlockKind::Nodal, 1.0});
    if (host->bac) {
        double s = 0.0;
        // The last block argument is half the largest stencil thickness: thicknesses 0.002 and
        // 0.004 give 0.002, and an empty list gives 0.
        for (const BacStencilRest& r : host->bac->rest) s = std::max(s, r.thickness);
        layout.add_block(StateBlock{std::string(alpha_block), host->director_count(), 1, BlockKind::Nodal, 0.5 * s});
    }
}

void ShellsModule::initialize(Registry& registry, const WorldConfig& config, StateLayout& layout,
                              SimDataRegistry& published) {
    ShellHost& h = *host;
    // A starting value; the predictor stage overwrites it on each run, with 2h/3 instead of h when
    // it takes the BDF2 branch.
    h.inertia_dt = config.timestep;
    h.timestep = config.timestep;
    h.gravity = config.gravity;
    h.time_stepping = static_cast<std::int32_t>(config.time_stepping);
    h.position_offset = layout.block_offset(position_block);

    layout.block_values(position_block) = h.placed_positions;
    std::span<std::uint8_t> mask = layout.block_span(position_block);
    // The block is laid out as three scalars per vertex, so pinning vertex 5 marks entries 15, 16
    // and 17.
    for (std::int32_t v : h.pinned_vertices)
        for (int k = 0; k < 3; ++k) mask[3 * static_cast<std::size_t>(v) + static_cast<std::size_t>(k)] = 1;

    if (h.bac) {
        h.alpha_offset = layout.block_offset(alpha_block);
        layout.block_values(alpha_block) = h.alpha;  // zero, or the state a rebuilt simulator goes on from
        std::span<std::uint8_t> alpha_mask = layout.block_span(alpha_block);
        // Directors have one scalar each, so the director index is the mask index.
        for (std::int32_t d : h.pinned_directors) alpha_mask[static_cast<std::size_t>(d)] = 1;
    }

    const BlockId block = layout.block_id_required(position_block);
    for (const ShellBodyRange& body : h.bodies) {
        // Replacing instead of adding lets a body that already carries these components be
        // initialized again. Its range is counted in vertices within the block, not in scalars.
        registry.emplace_or_replace<BodyDofLocation>(body.entity,
                                                     BodyDofLocation{block, body.first_vertex, body.vertex_count});
        registry.emplace_or_replace<NodalVolume>(
            body.entity, NodalVolume{h.vertex_volume.segment(body.first_vertex, body.vertex_count)});
    }

    attach_shell_point_prolongations(registry, h, h.position_offset);

    SurfaceRegistry* surfaces = published.find<SurfaceRegistry>();
    // Contact surfaces are optional: without a registry to receive them, setup ends here, so steps
    // that must always run belong above this line.
    if (!surfaces) return;
    for (const ShellBodyRange& body : h.bodies) {
        ContactSurface surface = make_shell_contact_surface(h, body, h.position_offset);
        // Links the surface to the position block, whose DOFs move it.
        surface.parent_block_id = block;
        surfaces->push_back(std::move(surface));
    }
}

std::unique_ptr<Stage> ShellsModule::make_predictor_stage() {
    // The stages share this one host, which is how values pass from predictor to integrator to
    // write-back.
    return std::make_unique<ShellPredictorStage>(host.get());
}
std::unique_ptr<Stage> ShellsModule::make_integrate_stage() {
    return std::make_unique<ShellIntegrateStage>(host.get());
}
std::unique_ptr<Stage> ShellsModule::make_sync_out_stage() { return std::make_unique<ShellSyncOutStage>(host.get()); }

std::vector<std::unique_ptr<EnergyTerm>> ShellsModule::make_energy_terms(const StateLayout& layout,
                                                                         SimDataRegistry& /*published*/,
                                                                         const WorldConfig& config) {
    std::vector<std::unique_ptr<EnergyTerm>> terms;
    ShellHost& h = *host;
    const bool p = config.newton.project_positive_definite;
    const std::int32_t P = layout.block_offset(position_block);
    // Without BAC bending there is no director block to look up; the zero is a placeholder that no
    // term receives, as both uses of A are guarded by h.bac.
    const std::int32_t A = h.bac ? layout.block_offset(alpha_block) : 0;
    const std::int32_t N = h.vertex_count();
    const bool dynamic = config.time_stepping != TimeStepping::Static;

    if (dynamic) {
        // The term is given the addresses of x_hat and inertia_dt, so the predictor's in-place
        // updates reach it without rebuilding the terms. Reallocating those arrays would leave it
        // with dangling pointers.
        terms.push_back(std::make_unique<NodalInertiaTerm>(P, "position_inertia", N, h.vertex_mass.data(),
                                                           h.x_hat.data(), &h.inertia_dt, 1024));
        if (h.bac)
            terms.push_back(std::make_unique<ScalarInertiaTerm>(A, "alpha_inertia", h.director_count(),
                                                                h.director_mass.data(), h.alpha_hat.data(),
                                                                &h.inertia_dt));
    }
    // Gravity is added under Static as well, unlike the inertia terms.
    terms.push_back(std::make_unique<NodalGravityTerm>(P, "gravity", N, h.vertex_mass.data(), h.gravity, 1024));
    for (const ShellMembraneGroup& group : h.membrane_groups)
        terms.push_back(make_shell_membrane_term(p, group, N, P));
    // The remaining terms depend on what the host holds: an absent strain limit, BAC data or
    // bending matrix adds no term.
    if (h.strain_limit) terms.push_back(make_shell_strain_limit_term(p, *h.strain_limit, N, P));
    if (h.bac) terms.push_back(make_shell_bac_bending_term(p, *h.bac, P, A));
    if (h.quadratic_bending_matrix) terms.push_back(make_shell_quadratic_bending_term(*h.quadratic_bending_matrix, P));
    return terms;
}

// What a step changes, each beside its kept copy.
template <class Copy>
void ShellsModule::copy_step_fields(Copy copy) {
    // Before state is declared there is nothing to copy, so saving and restoring do nothing.
    if (!host) return;
    // Same-size assignments: the terms' pointers into the host stay valid.
    ShellHost& s = *host;
    // One list serves both directions, so a field added here is both saved and restored. x_start,
    // x_hat and inertia_dt, with their director counterparts, are left out because the predictor
    // derives them again from these fields.
    copy(s.x, saved_.x);
    copy(s.v, saved_.v);
    copy(s.x_prev, saved_.x_prev);
    copy(s.v_prev, saved_.v_prev);
    copy(s.alpha, saved_.alpha);
    copy(s.alpha_velocity, saved_.alpha_velocity);
    copy(s.alpha_prev, saved_.alpha_prev);
    copy(s.alpha_velocity_prev, saved_.alpha_velocity_prev);
    // The flag has to travel with the previous-step arrays; otherwise a restored first step could
    // extrapolate from history it does not have.
    copy(s.has_history, saved_.has_history);
}

// Copies from the host into saved_, overwriting the earlier snapshot, so a single step can be
// undone.
void ShellsModule::save_step_state() { copy_step_fields(keep_copy); }

// Writes the snapshot back into the existing host, leaving the host object itself in place for the
// stages that point to it.
void ShellsModule::restore_step_state() { copy_step_fields(put_back); }

}  // namespace quoril::shells
