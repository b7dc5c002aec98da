/*
 * Checks how the MPM module plugs into the solver: the state block it declares, the energy terms
 * and stages it supplies, and what a step writes back to the particles. Two tests drive the module
 * by hand, without stepping a world; the others add a small block to a world and step it, the step
 * being where the simulator gets built. The grid found in the simulator's data registry is then
 * compared with the particle component in the world's registry. The last two tests cover structure
 * edits after a step and stored data that stops the build.
 */
#include <gtest/gtest.h>

#include "contact/contact_world.hpp"
#include "core/newton_solver.hpp"
#include "core/nonlinear_solve_stage.hpp"
#include "core/sim_data_registry.hpp"
#include "core/state_layout.hpp"
#include "mpm/mpm_module.hpp"
#include "mpm/mpm_module_spec.hpp"
#include "mpm/mpm_test_support.hpp"

namespace quoril {
namespace {

using mpm_test::message_of;
using mpm_test::simulator_of;

// A free body has no static equilibrium under gravity (the Hessian is
// singular along rigid motions), so Static worlds here have none.
WorldConfig config_with(TimeStepping ts, double dt = 0.01) {
    WorldConfig c;
    c.time_stepping = ts;
    c.timestep = dt;
    if (ts == TimeStepping::Static) c.gravity = {0.0, 0.0, 0.0};
    return c;
}

// A 3 x 3 x 3 block, 27 particles spaced 0.05 apart from the given first corner. Each one's volume
// is its share of the lattice, 0.05 cubed or 1.25e-4, so spacing and volume must change together.
Entity add_block(World& world, const MpmMaterial& mat = mpm_test::solid_material(),
                 MpmConfig cfg = mpm_test::cdpi_config()) {
    return mpm::add_mpm_particles(world, mpm_test::particle_block(3, 3, 3, 0.05, {0.013, 0.021, 0.517}), mat, cfg,
                                  0.05 * 0.05 * 0.05, 0.0);
}

// Needs a world that has already stepped, since the simulator is built then. The cast to a
// reference throws std::bad_cast if the stage holds another solver, so a wrong solver fails the
// test instead of giving an empty list.
std::vector<std::string> term_names(World& world) {
    std::vector<std::string> out;
    auto& solver = dynamic_cast<NewtonSolver&>(simulator_of(world).nonlinear_stage()->solver());
    for (const auto& t : solver.terms()) out.emplace_back(t->name());
    return out;
}

std::vector<std::string> stage_names(World& world) {
    std::vector<std::string> out;
    for (const auto& s : simulator_of(world).stages()) out.emplace_back(s->name());
    return out;
}

TEST(MpmModule, SpecAndBlockQueries) {
    const ModuleSpec spec = make_mpm_module_spec();
    EXPECT_EQ(spec.name, "mpm");
    auto module = spec.cpu_factory(WorldConfig{});
    EXPECT_EQ(module->name(), "mpm");
    // Zero means the block is the module's own but has no nodes yet; a name it doesn't own gives
    // -1, as the loop at the end checks.
    EXPECT_EQ(module->query_block_size("mpm_grid"), 0);  // no grid yet
    StateLayout layout;
    World world = make_world(WorldConfig{});
    // The world holds no particles, yet the block is still declared, with a count of 0.
    module->declare_state(layout, world.registry, WorldConfig{});
    ASSERT_EQ(layout.blocks.size(), 1u);
    EXPECT_EQ(layout.blocks[0].name, "mpm_grid");
    EXPECT_EQ(layout.blocks[0].count, 0);
    EXPECT_EQ(layout.blocks[0].dofs_per_node, 3);
    EXPECT_EQ(layout.blocks[0].kind, BlockKind::Nodal);
    EXPECT_EQ(layout.blocks[0].scale, 1.0);
    for (const char* other : {"fem", "mpm_grid_2", "mpm", ""}) EXPECT_EQ(module->query_block_size(other), -1);
}

TEST(MpmModule, TermsPerTimeStepping) {
    struct Case {
        TimeStepping ts;
        std::vector<std::string> terms;
    };
    // The lists are compared in order as well as by content. Only Static drops the inertia term;
    // QuasiStatic keeps it.
    for (const Case& c : {Case{TimeStepping::BackwardEuler, {"mpm.inertia", "mpm.gravity", "mpm.cdpi_elastic"}},
                          Case{TimeStepping::QuasiStatic, {"mpm.inertia", "mpm.gravity", "mpm.cdpi_elastic"}},
                          Case{TimeStepping::BDF2, {"mpm.inertia", "mpm.gravity", "mpm.cdpi_elastic"}},
                          Case{TimeStepping::Static, {"mpm.gravity", "mpm.cdpi_elastic"}}}) {
        SCOPED_TRACE(static_cast<int>(c.ts));
        World world = make_world(config_with(c.ts));
        add_block(world);
        const WorldConfig cfg = config_with(c.ts);
        StateLayout layout;
        SimDataRegistry published;
        MpmModule module;
        // Each call relies on the one before: the blocks are declared, then their state is
        // allocated, then the module is initialized with that layout, and only then are terms
        // made.
        module.declare_state(layout, world.registry, cfg);
        layout.allocate_state();
        module.initialize(world.registry, cfg, layout, published);
        // The registry holds the module's own grid, not a copy, so changes made later through
        // either pointer are seen by both.
        EXPECT_EQ(published.find<MpmGrid>(), module.grid());
        // Initializing leaves the grid empty. Its nodes and the elastic flag appear only once the
        // energy terms are made, as the checks after the loop show.
        EXPECT_EQ(module.grid()->node_count, 0);
        EXPECT_FALSE(module.grid()->has_elastic_term);
        std::vector<std::string> names;
        for (const auto& t : module.make_energy_terms(layout, published, cfg)) names.emplace_back(t->name());
        EXPECT_EQ(names, c.terms);
        EXPECT_TRUE(module.grid()->has_elastic_term);
        EXPECT_GT(module.query_block_size("mpm_grid"), 0);
        EXPECT_EQ(module.query_block_size("mpm_grid"), module.grid()->node_count);
    }
}

TEST(MpmModule, StagesAndPublishedGridAfterAStep) {
    World world = make_world(config_with(TimeStepping::BackwardEuler));
    add_block(world);
    world.step();
    EXPECT_EQ(term_names(world), (std::vector<std::string>{"mpm.inertia", "mpm.gravity", "mpm.cdpi_elastic"}));
    EXPECT_EQ(stage_names(world),
              (std::vector<std::string>{"mpm.predictor", "nonlinear_solve", "mpm.integrate", "mpm.sync_out"}));
    ASSERT_NE(world.simulator_data(), nullptr);
    MpmGrid* grid = world.simulator_data()->find<MpmGrid>();
    ASSERT_NE(grid, nullptr);
    // The solver's state block must be resized with the grid, or its DOFs would no longer match
    // the nodes.
    EXPECT_EQ(simulator_of(world).state().block("mpm_grid").count, grid->node_count);
    EXPECT_GT(grid->node_count, 0);
    EXPECT_EQ(grid->dt, 0.01);
    EXPECT_EQ(grid->transfer_stamp, 1u);
}

TEST(MpmModule, StepWritesParticlesBackAndKeepsCreationRecords) {
    for (TimeStepping ts : {TimeStepping::BackwardEuler, TimeStepping::QuasiStatic}) {
        SCOPED_TRACE(static_cast<int>(ts));
        World world = make_world(config_with(ts));
        const Entity e = add_block(world);
        // A copy, because the step overwrites this component in place and a reference would
        // compare the new values with themselves.
        const MpmParticles before = world.registry.get<MpmParticles>(e);
        world.step();
        const MpmParticles& after = world.registry.get<MpmParticles>(e);
        const MpmGrid& g = *world.simulator_data()->find<MpmGrid>();
        EXPECT_EQ(after.positions, g.positions);
        EXPECT_NE(after.positions, before.positions);
        EXPECT_EQ(after.velocities, g.velocities);
        EXPECT_EQ(after.affine_velocities, g.affine_velocities);
        // Exact equality shows that the step leaves these fields as they were at creation, while
        // positions and velocities come from the grid.
        EXPECT_EQ(after.deformation_gradients, before.deformation_gradients);
        EXPECT_EQ(after.domains, before.domains);
        EXPECT_EQ(after.masses, before.masses);
        double speed = 0.0;
        for (double v : after.velocities) speed = std::max(speed, std::abs(v));
        // The block has moved, as checked above, but a quasi-static step must report exactly zero
        // velocity, not merely a small one.
        if (ts == TimeStepping::QuasiStatic) {
            EXPECT_EQ(speed, 0.0);
            for (double c : after.affine_velocities) EXPECT_EQ(c, 0.0);
        } else {
            EXPECT_GT(speed, 0.0);
        }
    }
}

TEST(MpmModule, EditsAfterTheFirstStepTripTheStamp) {
    World world = make_world(WorldConfig{});
    add_block(world);
    world.step();
    // Taken after the step, so that only the rejected edit could change it.
    const std::uint64_t stamp = structure_stamp(world.registry);
    EXPECT_EQ(message_of([&] { mpm::attach_wall_noslip(world, WallNoSlipConfig{}); }),
              "mpm::attach_wall_noslip: the world's structure is fixed after its first step. The DOF layout, terms, "
              "and per-body slices are baked then; build the world's structure before stepping it");
    EXPECT_EQ(structure_stamp(world.registry), stamp);
    EXPECT_FALSE(world.registry.ctx().contains<WallNoSlipConfig>());
    // The refused call must leave nothing behind: same stamp, no stored config, and a world that
    // still steps.
    EXPECT_EQ(message_of([&] { world.step(); }), "<no exception>");
}

TEST(MpmModule, BadStoredDomainStopsTheBuild) {
    World world = make_world(WorldConfig{});
    const Entity e = add_block(world);
    auto& parts = world.registry.get<MpmParticles>(e);
    // Clears the off-diagonal entries too, leaving each 3 x 3 domain purely diagonal once the loop
    // below has run.
    parts.domains.assign(parts.domains.size(), 0.0);
    // Diagonal entries sit at offsets 0, 4 and 8 of each particle's nine values, so particle 4
    // fills 36, 40 and 44. Its 0.1 equals the cell size exactly, which tests that the limit itself
    // is refused; the others, at 0.05, are accepted.
    for (int p = 0; p < parts.count(); ++p)
        for (int a = 0; a < 3; ++a) parts.domains[9 * p + 4 * a] = p == 4 ? 0.1 : 0.05;
    EXPECT_EQ(message_of([&] { world.step(); }),
              "MPM: particle 4's CDPI domain spans 0.100000 m on an axis, not less than one cell (cell_size 0.100000 "
              "m)");
    // A failed build must not leave a half-made simulator in the world.
    EXPECT_EQ(world.simulator, nullptr);
}

}  // namespace
}  // namespace quoril
