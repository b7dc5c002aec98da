#pragma once
// The entity every stitch and attach call creates next to the bond it records
// on the follower: it links to the follower (ParentBody) and bars contact
// between the two bonded bodies (ExcludedBodyPairs), since a coincident
// bonded interface would make the contact barrier diverge.

#include "core/entity.hpp"
#include "core/world.hpp"

namespace quoril::boundary_conditions {

// Creates the entity with ParentBody {follower}, then ExcludedBodyPairs
// {follower, anchor}; the entity is not returned.
void create_bond_entity(World& world, Entity follower, Entity anchor);

}  // namespace quoril::boundary_conditions
