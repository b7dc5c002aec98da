#pragma once
// How other subsystems reach an affine body's DOFs: a rest-space point X of
// body b sits at t_b + A_b (X - c_b), so its lift row is one entry on node b
// with weight 1 and offset X - c_b. Point prolongations (cables, stitches,
// attachments) and contact surfaces both use this map.

#include <cstdint>

#include <Eigen/Core>

#include "affine/affine_host.hpp"
#include "core/registry.hpp"
#include "core/state_layout.hpp"
#include "geometry/contact_surface.hpp"
#include "geometry/lift.hpp"
#include "geometry/mesh.hpp"

namespace quoril::affine {

// Lift of rest-space points (one row each) onto body slot b of the "affine"
// block at scalar offset block_offset, about the rest centre of mass center.
Lift affine_point_lift(const Eigen::Vector3d& center, std::int32_t body, std::int32_t block_offset,
                       const Eigen::Ref<const RowMatX3d>& points);
// The same about the host's centre of mass of body b.
Lift affine_point_lift(const AffineHost& host, std::int32_t body, std::int32_t block_offset,
                       const Eigen::Ref<const RowMatX3d>& points);

// Gives every body of the host its PointProlongation (replacing one it holds).
// Each build callable holds copies of the body's slot, centre of mass and the
// block offset, not a reference to the host.
void attach_affine_point_prolongations(Registry& registry, const AffineHost& host, std::int32_t block_offset);

// The contact surface of body slot b: its rest mesh, lifted by one affine map.
ContactSurface make_affine_contact_surface(AffineHost& host, Registry& registry, std::int32_t body,
                                           std::int32_t block_offset, BlockId block_id);

}  // namespace quoril::affine
