#pragma once
// Shell bodies reached at rest-space points: each point is located on the
// nearest triangle of the body's rest midsurface and follows that triangle's
// corners with the barycentric weights of its closest point. Shells offer no
// node-indexed prolongation, so they can anchor bonds but not follow them.

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "core/registry.hpp"
#include "geometry/lift.hpp"
#include "geometry/mesh.hpp"
#include "geometry/point_stencils.hpp"
#include "shells/shell_host.hpp"

namespace quoril::shells {

// The build operation of a shell body's PointProlongation; owns copies of
// the body's rest mesh, so it outlives the host.
struct ShellPointLift {
    RowMatX3d rest_positions;               // the body's rest vertices
    RowMatX3i triangles;                    // body-local vertex indices
    std::vector<std::int32_t> vertex_ids;   // "shell_position" node of each local vertex
    std::int32_t position_offset = 0;       // scalar offset of "shell_position"

    Lift operator()(const Eigen::Ref<const RowMatX3d>& points) const;
};

// One row per point, blending the three corners of its nearest rest triangle.
Lift shell_point_lift(const ShellPointLift& lift, const Eigen::Ref<const RowMatX3d>& points);

// Gives every body of the host its PointProlongation (build only), replacing
// one the entity already carries.
void attach_shell_point_prolongations(Registry& registry, const ShellHost& host, std::int32_t position_offset);

// Per point, the three corners of the nearest triangle with the barycentric
// weights of the closest point on it, in the triangle's corner order. Throws
// std::runtime_error "shells::locate_on_midsurface: point <j> lies off the
// body's rest midsurface" for the first point farther than 1e-6 of the rest
// bounding-box diagonal (every point, without triangles), and
// std::invalid_argument when a triangle names a vertex outside the rest rows.
PointStencils locate_on_midsurface(const Eigen::Ref<const RowMatX3d>& rest_positions,
                                   const Eigen::Ref<const RowMatX3i>& triangles,
                                   const Eigen::Ref<const RowMatX3d>& points);

}  // namespace quoril::shells
