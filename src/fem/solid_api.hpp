#pragma once
// The world side of FEM solids: creating hex and tet bodies, shaping their
// initial state, pinning faces, and reading positions, meshes and surfaces back.
//
// Bodies are read once, when the world's simulator is built at the first
// step; from then on every step overwrites Positions and Velocities.

#include <cstdint>

#include <Eigen/Core>

#include "core/entity.hpp"
#include "core/material_model.hpp"
#include "core/world.hpp"
#include "geometry/mesh.hpp"

namespace quoril::fem {

// Creates a solid from a linear mesh, promoted to quadratic elements when
// order asks for it. Every argument is validated before anything is created;
// on failure (std::invalid_argument) the world is unchanged.
template <class Material>
Entity add_hex_solid(World& world, const HexMesh& mesh, const Material& material, double density,
                     ElementOrder order = ElementOrder::Linear, bool consistent_mass = true,
                     double friction_mu = 0.0);
template <class Material>
Entity add_tet_solid(World& world, const TetMesh& mesh, const Material& material, double density,
                     ElementOrder order = ElementOrder::Linear, bool consistent_mass = true,
                     double friction_mu = 0.0);

#define QUORIL_FEM_DECLARE_ADD_SOLID(MaterialClass)                                                              \
    extern template Entity add_hex_solid<MaterialClass>(World&, const HexMesh&, const MaterialClass&, double,     \
                                                        ElementOrder, bool, double);                             \
    extern template Entity add_tet_solid<MaterialClass>(World&, const TetMesh&, const MaterialClass&, double,     \
                                                        ElementOrder, bool, double);
QUORIL_FEM_DECLARE_ADD_SOLID(StableNeoHookean)
QUORIL_FEM_DECLARE_ADD_SOLID(Corotational)
QUORIL_FEM_DECLARE_ADD_SOLID(StableFung)
QUORIL_FEM_DECLARE_ADD_SOLID(NeohookeanBW)
QUORIL_FEM_DECLARE_ADD_SOLID(ARAP)
QUORIL_FEM_DECLARE_ADD_SOLID(QuadraticVolume)
#undef QUORIL_FEM_DECLARE_ADD_SOLID

// Every row p of Positions becomes A p + t; RestPositions stay. Refused when
// the result is not finite or squarable, or rounding flattens an element, and
// (std::runtime_error) once a step has returned.
void apply_affine_transform(World& world, Entity body, const Eigen::Matrix3d& A, const Eigen::Vector3d& t);

// A copy of Positions.
RowMatX3d read_positions(const World& world, Entity body);

// Copies v over Velocities; v must have Velocities' row count, be finite and
// squarable, give a kinetic energy 0.5 v^T M v below a quarter of the largest
// double, and not carry the body in one step to where rounding its positions
// x + dt v crushes an element; refused (std::runtime_error) once a step has
// returned.
void set_velocity(World& world, Entity body, const RowMatX3d& v);

// Current positions and linear connectivity; empty when the body has no
// HexElements (TetElements) or no Positions.
HexMesh read_mesh(const World& world, Entity body);
TetMesh read_tet_mesh(const World& world, Entity body);

// Pins every node whose rest coordinate along axis lies strictly within tol
// of coord, merged into the sorted PinnedNode list; advances the structure
// stamp.
void pin_face(World& world, Entity body, std::int32_t axis, double coord, double tol = 1e-6);

// Boundary triangles in the body's own node numbering (flat sub-triangles for
// quadratic bodies).
RowMatX3i read_surface_triangles(const World& world, Entity body);

}  // namespace quoril::fem
