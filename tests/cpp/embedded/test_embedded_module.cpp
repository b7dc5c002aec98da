// The embedded module in a simulator: embedded bodies fall like the same hex
// solids made directly, their surfaces ride along, they get their voxel point
// prolongation and their input surface as contact surface.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "contact/contact_world.hpp"
#include "core/sim_data_registry.hpp"
#include "core/simulator_factory.hpp"
#include "core/surface_registry.hpp"
#include "embedded/embedded_api.hpp"
#include "embedded/embedded_module.hpp"
#include "embedded/embedded_point_prolongation.hpp"
#include "embedded/surface_prolongation.hpp"
#include "embedded_test_support.hpp"
#include "fem/point_prolongation.hpp"
#include "fem/solid_api.hpp"
#include "fem/solid_components.hpp"

namespace quoril::test {
namespace {

using embedded::add_embedded_solid;

// A short fixed time step shared by the tests below, so that the falls and the contact run do not
// depend on the default.
WorldConfig fast_config() {
    WorldConfig c;
    c.timestep = 0.01;
    return c;
}

// Builds the reference solid from the embedded body's own voxel mesh in a second world, deforms
// both alike and steps them together. The positions are compared with exact equality, so a
// different node or element order, which changes the rounding of sums, would already fail.
TEST(EmbeddedSimulation, EachOrderFallsExactlyLikeTheSameHexSolid) {
    const Surface s = icosphere({0.02, -0.01, 0.5}, 0.25, 1);
    for (ElementOrder order : {ElementOrder::Linear, ElementOrder::Quadratic, ElementOrder::QuadraticSerendipity}) {
        World embedded_world = make_world(fast_config());
        const Entity body = add_embedded_solid(embedded_world, s.V, s.F, {0.2, {}, 0}, soft_material(), 1000.0, order);
        const VoxelMesh& mesh = *embedded_world.registry.get<EmbeddedSurface>(body).voxel_mesh;
        World direct_world = make_world(fast_config());
        HexMesh hex;
        // Only the corner nodes and hexes are handed over; for the quadratic orders add_hex_solid
        // must add the extra nodes in the same sequence as the embedded path does.
        hex.vertices = mesh.nodes;
        hex.hexes = mesh.hexes;
        const Entity direct = fem::add_hex_solid(direct_world, hex, soft_material(), 1000.0, order);
        // Squeeze both the same way so the elastic terms work too.
        const Eigen::Matrix3d A = Eigen::Vector3d(1.05, 0.97, 1.0).asDiagonal();
        fem::apply_affine_transform(embedded_world, body, A, Eigen::Vector3d::Zero());
        fem::apply_affine_transform(direct_world, direct, A, Eigen::Vector3d::Zero());
        for (int k = 0; k < 4; ++k) {
            embedded_world.step();
            direct_world.step();
        }
        const RowMatX3d& a = embedded_world.registry.get<Positions>(body).value;
        const RowMatX3d& b = direct_world.registry.get<Positions>(direct).value;
        // The row counts must agree before the exact comparison, because Eigen's == needs equal
        // sizes.
        ASSERT_EQ(a.rows(), b.rows());
        EXPECT_EQ(a, b) << static_cast<int>(order);
        // The surface follows the nodes through the stored weights.
        const RowMatX3d surf = embedded::read_embedded_surface(embedded_world, body);
        const RowMatX3d expect =
            embedded::apply_surface_prolongation(*embedded_world.registry.get<EmbeddedSurface>(body).prolongation, a);
        EXPECT_EQ(surf, expect);
        // Four steps cover 0.04 s. Under ordinary gravity a free fall takes about 0.5 * 9.81 *
        // 0.04 * 0.04 = 0.0078 m, which leaves room above the 0.005 limit.
        EXPECT_LT(surf.col(2).mean(), s.V.col(2).mean() - 0.005);
    }
}

// Puts one plain solid and one embedded body of each order in a world and steps it once. It then
// checks two kinds of lift: the surface lift, with as many entries per vertex as the element has
// nodes, and the point prolongation, with eight corners whatever the order.
TEST(EmbeddedModule, PointProlongationAndContactSurfacesOfEveryBody) {
    World world = make_world(fast_config());
    Surface tet;
    tet.V.resize(4, 3);
    tet.V << 0.1, 0.1, 0.1, 0.8, 0.1, 0.1, 0.1, 0.8, 0.1, 0.1, 0.1, 0.8;
    tet.F.resize(4, 3);
    tet.F << 0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3;
    const Surface ball = icosphere({2.0, 0, 0}, 0.3, 1);
    const Entity plain = fem::add_hex_solid(world, make_beam_hex_mesh({0.5, 0.5, 0.5}, {1, 1, 1}, {-2, 0, 0}),
                                            soft_material(), 1000.0);
    const Entity A = add_embedded_solid(world, tet.V, tet.F, {0.25, {}, 0}, soft_material(), 1000.0);
    const Entity B = add_embedded_solid(world, ball.V, ball.F, {0.2, {}, 0}, soft_material(), 1000.0,
                                        ElementOrder::Quadratic);
    const Entity C = add_embedded_solid(world, ball.V, ball.F, {0.2, {}, 0}, soft_material(), 1000.0,
                                        ElementOrder::QuadraticSerendipity);
    // B and C come from the same ball, so their rest shapes coincide. Moving only the current
    // positions by +3 and -3 in y separates them while the rest data, from which the weights are
    // taken, stays as it was.
    world.registry.get<Positions>(B).value.col(1).array() += 3.0;
    world.registry.get<Positions>(C).value.col(1).array() -= 3.0;
    // The step comes before the reads below because it sets the modules up: the surface registry
    // and each body's BodyDofLocation are needed from here on.
    world.step();

    const SurfaceRegistry& surfaces = *world.simulator_data()->find<SurfaceRegistry>();
    ASSERT_EQ(surfaces.size(), 4u);
    EXPECT_EQ(surfaces[0].owner, plain);  // the fem module publishes first
    // Embedded bodies appear in reverse order of creation: made as A, B, C, they are published as
    // C, B, A behind the plain solid.
    EXPECT_EQ(surfaces[1].owner, C);
    EXPECT_EQ(surfaces[2].owner, B);
    EXPECT_EQ(surfaces[3].owner, A);
    const ContactSurface& sa = surfaces[3];
    EXPECT_EQ(sa.mesh.V, RowMatX3d(tet.V));
    ASSERT_EQ(sa.mesh.E.rows(), 6);
    // The six distinct edges of the tetrahedron. Its four triangles have 12 sides and each edge is
    // shared by two; each pair is stored with the smaller index first and the pairs are sorted.
    const int edges[6][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};
    for (int e = 0; e < 6; ++e) {
        EXPECT_EQ(sa.mesh.E(e, 0), edges[e][0]);
        EXPECT_EQ(sa.mesh.E(e, 1), edges[e][1]);
    }
    const BodyDofLocation& la = world.registry.get<BodyDofLocation>(A);
    EXPECT_EQ(sa.parent_block_id, la.block);
    EXPECT_EQ(sa.lift.num_points, 4);
    // Four surface vertices with eight linear hex nodes each give 4 * 8 = 32 entries. The
    // quadratic bodies below have 27 and 20 entries for their first vertex.
    EXPECT_EQ(sa.lift.row_starts.back(), 32);
    EXPECT_EQ(sa.contact_offset, 0.0);
    EXPECT_EQ(sa.vertex_area.size(), 0);
    EXPECT_EQ(surfaces[2].lift.row_starts[1], 27);
    EXPECT_EQ(surfaces[1].lift.row_starts[1], 20);
    // Each surface lift carries the rest surface at the start state.
    for (const Entity e : {A, B, C}) {
        const ContactSurface& cs = e == A ? surfaces[3] : e == B ? surfaces[2] : surfaces[1];
        const BodyDofLocation& loc = world.registry.get<BodyDofLocation>(e);
        const RowMatX3d surf = embedded::read_embedded_surface(world, e);
        for (std::int32_t p = 0; p < cs.lift.num_points; ++p) {
            Eigen::Vector3d x = Eigen::Vector3d::Zero();
            for (std::int32_t k = cs.lift.row_begin(p); k < cs.lift.row_end(p); ++k) {
                const LiftEntry& en = cs.lift.entries[std::size_t(k)];
                EXPECT_GE(en.node, loc.first_node);
                // Lift entries carry node numbers of the whole layout, while Positions has rows
                // counted within the body, so first_node is subtracted. The check above keeps that
                // row from going negative.
                x += en.weight * world.registry.get<Positions>(e).value.row(en.node - loc.first_node).transpose();
            }
            EXPECT_LT((x - surf.row(p).transpose()).norm(), 1e-12);
        }
    }
    // The point prolongation: eight voxel corners per point, for every order;
    // no node-indexed builder.
    for (const Entity e : {A, B, C}) {
        // The query points are in rest space: B and C have been moved in their current positions,
        // yet a rest voxel corner still hits its node exactly.
        const PointProlongation& pp = world.registry.get<PointProlongation>(e);
        EXPECT_FALSE(static_cast<bool>(pp.build_nodes));
        RowMatX3d pts(2, 3);
        pts.row(0) = world.registry.get<EmbeddedSurface>(e).voxel_mesh->nodes.row(3);
        pts.row(1) << 50.0, 50.0, 50.0;  // far outside: clamped
        const Lift lift = pp.build(pts);
        ASSERT_EQ(lift.num_points, 2);
        // Offsets 0, 8, 16 mean eight entries for each of the two points, so the clamped point has
        // a full row like the inner one.
        EXPECT_EQ(lift.row_starts, (std::vector<std::int32_t>{0, 8, 16}));
        const std::int32_t first = world.registry.get<BodyDofLocation>(e).first_node;
        int ones = 0;
        for (int k = 0; k < 8; ++k) {
            // The point is voxel corner 3 itself, so one weight is exactly 1 and the other seven
            // exactly 0. The node is first + 3 for the quadratic bodies too, which requires
            // promotion to leave the corner numbering in place.
            if (lift.entries[std::size_t(k)].weight == 1.0) {
                ++ones;
                EXPECT_EQ(lift.entries[std::size_t(k)].node, first + 3);
            } else {
                EXPECT_EQ(lift.entries[std::size_t(k)].weight, 0.0);
            }
        }
        EXPECT_EQ(ones, 1);
    }
    const Lift none = world.registry.get<PointProlongation>(A).build(RowMatX3d(0, 3));
    EXPECT_EQ(none.num_points, 0);
    // The offsets have one element more than there are points, so no points still leaves the
    // leading 0.
    EXPECT_EQ(none.row_starts, (std::vector<std::int32_t>{0}));
    EXPECT_EQ(world.simulator_data()->find<embedded::EmbeddedPinCopies>()->pinned_entities.size(), 0u);
}

// The two triangles have six sides and share edge (1, 2), which they run along in opposite
// directions, so five edges must remain. The vertices are all zero because edges depend on F
// alone. With no owner or prolongation given, the block id is -1, the owner null and the lift has
// no rows.
TEST(EmbeddedModule, ContactSurfaceOfSharedEdges) {
    embedded::EmbeddedSurfaceInput in;
    in.V0 = RowMatX3d::Zero(4, 3);
    in.F.resize(2, 3);
    in.F << 0, 1, 2, 2, 1, 3;
    const ContactSurface s = embedded::make_embedded_contact_surface(in);
    ASSERT_EQ(s.mesh.E.rows(), 5);
    const int edges[5][2] = {{0, 1}, {0, 2}, {1, 2}, {1, 3}, {2, 3}};
    for (int e = 0; e < 5; ++e) EXPECT_EQ(s.mesh.E.row(e), Eigen::RowVector2i(edges[e][0], edges[e][1]));
    EXPECT_EQ(s.parent_block_id, -1);
    EXPECT_TRUE(s.owner_is_null());
    EXPECT_EQ(s.lift.row_starts, (std::vector<std::int32_t>{0}));
}

// The input surface rests on the plane; the voxel hull around it would not.
TEST(EmbeddedSimulation, RestsOnAContactPlaneWithoutTheSurfacePenetrating) {
    WorldConfig config = fast_config();
    config.newton.max_iters = 50;
    config.newton.tolerance = 1e-4;
    World world = make_world(config);
    // The centre at 0.27 less the radius 0.25 leaves a gap of at least 0.02 to the plane, twice
    // dhat, so the ball starts outside the contact range and has to fall into it.
    const Surface s = icosphere({0.0, 0.0, 0.27}, 0.25, 1);
    const Entity body = add_embedded_solid(world, s.V, s.F, {0.1, {}, 0}, StableNeoHookean(LameParams{2e5, 8e5}),
                                           1000.0);
    contact::add_plane(world, Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitZ());
    contact::Config cc;
    cc.dhat = 0.01;
    cc.kappa = 1e4;
    contact::enable(world, cc);
    double lowest = std::numeric_limits<double>::infinity();
    for (int step = 0; step < 60; ++step) {
        world.step();
        // The minimum over all 60 steps is kept, since a brief dip below the plane during landing
        // would not show in the final state.
        lowest = std::min(lowest, embedded::read_embedded_surface(world, body).col(2).minCoeff());
    }
    const RowMatX3d surf = embedded::read_embedded_surface(world, body);
    EXPECT_GT(lowest, 0.0);
    // Together with the check above, this places the lowest vertex between 0 and dhat = 0.01: the
    // ball has come down and is held within the contact range, not still in the air.
    EXPECT_LT(surf.col(2).minCoeff(), cc.dhat);
    // The voxel hull reaches below the surface, through the plane.
    EXPECT_LT(world.registry.get<Positions>(body).value.col(2).minCoeff(), 0.0);
}

}  // namespace
}  // namespace quoril::test
