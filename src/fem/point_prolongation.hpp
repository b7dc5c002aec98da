#pragma once
// How consumers (cables, stitches, attachments) reach a body's DOFs from
// points they pick: every body module attaches a PointProlongation to its
// bodies while the simulator is built.

#include <cstdint>
#include <functional>
#include <vector>

#include <Eigen/Core>

#include "core/registry.hpp"
#include "fem/solid_data.hpp"
#include "geometry/lift.hpp"
#include "geometry/mesh.hpp"

namespace quoril {

struct PointProlongation {
    // Rest-space points (P x 3) -> a Lift with one row per point, in order.
    std::function<Lift(const Eigen::Ref<const RowMatX3d>& points)> build;
    // Body node indices -> a Lift with one row per index, in order.
    std::function<Lift(const std::vector<std::int32_t>& nodes)> build_nodes;
};

namespace fem {

// Gives every body its PointProlongation (replacing one it holds): build
// locates the points in a copy of the body's rest mesh and blends the DOFs of
// the containing element's nodes with its shape-function values; build_nodes
// stays empty. A point in no rest element makes build throw
// "fem::locate_rest_points: point <i> lies inside no rest element of the body".
void attach_point_prolongations(Registry& registry, const std::vector<FemBodyRange>& bodies,
                                std::int32_t dof_offset);

}  // namespace fem
}  // namespace quoril
