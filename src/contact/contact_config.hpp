#pragma once
// The contact settings contact::enable stores in a world, and the choice of
// candidate search they carry.

#include <cstdint>

namespace quoril::contact {

// Candidate search of the contact term. AffineRelative takes only surfaces
// that move affinely and do not collide with themselves.
enum class BroadphaseKind : std::int32_t { FlatQbvh = 0, TwoLevel = 1, AffineRelative = 2 };

// Stored by value; contact::enable refuses a dhat, kappa or epsv that is not
// finite and > 0.
struct Config {
    double dhat = 0.001;   // barrier activation distance (m)
    double kappa = 1e5;    // barrier stiffness
    double epsv = 0.01;    // friction velocity threshold (m/s)
    bool project_positive_definite = true;
    bool prune_ccd_by_rigid_motion = true;
    BroadphaseKind broadphase = BroadphaseKind::FlatQbvh;
};

}  // namespace quoril::contact
