// The offline precompute: shapes of a one-hex world, refusals naming their
// operation, pinned identity rows, rest-state stiffness, the muscle operator
// and the rest operator as their sum.

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/parent_body.hpp"
#include "fem/solid_api.hpp"
#include "subspace/subspace_muscles.hpp"
#include "subspace/subspace_precompute.hpp"
#include "subspace/subspace_test_support.hpp"

namespace quoril::test {
namespace {

// Supplies the solids for all the tests here with one material and a density of 1000, so the tests
// differ in mesh, element order, pins and muscles.
Entity add_hex(World& w, const HexMesh& mesh, ElementOrder order = ElementOrder::Linear) {
    return fem::add_hex_solid(w, mesh, snh(), 1000.0, order, false, 0.0);
}

// A linear hex has 8 nodes with 3 DOFs each, so each vector and operator must have size 24, pinned
// or not and with or without muscles.
TEST(SubspacePrecompute, OneHexWorldShapes) {
    World world = make_bare_world();
    add_hex(world, unit_cube_hex());
    EXPECT_TRUE(subspace::fem_pinned_dofs(world).empty());
    const Eigen::VectorXd m = subspace::fem_mass_matrix(world);
    // The size is asserted rather than expected because the loop reads up to index 3 * 7 + 2 = 23
    // and would run past a shorter vector.
    ASSERT_EQ(m.size(), 24);
    for (int n = 0; n < 8; ++n) {
        // Lumped mass: density 1000 times a volume of 1, split evenly over 8 nodes, gives 125.
        EXPECT_NEAR(m[3 * n], 125.0, 1e-12);
        EXPECT_EQ(m[3 * n + 1], m[3 * n]);
        EXPECT_EQ(m[3 * n + 2], m[3 * n]);
    }
    const subspace::SparseOperator K = subspace::fem_elastic_stiffness_matrix(world);
    const subspace::SparseOperator A = subspace::fem_muscle_stiffness_matrix(world);
    const subspace::SparseOperator R = subspace::fem_rest_operator(world);
    // Looping over pointers avoids copying the three sparse matrices into the initializer list.
    for (const auto* M : {&K, &A, &R}) {
        EXPECT_EQ(M->rows(), 24);
        EXPECT_EQ(M->cols(), 24);
        EXPECT_TRUE(M->isCompressed());
    }
    // Without a muscle the operator keeps its full size but stores no entry. The rest operator
    // must then equal K to the last bit, hence the zero tolerance on the next check.
    EXPECT_EQ(A.nonZeros(), 0);
    EXPECT_EQ((Eigen::MatrixXd(R) - Eigen::MatrixXd(K)).cwiseAbs().maxCoeff(), 0.0);
    const Eigen::MatrixXd Kd(K);
    // Symmetry is judged relative to the largest entry, since the size of K follows the material's
    // stiffness.
    EXPECT_LT((Kd - Kd.transpose()).cwiseAbs().maxCoeff(), 1e-12 * Kd.cwiseAbs().maxCoeff());
}

TEST(SubspacePrecompute, RefusalsNameTheirOperation) {
    // The lambdas drop the results, which lets functions with different return types share one
    // signature in the table.
    const std::vector<std::pair<std::string, std::function<void(const World&)>>> ops = {
        {"fem_pinned_dofs", [](const World& w) { subspace::fem_pinned_dofs(w); }},
        {"fem_mass_matrix", [](const World& w) { subspace::fem_mass_matrix(w); }},
        {"fem_muscle_stiffness_matrix", [](const World& w) { subspace::fem_muscle_stiffness_matrix(w); }},
        {"fem_elastic_stiffness_matrix", [](const World& w) { subspace::fem_elastic_stiffness_matrix(w); }},
        {"fem_rest_operator", [](const World& w) { subspace::fem_rest_operator(w); }},
    };
    World empty = make_bare_world();
    World two = make_bare_world();
    add_hex(two, unit_cube_hex());
    add_hex(two, unit_cube_hex());
    // One solid passes the count check, so this world reaches the later refusal about the kind of
    // body.
    World quadratic = make_bare_world();
    add_hex(quadratic, unit_cube_hex(), ElementOrder::Quadratic);
    for (const auto& [name, op] : ops) {
        const std::string p = "subspace::precompute::" + name;
        expect_throw_message<std::runtime_error>([&] { op(empty); },
                                                 p + ": expected exactly one fem solid in world (got 0)");
        expect_throw_message<std::runtime_error>([&] { op(two); },
                                                 p + ": expected exactly one fem solid in world (got 2)");
        expect_throw_message<std::runtime_error>([&] { op(quadratic); }, p + ": body is neither hex nor tet");
    }
}

TEST(SubspacePrecompute, PinsAreIdentityRowsAndMusclesSumIntoTheRestOperator) {
    World world = make_bare_world();
    const HexMesh mesh = two_hexes();
    const Entity body = add_hex(world, mesh);
    // Pins the nodes with x = 0; the expected list below picks the same nodes from the mesh.
    fem::pin_face(world, body, 0, 0.0, 1e-9);
    SubspaceMuscle muscle;
    // Two elements, so this is one direction per hex. (1, 1, 0) is deliberately not of unit
    // length: the energy check at the end holds only if directions are normalized.
    muscle.directions = {Eigen::Vector3d(1, 1, 0), Eigen::Vector3d(0, 0, 1)};
    muscle.stiffness = 7.0;
    const Entity m = subspace::add_muscle(world, body, muscle);
    subspace::set_actuation(world, m, 0.3);  // plays no part
    const std::vector<std::int32_t> pinned = subspace::fem_pinned_dofs(world);
    std::vector<std::int32_t> expected;
    // DOFs are numbered 3 * node + axis, and nodes are visited in ascending order, so the
    // comparison also fixes the order of the returned list.
    for (Eigen::Index n = 0; n < mesh.vertices.rows(); ++n)
        if (mesh.vertices(n, 0) == 0.0)
            for (int c = 0; c < 3; ++c) expected.push_back(static_cast<std::int32_t>(3 * n + c));
    EXPECT_EQ(pinned, expected);
    // Dense copies make entries that are not stored readable as zeros.
    const Eigen::MatrixXd K(subspace::fem_elastic_stiffness_matrix(world));
    const Eigen::MatrixXd A(subspace::fem_muscle_stiffness_matrix(world));
    const Eigen::MatrixXd R(subspace::fem_rest_operator(world));
    for (const std::int32_t d : pinned) {
        for (Eigen::Index j = 0; j < K.cols(); ++j) {
            // Both the row and the column are cleared, which keeps K symmetric. The values are
            // written, not computed, so they compare exactly.
            EXPECT_EQ(K(d, j), d == j ? 1.0 : 0.0);
            EXPECT_EQ(K(j, d), d == j ? 1.0 : 0.0);
        }
    }
    EXPECT_LT((R - K - A).cwiseAbs().maxCoeff(), 1e-12 * R.cwiseAbs().maxCoeff());
    // Taken as a flat vector, the rest positions have the identity as their gradient, so each
    // element adds k * V * |d|^2 to the quadratic form. With unit directions and a total volume of
    // 2 that is 7 * 2 = 14; unnormalized directions would give 7 * (2 + 1) = 21.
    Eigen::VectorXd x0(3 * mesh.vertices.rows());
    for (Eigen::Index n = 0; n < mesh.vertices.rows(); ++n) x0.segment<3>(3 * n) = mesh.vertices.row(n).transpose();
    EXPECT_NEAR(x0.dot(A * x0), 7.0 * 2.0, 1e-12);  // k V at rest
}

// A muscle record put into the registry directly, past add_muscle's checks,
// is still refused by the operators instead of giving NaN or an indefinite A.
TEST(SubspacePrecompute, MuscleRecordsTheAdderWouldRefuseAreRefusedByTheOperators) {
    struct Case {
        const char* name;
        std::vector<Eigen::Vector3d> directions;
        double stiffness;
        std::string message;
    };
    const double nan = std::nan("");
    const std::string p = "subspace::precompute muscle operator: ";
    // Each row breaks a single rule and keeps the other values valid, so the message can come from
    // one check alone.
    const std::vector<Case> cases = {
        {"negative gain", {{1, 0, 0}}, -3.0, p + "muscle stiffness must be finite and >= 0, got -3"},
        {"NaN gain", {{1, 0, 0}}, nan, p + "muscle stiffness must be finite and >= 0, got nan"},
        {"NaN direction", {{nan, 0, 0}}, 1.0, p + "muscle fiber direction is not finite"},
        {"three directions on two elements", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, 1.0,
         p + "muscle fiber field has 3 directions, expected 1 (uniform) or num_elements (2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World world = make_bare_world();
        const Entity body = add_hex(world, two_hexes());
        // Stands in for add_muscle: the ParentBody component ties the muscle to its solid, and the
        // SubspaceMuscle component carries the bad record.
        const Entity m = world.registry.create();
        world.registry.emplace<ParentBody>(m, ParentBody{body});
        SubspaceMuscle muscle;
        muscle.directions = c.directions;
        muscle.stiffness = c.stiffness;
        world.registry.emplace<SubspaceMuscle>(m, muscle);
        expect_throw_message<std::invalid_argument>([&] { subspace::fem_muscle_stiffness_matrix(world); },
                                                    c.message);
        // The rest operator includes the muscle operator in its sum, so it must pass on the same
        // refusal.
        expect_throw_message<std::invalid_argument>([&] { subspace::fem_rest_operator(world); }, c.message);
        // There is nothing to compare here: an exception escaping this call would fail the test.
        subspace::fem_elastic_stiffness_matrix(world);  // muscles play no part there
    }
}

}  // namespace
}  // namespace quoril::test
