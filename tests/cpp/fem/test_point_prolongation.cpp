/*
 * Builds lifts, which express points of a body's rest shape as weighted sums of nodes in a larger
 * state vector, and tests them for five element kinds. Each test adds solids to a world, calls
 * extract_solids for the node ranges, and passes these with a block offset to
 * attach_point_prolongations. Only after that does an entity hold a PointProlongation whose build
 * can be called. The tests look at node numbers, weights, reproduced positions, points outside the
 * body and independence from later edits.
 */
#include <gtest/gtest.h>

#include <random>

#include "fem/extraction.hpp"
#include "fem/fem_test_util.hpp"
#include "fem/point_prolongation.hpp"
#include "fem/solid_api.hpp"
#include "fem/solid_components.hpp"

namespace quoril::test {
namespace {

// Counted in vector entries, not in nodes: the coordinates of node n start at offset + 3 n, so
// node 9 begins at entry 33.
constexpr std::int32_t offset = 6;  // the block starts two nodes into the state

// The state vector holding the solid's rest positions at the block offset.
Eigen::VectorXd rest_state(const fem::SolidData& s) {
    // The filler 99 stays in the six entries before the block. A lift that ignored the offset
    // would read it and miss the expected positions.
    Eigen::VectorXd x = Eigen::VectorXd::Constant(offset + 3 * s.node_count(), 99.0);
    x.segment(offset, 3 * s.node_count()) = Eigen::Map<const Eigen::VectorXd>(s.rest_positions.data(), 3 * s.node_count());
    return x;
}

TEST(PointProlongation, TetP1NodeAndCentroid) {
    World world = make_bare_world();
    fem::add_hex_solid(world, test::unit_cube_hex(), snh(), 1.0);
    // The cube added first takes nodes 0 to 7, so the tet owns nodes 8 to 11 and its vertex (1, 0,
    // 0) is node 9.
    const Entity tet = fem::add_tet_solid(world, test::unit_tet(), snh(), 1.0);
    const fem::SolidData s = fem::extract_solids(world);
    fem::attach_point_prolongations(world.registry, s.bodies, offset);
    const PointProlongation& pp = world.registry.get<PointProlongation>(tet);
    ASSERT_TRUE(static_cast<bool>(pp.build));
    EXPECT_FALSE(static_cast<bool>(pp.build_nodes));
    RowMatX3d points(2, 3);
    points << 1, 0, 0, 0.25, 0.25, 0.25;
    const Lift lift = pp.build(points);
    EXPECT_EQ(lift.num_points, 2);
    EXPECT_EQ(lift.dof_offset, offset);
    double w_node9 = 0.0;
    // Point 0 lies on a vertex. The number of entries in its row is left open, so near-zero
    // weights may be stored or dropped; only the weights on node 9 must add up to 1.
    for (std::int32_t k = lift.row_begin(0); k < lift.row_end(0); ++k) {
        const LiftEntry& e = lift.entries[static_cast<std::size_t>(k)];
        EXPECT_GE(e.node, 8);
        EXPECT_LT(e.node, 12);
        if (e.node == 9) w_node9 += e.weight;
        else EXPECT_NEAR(e.weight, 0.0, 1e-10);
    }
    EXPECT_NEAR(w_node9, 1.0, 1e-10);
    ASSERT_EQ(lift.row_end(1) - lift.row_begin(1), 4);
    for (std::int32_t k = lift.row_begin(1); k < lift.row_end(1); ++k) {
        EXPECT_NEAR(lift.entries[static_cast<std::size_t>(k)].weight, 0.25, 1e-12);
        EXPECT_GE(lift.entries[static_cast<std::size_t>(k)].node, 8);
    }
}

TEST(PointProlongation, RowsReproduceRestPointsForEveryKind) {
    const Eigen::Vector3d size(1.0, 0.6, 0.8);
    const Eigen::Vector3i res(2, 1, 2);
    World world = make_bare_world();
    // All five bodies fill the same box, so one set of points lies inside each of them. Because
    // they overlap, the node range test below is needed to show that a lift uses the nodes of its
    // own body.
    std::vector<Entity> bodies{
        fem::add_hex_solid(world, make_beam_hex_mesh(size, res), snh(), 1.0),
        fem::add_tet_solid(world, make_beam_tet_mesh(size, res), snh(), 1.0),
        fem::add_tet_solid(world, make_beam_tet_mesh(size, res), snh(), 1.0, ElementOrder::Quadratic),
        fem::add_hex_solid(world, make_beam_hex_mesh(size, res), snh(), 1.0, ElementOrder::QuadraticSerendipity),
        fem::add_hex_solid(world, make_beam_hex_mesh(size, res), snh(), 1.0, ElementOrder::Quadratic),
    };
    const fem::SolidData s = fem::extract_solids(world);
    fem::attach_point_prolongations(world.registry, s.bodies, offset);
    const Eigen::VectorXd x = rest_state(s);
    // The fixed seed makes a failing point come back on the next run.
    std::mt19937 rng(4);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    RowMatX3d points(40, 3);
    for (Eigen::Index i = 0; i < points.rows(); ++i)
        points.row(i) = Eigen::RowVector3d(u(rng) * size.x(), u(rng) * size.y(), u(rng) * size.z());
    for (std::size_t k = 0; k < bodies.size(); ++k) {
        const Lift lift = world.registry.get<PointProlongation>(bodies[k]).build(points);
        const FemBodyRange& range = s.bodies[k];
        for (std::int32_t p = 0; p < lift.num_points; ++p) {
            EXPECT_LT((lift.position(p, x) - points.row(p).transpose()).norm(), 1e-9) << k << " " << p;
            double wsum = 0.0;
            for (std::int32_t e = lift.row_begin(p); e < lift.row_end(p); ++e) {
                const LiftEntry& entry = lift.entries[static_cast<std::size_t>(e)];
                EXPECT_GE(entry.node, range.first_node);
                EXPECT_LT(entry.node, range.first_node + range.node_count);
                wsum += entry.weight;
            }
            // With weights that sum to 1, translating all nodes by a vector moves the lifted point
            // by the same vector.
            EXPECT_NEAR(wsum, 1.0, 1e-12);
        }
        // Deterministic: the same points give the same lift.
        const Lift again = world.registry.get<PointProlongation>(bodies[k]).build(points);
        ASSERT_EQ(again.entries.size(), lift.entries.size());
        for (std::size_t e = 0; e < lift.entries.size(); ++e) {
            EXPECT_EQ(again.entries[e].node, lift.entries[e].node);
            EXPECT_EQ(again.entries[e].weight, lift.entries[e].weight);
        }
    }
}

TEST(PointProlongation, OutsidePointsFailWithTheirIndex) {
    World world = make_bare_world();
    const Entity cube = fem::add_hex_solid(world, test::unit_cube_hex(), snh(), 1.0);
    const fem::SolidData s = fem::extract_solids(world);
    fem::attach_point_prolongations(world.registry, s.bodies, 0);
    const auto& build = world.registry.get<PointProlongation>(cube).build;
    RowMatX3d first(1, 3);
    first << 2.0, 0.5, 0.5;
    expect_throw_message<std::runtime_error>([&] { build(first); },
                                             "fem::locate_rest_points: point 0 lies inside no rest element of the body");
    RowMatX3d third(4, 3);
    // Points 0 and 1 lie inside the cube, points 2 and 3 outside. The message must name the first
    // failure, 2.
    third << 0.5, 0.5, 0.5, 0.1, 0.1, 0.1, 0.5, -1.0, 0.5, 5.0, 5.0, 5.0;
    expect_throw_message<std::runtime_error>([&] { build(third); },
                                             "fem::locate_rest_points: point 2 lies inside no rest element of the body");
}

TEST(PointProlongation, CapturedCopiesAndReplacement) {
    World world = make_bare_world();
    const Entity cube = fem::add_hex_solid(world, test::unit_cube_hex(), snh(), 1.0);
    const fem::SolidData s = fem::extract_solids(world);
    fem::attach_point_prolongations(world.registry, s.bodies, 0);
    // A second attach replaces the component: the storage still holds one entry, and the lift
    // below reports offset 3 instead of 0.
    fem::attach_point_prolongations(world.registry, s.bodies, 3);
    EXPECT_EQ(world.registry.find_storage<PointProlongation>()->size(), 1u);
    // Later edits of the body's components do not reach the builder.
    world.registry.get<RestPositions>(cube).value.setZero();
    RowMatX3d p(1, 3);
    p << 0.5, 0.5, 0.5;
    const Lift lift = world.registry.get<PointProlongation>(cube).build(p);
    EXPECT_EQ(lift.dof_offset, 3);
    EXPECT_EQ(lift.row_end(0) - lift.row_begin(0), 8);
}

}  // namespace
}  // namespace quoril::test
