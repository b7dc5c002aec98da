// Hanging nodes of adaptive embedded bodies as DOF eliminations: the rows of
// the record, and a refined body that bends under gravity without cracking.

#include <cmath>
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/assembly_test_support.hpp"
#include "core/coupled_scalar_assembler.hpp"
#include "core/simulator_factory.hpp"
#include "embedded/embedded_api.hpp"
#include "embedded/hanging_constraint.hpp"
#include "embedded_test_support.hpp"
#include "fem/solid_api.hpp"
#include "fem/solid_components.hpp"

namespace quoril::test {
namespace {

using embedded::add_embedded_solid;
using embedded::build_hanging_constraint;

// Two face-adjacent base cells of levels 1 and 0: hanging ids 26 to 30.
Entity add_two_cell_body(World& world, double x0 = 0.0) {
    // The box holds two unit base cells. The left one has its centre at x0 + 0.5 and target 0.5,
    // so it splits once; its children already meet the target, so the allowed depth of 3 is not
    // used. The right one, centred at x0 + 1.5, stays whole. That gives 27 fine nodes plus 4 far
    // coarse corners, 31 in all. Of the 9 fine nodes on the shared face, 4 are coarse corners and
    // 5 hang.
    const Surface s = box_surface({x0, 0, 0}, {x0 + 2, 1, 1});
    return add_embedded_solid(world, s.V, s.F,
                              {1.0, [x0](const Eigen::Vector3d& p) { return p.x() < x0 + 0.99 ? 0.5 : 10.0; }, 3},
                              soft_material(), 1000.0);
}

// A layout with a single nodal block of three DOFs per node, enough to build the record without
// running the simulator's own setup.
StateLayout layout_of(std::int32_t nodes) {
    StateLayout layout;
    layout.add_block(StateBlock{"fem_displacement", nodes, 3, BlockKind::Nodal, 1.0});
    return layout;
}

// Checks the node rows and DOF rows of the record against each other. Example: k = 1 and d = 2
// give hanging node 27, DOF row r = 5 and DOF 78 + 5 = 83, whose four entries start at 20.
TEST(HangingConstraint, RowsOfOneAdaptiveBody) {
    World world = make_world(WorldConfig{});
    const Entity body = add_two_cell_body(world);
    EXPECT_TRUE(has_adaptive_embedded_body(world.registry));
    const StateLayout layout = layout_of(31);
    // The world has not been stepped, so the location is set by hand: block 0, first node 0, 31
    // nodes.
    world.registry.emplace<BodyDofLocation>(body, BodyDofLocation{0, 0, 31});
    const DofConstraint c = build_hanging_constraint(world.registry, layout);
    ASSERT_TRUE(c.has_eliminations);
    ASSERT_EQ(c.eliminated_nodes.size(), 5u);
    ASSERT_EQ(c.eliminated_dofs.size(), 15u);
    const VoxelMesh& mesh = *world.registry.get<EmbeddedSurface>(body).voxel_mesh;
    for (std::int32_t k = 0; k < 5; ++k) {
        EXPECT_EQ(c.eliminated_nodes[std::size_t(k)], 26 + k);
        EXPECT_EQ(c.node_row[std::size_t(26 + k)], k);
        EXPECT_EQ(c.node_row_offsets[std::size_t(k)], 4 * k);
        for (int d = 0; d < 3; ++d) {
            const std::size_t r = std::size_t(3 * k + d);
            // The first hanging node is 26, and its x DOF is 3 * 26 = 78.
            EXPECT_EQ(c.eliminated_dofs[r], 78 + 3 * k + d);
            EXPECT_EQ(c.dof_row[std::size_t(78 + 3 * k + d)], static_cast<std::int32_t>(r));
            EXPECT_EQ(c.row_offsets[r], static_cast<std::int32_t>(4 * r));
            const HangingNode& h = mesh.hanging_nodes[std::size_t(k)];
            for (std::size_t j = 0; j < 4; ++j) {
                // Each axis follows the same axis of its masters, so the three DOF rows of a node
                // repeat one set of weights. Rows have a fixed width of four even where an edge
                // midpoint depends on two corners only.
                EXPECT_EQ(c.entries[4 * r + j].dof, 3 * h.masters[j] + d);
                EXPECT_EQ(c.entries[4 * r + j].weight, h.weights[j]);  // zero weights kept
            }
        }
    }
    // The closing offsets equal the entry totals: 15 DOF rows times 4 is 60, and 5 node rows times
    // 4 is 20.
    EXPECT_EQ(c.row_offsets.back(), 60);
    EXPECT_EQ(c.node_row_offsets.back(), 20);
    EXPECT_NO_THROW(c.validate(layout.num_dofs()));
}

// The hanging nodes fold whole 3x3 blocks onto their masters (zero weights
// included), bit for bit the scalar fold.
TEST(HangingConstraint, TheFoldKeepsBlocksWholeAndEqualsTheScalarFold) {
    World world = make_world(WorldConfig{});
    const Entity body = add_two_cell_body(world);
    StateLayout layout = layout_of(31);
    layout.allocate_state();
    world.registry.emplace<BodyDofLocation>(body, BodyDofLocation{0, 0, 31});
    const DofConstraint c = build_hanging_constraint(world.registry, layout);
    CoupledScalarAssembler a(&c);
    a.analyze(layout);
    ASSERT_TRUE(a.folds_whole_nodes());
    // The assembler is analyzed once and filled three times. Passes 0 and 1 use the same seed, so
    // values left over from the first would show in the second; pass 2 brings new values on the
    // same pattern.
    for (int pass = 0; pass < 3; ++pass) {
        std::mt19937 rng(pass == 2 ? 4u : 3u);
        Eigen::MatrixXd H = Eigen::MatrixXd::Zero(93, 93);
        a.begin(0);
        push_random(*a.accumulator3(), 500, 31, 31, rng, H);
        std::vector<std::uint8_t> mask(93, 0);
        // DOF 4 is the y axis of node 1. Fixing a single axis checks that the mask still works on
        // scalars while the hanging nodes are folded as whole blocks.
        mask[4] = 1;
        a.finalize(mask);
        // Bits are compared instead of values within a tolerance, so the block fold has to add its
        // terms in the same order as the scalar one.
        ASSERT_TRUE(same_bits(a.matrix, scalar_fold(a, c, mask, layout.padding_ranges()))) << "pass " << pass;
    }
}

// Places two adaptive bodies around a uniform one, first without locations, then with a gap
// between their node ranges. The rows must use the numbering of the layout, and the uniform body
// must be passed over.
TEST(HangingConstraint, BodyOrderOffsetsSkipsAndMissingLocation) {
    World world = make_world(WorldConfig{});
    const Surface ball = icosphere({5, 5, 5}, 0.3, 1);
    const Entity A = add_two_cell_body(world);
    const Entity uniform = add_embedded_solid(world, ball.V, ball.F, {0.2, {}, 0}, soft_material(), 1000.0);
    const Entity B = add_two_cell_body(world, 10.0);
    StateLayout layout = layout_of(100);
    // The inner catch checks the text and rethrows, so that EXPECT_THROW can still see the type.
    EXPECT_THROW(
        {
            try {
                build_hanging_constraint(world.registry, layout);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(),
                             "embedded::build_hanging_constraint: adaptive body has no BodyDofLocation (the FEM "
                             "module must initialize first)");
                throw;
            }
        },
        std::runtime_error);
    world.registry.emplace<BodyDofLocation>(A, BodyDofLocation{0, 0, 31});
    // A covers nodes 0 to 30 and B covers 40 to 70. An offset left out for B would therefore show
    // up as node 26 instead of 66.
    world.registry.emplace<BodyDofLocation>(B, BodyDofLocation{0, 40, 31});
    (void)uniform;  // no hanging node: needs no location
    const DofConstraint c = build_hanging_constraint(world.registry, layout);
    ASSERT_EQ(c.eliminated_nodes.size(), 10u);
    EXPECT_EQ(c.eliminated_nodes[0], 40 + 26);  // the body added last comes first
    EXPECT_EQ(c.eliminated_nodes[5], 26);
    EXPECT_EQ(c.eliminated_dofs[0], 3 * 66);
    EXPECT_EQ(c.entries[0].dof % 3, 0);
    // B's nodes start at 40, so its masters' DOFs start at 3 * 40 = 120.
    EXPECT_GE(c.entries[0].dof, 120);

    World plain = make_world(WorldConfig{});
    add_embedded_solid(plain, ball.V, ball.F, {0.2, {}, 0}, soft_material(), 1000.0);
    EXPECT_FALSE(has_adaptive_embedded_body(plain.registry));
    const DofConstraint none = build_hanging_constraint(plain.registry, layout_of(7));
    EXPECT_FALSE(none.has_eliminations);
    EXPECT_EQ(none.row_offsets, (std::vector<std::int32_t>{0}));
    EXPECT_EQ(none.node_row_offsets, (std::vector<std::int32_t>{0}));
    // With no eliminations the lookup tables still span the layout, 7 nodes and 21 DOFs, and hold
    // -1 for "not eliminated"; the offsets keep their leading 0.
    EXPECT_EQ(none.dof_row, std::vector<std::int32_t>(21, -1));
    EXPECT_EQ(none.node_row, std::vector<std::int32_t>(7, -1));
}

// A face pinned through hanging nodes: they keep their pins, the others
// their rows, and the body steps.
TEST(HangingConstraint, PinnedHangingNodesKeepTheirPins) {
    World world = make_world(WorldConfig{});
    const Entity body = add_two_cell_body(world);
    // Pins the nodes with rest y = 0. The loop below marks the same nodes in the hand-built
    // layout, because the record is made here before the world has stepped.
    fem::pin_face(world, body, 1, 0.0);
    StateLayout layout = layout_of(31);
    // Must precede the writes to fixed_mask below, which need the mask at its full length.
    layout.allocate_state();
    const RowMatX3d& rest = world.registry.get<RestPositions>(body).value;
    for (Eigen::Index n = 0; n < rest.rows(); ++n)
        if (rest(n, 1) == 0.0)
            for (int d = 0; d < 3; ++d) layout.fixed_mask[std::size_t(3 * n + d)] = 1;
    world.registry.emplace<BodyDofLocation>(body, BodyDofLocation{0, 0, 31});
    const DofConstraint c = build_hanging_constraint(world.registry, layout);
    EXPECT_EQ(c.eliminated_nodes.size(), 4u);  // one edge midpoint lies on y = 0
    EXPECT_NO_THROW(c.validate(layout.num_dofs(), layout.fixed_mask));
    // Takes the hand-made location away again, so the world's own setup starts from a body without
    // one.
    world.registry.remove<BodyDofLocation>(body);
    for (int k = 0; k < 3; ++k) world.step();
    const RowMatX3d& x = world.registry.get<Positions>(body).value;
    for (const HangingNode& h : world.registry.get<EmbeddedSurface>(body).voxel_mesh->hanging_nodes) {
        Eigen::RowVector3d carried = Eigen::RowVector3d::Zero();
        for (std::size_t j = 0; j < h.masters.size(); ++j) carried += h.weights[j] * x.row(h.masters[j]);
        // This covers all five hanging nodes, including the pinned one at (1, 0, 0.5). Its
        // effective masters are the face corners at z = 0 and z = 1 on the same pinned face, so it
        // stays at their midpoint without a row.
        EXPECT_LT((carried - x.row(h.node)).norm(), 1e-9);
    }
}

// A cantilever refined at its free end: the hanging nodes reach the solver
// as eliminations, so after 50 steps under gravity they still sit on their
// coarse faces, and the body has bent.
TEST(HangingConstraint, RefinedCantileverBendsWithoutCracking) {
    WorldConfig config;
    config.timestep = 0.02;
    World world = make_world(config);
    const Surface s = box_surface({0, 0, 0}, {2, 0.5, 0.5});
    // The bar has four base cells of size 0.5, centred at x = 0.25, 0.75, 1.25 and 1.75. The last
    // two exceed 1.01 and split into eight each, giving 2 + 16 hexes. The sizes change only at x =
    // 1, so one face carries the five hanging nodes.
    const Entity body = add_embedded_solid(
        world, s.V, s.F, {0.5, [](const Eigen::Vector3d& p) { return p.x() > 1.01 ? 0.25 : 1.0; }, 1},
        StableNeoHookean(LameParams{1e6, 4e6}), 1000.0);
    const VoxelMesh& mesh = *world.registry.get<EmbeddedSurface>(body).voxel_mesh;
    ASSERT_EQ(mesh.hexes.rows(), 2 + 16);
    ASSERT_EQ(mesh.hanging_nodes.size(), 5u);
    // Holds the end at x = 0, in the coarse part, so the bending has to pass through the change of
    // cell size.
    fem::pin_face(world, body, 0, 0.0);
    for (int k = 0; k < 50; ++k) world.step();
    const RowMatX3d& x = world.registry.get<Positions>(body).value;
    for (const HangingNode& h : mesh.hanging_nodes) {
        Eigen::RowVector3d carried = Eigen::RowVector3d::Zero();
        for (std::size_t j = 0; j < h.masters.size(); ++j) carried += h.weights[j] * x.row(h.masters[j]);
        EXPECT_LT((carried - x.row(h.node)).norm(), 1e-9);
    }
    // The bar starts with its lowest nodes at z = 0, so a negative minimum is the sag itself.
    EXPECT_LT(x.col(2).minCoeff(), -0.02);  // the tip sags
    // The input surface stays closed: its rest edges keep finite, positive lengths.
    const RowMatX3d surf = embedded::read_embedded_surface(world, body);
    EXPECT_TRUE(surf.allFinite());
    // The input box encloses 2 * 0.5 * 0.5 = 0.5, so the bent surface must still enclose more than
    // 0.45.
    EXPECT_GT(enclosed_volume({surf, s.F}), 0.9 * enclosed_volume(s));
}

}  // namespace
}  // namespace quoril::test
