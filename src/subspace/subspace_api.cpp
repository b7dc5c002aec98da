#include "subspace/subspace_api.hpp"

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "fem/solid_api.hpp"

namespace quoril::subspace {

namespace {

template <class Mesh, class Material, class FemAdder>
Entity add_body(World& world, const Mesh& mesh, const Material& material, double density, Basis basis,
                bool project_positive_definite, double friction_mu, const char* scope, FemAdder fem_adder) {
    validate_basis_record(scope, basis);
    // An empty mesh is left to the FEM adder, which names it as such.
    if (mesh.vertices.rows() > 0 && mesh.vertices.rows() != basis.num_nodes)
        throw std::invalid_argument(std::string(scope) + ": basis num_nodes (" + std::to_string(basis.num_nodes) +
                                    ") does not match world body num_nodes (" +
                                    std::to_string(mesh.vertices.rows()) + ")");
    const std::int32_t r = basis.reduced_size();
    check_structure_open(world, scope);
    // Everything that can fail on bad input is checked before this call.
    const Entity e = fem_adder(world, mesh, material, density, ElementOrder::Linear, true, friction_mu);
    try {
        emplace_subspace_owned(world, e);
        emplace_reduced_state(world, e, ReducedState{Eigen::VectorXd::Zero(r > 0 ? r : 0)});
        emplace_subspace_body(world, e, SubspaceBody{std::move(basis), project_positive_definite});
    } catch (...) {
        world.registry.destroy(e);
        throw;
    }
    return e;
}

}  // namespace

void validate_basis_record(const char* scope, const Basis& b) {
    const std::int64_t rows = 3 * static_cast<std::int64_t>(b.num_nodes);
    const std::int64_t r = static_cast<std::int64_t>(b.r_modal) + 12 * static_cast<std::int64_t>(b.num_handles);
    const std::int64_t cols = r > 0 ? r : 0;
    if (r < 1)
        throw std::invalid_argument(std::string(scope) + ": basis has reduced size r_modal + 12 * num_handles = " +
                                    std::to_string(r) + "; a basis must have at least one column");
    if (b.num_nodes < 0 || b.x0.size() != rows)
        throw std::invalid_argument(std::string(scope) + ": basis x0 has " + std::to_string(b.x0.size()) +
                                    " entries, but 3 * num_nodes = " + std::to_string(rows));
    if (b.B.rows() != rows || b.B.cols() != cols)
        throw std::invalid_argument(std::string(scope) + ": basis B is " + std::to_string(b.B.rows()) + " x " +
                                    std::to_string(b.B.cols()) + ", but its num_nodes and r_modal + 12 * num_handles "
                                    "call for " + std::to_string(rows) + " x " + std::to_string(cols));
    for (Eigen::Index i = 0; i < b.x0.size(); ++i)
        if (!std::isfinite(b.x0[i]))
            throw std::invalid_argument(std::string(scope) + ": basis x0 has a non-finite entry at " +
                                        std::to_string(i));
    for (Eigen::Index j = 0; j < b.B.cols(); ++j)
        for (Eigen::Index i = 0; i < b.B.rows(); ++i)
            if (!std::isfinite(b.B(i, j)))
                throw std::invalid_argument(std::string(scope) + ": basis B has a non-finite entry at (" +
                                            std::to_string(i) + ", " + std::to_string(j) + ")");
    // A B that moves no node, or whose reduced mass B^T M B overflows, leaves
    // every step's system singular or not finite.
    if (b.B.size() > 0 && b.B.isZero(0.0))
        throw std::invalid_argument(std::string(scope) + ": basis B is all zeros, so the body could not move");
    for (Eigen::Index j = 0; j < b.B.cols(); ++j)
        if (!std::isfinite(b.B.col(j).squaredNorm()))
            throw std::invalid_argument(std::string(scope) + ": basis B column " + std::to_string(j) +
                                        " is too large (its squared norm overflows)");
}

template <class Material>
Entity add_hex_body(World& world, const HexMesh& rest_mesh, const Material& material, double density, Basis basis,
                    bool project_positive_definite, double friction_mu) {
    return add_body(world, rest_mesh, material, density, std::move(basis), project_positive_definite, friction_mu,
                    "subspace::add_hex_body", &fem::add_hex_solid<Material>);
}

template <class Material>
Entity add_tet_body(World& world, const TetMesh& rest_mesh, const Material& material, double density, Basis basis,
                    bool project_positive_definite, double friction_mu) {
    return add_body(world, rest_mesh, material, density, std::move(basis), project_positive_definite, friction_mu,
                    "subspace::add_tet_body", &fem::add_tet_solid<Material>);
}

#define QUORIL_SUBSPACE_DEFINE_ADD_BODY(MaterialClass)                                                  \
    template Entity add_hex_body<MaterialClass>(World&, const HexMesh&, const MaterialClass&, double, \
                                                Basis, bool, double);                                 \
    template Entity add_tet_body<MaterialClass>(World&, const TetMesh&, const MaterialClass&, double, \
                                                Basis, bool, double);
QUORIL_SUBSPACE_DEFINE_ADD_BODY(StableNeoHookean)
QUORIL_SUBSPACE_DEFINE_ADD_BODY(Corotational)
QUORIL_SUBSPACE_DEFINE_ADD_BODY(StableFung)
QUORIL_SUBSPACE_DEFINE_ADD_BODY(NeohookeanBW)
QUORIL_SUBSPACE_DEFINE_ADD_BODY(ARAP)
QUORIL_SUBSPACE_DEFINE_ADD_BODY(QuadraticVolume)
#undef QUORIL_SUBSPACE_DEFINE_ADD_BODY

std::int32_t num_bodies(const World& world) {
    const Storage<SubspaceBody>* s = world.registry.find_storage<SubspaceBody>();
    return s ? static_cast<std::int32_t>(s->size()) : 0;
}

const ReducedState& read_state(const World& world, Entity body) {
    return component_or_throw<ReducedState>(world.registry, body);
}

const Positions& deformed_positions(const World& world, Entity body) {
    return component_or_throw<Positions>(world.registry, body);
}

void emplace_subspace_owned(World& world, Entity e) { world.registry.emplace<SubspaceOwned>(e); }

void emplace_reduced_state(World& world, Entity e, ReducedState state) {
    world.registry.emplace<ReducedState>(e, std::move(state));
}

void emplace_subspace_body(World& world, Entity e, SubspaceBody body) {
    world.registry.emplace<SubspaceBody>(e, std::move(body));
}

}  // namespace quoril::subspace
