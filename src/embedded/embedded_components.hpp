#pragma once
// The records of embedded solids: the voxel lattice window, the voxel mesh
// both voxelizers return, the weighted hex nodes that carry the input surface,
// and the components that make a FEM hex body an embedded solid.
//
// Lattices are anchored at the world origin; per-cell tables run x fastest,
// then y, then z.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "core/material_model.hpp"
#include "core/registry.hpp"
#include "geometry/mesh.hpp"

namespace quoril {

// A finite window of the lattice: its first cell's absolute index and its
// cell counts.
struct LatticeBox {
    std::array<std::int32_t, 3> origin{0, 0, 0};
    std::array<std::int32_t, 3> dims{0, 0, 0};
};

// Lattice cell -> hex index, -1 for a cell without hex.
struct VoxelCellIndex {
    std::array<std::int32_t, 3> origin{0, 0, 0};
    std::array<std::int32_t, 3> dims{0, 0, 0};
    std::vector<std::int32_t> cells;

    // The hex containing world point p for voxel size h, or -1 (also for a
    // non-finite point or one outside the window). A point within 1e-9 voxel
    // units of a lattice plane that floors into a cell without hex also
    // tries the cells below that plane and, last, across the nearest plane.
    std::int32_t find(const Eigen::Vector3d& p, double h) const;

    // The entry of the relative cell (x, y, z), or -1 outside the window.
    std::int32_t at(std::int64_t x, std::int64_t y, std::int64_t z) const;
};

// A node of an adaptive voxel mesh that follows its masters.
struct HangingNode {
    std::int32_t node = 0;
    std::vector<std::int32_t> masters;
    std::vector<double> weights;
};

struct VoxelMesh {
    RowMatX3d nodes;                  // N x 3 world positions
    RowMatX8i hexes;                  // M x 8, hex_q1 corner order
    VoxelCellIndex cell_index;        // finest cell -> hex
    double voxel_size = 0.0;          // edge of the cells of cell_index
    std::vector<std::int32_t> hex_levels;  // adaptive only: level per hex
    std::int32_t node_count = 0;      // regular nodes; hanging ones follow
    std::vector<HangingNode> hanging_nodes;  // adaptive only, by node id
};

struct WeightedNode {
    std::int32_t node = 0;
    double weight = 0.0;
};

// For every input vertex, nodes_per_point weighted body nodes.
struct SurfaceProlongation {
    std::vector<WeightedNode> entries;
    std::int32_t nodes_per_point = 8;
    std::int32_t hex_node_count = 0;

    std::int64_t point_count() const {
        return nodes_per_point < 1 ? 0 : static_cast<std::int64_t>(entries.size()) / nodes_per_point;
    }
};

// What makes a FEM hex body an embedded solid.
struct EmbeddedSurface {
    RowMatX3d V0;  // input vertices, rest space
    RowMatX3i F;   // input triangles
    std::shared_ptr<const SurfaceProlongation> prolongation;
    double voxel_size = 0.0;
    std::shared_ptr<const VoxelCellIndex> coord_to_elem;  // aliases voxel_mesh
    std::shared_ptr<VoxelMesh> voxel_mesh;
    ElementOrder order = ElementOrder::Linear;
};

// The weak pin of an embedded body: which input triangles it holds and its
// Nitsche penalty coefficient.
struct NitscheConfig {
    std::vector<std::int32_t> pin_faces;  // rows of the body's EmbeddedSurface F
    double gamma = 0.0;
};

// The pin's targets, one row per input vertex (world coordinates), and
// whether it was released.
struct NitschePin {
    RowMatX3d targets;
    bool detached = false;
};

// True when some embedded body's voxel mesh has hanging nodes.
inline bool has_adaptive_embedded_body(const Registry& registry) {
    const Storage<EmbeddedSurface>* s = registry.find_storage<EmbeddedSurface>();
    if (!s) return false;
    for (Entity e : *s) {
        const EmbeddedSurface& surface = *s->try_get(e);
        if (surface.voxel_mesh && !surface.voxel_mesh->hanging_nodes.empty()) return true;
    }
    return false;
}

}  // namespace quoril
