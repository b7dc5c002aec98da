/*
 * Builds one body's contact surface from its volume elements. The body's range selects a run of
 * elements in one elastic group, and the group's kind picks the routine that reduces them to
 * boundary triangles and edges. Both lists feed a single final call, so an unknown kind or a bad
 * index throws before out is written.
 */
#include "fem/fem_contact_surface.hpp"

#include "fem/boundary_triangles.hpp"
#include "geometry/boundary_surface.hpp"
#include "geometry/mesh_topology.hpp"

namespace quoril::fem {

void make_surface(ContactSurface& out, const SolidData& solid, std::int32_t body_index, std::int32_t dof_offset) {
    if (body_index < 0 || static_cast<std::size_t>(body_index) >= solid.bodies.size())
        throw std::runtime_error("fem::make_surface: body_index out of range");
    const FemBodyRange& body = solid.bodies[static_cast<std::size_t>(body_index)];
    const ElasticGroup& group = *solid.elastic_groups[static_cast<std::size_t>(body.group)];
    const std::int32_t first = body.first_element, count = body.element_count;
    RowMatX3i F;
    RowMatX2i E;
    switch (group.kind) {
        case 0: {
            BoundaryTopology t = hex_boundary_triangles(group_connectivity<SolidDiscretization::hex_q1>(group, first, count));
            F = std::move(t.F);
            E = std::move(t.E);
            break;
        }
        case 1: {
            BoundaryTopology t = tet_boundary_triangles(group_connectivity<SolidDiscretization::tet_p1>(group, first, count));
            F = std::move(t.F);
            E = std::move(t.E);
            break;
        }
        // From here on the boundary routines return triangles only, so E is derived from the
        // sub-triangles in F.
        case 2:
            F = tet_p2_boundary_triangles(group_connectivity<SolidDiscretization::tet_p2>(group, first, count));
            E = triangle_edges(F);
            break;
        case 3:
            F = hex_q2_serendipity_boundary_triangles(
                group_connectivity<SolidDiscretization::hex_q2_serendipity>(group, first, count));
            E = triangle_edges(F);
            break;
        case 4:
            F = hex_q2_boundary_triangles(group_connectivity<SolidDiscretization::hex_q2>(group, first, count));
            E = triangle_edges(F);
            break;
        default:
            throw std::runtime_error("fem: unknown SolidDiscretization");
    }
    // F and E hold global node ids, so the rest positions of the whole solid go in, not a slice
    // for this body.
    out = make_contact_surface(F, E, solid.rest_positions, dof_offset);
}

}  // namespace quoril::fem
