/*
 * Cuts one body's slice out of the host's global arrays and renumbers it from zero, so the result
 * stands as a mesh of its own. Edges and triangles lose the body's first vertex, and the lift's
 * node list adds it back, which ties local vertex i to global node first_vertex + i.
 */
#include "shells/shell_contact_surface.hpp"

#include <utility>
#include <vector>

namespace quoril::shells {

ContactSurface make_shell_contact_surface(const ShellHost& host, const ShellBodyRange& body,
                                          std::int32_t position_offset) {
    ContactSurface surface;
    const std::int32_t f = body.first_vertex;
    const std::int32_t n = body.vertex_count;

    surface.mesh.V = host.rest_positions.middleRows(f, n);

    surface.mesh.E.resize(body.edge_count, 2);
    for (std::int32_t i = 0; i < body.edge_count; ++i) {
        // With first_vertex 4, the global edge (5, 6) becomes (1, 2), matching the rows copied
        // into V.
        surface.mesh.E(i, 0) = host.topology.edges(body.first_edge + i, 0) - f;
        surface.mesh.E(i, 1) = host.topology.edges(body.first_edge + i, 1) - f;
    }

    // Rows here count within the membrane group, which can differ from the global triangle
    // numbering when bodies use different models.
    const ShellMembraneGroup& group = host.membrane_groups[static_cast<std::size_t>(body.membrane_group)];
    surface.mesh.F.resize(body.triangle_count, 3);
    for (std::int32_t i = 0; i < body.triangle_count; ++i)
        for (int k = 0; k < 3; ++k) surface.mesh.F(i, k) = group.triangles(body.group_first_triangle + i, k) - f;

    std::vector<std::int32_t> nodes(static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n; ++i) nodes[static_cast<std::size_t>(i)] = f + i;
    surface.lift = identity_lift(nodes, position_offset);

    // A body without triangles has no thickness to read.
    if (body.triangle_count > 0)
        surface.contact_offset = 0.5 * group.rest[static_cast<std::size_t>(body.group_first_triangle)].thickness;
    surface.owner = body.entity;
    surface.parent_block_id = -1;
    surface.affine = false;
    return surface;
}

}  // namespace quoril::shells
