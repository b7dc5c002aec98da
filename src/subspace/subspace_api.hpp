#pragma once
// The world side of subspace bodies: creating them on top of a FEM solid of
// linear elements and reading their reduced state and deformed nodes back.

#include <cstdint>

#include "core/entity.hpp"
#include "core/material_model.hpp"
#include "core/world.hpp"
#include "fem/solid_components.hpp"
#include "geometry/mesh.hpp"
#include "subspace/basis.hpp"
#include "subspace/subspace_components.hpp"

namespace quoril::subspace {

// Creates a Q1 hex (P1 tet) solid with consistent mass, tags it as a subspace
// body and gives it the basis and z = 0. Refuses, with std::invalid_argument
// and the world unchanged, a basis record whose x0 or B disagrees with its own
// num_nodes and reduced size, holds a non-finite value or a B that is all zero
// or overflows, a basis whose num_nodes differs from the mesh's node count,
// a B that is rank-deficient on the nodes the elements use (a zero, too small
// or linearly dependent column, named by its index), a basis declared
// "handles" whose B is not in the group-major handle layout, a basis on the
// generic path in a world that holds MPM particles, and whatever the FEM
// adder refuses.
template <class Material>
Entity add_hex_body(World& world, const HexMesh& rest_mesh, const Material& material, double density, Basis basis,
                    bool project_positive_definite = true, double friction_mu = 0.0);
template <class Material>
Entity add_tet_body(World& world, const TetMesh& rest_mesh, const Material& material, double density, Basis basis,
                    bool project_positive_definite = true, double friction_mu = 0.0);

#define QUORIL_SUBSPACE_DECLARE_ADD_BODY(MaterialClass)                                                        \
    extern template Entity add_hex_body<MaterialClass>(World&, const HexMesh&, const MaterialClass&, double, \
                                                       Basis, bool, double);                                 \
    extern template Entity add_tet_body<MaterialClass>(World&, const TetMesh&, const MaterialClass&, double, \
                                                       Basis, bool, double);
QUORIL_SUBSPACE_DECLARE_ADD_BODY(StableNeoHookean)
QUORIL_SUBSPACE_DECLARE_ADD_BODY(Corotational)
QUORIL_SUBSPACE_DECLARE_ADD_BODY(StableFung)
QUORIL_SUBSPACE_DECLARE_ADD_BODY(NeohookeanBW)
QUORIL_SUBSPACE_DECLARE_ADD_BODY(ARAP)
QUORIL_SUBSPACE_DECLARE_ADD_BODY(QuadraticVolume)
#undef QUORIL_SUBSPACE_DECLARE_ADD_BODY

// Entities carrying a SubspaceBody.
std::int32_t num_bodies(const World& world);

// The body's components; the registry's missing-component error otherwise.
const ReducedState& read_state(const World& world, Entity body);
const Positions& deformed_positions(const World& world, Entity body);

void emplace_subspace_owned(World& world, Entity e);
void emplace_reduced_state(World& world, Entity e, ReducedState state);
void emplace_subspace_body(World& world, Entity e, SubspaceBody body);

// The adders' own check of a basis record (scope names the adder).
void validate_basis_record(const char* scope, const Basis& basis);

}  // namespace quoril::subspace
