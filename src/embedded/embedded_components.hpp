#pragma once
// The embedded body components the simulator factory tests.

#include <cstdint>
#include <memory>
#include <vector>

#include "core/registry.hpp"

namespace quoril {

// A node of an adaptive voxel mesh that follows its masters.
struct HangingNode {
    std::int32_t node = 0;
    std::vector<std::int32_t> masters;
    std::vector<double> weights;
};

struct VoxelMesh {
    std::vector<HangingNode> hanging_nodes;
};

struct EmbeddedSurface {
    std::shared_ptr<VoxelMesh> voxel_mesh;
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
