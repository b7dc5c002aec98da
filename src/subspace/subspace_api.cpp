#include "subspace/subspace_api.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/QR>

#include "core/escaped_bytes.hpp"
#include "fem/solid_api.hpp"
#include "mpm/mpm_api.hpp"
#include "subspace/subspace_module.hpp"

namespace quoril::subspace {

namespace {

// The nodes some element uses: only they carry mass, so only their rows of B
// reach the reduced mass B^T M B. Indices out of range are left to the FEM
// adder, which refuses the mesh.
template <class Elements>
std::vector<char> element_nodes(std::int32_t num_nodes, const Elements& elements) {
    std::vector<char> used(static_cast<std::size_t>(num_nodes > 0 ? num_nodes : 0), 0);
    for (Eigen::Index e = 0; e < elements.rows(); ++e)
        for (Eigen::Index k = 0; k < elements.cols(); ++k) {
            const auto v = elements(e, k);
            if (v >= 0 && v < num_nodes) used[static_cast<std::size_t>(v)] = 1;
        }
    return used;
}

template <class Elements>
void check_basis_rank(const char* scope, const Basis& b, const Elements& elements) {
    const std::vector<char> used = element_nodes(b.num_nodes, elements);
    std::vector<Eigen::Index> rows;
    rows.reserve(3 * used.size());
    for (std::size_t j = 0; j < used.size(); ++j)
        if (used[j])
            for (Eigen::Index c = 0; c < 3; ++c) rows.push_back(3 * static_cast<Eigen::Index>(j) + c);
    const Eigen::Index m = static_cast<Eigen::Index>(rows.size());
    const Eigen::Index r = b.B.cols();
    if (m == 0) return;  // a mesh without elements is the FEM adder's to refuse

    // Columns scaled to unit length, so the test is independent of how B is
    // scaled; in column order, |R(j, j)| of the QR factors is the part of
    // column j that lies outside the span of the columns before it.
    Eigen::MatrixXd A(m, r);
    Eigen::VectorXd length(r);
    for (Eigen::Index j = 0; j < r; ++j) {
        for (Eigen::Index i = 0; i < m; ++i) A(i, j) = b.B(rows[static_cast<std::size_t>(i)], j);
        length[j] = A.col(j).stableNorm();
        if (length[j] > 0.0) A.col(j) /= length[j];
    }
    const Eigen::HouseholderQR<Eigen::MatrixXd> qr(A);
    const Eigen::MatrixXd& R = qr.matrixQR();

    // The reduced mass holds squared lengths: below this one they fall out of
    // the normal range of doubles and the factorisation has nothing to work on.
    const double smallest_length =
        std::sqrt(std::numeric_limits<double>::min() / std::numeric_limits<double>::epsilon());
    // A column whose own part is below this fraction of its length puts a
    // pivot of its square (1e-14) into the reduced mass: rounding noise.
    constexpr double min_independent_part = 1e-7;
    const std::string tail = "; a rank-deficient basis leaves the reduced mass B^T M B singular";
    for (Eigen::Index j = 0; j < r; ++j) {
        const std::string column = std::string(scope) + ": basis B column " + std::to_string(j);
        if (length[j] == 0.0)
            throw std::invalid_argument(column + " is zero on every node of the mesh's elements" + tail);
        if (length[j] < smallest_length)
            throw std::invalid_argument(column + " is too small (its squared norm underflows), so the reduced "
                                                 "mass B^T M B would be singular; scale the basis up");
        const double part = j < m ? std::abs(R(j, j)) : 0.0;
        if (!(part >= min_independent_part)) {
            char detail[96];
            std::snprintf(detail, sizeof detail, " (only %.3g of its length lies outside their span, below %g)",
                          part, min_independent_part);
            throw std::invalid_argument(column + " depends linearly on the columns before it" + detail + tail);
        }
    }
}

const auto& mesh_elements(const HexMesh& mesh) { return mesh.hexes; }
const auto& mesh_elements(const TetMesh& mesh) { return mesh.tets; }

template <class Mesh, class Material, class FemAdder>
Entity add_body(World& world, const Mesh& mesh, const Material& material, double density, Basis basis,
                bool project_positive_definite, double friction_mu, const char* scope, FemAdder fem_adder) {
    validate_basis_record(scope, basis);
    // An empty mesh is left to the FEM adder, which names it as such.
    if (mesh.vertices.rows() > 0 && mesh.vertices.rows() != basis.num_nodes)
        throw std::invalid_argument(std::string(scope) + ": basis num_nodes (" + std::to_string(basis.num_nodes) +
                                    ") does not match world body num_nodes (" +
                                    std::to_string(mesh.vertices.rows()) + ")");
    if (mesh.vertices.rows() > 0) check_basis_rank(scope, basis, mesh_elements(mesh));
    // Both would be refused when the simulator is built, where the body could
    // no longer be removed.
    if (declares_handles(basis)) check_handles_basis(basis.B, scope);
    if (takes_generic_path(basis)) {
        const std::vector<Entity> particles = mpm::particle_bodies_in_creation_order(world.registry);
        if (!particles.empty())
            throw std::invalid_argument(
                std::string(scope) + ": this basis (basis_kind \"" + escaped_bytes(basis.basis_kind) + "\", r_modal " +
                std::to_string(basis.r_modal) + ", num_handles " + std::to_string(basis.num_handles) +
                ") puts the body on the generic (reduced-block) path, which cannot share a world with MPM particles "
                "(the world already has " +
                entity_to_string(particles.front()) +
                "): the particle grid is resized before every step, which moves the reduced coordinates that the "
                "body's contact surface, lifts and boundary conditions address. Simulate them in separate worlds, or "
                "give the subspace body a handles basis (basis_kind \"handles\").");
    }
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
