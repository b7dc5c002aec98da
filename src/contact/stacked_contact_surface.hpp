#pragma once
// The selected contact surfaces laid end to end in one numbering of vertices,
// edges and faces, as the contact term sees them.

#include <cstdint>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "contact/rest_area_weights.hpp"
#include "geometry/contact_surface.hpp"
#include "geometry/mesh.hpp"

namespace quoril::contact {

struct StackedContactSurface {
    RowMatX3d V;                             // N x 3, rows of the surfaces in input order
    EdgeList E;                              // edges with global vertex indices
    FaceList F;                              // faces with global vertex indices
    Eigen::VectorXd vertex_area;             // N entries when some surface gives vertex_area, else empty
    std::vector<std::int32_t> vertex_surface;  // input position of each vertex's surface
    std::vector<double> surface_offsets;     // contact offset per input surface
};

// Concatenates the surfaces in order. When any surface carries vertex_area, the
// stacked vertex_area holds, per surface, its own areas or the rest weights
// derived from its faces and edges (errors then name surface-local vertices).
// Throws what rest_area_weights throws.
StackedContactSurface stack_contact_surfaces(std::span<const ContactSurface* const> surfaces);
StackedContactSurface stack_contact_surfaces(std::span<const ContactSurface> surfaces);

}  // namespace quoril::contact
