/*
 * Drives FemModule by hand through the steps a simulator would take, and checks what each step
 * leaves in the world, the state layout and the shared registries. ModuleRun holds those objects
 * together: declaring state extracts the solid record and adds its block, allocation follows, then
 * initialize publishes the record and fills surfaces, and the terms are made last. The tests build
 * a world first, tags and pins included, because the module reads it during that sequence. They
 * cover node numbering across bodies, the choice and order of terms, bodies left out, and failures
 * that must leave earlier results alone.
 */
#include <gtest/gtest.h>

#include "core/implicit_simulator.hpp"
#include "core/newton_solver.hpp"
#include "core/sim_data_registry.hpp"
#include "core/simulator_factory.hpp"
#include "core/state_layout.hpp"
#include "core/step_context.hpp"
#include "core/surface_registry.hpp"
#include "fem/fem_module.hpp"
#include "fem/fem_module_spec.hpp"
#include "fem/fem_test_util.hpp"
#include "fem/point_prolongation.hpp"
#include "fem/solid_api.hpp"
#include "fem/solid_components.hpp"

namespace quoril::test {
namespace {

// A module driven through the simulator's build sequence by hand.
struct ModuleRun {
    // Members are destroyed in reverse order, so the terms go before the module whose solid record
    // they point into. Keep the terms declared after the module.
    FemModule module;
    StateLayout layout;
    SimDataRegistry published;
    SurfaceRegistry surfaces;
    std::vector<std::unique_ptr<EnergyTerm>> terms;

    // The order matters: the block must be declared before storage is allocated, and the surface
    // registry must be published before initialize looks for it. Passing false leaves it out, for
    // a world without surfaces.
    void build(World& world, bool with_surfaces = true) {
        module.declare_state(layout, world.registry, world.config);
        layout.allocate_state();
        if (with_surfaces) published.publish(&surfaces);
        module.initialize(world.registry, world.config, layout, published);
        terms = module.make_energy_terms(layout, published, world.config);
    }
    std::vector<std::string> term_names() const {
        std::vector<std::string> names;
        for (const auto& t : terms) names.emplace_back(t->name());
        return names;
    }
};

TEST(FemModule, SpecNamesTheModule) {
    const ModuleSpec spec = make_fem_module_spec();
    EXPECT_EQ(spec.name, "fem");
    const auto module = spec.cpu_factory(WorldConfig{});
    EXPECT_EQ(module->name(), "fem");
    // There is no solid record until declare_state has run, so callers must expect null from a
    // fresh module.
    EXPECT_EQ(static_cast<FemModule&>(*module).solid(), nullptr);
}

TEST(FemModule, DeclaresStateAndStampsBodies) {
    World world = make_bare_world();
    world.config.timestep = 0.02;
    world.config.gravity = {1.0, 2.0, 3.0};
    const Entity a = fem::add_hex_solid(world, test::two_hexes(), snh(), 2.0);
    const Entity b = fem::add_tet_solid(world, unit_tet(), snh(), 1.0);
    fem::pin_face(world, b, 2, 0.0);  // local nodes 0, 1, 2
    fem::apply_affine_transform(world, b, Eigen::Matrix3d::Identity(), Eigen::Vector3d(0, 0, 5));
    ModuleRun run;
    run.build(world);
    const fem::SolidData& s = *run.module.solid();
    ASSERT_EQ(run.layout.blocks.size(), 1u);
    EXPECT_EQ(run.layout.blocks[0].name, "fem_displacement");
    // The bodies share one block: 12 nodes of the two hexes followed by the 4 nodes of the tet.
    EXPECT_EQ(run.layout.blocks[0].count, 16);
    EXPECT_EQ(run.layout.blocks[0].dofs_per_node, 3);
    EXPECT_EQ(s.dt, 0.02);
    EXPECT_EQ(s.timestep, 0.02);
    EXPECT_EQ(s.gravity, (std::array<double, 3>{1.0, 2.0, 3.0}));
    // The registry hands out the module's own record, not a copy, so the module must outlive its
    // readers.
    EXPECT_EQ(run.published.find<fem::SolidData>(), &s);
    // Initial state and fixed DOFs.
    const ConstBlockValues x = std::as_const(run.layout).block_values("fem_displacement");
    EXPECT_EQ(RowMatX3d(x), s.x);
    EXPECT_EQ(x(12, 2), 5.0);
    const auto mask = std::as_const(run.layout).block_span("fem_displacement");
    // Local nodes 0, 1 and 2 of the tet are block nodes 12, 13 and 14, so their DOFs run from 12 *
    // 3 = 36 up to but not including 45. The tet's last node, at 45 to 47, stays free.
    for (std::size_t d = 0; d < mask.size(); ++d) EXPECT_EQ(mask[d], d >= 36 && d < 45 ? 1 : 0) << d;
    // Per-body components.
    const auto& la = world.registry.get<BodyDofLocation>(a);
    const auto& lb = world.registry.get<BodyDofLocation>(b);
    EXPECT_EQ(la.block, 0);
    EXPECT_EQ(la.first_node, 0);
    EXPECT_EQ(la.node_count, 12);
    EXPECT_EQ(lb.block, 0);
    EXPECT_EQ(lb.first_node, 12);
    EXPECT_EQ(lb.node_count, 4);
    EXPECT_EQ(world.registry.get<NodalVolume>(b).value.size(), 4);
    // The nodal values add up to the volume of the body: 1/6 for the unit tet and 2 for the two
    // unit cubes. Body a has density 2, so sums of mass would give 4 instead.
    EXPECT_NEAR(world.registry.get<NodalVolume>(b).value.sum(), 1.0 / 6.0, 1e-15);
    EXPECT_NEAR(world.registry.get<NodalVolume>(a).value.sum(), 2.0, 1e-14);
    EXPECT_TRUE(static_cast<bool>(world.registry.get<PointProlongation>(a).build));
    EXPECT_FALSE(static_cast<bool>(world.registry.get<PointProlongation>(a).build_nodes));
    // One surface per body, in body order, stamped with block and owner.
    ASSERT_EQ(run.surfaces.size(), 2u);
    EXPECT_EQ(run.surfaces[0].owner, a);
    EXPECT_EQ(run.surfaces[1].owner, b);
    EXPECT_EQ(run.surfaces[1].parent_block_id, 0);
    // Surface entries use node numbers of the whole block, so the second body's first entry is
    // node 12 and not its local node 0.
    EXPECT_EQ(run.surfaces[1].lift.entries.front().node, 12);
    // Terms in order.
    EXPECT_EQ(run.term_names(), (std::vector<std::string>{"inertia", "gravity", "elastic_hex_q1_stable_neohookean",
                                                          "elastic_tet_p1_stable_neohookean"}));
}

TEST(FemModule, StaticHasNoInertiaAndQuadraticBodiesGetConsistentTerms) {
    // The same two quadratic bodies are built under both schemes, so the difference in the term
    // lists comes from the time stepping alone.
    for (TimeStepping scheme : {TimeStepping::Static, TimeStepping::BDF2}) {
        World world = make_bare_world();
        world.config.time_stepping = scheme;
        fem::add_tet_solid(world, unit_tet(), snh(), 1.0, ElementOrder::Quadratic);
        fem::add_hex_solid(world, unit_cube_hex(), ARAP(LameParams{1, 1}), 1.0, ElementOrder::Quadratic);
        ModuleRun run;
        run.build(world);
        const std::vector<std::string> expected =
            scheme == TimeStepping::Static
                ? std::vector<std::string>{"gravity", "elastic_tet_p2_stable_neohookean", "elastic_hex_q2_arap"}
                : std::vector<std::string>{"inertia", "inertia_consistent_tet_p2", "inertia_consistent_hex_q2",
                                           "gravity", "elastic_tet_p2_stable_neohookean", "elastic_hex_q2_arap"};
        EXPECT_EQ(run.term_names(), expected);
        const fem::SolidData& s = *run.module.solid();
        // Consistent mass goes into a term per element kind, so the nodal inertia mass must be
        // zero or the bodies would be counted twice. The lumped mass stays positive beside it,
        // under the static scheme too.
        EXPECT_TRUE(s.inertia_mass.isZero());
        EXPECT_GT(s.lumped_mass.minCoeff(), 0.0);
    }
}

TEST(FemModule, EmbeddedBodiesPublishNoSurfaceAndSubspaceBodiesAreLeftOut) {
    World world = make_bare_world();
    const Entity a = fem::add_hex_solid(world, unit_cube_hex(), snh(), 1.0);
    const Entity embedded = fem::add_hex_solid(world, unit_cube_hex(), snh(), 1.0);
    const Entity c = fem::add_tet_solid(world, unit_tet(), snh(), 1.0);
    const Entity owned = fem::add_tet_solid(world, unit_tet(), snh(), 1.0);
    // The tags have to be in place before the build, since the module reads them while it extracts
    // bodies and surfaces.
    world.registry.emplace<EmbeddedBodyTag>(embedded);
    world.registry.emplace<SubspaceOwned>(owned);
    ModuleRun run;
    run.build(world);
    EXPECT_EQ(run.module.solid()->entities, (std::vector<Entity>{a, embedded, c}));
    ASSERT_EQ(run.surfaces.size(), 2u);
    EXPECT_EQ(run.surfaces[0].owner, a);
    // Surfaces are packed without a gap for the embedded body, so index 1 is the third body. Match
    // surfaces by owner, not by body index.
    EXPECT_EQ(run.surfaces[1].owner, c);
    EXPECT_TRUE(world.registry.all_of<BodyDofLocation>(embedded));
    EXPECT_TRUE(world.registry.all_of<PointProlongation>(embedded));
    EXPECT_FALSE(world.registry.all_of<BodyDofLocation>(owned));
}

TEST(FemModule, OnlySubspaceBodies) {
    World world = make_bare_world();
    const Entity owned = fem::add_hex_solid(world, unit_cube_hex(), snh(), 1.0);
    world.registry.emplace<SubspaceOwned>(owned);
    ModuleRun run;
    run.build(world);
    EXPECT_TRUE(run.layout.blocks.empty());
    // An empty record is still published, so a reader finds a solid with zero nodes and not a
    // missing entry.
    EXPECT_EQ(run.published.find<fem::SolidData>(), run.module.solid());
    EXPECT_EQ(run.module.solid()->node_count(), 0);
    EXPECT_TRUE(run.surfaces.empty());
    EXPECT_TRUE(run.terms.empty());
    EXPECT_FALSE(world.registry.all_of<BodyDofLocation>(owned));
    StepContext ctx;
    ctx.state = &run.layout;
    ctx.world = &world;
    ctx.dt = 0.1;
    // Elements of a braced list can't be moved out and unique_ptr can't be copied, so the stages
    // are released to raw pointers. The loop body takes ownership of each one again.
    for (auto* stage : {run.module.make_predictor_stage().release(), run.module.make_integrate_stage().release(),
                        run.module.make_sync_out_stage().release()}) {
        std::unique_ptr<Stage> owned_stage(stage);
        owned_stage->run(ctx);  // nothing to do, nothing to fail
    }
    EXPECT_EQ(run.module.make_sync_in_stage(), nullptr);
}

TEST(FemModule, WithoutSurfaceRegistryNoSurfacesAndSecondPublisherFails) {
    World world = make_bare_world();
    fem::add_hex_solid(world, unit_cube_hex(), snh(), 1.0);
    ModuleRun run;
    run.build(world, false);
    EXPECT_EQ(run.terms.size(), 3u);
    FemModule second;
    // The second module gets a layout of its own, so the failure comes from publishing a second
    // solid record into the registry that already holds one.
    StateLayout layout;
    second.declare_state(layout, world.registry, world.config);
    layout.allocate_state();
    EXPECT_THROW(second.initialize(world.registry, world.config, layout, run.published), std::runtime_error);
}

TEST(FemModule, FailedExtractionKeepsThePreviousRecord) {
    World world = make_bare_world();
    const Entity a = fem::add_hex_solid(world, unit_cube_hex(), snh(), 1.0);
    ModuleRun run;
    run.build(world);
    const fem::SolidData* before = run.module.solid();
    // The unit cube has nodes 0 to 7, so the pin on node 99 makes the next extraction fail.
    world.registry.get<PinnedNode>(a).value.push_back(99);
    StateLayout other;
    EXPECT_THROW(run.module.declare_state(other, world.registry, world.config), std::runtime_error);
    // The same pointer and the empty layout show that the new record is taken over, and the block
    // declared, only after extraction has succeeded.
    EXPECT_EQ(run.module.solid(), before);
    EXPECT_TRUE(other.blocks.empty());
}

}  // namespace
}  // namespace quoril::test
