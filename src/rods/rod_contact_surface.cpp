/*
 * Cuts one rod out of the host's global arrays, with mesh indices counted from the rod's first
 * vertex and a lift that keeps global numbers.
 */
#include "rods/rod_contact_surface.hpp"

#include <vector>

namespace quoril::rods {

ContactSurface make_rod_contact_surface(const RodHost& host, const RodRange& rod, std::int32_t position_offset) {
    ContactSurface surface;
    surface.mesh.V = host.rest_positions.middleRows(rod.first_vertex, rod.vertex_count);
    surface.mesh.E.resize(rod.edge_count, 2);
    for (std::int32_t k = 0; k < rod.edge_count; ++k) {
        // With first_vertex = 10, the global edge (12, 13) becomes (2, 3).
        surface.mesh.E(k, 0) = host.edges(rod.first_edge + k, 0) - rod.first_vertex;
        surface.mesh.E(k, 1) = host.edges(rod.first_edge + k, 1) - rod.first_vertex;
    }
    surface.mesh.F.resize(0, 3);
    std::vector<std::int32_t> nodes(static_cast<std::size_t>(rod.vertex_count));
    for (std::int32_t i = 0; i < rod.vertex_count; ++i) nodes[static_cast<std::size_t>(i)] = rod.first_vertex + i;
    surface.lift = identity_lift(nodes, position_offset);
    // This is the rod's own radius; host.material holds only the first rod's.
    surface.contact_offset = rod.radius;
    surface.owner = rod.entity;
    return surface;
}

}  // namespace quoril::rods
