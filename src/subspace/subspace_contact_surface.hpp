#pragma once
// The boundary surfaces of subspace bodies as contact surfaces: rest geometry
// from the body's own elements, vertices lifted through the basis.

#include <cstdint>
#include <vector>

#include "core/state_layout.hpp"
#include "core/surface_registry.hpp"
#include "geometry/boundary_surface.hpp"

namespace quoril {

struct SubspaceModuleData;

struct SubspaceSurfacePiece {
    std::int32_t body = 0;
    ExtractedSurface surface;
};

namespace subspace {

// The boundary of each listed body over its rest positions. A body that is
// not Q1 hex or P1 tet throws std::runtime_error.
std::vector<SubspaceSurfacePiece> make_subspace_contact_surface(const SubspaceModuleData& data,
                                                                const std::vector<std::int32_t>& bodies);

// One surface per handles-path body, in body order.
void publish_handles_contact_surfaces(const SubspaceModuleData& data, SurfaceRegistry& surfaces);
// One surface per generic-path body, group by group.
void publish_generic_contact_surfaces(const SubspaceModuleData& data, const StateLayout& layout,
                                      SurfaceRegistry& surfaces);

}  // namespace subspace
}  // namespace quoril
