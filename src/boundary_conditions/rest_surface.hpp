#pragma once
// What a body's module publishes when the simulator is built, worked out from
// the body's own components before then, so that loads, cavities, cables and
// stitches can be checked at the call: the boundary surface, and whether and
// where the body interpolates rest-space points.

#include <optional>

#include "core/registry.hpp"
#include "geometry/mesh.hpp"
#include "geometry/point_stencils.hpp"

namespace quoril::boundary_conditions {

struct RestSurface {
    RowMatX3d V;  // rest vertices the triangles index
    RowMatX3i F;  // triangles in the order the module publishes them; none for a rod or particles
};

// Known for shells, affine bodies, embedded bodies, FEM solids (a subspace
// body only of the kinds it publishes), rods and MPM bodies; nullopt for any
// other body, whose surface is checked when it is published at the first step.
std::optional<RestSurface> rest_surface(const Registry& registry, Entity body);

// False for the bodies no module gives a PointProlongation (rods, MPM bodies).
bool interpolates_rest_points(const Registry& registry, Entity body);

// The kind ("an affine body", "an MPM body", "a subspace body") of a body
// whose DOFs are not one position per vertex, nullptr for FEM solids, shells
// and rods.
const char* non_nodal_body_kind(const Registry& registry, Entity body);

// Throws, as std::invalid_argument with the message the body's
// PointProlongation gives when the simulator is built, for a point that lies
// off a shell's rest midsurface or inside no rest element of a FEM solid; for
// an embedded body, which clamps points to its voxels, for a point more than
// one voxel from them. Nothing for other bodies: an affine body lifts every
// point. Returns the points' stencils on the body's nodes for shells and FEM
// solids (the weights their PointProlongation blends), nullopt otherwise.
std::optional<PointStencils> require_rest_points_located(const Registry& registry, Entity body,
                                                         const Eigen::Ref<const RowMatX3d>& points);

}  // namespace quoril::boundary_conditions
