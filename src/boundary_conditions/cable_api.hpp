#pragma once
// The world side of cables: creating a cable on a body, driving its set-point
// between steps, and reading back what the last accepted step measured.
//
// A cable is baked when the world's simulator is built at the first step;
// from then on only its set-point may change, and it takes effect at the
// next step.

#include <cstdint>

#include "boundary_conditions/bc_components.hpp"
#include "core/entity.hpp"
#include "core/world.hpp"
#include "geometry/mesh.hpp"

namespace quoril::boundary_conditions {

// Creates a cable entity on body (ParentBody, Cable, CableState, in that
// order) and returns it. A Length cable starts slack (target = rest length),
// a Tension cable at tension 0. Every argument is checked before anything is
// created: points finite, stiffness finite and > 0, a body kind that
// interpolates rest points, and on a shell or FEM body every point on its rest
// midsurface or inside a rest element (subspace bodies included; embedded
// bodies clamp their points, affine ones lift any).
Entity add_cable(World& world, Entity body, const RowMatX3d& points, CableMode mode = CableMode::Tension,
                 double stiffness = 10000.0);

void set_cable_tension(World& world, Entity cable, double tension);
void set_cable_length(World& world, Entity cable, double length);

CableMode cable_mode(const World& world, Entity cable);
double cable_length(const World& world, Entity cable);
double cable_tension(const World& world, Entity cable);
RowMatX3d cable_points(const World& world, Entity cable);

// Cables whose ParentBody is body; body itself is not validated.
std::int32_t num_cables(const World& world, Entity body);

}  // namespace quoril::boundary_conditions
