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
// block at scalar offset block_offset. Reads the host's current centre of mass.
Lift affine_point_lift(const AffineHost& host, std::int32_t body, std::int32_t block_offset,
                       const Eigen::Ref<const RowMatX3d>& points);

// Gives every body of the host its PointProlongation (replacing one it holds).
// The build callables keep a pointer to the host: they must not run after it
// is destroyed.
void attach_affine_point_prolongations(Registry& registry, AffineHost& host, std::int32_t block_offset);

// The contact surface of body slot b: its rest mesh, lifted by one affine map.
ContactSurface make_affine_contact_surface(AffineHost& host, Registry& registry, std::int32_t body,
                                           std::int32_t block_offset, BlockId block_id);

}  // namespace quoril::affine
