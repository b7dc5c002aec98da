/*
 * Turns the interpolation weights of embedded bodies into the sparse rows, called lifts, that
 * carry points on simulation nodes. One path attaches to a body an operation that builds such rows
 * later for given rest points; the other welds a body's input triangles, collects their edges and
 * publishes the result with its lift. Both shift mesh-local node ids by the body's first node and
 * keep the block's DOF offset beside them. Both read BodyDofLocation, so node numbering and layout
 * must be settled before either runs.
 */
#include "embedded/embedded_point_prolongation.hpp"

#include <algorithm>
#include <memory>
#include <vector>
#include <set>
#include <stdexcept>
#include <utility>

#include "core/world.hpp"
#include "embedded/surface_prolongation.hpp"
#include "embedded/surface_weld.hpp"
#include "fem/point_prolongation.hpp"
#include "fem/solid_components.hpp"

namespace quoril::embedded {

namespace {

// Rows of k entries per point, node ids shifted by first_node.
Lift lift_from(const SurfaceProlongation& p, std::int32_t first_node, std::int32_t dof_offset) {
    // The lift is in compressed-row form: the entries of point i run from row_starts[i] up to
    // row_starts[i + 1]. With k = 8 and three points the starts are 0, 8, 16, 24.
    Lift lift;
    lift.dof_offset = dof_offset;
    const std::int32_t k = p.nodes_per_point;
    // No nodes per point means no rows, yet row_starts still holds its closing 0, so a reader of
    // start and end pairs sees a valid empty lift.
    if (k < 1) {
        lift.num_points = 0;
        lift.row_starts.assign(1, 0);
        return lift;
    }
    const std::int64_t n = p.point_count();
    lift.num_points = static_cast<std::int32_t>(n);
    lift.row_starts.resize(static_cast<std::size_t>(n) + 1);
    lift.entries.reserve(static_cast<std::size_t>(n) * static_cast<std::size_t>(k));
    for (std::int64_t i = 0; i < n; ++i) {
        lift.row_starts[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(lift.entries.size());
        for (std::int32_t r = 0; r < k; ++r) {
            const WeightedNode& w = p.entries[static_cast<std::size_t>(i * k + r)];
            LiftEntry e;
            // The stored id counts from the start of the block, not of the whole state: local node
            // 7 of a body whose first_node is 100 becomes 107, and dof_offset accounts for the
            // rest.
            e.node = first_node + w.node;
            e.weight = w.weight;
            lift.entries.push_back(e);
        }
    }
    lift.row_starts[static_cast<std::size_t>(n)] = static_cast<std::int32_t>(lift.entries.size());
    return lift;
}

}  // namespace

Lift embedded_point_lift(const EmbeddedPointLift& lift, const Eigen::Ref<const RowMatX3d>& points) {
    // The mesh pointer is dereferenced without a test, so the caller must supply one;
    // attach_embedded_point_prolongations skips bodies that lack it.
    const VoxelMesh& mesh = *lift.voxel_mesh;
    const SurfaceProlongation p =
        build_q1_prolongation(points, mesh, mesh.hexes, static_cast<std::int32_t>(mesh.nodes.rows()));
    return lift_from(p, lift.first_node, lift.dof_offset);
}

Lift EmbeddedPointLift::operator()(const Eigen::Ref<const RowMatX3d>& points) const {
    return embedded_point_lift(*this, points);
}

void attach_embedded_point_prolongations(Registry& registry, const StateLayout& layout) {
    Storage<EmbeddedSurface>* storage = registry.find_storage<EmbeddedSurface>();
    if (!storage) return;
    for (Entity e : *storage) {
        const EmbeddedSurface& s = *storage->try_get(e);
        if (!s.voxel_mesh || s.voxel_mesh->hexes.rows() == 0) continue;
        const BodyDofLocation* loc = registry.try_get<BodyDofLocation>(e);
        if (!loc) continue;
        PointProlongation pp;
        // The operation shares ownership of the mesh but holds first_node and the block offset as
        // plain numbers, so a changed layout needs a new attach.
        pp.build = EmbeddedPointLift{s.voxel_mesh, loc->first_node, layout.block_offset_at(loc->block)};
        registry.emplace_or_replace<PointProlongation>(e, std::move(pp));
    }
}

// A triangle soup's coincident vertices would touch each other at zero
// distance: contact sees the surface it describes, each welded point once
// (its prolongation row is the one of its first input vertex), each repeated
// triangle once.
void weld_contact_input(EmbeddedSurfaceInput& input) {
    const WeldedSurface welded = weld_surface(input.V0, input.F);
    // An unchanged surface keeps its arrays as they are, including vertices that no triangle uses;
    // the compaction below drops those.
    if (!welded.changed) return;
    const Eigen::Index n = input.V0.rows();
    // Maps an input vertex to its new index, -1 while unused. New indices follow first use: welded
    // triangles (0, 1, 2) and (2, 1, 5) give kept = {0, 1, 2, 5}, and the second triangle becomes
    // (2, 1, 3).
    std::vector<std::int32_t> compact(static_cast<std::size_t>(n), -1);
    std::vector<Eigen::Index> kept;
    for (Eigen::Index t = 0; t < welded.F.rows(); ++t)
        for (int k = 0; k < 3; ++k) {
            const std::int32_t v = welded.F(t, k);
            if (compact[static_cast<std::size_t>(v)] < 0) {
                compact[static_cast<std::size_t>(v)] = static_cast<std::int32_t>(kept.size());
                kept.push_back(v);
            }
        }
    RowMatX3d V(static_cast<Eigen::Index>(kept.size()), 3);
    for (std::size_t i = 0; i < kept.size(); ++i) V.row(static_cast<Eigen::Index>(i)) = input.V0.row(kept[i]);
    RowMatX3i F(welded.F.rows(), 3);
    for (Eigen::Index t = 0; t < welded.F.rows(); ++t)
        for (int k = 0; k < 3; ++k) F(t, k) = compact[static_cast<std::size_t>(welded.F(t, k))];
    // The prolongation is shared and const, so a reduced copy is built and only this input's
    // pointer is redirected. Its rows follow kept, the same order as V, so that row i still
    // carries vertex i.
    if (input.prolongation) {
        auto p = std::make_shared<SurfaceProlongation>();
        p->nodes_per_point = input.prolongation->nodes_per_point;
        p->hex_node_count = input.prolongation->hex_node_count;
        const auto per = static_cast<std::size_t>(std::max(p->nodes_per_point, 0));
        p->entries.reserve(kept.size() * per);
        for (const Eigen::Index v : kept)
            for (std::size_t r = 0; r < per; ++r)
                p->entries.push_back(input.prolongation->entries[static_cast<std::size_t>(v) * per + r]);
        input.prolongation = std::move(p);
    }
    input.V0 = std::move(V);
    input.F = std::move(F);
}

ContactSurface make_embedded_contact_surface(EmbeddedSurfaceInput input) {
    // Welding comes before the edges are gathered, because edges are told apart by vertex index: a
    // side shared by two unwelded triangles would otherwise appear twice.
    weld_contact_input(input);
    ContactSurface surface;
    std::set<std::pair<std::int32_t, std::int32_t>> edges;
    for (Eigen::Index t = 0; t < input.F.rows(); ++t) {
        const std::int32_t a = input.F(t, 0), b = input.F(t, 1), c = input.F(t, 2);
        // The smaller index goes first, so both directions of an edge give one key; two triangles
        // sharing a side yield five edges, not six. The ordered set also makes the row order of E
        // independent of triangle order.
        edges.insert({std::min(a, b), std::max(a, b)});
        edges.insert({std::min(b, c), std::max(b, c)});
        edges.insert({std::min(a, c), std::max(a, c)});
    }
    surface.mesh.E.resize(static_cast<Eigen::Index>(edges.size()), 2);
    Eigen::Index row = 0;
    for (const auto& [a, b] : edges) {
        surface.mesh.E(row, 0) = a;
        surface.mesh.E(row, 1) = b;
        ++row;
    }
    surface.mesh.F = input.F;
    surface.mesh.V = std::move(input.V0);
    if (input.prolongation) {
        surface.lift = lift_from(*input.prolongation, input.first_node, input.dof_offset);
    } else {
        surface.lift.dof_offset = input.dof_offset;
        surface.lift.row_starts.assign(1, 0);
    }
    return surface;
}

void publish_embedded_contact_surfaces(Registry& registry, const StateLayout& layout, SurfaceRegistry& surfaces) {
    Storage<EmbeddedSurface>* storage = registry.find_storage<EmbeddedSurface>();
    if (!storage) return;
    for (Entity e : *storage) {
        const EmbeddedSurface& s = *storage->try_get(e);
        // A missing prolongation or location stops publication here, whereas attaching point
        // prolongations just skips such a body.
        if (!s.prolongation)
            throw std::runtime_error(
                "EmbeddedModule: body has EmbeddedSurface but no prolongation; was add_embedded_solid used?");
        const BodyDofLocation* loc = registry.try_get<BodyDofLocation>(e);
        if (!loc)
            throw std::runtime_error("EmbeddedModule: embedded body " + entity_to_string(e) +
                                     " has no BodyDofLocation component (did the FEM module's initialize run?)");
        // V0 and F are copied into the input, so welding leaves the body's component with its
        // original vertices and triangles.
        ContactSurface surface = make_embedded_contact_surface(
            {s.V0, s.F, s.prolongation, loc->first_node, layout.block_offset_at(loc->block)});
        surface.parent_block_id = loc->block;
        surface.owner = e;
        surfaces.push_back(std::move(surface));
    }
}

}  // namespace quoril::embedded
