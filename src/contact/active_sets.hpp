#pragma once
// The rules that turn the narrowphase's stencils into the contact term's
// active sets: rest-state rules (offsets, activation distance of primitives
// that are already close at rest, friction), the current-distance test, and
// the barrier stencil sets the sub-terms read.

#include <cstdint>
#include <span>

#include "contact/barrier_stencils.hpp"
#include "contact/broadphase.hpp"
#include "contact/collision_mesh.hpp"
#include "contact/narrowphase.hpp"
#include "contact/stencil_set.hpp"

namespace quoril::contact {

// What the rest-state rules read of the contact term.
struct RestStateData {
    const CollisionMesh* mesh = nullptr;            // rest positions V, E, F
    std::span<const std::int32_t> vertex_surface;   // surface of each point
    std::span<const double> surface_offsets;        // per surface
    std::span<const double> surface_friction;       // per surface
    std::span<const std::int32_t> vertex_component; // component root of each point
    double dhat = 0.0;
};

// Squared rest distances by the rest-state rules: point to segment (a
// zero-length edge measures to its first end), segments by their closest
// features, point to the triangle's closest feature.
double rest_point_segment_distance(const Vec3& p, const Vec3& e0, const Vec3& e1);

// Sets offset_sum, dhat and friction_mu of every stencil and drops those of
// one connected component that touch at rest; survivors keep their order.
void update_active_sets(ActiveStencils& active, const RestStateData& data);

// Drops every stencil whose squared distance at positions (point-major, by
// its barrier's measure) is at or above (offset_sum + dhat)^2.
void drop_inactive_stencils(ActiveStencils& active, const CollisionMesh& mesh, const double* positions);

// One index row and one barrier record per stencil, in list order.
void write_barrier_sets(const ActiveStencils& active, const CollisionMesh& mesh, double kappa, double dhat,
                        StencilSet<BarrierParams>& vv, StencilSet<BarrierParams>& ev,
                        StencilSet<EdgeEdgeBarrierParams>& ee, StencilSet<BarrierParams>& fv);

}  // namespace quoril::contact
