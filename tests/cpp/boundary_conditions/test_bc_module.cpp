/*
 * Runs the boundary-conditions module both inside whole simulated worlds and as a hand-built
 * object. The whole-world tests first attach pins, loads, cables, cavities or a stitch to box
 * bodies, then let the simulator bake them, and read back stage names, term names and module
 * fields. The hand-built tests publish a DofConstraintRequests list in their own SimDataRegistry,
 * call initialize with the simulator's state, and inspect the merged eliminations. Attachments
 * have to precede the simulator's first use, because the module sizes its arrays from them and
 * sync-in later refuses changed counts.
 */
#include "boundary_conditions/bc_module.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bc_test_support.hpp"
#include "boundary_conditions/attach.hpp"
#include "boundary_conditions/cable_api.hpp"
#include "boundary_conditions/pressure_cavity.hpp"
#include "boundary_conditions/spring_pin.hpp"
#include "boundary_conditions/stitch.hpp"
#include "boundary_conditions/surface_load.hpp"
#include "core/dof_constraint_requests.hpp"
#include "core/sim_data_registry.hpp"
#include "core/step_context.hpp"

namespace quoril::test {
namespace {

namespace bc = boundary_conditions;

using Names = std::vector<std::string>;

// The size is given up front because Eigen's comma initializer fills a matrix that already has its
// shape and does not grow it.
RowMatX3d one_row(double x, double y, double z) {
    RowMatX3d m(1, 3);
    m << x, y, z;
    return m;
}

// The indices are local to the body and start at 0. Global numbering needs the body's offsets as
// well.
std::vector<std::int32_t> all_nodes(const World& world, Entity body) {
    std::vector<std::int32_t> v;
    for (std::int32_t i = 0; i < world.registry.get<RestPositions>(body).value.rows(); ++i) v.push_back(i);
    return v;
}

std::vector<std::int32_t> all_faces(const World& world, Entity body) {
    std::vector<std::int32_t> v;
    for (std::int32_t t = 0; t < fem::read_surface_triangles(world, body).rows(); ++t) v.push_back(t);
    return v;
}

// rfind with position 0 can match just at the start of the string, so this is a prefix test. The
// simulator's order is kept, which lets callers compare against an ordered list.
Names bc_stages(World& world) {
    Names out;
    for (const std::string& s : stage_names(world))
        if (s.rfind("boundary_conditions", 0) == 0) out.push_back(s);
    return out;
}

// The stitch penalty term does not carry the module's prefix, so it is matched by its full name.
// Without that clause an unexpected stitch term would slip past the exact list comparisons.
Names bc_terms(World& world) {
    Names out;
    for (const std::string& s : term_names(world))
        if (s.rfind("boundary_conditions", 0) == 0 || s == "penalty_stitch") out.push_back(s);
    return out;
}

// The negative timestep shows that neither the factory nor declare_state validates the config. The
// module adds no state blocks, and it answers null for the predictor and integrator stages because
// it has nothing to advance in time.
TEST(BoundaryConditionsModule, SpecBuildsAnEmptyModuleWhateverTheConfig) {
    const ModuleSpec spec = make_boundary_conditions_module_spec();
    EXPECT_EQ(spec.name, "boundary_conditions");
    WorldConfig odd;
    odd.timestep = -1.0;
    std::unique_ptr<SimModule> m = spec.cpu_factory(odd);
    auto* bcm = dynamic_cast<BoundaryConditionsModule*>(m.get());
    ASSERT_NE(bcm, nullptr);
    EXPECT_EQ(bcm->name(), "boundary_conditions");
    EXPECT_TRUE(bcm->attach_bonds.empty());
    EXPECT_TRUE(bcm->pins.rows.empty());
    EXPECT_FALSE(bcm->eliminations.has_eliminations);
    StateLayout layout;
    Registry registry;
    bcm->declare_state(layout, registry, odd);
    EXPECT_TRUE(layout.blocks.empty());
    EXPECT_EQ(bcm->make_predictor_stage(), nullptr);
    EXPECT_EQ(bcm->make_integrate_stage(), nullptr);
    // -1 is the answer for a block the module does not size; it declared none above.
    EXPECT_EQ(bcm->query_block_size("fem_displacement"), -1);
}

// A load has input to refresh before each step but no result to write back, so sync-in appears
// without sync-out. With nothing to eliminate, the module leaves the DofConstraint key
// unpublished: readers must handle a null find, while the module's own record stays present and
// empty.
TEST(BoundaryConditionsModule, LoadsOnlyGiveASyncInStageAndPublishNoEliminations) {
    World world = make_world(static_config());
    const Entity body = add_box(world, {1, 1, 1}, {1, 1, 1});
    bc::attach_surface_load(world, body, {0}, one_row(0, 0, 1));
    simulator_of(world);
    EXPECT_EQ(bc_stages(world), (Names{"boundary_conditions.sync_in"}));
    EXPECT_EQ(bc_terms(world), (Names{"boundary_conditions.surface_load"}));
    EXPECT_EQ(simulator_of(world).published_data().find<DofConstraint>(), nullptr);
    EXPECT_FALSE(bc_module_of(world)->eliminations.has_eliminations);
    EXPECT_TRUE(bc_module_of(world)->eliminations.eliminated_dofs.empty());
}

TEST(BoundaryConditionsModule, TermsComeInTheirFixedOrderAndSyncOutWhenThereIsSomethingToReport) {
    World world = make_world(static_config());
    const Entity a = add_box(world, {1, 1, 1}, {1, 1, 1});
    // Created in an order unlike the term order. (Attach bonds, whose term
    // would come first, need a follower that lifts its own nodes, which FEM
    // solids do not offer.)
    bc::add_pressure_cavity(world, a, all_faces(world, a), 1.0);
    bc::attach_surface_load(world, a, {0}, one_row(0, 0, 1));
    // Both points lie inside the unit box, at x = 0.2 and x = 0.8, since points outside a body are
    // refused when the cable is added. The loop below reuses them on an identical box.
    RowMatX3d cable_points(2, 3);
    cable_points << 0.2, 0.5, 0.5, 0.8, 0.5, 0.5;
    bc::add_cable(world, a, cable_points);
    bc::pin_to_target(world, a, {0}, one_row(0, 0, 0), 1.0);
    simulator_of(world);
    // The calls above ran cavity, load, cable, pin. The expected list is the exact reverse, so a
    // module that emitted terms in creation order would fail here.
    EXPECT_EQ(bc_terms(world), (Names{"boundary_conditions.spring", "boundary_conditions.cable",
                                      "boundary_conditions.surface_load", "boundary_conditions.pressure_cavity"}));
    // Sync-in runs before every predictor, sync-out after every integrator.
    const Names stages = stage_names(world);
    // front and back are undefined on an empty vector, so the test stops here if there are no
    // stages.
    ASSERT_FALSE(stages.empty());
    EXPECT_EQ(stages.front(), "boundary_conditions.sync_in");
    EXPECT_EQ(stages.back(), "boundary_conditions.sync_out");

    // Each pass builds a fresh world holding one kind of attachment: 0 is a pin, 1 a cavity, 2 a
    // cable. Any one of them is enough to bring in sync-out, unlike the surface load tested above.
    for (int kind = 0; kind < 3; ++kind) {
        SCOPED_TRACE(kind);
        World w = make_world(static_config());
        const Entity body = add_box(w, {1, 1, 1}, {1, 1, 1});
        if (kind == 0) bc::pin_to_target(w, body, {0}, one_row(0, 0, 0), 1.0);
        if (kind == 1) bc::add_pressure_cavity(w, body, all_faces(w, body), 1.0);
        if (kind == 2) bc::add_cable(w, body, cable_points);
        EXPECT_EQ(bc_stages(w), (Names{"boundary_conditions.sync_in", "boundary_conditions.sync_out"}));
    }
}

TEST(BoundaryConditionsModule, WithoutASurfaceRegistryNoLoadOrCavityTermIsMade) {
    World world = make_world(static_config());
    const Entity body = add_box(world, {1, 1, 1}, {1, 1, 1});
    bc::attach_surface_load(world, body, {0}, one_row(0, 0, 1));
    bc::add_pressure_cavity(world, body, all_faces(world, body), 1.0);
    bc::pin_to_target(world, body, {0}, one_row(0, 0, 0), 1.0);
    // This module is separate from the one the simulator owns, so it can be given a table of the
    // test's choosing while still seeing the same registry and state layout.
    BoundaryConditionsModule m;
    ImplicitSimulator& sim = simulator_of(world);
    // Initialize against the simulator's own layout, then build terms from a
    // table that holds no surfaces.
    SimDataRegistry table;
    // The list is empty but still has to be published, because initialize throws when the table
    // holds no request list.
    DofConstraintRequests requests;
    table.publish(&requests);
    m.initialize(world.registry, world.config, sim.state(), table);
    const auto terms = m.make_energy_terms(sim.state(), table, world.config);
    // The load and the cavity are dropped without an error, and the pin's spring survives because
    // it needs no surface data. The count is asserted first since terms[0] is read next.
    ASSERT_EQ(terms.size(), 1u);
    EXPECT_EQ(terms[0]->name(), "boundary_conditions.spring");
}

// ---- DOF eliminations ---------------------------------------------------------

DofConstraint request_for_node(std::int32_t num_dofs, std::int32_t node, std::int32_t anchor, double w) {
    // Ties one node to one anchor with weight w, and writes the same constraint per node and per
    // DOF. For node 3, anchor 0 and w = 0.5, node_row[3] becomes 0 and dof_row[9], [10], [11]
    // become 0, 1, 2. The DOF entries are then {0, 0.5}, {1, 0.5}, {2, 0.5} and row_offsets ends
    // as {0, 1, 2, 3}. Both forms must describe the same elimination.
    DofConstraint c;
    // -1 marks a DOF or node that is not eliminated; any other value is its row number.
    c.dof_row.assign(static_cast<std::size_t>(num_dofs), -1);
    c.node_row.assign(static_cast<std::size_t>(num_dofs / 3), -1);
    // Both offset arrays start with 0 so that row r covers the entries from offsets[r] up to
    // offsets[r + 1].
    c.row_offsets = {0};
    c.node_row_offsets = {0};
    c.node_row[node] = 0;
    c.eliminated_nodes = {node};
    c.node_entries = {{anchor, w}};
    c.node_row_offsets.push_back(1);
    for (int k = 0; k < 3; ++k) {
        c.dof_row[3 * node + k] = k;
        c.eliminated_dofs.push_back(3 * node + k);
        c.entries.push_back({3 * anchor + k, w});
        c.row_offsets.push_back(k + 1);
    }
    c.has_eliminations = true;
    return c;
}

WorldConfig quasi_static() {
    WorldConfig c = static_config();
    c.time_stepping = TimeStepping::QuasiStatic;
    c.timestep = 0.1;
    return c;
}

// The world and the entities that belong to it travel together. The struct is handed around by
// unique_ptr, so the world keeps its address while tests hold references into it.
struct Stitched {
    World world = make_world(quasi_static());
    Entity anchor, follower;
    std::vector<std::int32_t> face;  // follower nodes on x = 1
};

// A follower box [1, 2] x [0, 1]^2 stitched to an anchor box [0, 1]^3 along
// the face they share.
std::unique_ptr<Stitched> stitched_pair() {
    auto s = std::make_unique<Stitched>();
    s->anchor = add_box(s->world, {1, 1, 1}, {1, 1, 1});
    HexMesh m = make_beam_hex_mesh({1, 1, 1}, {1, 1, 1});
    // The shift must come before the mesh is added, so that the follower's rest shape already
    // touches the anchor at x = 1.
    m.vertices.col(0).array() += 1.0;
    s->follower = fem::add_hex_solid(s->world, m, StableNeoHookean(LameParams{1e4, 4e4}), 1000.0);
    // A single hex has eight nodes. After the shift their x is 1 or 2, which doubles hold exactly,
    // so the equality test picks out the four nodes of the shared face.
    for (std::int32_t i = 0; i < 8; ++i)
        if (m.vertices(i, 0) == 1.0) s->face.push_back(i);
    bc::stitch(s->world, s->follower, s->face, s->anchor);
    return s;
}

// With no outside requests the record holds just the stitch's rows: four shared face nodes, four
// eliminated nodes. The published pointer is the address of the module's own field, so the module
// must outlive whatever reads the table.
TEST(BoundaryConditionsModule, AStitchAloneIsPublishedAsItsOwnRecord) {
    auto s = stitched_pair();
    ImplicitSimulator& sim = simulator_of(s->world);
    const BoundaryConditionsModule& m = *bc_module_of(s->world);
    ASSERT_TRUE(m.eliminations.has_eliminations);
    EXPECT_EQ(m.eliminations.eliminated_nodes.size(), 4u);
    EXPECT_EQ(sim.published_data().find<DofConstraint>(), &m.eliminations);
    // And the simulator runs with it: the stitched face rides on the anchor.
    s->world.step();
    EXPECT_TRUE(s->world.last_report().converged);
}

TEST(BoundaryConditionsModule, RequestsComeFirstInTheMergeAndALoneRequestIsCopiedUnchanged) {
    auto s = stitched_pair();
    ImplicitSimulator& sim = simulator_of(s->world);
    const std::int32_t n = sim.state().num_dofs();
    const BodyDofLocation& fl = s->world.registry.get<BodyDofLocation>(s->follower);
    const BodyDofLocation& al = s->world.registry.get<BodyDofLocation>(s->anchor);
    // Block offsets count DOFs, three per node, hence the division. A global node index is this
    // base plus the body's first node plus the local index: a DOF offset of 30, first node 8 and
    // local node 2 would give 10 + 8 + 2 = 20.
    const std::int32_t node_base = sim.state().block_offset_at(fl.block) / 3;
    const std::int32_t shared = node_base + fl.first_node + s->face[0];  // stitched and "hanging"
    const std::int32_t anchor_node = node_base + al.first_node + 0;

    DofConstraintRequests requests;
    requests.push_back(DofConstraint{});  // inactive: skipped
    requests.push_back(request_for_node(n, shared, anchor_node, 1.0));
    // The copy is taken before initialize so the merge can later be shown not to have modified its
    // inputs.
    const DofConstraintRequests before = requests;
    SimDataRegistry table;
    table.publish(&requests);
    BoundaryConditionsModule m;
    m.initialize(s->world.registry, s->world.config, sim.state(), table);
    ASSERT_EQ(table.find<DofConstraint>(), &m.eliminations);
    // The request's row wins for the node both eliminate; the stitch keeps
    // the other three nodes.
    EXPECT_EQ(m.eliminations.eliminated_nodes.size(), 4u);
    // The stitch alone would eliminate four nodes. One of them is claimed by the request, which
    // leaves three, and 1 + 3 gives the four counted above. The shared node sits in front because
    // request rows are placed ahead of stitch rows.
    EXPECT_EQ(m.eliminations.eliminated_nodes.front(), shared);
    const std::int32_t r = m.eliminations.node_row[shared];
    // The row must hold exactly one entry, the request's single anchor. Joining the two sources'
    // entries for the same node would make it longer.
    ASSERT_EQ(m.eliminations.node_row_offsets[r + 1] - m.eliminations.node_row_offsets[r], 1);
    EXPECT_EQ(m.eliminations.node_entries[m.eliminations.node_row_offsets[r]].node, anchor_node);
    EXPECT_EQ(requests[1].eliminated_dofs, before[1].eliminated_dofs);  // inputs untouched

    // Without the stitch a single active request is copied as it is.
    World plain = make_world(static_config());
    const Entity body = add_box(plain, {1, 1, 1}, {1, 1, 1});
    // A pin acts through a spring term and eliminates no DOFs, so the lone request below is the
    // sole source of eliminations.
    bc::pin_to_target(plain, body, {0}, one_row(0, 0, 0), 1.0);
    ImplicitSimulator& psim = simulator_of(plain);
    const std::int32_t pn = psim.state().num_dofs();
    // The inactive record in front must not count as a second source. The active one ties node 3
    // to node 0 at half weight, so DOFs 9, 10 and 11 are eliminated.
    DofConstraintRequests lone{DofConstraint{}, request_for_node(pn, 3, 0, 0.5)};
    SimDataRegistry t2;
    t2.publish(&lone);
    BoundaryConditionsModule m2;
    m2.initialize(plain.registry, plain.config, psim.state(), t2);
    EXPECT_EQ(m2.eliminations.eliminated_dofs, lone[1].eliminated_dofs);
    EXPECT_EQ(m2.eliminations.row_offsets, lone[1].row_offsets);
    EXPECT_EQ(m2.eliminations.dof_row, lone[1].dof_row);
    EXPECT_EQ(m2.eliminations.node_row, lone[1].node_row);
    EXPECT_EQ(t2.find<DofConstraint>(), &m2.eliminations);
}

TEST(BoundaryConditionsModule, InitializeNeedsTheRequestListAndOwnsTheDofConstraintKey) {
    // A stitched pair is used because a module with nothing to eliminate would not publish
    // DofConstraint, and the ownership clash below would not arise.
    auto s = stitched_pair();
    ImplicitSimulator& sim = simulator_of(s->world);
    SimDataRegistry empty;
    BoundaryConditionsModule m;
    expect_throw_message<std::runtime_error>(
        [&] { m.initialize(s->world.registry, s->world.config, sim.state(), empty); },
        "boundary_conditions requires , which no module published (check the spec order)");

    DofConstraintRequests requests;
    DofConstraint someone_elses;
    SimDataRegistry taken;
    // The request list goes in first so that initialize gets past its missing-list check and
    // reaches the clash over the DofConstraint key.
    taken.publish(&requests);
    taken.publish(&someone_elses);
    BoundaryConditionsModule m2;
    expect_throw_message<std::runtime_error>(
        [&] { m2.initialize(s->world.registry, s->world.config, sim.state(), taken); },
        "SimDataRegistry:  is published by two modules; exactly one may own it");
}

// ---- the stages -----------------------------------------------------------------

TEST(BoundaryConditionsModule, SyncInRefusesChangedCountsAndMissingComponents) {
    World world = make_world(static_config());
    const Entity body = add_box(world, {1, 1, 1}, {1, 1, 1});
    const Entity pin = bc::pin_to_target(world, body, all_nodes(world, body),
                                         world.registry.get<RestPositions>(body).value, 1.0);
    const Entity load = bc::attach_surface_load(world, body, {0}, one_row(0, 0, 1));
    // This first step bakes the counts, eight pin targets and one loaded face, against which
    // sync-in compares the components on later steps.
    world.step();

    // Two traction rows against one baked face. Values may change between steps but row counts may
    // not.
    world.registry.get<SurfaceLoad>(load).tractions = RowMatX3d::Zero(2, 3);
    expect_throw_message<std::runtime_error>([&] { world.step(); },
                                             "boundary_conditions sync_in: loaded face count changed since the bake");
    // Restoring one row leaves the pin, with three targets against eight baked, as the sole
    // mismatch, so the next message can be attributed to it.
    world.registry.get<SurfaceLoad>(load).tractions = one_row(0, 0, 0);
    world.registry.get<SpringPin>(pin).targets = RowMatX3d::Zero(3, 3);
    expect_throw_message<std::runtime_error>([&] { world.step(); },
                                             "boundary_conditions sync_in: pin target count changed since the bake");
    // The component is looked up again at every sync-in, so removing it after the bake surfaces as
    // an error on the next step.
    world.registry.remove<SpringPin>(pin);
    expect_throw_message<std::runtime_error>([&] { world.step(); }, entity_to_string(pin) + " has no SpringPin");
}

TEST(BoundaryConditionsModule, SyncOutWritesPinForcesCavityVolumesAndCableState) {
    World world = make_world(static_config());
    const Entity body = add_box(world, {1, 1, 1}, {1, 1, 1}, LameParams{1e5, 1e5});
    const RowMatX3d rest = world.registry.get<RestPositions>(body).value;
    // Every node is sprung to its rest position, which holds the box in place while the cavity
    // pressure pushes its faces outward.
    const Entity pin = bc::pin_to_target(world, body, all_nodes(world, body), rest, 1e4);
    const Entity cavity = bc::add_pressure_cavity(world, body, all_faces(world, body), 10.0);
    RowMatX3d cable_points(3, 3);
    cable_points << 0.1, 0.5, 0.5, 0.5, 0.5, 0.5, 0.9, 0.5, 0.5;
    const Entity cable = bc::add_cable(world, body, cable_points);
    bc::set_cable_tension(world, cable, 5.0);
    world.step();

    const BoundaryConditionsModule& m = *bc_module_of(world);
    // The readers are compared for exact equality with the module's arrays, since sync-out copies
    // the results into components without recomputing them.
    EXPECT_EQ(bc::pin_forces(world, pin), m.pins.forces);
    // Guards the comparison above, which would also pass if both sides were still zero.
    EXPECT_GT(max_abs(m.pins.forces), 0.0);
    EXPECT_EQ(bc::cavity_volume(world, cavity), m.cavities.volumes[0]);
    EXPECT_GT(bc::cavity_volume(world, cavity), 1.0);  // inflated against the springs
    EXPECT_EQ(bc::cable_length(world, cable), m.cables.lengths[0]);
    EXPECT_EQ(bc::cable_tension(world, cable), m.cables.tensions[0]);
    // world_points holds the points of all cables one after another. It equals this cable's points
    // because the world has a single cable.
    EXPECT_EQ(bc::cable_points(world, cable), m.cables.world_points);
    // This value travels the other way: the tension set on the component reached the module's
    // array before the step.
    EXPECT_EQ(m.cables.setpoints[0], 5.0);
    const RowMatX3d w = bc::cable_points(world, cable);
    // The reported length must be the sum of the two segments between the deformed points, not the
    // straight distance from end to end.
    EXPECT_NEAR(bc::cable_length(world, cable), (w.row(1) - w.row(0)).norm() + (w.row(2) - w.row(1)).norm(), 1e-12);
}

}  // namespace
}  // namespace quoril::test
