#pragma once
// The PointProlongation of a subspace body: build_nodes lifts body-local
// nodes (dense rows on the generic path, handle entries on the handles path),
// build lifts rest-space points by blending the lifts of the nodes of the
// rest element that contains each point.

#include <cstdint>
#include <vector>

#include "core/registry.hpp"
#include "fem/point_prolongation.hpp"
#include "geometry/lift.hpp"
#include "geometry/mesh.hpp"
#include "geometry/point_stencils.hpp"
#include "subspace/subspace_runtime.hpp"

namespace quoril {

struct SubspaceModuleData;

namespace subspace {

// One body alone, addressing its coordinates at dof_offset (body row 0).
Lift subspace_node_lift(const SubspaceBodyRuntime& runtime, std::int32_t r, std::int32_t dof_offset,
                        const std::vector<std::int32_t>& nodes);
// The body's handles, nodes handle_base + k of the 12-DOF block at affine_offset.
Lift subspace_affine_node_lift(const SubspaceBodyRuntime& runtime, std::int32_t handle_base,
                               std::int32_t affine_offset, const std::vector<std::int32_t>& nodes);

// Point i of the result blends the rows of source points stencils names for
// row i. Entries on one node are merged (weights and offsets summed), so a
// point inside an element of a handles body is lifted exactly.
Lift blend_merged_entries(const Lift& source, const PointStencils& stencils);

// Rest-space points located in the body's rest elements, each lifted as the
// shape-function blend of its element's node rows. A point in no element
// throws the point-location error.
Lift subspace_point_lift(const SubspaceBodyRuntime& runtime,
                         const std::function<Lift(const std::vector<std::int32_t>&)>& node_lift,
                         const Eigen::Ref<const RowMatX3d>& points);

// Emplaces or replaces the PointProlongation of body i (entity e); the
// callables refer to the module's runtime of the body.
void register_subspace_prolongation(Registry& registry, const SubspaceModuleData& data, Entity e,
                                    std::int32_t body_index);

}  // namespace subspace
}  // namespace quoril
