/*
 * Assembles full-space matrices and vectors for one linear hex or tet solid by extracting it from
 * the world anew for each public request. The muscle operator goes through element matrices and
 * triplets, while the elastic one reuses the solver's own energy terms and block assembler at the
 * rest positions. The rest operator adds the two. Muscle input is validated before its triplets
 * are made, and the assembled result is then checked for finite values, since valid gains can
 * still overflow. Failures are reported as exceptions.
 */
#include "subspace/subspace_precompute.hpp"

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/block_spmat_assembler.hpp"
#include "core/state_layout.hpp"
#include "fem/extraction.hpp"
#include "fem/solid_elastic_terms.hpp"
#include "subspace/subspace_muscles.hpp"

namespace quoril::subspace {

namespace {

std::string scope_of(const std::string& name) { return "subspace::precompute::" + name; }

SparseOperator from_triplets(std::int32_t n3, const std::vector<MuscleTriplet>& triplets) {
    std::vector<Eigen::Triplet<double, std::int32_t>> t;
    t.reserve(triplets.size());
    for (const MuscleTriplet& m : triplets) t.emplace_back(m.row, m.col, m.value);
    SparseOperator A(n3, n3);
    A.setFromTriplets(t.begin(), t.end());  // sums duplicates
    A.makeCompressed();
    return A;
}

// A finite gain can still overflow k w g g^T or a sum of them; an operator
// holding an infinity or a NaN is of no use to an eigensolver.
void require_finite_operator(const SparseOperator& A) {
    // Visits stored entries only, which is enough because absent ones are zero. The error names
    // the first bad entry in column order.
    for (Eigen::Index j = 0; j < A.outerSize(); ++j)
        for (SparseOperator::InnerIterator it(A, j); it; ++it)
            if (!std::isfinite(it.value()))
                throw std::invalid_argument(
                    "subspace::precompute muscle operator: the muscle stiffness overflows the operator (not finite "
                    "at row " + std::to_string(it.row()) + ", column " + std::to_string(it.col()) + ")");
}

}  // namespace

fem::SolidData fetch_single_fem_solid(const World& world, const std::string& name) {
    // Counted before the extraction so that an empty world names the operation too.
    const std::size_t count = fem::collect_fem_bodies(world.registry, {}).entities.size();
    if (count != 1)
        throw std::runtime_error(scope_of(name) + ": expected exactly one fem solid in world (got " +
                                 std::to_string(count) + ")");
    // The extracted list is checked as well, because front() and its group index are read next.
    fem::SolidData solid = fem::extract_solids(world);
    if (solid.bodies.size() != 1)
        throw std::runtime_error(scope_of(name) + ": expected exactly one fem solid in world (got " +
                                 std::to_string(solid.bodies.size()) + ")");
    const ElasticGroup& g = *solid.elastic_groups[static_cast<std::size_t>(solid.bodies.front().group)];
    if (g.kind != static_cast<std::int32_t>(SolidDiscretization::hex_q1) &&
        g.kind != static_cast<std::int32_t>(SolidDiscretization::tet_p1))
        throw std::runtime_error(scope_of(name) + ": body is neither hex nor tet");
    return solid;
}

std::vector<std::int32_t> fem_pinned_dofs(const World& world) {
    return fetch_single_fem_solid(world, "fem_pinned_dofs").pinned_dofs;
}

Eigen::VectorXd fem_mass_matrix(const World& world) {
    const fem::SolidData solid = fetch_single_fem_solid(world, "fem_mass_matrix");
    const Eigen::Index N = solid.node_count();
    Eigen::VectorXd m(3 * N);
    // One lumped mass serves all three axes of a node: the mass of node 2 fills entries 6, 7 and
    // 8.
    for (Eigen::Index n = 0; n < N; ++n) m.segment<3>(3 * n).setConstant(solid.lumped_mass[n]);
    return m;
}

// Works on one group at a time, so a per-element fibre field must match this group's element
// count; a uniform field fits any count. Both checks run before the first push, so a refused
// muscle leaves triplets unchanged. The gain comes from k, and muscle.stiffness is not read here.
void muscle_operator_elements(const ElasticGroup& group, const SubspaceMuscle& muscle,
                              std::vector<MuscleTriplet>& triplets, double k) {
    const std::vector<Eigen::Vector3d> directions =
        validate_fiber_field(muscle, group.element_count(), "subspace::precompute muscle operator");
    validate_muscle_gain(k, "subspace::precompute muscle operator");
    visit_elastic_group(group, [&](const auto& g) {
        using Record = typename std::decay_t<decltype(g)>::Record;
        constexpr int n = Record::nodes;
        Eigen::Matrix<double, n, n> K;
        const std::int32_t E = g.element_count();
        // Each element yields n * n node pairs on three axes: 48 triplets for a 4-node tet, 192
        // for an 8-node hex.
        triplets.reserve(triplets.size() + static_cast<std::size_t>(E) * 3 * n * n);
        for (std::int32_t e = 0; e < E; ++e) {
            // A single direction is shared by all elements; validation has already excluded an
            // empty list, so index 0 exists.
            const Eigen::Vector3d& d = directions.size() > 1 ? directions[static_cast<std::size_t>(e)] : directions[0];
            muscle_element_matrix(g.element_data[static_cast<std::size_t>(e)], d, k, K);
            const auto nodes = g.element(e);
            // The scalar K(a, b) is repeated on the diagonal of a 3 x 3 block, so axes never
            // couple. For global nodes 2 and 5 and axis c = 1 it lands at row 7, column 16.
            for (int a = 0; a < n; ++a)
                for (int b = 0; b < n; ++b)
                    for (int c = 0; c < 3; ++c)
                        triplets.push_back({3 * nodes[static_cast<std::size_t>(a)] + c,
                                            3 * nodes[static_cast<std::size_t>(b)] + c, K(a, b)});
        }
    });
}

SparseOperator assemble_muscle_operator(const World& world, const fem::SolidData& solid) {
    std::vector<MuscleTriplet> triplets;
    // The pool pointer is null when the registry has no storage for muscles; the triplet list then
    // stays empty and the result is a zero matrix of full size. The stiffness is included but the
    // actuation is not.
    if (const Storage<SubspaceMuscle>* pool = world.registry.find_storage<SubspaceMuscle>()) {
        for (Entity m : *pool) {
            const SubspaceMuscle& muscle = pool->get(m);
            for (const auto& group : solid.elastic_groups) muscle_operator_elements(*group, muscle, triplets, muscle.stiffness);
        }
    }
    SparseOperator A = from_triplets(3 * solid.node_count(), triplets);
    require_finite_operator(A);
    return A;
}

SparseOperator fem_muscle_stiffness_matrix(const World& world) {
    const fem::SolidData solid = fetch_single_fem_solid(world, "fem_muscle_stiffness_matrix");
    return assemble_muscle_operator(world, solid);
}

// Takes the Hessian of the elastic terms with displacement as the only state block, starting at
// DOF 0, so matrix indices equal node DOFs 3n + c.
SparseOperator fem_elastic_stiffness_matrix(const World& world) {
    const fem::SolidData solid = fetch_single_fem_solid(world, "fem_elastic_stiffness_matrix");
    const std::int32_t N = solid.node_count();
    StateLayout layout;
    layout.add_block(StateBlock{"fem_displacement", N, 3, BlockKind::Nodal, 1.0});
    std::vector<std::unique_ptr<EnergyTerm>> terms = fem::make_elastic_terms(true, solid, 0);
    // The rest configuration, whatever the body's current positions.
    Eigen::VectorXd x(3 * static_cast<Eigen::Index>(N));
    for (Eigen::Index n = 0; n < N; ++n) x.segment<3>(3 * n) = solid.rest_positions.row(n).transpose();
    // Every term is updated and begun at the rest positions before its estimate or Hessian is
    // requested, and the Hessian is taken at that same x.
    for (auto& t : terms) t->update(x);
    for (auto& t : terms) t->begin_solve(x);
    std::int64_t estimate = 0;
    for (const auto& t : terms) estimate += t->hessian_nnz_estimate();
    BlockSpMatAssembler assembler;
    assembler.analyze(layout);
    assembler.begin(estimate);
    for (auto& t : terms) t->hessian(x, assembler);
    // One flag per DOF, not per node, so a node can be pinned on some axes and free on others.
    std::vector<std::uint8_t> fixed(static_cast<std::size_t>(3 * static_cast<std::int64_t>(N)), 0);
    for (const std::int32_t d : solid.pinned_dofs) fixed[static_cast<std::size_t>(d)] = 1;
    assembler.finalize(fixed);
    SparseOperator K = assembler.matrix;
    K.makeCompressed();
    return K;
}

// Pins are applied to K alone. A pinned row of the sum is therefore the identity row plus any
// muscle entries, and a caller that needs pinned DOFs removed has to do so with the list from
// fem_pinned_dofs.
SparseOperator fem_rest_operator(const World& world) {
    const fem::SolidData solid = fetch_single_fem_solid(world, "fem_rest_operator");
    const SparseOperator A = assemble_muscle_operator(world, solid);
    const SparseOperator K = fem_elastic_stiffness_matrix(world);
    SparseOperator sum = K + A;
    sum.makeCompressed();
    // A was checked on its own, but K was not, and two finite entries can still overflow when
    // added.
    require_finite_operator(sum);
    return sum;
}

}  // namespace quoril::subspace
