#pragma once
// The world side of embedded solids: voxelizing a closed triangle surface
// into a hex FEM body that carries the surface, and reading the surface back.

#include <cstdint>

#include <Eigen/Core>

#include "core/entity.hpp"
#include "core/material_model.hpp"
#include "core/world.hpp"
#include "embedded/adaptive_voxelizer.hpp"
#include "embedded/embedded_components.hpp"
#include "embedded/voxelizer.hpp"

namespace quoril::embedded {

struct VoxelGridConfig {
    double base_voxel_size = 0.0;  // lattice edge; the coarsest edge of an adaptive grid
    SizingField sizing_field;      // empty: uniform grid
    std::int32_t max_level = 0;    // deepest level of an adaptive grid
};

// The adaptive voxelizer when the grid has a sizing field, else the uniform one.
VoxelMesh voxelize_for_grid(const Eigen::Ref<const VertexMatrix>& V, const Eigen::Ref<const TriangleMatrix>& F,
                            const VoxelGridConfig& grid);

// Voxelizes (V, F), creates a hex solid of the given order on the voxel mesh
// through fem::add_hex_solid and puts EmbeddedSurface and EmbeddedBodyTag on
// it. Every argument is checked before anything is created; a failure after
// the body exists destroys it again, so a failed call leaves the world as it
// was (entities, components, structure stamp). An adaptive grid refuses the
// quadratic orders. A surface of negative signed volume is logged.
template <class Material>
Entity add_embedded_solid(World& world, const Eigen::Ref<const VertexMatrix>& V,
                          const Eigen::Ref<const TriangleMatrix>& F, const VoxelGridConfig& grid,
                          const Material& material, double density, ElementOrder order = ElementOrder::Linear,
                          double friction_mu = 0.0);

#define QUORIL_EMBEDDED_DECLARE_ADD(MaterialClass)                                                         \
    extern template Entity add_embedded_solid<MaterialClass>(                                              \
        World&, const Eigen::Ref<const VertexMatrix>&, const Eigen::Ref<const TriangleMatrix>&,            \
        const VoxelGridConfig&, const MaterialClass&, double, ElementOrder, double);
QUORIL_EMBEDDED_DECLARE_ADD(StableNeoHookean)
QUORIL_EMBEDDED_DECLARE_ADD(Corotational)
QUORIL_EMBEDDED_DECLARE_ADD(StableFung)
QUORIL_EMBEDDED_DECLARE_ADD(NeohookeanBW)
QUORIL_EMBEDDED_DECLARE_ADD(ARAP)
QUORIL_EMBEDDED_DECLARE_ADD(QuadraticVolume)
#undef QUORIL_EMBEDDED_DECLARE_ADD

// The input surface at the body's current Positions; empty (0 x 3) for a
// body that is not embedded.
RowMatX3d read_embedded_surface(const World& world, Entity body);

// A copy of the input triangles; empty for a body that is not embedded.
RowMatX3i surface_triangles(const World& world, Entity body);

// One value per input vertex from a field of one value per body node;
// std::invalid_argument when its length is not the hex-node count; empty for
// a body that is not embedded.
Eigen::VectorXd prolong_nodal_field(const World& world, Entity body, const Eigen::Ref<const Eigen::VectorXd>& nodal);

// Sum over triangles of v0 . (v1 x v2) / 6: positive for outward winding.
double signed_volume(const Eigen::Ref<const VertexMatrix>& V, const Eigen::Ref<const TriangleMatrix>& F);

}  // namespace quoril::embedded
