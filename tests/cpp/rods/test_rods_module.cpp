/*
 * Builds whole worlds with rods and checks what the rods module leaves behind: state blocks,
 * records on the bodies, the published host, fixed masks, energy terms and contact surfaces. Tests
 * fill a World first and then construct Built, which runs the build steps in order and keeps their
 * results alive for inspection. Many expectations use a second rod, because only there do
 * rod-local and host-wide indices differ.
 */
#include <gtest/gtest.h>

#include "core/sim_data_registry.hpp"
#include "core/state_layout.hpp"
#include "core/surface_registry.hpp"
#include "fem/solid_components.hpp"
#include "rods/rod_test_support.hpp"
#include "rods/rods_module.hpp"
#include "rods/rods_module_spec.hpp"

namespace quoril::rods {
namespace {

// Runs the module's build sequence the way the simulator does.
struct Built {
    // Members are destroyed in reverse order, so the terms go before the module that made them and
    // before the layout and registries passed in to build them.
    StateLayout layout;
    SimDataRegistry published;
    SurfaceRegistry surfaces;
    RodsModule module;
    std::vector<std::unique_ptr<EnergyTerm>> terms;

    // The order matters: blocks are declared before the state is allocated, the surface registry
    // is published before initialize can look for it, and terms are made last from the initialized
    // module. Pins, muscles and materials must already be in the world when this runs.
    Built(World& world, const WorldConfig& config, bool with_surfaces = true) {
        module.declare_state(layout, world.registry, config);
        layout.allocate_state();
        // Only a pointer is published, so what the module registers shows up in the member. When
        // this is skipped the member still exists but stays empty.
        if (with_surfaces) published.publish(&surfaces);
        module.initialize(world.registry, config, layout, published);
        terms = module.make_energy_terms(layout, published, config);
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& t : terms) out.emplace_back(t->name());
        return out;
    }
};

TEST(RodsModule, SpecNameAndFactory) {
    const ModuleSpec spec = make_rods_module_spec();
    EXPECT_EQ(spec.name, "rods");
    auto module = spec.cpu_factory(WorldConfig{});
    EXPECT_EQ(module->name(), "rods");
    EXPECT_EQ(module->query_block_size("rod_position"), -1);
    World empty = make_world(WorldConfig{});
    StateLayout layout;
    EXPECT_EQ(test::message_of([&] { module->declare_state(layout, empty.registry, WorldConfig{}); }),
              "rods::extract_rod_host: world has no rod body");
    // The error has to come before any block is added, so a world without rods leaves the layout
    // untouched.
    EXPECT_TRUE(layout.blocks.empty());
}

TEST(RodsModule, BlocksAndBodyRecords) {
    World world = make_world(WorldConfig{});
    RodMaterial thin, thick;
    thick.radius = 0.05;
    const Entity a = add_rod(world, test::straight_polyline(3, 1.0), thin);
    const Entity b = add_rod(world, test::curved_polyline(4), thick);
    // A stale record is replaced, not duplicated.
    world.registry.emplace<BodyDofLocation>(b, BodyDofLocation{7, 7, 7});
    Built built(world, WorldConfig{});
    const StateBlock& pos = built.layout.block("rod_position");
    const StateBlock& tw = built.layout.block("rod_twist");
    // The rods have 3 and 4 vertices, giving 7 position nodes, and 2 and 3 edges, giving 5 twist
    // nodes.
    EXPECT_EQ(pos.count, 7);
    EXPECT_EQ(pos.dofs_per_node, 3);
    EXPECT_EQ(tw.count, 5);
    EXPECT_EQ(tw.dofs_per_node, 1);
    EXPECT_EQ(tw.scale, 0.01);
    const BlockId id = built.layout.block_id_required("rod_position");
    const auto& loc = world.registry.get<BodyDofLocation>(b);
    EXPECT_EQ(loc.block, id);
    // The second rod starts after the three vertices of the first, so this also shows that the 7,
    // 7, 7 record is gone.
    EXPECT_EQ(loc.first_node, 3);
    EXPECT_EQ(loc.node_count, 4);
    EXPECT_EQ(world.registry.get<BodyDofLocation>(a).first_node, 0);
    const RodHost& h = *built.module.host();
    EXPECT_TRUE(world.registry.get<NodalVolume>(b).value.isApprox(h.vertex_volumes.segment(3, 4)));
    // Compares addresses: the registry must hand out the module's own host, not a copy that could
    // drift from it.
    EXPECT_EQ(built.published.find<RodHost>(), &h);
    // The state holds the start positions and zero twists.
    EXPECT_TRUE(Eigen::MatrixXd(built.layout.block_values("rod_position")).isApprox(h.initial_positions));
    EXPECT_TRUE(built.layout.block_values("rod_twist").isZero());
}

TEST(RodsModule, ConfigurationReachesTheHost) {
    World world = make_world(WorldConfig{});
    add_rod(world, test::straight_polyline(2, 1.0), RodMaterial{});
    WorldConfig c = test::config_with(TimeStepping::BDF2, 0.01);
    c.gravity = {1.0, 2.0, 3.0};
    Built built(world, c);
    const RodHost& h = *built.module.host();
    EXPECT_EQ(h.dt, 0.01);
    EXPECT_EQ(h.time_stepping, TimeStepping::BDF2);
    EXPECT_EQ(h.gravity, c.gravity);
    EXPECT_EQ(built.layout.block("rod_position").count, 2);
    EXPECT_EQ(built.layout.block("rod_twist").count, 1);
}

TEST(RodsModule, PinsAreFixedInTheMask) {
    World world = make_world(WorldConfig{});
    add_rod(world, test::straight_polyline(3, 1.0), RodMaterial{});
    const Entity r = add_rod(world, test::straight_polyline(3, 1.0), RodMaterial{});
    pin_vertices(world, r, {1});
    pin_twist(world, r, {0});
    Built built(world, WorldConfig{});
    const auto mask = built.layout.block_span("rod_position");
    // Vertex 1 of the second rod is host vertex 3 + 1 = 4, which owns entries 12 to 14. The first
    // rod's entries must stay free.
    for (std::size_t d = 0; d < mask.size(); ++d) EXPECT_EQ(mask[d], (d >= 12 && d < 15) ? 1 : 0) << d;
    const auto tmask = built.layout.block_span("rod_twist");
    // Edge 0 of the second rod follows the two edges of the first, so the fixed twist is entry 2.
    EXPECT_EQ(std::vector<std::uint8_t>(tmask.begin(), tmask.end()), (std::vector<std::uint8_t>{0, 0, 1, 0}));
}

TEST(RodsModule, TermListsPerTimeStepping) {
    struct Case {
        TimeStepping scheme;
        bool muscle;
        std::vector<std::string> names;
    };
    const std::vector<std::string> elastic = {"rod_stretch", "rod_bend", "rod_twist"};
    // Builds the expected list in the order the module must produce: leading terms, then the
    // elastic ones, then the muscle term if there is one.
    auto with = [&](std::vector<std::string> head, bool muscle) {
        head.insert(head.end(), elastic.begin(), elastic.end());
        if (muscle) head.push_back("rod_muscle");
        return head;
    };
    const std::vector<std::string> dynamic = {"rod_position_inertia", "rod_twist_inertia", "rod_gravity"};
    // Static drops both inertia terms, while QuasiStatic keeps them and expects the same list as
    // the dynamic schemes.
    const Case cases[] = {
        {TimeStepping::Static, false, with({"rod_gravity"}, false)},
        {TimeStepping::Static, true, with({"rod_gravity"}, true)},
        {TimeStepping::BackwardEuler, false, with(dynamic, false)},
        {TimeStepping::BDF2, true, with(dynamic, true)},
        {TimeStepping::QuasiStatic, true, with(dynamic, true)},
    };
    // Each case gets a fresh world, since a build writes records onto the rod entities and a
    // muscle would carry over to the next case.
    for (const Case& c : cases) {
        World world = make_world(WorldConfig{});
        const Entity r = add_rod(world, test::straight_polyline(4, 1.0), RodMaterial{});
        if (c.muscle) add_rod_muscle(world, r, {0, 3}, 1.0, 1.0, 0.0);
        Built built(world, test::config_with(c.scheme));
        // Comparing whole vectors checks order and count as well as names, so an extra or
        // duplicated term fails.
        EXPECT_EQ(built.names(), c.names);
    }
}

TEST(RodsModule, OneEdgeSurfacePerRod) {
    World world = make_world(WorldConfig{});
    RodMaterial first, second;
    first.radius = 0.02;
    second.radius = 0.07;
    const Entity a = add_rod(world, test::straight_polyline(2, 1.0), first);
    const Entity b = add_rod(world, test::curved_polyline(4), second);
    Built built(world, WorldConfig{});
    ASSERT_EQ(built.surfaces.size(), 2u);
    const BlockId id = built.layout.block_id_required("rod_position");
    const ContactSurface& s0 = built.surfaces[0];
    EXPECT_EQ(s0.owner, a);
    EXPECT_EQ(s0.parent_block_id, id);
    EXPECT_EQ(s0.mesh.V.rows(), 2);
    EXPECT_EQ(s0.mesh.E.rows(), 1);
    EXPECT_EQ(s0.mesh.E(0, 0), 0);
    EXPECT_EQ(s0.mesh.E(0, 1), 1);
    // A rod surface has edges but no faces and no vertex areas; its thickness is carried by
    // contact_offset alone.
    EXPECT_EQ(s0.mesh.F.rows(), 0);
    EXPECT_EQ(s0.vertex_area.size(), 0);
    EXPECT_FALSE(s0.affine);
    const ContactSurface& s1 = built.surfaces[1];
    EXPECT_EQ(s1.owner, b);
    EXPECT_EQ(s0.contact_offset, 0.02);  // each rod's own radius
    EXPECT_EQ(s1.contact_offset, 0.07);
    EXPECT_EQ(s1.mesh.E.rows(), 3);
    // Mesh edges use indices local to the surface: the last edge of the second rod starts at local
    // vertex 2, which is host vertex 4.
    EXPECT_EQ(s1.mesh.E(2, 0), 2);
    // Host rows 2 to 5 belong to the second rod, after the two vertices of the first.
    EXPECT_TRUE(s1.mesh.V.isApprox(built.module.host()->rest_positions.middleRows(2, 4)));
    EXPECT_EQ(s1.lift.num_points, 4);
    // Lift rows name host vertices from the first rod's vertex count on.
    const Eigen::VectorXd& x = built.layout.x;
    // The lift reads the state vector rather than the mesh, so local vertices 0 and 3 must resolve
    // to host rows 2 and 5.
    EXPECT_TRUE(s1.lift.position(0, x).isApprox(built.module.host()->positions.row(2).transpose()));
    EXPECT_TRUE(s1.lift.position(3, x).isApprox(built.module.host()->positions.row(5).transpose()));

    World again = make_world(WorldConfig{});
    add_rod(again, test::straight_polyline(2, 1.0), first);
    // With no surface registry published, the build must still finish and simply register nothing.
    Built without(again, WorldConfig{}, false);
    EXPECT_TRUE(without.surfaces.empty());
}

}  // namespace
}  // namespace quoril::rods
