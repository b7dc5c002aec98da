#pragma once
// Boundary surfaces compacted onto their own vertex numbering, and the contact
// surfaces of hex and tet element sets whose vertices follow the body's nodal
// DOFs one to one.

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "geometry/contact_surface.hpp"
#include "geometry/mesh.hpp"
#include "geometry/surface_mesh.hpp"

namespace quoril {

struct ExtractedSurface {
    SurfaceMesh mesh;
    std::vector<std::int32_t> surf_to_full;  // body node of every surface vertex, ascending
};

// Vertices are the distinct nodes of F in ascending order; V takes their rows of
// positions; E and F are renumbered with row and corner order kept. An edge
// endpoint that no triangle uses throws std::out_of_range "map::at"; a node
// outside positions throws std::invalid_argument.
ExtractedSurface extract_surface(const Eigen::Ref<const RowMatX3i>& F, const Eigen::Ref<const RowMatX2i>& E,
                                 const Eigen::Ref<const RowMatX3d>& positions);
ExtractedSurface extract_hex_surface(const Eigen::Ref<const RowMatX8i>& hexes,
                                     const Eigen::Ref<const RowMatX3d>& positions);
ExtractedSurface extract_tet_surface(const Eigen::Ref<const RowMatX4i>& tets,
                                     const Eigen::Ref<const RowMatX3d>& positions);

// The surface with an identity lift: vertex k takes the three DOFs starting at
// dof_offset + 3 surf_to_full[k]. Every other member stays at its default.
ContactSurface make_contact_surface(const Eigen::Ref<const RowMatX3i>& F, const Eigen::Ref<const RowMatX2i>& E,
                                    const Eigen::Ref<const RowMatX3d>& positions, std::int32_t dof_offset);
ContactSurface make_hex_contact_surface(const Eigen::Ref<const RowMatX8i>& hexes,
                                        const Eigen::Ref<const RowMatX3d>& positions, std::int32_t dof_offset);
ContactSurface make_tet_contact_surface(const Eigen::Ref<const RowMatX4i>& tets,
                                        const Eigen::Ref<const RowMatX3d>& positions, std::int32_t dof_offset);

}  // namespace quoril
