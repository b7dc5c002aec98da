/*
 * Translates settings made on entities into arrays indexed by a surface's position among those
 * taking part. make_ipc_term checks the surfaces, collects their owners, has build_contact_policy
 * do the translation, and then tests the result against the chosen broadphase. Two numberings are
 * in play: the registry index of a surface and its position in the policy, which differ as soon as
 * a body is excluded. Faulty input is reported by exceptions, so a returned policy has at least
 * one surface.
 */
#include "contact/contact_policy.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

namespace quoril::contact {

namespace {

// Compares the index bits alone, so a handle counts as null whatever its remaining bits hold.
bool is_null_owner(Entity e) { return entity_index(e) == entity_index_mask; }

}  // namespace

// Bodies left out of contact altogether do not count here, since their surfaces have no position
// in the policy.
bool ContactPolicy::excludes_anything() const {
    return !excluded_pairs.empty() ||
           std::any_of(self_contact.begin(), self_contact.end(), [](std::uint8_t s) { return s == 0; });
}

// With owners {A, null, B, C} and B excluded, surfaces becomes {0, 1, 3}; A is at position 0 and C
// at position 2. An excluded pair (C, A) is then stored as (0, 2).
ContactPolicy build_contact_policy(const std::vector<Entity>& owners, const ContactWorldData& world_data) {
    if (owners.empty()) throw std::runtime_error("make_ipc_term: no producer module published a contact surface");

    const std::set<Entity> excluded(world_data.excluded_bodies.begin(), world_data.excluded_bodies.end());

    ContactPolicy policy;
    std::map<Entity, std::int32_t> seen;      // owner -> registry index
    std::map<Entity, std::int32_t> position;  // owner -> position in the policy
    for (std::size_t i = 0; i < owners.size(); ++i) {
        const Entity o = owners[i];
        const auto index = static_cast<std::int32_t>(i);
        // Surfaces with a null owner may occur more than once and cannot be excluded. They get no
        // entry in position, so they keep friction 0 and self-contact 1.
        if (!is_null_owner(o)) {
            // Before the exclusion test: an excluded body with two surfaces is a fault too.
            if (!seen.emplace(o, index).second)
                throw std::runtime_error("make_ipc_term: entity " + entity_to_string(o) +
                                         " publishes more than one contact surface. Contact policy is keyed by "
                                         "owner, so each owner must publish exactly one.");
            if (excluded.count(o) != 0) continue;
            // Taken before the push_back below, so the current size is the position this surface
            // is about to get.
            position.emplace(o, static_cast<std::int32_t>(policy.surfaces.size()));
        }
        policy.surfaces.push_back(index);
    }
    if (policy.surfaces.empty())
        throw std::runtime_error(
            "make_ipc_term: every contact surface belongs to a body passed to exclude_body_from_contact, leaving "
            "nothing to collide. Leave contact::enable uncalled instead.");

    // Gives -1 both for an excluded body and for one without a surface; where the difference
    // matters, excluded is consulted as well.
    const auto position_of = [&](Entity e) -> std::int32_t {
        const auto it = position.find(e);
        return it == position.end() ? -1 : it->second;
    };

    policy.friction.assign(policy.surfaces.size(), 0.0);
    // If a body is listed more than once, the last entry wins.
    for (const EntityFriction& f : world_data.body_friction) {
        const std::int32_t p = position_of(f.entity);
        if (p >= 0) {
            policy.friction[static_cast<std::size_t>(p)] = f.friction_mu;
        } else if (f.friction_mu > 0.0 && excluded.count(f.entity) == 0) {
            // A positive coefficient with no surface to act on would be lost silently, so it is an
            // error. For an excluded body, or a coefficient of 0, nothing is lost and the entry is
            // skipped.
            throw std::runtime_error("contact: the friction coefficient on body " + entity_to_string(f.entity) +
                                     " cannot be applied -- the body publishes no contact surface. Build it with "
                                     "friction_mu = 0, or give it a surface.");
        }
    }

    policy.self_contact.assign(policy.surfaces.size(), 1);
    for (Entity e : world_data.no_self_contact) {
        const std::int32_t p = position_of(e);
        if (p >= 0) policy.self_contact[static_cast<std::size_t>(p)] = 0;
    }

    for (const EntityPair& pair : world_data.pair_exclusions) {
        // Tested before the positions are looked up, so such a pair is refused even when the body
        // has no surface.
        if (pair.a == pair.b)
            throw std::invalid_argument("contact: an excluded body pair names body " + entity_to_string(pair.a) +
                                        " twice. A pair bars contact between two bodies; use "
                                        "contact::set_self_contact to stop a body colliding with itself.");
        const std::int32_t pa = position_of(pair.a);
        const std::int32_t pb = position_of(pair.b);
        // A body without a position takes no part in contact, so there is nothing to bar.
        if (pa < 0 || pb < 0) continue;
        // Smaller position first, so (A, B) and (B, A) become the same entry. The sort below then
        // brings equal entries together, as std::unique drops only adjacent duplicates.
        policy.excluded_pairs.emplace_back(std::min(pa, pb), std::max(pa, pb));
    }
    std::sort(policy.excluded_pairs.begin(), policy.excluded_pairs.end());
    policy.excluded_pairs.erase(std::unique(policy.excluded_pairs.begin(), policy.excluded_pairs.end()),
                                policy.excluded_pairs.end());
    return policy;
}

ContactPolicy make_ipc_term(BroadphaseKind kind, const ContactWorldData& world_data,
                            const std::vector<ContactSurface>& surfaces) {
    // Runs before the policy is built, because settings reach a surface through its owner.
    // Surfaces that are not deformable may lack both stamps.
    for (const ContactSurface& s : surfaces) {
        if (!s.deformable()) continue;
        if (s.parent_block_id < 0)
            throw std::runtime_error(
                "make_ipc_term: a registered deformable ContactSurface has no `parent_block_id` "
                "(default-constructed). Every producer module must stamp `surf.parent_block_id` to the BlockId of "
                "the DOF block holding the surface's parent state.");
        if (s.owner_is_null())
            throw std::runtime_error(
                "make_ipc_term: a registered deformable ContactSurface names no owner. Every producer module must "
                "stamp `surf.owner` with the owning entity.");
    }

    std::vector<Entity> owners;
    owners.reserve(surfaces.size());
    for (const ContactSurface& s : surfaces) owners.push_back(s.owner);

    ContactPolicy policy = build_contact_policy(owners, world_data);

    if (kind == BroadphaseKind::AffineRelative) {
        // Looks at participating surfaces only, so an excluded body that deforms does not rule out
        // AffineRelative. self_contact is indexed by position p, whereas surfaces needs the
        // registry index policy.surfaces[p]. Surfaces that are not deformable pass even with their
        // self-contact flag at 1.
        for (std::size_t p = 0; p < policy.surfaces.size(); ++p) {
            const ContactSurface& s = surfaces[static_cast<std::size_t>(policy.surfaces[p])];
            if (!s.deformable()) continue;
            if (!s.affine)
                throw std::invalid_argument(
                    "make_ipc_term: BroadphaseKind::AffineRelative needs every contact surface to move affinely, but " +
                    entity_to_string(s.owner) + " deforms; use BroadphaseKind::TwoLevel");
            if (policy.self_contact[p] == 1)
                throw std::invalid_argument("make_ipc_term: BroadphaseKind::AffineRelative has no self-contact query, "
                                            "but " +
                                            entity_to_string(s.owner) +
                                            " collides with itself; use BroadphaseKind::TwoLevel or "
                                            "contact::set_self_contact(world, body, false)");
        }
    }
    return policy;
}

}  // namespace quoril::contact
