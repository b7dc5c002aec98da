#pragma once
// Penalty attachments: stiff springs between chosen nodes of a follower body
// and the anchor body's interpolation of those nodes' rest positions.
// Nothing is eliminated, so any body with a point prolongation can anchor,
// and any body that lifts its own nodes can follow (subspace and other
// reduced bodies included).
//
// attach() records the bond on the follower and creates its bond entity;
// resolve_attach_bonds() turns the bonds into pairs of lifts once, when the
// simulator is built.

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/entity.hpp"
#include "core/registry.hpp"
#include "core/world.hpp"
#include "fem/point_prolongation.hpp"
#include "geometry/lift.hpp"

namespace quoril::boundary_conditions {

struct ResolvedAttachBond {
    Lift follower_lift;  // the follower's bonded nodes; vertex_const = their rest positions
    Lift anchor_lift;    // the anchor's lift of those rest positions, point for point
    double stiffness = 0.0;
};

// Appends {anchor, follower_verts, stiffness} to the follower's AttachBonds,
// creates the bond entity and advances the structure stamp once more. Both
// bodies must be live entities carrying BodyTag; stiffness must be finite
// and > 0; when the follower carries RestPositions every vertex must index
// one of them. A failed call changes nothing.
void attach(World& world, Entity follower, const std::vector<std::int32_t>& follower_verts, Entity anchor,
            double stiffness = 1000000.0);

// The body's PointProlongation; role ("follower" or "anchor") names it in the
// error thrown when it has none.
const PointProlongation& penalty_point_prolongation(const Registry& registry, Entity body, std::string_view role);

// Followers in reverse storage order, each one's bonds in call order.
std::vector<ResolvedAttachBond> resolve_attach_bonds(const Registry& registry);

}  // namespace quoril::boundary_conditions
