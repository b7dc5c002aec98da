#pragma once
// A body's boundary surface as its module publishes it for contact and loads:
// the mesh, the lift of its vertices (row i = vertex i) and a few stamps.

#include <cstdint>
#include <utility>

#include <Eigen/Core>

#include "core/entity.hpp"
#include "geometry/lift.hpp"
#include "geometry/surface_mesh.hpp"

namespace quoril {

struct ContactSurface {
    SurfaceMesh mesh;
    Lift lift;
    Eigen::VectorXd vertex_area;        // optional per-vertex rest area; empty = derive from faces/edges
    double contact_offset = 0.0;        // thickening for contact (m)
    std::int32_t parent_block_id = -1;  // BlockId of the parent state; -1 = unset
    bool affine = false;                // moves affinely with a 12-DOF body
    Entity owner = null_entity;

    ContactSurface() = default;
    ContactSurface(SurfaceMesh mesh_in, Lift lift_in) : mesh(std::move(mesh_in)), lift(std::move(lift_in)) {}

    // Its points follow DOFs: sparse entries, dense rows or a refresh callback.
    bool deformable() const { return !lift.entries.empty() || !lift.dense.empty() || static_cast<bool>(lift.refresh); }

    // The owner counts as null when its index bits are all ones.
    bool owner_is_null() const { return entity_index(owner) == entity_index_mask; }
};

}  // namespace quoril
