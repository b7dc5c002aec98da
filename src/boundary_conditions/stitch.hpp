#pragma once
// Kinematic stitches: chosen nodes of a follower body stop carrying DOFs of
// their own; each of their scalar DOFs becomes a fixed weighted sum of the
// anchor body's DOFs, the weights being the anchor's interpolation of the
// node's rest position.
//
// stitch() only records the bond (on the follower) and its bond entity;
// resolve_stitch_bonds() turns every bond into elimination rows once, when
// the simulator is built.

#include <cstdint>
#include <vector>

#include "core/dof_constraint.hpp"
#include "core/entity.hpp"
#include "core/registry.hpp"
#include "core/state_layout.hpp"
#include "core/world.hpp"

namespace quoril::boundary_conditions {

// Appends {anchor, verts} to the follower's StitchBonds, creates the bond
// entity and advances the structure stamp once more. Both bodies must be live
// entities carrying BodyTag, and two different bodies; the follower must not
// be an affine, MPM or subspace body (its DOFs are not vertex positions); the
// anchor must be of a kind that interpolates rest points onto its own DOFs
// (not a subspace body); no vertex may be negative or stitched twice (in the
// list, or by an earlier stitch of the follower), and when the follower
// carries RestPositions every vertex must index one of them and lie where a
// shell, FEM or embedded anchor can locate it, and no shell or FEM anchor
// point may blend a stitched vertex, on either side of the new bond
// (std::invalid_argument otherwise, with the words the first step would use).
// A failed call changes nothing.
void stitch(World& world, Entity follower, const std::vector<std::int32_t>& verts, Entity anchor);

// One node row and three scalar rows per stitched vertex, followers in
// reverse storage order, bonds in call order. Throws std::runtime_error for
// an anchor that cannot carry a stitch, an anchor point that depends on a
// stitched vertex (self-stitch, chain), a follower whose DOFs are not nodal
// positions, a vertex outside the follower or stitched twice.
DofConstraint resolve_stitch_bonds(const Registry& registry, const StateLayout& layout);

}  // namespace quoril::boundary_conditions
