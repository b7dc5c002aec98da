/*
 * Publishes every wall as a contact surface whose points never move. Initialization walks the
 * stored walls, copies each wall's vertices and triangles into a surface mesh, derives the edge
 * list from the triangles, and attaches a lift that holds the vertex positions as constants.
 */
#include "contact/static_wall_module.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/sim_data_registry.hpp"
#include "core/surface_registry.hpp"

namespace quoril::contact {

Lift static_lift(const Eigen::Ref<const Eigen::Matrix<double, Eigen::Dynamic, 3>>& V, std::int32_t dof_offset) {
    Lift lift;
    const auto n = static_cast<std::int32_t>(V.rows());
    lift.dof_offset = dof_offset;
    lift.num_points = n;
    // The n + 1 row starts are all zero, so the range between consecutive starts is empty for each
    // point and its position is the constant alone.
    lift.row_starts.assign(static_cast<std::size_t>(n) + 1, 0);
    lift.vertex_const.resize(static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n; ++i) lift.vertex_const[static_cast<std::size_t>(i)] = V.row(i).transpose();
    return lift;
}

ContactSurface make_wall_surface(const ContactWall& wall, Entity owner) {
    ContactSurface surface;
    surface.mesh.V = wall.V;
    surface.mesh.F = wall.F;

    // Distinct undirected edges, ascending by (lower, higher).
    std::vector<std::pair<std::int32_t, std::int32_t>> edges;
    edges.reserve(static_cast<std::size_t>(wall.F.rows()) * 3);
    for (Eigen::Index r = 0; r < wall.F.rows(); ++r)
        for (int c = 0; c < 3; ++c) {
            const std::int32_t a = wall.F(r, c);
            const std::int32_t b = wall.F(r, (c + 1) % 3);
            // Ordering the endpoints lets triangles that share an edge produce the same pair:
            // (0,1,2) and (2,1,3) both give (1,2), so six entries shrink to five edges.
            edges.emplace_back(std::min(a, b), std::max(a, b));
        }
    // std::unique drops only adjacent equals, so the sort must come first.
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    surface.mesh.E.resize(static_cast<Eigen::Index>(edges.size()), 2);
    for (std::size_t k = 0; k < edges.size(); ++k) {
        surface.mesh.E(static_cast<Eigen::Index>(k), 0) = edges[k].first;
        surface.mesh.E(static_cast<Eigen::Index>(k), 1) = edges[k].second;
    }

    surface.lift = static_lift(wall.V, 0);
    surface.contact_offset = 0.0;
    surface.parent_block_id = -1;
    surface.affine = false;
    surface.owner = owner;
    return surface;
}

void StaticWallModule::initialize(Registry& registry, const WorldConfig&, StateLayout&, SimDataRegistry& published) {
    const Storage<ContactWall>* walls = registry.find_storage<ContactWall>();
    // The surface registry is requested only when there is a wall to publish.
    if (walls == nullptr || walls->empty()) return;
    SurfaceRegistry& surfaces = published.require<SurfaceRegistry>("static_wall");
    for (Entity e : *walls) surfaces.push_back(make_wall_surface(walls->get(e), e));
}

}  // namespace quoril::contact
