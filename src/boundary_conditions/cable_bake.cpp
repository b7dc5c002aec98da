/*
 * Flattens the world's cables into parallel arrays and builds one Lift per cable from its rest
 * points. A cable's position in creation order indexes the arrays and the lifts alike, so they
 * have to grow together. Points of all cables share one block of rows, divided by running offsets.
 */
#include "boundary_conditions/cable_bake.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "boundary_conditions/bc_components.hpp"
#include "boundary_conditions/child_entities.hpp"
#include "core/world.hpp"
#include "fem/point_prolongation.hpp"
#include "fem/solid_components.hpp"

namespace quoril::boundary_conditions {

std::string no_prolongation_message(Entity body) {
    return "boundary_conditions::add_cable: " + entity_to_string(body) +
           " does not interpolate rest-space points (no PointProlongation), so it cannot carry a cable";
}

BakedCables bake_cables(const Registry& registry) {
    BakedCables out;
    const std::vector<Entity> cables = children_in_creation_order<Cable>(registry);
    if (cables.empty()) return out;

    CableBake& bake = out.cables;
    bake.point_offsets.push_back(0);
    for (const Entity e : cables) {
        const Cable& cable = registry.get<Cable>(e);
        const Entity body = registry.get<ParentBody>(e).body;
        const PointProlongation* prolongation = registry.try_get<PointProlongation>(body);
        // A body may carry the component with an empty build function, so both are tested before
        // the call.
        if (prolongation == nullptr || !prolongation->build)
            throw std::runtime_error(no_prolongation_message(body));
        Lift lift = prolongation->build(cable.points);
        // build is given only the rest points, so the DOF block of the body is filled in here.
        lift.block_id = component_or_throw<BodyDofLocation>(registry, body).block;

        bake.entities.push_back(e);
        // Cables of 3 and 4 points give offsets 0, 3, 7.
        bake.point_offsets.push_back(bake.point_offsets.back() + lift.num_points);
        bake.modes.push_back(static_cast<std::int32_t>(cable.mode));
        bake.setpoints.push_back(cable.setpoint);
        bake.stiffnesses.push_back(cable.stiffness);
        out.cable_lifts.push_back(std::move(lift));
    }
    // The result slots get their final size here because the terms later write into them by index
    // without resizing.
    bake.lengths.assign(bake.entities.size(), 0.0);
    bake.tensions.assign(bake.entities.size(), 0.0);
    bake.world_points = RowMatX3d::Zero(bake.point_offsets.back(), 3);
    return out;
}

}  // namespace quoril::boundary_conditions
