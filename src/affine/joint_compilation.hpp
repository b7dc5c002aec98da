#pragma once
// Joint compilation: every AffineJoint becomes anchor constraints (spherical,
// revolute, fixed) or a rail (prismatic) in the AffineHost, with the pair of
// body slots it couples. Also the body lookup and the axis frames that the
// compile steps of actuators, limits and velocity limits share.

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "affine/affine_compiled_records.hpp"
#include "affine/entity_slot_map.hpp"
#include "core/entity.hpp"

namespace quoril {
class Registry;
}

namespace quoril::affine {

struct AffineHost;

// Fills the four joint lists and their slot pairs of a host whose bodies were
// gathered (lists empty on entry).
void compile_affine_joints(Registry& registry, AffineHost& host);

// The 2 x n slot matrix of n body pairs, pair k in column k.
BodySlotPairs body_slot_pairs(const std::vector<std::array<std::int32_t, 2>>& pairs);

// Slot of body e in the host's body list; otherwise std::runtime_error
// "<text>: Entity{<n>} is not a body of this module".
std::int32_t resolve_affine_body(const EntitySlotMap& bodies, Entity e, const std::string& text);

// Two unit vectors orthogonal to the unit vector a; the second is a x first.
std::pair<Eigen::Vector3d, Eigen::Vector3d> orthonormal_complement(const Eigen::Vector3d& a);

// Rail frame of a prismatic joint; slot_j is read only when the joint has body_j.
PrismaticRailFrame prismatic_joint_frame(const AffineJoint& joint, const AffineHost& host, std::int32_t slot_i,
                                         std::int32_t slot_j);

// Anchor at rest point p; slot_j < 0 makes it grounded (gap x_i(p) - p).
JointAnchor make_joint_anchor(const AffineHost& host, std::int32_t slot_i, std::int32_t slot_j,
                              const Eigen::Vector3d& p, double stiffness);

}  // namespace quoril::affine
