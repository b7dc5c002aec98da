/*
 * Records a bond's contact exclusion on a fresh entity, so a follower bonded to several anchors
 * gets one excluded pair per call.
 */
#include "boundary_conditions/bond_entity.hpp"

#include "contact/contact_components.hpp"  // ExcludedBodyPairs
#include "core/parent_body.hpp"

namespace quoril::boundary_conditions {

void create_bond_entity(World& world, Entity follower, Entity anchor) {
    Registry& reg = world.registry;
    const Entity e = reg.create();
    reg.emplace<ParentBody>(e, ParentBody{follower});
    reg.emplace<ExcludedBodyPairs>(e, ExcludedBodyPairs{follower, anchor});
}

}  // namespace quoril::boundary_conditions
