#include "embedded/embedded_api.hpp"

#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <Eigen/Geometry>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/logger.hpp"
#include "embedded/surface_prolongation.hpp"
#include "fem/solid_api.hpp"
#include "fem/solid_components.hpp"
#include "geometry/mesh_topology.hpp"

namespace quoril::embedded {

VoxelMesh voxelize_for_grid(const Eigen::Ref<const VertexMatrix>& V, const Eigen::Ref<const TriangleMatrix>& F,
                            const VoxelGridConfig& grid) {
    if (grid.sizing_field)
        return adaptive_voxelize_trimesh(V, F, sizing_to_level(grid.sizing_field, grid.base_voxel_size, grid.max_level),
                                         grid.max_level, grid.base_voxel_size);
    return voxelize_trimesh(V, F, grid.base_voxel_size);
}

double signed_volume(const Eigen::Ref<const VertexMatrix>& V, const Eigen::Ref<const TriangleMatrix>& F) {
    double vol = 0.0;
    for (Eigen::Index t = 0; t < F.rows(); ++t) {
        const Eigen::Vector3d a = V.row(F(t, 0)).transpose(), b = V.row(F(t, 1)).transpose(),
                              c = V.row(F(t, 2)).transpose();
        vol += a.dot(b.cross(c));
    }
    return vol / 6.0;
}

namespace {


// Checks that need no voxelization, in the order a caller meets them.
void check_arguments(const VoxelGridConfig& grid, double density, ElementOrder order, double friction_mu) {
    if (!(grid.base_voxel_size > 0.0))
        throw std::invalid_argument("embedded::add_embedded_solid: grid.base_voxel_size must be > 0");
    if (!std::isfinite(grid.base_voxel_size))
        throw std::invalid_argument("embedded::add_embedded_solid: grid.base_voxel_size must be finite");
    if (order != ElementOrder::Linear && order != ElementOrder::Quadratic &&
        order != ElementOrder::QuadraticSerendipity)
        throw std::invalid_argument("fem::add_hex_solid: unknown ElementOrder");
    if (grid.sizing_field && order != ElementOrder::Linear)
        throw std::invalid_argument(
            "embedded::add_embedded_solid: an adaptive grid (sizing_field) cannot be combined with a quadratic "
            "order: the promoted nodes on faces between cells of different levels would be left unconstrained and "
            "the body would crack. Use order=Linear with a sizing_field, or drop the sizing_field for a quadratic "
            "order");
    const char* kind = order == ElementOrder::Linear      ? "hex_q1"
                       : order == ElementOrder::Quadratic ? "hex_q2"
                                                          : "hex_q2_serendipity";
    if (!(density > 0.0) || !std::isfinite(density))
        throw std::invalid_argument(std::string("fem: a ") + kind + " body needs a positive density");
    if (!(friction_mu >= 0.0) || !std::isfinite(friction_mu))
        throw std::invalid_argument("embedded::add_embedded_solid: friction_mu must be >= 0");
}

// The voxels fill what the surface encloses, and the surface's normals (the
// weak pin's tractions, contact) read its winding: an open surface encloses
// nothing definite and an inward-wound one turns every normal round.
// Indices are in range here (the voxelizer checked them).
void require_closed_outward(const Eigen::Ref<const VertexMatrix>& V, const Eigen::Ref<const TriangleMatrix>& F) {
    if (const std::optional<UnpairedEdge> edge = first_unpaired_edge(F)) {
        const auto [a, b, uses, forward] = *edge;
        std::string how;
        if (uses >= 2 && (forward == 0 || forward == uses))
            how = fmt::format(", {} running along it in the same direction", uses == 2 ? "both" : "all");
        else if (uses >= 2)
            how = fmt::format(", {} running from {} to {} and {} from {} to {}", forward, a, b, uses - forward, b, a);
        throw std::invalid_argument(fmt::format(
            "embedded::add_embedded_solid: edge ({}, {}) is used by {} triangle{}{}; the surface must be closed and "
            "consistently wound, sharing every edge between exactly two triangles running along it in opposite "
            "directions (weld duplicate vertices of a triangle soup first)",
            a, b, uses, uses == 1 ? "" : "s", how));
    }
    const double volume = signed_volume(V, F);
    if (volume < 0.0)
        throw std::invalid_argument(fmt::format(
            "embedded::add_embedded_solid: the surface encloses {:g} m^3 with its normals pointing in (negative "
            "signed volume): its triangles wind inward; reverse each triangle's vertex order",
            -volume));
}

}  // namespace

template <class Material>
Entity add_embedded_solid(World& world, const Eigen::Ref<const VertexMatrix>& V,
                          const Eigen::Ref<const TriangleMatrix>& F, const VoxelGridConfig& grid,
                          const Material& material, double density, ElementOrder order, double friction_mu) {
    check_arguments(grid, density, order, friction_mu);
    VoxelMesh mesh = voxelize_for_grid(V, F, grid);
    if (mesh.hexes.rows() == 0)
        throw std::runtime_error(
            "embedded::add_embedded_solid: voxelization produced zero hex cells (try a smaller base_voxel_size)");
    require_closed_outward(V, F);

    HexMesh hex;
    hex.vertices = mesh.nodes;
    hex.hexes = mesh.hexes;
    Registry& reg = world.registry;
    check_structure_open(world, "embedded::add_embedded_solid");
    const std::uint64_t stamp = structure_stamp(reg);
    const Entity body = fem::add_hex_solid(world, hex, material, density, order, true, friction_mu);
    try {
        const RowMatX3d V0 = V;
        auto prolongation = std::make_shared<SurfaceProlongation>();
        switch (order) {
            case ElementOrder::Linear:
                *prolongation = build_q1_prolongation(V0, mesh, mesh.hexes, static_cast<std::int32_t>(mesh.nodes.rows()));
                break;
            case ElementOrder::Quadratic:
                *prolongation = prolong_q2_body(world, body, V0, mesh);
                break;
            default:
                *prolongation = prolong_serendipity_body(world, body, V0, mesh);
                break;
        }
        auto shared_mesh = std::make_shared<VoxelMesh>(std::move(mesh));
        EmbeddedSurface surface;
        surface.V0 = V0;
        surface.F = F;
        surface.prolongation = std::move(prolongation);
        surface.voxel_size = shared_mesh->voxel_size;
        surface.coord_to_elem = std::shared_ptr<const VoxelCellIndex>(shared_mesh, &shared_mesh->cell_index);
        surface.voxel_mesh = std::move(shared_mesh);
        surface.order = order;
        reg.emplace<EmbeddedSurface>(body, std::move(surface));
        reg.emplace<EmbeddedBodyTag>(body);
    } catch (...) {
        reg.destroy(body);
        reg.ctx().insert_or_assign(StructureStamp{stamp});
        throw;
    }
    return body;
}

#define QUORIL_EMBEDDED_DEFINE_ADD(MaterialClass)                                                          \
    template Entity add_embedded_solid<MaterialClass>(                                                     \
        World&, const Eigen::Ref<const VertexMatrix>&, const Eigen::Ref<const TriangleMatrix>&,            \
        const VoxelGridConfig&, const MaterialClass&, double, ElementOrder, double);
QUORIL_EMBEDDED_DEFINE_ADD(StableNeoHookean)
QUORIL_EMBEDDED_DEFINE_ADD(Corotational)
QUORIL_EMBEDDED_DEFINE_ADD(StableFung)
QUORIL_EMBEDDED_DEFINE_ADD(NeohookeanBW)
QUORIL_EMBEDDED_DEFINE_ADD(ARAP)
QUORIL_EMBEDDED_DEFINE_ADD(QuadraticVolume)
#undef QUORIL_EMBEDDED_DEFINE_ADD

RowMatX3d read_embedded_surface(const World& world, Entity body) {
    const EmbeddedSurface* s = world.registry.try_get<EmbeddedSurface>(body);
    const Positions* pos = world.registry.try_get<Positions>(body);
    if (!s || !s->prolongation || !pos) return RowMatX3d(0, 3);
    if (pos->value.rows() < s->prolongation->hex_node_count) return RowMatX3d(0, 3);
    return apply_surface_prolongation(*s->prolongation, pos->value);
}

RowMatX3i surface_triangles(const World& world, Entity body) {
    const EmbeddedSurface* s = world.registry.try_get<EmbeddedSurface>(body);
    if (!s) return RowMatX3i(0, 3);
    return s->F;
}

Eigen::VectorXd prolong_nodal_field(const World& world, Entity body, const Eigen::Ref<const Eigen::VectorXd>& nodal) {
    const EmbeddedSurface* s = world.registry.try_get<EmbeddedSurface>(body);
    if (!s || !s->prolongation) return Eigen::VectorXd(0);
    const SurfaceProlongation& p = *s->prolongation;
    if (nodal.size() != p.hex_node_count)
        throw std::invalid_argument("embedded::prolong_nodal_field: nodal field length (" +
                                    std::to_string(nodal.size()) + ") must equal the hex-node count (" +
                                    std::to_string(p.hex_node_count) + ")");
    const std::int64_t n = p.point_count();
    Eigen::VectorXd out = Eigen::VectorXd::Zero(n);
    const std::size_t k = static_cast<std::size_t>(p.nodes_per_point < 1 ? 0 : p.nodes_per_point);
    for (std::int64_t i = 0; i < n; ++i)
        for (std::size_t r = 0; r < k; ++r) {
            const WeightedNode& w = p.entries[static_cast<std::size_t>(i) * k + r];
            out[i] += nodal[w.node] * w.weight;
        }
    return out;
}

}  // namespace quoril::embedded
