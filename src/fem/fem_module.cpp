/*
 * Gathers the solids that pass the body filter into one SolidData record, gives that record one
 * nodal block in the global state, and hands it to the stages and energy terms that advance it.
 * declare_state builds the record and comes before initialize, which looks the block up whenever
 * there are nodes. Stages and terms keep raw pointers into the record, so they are made after it
 * and must not outlive it. Saving and restoring a step works on the same record.
 */
#include "fem/fem_module.hpp"

#include <utility>

#include "core/sim_data_registry.hpp"
#include "core/state_layout.hpp"
#include "core/surface_registry.hpp"
#include "fem/consistent_mass_terms.hpp"
#include "fem/extraction.hpp"
#include "fem/fem_elastic_term.hpp"
#include "fem/fem_contact_surface.hpp"
#include "fem/fem_stages.hpp"
#include "fem/inertia_terms.hpp"
#include "fem/point_prolongation.hpp"
#include "fem/solid_components.hpp"
#include "fem/solid_elastic_terms.hpp"

namespace quoril {

// Applied during extraction, so a body turned away here gets no rows, no stamped components and no
// contact surface from this module.
bool FemModule::body_filter(const Registry& registry, Entity e) { return !registry.all_of<SubspaceOwned>(e); }

void FemModule::declare_state(StateLayout& layout, Registry& registry, const WorldConfig& /*config*/) {
    auto solid = std::make_unique<fem::SolidData>(
        fem::extract_solids(registry, [&registry](Entity e) { return body_filter(registry, e); }));
    // Replaced only once extraction has finished, so an extraction that throws leaves the earlier
    // record in place.
    solid_ = std::move(solid);
    const std::int32_t n = solid_->node_count();
    // Without nodes there is no block, so later lookups by block name sit behind a node count
    // check.
    if (n > 0) layout.add_block(StateBlock{std::string(block_name), n, 3, BlockKind::Nodal, 1.0});
}

void FemModule::initialize(Registry& registry, const WorldConfig& config, StateLayout& layout,
                           SimDataRegistry& published) {
    if (!solid_) solid_ = std::make_unique<fem::SolidData>();
    fem::SolidData& s = *solid_;
    // Both start as the configured step, but the predictor rewrites dt with the effective one, two
    // thirds of it under BDF2 with history.
    s.dt = config.timestep;
    s.timestep = config.timestep;
    s.gravity = config.gravity;
    s.time_stepping = config.time_stepping;
    const std::int32_t n = s.node_count();
    if (n == 0) {
        published.publish(&s);
        return;
    }

    BlockValues values = layout.block_values(block_name);
    // The block holds positions in spite of its name: the integrator copies it straight into x.
    values = s.x;
    std::span<std::uint8_t> mask = layout.block_span(block_name);
    // Indices are relative to the block. The sign test comes first because a negative index would
    // become a huge std::size_t in the cast.
    for (std::int32_t d : s.pinned_dofs)
        if (d >= 0 && static_cast<std::size_t>(d) < mask.size()) mask[static_cast<std::size_t>(d)] = 1;
    // A node without elements has no mass and no stiffness: fixed, it keeps its position.
    for (std::int32_t d : s.unused_dofs)
        if (d >= 0 && static_cast<std::size_t>(d) < mask.size()) mask[static_cast<std::size_t>(d)] = 1;

    published.publish(&s);

    const BlockId block = layout.block_id_required(block_name);
    for (const FemBodyRange& body : s.bodies) {
        // first_node and node_count count nodes within the block, not scalar DOFs.
        registry.emplace_or_replace<BodyDofLocation>(body.entity,
                                                     BodyDofLocation{block, body.first_node, body.node_count});
        registry.emplace_or_replace<NodalVolume>(
            body.entity, NodalVolume{s.nodal_volume.segment(body.first_node, body.node_count)});
    }
    const std::int32_t offset = layout.block_offset(block_name);
    fem::attach_point_prolongations(registry, s.bodies, offset);

    SurfaceRegistry* surfaces = published.find<SurfaceRegistry>();
    // The surface registry is optional; the bodies have their components by now, and only contact
    // surfaces are skipped.
    if (!surfaces) return;
    for (std::size_t k = 0; k < s.bodies.size(); ++k) {
        const Entity e = s.bodies[k].entity;
        if (registry.all_of<EmbeddedBodyTag>(e)) continue;  // the embedded module publishes its own
        ContactSurface surface;
        fem::make_surface(surface, s, static_cast<std::int32_t>(k), offset);
        // Filled in before the move below, which gives the surface's contents away.
        surface.parent_block_id = block;
        surface.owner = e;
        surfaces->push_back(std::move(surface));
    }
}

std::unique_ptr<Stage> FemModule::make_predictor_stage() {
    // The raw pointer dies with the record: running declare_state again replaces it, so stages
    // have to be made anew afterwards.
    return std::make_unique<FemPredictorStage>(solid_.get());
}
std::unique_ptr<Stage> FemModule::make_integrate_stage() { return std::make_unique<FemIntegrateStage>(solid_.get()); }
std::unique_ptr<Stage> FemModule::make_sync_out_stage() { return std::make_unique<FemSyncOutStage>(solid_.get()); }

std::vector<std::unique_ptr<EnergyTerm>> FemModule::make_energy_terms(const StateLayout& layout,
                                                                      SimDataRegistry& /*published*/,
                                                                      const WorldConfig& config) {
    std::vector<std::unique_ptr<EnergyTerm>> terms;
    if (!solid_ || solid_->node_count() == 0) return terms;
    fem::SolidData& s = *solid_;
    terms.reserve(6);
    const std::int32_t offset = layout.block_offset(block_name);
    const std::int32_t n = s.node_count();
    if (config.time_stepping != TimeStepping::Static) {
        // Holds the addresses of the masses, x_hat and dt. The predictor writes the last two in
        // place each step; resizing either array would leave the term reading freed memory.
        terms.push_back(std::make_unique<NodalInertiaTerm>(offset, "inertia", n, s.inertia_mass.data(),
                                                           s.x_hat.data(), &s.dt, 1024));
        for (auto& t : make_inertia_terms(s, offset)) terms.push_back(std::move(t));
    }
    terms.push_back(std::make_unique<NodalGravityTerm>(offset, "gravity", n, s.gravity_mass.data(), s.gravity, 1024));
    for (auto& t : fem::make_elastic_terms(config.newton.project_positive_definite, s, offset)) {
        // Terms without this switch are left as they are; the others are told either way, true
        // only under Static.
        if (auto* exact = dynamic_cast<ExactTangentSwitch*>(t.get()))
            exact->take_exact_tangent(config.time_stepping == TimeStepping::Static);
        terms.push_back(std::move(t));
    }
    return terms;
}

// What a step changes, each beside its kept copy.
template <class Copy>
void FemModule::copy_step_fields(Copy copy) {
    // One list of pairs serves both directions, so a field added here is both saved and restored.
    // has_history must travel with x_prev and v_prev, or BDF2 could blend in values from the wrong
    // step. x_base, x_hat and dt are left out because the predictor recomputes them.
    if (!solid_) return;
    copy(solid_->x, saved_.x);
    copy(solid_->v, saved_.v);
    copy(solid_->x_prev, saved_.x_prev);
    copy(solid_->v_prev, saved_.v_prev);
    copy(solid_->has_history, saved_.has_history);
}

void FemModule::save_step_state() { copy_step_fields(keep_copy); }

void FemModule::restore_step_state() { copy_step_fields(put_back); }

}  // namespace quoril
