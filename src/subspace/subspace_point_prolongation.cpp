/*
 * Builds the lifts that express nodes or arbitrary rest points of a subspace body in its solver
 * coordinates. Registration picks a node lift by the body's path, dense rows or handle entries,
 * and stores it both directly and inside a point callable. That callable locates each point in a
 * rest element, requests the lift of the distinct stencil nodes once, and blends those rows with
 * the stencil weights. Both callables keep a raw pointer to the runtime held by the module data,
 * so that runtime must outlive the component.
 */
#include "subspace/subspace_point_prolongation.hpp"

#include <algorithm>
#include <utility>

#include "geometry/interpolated_jacobian.hpp"
#include "geometry/point_location.hpp"
#include "subspace/subspace_jacobian.hpp"
#include "subspace/subspace_module.hpp"

namespace quoril::subspace {

Lift subspace_node_lift(const SubspaceBodyRuntime& runtime, std::int32_t r, std::int32_t dof_offset,
                        const std::vector<std::int32_t>& nodes) {
    const std::vector<SubspaceLift> lifts{{&runtime.basis.x0, &runtime.basis.B}};
    // A batch of one body: a single lift and node list, with {0, n} bounding its n nodes.
    return build_subspace_jacobian(lifts, {nodes}, {0, static_cast<std::int32_t>(nodes.size())}, {0}, r, dof_offset);
}

Lift subspace_affine_node_lift(const SubspaceBodyRuntime& runtime, std::int32_t handle_base,
                               std::int32_t affine_offset, const std::vector<std::int32_t>& nodes) {
    const std::vector<SubspaceLift> lifts{{&runtime.basis.x0, &runtime.basis.B}};
    return build_subspace_affine_jacobian(lifts, {nodes}, {0, static_cast<std::int32_t>(nodes.size())},
                                          {handle_base}, affine_offset);
}

// Reads only the entries and constants of source, so a lift with dense rows must not come here.
// The stencil's node numbers index rows of source, not body nodes.
Lift blend_merged_entries(const Lift& source, const PointStencils& stencils) {
    const std::int32_t num = stencils.num_points();
    Lift out;
    out.block_id = source.block_id;
    out.dofs_per_node = source.dofs_per_node;
    out.dof_offset = source.dof_offset;
    out.num_points = num;
    out.row_starts.reserve(static_cast<std::size_t>(num) + 1);
    out.row_starts.push_back(0);
    const bool has_const = !source.vertex_const.empty();
    if (has_const) out.vertex_const.assign(static_cast<std::size_t>(num), Eigen::Vector3d::Zero());
    for (std::int32_t i = 0; i < num; ++i) {
        const auto ii = static_cast<std::size_t>(i);
        const std::size_t row_begin = out.entries.size();
        for (std::int32_t s = stencils.row_starts[ii]; s < stencils.row_starts[ii + 1]; ++s) {
            const std::int32_t m = stencils.nodes[static_cast<std::size_t>(s)];
            const double l = stencils.weights[static_cast<std::size_t>(s)];
            if (has_const) out.vertex_const[ii] += l * source.vertex_const[static_cast<std::size_t>(m)];
            // A zero weight adds nothing to the constant above, and skipping here keeps its
            // handles from becoming explicit zero entries in the row.
            if (l == 0.0) continue;
            for (std::int32_t k = source.row_begin(m); k < source.row_end(m); ++k) {
                const LiftEntry& e = source.entries[static_cast<std::size_t>(k)];
                // The search starts at this row's first entry, so entries of earlier points are
                // never merged into it. Two nodes weighted 0.25 and 0.75 that use one handle with
                // weights 0.4 and 0.8 give a single entry of 0.1 + 0.6 = 0.7.
                auto it = std::find_if(out.entries.begin() + static_cast<std::ptrdiff_t>(row_begin), out.entries.end(),
                                       [&](const LiftEntry& o) { return o.node == e.node; });
                if (it == out.entries.end()) {
                    out.entries.push_back({e.node, l * e.weight, l * e.offset});
                } else {
                    it->weight += l * e.weight;
                    it->offset += l * e.offset;
                }
            }
        }
        out.row_starts.push_back(static_cast<std::int32_t>(out.entries.size()));
    }
    return out;
}

Lift subspace_point_lift(const SubspaceBodyRuntime& runtime,
                         const std::function<Lift(const std::vector<std::int32_t>&)>& node_lift,
                         const Eigen::Ref<const RowMatX3d>& points) {
    const Eigen::Index N = runtime.basis.num_nodes;
    RowMatX3d rest(N, 3);
    for (Eigen::Index j = 0; j < N; ++j) rest.row(j) = runtime.basis.x0.segment<3>(3 * j).transpose();
    PointStencils stencils = fem::locate_rest_points(*runtime.elastic_group, rest, points);
    std::vector<std::int32_t> unique = stencils.nodes;
    std::sort(unique.begin(), unique.end());
    unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
    // Renumbers stencil nodes to their rank in unique, which is the row order of the node lift.
    // Stencil nodes {7, 3, 7, 9} give unique {3, 7, 9} and become {1, 0, 1, 2}.
    for (std::int32_t& n : stencils.nodes)
        n = static_cast<std::int32_t>(std::lower_bound(unique.begin(), unique.end(), n) - unique.begin());
    const Lift nodes = node_lift(unique);
    // Entry-only lifts are merged per handle; dense or empty ones take the generic interpolation.
    if (nodes.dense.empty() && !nodes.entries.empty()) return blend_merged_entries(nodes, stencils);
    return surface::build_interpolated_jacobian(nodes, stencils);
}

void register_subspace_prolongation(Registry& registry, const SubspaceModuleData& data, Entity e,
                                    std::int32_t body_index) {
    const auto i = static_cast<std::size_t>(body_index);
    const SubspaceBodyRuntime* runtime = data.runtimes[i].get();
    std::function<Lift(const std::vector<std::int32_t>&)> node_lift;
    if (data.path[i] == SubspacePath::Handles) {
        const std::int32_t base = data.handle_base[i];
        const std::int32_t offset = data.affine_offset;
        node_lift = [runtime, base, offset](const std::vector<std::int32_t>& nodes) {
            return subspace_affine_node_lift(*runtime, base, offset, nodes);
        };
    } else {
        // Reduced size: 10 modes and 2 handles give 10 + 24 = 34 coordinates.
        const std::int32_t r = runtime->basis.r_modal + 12 * runtime->basis.num_handles;
        const std::int32_t offset = data.dof_offset[i];
        node_lift = [runtime, r, offset](const std::vector<std::int32_t>& nodes) {
            return subspace_node_lift(*runtime, r, offset, nodes);
        };
    }
    PointProlongation prolongation;
    // The lambda takes its own copy of node_lift, so it must be created before the move below
    // empties the original.
    prolongation.build = [runtime, node_lift](const Eigen::Ref<const RowMatX3d>& points) {
        return subspace_point_lift(*runtime, node_lift, points);
    };
    prolongation.build_nodes = std::move(node_lift);
    registry.emplace_or_replace<PointProlongation>(e, std::move(prolongation));
}

}  // namespace quoril::subspace
