/*
 * Joins separate surfaces into one mesh by copying each into its own block of rows and shifting
 * its edge and face indices to match. A first pass sizes the output, a second fills it, and the
 * span-of-values overload forwards to the pointer one.
 */
#include "contact/stacked_contact_surface.hpp"

#include <algorithm>

namespace quoril::contact {

StackedContactSurface stack_contact_surfaces(std::span<const ContactSurface* const> surfaces) {
    Eigen::Index nv = 0, ne = 0, nf = 0;
    bool any_area = false;
    for (const ContactSurface* s : surfaces) {
        nv += s->mesh.V.rows();
        ne += s->mesh.E.rows();
        nf += s->mesh.F.rows();
        any_area = any_area || s->vertex_area.size() != 0;
    }

    StackedContactSurface out;
    out.V.resize(nv, 3);
    out.E.resize(ne, 2);
    out.F.resize(nf, 3);
    out.vertex_surface.resize(static_cast<std::size_t>(nv));
    out.surface_offsets.reserve(surfaces.size());
    // Left empty when no surface gives areas; one that does makes every surface need entries.
    if (any_area) out.vertex_area.resize(nv);

    Eigen::Index vo = 0, eo = 0, fo = 0;
    for (std::size_t k = 0; k < surfaces.size(); ++k) {
        const ContactSurface& s = *surfaces[k];
        const Eigen::Index n = s.mesh.V.rows();
        const Eigen::Index m = s.mesh.E.rows();
        const Eigen::Index t = s.mesh.F.rows();
        // Counts the vertices already stacked: after a surface of 4 vertices, the next one's edge
        // (0, 2) becomes (4, 6).
        const auto shift = static_cast<std::int32_t>(vo);
        out.V.middleRows(vo, n) = s.mesh.V;
        out.E.middleRows(eo, m) = s.mesh.E.array() + shift;
        out.F.middleRows(fo, t) = s.mesh.F.array() + shift;
        if (any_area) {
            const Eigen::MatrixXd local_v = s.mesh.V;
            // Uses the unshifted tables, since the weights are computed on this surface's vertices
            // alone.
            out.vertex_area.segment(vo, n) =
                rest_area_weights(local_v, s.mesh.E, s.mesh.F, s.vertex_area).vertex_weights;
        }
        std::fill_n(out.vertex_surface.begin() + vo, n, static_cast<std::int32_t>(k));
        out.surface_offsets.push_back(s.contact_offset);
        vo += n;
        eo += m;
        fo += t;
    }
    return out;
}

StackedContactSurface stack_contact_surfaces(std::span<const ContactSurface> surfaces) {
    // The pointers refer to the caller's surfaces and are needed only during the call.
    std::vector<const ContactSurface*> ptrs;
    ptrs.reserve(surfaces.size());
    for (const ContactSurface& s : surfaces) ptrs.push_back(&s);
    return stack_contact_surfaces(std::span<const ContactSurface* const>(ptrs));
}

}  // namespace quoril::contact
