/*
 * Takes the shells module through its setup: the factory creates it, declare_state extracts a host
 * from the world and adds the state blocks, initialize seeds the allocated layout and stamps the
 * bodies, and make_energy_terms lists the terms for the solve. The tests look at what this leaves
 * in the layout, the entity registry and the surface registry. The order is fixed, because
 * allocation needs the declared blocks and initialize needs the allocated storage. The error cases
 * stop in declare_state and check that the module and the world are left usable.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/sim_data_registry.hpp"
#include "core/state_layout.hpp"
#include "core/surface_registry.hpp"
#include "fem/point_prolongation.hpp"
#include "fem/solid_components.hpp"
#include "shell_term_test_support.hpp"
#include "shells/shell_api.hpp"
#include "shells/shell_components.hpp"
#include "shells/shells_module.hpp"
#include "shells/shells_module_spec.hpp"

namespace quoril::shells {
namespace {

using test::grid_mesh;
using test::make_shell_world;

// The simulator's build sequence for one module, with a layout that starts
// with a 1-DOF block so that the shell blocks do not sit at offset 0.
struct Built {
    // Members are destroyed in reverse order, so the terms go first, before the layout and the
    // module that made them.
    std::unique_ptr<SimModule> module;
    StateLayout layout;
    SurfaceRegistry surfaces;
    SimDataRegistry published;
    std::vector<std::unique_ptr<EnergyTerm>> terms;

    // The cast is unchecked and holds because build() creates the module from the shells spec.
    ShellsModule& shells() { return static_cast<ShellsModule&>(*module); }
};

std::unique_ptr<Built> build(World& world, const WorldConfig& config, bool with_surfaces = true) {
    // The result lives on the heap so that its address stays put: published is given a pointer to
    // the surfaces member, which a move of the whole struct would leave behind.
    auto b = std::make_unique<Built>();
    b->module = make_shells_module_spec().cpu_factory(config);
    b->layout.add_block(StateBlock{"leading", 1, 1, BlockKind::Nodal, 1.0});
    b->module->declare_state(b->layout, world.registry, config);
    b->layout.allocate_state();
    // Publishing comes before initialize, which looks the surface registry up there. Without it
    // the lookup finds nothing.
    if (with_surfaces) b->published.publish(&b->surfaces);
    b->module->initialize(world.registry, config, b->layout, b->published);
    b->terms = b->module->make_energy_terms(b->layout, b->published, config);
    return b;
}

std::vector<std::string> names(const std::vector<std::unique_ptr<EnergyTerm>>& terms) {
    std::vector<std::string> out;
    for (const auto& t : terms) out.emplace_back(t->name());
    return out;
}

// Settings not named here keep the defaults of ShellConfig, so a case differs from another just in
// what it passes.
ShellConfig shell_config(BendingModel bending, MembraneModel membrane = MembraneModel::Koiter,
                         double thickness = 0.001, bool strain_limit = false) {
    ShellConfig c;
    c.bending_model = bending;
    c.membrane_model = membrane;
    c.thickness = thickness;
    c.strain_limit = strain_limit;
    return c;
}

TEST(ShellsModule, SpecAndSlots) {
    const ModuleSpec spec = make_shells_module_spec();
    EXPECT_EQ(spec.name, "shells");
    ASSERT_TRUE(static_cast<bool>(spec.cpu_factory));
    WorldConfig config;
    config.timestep = 0.005;
    auto module = spec.cpu_factory(config);
    EXPECT_EQ(module->name(), "shells");
    auto& shells = static_cast<ShellsModule&>(*module);
    EXPECT_EQ(shells.world_config.timestep, 0.005);
    // The factory stores the config without looking at a world; the host appears in declare_state.
    EXPECT_EQ(shells.host, nullptr);
    EXPECT_EQ(module->make_sync_in_stage(), nullptr);
    EXPECT_EQ(module->query_block_size("shell_position"), -1);
}

// One row of the table below: the bodies in creation order, the scheme, the exact term sequence
// and whether a director block is expected.
struct TermCase {
    std::string label;
    std::vector<ShellConfig> bodies;
    TimeStepping scheme;
    std::vector<std::string> terms;
    bool alpha_block;
};

TEST(ShellsModule, BlocksAndTermsInOrder) {
    const auto bac = BendingModel::Bac;
    const auto quad = BendingModel::QuadraticLagrange;
    const auto koiter = MembraneModel::Koiter;
    const auto neo = MembraneModel::NeoHookean;
    // The expected order is inertia, gravity, membrane, strain limit, bending. Membrane models
    // follow their first appearance among the bodies, so a neo-Hookean first body puts that term
    // first. Bac bending comes before quadratic bending even when the quadratic body was added
    // first. One strain-limited body is enough for the strain-limit term. Static drops both
    // inertia terms but keeps the director block, while QuasiStatic keeps them.
    const std::vector<TermCase> cases = {
        {"quadratic only", {shell_config(quad)}, TimeStepping::BackwardEuler,
         {"position_inertia", "gravity", "shell_membrane_koiter", "shell_quadratic_bending"}, false},
        {"quadratic, strain-limited", {shell_config(quad, koiter, 0.001, true)}, TimeStepping::BackwardEuler,
         {"position_inertia", "gravity", "shell_membrane_koiter", "shell_strain_limit", "shell_quadratic_bending"},
         false},
        {"bac, neo-Hookean first", {shell_config(bac, neo), shell_config(bac, koiter)}, TimeStepping::BDF2,
         {"position_inertia", "alpha_inertia", "gravity", "shell_membrane_neohookean", "shell_membrane_koiter",
          "shell_bac_bending"},
         true},
        {"mixed bending, strain-limited", {shell_config(quad), shell_config(bac, koiter, 0.001, true)},
         TimeStepping::QuasiStatic,
         {"position_inertia", "alpha_inertia", "gravity", "shell_membrane_koiter", "shell_strain_limit",
          "shell_bac_bending", "shell_quadratic_bending"},
         true},
        {"static", {shell_config(bac), shell_config(quad, neo)}, TimeStepping::Static,
         {"gravity", "shell_membrane_koiter", "shell_membrane_neohookean", "shell_bac_bending",
          "shell_quadratic_bending"},
         true},
    };
    for (const TermCase& c : cases) {
        // The label is attached to a failure, which would otherwise not say which case of the loop
        // it came from.
        SCOPED_TRACE(c.label);
        World world = make_shell_world();
        for (const ShellConfig& sc : c.bodies) {
            const test::TriMesh m = grid_mesh(2, false);
            add_shell(world, m.V, m.F, sc);
        }
        WorldConfig config;
        config.time_stepping = c.scheme;
        auto b = build(world, config);
        EXPECT_EQ(names(b->terms), c.terms);
        EXPECT_TRUE(b->layout.has_block("shell_position"));
        // The position block spans the bodies together: two 2x2 grids of 9 vertices give a count
        // of 18.
        EXPECT_EQ(b->layout.block("shell_position").count, b->shells().host->vertex_count());
        EXPECT_EQ(b->layout.has_block("shell_alpha"), c.alpha_block);
    }
}

// Director DOFs: one per edge of the Bac bodies, scaled by half the largest
// Bac thickness; a thicker QuadraticLagrange body does not count.
TEST(ShellsModule, AlphaBlockCountAndScale) {
    World world = make_shell_world();
    const test::TriMesh m1 = grid_mesh(1, false), m2 = grid_mesh(2, false);
    add_shell(world, m1.V, m1.F, shell_config(BendingModel::Bac, MembraneModel::Koiter, 0.001));
    add_shell(world, m2.V, m2.F, shell_config(BendingModel::QuadraticLagrange, MembraneModel::Koiter, 0.05));
    add_shell(world, m2.V, m2.F, shell_config(BendingModel::Bac, MembraneModel::Koiter, 0.004));
    auto b = build(world, WorldConfig{});
    const StateBlock& alpha = b->layout.block("shell_alpha");
    // Counting the quadratic body's 16 edges as well would give 37 in place of 21.
    EXPECT_EQ(alpha.count, 5 + 16);  // edges of a 1x1 and a 2x2 grid
    EXPECT_EQ(alpha.dofs_per_node, 1);
    // Half of 0.004, the thicker of the two Bac bodies. Including the 0.05 of the quadratic body
    // would give 0.025.
    EXPECT_DOUBLE_EQ(alpha.scale, 0.002);
    const StateBlock& pos = b->layout.block("shell_position");
    EXPECT_EQ(pos.dofs_per_node, 3);
    EXPECT_EQ(pos.scale, 1.0);
    EXPECT_EQ(b->shells().host->alpha_offset, b->layout.block_offset("shell_alpha"));
    EXPECT_EQ(b->shells().host->position_offset, b->layout.block_offset("shell_position"));
    // The leading one-DOF block pushes the shell blocks back, so an offset left at zero would be
    // noticed.
    EXPECT_GT(b->shells().host->position_offset, 0);
}

// The start state, the fixed DOFs, the per-body stamps and the surfaces.
TEST(ShellsModule, InitializeSeedsStateAndStampsBodies) {
    World world = make_shell_world();
    const test::TriMesh a = grid_mesh(2, false), c = grid_mesh(3, true);
    const Entity A = add_shell(world, a.V, a.F, shell_config(BendingModel::Bac, MembraneModel::Koiter, 0.002));
    const Entity C = add_shell(world, c.V, c.F, shell_config(BendingModel::Bac, MembraneModel::Koiter, 0.006));
    RowMatX3d placed = c.V;
    // Body C starts 0.25 above its rest mesh, so seeding the state from rest positions would not
    // match.
    placed.col(2).array() += 0.25;
    set_initial_positions(world, C, placed);
    // Pins use the body's own numbering. A has 9 vertices, so C's vertex 3 becomes vertex 12 of
    // the stacked block.
    pin_vertices(world, A, {0, 8});
    pin_vertices(world, C, {3});
    world.registry.get<ShellPinnedAlphaEdges>(C).value = {2};
    // The two entries do not fit A's 9 vertices, so a volume left in place would fail the size
    // check below.
    world.registry.emplace<NodalVolume>(A, NodalVolume{Eigen::VectorXd::Ones(2)});  // replaced

    WorldConfig config;
    config.timestep = 0.004;
    config.gravity = {1.0, 2.0, -3.0};
    config.time_stepping = TimeStepping::BDF2;
    auto b = build(world, config);
    const ShellHost& host = *b->shells().host;
    // BDF2 has no history at the start, so the inertia step is the full timestep and not two
    // thirds of it.
    EXPECT_EQ(host.inertia_dt, 0.004);
    EXPECT_EQ(host.timestep, 0.004);
    EXPECT_EQ(host.gravity, (std::array<double, 3>{1.0, 2.0, -3.0}));
    EXPECT_EQ(host.time_stepping, static_cast<std::int32_t>(TimeStepping::BDF2));

    const std::int32_t na = std::int32_t(a.V.rows());
    RowMatX3d stacked(a.V.rows() + c.V.rows(), 3);
    // The host stacks the bodies in the order they were added, A's 9 rows and then C's 16.
    stacked << a.V, placed;
    EXPECT_EQ(RowMatX3d(b->layout.block_values("shell_position")), stacked);
    EXPECT_TRUE((b->layout.block_values("shell_alpha").array() == 0.0).all());

    const std::span<const std::uint8_t> mask = std::as_const(b->layout).block_span("shell_position");
    for (std::int32_t v = 0; v < std::int32_t(stacked.rows()); ++v) {
        const bool pinned = v == 0 || v == 8 || v == na + 3;
        // The mask holds one byte per DOF, three in a row for a vertex. Pinned vertex 12 covers
        // entries 36 to 38, and its neighbours must stay free.
        for (int k = 0; k < 3; ++k) EXPECT_EQ(mask[std::size_t(3 * v + k)], pinned ? 1 : 0) << "vertex " << v;
    }
    const std::span<const std::uint8_t> amask = std::as_const(b->layout).block_span("shell_alpha");
    // The size is asserted before the first entry is read in the loop.
    ASSERT_EQ(host.pinned_directors.size(), 1u);
    for (std::size_t d = 0; d < amask.size(); ++d)
        EXPECT_EQ(amask[d], std::int32_t(d) == host.pinned_directors[0] ? 1 : 0);
    EXPECT_EQ(host.pinned_directors[0], 16 + 2);  // the 2x2 grid's 16 edges come first

    const BlockId block = b->layout.block_id_required("shell_position");
    for (const ShellBodyRange& r : host.bodies) {
        const BodyDofLocation& loc = world.registry.get<BodyDofLocation>(r.entity);
        EXPECT_EQ(loc.block, block);
        // The location is counted in nodes from the start of the block, not in DOFs and not from
        // the start of the whole state: for C it is node 9 with 16 nodes.
        EXPECT_EQ(loc.first_node, r.first_vertex);
        EXPECT_EQ(loc.node_count, r.vertex_count);
        const NodalVolume& vol = world.registry.get<NodalVolume>(r.entity);
        ASSERT_EQ(vol.value.size(), r.vertex_count);
        // The host keeps one volume array for the world, and a body receives its own stretch of
        // it.
        EXPECT_EQ(vol.value, host.vertex_volume.segment(r.first_vertex, r.vertex_count));
        EXPECT_TRUE(static_cast<bool>(world.registry.get<PointProlongation>(r.entity).build));
    }
    // Lumped volumes add up to area times thickness.
    EXPECT_NEAR(world.registry.get<NodalVolume>(A).value.sum(), 1.0 * 0.002, 1e-15);

    // The size is asserted because the entries are then read by index, and surfaces appear in the
    // order of the bodies.
    ASSERT_EQ(b->surfaces.size(), 2u);
    EXPECT_EQ(b->surfaces[0].owner, A);
    EXPECT_EQ(b->surfaces[1].owner, C);
    for (const ContactSurface& s : b->surfaces) {
        EXPECT_EQ(s.parent_block_id, block);
        // Both surfaces carry the offset of the block itself, so C's starting row within the block
        // is not part of this number.
        EXPECT_EQ(s.lift.dof_offset, b->layout.block_offset("shell_position"));
    }
    // Half of C's thickness of 0.006.
    EXPECT_DOUBLE_EQ(b->surfaces[1].contact_offset, 0.003);
}

TEST(ShellsModule, MissingSurfaceRegistryIsSkipped) {
    World world = make_shell_world();
    const test::TriMesh m = grid_mesh(1, false);
    const Entity e = add_shell(world, m.V, m.F, ShellConfig{});
    // The surface registry is optional: initialize goes through without one and still stamps the
    // body with its location.
    auto b = build(world, WorldConfig{}, false);
    EXPECT_TRUE(b->surfaces.empty());
    EXPECT_TRUE(world.registry.all_of<BodyDofLocation>(e));
}

// Extraction failures leave the module without a host and the world's
// registry whole.
TEST(ShellsModule, ExtractionErrorsPropagateAndLeaveTheWorldIntact) {
    {
        World world = make_shell_world();
        StateLayout layout;
        auto module = make_shells_module_spec().cpu_factory(WorldConfig{});
        try {
            module->declare_state(layout, world.registry, WorldConfig{});
            ADD_FAILURE() << "expected an error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "extract_shell_host: no shell body in world");
        }
        // Extraction fails before a block is added, so the layout stays empty.
        EXPECT_TRUE(layout.blocks.empty());
    }
    World world = make_shell_world();
    const test::TriMesh m = grid_mesh(1, false);
    const Entity e = add_shell(world, m.V, m.F, ShellConfig{});
    // The grid has vertices 0 to 3, which makes 4 the first index out of range.
    world.registry.get<ShellPinnedVertices>(e).value = {4};  // behind pin_vertices' back, which refuses it
    // The stamp is taken before the failure, so a structural change made and left behind by
    // extraction would show as a different number.
    const std::uint64_t stamp = structure_stamp(world.registry);
    StateLayout layout;
    auto module = make_shells_module_spec().cpu_factory(WorldConfig{});
    try {
        module->declare_state(layout, world.registry, WorldConfig{});
        ADD_FAILURE() << "expected an error";
    } catch (const std::runtime_error& ex) {
        EXPECT_EQ(std::string(ex.what()), "extract_shell_host: pinned vertex index out of range (per-body)");
    }
    EXPECT_EQ(static_cast<ShellsModule&>(*module).host, nullptr);
    EXPECT_TRUE(layout.blocks.empty());
    EXPECT_TRUE(world.registry.valid(e));
    EXPECT_EQ(world.registry.get<ShellPinnedVertices>(e).value, std::vector<std::int32_t>{4});
    EXPECT_EQ(structure_stamp(world.registry), stamp);
    // The registry still runs its creation listener.
    add_shell(world, m.V, m.F, ShellConfig{});
    // Adding one shell raises the stamp by one. If the failed extraction had lost the listener,
    // the number would not move.
    EXPECT_EQ(structure_stamp(world.registry), stamp + 1);
}

TEST(ShellsModule, DuplicateBlockNameIsRefused) {
    World world = make_shell_world();
    const test::TriMesh m = grid_mesh(1, false);
    add_shell(world, m.V, m.F, ShellConfig{});
    StateLayout layout;
    // The name is taken before the module declares its own block, and the clash is found by name
    // even though the counts differ.
    layout.add_block(StateBlock{"shell_position", 1, 3, BlockKind::Nodal, 1.0});
    auto module = make_shells_module_spec().cpu_factory(WorldConfig{});
    try {
        module->declare_state(layout, world.registry, WorldConfig{});
        ADD_FAILURE() << "expected an error";
    } catch (const std::runtime_error& e) {
        // The message is the layout's own, so declare_state passes the error on unchanged.
        EXPECT_EQ(std::string(e.what()), "StateLayout::add_block: duplicate block name 'shell_position'");
    }
}

}  // namespace
}  // namespace quoril::shells
