#pragma once
// The world side of contact: planes, static walls, body-pair exclusions,
// self-contact, friction overrides and enabling contact. Nothing here
// simulates; the first step reads what these operations wrote. Each one checks
// its arguments before it writes, so a failure leaves the world unchanged.

#include <cstdint>
#include <memory>
#include <string>

#include <Eigen/Core>

#include "contact/contact_components.hpp"
#include "core/entity.hpp"
#include "core/world.hpp"

namespace quoril::contact {

using WallVertices = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic>;
using WallTriangles = Eigen::Matrix<std::int32_t, Eigen::Dynamic, Eigen::Dynamic>;

// A new plane entity. origin and normal must be finite and the normal's squared
// length finite and > 0; friction_mu finite and >= 0.
Entity add_plane(World& world, const Eigen::Vector3d& origin, const Eigen::Vector3d& normal, double friction_mu = 0.0);

// A new wall entity with the wall's FrictionCoefficient. V must be N x 3 and
// F M x 3 with every entry in [0, N); V finite, every triangle of non-zero
// area (height above round-off of its longest edge), friction_mu finite and
// >= 0.
Entity add_wall(World& world, const std::string& name, const WallVertices& V, const WallTriangles& F,
                double friction_mu = 0.0);

// Bars contact between two distinct bodies on an entity of its own, whose
// ParentBody is body_a.
void exclude_body_pair(World& world, Entity body_a, Entity body_b);

// Adds or removes the body's NoSelfContact tag; advances the structure stamp
// even when nothing changes.
void set_self_contact(World& world, Entity body, bool enabled);

// Tags the body ContactExcluded; advances the structure stamp.
void exclude_body_from_contact(World& world, Entity body);

// Sets (or adds) the body's FrictionCoefficient (finite, >= 0); advances the
// structure stamp.
void set_body_friction(World& world, Entity body, double friction_mu);

// Marks contact enabled and stores a copy of config and the observer (empty
// for none), each replacing an earlier one; advances the structure stamp.
// dhat, kappa and epsv must be finite and > 0.
void enable(World& world, const Config& config = Config{}, std::shared_ptr<ContactObserver> observer = nullptr);

}  // namespace quoril::contact
