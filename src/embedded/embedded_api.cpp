/*
 * Builds a hex FEM body from a closed triangle surface and later evaluates that surface, or a
 * field of nodal values, at the input vertices. Creation runs in a fixed order: scalar arguments,
 * voxelization, the check of the surface, and only then the body, so those checks throw before the
 * registry is touched. The prolongation stored with the body links both halves: it gives weighted
 * hex nodes for each input vertex, and the readers need only it and one value or position per
 * node. The readers return an empty result for a body without the embedded component.
 */
#include "embedded/embedded_api.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Geometry>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/logger.hpp"
#include "embedded/surface_prolongation.hpp"
#include "embedded/surface_weld.hpp"
#include "fem/solid_api.hpp"
#include "fem/solid_components.hpp"
#include "geometry/surface_winding.hpp"
#include "geometry/mesh_topology.hpp"

namespace quoril::embedded {

// An empty std::function tests false, so a grid without a sizing field takes the uniform path,
// where max_level is not read. With base_voxel_size 0.1, a field value of 0.025 asks for level
// log2(4) = 2, if max_level allows it.
VoxelMesh voxelize_for_grid(const Eigen::Ref<const VertexMatrix>& V, const Eigen::Ref<const TriangleMatrix>& F,
                            const VoxelGridConfig& grid) {
    if (grid.sizing_field)
        return adaptive_voxelize_trimesh(V, F, sizing_to_level(grid.sizing_field, grid.base_voxel_size, grid.max_level),
                                         grid.max_level, grid.base_voxel_size);
    return voxelize_trimesh(V, F, grid.base_voxel_size);
}

// Each triangle spans a tetrahedron with the origin, and the signed parts outside a closed surface
// cancel. For the tetrahedron on the origin and the three unit points, the slanted face gives 1/6
// and the three faces through the origin give 0. On an open surface the result depends on where
// the origin lies. No triangles give 0.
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
    // Written as a negated comparison so that NaN fails too; infinity passes it and is caught by
    // the next check.
    if (!(grid.base_voxel_size > 0.0))
        throw std::invalid_argument("embedded::add_embedded_solid: grid.base_voxel_size must be > 0");
    if (!std::isfinite(grid.base_voxel_size))
        throw std::invalid_argument("embedded::add_embedded_solid: grid.base_voxel_size must be finite");
    // An enum can hold a value outside its enumerators, and this must be refused here: the choice
    // of kind below, and the switch in add_embedded_solid, treat whatever is neither Linear nor
    // Quadratic as serendipity.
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
// nothing definite and an inward-wound one turns every normal round. A
// triangle soup (each triangle with vertices of its own, as mesh readers give
// them) is judged as the surface it describes, welded by position. Each
// closed surface is judged by itself: one wound inward may only bound a
// cavity, inside an outward-wound surface (the others wind around it at least
// once there); elsewhere its normals point into the solid, and a total signed
// volume would hide it behind a larger outward one. A surface counts as
// inward when its signed volume is negative beyond rounding (a flat one adds
// nothing either way); the winding number is read at the centroid of its
// first triangle, summed over the surfaces whose boxes hold that point.
void require_closed_outward(const Eigen::Ref<const VertexMatrix>& V, const Eigen::Ref<const TriangleMatrix>& F) {
    // Welding comes first because in a triangle soup no two triangles share a vertex index, so
    // each edge would look unpaired.
    const WeldedSurface welded = weld_surface(V, F);
    // W still indexes rows of V, but its rows need not line up with those of F; welded.source
    // leads back to the input triangle.
    const TriangleMatrix& W = welded.F;
    const char* soup = welded.changed ? " (vertices welded by position, repeated triangles dropped)" : "";
    if (const std::optional<UnpairedEdge> edge = first_unpaired_edge(W)) {
        const auto [a, b, uses, forward] = *edge;
        std::string how;
        // Two triangles with forward 2 or 0 read "both running along it in the same direction";
        // three with forward 1 read as 1 one way and 2 the other. A single use is an open border
        // and adds no such text.
        if (uses >= 2 && (forward == 0 || forward == uses))
            how = fmt::format(", {} running along it in the same direction", uses == 2 ? "both" : "all");
        else if (uses >= 2)
            how = fmt::format(", {} running from {} to {} and {} from {} to {}", forward, a, b, uses - forward, b, a);
        throw std::invalid_argument(fmt::format(
            "embedded::add_embedded_solid: edge ({}, {}) is used by {} triangle{}{}{}; the surface must be closed and "
            "consistently wound, sharing every edge between exactly two triangles running along it in opposite "
            "directions",
            a, b, uses, uses == 1 ? "" : "s", how, soup));
    }
    std::vector<std::int32_t> label;
    const std::int32_t count = label_closed_surfaces(W, label);
    // Clamped before the cast, since a negative count would become a huge unsigned size.
    const auto K = static_cast<std::size_t>(std::max(count, 0));
    // volume sums the signed tetrahedra of a surface and scale their absolute values, which gives
    // the yardstick for rounding error further down.
    std::vector<double> volume(K, 0.0), scale(K, 0.0);
    std::vector<Eigen::Index> first(K, -1);
    // Boxes start inverted, so the first vertex sets both corners.
    std::vector<Eigen::Vector3d> lo(K, Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity()));
    std::vector<Eigen::Vector3d> hi(K, Eigen::Vector3d::Constant(-std::numeric_limits<double>::infinity()));
    const auto vertex = [&](Eigen::Index t, int k) -> Eigen::Vector3d { return V.row(W(t, k)).transpose(); };
    for (Eigen::Index t = 0; t < W.rows(); ++t) {
        const std::int32_t k = label[static_cast<std::size_t>(t)];
        if (k < 0) continue;
        const auto ks = static_cast<std::size_t>(k);
        // Must be set before the reference point is read from it on the next statement.
        if (first[ks] < 0) first[ks] = t;
        // About the surface's own first vertex, so far-off surfaces keep their digits.
        const Eigen::Vector3d o = vertex(first[ks], 0);
        const double d = (vertex(t, 0) - o).dot((vertex(t, 1) - o).cross(vertex(t, 2) - o)) / 6.0;
        volume[ks] += d;
        scale[ks] += std::abs(d);
        for (int c = 0; c < 3; ++c) {
            lo[ks] = lo[ks].cwiseMin(vertex(t, c));
            hi[ks] = hi[ks].cwiseMax(vertex(t, c));
        }
    }
    // Triangles grouped by surface, so a winding sum walks only the surfaces whose boxes pass the
    // test.
    std::vector<std::vector<Eigen::Index>> members(K);
    for (Eigen::Index t = 0; t < W.rows(); ++t)
        if (const std::int32_t k = label[static_cast<std::size_t>(t)]; k >= 0)
            members[static_cast<std::size_t>(k)].push_back(t);
    for (std::size_t k = 0; k < K; ++k) {
        // If contributions of +1 and -1 leave -1e-16, scale is 2 and the limit -2e-9, so the
        // surface passes as flat. An inward unit cube gives -1 against a limit near -1e-9 and goes
        // on to the cavity test. A scale of 0 passes as well, since 0 < 0 is false.
        if (!(volume[k] < -1e-9 * scale[k])) continue;
        const Eigen::Index t0 = first[k];
        const Eigen::Vector3d p = (vertex(t0, 0) + vertex(t0, 1) + vertex(t0, 2)) / 3.0;
        double sum = 0.0;
        for (std::size_t l = 0; l < K; ++l) {
            // A closed surface has winding number 0 around a point outside its box, so skipping it
            // leaves the sum unchanged. The surface itself is left out because the point lies on
            // it.
            if (l == k || (p.array() < lo[l].array()).any() || (p.array() > hi[l].array()).any()) continue;
            for (const Eigen::Index t : members[l])
                sum += signed_solid_angle(p, vertex(t, 0), vertex(t, 1), vertex(t, 2));
        }
        // Dividing by the full solid angle gives the winding number, near a whole number, so 0.5
        // separates 0 from 1 despite rounding. A cavity in a solid reads 1 and is accepted. An
        // inward-wound island inside that cavity reads 1 - 1 = 0 and is refused.
        if (sum / (4.0 * std::numbers::pi) >= 0.5) continue;
        const Eigen::Index source = welded.source[static_cast<std::size_t>(t0)];
        // With a single surface the sum is 0, so being wound inward is enough to land here, and no
        // triangle needs naming.
        if (K == 1)
            throw std::invalid_argument(fmt::format(
                "embedded::add_embedded_solid: the surface encloses {:g} m^3 with its normals pointing in (negative "
                "signed volume): its triangles wind inward; reverse each triangle's vertex order",
                -volume[k]));
        throw std::invalid_argument(fmt::format(
            "embedded::add_embedded_solid: the closed surface through triangle {} is wound inward (it encloses {:.6g} "
            "m^3 with its normals pointing in) but lies inside no outward-wound surface of the body; an inward-wound "
            "surface can only bound a cavity inside the solid, so reverse its triangles' vertex order if it is a "
            "solid of its own",
            source, -volume[k]));
    }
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
    // Runs after voxelization, so a surface that yields no cells is reported as such first, but
    // still before the world changes.
    require_closed_outward(V, F);

    HexMesh hex;
    // Copied, not moved: the prolongation builders below still read the mesh.
    hex.vertices = mesh.nodes;
    hex.hexes = mesh.hexes;
    Registry& reg = world.registry;
    check_structure_open(world, "embedded::add_embedded_solid");
    // Taken before the body is created, so that the catch block can put it back.
    const std::uint64_t stamp = structure_stamp(reg);
    const Entity body = fem::add_hex_solid(world, hex, material, density, order, true, friction_mu);
    try {
        const RowMatX3d V0 = V;
        auto prolongation = std::make_shared<SurfaceProlongation>();
        switch (order) {
            // For the linear order the voxel mesh's own nodes serve as body nodes, hanging ones
            // included, so the mesh alone is enough. The quadratic orders also read the created
            // body.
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
        // The mesh is moved from here on, so this must follow the switch above.
        auto shared_mesh = std::make_shared<VoxelMesh>(std::move(mesh));
        EmbeddedSurface surface;
        surface.V0 = V0;
        surface.F = F;
        surface.prolongation = std::move(prolongation);
        surface.voxel_size = shared_mesh->voxel_size;
        // The aliasing constructor points at the cell index inside the mesh while sharing
        // ownership of the whole mesh, so the index cannot dangle. It has to run before
        // shared_mesh is moved away below.
        surface.coord_to_elem = std::shared_ptr<const VoxelCellIndex>(shared_mesh, &shared_mesh->cell_index);
        surface.voxel_mesh = std::move(shared_mesh);
        surface.order = order;
        reg.emplace<EmbeddedSurface>(body, std::move(surface));
        reg.emplace<EmbeddedBodyTag>(body);
    } catch (...) {
        // The stamp is restored after the destroy, so changes made to it by creation or removal
        // are both overwritten; the original exception then continues to the caller.
        reg.destroy(body);
        reg.ctx().insert_or_assign(StructureStamp{stamp});
        throw;
    }
    return body;
}

// The template's body is visible only here, and the header declares these instantiations extern. A
// new material needs a line in both lists, or its callers fail to link.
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
    // Entries may name any node below hex_node_count, so a shorter position array would be read
    // past its end. Extra rows are accepted.
    if (pos->value.rows() < s->prolongation->hex_node_count) return RowMatX3d(0, 3);
    return apply_surface_prolongation(*s->prolongation, pos->value);
}

// Needs only the component, not a prolongation or positions, and returns a copy the caller may
// change.
RowMatX3i surface_triangles(const World& world, Entity body) {
    const EmbeddedSurface* s = world.registry.try_get<EmbeddedSurface>(body);
    if (!s) return RowMatX3i(0, 3);
    return s->F;
}

Eigen::VectorXd prolong_nodal_field(const World& world, Entity body, const Eigen::Ref<const Eigen::VectorXd>& nodal) {
    const EmbeddedSurface* s = world.registry.try_get<EmbeddedSurface>(body);
    if (!s || !s->prolongation) return Eigen::VectorXd(0);
    const SurfaceProlongation& p = *s->prolongation;
    // Stricter than read_embedded_surface: a longer field is refused too.
    if (nodal.size() != p.hex_node_count)
        throw std::invalid_argument("embedded::prolong_nodal_field: nodal field length (" +
                                    std::to_string(nodal.size()) + ") must equal the hex-node count (" +
                                    std::to_string(p.hex_node_count) + ")");
    const std::int64_t n = p.point_count();
    Eigen::VectorXd out = Eigen::VectorXd::Zero(n);
    // A count below 1 becomes 0 before the unsigned cast, matching point_count(), which then
    // returns 0 as well.
    const std::size_t k = static_cast<std::size_t>(p.nodes_per_point < 1 ? 0 : p.nodes_per_point);
    for (std::int64_t i = 0; i < n; ++i)
        for (std::size_t r = 0; r < k; ++r) {
            // Entries lie point by point: with k = 8, entry r = 2 of point 2 is at index 18. Nodal
            // values 4 and 8 with weights 0.25 and 0.75 add up to 7.
            const WeightedNode& w = p.entries[static_cast<std::size_t>(i) * k + r];
            out[i] += nodal[w.node] * w.weight;
        }
    return out;
}

}  // namespace quoril::embedded
