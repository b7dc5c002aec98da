/*
 * Checks extract_shell_host, which gathers the shell components of a registry into one host with
 * concatenated vertices, edges and triangles, plus rest data, masses, pins and step state. The
 * tests add shells through the public calls, extract once and compare with values worked out by
 * hand, mostly on a unit right triangle. For the error cases they edit a component directly in the
 * registry after add_shell, because the extraction has to validate what it reads at that moment.
 * Per-body indices are local in the components and global in the host, and several tests pin down
 * that shift.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "core/world.hpp"
#include "fem/solid_components.hpp"
#include "shell_term_test_support.hpp"
#include "shells/shell_api.hpp"
#include "shells/shell_host.hpp"

namespace quoril::shells {
namespace {

using test::grid_mesh;
using test::make_shell_world;

RowMatXd unit_triangle_V() {
    RowMatXd V(3, 3);
    V << 0, 0, 0, 1, 0, 0, 0, 1, 0;
    return V;
}
RowMatX3i unit_triangle_F() {
    RowMatX3i F(1, 3);
    F << 0, 1, 2;
    return F;
}

// Runs fn and compares the whole message, not a part of it. FAIL records a failure and returns
// when nothing is thrown, and an exception that is not a std::runtime_error passes through to the
// test framework, which fails the test.
template <class Fn>
void expect_runtime_error(Fn&& fn, const std::string& message) {
    try {
        fn();
        FAIL() << "expected: " << message;
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

TEST(ShellHost, NoShellBodyIsAnError) {
    World world = make_shell_world();
    expect_runtime_error([&] { (void)extract_shell_host(world.registry); }, "extract_shell_host: no shell body in world");
}

TEST(ShellHost, UnitRightTriangleRestData) {
    World world = make_shell_world();
    ShellConfig c;
    c.strain_limit = true;
    const Entity body = add_shell(world, unit_triangle_V(), unit_triangle_F(), c);
    const ShellHost host = extract_shell_host(world.registry);

    ASSERT_EQ(host.bodies.size(), 1u);
    EXPECT_EQ(host.bodies[0].entity, body);
    EXPECT_EQ(host.bodies[0].edge_count, 3);
    ASSERT_EQ(host.membrane_groups.size(), 1u);
    const MembraneTriangleRest& r = host.membrane_groups[0].rest[0];
    EXPECT_DOUBLE_EQ(r.area, 0.5);
    EXPECT_DOUBLE_EQ(r.thickness, 0.001);
    const std::array<double, 4> identity{1, 0, 0, 1};
    for (int k = 0; k < 4; ++k) {
        EXPECT_NEAR(r.metric_inverse[std::size_t(k)], identity[std::size_t(k)], 1e-15);
        EXPECT_NEAR(r.metric_inverse_sqrt[std::size_t(k)], identity[std::size_t(k)], 1e-15);
    }
    // These are the Lamé parameters for a Young's modulus of 1e5 and a Poisson ratio of 0.3: mu is
    // E / (2 (1 + nu)), and lambda is the plane-stress form E nu / (1 - nu^2), not the one for a
    // solid.
    EXPECT_DOUBLE_EQ(r.mu, 1e5 / 2.6);
    EXPECT_DOUBLE_EQ(r.lambda, 1e5 * 0.3 / (1 - 0.09));
    for (int v = 0; v < 3; ++v) {
        // The triangle weighs 1000 * 0.001 * 0.5 = 0.5, split evenly over three corners. The
        // volume is split the same way: 0.001 * 0.5 / 3.
        EXPECT_NEAR(host.vertex_mass[v], 1.0 / 6.0, 1e-15);
        EXPECT_NEAR(host.vertex_volume[v], 1.0 / 6000.0, 1e-18);
    }
    ASSERT_EQ(host.director_mass.size(), 3);
    // The factor 1e-9 is the thickness cubed, so a director's mass falls much faster with
    // thickness than a vertex's does. The tolerance is tiny because the expected value is itself
    // only about 7e-9.
    for (int d = 0; d < 3; ++d) EXPECT_NEAR(host.director_mass[d], 1000 * 1e-9 * 0.5 / 72, 1e-20);
    ASSERT_TRUE(host.bac.has_value());
    ASSERT_EQ(host.bac->stencils.rows(), 1);
    // The first three entries are the triangle's corners and the next three the vertices across
    // its edges. A lone triangle has no neighbours, so those three are 0 and only the boundary
    // flags tell them from a real vertex 0.
    const std::array<int, 9> stencil{0, 1, 2, 0, 0, 0, 0, 1, 2};
    for (int k = 0; k < 9; ++k) EXPECT_EQ(host.bac->stencils(0, k), stencil[std::size_t(k)]);
    const BacStencilRest& b = host.bac->rest[0];
    EXPECT_EQ(b.boundary, (std::array<std::uint8_t, 3>{1, 1, 1}));
    // The signs fit edges directed from the smaller to the larger vertex: the triangle walks 1 to
    // 2 and 0 to 1 along that direction, but 2 to 0 against it, so the middle sign is -1.
    EXPECT_EQ(b.signs, (std::array<std::int8_t, 3>{1, -1, 1}));
    EXPECT_NEAR(b.rest_second_form.norm(), 0.0, 1e-15);  // flat, zero angles
    // Thickness cubed over 12, with a thickness of 0.001.
    EXPECT_DOUBLE_EQ(b.bending_coefficient, 1e-9 / 12.0);
    ASSERT_TRUE(host.strain_limit.has_value());
    const StrainLimitTriangle& s = host.strain_limit->rest[0];
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(s.rest_shape_inverse[std::size_t(k)], identity[std::size_t(k)], 1e-15);
    EXPECT_DOUBLE_EQ(s.stiffness, 0.5 * 1000 * 0.001);
    EXPECT_DOUBLE_EQ(s.limit_ratio, 1.1);
    EXPECT_DOUBLE_EQ(s.onset_ratio, 1.0);
    EXPECT_FALSE(host.quadratic_bending_matrix.has_value());
}

TEST(ShellHost, BodiesInCreationOrderWithGroupsAndOffsets) {
    World world = make_shell_world();
    const auto m = grid_mesh(2, false);
    ShellConfig neo;
    neo.membrane_model = MembraneModel::NeoHookean;
    ShellConfig koiter;
    const Entity a = add_shell(world, m.V, m.F, neo);
    const Entity b = add_shell(world, unit_triangle_V(), unit_triangle_F(), koiter);
    const Entity c = add_shell(world, unit_triangle_V(), unit_triangle_F(), neo);
    const ShellHost host = extract_shell_host(world.registry);

    // The remaining checks rely on this order: a has 9 vertices and b has 3, so b starts at vertex
    // 9 and c at 12.
    ASSERT_EQ(host.body_entities, (std::vector<Entity>{a, b, c}));
    EXPECT_EQ(host.bodies[1].first_vertex, 9);
    EXPECT_EQ(host.bodies[2].first_vertex, 12);
    ASSERT_EQ(host.membrane_groups.size(), 2u);
    // Groups are numbered by first use, not by model value: the first body is NeoHookean (1), so
    // that model takes group 0 and the default model (0) takes group 1.
    EXPECT_EQ(host.membrane_groups[0].model, 1);
    EXPECT_EQ(host.membrane_groups[1].model, 0);
    EXPECT_EQ(host.bodies[2].membrane_group, 0);
    // Body c joins the group of a, so its triangle follows the 8 of a even though b lies between
    // them in the vertex order.
    EXPECT_EQ(host.bodies[2].group_first_triangle, 8);
    EXPECT_EQ(host.membrane_groups[0].triangles.rows(), 9);
    EXPECT_EQ(host.membrane_groups[0].triangles(8, 0), 12);
    // Edges: contiguous per body, one director per edge of the Bac bodies.
    EXPECT_EQ(host.bodies[0].edge_count, 16);
    // The 2 by 2 grid has 12 axis-aligned edges and 4 diagonals. Adding the 3 edges of each
    // triangle gives 16, 19 and a total of 22.
    EXPECT_EQ(host.bodies[1].first_edge, 16);
    EXPECT_EQ(host.bodies[2].first_edge, 19);
    EXPECT_EQ(host.director_mass.size(), 22);
    for (std::size_t k = 0; k < 3; ++k)
        EXPECT_EQ(host.body_of_entity[entity_index(host.body_entities[k])], std::int32_t(k));
    // Total mass: density * thickness * area of every body.
    EXPECT_NEAR(host.vertex_mass.sum(), 1000 * 0.001 * (1.0 + 0.5 + 0.5), 1e-12);
}

TEST(ShellHost, PlacedStateVelocitiesAndStepState) {
    World world = make_shell_world();
    const Entity body = add_shell(world, unit_triangle_V(), unit_triangle_F(), ShellConfig{});
    RowMatX3d X(3, 3);
    X << 0, 0, 1, 1, 0, 1, 0, 1, 1;
    set_initial_positions(world, body, X);
    RowMatX3d v = RowMatX3d::Constant(3, 3, 0.5);
    set_velocity(world, body, v);
    const ShellHost host = extract_shell_host(world.registry);
    EXPECT_EQ(host.placed_positions, X);
    // Placement moves the state only. The rest shape must stay as added, since the strain measures
    // refer to it.
    EXPECT_EQ(host.rest_positions, unit_triangle_V());
    // Before the first step, the current, previous, predicted and start positions all begin at the
    // placed state, not at the rest shape.
    EXPECT_EQ(host.x, X);
    EXPECT_EQ(host.x_prev, X);
    EXPECT_EQ(host.x_hat, X);
    EXPECT_EQ(host.x_start, X);
    EXPECT_EQ(host.v, v);
    EXPECT_EQ(host.v_prev, v);
    EXPECT_EQ(host.alpha.size(), 3);
    EXPECT_EQ(host.alpha_hat, Eigen::VectorXd::Zero(3));
    EXPECT_FALSE(host.has_history);
    EXPECT_DOUBLE_EQ(host.inertia_dt, 1.0 / 60.0);
}

TEST(ShellHost, PositionsRowCountMismatch) {
    World world = make_shell_world();
    const Entity body = add_shell(world, unit_triangle_V(), unit_triangle_F(), ShellConfig{});
    // Four rows for a body of three vertices. Without the check, the extra row would not fit the
    // vertex range given to this body.
    world.registry.get<ShellPositions>(body).value = RowMatX3d::Zero(4, 3);
    expect_runtime_error([&] { (void)extract_shell_host(world.registry); },
                         "extract_shell_host: Positions row count != RestPositions");
}

TEST(ShellHost, VelocitiesRowCountMismatch) {
    World world = make_shell_world();
    const Entity body = add_shell(world, unit_triangle_V(), unit_triangle_F(), ShellConfig{});
    world.registry.get<ShellVelocities>(body).value = RowMatX3d::Zero(2, 3);
    expect_runtime_error([&] { (void)extract_shell_host(world.registry); },
                         "extract_shell_host: Velocities row count != RestPositions");
}

// add_shell refuses such a ratio; the host still guards a config edited behind its back.
TEST(ShellHost, StrainLimitRatioMustExceedTheOnset) {
    // NaN compares false with everything, so a guard written as ratio <= 1 would let it through.
    // The condition has to be one that an unordered value fails.
    for (double ratio : {1.0, 0.9, std::nan("")}) {
        World world = make_shell_world();
        ShellConfig c;
        c.strain_limit = true;
        const Entity body = add_shell(world, unit_triangle_V(), unit_triangle_F(), c);
        world.registry.get<ShellConfig>(body).strain_limit_ratio = ratio;
        expect_runtime_error([&] { (void)extract_shell_host(world.registry); },
                             "extract_shell_host: strain_limit_ratio must be > 1");
    }
    // Without strain limiting the ratio is never read.
    World world = make_shell_world();
    ShellConfig c;
    c.strain_limit_ratio = 0.5;
    add_shell(world, unit_triangle_V(), unit_triangle_F(), c);
    EXPECT_FALSE(extract_shell_host(world.registry).strain_limit.has_value());
}

TEST(ShellHost, TriangleIndexOutsideItsBodyIsRejected) {
    World world = make_shell_world();
    const Entity body = add_shell(world, unit_triangle_V(), unit_triangle_F(), ShellConfig{});
    // Index 3 is one past this body's last vertex. With a second body it would be a valid global
    // index, so the range has to be checked per body, before the shift.
    world.registry.get<ShellTriangles>(body).value(0, 2) = 3;
    expect_runtime_error([&] { (void)extract_shell_host(world.registry); },
                         "extract_shell_host: triangle vertex index out of range (per-body)");
}

TEST(ShellHost, PinsMapToGlobalIndices) {
    World world = make_shell_world();
    add_shell(world, unit_triangle_V(), unit_triangle_F(), ShellConfig{});
    const Entity second = add_shell(world, unit_triangle_V(), unit_triangle_F(), ShellConfig{});
    pin_vertices(world, second, {0, 2});
    world.registry.get<ShellPinnedAlphaEdges>(second).value = {1};
    const ShellHost host = extract_shell_host(world.registry);
    // The first body owns vertices 0 to 2 and edges 0 to 2. The local pins 0 and 2 therefore
    // become 3 and 5, and the local edge 1 becomes director 4.
    EXPECT_EQ(host.pinned_vertices, (std::vector<std::int32_t>{3, 5}));
    EXPECT_EQ(host.pinned_directors, (std::vector<std::int32_t>{4}));

    // pin_vertices refuses it; the host still guards a list edited behind its back.
    world.registry.get<ShellPinnedVertices>(second).value.push_back(3);
    expect_runtime_error([&] { (void)extract_shell_host(world.registry); },
                         "extract_shell_host: pinned vertex index out of range (per-body)");
}

// A quadratic bending body has no directors, so even edge 0 is refused. A Bac triangle has
// directors 0 to 2, so 3 and -1 fall just outside on either side.
TEST(ShellHost, PinnedAlphaEdgeNeedsADirector) {
    struct Case {
        BendingModel model;
        std::int32_t edge;
    };
    for (const Case& c : {Case{BendingModel::QuadraticLagrange, 0}, Case{BendingModel::Bac, 3},
                          Case{BendingModel::Bac, -1}}) {
        World world = make_shell_world();
        ShellConfig cfg;
        cfg.bending_model = c.model;
        const Entity body = add_shell(world, unit_triangle_V(), unit_triangle_F(), cfg);
        world.registry.get<ShellPinnedAlphaEdges>(body).value = {c.edge};
        expect_runtime_error([&] { (void)extract_shell_host(world.registry); },
                             "extract_shell_host: pinned alpha edge has no director DOF");
    }
}

TEST(ShellHost, MixedBendingAndStrainLimitedBodies) {
    World world = make_shell_world();
    const auto m = grid_mesh(2, false);
    ShellConfig bac;
    ShellConfig qb;
    qb.bending_model = BendingModel::QuadraticLagrange;
    qb.strain_limit = true;
    qb.strain_limit_ratio = 1.3;
    add_shell(world, m.V, m.F, bac);
    add_shell(world, m.V, m.F, qb);
    const ShellHost host = extract_shell_host(world.registry);
    // Directors exist for the Bac body alone; the second body adds edges but no director.
    EXPECT_EQ(host.director_mass.size(), host.bodies[0].edge_count);
    ASSERT_TRUE(host.bac && host.quadratic_bending_matrix && host.strain_limit);
    EXPECT_EQ(host.bac->stencils.rows(), 8);
    const auto& K = *host.quadratic_bending_matrix;
    // The matrix spans the vertices of both bodies, 9 + 9, yet only the block of the second body
    // may hold entries. The loop below checks this on both row and column.
    EXPECT_EQ(K.rows(), 18);
    for (int col = 0; col < K.outerSize(); ++col)
        for (Eigen::SparseMatrix<double>::InnerIterator it(K, col); it; ++it) {
            EXPECT_GE(it.row(), 9);
            EXPECT_GE(col, 9);
        }
    // An empty matrix would pass the loop above without testing anything.
    EXPECT_GT(K.nonZeros(), 0);
    EXPECT_EQ(host.strain_limit->triangles.rows(), 8);
    // The strain limit triangles use global indices, and the second body starts at vertex 9.
    EXPECT_EQ(host.strain_limit->triangles.minCoeff(), 9);
    EXPECT_DOUBLE_EQ(host.strain_limit->rest[0].limit_ratio, 1.3);
    // A flat Bac body's stencils: across vertices inside the body, rest form zero.
    EXPECT_LT(host.bac->stencils.leftCols(6).maxCoeff(), 9);
    for (const auto& r : host.bac->rest) EXPECT_NEAR(r.rest_second_form.norm(), 0.0, 1e-12);
}

TEST(ShellHost, MissingComponentNamesTheEntity) {
    World world = make_shell_world();
    const Entity body = add_shell(world, unit_triangle_V(), unit_triangle_F(), ShellConfig{});
    // The entity must still count as a shell after losing its triangles. Otherwise extraction
    // would report that the world has no shell body and not say which component is missing.
    world.registry.remove<ShellTriangles>(body);
    expect_runtime_error([&] { (void)extract_shell_host(world.registry); }, entity_to_string(body) + " has no shells::ShellTriangles");
}

}  // namespace
}  // namespace quoril::shells
