#pragma once
// Which published contact surfaces take part in contact, and how the world's
// entity-level settings (exclusions, self-contact, friction) apply to them.
// The policy is keyed by owner: every setting made on a body reaches the one
// surface that body publishes. Planes are outside it.

#include <cstdint>
#include <utility>
#include <vector>

#include "contact/contact_config.hpp"
#include "contact/contact_world_data.hpp"
#include "core/entity.hpp"
#include "geometry/contact_surface.hpp"

namespace quoril::contact {

struct ContactPolicy {
    // Registry indices of the participating surfaces, ascending; position p
    // here is the term's surface p.
    std::vector<std::int32_t> surfaces;
    // Per position: the owner's FrictionCoefficient, 0 when it has none.
    std::vector<double> friction;
    // Per position: 1 when the surface may collide with itself.
    std::vector<std::uint8_t> self_contact;
    // Position pairs (i < j) that never collide; ascending, no duplicates.
    std::vector<std::pair<std::int32_t, std::int32_t>> excluded_pairs;

    bool excludes_anything() const;
};

// Checks the producer stamps of every deformable surface, builds the policy
// and enforces what the AffineRelative broadphase cannot handle.
ContactPolicy make_ipc_term(BroadphaseKind kind, const ContactWorldData& world_data,
                            const std::vector<ContactSurface>& surfaces);

// owners: one per surface, in registry order (null owners included).
ContactPolicy build_contact_policy(const std::vector<Entity>& owners, const ContactWorldData& world_data);

}  // namespace quoril::contact
