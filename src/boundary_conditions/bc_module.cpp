/*
 * Bakes the world's boundary conditions once in initialize, then hands out terms and stages that
 * work on those bakes through pointers. In a step, sync-in copies component inputs into the bakes,
 * the terms compute from them, and sync-out writes the results back to the components. The
 * initialize call has to come first, since make_sync_out_stage and make_energy_terms look at the
 * filled bakes to decide what to build.
 */
#include "boundary_conditions/bc_module.hpp"

#include <utility>

#include "boundary_conditions/attach_penalty_term.hpp"
#include "boundary_conditions/cable_terms.hpp"
#include "boundary_conditions/dof_constraint_merge.hpp"
#include "boundary_conditions/pressure_cavity_term.hpp"
#include "boundary_conditions/stitch.hpp"
#include "core/dof_constraint_requests.hpp"
#include "core/held_solve.hpp"
#include "core/sim_data_registry.hpp"
#include "core/state_layout.hpp"
#include "core/step_context.hpp"
#include "core/surface_registry.hpp"
#include "core/world.hpp"

namespace quoril {

namespace bc = boundary_conditions;

void BoundaryConditionsModule::initialize(Registry& registry, const WorldConfig& /*config*/, StateLayout& layout,
                                          SimDataRegistry& published) {
    loads = bc::gather_surface_loads(registry);
    attach_bonds = bc::resolve_attach_bonds(registry);
    pins = bc::resolve_spring_pins(registry, layout);
    cavities = bc::gather_pressure_cavities(registry);
    {
        bc::BakedCables baked = bc::bake_cables(registry);
        cables = std::move(baked.cables);
        cable_lifts = std::move(baked.cable_lifts);
    }
    const DofConstraint stitch = bc::resolve_stitch_bonds(registry, layout);

    const DofConstraintRequests& requests = published.require<DofConstraintRequests>("boundary_conditions");
    // Holds pointers to the published requests and to the local stitch, so it is good only within
    // this call; eliminations receives a value of its own.
    std::vector<const DofConstraint*> contributions;
    for (const DofConstraint& r : requests)
        if (r.has_eliminations) contributions.push_back(&r);
    if (stitch.has_eliminations) contributions.push_back(&stitch);

    // One contribution is copied unchanged and only two or more go through the merge. With two
    // requests of which one eliminates something, and a stitch that eliminates nothing, the list
    // has one entry and the copy is taken.
    if (contributions.empty()) {
        eliminations = DofConstraint{};
    } else if (contributions.size() == 1) {
        eliminations = *contributions.front();
    } else {
        eliminations = bc::merge_dof_eliminations(contributions);
    }
    // The address handed over is that of a member, not of the local stitch, so it stays valid
    // after initialize returns. Readers must expect to find no DofConstraint when nothing is
    // eliminated.
    if (eliminations.has_eliminations) published.publish<DofConstraint>(&eliminations);
}

// Built even when all the bakes are empty, unlike the sync-out stage.
std::unique_ptr<Stage> BoundaryConditionsModule::make_sync_in_stage() {
    return std::make_unique<BoundaryConditionsSyncInStage>(&loads, &pins, &cavities, &cables);
}

std::unique_ptr<Stage> BoundaryConditionsModule::make_sync_out_stage() {
    // Loads and attach bonds are not tested here because run has nothing to write back for them.
    if (pins.rows.empty() && cavities.entities.empty() && cables.entities.empty()) return nullptr;
    return std::make_unique<BoundaryConditionsSyncOutStage>(&pins, &cavities, &cables);
}

// Bonds, pins and cables come first because they need no surface; loads and cavities follow once
// the surface registry is found.
std::vector<std::unique_ptr<EnergyTerm>> BoundaryConditionsModule::make_energy_terms(const StateLayout& /*layout*/,
                                                                                     SimDataRegistry& published,
                                                                                     const WorldConfig& /*config*/) {
    std::vector<std::unique_ptr<EnergyTerm>> terms;
    if (!attach_bonds.empty()) terms.push_back(bc::make_penalty_stitch_term(attach_bonds));
    if (!pins.rows.empty()) terms.push_back(bc::make_spring_term(pins));
    for (auto& t : bc::make_cable_terms(cable_lifts, cables)) terms.push_back(std::move(t));

    const SurfaceRegistry* surfaces = published.find<SurfaceRegistry>();
    // Load and cavity faces are resolved against the registry, so without one the terms gathered
    // so far are the whole result.
    if (surfaces == nullptr) return terms;
    if (!loads.entities.empty())
        terms.push_back(
            bc::build_surface_load_term(bc::make_surface_load_term(bc::resolve_surface_loads(loads, *surfaces))));
    // The term gets the addresses of the pressures and volumes, so a pressure refreshed by sync-in
    // reaches it without rebuilding the term.
    if (!cavities.entities.empty())
        terms.push_back(bc::make_pressure_cavity_term(bc::resolve_pressure_cavities(cavities, *surfaces),
                                                      &cavities.pressures, &cavities.volumes));
    return terms;
}

void BoundaryConditionsSyncInStage::run(StepContext& context) {
    Registry& registry = context.world->registry;
    bc::refresh_surface_loads(registry, *loads_);
    bc::refresh_spring_pins(registry, *pins_);
    // Follows refresh_spring_pins so that the check sees this step's pin values, not those of the
    // step before.
    bc::require_holdable_pins(registry, *pins_, context.state->fixed_mask);
    bc::refresh_cavity_pressures(registry, *cavities_);
    bc::refresh_cable_setpoints(registry, *cables_);
}

void BoundaryConditionsSyncOutStage::run(StepContext& context) {
    Registry& registry = context.world->registry;
    // Placed before the write-backs, so when the check throws, the components keep the values they
    // had.
    if (solve_held_at_start(context.report))
        bc::require_followable_pins(registry, *pins_, context.state->x, context.state->fixed_mask,
                                    context.world->config.newton.max_line_search_iterations);
    bc::write_back_pin_forces(registry, *pins_);
    bc::write_back_cavity_volumes(registry, *cavities_);
    bc::write_back_cable_state(registry, *cables_);
}

ModuleSpec make_boundary_conditions_module_spec() {
    return {"boundary_conditions",
            [](const WorldConfig&) -> std::unique_ptr<SimModule> { return std::make_unique<BoundaryConditionsModule>(); }};
}

namespace boundary_conditions {

// Only the set-point is copied: a later change to a cable's stiffness, mode or points does not
// reach the bake.
void refresh_cable_setpoints(const Registry& registry, CableBake& bake) {
    for (std::size_t c = 0; c < bake.entities.size(); ++c)
        bake.setpoints[c] = component_or_throw<Cable>(registry, bake.entities[c]).setpoint;
}

void write_back_cable_state(Registry& registry, const CableBake& bake) {
    for (std::size_t c = 0; c < bake.entities.size(); ++c) {
        CableState& s = component_or_throw<CableState>(registry, bake.entities[c]);
        s.length = bake.lengths[c];
        s.tension = bake.tensions[c];
        const std::int32_t first = bake.point_offsets[c];
        // The offsets carry one more entry than there are cables, so c + 1 is valid for the last
        // cable too.
        const std::int32_t count = bake.point_offsets[c + 1] - first;
        // add_cable already gave the state one row per point, so normally the storage is reused
        // instead of allocated anew at each step.
        if (s.points.rows() != count) s.points.resize(count, 3);
        s.points = bake.world_points.middleRows(first, count);
    }
}

}  // namespace boundary_conditions
}  // namespace quoril
