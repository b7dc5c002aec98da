#include "embedded/embedded_module.hpp"

#include <utility>

#include "core/dof_constraint_requests.hpp"
#include "core/sim_data_registry.hpp"
#include "core/state_layout.hpp"
#include "core/surface_registry.hpp"
#include "embedded/embedded_components.hpp"
#include "embedded/embedded_point_prolongation.hpp"
#include "embedded/hanging_constraint.hpp"

namespace quoril::embedded {

void EmbeddedSyncInStage::run(StepContext& /*context*/) {
    // Nothing to refresh while no body carries a weak pin.
    (void)pins_;
}

void EmbeddedModule::initialize(Registry& registry, const WorldConfig& /*config*/, StateLayout& layout,
                                SimDataRegistry& published) {
    attach_embedded_point_prolongations(registry, layout);
    published.publish(&pins_);
    if (has_adaptive_embedded_body(registry)) {
        DofConstraintRequests& requests = published.require<DofConstraintRequests>("embedded");
        requests.push_back(build_hanging_constraint(registry, layout));
    }
    if (SurfaceRegistry* surfaces = published.find<SurfaceRegistry>())
        publish_embedded_contact_surfaces(registry, layout, *surfaces);
}

std::unique_ptr<Stage> EmbeddedModule::make_sync_in_stage() { return std::make_unique<EmbeddedSyncInStage>(&pins_); }

}  // namespace quoril::embedded
