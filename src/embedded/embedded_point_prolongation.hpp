#pragma once
// What other modules see of an embedded body: its PointProlongation, which
// carries rest-space points on the 8 corners of their voxel, and its contact
// surface, the input triangle surface carried by the body's
// SurfaceProlongation (not the voxel hull).

#include <cstdint>
#include <memory>

#include <Eigen/Core>

#include "core/registry.hpp"
#include "core/state_layout.hpp"
#include "core/surface_registry.hpp"
#include "embedded/embedded_components.hpp"
#include "geometry/contact_surface.hpp"
#include "geometry/lift.hpp"

namespace quoril::embedded {

// The build operation of an embedded body's PointProlongation: trilinear
// weights in the voxel containing each point (clamped onto the nearest hex,
// with one warning per call, for points outside the voxels).
struct EmbeddedPointLift {
    std::shared_ptr<const VoxelMesh> voxel_mesh;
    std::int32_t first_node = 0;   // the body's first node in its block
    std::int32_t dof_offset = 0;   // the block's first DOF

    Lift operator()(const Eigen::Ref<const RowMatX3d>& points) const;
};

Lift embedded_point_lift(const EmbeddedPointLift& lift, const Eigen::Ref<const RowMatX3d>& points);

// Replaces the PointProlongation of every embedded body that has a voxel mesh
// and a BodyDofLocation (build only; build_nodes empty).
void attach_embedded_point_prolongations(Registry& registry, const StateLayout& layout);

struct EmbeddedSurfaceInput {
    RowMatX3d V0;
    RowMatX3i F;
    std::shared_ptr<const SurfaceProlongation> prolongation;
    std::int32_t first_node = 0;
    std::int32_t dof_offset = 0;
};

// parent_block_id and owner stay unset.
ContactSurface make_embedded_contact_surface(EmbeddedSurfaceInput input);

// Appends one surface per embedded body, in EmbeddedSurface storage order.
void publish_embedded_contact_surfaces(Registry& registry, const StateLayout& layout, SurfaceRegistry& surfaces);

}  // namespace quoril::embedded
