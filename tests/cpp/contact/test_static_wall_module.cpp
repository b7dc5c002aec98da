/*
 * Follows walls from entities in a world to the contact surfaces that the rest of the simulator
 * reads. `static_lift` is tested alone first, then the module is initialized against a small world
 * and the surfaces it put in the published registry are inspected. The last test runs the module
 * beside a deformable solid and reads the result through the contact policy. Walls own no state,
 * so their points are constants and their surfaces carry block id -1. The surface registry has to
 * be published before `initialize` as soon as the world holds a wall.
 */
#include "contact/static_wall_module.hpp"

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "contact/contact_module.hpp"
#include "contact/contact_module_spec.hpp"
#include "contact/contact_policy.hpp"
#include "contact/contact_world.hpp"
#include "core/implicit_simulator.hpp"
#include "core/sim_data_registry.hpp"
#include "core/state_layout.hpp"
#include "core/surface_registry.hpp"
#include "fem/fem_module_spec.hpp"
#include "world_side_test_support.hpp"

namespace quoril::test {
namespace {

using EdgeRows = Eigen::Matrix<std::int32_t, Eigen::Dynamic, 2>;

contact::WallVertices square(double z) {
    contact::WallVertices V(4, 3);
    V << 0, 0, z, 1, 0, z, 1, 1, z, 0, 1, z;
    return V;
}
contact::WallTriangles two_triangles() {
    contact::WallTriangles F(2, 3);
    F << 0, 1, 2, 0, 2, 3;
    return F;
}

// Publishes the walls of `world` into a fresh surface registry.
SurfaceRegistry wall_surfaces(World& world) {
    std::unique_ptr<SimModule> m = make_static_wall_module_spec().cpu_factory(WorldConfig{});
    StateLayout layout;
    SimDataRegistry published;
    SurfaceRegistry surfaces;
    // The module looks the registry up during `initialize` and adds its surfaces there, so
    // publishing has to come first. With a wall in the world and nothing published, `initialize`
    // throws.
    published.publish(&surfaces);
    m->initialize(world.registry, WorldConfig{}, layout, published);
    // Walls contribute no degrees of freedom, so the layout must come back without a block.
    EXPECT_TRUE(layout.blocks.empty());
    return surfaces;
}

TEST(StaticWallModuleSpec, BuildsAStatelessModule) {
    const ModuleSpec spec = make_static_wall_module_spec();
    EXPECT_EQ(spec.name, "static_wall");
    std::unique_ptr<SimModule> m = spec.cpu_factory(WorldConfig{});
    ASSERT_NE(dynamic_cast<contact::StaticWallModule*>(m.get()), nullptr);
    EXPECT_EQ(m->name(), "static_wall");
    EXPECT_EQ(m->query_block_size("anything"), -1);
    EXPECT_EQ(m->make_predictor_stage(), nullptr);
    EXPECT_EQ(m->make_integrate_stage(), nullptr);
    EXPECT_EQ(m->make_sync_in_stage(), nullptr);
    EXPECT_EQ(m->make_sync_out_stage(), nullptr);
    StateLayout layout;
    // Both registries are left empty here: asking for energy terms needs neither a layout block
    // nor published data, and yields none.
    SimDataRegistry published;
    EXPECT_TRUE(m->make_energy_terms(layout, published, WorldConfig{}).empty());
}

TEST(StaticLift, HoldsFixedPointsOnly) {
    const contact::WallVertices V = square(0.5);
    const Lift lift = contact::static_lift(V, 7);
    EXPECT_EQ(lift.block_id, -1);
    EXPECT_EQ(lift.dofs_per_node, 3);
    EXPECT_EQ(lift.dof_offset, 7);
    EXPECT_EQ(lift.num_points, 4);
    // Row starts hold one entry more than there are points. Five zeros for four points give every
    // point an empty range of entries, so its position comes from `vertex_const` alone and the
    // offset 7 is recorded without being used to read state.
    EXPECT_EQ(lift.row_starts, std::vector<std::int32_t>(5, 0));
    EXPECT_TRUE(lift.entries.empty());
    EXPECT_TRUE(lift.dense.empty());
    EXPECT_FALSE(static_cast<bool>(lift.refresh));
    ASSERT_EQ(lift.vertex_const.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(lift.vertex_const[i], V.row(i).transpose());

    // With no points the leading 0 of the row starts must still be there, so the size stays at
    // points + 1.
    const Lift none = contact::static_lift(contact::WallVertices(0, 3), 0);
    EXPECT_EQ(none.num_points, 0);
    EXPECT_EQ(none.row_starts, std::vector<std::int32_t>{0});
}

TEST(StaticWallModule, PublishesOneStaticSurfacePerWall) {
    World world = make_world(WorldConfig{});
    const Entity w = contact::add_wall(world, "floor", square(-1), two_triangles(), 0.4);
    const SurfaceRegistry surfaces = wall_surfaces(world);
    ASSERT_EQ(surfaces.size(), 1u);
    const ContactSurface& s = surfaces[0];

    EXPECT_EQ(Eigen::MatrixXd(s.mesh.V), Eigen::MatrixXd(square(-1)));
    EXPECT_EQ(contact::WallTriangles(s.mesh.F), two_triangles());
    EdgeRows E(5, 2);
    // The two triangles have six sides, and the diagonal 0-2 is shared, which leaves five edges.
    // Each has its smaller index first, and the rows are in ascending order.
    E << 0, 1, 0, 2, 0, 3, 1, 2, 2, 3;
    EXPECT_EQ(s.mesh.E, E);
    EXPECT_EQ(s.vertex_area.size(), 0);
    EXPECT_EQ(s.contact_offset, 0.0);
    EXPECT_EQ(s.parent_block_id, -1);
    EXPECT_FALSE(s.affine);
    EXPECT_EQ(s.owner, w);
    EXPECT_FALSE(s.deformable());
    EXPECT_EQ(s.lift.dof_offset, 0);

    // The points stay put whatever the state holds.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-5, 5);
    for (int trial = 0; trial < 3; ++trial) {
        // The state has 30 random entries, more than the 12 coordinates of the wall, so a lift
        // that wrongly read from offset 0 would find values and give a different position. The
        // comparison is exact because a constant point involves no rounding.
        Eigen::VectorXd x(30);
        for (Eigen::Index k = 0; k < x.size(); ++k) x[k] = u(rng);
        for (int p = 0; p < 4; ++p) EXPECT_EQ(s.lift.position(p, x), s.mesh.V.row(p).transpose());
    }
}

TEST(StaticWallModule, EdgesAreDistinctAndSortedWhateverTheWinding) {
    contact::WallVertices V(5, 3);
    // Random positions are enough, since the edges depend on the triangle indices alone.
    V.setRandom();
    contact::WallTriangles F(3, 3);
    F << 4, 2, 0, 1, 4, 0, 3, 2, 4;  // a fan around vertex 4, mixed winding
    World world = make_world(WorldConfig{});
    contact::add_wall(world, "fan", V, F);
    const SurfaceRegistry surfaces = wall_surfaces(world);
    // The fan has nine sides. 0-4 and 2-4 each belong to two triangles, so seven edges remain.
    // Sides written as 4-2 or 3-2 must be turned round before duplicates are dropped, or the same
    // edge could be listed twice.
    EdgeRows E(7, 2);
    E << 0, 1, 0, 2, 0, 4, 1, 4, 2, 3, 2, 4, 3, 4;
    EXPECT_EQ(surfaces.at(0).mesh.E, E);
}

TEST(StaticWallModule, WallWithoutTrianglesHasVerticesOnly) {
    World world = make_world(WorldConfig{});
    // contact::add_wall refuses such a wall; the module still reads one placed directly.
    const Entity e = world.registry.create();
    world.registry.emplace<ContactWall>(e, ContactWall{"points", square(0), contact::WallTriangles(0, 3)});
    world.registry.emplace<FrictionCoefficient>(e, FrictionCoefficient{0.0});
    const SurfaceRegistry surfaces = wall_surfaces(world);
    ASSERT_EQ(surfaces.size(), 1u);
    EXPECT_EQ(surfaces[0].mesh.V.rows(), 4);
    EXPECT_EQ(surfaces[0].mesh.E.rows(), 0);
    EXPECT_EQ(surfaces[0].mesh.F.rows(), 0);
    // The lift still covers all four vertices, so a wall of bare points can take part in contact
    // through its vertices.
    EXPECT_EQ(surfaces[0].lift.num_points, 4);
}

TEST(StaticWallModule, MostRecentWallComesFirst) {
    World world = make_world(WorldConfig{});
    const Entity w1 = contact::add_wall(world, "w1", square(1), two_triangles());
    const Entity w2 = contact::add_wall(world, "w2", square(2), two_triangles());
    const SurfaceRegistry surfaces = wall_surfaces(world);
    ASSERT_EQ(surfaces.size(), 2u);
    // Surface indices run against creation order, so a wall has to be found by its `owner`, not by
    // the order of the `add_wall` calls. The height 2.0 confirms that the geometry moved together
    // with the owner.
    EXPECT_EQ(surfaces[0].owner, w2);
    EXPECT_EQ(surfaces[0].mesh.V(0, 2), 2.0);
    EXPECT_EQ(surfaces[1].owner, w1);
}

TEST(StaticWallModule, LooksTheSurfaceRegistryUpOnlyWhenThereIsAWall) {
    World world = make_world(WorldConfig{});
    std::unique_ptr<SimModule> m = make_static_wall_module_spec().cpu_factory(WorldConfig{});
    StateLayout layout;
    SimDataRegistry published;
    m->initialize(world.registry, WorldConfig{}, layout, published);  // no wall: nothing to look up

    // The same module and the same empty `published` are used again. The added wall is the one
    // difference, and it turns the lookup that was skipped before into an error.
    contact::add_wall(world, "w", square(0), two_triangles());
    expect_throw<std::runtime_error>(
        [&] { m->initialize(world.registry, WorldConfig{}, layout, published); },
        "static_wall requires , which no module published (check the spec order)");
}

// Walls next to a solid in a real simulator: the wall surfaces come before
// the solid's, and the contact policy treats walls as static owners that
// collide with neither themselves nor each other.
TEST(StaticWallModule, WallSurfacesMeetTheSolidsInTheContactPolicy) {
    World world = make_world(WorldConfig{});
    const Entity body = add_cube(world, Eigen::Vector3d(0, 0, 0.5), 0.25);
    const Entity w1 = contact::add_wall(world, "w1", square(0), two_triangles(), 0.5);
    const Entity w2 = contact::add_wall(world, "w2", square(-1), two_triangles());
    // The order of the specs fixes the order of the surfaces: the wall module runs first and takes
    // indices 0 and 1, and the solid gets 2. The policy lists below are indexed this way.
    auto sim = sim::make_simulator(world.registry, world.config,
                                   {make_static_wall_module_spec(), make_fem_module_spec()});
    const SurfaceRegistry& surfaces = *sim->published_data().find<SurfaceRegistry>();
    ASSERT_EQ(surfaces.size(), 3u);
    EXPECT_EQ(surfaces[0].owner, w2);
    EXPECT_EQ(surfaces[1].owner, w1);
    EXPECT_EQ(surfaces[2].owner, body);
    EXPECT_TRUE(surfaces[2].deformable());

    const contact::ContactWorldData data = contact::gather_contact_world_data(world.registry);
    // Both broadphase kinds must produce the same lists, as the choice affects how candidates are
    // found and not which surfaces may touch.
    for (auto kind : {contact::BroadphaseKind::FlatQbvh, contact::BroadphaseKind::TwoLevel}) {
        const contact::ContactPolicy policy = contact::make_ipc_term(kind, data, surfaces);
        EXPECT_EQ(policy.surfaces, (std::vector<std::int32_t>{0, 1, 2}));
        // Entries follow the surface order, not the creation order: w2 was added without a
        // coefficient and has 0.0, w1 has 0.5 and the body 0.25.
        EXPECT_EQ(policy.friction, (std::vector<double>{0.0, 0.5, 0.25}));
        EXPECT_EQ(policy.self_contact, (std::vector<std::uint8_t>{0, 0, 1}));
        // The one excluded pair is the two walls. Pairs {0, 2} and {1, 2} are absent, so both
        // walls can still collide with the body.
        EXPECT_EQ(policy.excluded_pairs, (std::vector<std::pair<std::int32_t, std::int32_t>>{{0, 1}}));
    }
}

}  // namespace
}  // namespace quoril::test
