/*
 * Describes how points fixed to a body follow its 12 DOFs, and builds each body's contact surface
 * on that. Every point becomes one lift entry holding the body's node, weight 1 and the rest
 * offset from the centre of mass, so the point sits at t + A offset. The callable attached to each
 * entity does this for arbitrary points, make_affine_contact_surface for the body's own vertices.
 * The host's entities, centres and rest offsets must be filled first, and block_offset must be
 * final.
 */
#include "affine/affine_point_lift.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include "affine/affine_components.hpp"
#include "core/world.hpp"
#include "fem/point_prolongation.hpp"
#include "geometry/mesh_topology.hpp"

namespace quoril::affine {
namespace {

// Header and one-entry-per-point row structure of an affine lift.
Lift affine_lift_frame(std::int32_t points, std::int32_t block_offset) {
    Lift lift;
    lift.block_id = -1;
    lift.dofs_per_node = 12;
    lift.dof_offset = block_offset;
    lift.num_points = points;
    lift.row_starts.resize(static_cast<std::size_t>(points) + 1);
    // Point k owns the entries from row_starts[k] up to row_starts[k + 1]. With one entry each, 3
    // points give 0, 1, 2, 3; the extra last value closes the final row, and zero points still
    // leave a single 0.
    for (std::int32_t k = 0; k <= points; ++k) lift.row_starts[static_cast<std::size_t>(k)] = k;
    lift.entries.resize(static_cast<std::size_t>(points));
    return lift;
}

}  // namespace

Lift affine_point_lift(const Eigen::Vector3d& center, std::int32_t body, std::int32_t block_offset,
                       const Eigen::Ref<const RowMatX3d>& points) {
    const auto P = static_cast<std::int32_t>(points.rows());
    Lift lift = affine_lift_frame(P, block_offset);
    for (std::int32_t k = 0; k < P; ++k) {
        LiftEntry& e = lift.entries[static_cast<std::size_t>(k)];
        e.node = body;
        e.weight = 1.0;
        // The offset is taken in the rest pose and stays constant while the body moves: centre (1,
        // 0, 0) and point (1, 2, 0) give (0, 2, 0).
        e.offset = points.row(k).transpose() - center;
    }
    return lift;
}

Lift affine_point_lift(const AffineHost& host, std::int32_t body, std::int32_t block_offset,
                       const Eigen::Ref<const RowMatX3d>& points) {
    return affine_point_lift(host.centers_of_mass[static_cast<std::size_t>(body)], body, block_offset, points);
}

void attach_affine_point_prolongations(Registry& registry, const AffineHost& host, std::int32_t block_offset) {
    for (std::int32_t b = 0; b < host.body_count; ++b) {
        const Entity e = host.bodies.entities[static_cast<std::size_t>(b)];
        // The callable keeps its own copy of what it reads, so it stays valid
        // after the simulator (and the host) is gone.
        const Eigen::Vector3d center = host.centers_of_mass[static_cast<std::size_t>(b)];
        PointProlongation prolongation;
        prolongation.build = [center, b, block_offset](const Eigen::Ref<const RowMatX3d>& points) {
            return affine_point_lift(center, b, block_offset, points);
        };
        // Replacing matters when a simulator is built anew: an older callable would still carry
        // the earlier body index and block offset.
        registry.emplace_or_replace<PointProlongation>(e, std::move(prolongation));
    }
}

ContactSurface make_affine_contact_surface(AffineHost& host, Registry& registry, std::int32_t body,
                                           std::int32_t block_offset, BlockId block_id) {
    const Entity e = host.bodies.entities[static_cast<std::size_t>(body)];
    const AffineBody& ab = component_or_throw<AffineBody>(registry, e);
    const auto N = static_cast<std::int32_t>(ab.V.rows());

    SurfaceMesh mesh;
    mesh.V = ab.V;
    // An empty triangle list may have any column count, so it becomes 0 x 3 here and skips the
    // check below.
    if (ab.F.rows() == 0) {
        mesh.F.resize(0, 3);
    } else {
        if (ab.F.cols() != 3) {
            throw std::runtime_error(entity_to_string(e) + " has rest triangles with " + std::to_string(ab.F.cols()) +
                                     " columns; 3 are needed");
        }
        mesh.F = ab.F;
    }
    // Edges come from the triangles alone, so a vertex that no triangle uses gets none.
    mesh.E = triangle_edges(RowMatX3i(mesh.F));

    Lift lift = affine_lift_frame(N, block_offset);
    // Already measured from the centre of mass, so nothing is subtracted here. The list must hold
    // 3 values for each row of ab.V, in the same order; vertex 2 reads entries 6, 7 and 8.
    const auto& offsets = host.rest_offsets[static_cast<std::size_t>(body)];
    for (std::int32_t k = 0; k < N; ++k) {
        LiftEntry& le = lift.entries[static_cast<std::size_t>(k)];
        le.node = body;
        le.weight = 1.0;
        le.offset = Eigen::Vector3d(offsets[3 * k], offsets[3 * k + 1], offsets[3 * k + 2]);
    }

    // mesh and lift are moved from here on, so anything read from them has to come before this
    // line.
    ContactSurface surface(std::move(mesh), std::move(lift));
    surface.contact_offset = 0.0;
    surface.parent_block_id = block_id;
    surface.affine = true;
    surface.owner = e;
    return surface;
}

}  // namespace quoril::affine
