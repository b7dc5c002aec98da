#pragma once
// The components and registry-context values the world-side contact
// operations write. Bodies carry BodyTag and FrictionCoefficient (shared with
// the body modules); planes, walls and pair exclusions are entities of their
// own.

#include <cstdint>
#include <memory>
#include <string>

#include <Eigen/Core>

#include "contact/contact_config.hpp"
#include "contact/contact_observer.hpp"
#include "core/entity.hpp"
#include "core/parent_body.hpp"  // ParentBody
#include "core/registry.hpp"
#include "fem/solid_components.hpp"  // BodyTag, FrictionCoefficient

namespace quoril {

// An infinite plane; the half-space behind the normal is solid. The normal is
// stored as given, neither normalised nor checked.
struct ContactPlane {
    Eigen::Vector3d origin = Eigen::Vector3d::Zero();
    Eigen::Vector3d normal = Eigen::Vector3d::Zero();
    double friction_mu = 0.0;
};

// A static triangle mesh. Its friction coefficient is the FrictionCoefficient
// on the wall's entity, so the contact policy treats it like any other owner.
struct ContactWall {
    std::string name;                                    // the caller's label; nothing reads it
    Eigen::Matrix<double, Eigen::Dynamic, 3> V;          // vertices as rows
    Eigen::Matrix<std::int32_t, Eigen::Dynamic, 3> F;    // triangles as rows of indices into V
};

// Bars all contact between two bodies, in both directions, whoever made it.
struct ExcludedBodyPairs {
    Entity body_a = null_entity;
    Entity body_b = null_entity;
};

// Tag: the body does not collide with itself.
struct NoSelfContact {};

// Tag: the body takes no part in contact at all, planes included; its surface
// stays published for other users.
struct ContactExcluded {};

// A body's surface vertex that no triangle names: contact would have no area
// to weigh it by, so contact::enable refuses the body. Bodies that never meet
// contact may keep such vertices.
struct VertexWithoutArea {
    std::int64_t vertex = -1;
};

// Registry-context marker: contact::enable was called.
struct ContactEnabled {};

// True once contact::enable ran on this registry's world.
inline bool contact_enabled(const Registry& registry) { return registry.ctx().contains<ContactEnabled>(); }

}  // namespace quoril
