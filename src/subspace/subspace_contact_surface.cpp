/*
 * Gives subspace bodies contact surfaces whose vertices follow the reduced coordinates. Both
 * publishers extract the boundary of a body at rest, build a Lift from x0 and B at the surface
 * nodes, and push mesh and Lift with the parent block and owning entity. Handles-path bodies all
 * name the one affine block as parent, while generic bodies name the block of their group, whose
 * offset comes from the state layout.
 */
#include "subspace/subspace_contact_surface.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "fem/fem_contact_surface.hpp"
#include "subspace/subspace_jacobian.hpp"
#include "subspace/subspace_module.hpp"

namespace quoril::subspace {

// Output order follows the bodies argument, and each piece carries its body index so that a caller
// can find the runtime again; an empty list gives an empty result.
std::vector<SubspaceSurfacePiece> make_subspace_contact_surface(const SubspaceModuleData& data,
                                                                const std::vector<std::int32_t>& bodies) {
    std::vector<SubspaceSurfacePiece> out;
    out.reserve(bodies.size());
    for (const std::int32_t i : bodies) {
        const SubspaceBodyRuntime& rt = *data.runtimes[static_cast<std::size_t>(i)];
        const ElasticGroup& g = *rt.elastic_group;
        const Eigen::Index N = rt.basis.num_nodes;
        RowMatX3d rest(N, 3);
        // Node j owns entries 3j to 3j + 2 of x0, so node 2 reads entries 6 to 8. The geometry
        // depends on x0 alone, not on the current z.
        for (Eigen::Index j = 0; j < N; ++j) rest.row(j) = rt.basis.x0.segment<3>(3 * j).transpose();
        if (g.kind == static_cast<std::int32_t>(SolidDiscretization::hex_q1)) {
            out.push_back({i, extract_hex_surface(
                                  fem::group_connectivity<SolidDiscretization::hex_q1>(g, 0, g.element_count()), rest)});
        } else if (g.kind == static_cast<std::int32_t>(SolidDiscretization::tet_p1)) {
            out.push_back({i, extract_tet_surface(
                                  fem::group_connectivity<SolidDiscretization::tet_p1>(g, 0, g.element_count()), rest)});
        } else {
            throw std::runtime_error("subspace: a contact surface needs a Q1 hex or P1 tet body, got " + g.name);
        }
    }
    return out;
}

void publish_handles_contact_surfaces(const SubspaceModuleData& data, SurfaceRegistry& surfaces) {
    for (std::size_t i = 0; i < data.runtimes.size(); ++i) {
        if (data.path[i] != SubspacePath::Handles) continue;
        // One index in gives exactly one piece out or an exception, which is what makes front()
        // valid on the next line.
        std::vector<SubspaceSurfacePiece> pieces = make_subspace_contact_surface(data, {static_cast<std::int32_t>(i)});
        ExtractedSurface& s = pieces.front().surface;
        const SubspaceBodyRuntime& rt = *data.runtimes[i];
        // Just one body goes in, so each per-body list has a single entry and the vertex range
        // runs from 0 to the number of its surface vertices.
        Lift lift = build_subspace_affine_jacobian({{&rt.basis.x0, &rt.basis.B}}, {s.surf_to_full},
                                                   {0, static_cast<std::int32_t>(s.surf_to_full.size())},
                                                   {data.handle_base[i]}, data.affine_offset);
        ContactSurface surface(std::move(s.mesh), std::move(lift));
        surface.parent_block_id = data.affine_block;
        surface.owner = data.entities[i];
        surfaces.push_back(std::move(surface));
    }
}

void publish_generic_contact_surfaces(const SubspaceModuleData& data, const StateLayout& layout,
                                      SurfaceRegistry& surfaces) {
    for (const ReducedBlockGroup& g : data.groups) {
        // Members of a group share this block, so the offset is looked up once per group and
        // index_in_group tells the members apart.
        const std::int32_t offset = layout.block_offset_at(g.block);
        std::vector<SubspaceSurfacePiece> pieces = make_subspace_contact_surface(data, g.members);
        for (SubspaceSurfacePiece& piece : pieces) {
            const auto i = static_cast<std::size_t>(piece.body);
            const SubspaceBodyRuntime& rt = *data.runtimes[i];
            ExtractedSurface& s = piece.surface;
            Lift lift = build_subspace_jacobian({{&rt.basis.x0, &rt.basis.B}}, {s.surf_to_full},
                                                {0, static_cast<std::int32_t>(s.surf_to_full.size())},
                                                {data.index_in_group[i]}, g.r, offset);
            ContactSurface surface(std::move(s.mesh), std::move(lift));
            surface.parent_block_id = g.block;
            surface.owner = data.entities[i];
            surfaces.push_back(std::move(surface));
        }
    }
}

}  // namespace quoril::subspace
