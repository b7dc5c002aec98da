/*
 * Builds the table that expresses hanging nodes of adaptive meshes through their master nodes.
 * Each accepted node is written twice, as one row over nodes and as three rows over DOFs with the
 * same weights, and the two forms must stay in step. Lookup arrays lead from a global index to its
 * row, and offset arrays delimit the entries of each row.
 */
#include "embedded/hanging_constraint.hpp"

#include <stdexcept>

#include "embedded/embedded_components.hpp"
#include "fem/solid_components.hpp"

namespace quoril::embedded {

DofConstraint build_hanging_constraint(const Registry& registry, const StateLayout& layout) {
    DofConstraint c;
    const std::int32_t dofs = layout.num_dofs();
    // -1 marks a DOF or node that is not eliminated; other values index the row lists.
    c.dof_row.assign(static_cast<std::size_t>(dofs), -1);
    c.node_row.assign(static_cast<std::size_t>(dofs / 3), -1);
    // A DOF beyond the end of fixed_mask counts as free, so a short or empty mask is accepted.
    auto fixed = [&layout](std::int32_t dof) {
        return static_cast<std::size_t>(dof) < layout.fixed_mask.size() && layout.fixed_mask[static_cast<std::size_t>(dof)];
    };
    if (const Storage<EmbeddedSurface>* storage = registry.find_storage<EmbeddedSurface>()) {
        for (Entity e : *storage) {
            const EmbeddedSurface& s = *storage->try_get(e);
            if (!s.voxel_mesh || s.voxel_mesh->hanging_nodes.empty()) continue;
            const BodyDofLocation* loc = registry.try_get<BodyDofLocation>(e);
            if (!loc)
                throw std::runtime_error(
                    "embedded::build_hanging_constraint: adaptive body has no BodyDofLocation (the FEM module must "
                    "initialize first)");
            // The body's first global DOF. With block offset 30 and first_node 4 it is 42, so
            // local node 5 is global node 19 with DOFs 57 to 59. Dividing by 3 is exact only if
            // block offsets are multiples of 3.
            const std::int32_t o = layout.block_offset_at(loc->block) + 3 * loc->first_node;
            for (const HangingNode& H : s.voxel_mesh->hanging_nodes) {
                const std::int32_t node = o / 3 + H.node;
                // A pinned hanging node keeps its pin instead of rows: it lies
                // on the pinned plane with the masters that carry it.
                if (fixed(3 * node) || fixed(3 * node + 1) || fixed(3 * node + 2)) continue;
                c.node_row[static_cast<std::size_t>(node)] = static_cast<std::int32_t>(c.eliminated_nodes.size());
                c.eliminated_nodes.push_back(node);
                c.node_row_offsets.push_back(static_cast<std::int32_t>(c.node_entries.size()));
                for (std::size_t j = 0; j < H.masters.size(); ++j)
                    c.node_entries.push_back({o / 3 + H.masters[j], H.weights[j]});
                for (std::int32_t k = 0; k < 3; ++k) {
                    const std::int32_t g = o + 3 * H.node + k;
                    c.dof_row[static_cast<std::size_t>(g)] = static_cast<std::int32_t>(c.eliminated_dofs.size());
                    c.eliminated_dofs.push_back(g);
                    c.row_offsets.push_back(static_cast<std::int32_t>(c.entries.size()));
                    for (std::size_t j = 0; j < H.masters.size(); ++j)
                        c.entries.push_back({o + 3 * H.masters[j] + k, H.weights[j]});
                }
            }
        }
    }
    // Row starts were pushed before their entries, so this closing offset ends the last row;
    // without eliminations each offset list is just {0}.
    c.row_offsets.push_back(static_cast<std::int32_t>(c.entries.size()));
    c.node_row_offsets.push_back(static_cast<std::int32_t>(c.node_entries.size()));
    c.has_eliminations = !c.eliminated_dofs.empty();
    return c;
}

}  // namespace quoril::embedded
