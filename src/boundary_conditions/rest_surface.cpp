#include "boundary_conditions/rest_surface.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "affine/affine_components.hpp"
#include "embedded/embedded_components.hpp"
#include "fem/boundary_triangles.hpp"
#include "fem/solid_components.hpp"
#include "geometry/mesh_topology.hpp"
#include "geometry/point_location.hpp"
#include "mpm/mpm_components.hpp"
#include "rods/rod_components.hpp"
#include "shells/shell_components.hpp"
#include "shells/shell_point_prolongation.hpp"
#include "subspace/subspace_components.hpp"

namespace quoril::boundary_conditions {

namespace {

// The element kinds whose boundary the FEM module publishes, the same rows in
// the same order (its triangles are listed by sorted corner ids, which a
// body's node offset does not reorder).
std::optional<RowMatX3i> solid_boundary(const Registry& registry, Entity body) {
    // A subspace body publishes the boundary of Q1 hexes and P1 tets only.
    const bool reduced = registry.all_of<SubspaceOwned>(body);
    if (const auto* c = registry.try_get<HexElements>(body)) return hex_boundary_triangles(c->value).F;
    if (const auto* c = registry.try_get<TetElements>(body)) return tet_boundary_triangles(c->value).F;
    if (reduced) return std::nullopt;
    if (const auto* c = registry.try_get<TetP2Elements>(body)) return tet_p2_boundary_triangles(c->value);
    if (const auto* c = registry.try_get<HexQ2SerendipityElements>(body))
        return hex_q2_serendipity_boundary_triangles(c->value);
    if (const auto* c = registry.try_get<HexQ2Elements>(body)) return hex_q2_boundary_triangles(c->value);
    return std::nullopt;
}

}  // namespace

std::optional<RestSurface> rest_surface(const Registry& registry, Entity body) {
    // An embedded body is a hex solid too, but publishes its input surface.
    if (const auto* s = registry.try_get<EmbeddedSurface>(body)) return RestSurface{s->V0, s->F};
    if (const auto* a = registry.try_get<AffineBody>(body)) {
        if (a->F.rows() == 0) return RestSurface{a->V, RowMatX3i(0, 3)};
        if (a->F.cols() != 3) return std::nullopt;  // refused when the surface is published
        return RestSurface{a->V, RowMatX3i(a->F)};
    }
    // Particles publish bare points: nothing to pick a face from.
    if (registry.all_of<MpmBody>(body)) return RestSurface{RowMatX3d(0, 3), RowMatX3i(0, 3)};
    const auto* rest = registry.try_get<RestPositions>(body);
    if (rest == nullptr) return std::nullopt;
    if (const auto* t = registry.try_get<shells::ShellTriangles>(body)) return RestSurface{rest->value, t->value};
    if (registry.all_of<RodBody>(body)) return RestSurface{rest->value, RowMatX3i(0, 3)};
    if (std::optional<RowMatX3i> F = solid_boundary(registry, body)) return RestSurface{rest->value, std::move(*F)};
    return std::nullopt;
}

const char* non_nodal_body_kind(const Registry& registry, Entity body) {
    if (registry.all_of<AffineBody>(body)) return "an affine body";
    if (registry.all_of<MpmBody>(body)) return "an MPM body";
    if (registry.all_of<SubspaceOwned>(body) || registry.all_of<SubspaceBody>(body)) return "a subspace body";
    return nullptr;
}

bool interpolates_rest_points(const Registry& registry, Entity body) {
    return !registry.all_of<RodBody>(body) && !registry.all_of<MpmBody>(body);
}

namespace {

// An embedded body clamps a point outside its voxels onto the nearest one, so a
// point within one voxel of them (a surface vertex just past the lattice) is
// taken; one farther out would be bound to a voxel it is nowhere near.
void require_points_near_voxels(const EmbeddedSurface& s, const Eigen::Ref<const RowMatX3d>& points) {
    if (!s.voxel_mesh) return;
    const VoxelMesh& mesh = *s.voxel_mesh;
    const double h = mesh.voxel_size > 0.0 ? mesh.voxel_size : s.voxel_size;
    for (Eigen::Index i = 0; i < points.rows(); ++i) {
        const Eigen::Vector3d p = points.row(i).transpose();
        if (mesh.cell_index.find(p, h) >= 0) continue;
        double nearest = std::numeric_limits<double>::infinity();
        for (Eigen::Index e = 0; e < mesh.hexes.rows() && nearest > h; ++e) {
            const Eigen::Vector3d lo = mesh.nodes.row(mesh.hexes(e, 0)).transpose();
            const Eigen::Vector3d hi = mesh.nodes.row(mesh.hexes(e, 6)).transpose();
            const Eigen::Vector3d out = (lo - p).cwiseMax(p - hi).cwiseMax(0.0);
            nearest = std::min(nearest, out.norm());
        }
        if (!(nearest <= h))
            throw std::invalid_argument(fmt::format(
                "embedded::locate_rest_points: point {} lies inside no voxel of the body ({:g} m from the nearest, "
                "more than one voxel of {:g} m)",
                i, nearest, h));
    }
}

}  // namespace

std::optional<PointStencils> require_rest_points_located(const Registry& registry, Entity body,
                                                         const Eigen::Ref<const RowMatX3d>& points) {
    if (const auto* s = registry.try_get<EmbeddedSurface>(body)) {
        require_points_near_voxels(*s, points);
        return std::nullopt;
    }
    const auto* rest = registry.try_get<RestPositions>(body);
    if (rest == nullptr) return std::nullopt;
    try {
        if (const auto* t = registry.try_get<shells::ShellTriangles>(body))
            return shells::locate_on_midsurface(rest->value, t->value, points);
        if (const auto* c = registry.try_get<HexElements>(body))
            return fem::locate_rest_points(rest->value, c->value, points);
        if (const auto* c = registry.try_get<TetElements>(body))
            return fem::locate_rest_points(rest->value, c->value, points);
        if (const auto* c = registry.try_get<TetP2Elements>(body))
            return fem::locate_rest_points(rest->value, c->value, points);
        if (const auto* c = registry.try_get<HexQ2SerendipityElements>(body))
            return fem::locate_rest_points(rest->value, c->value, points);
        if (const auto* c = registry.try_get<HexQ2Elements>(body))
            return fem::locate_rest_points(rest->value, c->value, points);
    } catch (const std::runtime_error& e) {
        throw std::invalid_argument(e.what());
    }
    return std::nullopt;
}

}  // namespace quoril::boundary_conditions
