/*
 * Creates cables as child entities of a body, then drives and reads them through their components.
 * add_cable checks its input, measures the rest length and stores a Cable with its CableState. The
 * setters change nothing but the set-point in Cable, whose meaning depends on the mode, while
 * length, tension and points are read from CableState and so lag behind a new set-point until
 * results are written back.
 */
#include "boundary_conditions/cable_api.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include "boundary_conditions/argument_checks.hpp"
#include "boundary_conditions/cable_bake.hpp"   // no_prolongation_message
#include "boundary_conditions/cable_terms.hpp"  // polyline_length
#include "boundary_conditions/child_entities.hpp"
#include "boundary_conditions/rest_surface.hpp"
#include "core/parent_body.hpp"
#include "fem/stretch_bound.hpp"

namespace quoril::boundary_conditions {

namespace {

const Cable& cable_or_throw(const World& world, Entity cable) {
    return component_or_throw<Cable>(world.registry, cable);
}

}  // namespace

Entity add_cable(World& world, Entity body, const RowMatX3d& points, CableMode mode, double stiffness) {
    Registry& reg = world.registry;
    require_body(reg, body);
    if (points.rows() < 2)
        throw std::invalid_argument("boundary_conditions::add_cable: points must have shape (n >= 2, 3)");
    // The negated comparison also rejects NaN, which a plain stiffness <= 0 would let through;
    // infinity passes here and is caught by the next check.
    if (!(stiffness > 0.0)) throw std::invalid_argument("boundary_conditions::add_cable: stiffness must be > 0");
    if (!std::isfinite(stiffness))
        throw std::invalid_argument("boundary_conditions::add_cable: stiffness must be finite");
    require_squarable_value("boundary_conditions::add_cable", "stiffness", stiffness, "energy", "N/m");
    require_finite_rows(points, "boundary_conditions::add_cable: points");

    const double rest_length = polyline_length(points.data(), static_cast<std::int32_t>(points.rows()));
    // Finite points far enough apart still overflow the length.
    if (!std::isfinite(rest_length))
        throw std::invalid_argument("boundary_conditions::add_cable: points span a rest length that is not finite");
    // Where the body's kind and rest mesh tell, what the first step would
    // refuse is refused now, with the same words.
    if (!interpolates_rest_points(reg, body)) throw std::invalid_argument(no_prolongation_message(body));
    require_rest_points_located(reg, body, points);
    // For points (0,0,0), (1,0,0), (1,1,0) the rest length is 2, so a Length cable gets target 2
    // and pulls only once it is longer than that.
    const double setpoint = mode == CableMode::Length ? rest_length : 0.0;

    // Copies are made before the entity exists, so an allocation failure
    // leaves the world as it was.
    Cable cable{points, mode, stiffness, setpoint};
    // Gives the getters something to return before the first step: the rest length, zero tension
    // and the rest points in place of world positions.
    CableState state{rest_length, 0.0, points};
    // Still ahead of reg.create, so a refusal leaves no half-built entity behind.
    check_structure_open(world, "boundary_conditions::add_cable");
    const Entity e = reg.create();
    reg.emplace<ParentBody>(e, ParentBody{body});
    reg.emplace<Cable>(e, std::move(cable));
    reg.emplace<CableState>(e, std::move(state));
    return e;
}

// The new set-point is stored only after the last check, so a throw leaves the old tension in
// force.
void set_cable_tension(World& world, Entity cable, double tension) {
    if (!(tension >= 0.0))
        throw std::invalid_argument(
            "boundary_conditions::set_cable_tension: tension must be >= 0 (a cable only pulls)");
    if (!std::isfinite(tension))
        throw std::invalid_argument("boundary_conditions::set_cable_tension: tension must be finite");
    require_squarable_value("boundary_conditions::set_cable_tension", "tension", tension, "energy", "N");
    Cable& c = component_or_throw<Cable>(world.registry, cable);
    if (c.mode != CableMode::Tension)
        throw std::invalid_argument("boundary_conditions::set_cable_tension: " + entity_to_string(cable) +
                                    " is a Length cable; drive it with set_cable_length");
    // The tension pulls the cable's ends together across the solid it runs
    // through: a stress of about T / L^2, L the cable's rest length.
    const double L = polyline_length(c.points.data(), static_cast<std::int32_t>(c.points.rows()));
    // For 200 N on a cable of rest length 2 m the stress is 200 / 2 / 2 = 50 Pa. Dividing twice
    // avoids forming L * L, which could underflow to zero for a tiny L and turn a zero tension
    // into NaN. A cable without a parent or with zero rest length skips the check.
    if (const ParentBody* parent = world.registry.try_get<ParentBody>(cable); parent && L > 0.0)
        require_holdable_stress("boundary_conditions::set_cable_tension", "tension", tension, "N", tension / L / L,
                                stiffest_p_wave_modulus(world.registry, parent->body));
    c.setpoint = tension;
}

// Zero is a valid target and makes the cable pull at any positive length. A target at or above the
// current length leaves it slack; a target of 1.5 m on a cable 2 m long with stiffness 10000 N/m
// pulls with 5000 N.
void set_cable_length(World& world, Entity cable, double length) {
    if (!(length >= 0.0))
        throw std::invalid_argument("boundary_conditions::set_cable_length: target_length must be >= 0");
    if (!std::isfinite(length))
        throw std::invalid_argument("boundary_conditions::set_cable_length: target_length must be finite");
    Cable& c = component_or_throw<Cable>(world.registry, cable);
    if (c.mode != CableMode::Length)
        throw std::invalid_argument("boundary_conditions::set_cable_length: " + entity_to_string(cable) +
                                    " is a Tension cable; drive it with set_cable_tension");
    c.setpoint = length;
}

CableMode cable_mode(const World& world, Entity cable) { return cable_or_throw(world, cable).mode; }

double cable_length(const World& world, Entity cable) {
    return component_or_throw<CableState>(world.registry, cable).length;
}

// In Tension mode this is the set-point the last solve used; in Length mode it is stiffness times
// stretch, or zero when slack.
double cable_tension(const World& world, Entity cable) {
    return component_or_throw<CableState>(world.registry, cable).tension;
}

RowMatX3d cable_points(const World& world, Entity cable) {
    return component_or_throw<CableState>(world.registry, cable).points;
}

std::int32_t num_cables(const World& world, Entity body) {
    return count_children_of<Cable>(world.registry, body);
}

}  // namespace quoril::boundary_conditions
