/*
 * Builds surface meshes that hold only the nodes their triangles touch, and wraps them as contact
 * surfaces. Hex and tet sets are first reduced to boundary triangles and edges, after which every
 * path runs through extract_surface. Its sorted node list numbers the vertices and also feeds the
 * identity lift, so mesh rows and lift rows line up.
 */
#include "geometry/boundary_surface.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "geometry/lift.hpp"
#include "geometry/mesh_topology.hpp"

namespace quoril {

ExtractedSurface extract_surface(const Eigen::Ref<const RowMatX3i>& F, const Eigen::Ref<const RowMatX2i>& E,
                                 const Eigen::Ref<const RowMatX3d>& positions) {
    const auto num_nodes = positions.rows();
    ExtractedSurface out;
    std::vector<std::int32_t>& full = out.surf_to_full;
    // Three corners per triangle is the upper bound, reached before duplicates are removed.
    full.reserve(static_cast<std::size_t>(F.size()));
    for (Eigen::Index t = 0; t < F.rows(); ++t) {
        for (int k = 0; k < 3; ++k) {
            const std::int32_t v = F(t, k);
            // Rejecting bad nodes here is what lets positions.row be read below without another
            // check.
            if (v < 0 || v >= num_nodes) {
                throw std::invalid_argument("extract_surface: triangle " + std::to_string(t) + " names node " +
                                            std::to_string(v) + ", outside the " + std::to_string(num_nodes) +
                                            " positions");
            }
            full.push_back(v);
        }
    }
    // Sorting brings duplicates together for unique and allows the binary search below. Triangles
    // (7, 2, 5) and (5, 2, 9) give {2, 5, 7, 9}, so node 7 becomes vertex 2.
    std::sort(full.begin(), full.end());
    full.erase(std::unique(full.begin(), full.end()), full.end());

    // Inverts full. lower_bound stops at the first entry not below the node, so a missing node 6
    // would land on 7; the equality test catches that.
    auto local = [&full](std::int32_t node) -> std::int32_t {
        const auto it = std::lower_bound(full.begin(), full.end(), node);
        if (it == full.end() || *it != node) throw std::out_of_range("map::at");
        return static_cast<std::int32_t>(it - full.begin());
    };

    SurfaceMesh& mesh = out.mesh;
    mesh.V.resize(static_cast<Eigen::Index>(full.size()), 3);
    for (std::size_t k = 0; k < full.size(); ++k) mesh.V.row(static_cast<Eigen::Index>(k)) = positions.row(full[k]);
    mesh.E.resize(E.rows(), 2);
    for (Eigen::Index i = 0; i < E.rows(); ++i) {
        mesh.E(i, 0) = local(E(i, 0));
        mesh.E(i, 1) = local(E(i, 1));
    }
    mesh.F.resize(F.rows(), 3);
    for (Eigen::Index t = 0; t < F.rows(); ++t)
        for (int k = 0; k < 3; ++k) mesh.F(t, k) = local(F(t, k));
    return out;
}

ExtractedSurface extract_hex_surface(const Eigen::Ref<const RowMatX8i>& hexes,
                                     const Eigen::Ref<const RowMatX3d>& positions) {
    const BoundaryTopology b = hex_boundary_triangles(hexes);
    return extract_surface(b.F, b.E, positions);
}

ExtractedSurface extract_tet_surface(const Eigen::Ref<const RowMatX4i>& tets,
                                     const Eigen::Ref<const RowMatX3d>& positions) {
    const BoundaryTopology b = tet_boundary_triangles(tets);
    return extract_surface(b.F, b.E, positions);
}

ContactSurface make_contact_surface(const Eigen::Ref<const RowMatX3i>& F, const Eigen::Ref<const RowMatX2i>& E,
                                    const Eigen::Ref<const RowMatX3d>& positions, std::int32_t dof_offset) {
    ExtractedSurface s = extract_surface(F, E, positions);
    // The node list is not returned with the surface; its mapping lives on in the lift.
    Lift lift = identity_lift(s.surf_to_full, dof_offset);
    return ContactSurface(std::move(s.mesh), std::move(lift));
}

ContactSurface make_hex_contact_surface(const Eigen::Ref<const RowMatX8i>& hexes,
                                        const Eigen::Ref<const RowMatX3d>& positions, std::int32_t dof_offset) {
    const BoundaryTopology b = hex_boundary_triangles(hexes);
    return make_contact_surface(b.F, b.E, positions, dof_offset);
}

ContactSurface make_tet_contact_surface(const Eigen::Ref<const RowMatX4i>& tets,
                                        const Eigen::Ref<const RowMatX3d>& positions, std::int32_t dof_offset) {
    // The boundary depends on connectivity alone; positions only supplies vertex coordinates.
    const BoundaryTopology b = tet_boundary_triangles(tets);
    return make_contact_surface(b.F, b.E, positions, dof_offset);
}

}  // namespace quoril
