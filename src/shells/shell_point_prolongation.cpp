/*
 * Ties arbitrary rest-space points to the vertices of a shell body, so that quantities at those
 * points can be expressed through the body's position DOFs. Attaching copies one body's rest mesh
 * out of the host, with triangles renumbered from zero, into a callable stored on the body's
 * entity. Calling it later locates the points on that mesh, which yields stencils in local
 * indices, and combines them with a base lift that carries the local-to-host vertex ids and the
 * position offset.
 */
#include "shells/shell_point_prolongation.hpp"

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "fem/point_prolongation.hpp"
#include "geometry/aabb.hpp"
#include "geometry/interpolated_jacobian.hpp"
#include "geometry/mesh_bvh.hpp"
#include "geometry/qbvh.hpp"

namespace quoril::shells {

namespace {

inline double squared_distance(const Eigen::Vector3d& p, const Eigen::Vector3d& w, const Eigen::Vector3d& a,
                               const Eigen::Vector3d& b, const Eigen::Vector3d& c) {
    // The weights rebuild the closest point from the corners; leaving the distance squared avoids
    // a root per candidate triangle.
    return (p - (w[0] * a + w[1] * b + w[2] * c)).squaredNorm();
}

}  // namespace

PointStencils locate_on_midsurface(const Eigen::Ref<const RowMatX3d>& rest_positions,
                                   const Eigen::Ref<const RowMatX3i>& triangles,
                                   const Eigen::Ref<const RowMatX3d>& points) {
    const Eigen::Index n = rest_positions.rows();
    const Eigen::Index m = triangles.rows();
    // Runs before anything dereferences a corner, because the box loop and the search below index
    // the rest rows without checks of their own.
    for (Eigen::Index t = 0; t < m; ++t)
        for (int k = 0; k < 3; ++k)
            if (triangles(t, k) < 0 || triangles(t, k) >= n)
                throw std::invalid_argument("shells::locate_on_midsurface: triangle " + std::to_string(t) +
                                            " names vertex " + std::to_string(triangles(t, k)) + ", outside [0, " +
                                            std::to_string(n) + ")");

    auto corner = [&](Eigen::Index t, int k) -> Eigen::Vector3d {
        return rest_positions.row(triangles(t, k)).transpose();
    };

    // Boxes start empty and grow by three corners each; box t belongs to triangle t, so the index
    // the tree returns is a triangle row.
    std::vector<Aabb> boxes(static_cast<std::size_t>(m), Aabb::empty());
    for (Eigen::Index t = 0; t < m; ++t)
        for (int k = 0; k < 3; ++k) boxes[static_cast<std::size_t>(t)].expand(corner(t, k));
    Qbvh tree;
    tree.build(boxes);

    // The tolerance scales with the mesh: a bounding-box diagonal of 2 allows a distance of 2e-6.
    // The guard is there because a minimum over zero rows is undefined; without vertices the
    // tolerance stays zero.
    double tol = 0.0;
    if (n > 0) {
        const Eigen::Vector3d lo = rest_positions.colwise().minCoeff().transpose();
        const Eigen::Vector3d hi = rest_positions.colwise().maxCoeff().transpose();
        tol = 1e-6 * (hi - lo).norm();
    }

    const Eigen::Index count = points.rows();
    PointStencils out;
    // Each point adds exactly three entries, so the final sizes are known up front; row_starts has
    // one more element than there are points.
    out.row_starts.reserve(static_cast<std::size_t>(count) + 1);
    out.nodes.reserve(3 * static_cast<std::size_t>(count));
    out.weights.reserve(3 * static_cast<std::size_t>(count));
    out.row_starts.push_back(0);
    for (Eigen::Index j = 0; j < count; ++j) {
        const Eigen::Vector3d p = points.row(j).transpose();
        // The callback supplies the exact squared distance to a candidate triangle, as the boxes
        // alone can only bound it.
        const auto [t, d2] = tree.query_nearest(p, [&](std::int32_t f) {
            const Eigen::Vector3d a = corner(f, 0), b = corner(f, 1), c = corner(f, 2);
            return squared_distance(p, closest_point_on_triangle(p, a, b, c), a, b, c);
        });
        // A NaN distance is off the surface as well.
        if (t < 0 || !(std::sqrt(d2) <= tol))
            throw std::runtime_error("shells::locate_on_midsurface: point " + std::to_string(j) +
                                     " lies off the body's rest midsurface");
        // The search hands back just the triangle and its distance, so the winner's barycentric
        // weights are computed once more here.
        const Eigen::Vector3d w = closest_point_on_triangle(p, corner(t, 0), corner(t, 1), corner(t, 2));
        for (int k = 0; k < 3; ++k) {
            out.nodes.push_back(triangles(t, k));
            out.weights.push_back(w[k]);
        }
        // Closes row j: after two points row_starts is 0, 3, 6, and point 1 owns entries 3 to 5.
        out.row_starts.push_back(static_cast<std::int32_t>(out.nodes.size()));
    }
    return out;
}

Lift shell_point_lift(const ShellPointLift& lift, const Eigen::Ref<const RowMatX3d>& points) {
    // The stencil nodes are body-local, so lift.vertex_ids must list the same vertices in the same
    // order as lift.rest_positions.
    const PointStencils stencils = locate_on_midsurface(lift.rest_positions, lift.triangles, points);
    const Lift base = identity_lift(lift.vertex_ids, lift.position_offset);
    return surface::build_interpolated_jacobian(base, stencils);
}

Lift ShellPointLift::operator()(const Eigen::Ref<const RowMatX3d>& points) const {
    return shell_point_lift(*this, points);
}

void attach_shell_point_prolongations(Registry& registry, const ShellHost& host, std::int32_t position_offset) {
    for (const ShellBodyRange& body : host.bodies) {
        ShellPointLift lift;
        const std::int32_t f = body.first_vertex;
        lift.rest_positions = host.rest_positions.middleRows(f, body.vertex_count);
        lift.triangles.resize(body.triangle_count, 3);
        // A body without triangles keeps an empty list, and its membrane_group is never used as an
        // index.
        if (body.triangle_count > 0) {
            const ShellMembraneGroup& group = host.membrane_groups[static_cast<std::size_t>(body.membrane_group)];
            // Group triangles carry host-wide vertex numbers; subtracting the body's first vertex
            // makes them local. With f = 100, the triangle (100, 102, 101) becomes (0, 2, 1).
            lift.triangles =
                group.triangles.middleRows(body.group_first_triangle, body.triangle_count).array() - f;
        }
        lift.vertex_ids.resize(static_cast<std::size_t>(body.vertex_count));
        // Undoes that shift for the lift: local vertex 2 maps back to 102 when f is 100.
        for (std::int32_t i = 0; i < body.vertex_count; ++i) lift.vertex_ids[static_cast<std::size_t>(i)] = f + i;
        lift.position_offset = position_offset;

        PointProlongation prolongation;
        prolongation.build = std::move(lift);
        registry.emplace_or_replace<PointProlongation>(body.entity, std::move(prolongation));
    }
}

}  // namespace quoril::shells
