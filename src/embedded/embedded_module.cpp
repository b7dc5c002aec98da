/*
 * Feeds weak pins and hanging nodes of embedded bodies into the solver. initialize bakes each
 * pinned body with a copy of its pin, make_energy_terms builds one term per baked pin on the
 * address of that copy, and the sync-in stage refreshes the copies from the registry. Hence
 * initialize must run before the terms are made, and the baked lists must not be resized
 * afterwards.
 */
#include "embedded/embedded_module.hpp"

#include <stdexcept>
#include <utility>

#include "core/dof_constraint_requests.hpp"
#include "core/energy_term.hpp"
#include "core/sim_data_registry.hpp"
#include "core/state_layout.hpp"
#include "core/step_context.hpp"
#include "core/surface_registry.hpp"
#include "core/world.hpp"
#include "embedded/embedded_point_prolongation.hpp"
#include "embedded/hanging_constraint.hpp"
#include "embedded/nitsche_weak_pin_term.hpp"

namespace quoril::embedded {

// Picks up moved targets and a changed detached flag. The number of targets is fixed at the bake:
// equal sizes let the assignment reuse its buffer, and a mismatch throws before this pin is
// written, though pins earlier in the loop are already updated.
void EmbeddedSyncInStage::run(StepContext& context) {
    Registry& registry = context.world->registry;
    for (std::size_t i = 0; i < pins_->pins.size(); ++i) {
        const NitschePin& source = component_or_throw<NitschePin>(registry, pins_->pinned_entities[i]);
        NitschePin& copy = pins_->pins[i];
        if (source.targets.rows() != copy.targets.rows())
            throw std::runtime_error("embedded sync_in: pin target count changed since the bake");
        copy.targets = source.targets;  // same size: no allocation
        copy.detached = source.detached;
    }
}

namespace {

// Fills three lists that share one index per pinned body; the stage and make_energy_terms rely on
// that alignment. Surface and config are kept as pointers to the registry's components, while the
// pin is copied.
void bake_pins(Registry& registry, const fem::SolidData* solid, EmbeddedPinCopies& out) {
    const Storage<NitscheConfig>* configs = registry.find_storage<NitscheConfig>();
    if (!configs) return;
    std::vector<Entity> order(configs->begin(), configs->end());
    // Reserved up front: the terms keep the addresses of the rows.
    out.pinned.reserve(order.size());
    out.pins.reserve(order.size());
    out.pinned_entities.reserve(order.size());
    for (const Entity e : order) {
        const EmbeddedSurface* surface = registry.try_get<EmbeddedSurface>(e);
        const NitscheConfig* config = registry.try_get<NitscheConfig>(e);
        const NitschePin* pin = registry.try_get<NitschePin>(e);
        if (!surface || !config || !pin)
            throw std::runtime_error(
                "embedded::EmbeddedModule::initialize: body has a NitscheConfig but is missing EmbeddedSurface or "
                "NitschePin — did you call attach_weak_pin?");
        // Checked inside the loop, so a world without pinned bodies does not need SolidData.
        if (!solid)
            throw std::runtime_error("embedded::EmbeddedModule::initialize: weak-pinned body " + entity_to_string(e) +
                                     " but no fem::SolidData was published (did the FEM module's initialize run?)");
        // A negative index means the solver data does not know the entity; it must be caught
        // before it is cast and used as a subscript.
        const std::int32_t b = solid->find_body(e);
        if (b < 0) throw std::runtime_error("embedded weak pin: " + entity_to_string(e) + " is not a body of this module");
        out.pinned.push_back(PinnedBody{surface, config, solid->bodies[static_cast<std::size_t>(b)]});
        out.pins.push_back(NitschePin{pin->targets, pin->detached});
        out.pinned_entities.push_back(e);
    }
}

}  // namespace

void EmbeddedModule::initialize(Registry& registry, const WorldConfig& /*config*/, StateLayout& layout,
                                SimDataRegistry& published) {
    attach_embedded_point_prolongations(registry, layout);
    bake_pins(registry, published.find<fem::SolidData>(), pins_);
    // Publishes an address, not a copy, so the module must outlive whoever reads it.
    published.publish(&pins_);
    // The constraint requests are required only when some body has hanging nodes; uniform grids do
    // without them.
    if (has_adaptive_embedded_body(registry)) {
        DofConstraintRequests& requests = published.require<DofConstraintRequests>("embedded");
        requests.push_back(build_hanging_constraint(registry, layout));
    }
    if (SurfaceRegistry* surfaces = published.find<SurfaceRegistry>())
        publish_embedded_contact_surfaces(registry, layout, *surfaces);
}

std::vector<std::unique_ptr<EnergyTerm>> EmbeddedModule::make_energy_terms(const StateLayout& layout,
                                                                           SimDataRegistry& published,
                                                                           const WorldConfig& config) {
    std::vector<std::unique_ptr<EnergyTerm>> terms;
    const fem::SolidData* solid = published.find<fem::SolidData>();
    // Yields no terms rather than an error, since bake_pins already refuses pinned bodies without
    // SolidData.
    if (!solid) return terms;
    const std::int32_t offset = layout.block_offset("fem_displacement");
    terms.reserve(pins_.pinned.size());
    for (std::size_t i = 0; i < pins_.pinned.size(); ++i) {
        const PinnedBody& b = pins_.pinned[i];
        // The term gets the address of the baked copy, which stays valid because bake_pins
        // reserved the list and the stage only assigns in place.
        std::unique_ptr<EnergyTerm> term = make_nitsche_weak_pin_term(
            *solid, *b.surface, *b.config, &pins_.pins[i], offset, b.solid, config.newton.project_positive_definite);
        // Terms that do not implement this interface are left as they are. The settings must be
        // applied before the term is moved into the list.
        if (auto* kind = dynamic_cast<WeakPinWorldKind*>(term.get()))
        {
            kind->set_static_world(config.time_stepping == TimeStepping::Static);
            kind->set_iterative_solver(config.newton.linear_solver == LinearSolverType::Pcg);
        }
        terms.push_back(std::move(term));
    }
    return terms;
}

// The stage works on the same pins_ the terms point into, so a refresh reaches them without
// rebuilding.
std::unique_ptr<Stage> EmbeddedModule::make_sync_in_stage() { return std::make_unique<EmbeddedSyncInStage>(&pins_); }

}  // namespace quoril::embedded
