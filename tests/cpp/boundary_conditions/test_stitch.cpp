/*
 * Checks stitching, which ties chosen vertices of a follower body to an anchor body by removing
 * their DOFs from the solve instead of adding a penalty energy. The stitch call records a bond on
 * the follower and makes a bond entity; resolve_stitch_bonds then asks the anchor's
 * PointProlongation which nodes carry each vertex and turns the answer into the rows of a
 * DofConstraint, which the assembler uses to fold the Hessian. Repeated vertices and chains are
 * tested at both stages, since records can also be written without the call. The first tests use
 * bodies with hand-made locations and anchor maps, the last ones a cantilever stepped by the
 * default simulator, where bonds must be made before the first step and bodies must start in
 * place.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boundary_conditions/bc_components.hpp"
#include "boundary_conditions/bc_test_support.hpp"
#include "boundary_conditions/bond_test_support.hpp"
#include "boundary_conditions/stitch.hpp"
#include "contact/contact_components.hpp"
#include "core/assembly_test_support.hpp"
#include "core/coupled_scalar_assembler.hpp"
#include "core/sim_data_registry.hpp"
#include "core/simulator_factory.hpp"
#include "fem/fem_test_util.hpp"
#include "fem/point_prolongation.hpp"
#include "fem/solid_api.hpp"
#include "fem/solid_components.hpp"

namespace quoril::test {
namespace {

namespace bc = boundary_conditions;

// Both stages use these same words but different exception types: the world function throws
// std::invalid_argument, the resolution std::runtime_error.
const std::string chain_message =
    "stitch: a stitched vertex's anchor point depends on another stitched vertex (a body stitched to itself, or a "
    "chain of stitches); anchor every follower on a body that is not itself stitched there";

// Anchor rows: point i blends the nodes listed in `nodes` (shifted by 4 i)
// with `weights`, on a block of dofs_per_node at dof_offset. Counts calls.
struct AnchorMap {
    std::int32_t dofs_per_node = 3;
    std::int32_t dof_offset = 0;
    // With the default shift, point 0 blends nodes 0 to 3 and point 1 blends nodes 4 to 7. With
    // one node and shift 1, point i simply rides node i past that one.
    std::vector<std::int32_t> nodes{0, 1, 2, 3};
    std::vector<double> weights{0.1, 0.2, 0.3, 0.4};
    std::int32_t shift = 4;
    // Shared because the build function below works on a copy of this struct; a plain int would be
    // counted in the copy and the test would keep reading zero.
    std::shared_ptr<int> calls = std::make_shared<int>(0);

    PointProlongation prolongation() const {
        PointProlongation p;
        // The lambda captures a copy, not the pointer to this object, so the prolongation stays
        // valid after the AnchorMap it came from is gone.
        AnchorMap self = *this;
        p.build = [self](const Eigen::Ref<const RowMatX3d>& pts) {
            ++*self.calls;
            std::vector<std::vector<RowEntry>> rows;
            for (Eigen::Index i = 0; i < pts.rows(); ++i) {
                // An entry is a node with four coefficients: the weight, half of it, its negative,
                // and 2. On a 3-DOF block the first alone counts; on a 12-DOF block each
                // coefficient scales one of the node's four 3-vectors. The four differ, so
                // mixed-up columns show in the tests.
                std::vector<RowEntry> row;
                for (std::size_t k = 0; k < self.nodes.size(); ++k)
                    row.push_back({self.nodes[k] + self.shift * static_cast<std::int32_t>(i), self.weights[k],
                                   0.5 * self.weights[k], -self.weights[k], 2.0});
                rows.push_back(row);
            }
            return sparse_lift(self.dofs_per_node, self.dof_offset, rows);
        };
        return p;
    }
};

// Bodies of 8 nodes (unit cubes, all at the same place, so that every vertex
// of one rests inside the others, as the call checks); bodies are given their
// DOF location and prolongation by hand. The layout has a 3-DOF block of 40
// nodes and a 12-DOF block of 4 nodes behind it.
struct StitchWorld {
    World world = make_bare_world();
    StateLayout layout;
    Entity a, b, c;

    StitchWorld() {
        // The bodies take nodes 0 to 7, 8 to 15 and 16 to 23 of the first block. They are created
        // in this order, and the messages expected further down rely on a and b being entities 0
        // and 1.
        a = body(0);
        b = body(8);
        c = body(16);
        // Forty nodes give DOFs 0 to 119, so the 12-DOF block starts at 120 and the state has 168
        // entries. More nodes than the bodies need leaves free ones that an anchor map may point
        // at.
        layout.add_block({"fem_displacement", 40, 3, BlockKind::Nodal, 1.0});
        layout.add_block({"affine_dofs", 4, 12, BlockKind::Nodal, 1.0});
        layout.allocate_state();
    }
    // Stands in for the simulator's own layout step: the location is written by hand, so a test
    // can resolve bonds without building a simulator.
    Entity body(std::int32_t first_node) {
        const Entity e = fem::add_hex_solid(world, unit_cube_hex(), snh(), 1.0);
        world.registry.emplace<BodyDofLocation>(e, BodyDofLocation{0, first_node, 8});
        return e;
    }
    void anchor(Entity e, const AnchorMap& map) {
        world.registry.emplace_or_replace<PointProlongation>(e, map.prolongation());
    }
    // Reads whatever the registry holds at that moment, so a test can add, change or remove
    // components between the stitch and the resolution.
    DofConstraint resolve() { return bc::resolve_stitch_bonds(world.registry, layout); }
};

// ---- the world function -----------------------------------------------------

TEST(Stitch, RecordsTheBondAndItsEntity) {
    StitchWorld w;
    Registry& reg = w.world.registry;
    const std::uint64_t stamp = structure_stamp(reg);
    const std::size_t alive = reg.alive();
    // The vertices are given out of order, and the record has to keep them so: the constraint's
    // rows later follow this list.
    bc::stitch(w.world, w.a, {3, 1, 5}, w.b);
    EXPECT_EQ(structure_stamp(reg), stamp + 2);  // the bond entity, then one more
    ASSERT_EQ(reg.alive(), alive + 1);
    const Entity bond = *reg.storage<ExcludedBodyPairs>().begin();
    EXPECT_EQ(reg.get<ParentBody>(bond).body, w.a);
    EXPECT_EQ(reg.get<ExcludedBodyPairs>(bond).body_a, w.a);
    EXPECT_EQ(reg.get<ExcludedBodyPairs>(bond).body_b, w.b);
    EXPECT_EQ(*reg.storage<ParentBody>().begin(), bond);

    // An empty list is accepted and still makes a bond and its entity. The second call on the same
    // follower appends to its StitchBonds and does not replace the first bond.
    bc::stitch(w.world, w.a, {}, w.c);
    const StitchBonds& bonds = reg.get<StitchBonds>(w.a);
    ASSERT_EQ(bonds.bonds.size(), 2u);
    EXPECT_EQ(bonds.bonds[0].anchor, w.b);
    EXPECT_EQ(bonds.bonds[0].verts, (std::vector<std::int32_t>{3, 1, 5}));
    EXPECT_EQ(bonds.bonds[1].anchor, w.c);
    EXPECT_TRUE(bonds.bonds[1].verts.empty());
    EXPECT_EQ(reg.storage<ExcludedBodyPairs>().size(), 2u);
    // Two stamp steps per call, the empty list included.
    EXPECT_EQ(structure_stamp(reg), stamp + 4);

    // Stitching a body to itself is refused at the call, with the words the
    // resolution would use, and changes nothing.
    expect_throw_message<std::invalid_argument>([&] { bc::stitch(w.world, w.c, {0}, w.c); }, chain_message);
    // Follower and anchor are compared as bodies, so a self stitch is refused even when no vertex
    // is named.
    expect_throw_message<std::invalid_argument>([&] { bc::stitch(w.world, w.a, {}, w.a); }, chain_message);
    EXPECT_EQ(structure_stamp(reg), stamp + 4);
    EXPECT_EQ(reg.storage<ExcludedBodyPairs>().size(), 2u);
    // The refused follower must not be left with an empty StitchBonds, because the resolution goes
    // by who has that component.
    EXPECT_FALSE(reg.all_of<StitchBonds>(w.c));
}

TEST(Stitch, RefusalsChangeNothing) {
    StitchWorld w;
    Registry& reg = w.world.registry;
    const Entity stray = reg.create();
    const Entity dead = reg.create();
    reg.destroy(dead);
    const std::uint64_t stamp = structure_stamp(reg);
    const std::size_t alive = reg.alive();
    expect_throw_message<std::runtime_error>([&] { bc::stitch(w.world, stray, {0}, w.b); },
                                             entity_to_string(stray) + " has no BodyTag");
    expect_throw_message<std::runtime_error>([&] { bc::stitch(w.world, w.a, {0}, dead); },
                                             entity_to_string(dead) + " is not an entity of this world");
    // Both arguments are bad here, and the follower is the one reported: it is checked before the
    // anchor.
    expect_throw_message<std::runtime_error>([&] { bc::stitch(w.world, dead, {0}, stray); },
                                             entity_to_string(dead) + " is not an entity of this world");
    // The two values just outside the valid range 0 to 7. A valid vertex comes first in the list,
    // so code that stored vertices while checking them would leave a trace in the registry.
    for (const std::int32_t v : {-1, 8}) {
        expect_throw_message<std::invalid_argument>([&] { bc::stitch(w.world, w.a, {0, v}, w.b); },
                                                    "boundary_conditions::stitch: vertex index out of range");
    }
    EXPECT_EQ(structure_stamp(reg), stamp);
    EXPECT_EQ(reg.alive(), alive);
    EXPECT_FALSE(reg.any_of_type<StitchBonds>());
}

// What the resolution refuses from the bonds alone: a vertex eliminated
// twice, an anchor point blending an eliminated vertex. The bodies are unit
// cubes at one place, so vertex v of one rests on vertex v of another, which
// carries it with weight 1 (and every other vertex with weight 0).
TEST(Stitch, RepeatsAndChainsAreRefusedAtTheCall) {
    // The call must throw after the setup has succeeded, so a case can show that a new bond
    // clashes with one already recorded.
    struct Case {
        const char* name;
        std::function<void(StitchWorld&)> before;  // accepted calls
        std::function<void(StitchWorld&)> call;
        std::string message;
    };
    // The follower is body a in each case that expects this message, hence the fixed entity
    // number.
    const auto twice = [](std::int32_t v) {
        return "stitch: vertex " + std::to_string(v) + " of follower Entity{0} is stitched more than once; stitch "
               "every vertex once";
    };
    const auto none = [](StitchWorld&) {};
    // The vertex named is the one whose repeat is met first: in 4, 2, 6, 2, 4 the second 2 comes
    // before the second 4, so 2 is reported. The chain cases go both ways: a new point may rest on
    // a vertex that is already stitched, or a new stitch may remove a vertex that an earlier point
    // rests on.
    const std::vector<Case> cases = {
        {"a vertex listed twice", none, [](StitchWorld& w) { bc::stitch(w.world, w.a, {1, 1}, w.b); }, twice(1)},
        {"a vertex listed again later in the list", none,
         [](StitchWorld& w) { bc::stitch(w.world, w.a, {4, 2, 6, 2, 4}, w.b); }, twice(2)},
        {"a vertex an earlier call stitched", [](StitchWorld& w) { bc::stitch(w.world, w.a, {0, 3}, w.b); },
         [](StitchWorld& w) { bc::stitch(w.world, w.a, {5, 3}, w.c); }, twice(3)},
        {"a vertex an earlier call stitched onto the same anchor",
         [](StitchWorld& w) { bc::stitch(w.world, w.a, {7}, w.b); },
         [](StitchWorld& w) { bc::stitch(w.world, w.a, {7}, w.b); }, twice(7)},
        {"onto an anchor vertex that is itself stitched", [](StitchWorld& w) { bc::stitch(w.world, w.b, {2}, w.c); },
         [](StitchWorld& w) { bc::stitch(w.world, w.a, {0, 2}, w.b); }, chain_message},
        {"the vertex an earlier follower's point rests on",
         [](StitchWorld& w) { bc::stitch(w.world, w.a, {6}, w.b); },
         [](StitchWorld& w) { bc::stitch(w.world, w.b, {1, 6}, w.c); }, chain_message},
        {"a cycle", [](StitchWorld& w) { bc::stitch(w.world, w.a, {4}, w.b); },
         [](StitchWorld& w) { bc::stitch(w.world, w.b, {4}, w.a); }, chain_message},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets a world of its own, since the accepted calls of one would clash with
        // those of the next.
        StitchWorld w;
        c.before(w);
        Registry& reg = w.world.registry;
        // The counts are taken after the setup, so they include its bonds and measure the refused
        // call alone.
        const std::uint64_t stamp = structure_stamp(reg);
        const std::size_t alive = reg.alive();
        const std::size_t bonds_a = reg.all_of<StitchBonds>(w.a) ? reg.get<StitchBonds>(w.a).bonds.size() : 0;
        const std::size_t bonds_b = reg.all_of<StitchBonds>(w.b) ? reg.get<StitchBonds>(w.b).bonds.size() : 0;
        expect_throw_message<std::invalid_argument>([&] { c.call(w); }, c.message);
        EXPECT_EQ(structure_stamp(reg), stamp);
        EXPECT_EQ(reg.alive(), alive);
        EXPECT_EQ(reg.all_of<StitchBonds>(w.a) ? reg.get<StitchBonds>(w.a).bonds.size() : 0, bonds_a);
        EXPECT_EQ(reg.all_of<StitchBonds>(w.b) ? reg.get<StitchBonds>(w.b).bonds.size() : 0, bonds_b);
    }
}

// A chain whose points rest where the middle body's stitched vertices carry
// them with weight 0 is no chain: every stitch is accepted and resolved.
TEST(Stitch, ChainsThroughZeroWeightsAreAccepted) {
    StitchWorld w;
    // Vertices 0 and 1 of a rest on vertices 0 and 1 of b, while b gives up 6 and 7. Body b is
    // both anchor and follower, but no point depends on a vertex that is removed.
    bc::stitch(w.world, w.a, {0, 1}, w.b);
    bc::stitch(w.world, w.b, {6, 7}, w.c);
    AnchorMap onto_b;  // node j of A rides node 8 + j of B
    onto_b.nodes = {8};
    onto_b.weights = {1.0};
    onto_b.shift = 1;
    AnchorMap onto_c = onto_b;
    // Point i of b rides node 22 + i, so vertices 6 and 7 of b land on vertices 6 and 7 of c.
    onto_c.nodes = {16 + 6};
    w.anchor(w.b, onto_b);
    w.anchor(w.c, onto_c);
    const DofConstraint c = w.resolve();
    // The rows of b come first, nodes 8 + 6 and 8 + 7, then those of a: the follower stitched last
    // is resolved first.
    EXPECT_EQ(c.eliminated_nodes, (std::vector<std::int32_t>{14, 15, 0, 1}));
}

// ---- resolution ---------------------------------------------------------------

TEST(ResolveStitchBonds, NoStitchGivesAnEmptyRecord) {
    StitchWorld w;
    // Without any bond the arrays stay empty, even the lookup tables that would otherwise have one
    // entry per DOF. Code that reads them has to look at has_eliminations first.
    const DofConstraint c = w.resolve();
    EXPECT_FALSE(c.has_eliminations);
    EXPECT_TRUE(c.eliminated_dofs.empty());
    EXPECT_TRUE(c.row_offsets.empty());
    EXPECT_TRUE(c.entries.empty());
    EXPECT_TRUE(c.dof_row.empty());
    EXPECT_TRUE(c.eliminated_nodes.empty());
    EXPECT_TRUE(c.node_row_offsets.empty());
    EXPECT_TRUE(c.node_entries.empty());
    EXPECT_TRUE(c.node_row.empty());
}

TEST(ResolveStitchBonds, EmptyVertexListsEliminateNothing) {
    StitchWorld w;
    AnchorMap map;
    w.anchor(w.b, map);
    bc::stitch(w.world, w.a, {}, w.b);
    const DofConstraint c = w.resolve();
    EXPECT_EQ(*map.calls, 1);  // the anchor is still asked, with no points
    EXPECT_FALSE(c.has_eliminations);
    // An offset array has one entry more than there are rows, so zero rows still give a single 0.
    EXPECT_EQ(c.row_offsets, (std::vector<std::int32_t>{0}));
    EXPECT_EQ(c.node_row_offsets, (std::vector<std::int32_t>{0}));
    // Once a bond exists the lookup tables have full length, with -1 for "not eliminated": 40 * 3
    // + 4 * 12 = 168 DOFs, and 168 / 3 = 56 nodes, a 12-DOF node counting as four.
    EXPECT_EQ(c.dof_row, std::vector<std::int32_t>(168, -1));
    EXPECT_EQ(c.node_row, std::vector<std::int32_t>(56, -1));

    // ... and its type is still checked.
    w.world.registry.remove<PointProlongation>(w.b);
    expect_throw_message<std::runtime_error>([&] { w.resolve(); },
                                             "stitch: this anchor body's type does not support stitching");
}

TEST(ResolveStitchBonds, RowsOntoAThreeDofAnchor) {
    StitchWorld w;
    AnchorMap map;
    map.dof_offset = 24;  // the anchor's nodes start at node 8
    w.anchor(w.b, map);
    bc::stitch(w.world, w.a, {5, 2}, w.b);
    const DofConstraint c = w.resolve();
    ASSERT_TRUE(c.has_eliminations);
    EXPECT_EQ(c.eliminated_nodes, (std::vector<std::int32_t>{5, 2}));
    // Vertex 5 gives DOFs 15 to 17 and vertex 2 gives 6 to 8, in the order of the list and not of
    // the DOFs.
    EXPECT_EQ(c.eliminated_dofs, (std::vector<std::int32_t>{15, 16, 17, 6, 7, 8}));
    // Six rows of four entries each, one entry per blended anchor node; the node table below needs
    // one row per vertex instead of three.
    EXPECT_EQ(c.row_offsets, (std::vector<std::int32_t>{0, 4, 8, 12, 16, 20, 24}));
    EXPECT_EQ(c.node_row_offsets, (std::vector<std::int32_t>{0, 4, 8}));
    for (std::int32_t j = 0; j < 2; ++j) {
        for (std::int32_t k = 0; k < 4; ++k) {
            // The map goes by a point's place in the list, not by its vertex number. For the
            // second point (j = 1) and k = 2 this is 8 + 2 + 4 = 14.
            const std::int32_t node = 8 + map.nodes[static_cast<std::size_t>(k)] + 4 * j;
            const double w8 = map.weights[static_cast<std::size_t>(k)];
            const auto& ne = c.node_entries[static_cast<std::size_t>(4 * j + k)];
            EXPECT_EQ(ne.node, node);
            EXPECT_EQ(ne.weight, w8);
            for (std::int32_t comp = 0; comp < 3; ++comp) {
                // A vertex owns three consecutive rows, x, y and z, of four entries each. With j =
                // 1, comp = 2 and k = 3 the index is 12 + 8 + 3 = 23, the last entry, which must
                // name DOF 3 * 15 + 2 = 47.
                const auto& e = c.entries[static_cast<std::size_t>(12 * j + 4 * comp + k)];
                EXPECT_EQ(e.dof, 3 * node + comp);
                EXPECT_EQ(e.weight, w8);
            }
        }
    }
    // dof_row is the inverse of eliminated_dofs: it leads from a DOF back to its row. The count
    // further down makes sure that no other DOF claims a row.
    for (std::size_t r = 0; r < c.eliminated_dofs.size(); ++r)
        EXPECT_EQ(c.dof_row[static_cast<std::size_t>(c.eliminated_dofs[r])], static_cast<std::int32_t>(r));
    EXPECT_EQ(c.node_row[5], 0);
    EXPECT_EQ(c.node_row[2], 1);
    EXPECT_EQ(std::count_if(c.dof_row.begin(), c.dof_row.end(), [](std::int32_t r) { return r >= 0; }), 6);
    c.validate(w.layout.num_dofs(), w.layout.fixed_mask);
}

TEST(ResolveStitchBonds, RowsOntoATwelveDofAnchor) {
    StitchWorld w;
    AnchorMap map;
    map.dofs_per_node = 12;
    map.dof_offset = 120;  // the affine block
    map.nodes = {0, 1};
    map.weights = {0.25, 0.75};
    map.shift = 2;
    w.anchor(w.c, map);
    bc::stitch(w.world, w.b, {7}, w.c);
    const DofConstraint c = w.resolve();
    // Follower node 8 + 7; each anchor entry contributes its four 3-vectors.
    EXPECT_EQ(c.eliminated_nodes, (std::vector<std::int32_t>{15}));
    EXPECT_EQ(c.eliminated_dofs, (std::vector<std::int32_t>{45, 46, 47}));
    // Three rows, two anchor nodes and four coefficients per node give 24 scalar entries; the node
    // table holds the same coefficients once, hence 8.
    ASSERT_EQ(c.entries.size(), 24u);
    ASSERT_EQ(c.node_entries.size(), 8u);
    // The four coefficients that AnchorMap derives from the weights 0.25 and 0.75, written out as
    // numbers.
    const double coef[2][4] = {{0.25, 0.125, -0.25, 2.0}, {0.75, 0.375, -0.75, 2.0}};
    for (int a = 0; a < 2; ++a) {
        for (int m = 0; m < 4; ++m) {
            const auto& ne = c.node_entries[static_cast<std::size_t>(4 * a + m)];
            // The 12-DOF block starts at DOF 120, which is node 40 when counted in threes. The
            // third 3-vector (m = 2) of the second anchor node (a = 1) is therefore node 40 + 4 +
            // 2 = 46.
            EXPECT_EQ(ne.node, 40 + 4 * a + m);
            EXPECT_EQ(ne.weight, coef[a][m]);
            for (int k = 0; k < 3; ++k) {
                const auto& e = c.entries[static_cast<std::size_t>(8 * k + 4 * a + m)];
                // The scalar view of the same entry. For a = 1, m = 2 and k = 1 it is 120 + 12 + 6
                // + 1 = 139, which is 3 * 46 + 1, so both tables agree.
                EXPECT_EQ(e.dof, 120 + 12 * a + 3 * m + k);
                EXPECT_EQ(e.weight, coef[a][m]);
            }
        }
    }
}

// The Hessian of a stitched world folds whole 3x3 blocks onto the anchor's
// nodes, a FEM body's or an affine body's, bit for bit the scalar fold.
TEST(ResolveStitchBonds, TheFoldKeepsBlocksWholeAndEqualsTheScalarFold) {
    // Points 0 and 1 blend nodes 16 to 19 and 20 to 23, the eight nodes of body c.
    AnchorMap three;
    three.dof_offset = 48;  // body c's nodes
    AnchorMap twelve;
    twelve.dofs_per_node = 12;
    twelve.dof_offset = 120;  // the affine block
    twelve.nodes = {0, 1};
    twelve.weights = {0.25, 0.75};
    twelve.shift = 2;
    for (const AnchorMap* map : {&three, &twelve}) {
        StitchWorld w;
        w.anchor(w.c, *map);
        bc::stitch(w.world, w.a, {5, 2}, w.c);
        const DofConstraint c = w.resolve();
        const std::int32_t n = w.layout.num_dofs();
        // The assembler receives the address of the constraint, so c has to stay alive for as long
        // as the assembler is used.
        CoupledScalarAssembler a(&c);
        a.analyze(w.layout);
        ASSERT_TRUE(a.folds_whole_nodes());
        // A fixed seed makes a failure repeatable.
        std::mt19937 rng(3);
        std::uniform_real_distribution<double> val(-1.0, 1.0);
        // Reserves k blocks at once, then fills them by index from the first one. The bounds are
        // half open and count in blocks of the accumulator's own size.
        auto fill = [&](auto& acc, int k, int row_lo, int row_hi, int col_lo, int col_hi) {
            const auto first = acc.reserve_hessian_blocks(k);
            for (int i = 0; i < k; ++i) {
                auto& b = acc.blocks[static_cast<std::size_t>(first + i)];
                b.row = row_lo + static_cast<int>(rng() % static_cast<unsigned>(row_hi - row_lo));
                b.col = col_lo + static_cast<int>(rng() % static_cast<unsigned>(col_hi - col_lo));
                // Scaling by powers of ten from -3 to 3 makes the rounding depend on the order of
                // the additions. A fold that summed in another order would then differ in its last
                // bits, which the comparison below does not forgive.
                for (double& v : b.values) v = val(rng) * std::pow(10.0, static_cast<int>(rng() % 7) - 3);
            }
        };
        // The second pass reuses the assembler with new random blocks, so values or positions left
        // over from the first would show as a mismatch.
        for (int pass = 0; pass < 2; ++pass) {
            a.begin(0);
            fill(*a.accumulator3(), 400, 0, 40, 0, 40);
            // Blocks of 12 count in twelves over the whole state: DOF 120 is block 10, so the four
            // affine nodes are 10 to 13. The rectangular blocks below use this count on one side
            // and the count in threes, 0 to 39, on the other.
            fill(*a.accumulator12(), 3, 10, 14, 10, 14);
            fill(*a.rect_accumulator_12x3(), 20, 10, 14, 0, 40);
            fill(*a.rect_accumulator_3x12(), 20, 0, 40, 10, 14);
            // Single scalar entries may hit any DOF, also one component of a stitched vertex, so
            // the fold has to handle parts that do not form a whole block.
            for (int k = 0; k < 10; ++k)
                a.coupled_scalar_sink()->push_back({static_cast<int>(rng() % n), static_cast<int>(rng() % n), 0.5});
            std::vector<std::uint8_t> mask(static_cast<std::size_t>(n), 0);
            // DOF 50 is 3 * 16 + 2, the z component of the first node of body c. Fixing one
            // component of three tests a node block that is partly masked.
            mask[50] = 1;  // a DOF of an anchor node of the FEM body
            a.finalize(mask);
            ASSERT_TRUE(same_bits(a.matrix, scalar_fold(a, c, mask, w.layout.padding_ranges())))
                << map->dofs_per_node << "-DOF anchor, pass " << pass;
        }
    }
}

TEST(ResolveStitchBonds, FollowersInReverseStorageOrderBondsInCallOrder) {
    StitchWorld w;
    AnchorMap map;
    map.nodes = {20};
    map.weights = {1.0};
    map.shift = 1;
    w.anchor(w.c, map);
    // The calls alternate between the followers, so grouping by follower can be told apart from
    // plain call order.
    bc::stitch(w.world, w.a, {1}, w.c);
    bc::stitch(w.world, w.b, {2}, w.c);
    bc::stitch(w.world, w.a, {3}, w.c);
    const DofConstraint c = w.resolve();
    // Body b, stitched later, comes first with node 8 + 2 = 10. Then follow the two bonds of a in
    // the order they were made, although a call for b lay between them.
    EXPECT_EQ(c.eliminated_nodes, (std::vector<std::int32_t>{10, 1, 3}));
}

TEST(ResolveStitchBonds, Refusals) {
    struct Case {
        std::string name;
        std::function<void(StitchWorld&)> setup;
        std::string message;
    };
    const std::string offset_message = " lifts points with a rest offset or a dense basis (subspace), which a stitch "
                                       "cannot eliminate onto; bond it with attach (a penalty bond) instead";
    // Where the world function accepts a bond, the setup uses it and then spoils what the
    // resolution will need. Where it would refuse, the record is written straight into the
    // registry, so the second line of checks is reached.
    const std::vector<Case> cases = {
        {"anchor without prolongation",
         [](StitchWorld& w) { bc::stitch(w.world, w.a, {0}, w.b); },
         "stitch: this anchor body's type does not support stitching"},
        {"anchor with an empty build",
         [](StitchWorld& w) {
             // The component exists but its build function is empty. Testing for the component
             // alone would lead to calling an empty function.
             w.world.registry.emplace<PointProlongation>(w.b);
             bc::stitch(w.world, w.a, {0}, w.b);
         },
         "stitch: this anchor body's type does not support stitching"},
        {"dense anchor",
         [](StitchWorld& w) {
             PointProlongation p;
             // Each point is given as a full 3 x 4 matrix over shared coordinates, so there are no
             // node entries from which constraint rows could be made.
             p.build = [](const Eigen::Ref<const RowMatX3d>& pts) {
                 return dense_lift(120, std::vector<Eigen::Matrix<double, 3, Eigen::Dynamic>>(
                                            static_cast<std::size_t>(pts.rows()), Eigen::Matrix<double, 3, 4>::Ones()));
             };
             w.world.registry.emplace<PointProlongation>(w.b, p);
             bc::stitch(w.world, w.a, {0}, w.b);
         },
         "stitch: anchor Entity{1}" + offset_message},
        {"anchor with rest offsets",
         [](StitchWorld& w) {
             PointProlongation p;
             p.build = [](const Eigen::Ref<const RowMatX3d>& pts) {
                 Lift l = identity_lift(std::vector<std::int32_t>(static_cast<std::size_t>(pts.rows()), 9), 0);
                 // The offsets are all zero, and the anchor is refused nevertheless: that the lift
                 // carries offsets is what counts, not their values.
                 l.vertex_const.assign(static_cast<std::size_t>(pts.rows()), Eigen::Vector3d::Zero());
                 return l;
             };
             w.world.registry.emplace<PointProlongation>(w.b, p);
             bc::stitch(w.world, w.a, {0}, w.b);
         },
         "stitch: anchor Entity{1}" + offset_message},
        {"self stitch",
         [](StitchWorld& w) {
             // With one node and shift 1, vertices 0 and 1 of a ride nodes 0 and 1, which are
             // those same vertices.
             AnchorMap map;
             map.nodes = {0};
             map.weights = {1.0};
             map.shift = 1;
             w.anchor(w.a, map);
             // The world function refuses this bond; a record made without it
             // is still refused here.
             w.world.registry.emplace<StitchBonds>(w.a).bonds.push_back(StitchBond{w.a, {0, 1}});
         },
         chain_message},
        {"chain",
         [](StitchWorld& w) {
             AnchorMap onto_b;  // node j of A rides node 8 + j of B
             onto_b.nodes = {8};
             onto_b.weights = {1.0};
             onto_b.shift = 1;
             w.anchor(w.b, onto_b);
             AnchorMap onto_c = onto_b;
             // Vertex 0 of a rides node 8, which is vertex 0 of b, and that one is itself
             // eliminated onto node 16.
             onto_c.nodes = {16};
             w.anchor(w.c, onto_c);
             // The world function refuses the second bond; records made
             // without it are still refused here.
             w.world.registry.emplace<StitchBonds>(w.a).bonds.push_back(StitchBond{w.b, {0}});
             w.world.registry.emplace<StitchBonds>(w.b).bonds.push_back(StitchBond{w.c, {0}});
         },
         chain_message},
        {"NaN weight on a stitched DOF",
         [](StitchWorld& w) {
             AnchorMap map;
             map.nodes = {0, 9};
             // Node 0 is the very vertex being stitched. NaN is not equal to zero, so it counts as
             // a dependence; a test for "weight > 0" would miss it.
             map.weights = {std::numeric_limits<double>::quiet_NaN(), 1.0};
             map.shift = 0;
             w.anchor(w.b, map);
             bc::stitch(w.world, w.a, {0}, w.b);
         },
         chain_message},
        {"follower block of 12 DOFs",
         [](StitchWorld& w) {
             // The location is changed after the body was made, so that a solid appears to own
             // nodes of the 12-DOF block.
             w.world.registry.get<BodyDofLocation>(w.a).block = 1;
             AnchorMap map;
             w.anchor(w.b, map);
             bc::stitch(w.world, w.a, {0}, w.b);
         },
         "stitch: follower Entity{0} owns DOF block 'affine_dofs' (dofs_per_node=12), whose DOFs are not per-vertex "
         "positions; a stitch follower must be a FEM solid, shell or rod (bond other bodies with attach)"},
        {"vertex beyond the DOF location",
         [](StitchWorld& w) {
             // The mesh still has 8 vertices, so the call accepts vertex 6, but the location now
             // covers 4 nodes and the resolution compares with that. Vertex 2 comes first and
             // passes.
             w.world.registry.get<BodyDofLocation>(w.a).node_count = 4;
             AnchorMap map;
             w.anchor(w.b, map);
             bc::stitch(w.world, w.a, {2, 6}, w.b);
         },
         "stitch: vertex 6 is out of range for follower Entity{0} (4 nodes)"},
        {"vertex stitched twice",
         [](StitchWorld& w) {
             AnchorMap map;
             map.dof_offset = 24;
             w.anchor(w.b, map);
             w.anchor(w.c, map);
             // Refused by the world function; a record made without it is
             // still refused here.
             bc::stitch(w.world, w.a, {1, 2}, w.b);
             // The second bond has a different anchor, so repeats have to be tracked per follower
             // across its bonds and not within a single list.
             w.world.registry.get<StitchBonds>(w.a).bonds.push_back(StitchBond{w.c, {2}});
         },
         "stitch: vertex 2 of follower Entity{0} is stitched more than once; stitch every vertex once"},
        {"follower without a DOF location",
         [](StitchWorld& w) {
             // The call succeeds without a DOF location, so bonds may be recorded before a layout
             // has been made.
             w.world.registry.remove<BodyDofLocation>(w.a);
             bc::stitch(w.world, w.a, {0}, w.b);
         },
         "Entity{0} has no BodyDofLocation"},
        {"follower without rest positions",
         [](StitchWorld& w) {
             bc::stitch(w.world, w.a, {0}, w.b);
             // Removed after the bond has been recorded, so that the resolution and not the call
             // runs into the missing rest positions.
             w.world.registry.remove<RestPositions>(w.a);
         },
         "Entity{0} has no RestPositions"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StitchWorld w;
        // The expected messages contain entity numbers as fixed text, so the numbering is
        // confirmed before any message is compared.
        ASSERT_EQ(to_integral(w.a), 0u);
        ASSERT_EQ(to_integral(w.b), 1u);
        c.setup(w);
        expect_throw_message<std::runtime_error>([&] { w.resolve(); }, c.message);
    }
}

TEST(ResolveStitchBonds, ZeroWeightsOnStitchedDofsAreAccepted) {
    StitchWorld w;
    AnchorMap map;  // vertex 0 of A rides node 9 of B, with a zero weight on A's own node 0
    map.nodes = {0, 9};
    map.weights = {0.0, 1.0};
    map.shift = 0;
    w.anchor(w.b, map);
    bc::stitch(w.world, w.a, {0}, w.b);
    const DofConstraint c = w.resolve();
    EXPECT_TRUE(c.has_eliminations);
    // Three rows of two entries: the entry with weight zero is kept in the record, not dropped,
    // and does not count as a dependence.
    EXPECT_EQ(c.entries.size(), 6u);
}

// ---- stitched FEM solids through the default simulator -------------------------

// A cantilever of two unit hexes along x, pinned at x = 0, with a unit cube
// hung from its free end: the cube's face x = 2 is stitched onto the beam.
struct Cantilever {
    // The order of the members matters: the beam's initializer uses the world, and C++ initializes
    // members in the order they are declared. The beam is added before the cube, so its 12 nodes
    // come first in the block.
    World world = make_world(WorldConfig{});
    Entity beam = fem::add_hex_solid(world, make_beam_hex_mesh({2, 1, 1}, {2, 1, 1}), snh(), 1000.0);
    Entity cube;
    std::vector<std::int32_t> face;  // cube nodes at x = 2

    Cantilever() {
        HexMesh m = unit_cube_hex();
        // Moves the unit cube to x from 2 to 3, so its near face meets the beam's free end.
        m.vertices.col(0).array() += 2.0;
        cube = fem::add_hex_solid(world, m, snh(), 1000.0);
        fem::pin_face(world, beam, 0, 0.0);
        // Exact comparison works here because 0 + 2 and 1 + 2 have no rounding.
        for (std::int32_t v = 0; v < 8; ++v)
            if (m.vertices(v, 0) == 2.0) face.push_back(v);
    }
    // The beam node resting where cube node v rests.
    std::int32_t beam_node_at(std::int32_t v) const {
        // The meshes number their nodes independently, so the partner is found by rest position
        // with a linear scan. The result is -1 when no beam node lies there, and callers test for
        // that.
        const RowMatX3d& cube_rest = world.registry.get<RestPositions>(cube).value;
        const RowMatX3d& beam_rest = world.registry.get<RestPositions>(beam).value;
        for (Eigen::Index n = 0; n < beam_rest.rows(); ++n)
            if ((beam_rest.row(n) - cube_rest.row(v)).norm() < 1e-12) return static_cast<std::int32_t>(n);
        return -1;
    }
};

TEST(StitchSimulation, TheFollowerRidesItsAnchorExactly) {
    Cantilever c;
    ASSERT_EQ(c.face.size(), 4u);
    bc::stitch(c.world, c.cube, c.face, c.beam);
    const double tip_rest = c.world.registry.get<RestPositions>(c.cube).value(1, 2);
    // The tie is checked after each of eight steps and not just at the end, so drift that builds
    // up over time would be caught.
    for (int step = 0; step < 8; ++step) {
        c.world.step();
        ASSERT_TRUE(c.world.last_report().converged);
        const RowMatX3d cube = fem::read_positions(c.world, c.cube);
        const RowMatX3d beam = fem::read_positions(c.world, c.beam);
        for (const std::int32_t v : c.face) {
            const std::int32_t n = c.beam_node_at(v);
            ASSERT_GE(n, 0);
            // The stitched face shares its nodes' places with the beam, so vertex and node should
            // agree to rounding. A penalty bond under load would leave a visible gap.
            EXPECT_LE((cube.row(v) - beam.row(n)).cwiseAbs().maxCoeff(), 1e-12) << "step " << step << " node " << v;
        }
    }
    // The cube hangs from the sagging beam.
    EXPECT_LT(fem::read_positions(c.world, c.cube)(1, 2), tip_rest - 1e-3);

    // Its twelve face DOFs are eliminated (the cube's nodes follow the beam's 12).
    const DofConstraint* constraint = c.world.simulator_data()->find<DofConstraint>();
    ASSERT_NE(constraint, nullptr);
    // Four vertices with three components each.
    EXPECT_EQ(constraint->eliminated_dofs.size(), 12u);
    EXPECT_EQ(constraint->eliminated_nodes.size(), 4u);
    // Numbers from 12 up belong to the cube, so the follower's nodes were removed and the anchor's
    // stayed in the solve.
    for (const std::int32_t node : constraint->eliminated_nodes) EXPECT_GE(node, 12);
}

TEST(StitchSimulation, AFollowerOutOfPlaceIsRefused) {
    Cantilever c;
    bc::stitch(c.world, c.cube, c.face, c.beam);
    // The cube alone is moved, and along z alone. DOFs 36 and 37, the x and y of its first node,
    // still match the anchor, so 3 * 12 + 2 = 38 is the first to differ, by 0.1.
    fem::apply_affine_transform(c.world, c.cube, Eigen::Matrix3d::Identity(), Eigen::Vector3d(0, 0, 0.1));
    // The first row off its anchor is the z row of the first stitched vertex,
    // node 12 + 0 of the FEM block.
    expect_throw_message<std::runtime_error>(
        [&] { c.world.step(); },
        "DofConstraint: eliminated DOF 38 starts 0.100000 from where its anchor carries it. A stitched follower "
        "rides its anchor, so place (or transform) the two together.");
}

TEST(StitchSimulation, SelfStitchesAndChainsAreRefusedAtTheCall) {
    // The cube hangs from the beam; stitching a beam node back onto the cube
    // (a self stitch, then a chain) would leave the first step nothing to solve.
    const std::vector<std::function<void(Cantilever&)>> before = {
        [](Cantilever&) {},
        [](Cantilever& c) { bc::stitch(c.world, c.cube, c.face, c.beam); },
    };
    const std::vector<std::function<void(Cantilever&)>> calls = {
        [](Cantilever& c) { bc::stitch(c.world, c.cube, {1}, c.cube); },
        [](Cantilever& c) { bc::stitch(c.world, c.beam, {c.beam_node_at(c.face[0])}, c.cube); },
    };
    // Setup and call are paired by index: first a self stitch in a world without bonds, then the
    // beam stitched back onto a cube that already hangs from it.
    for (std::size_t k = 0; k < calls.size(); ++k) {
        SCOPED_TRACE(k);
        Cantilever c;
        before[k](c);
        const std::uint64_t stamp = structure_stamp(c.world.registry);
        const std::size_t alive = c.world.registry.alive();
        expect_throw_message<std::invalid_argument>([&] { calls[k](c); }, chain_message);
        EXPECT_EQ(structure_stamp(c.world.registry), stamp);
        EXPECT_EQ(c.world.registry.alive(), alive);
        // True in both cases: the beam is a follower in the refused call at most.
        EXPECT_FALSE(c.world.registry.all_of<StitchBonds>(c.beam));
        // A copy, because the comparison comes after a step.
        const RowMatX3d rest = c.world.registry.get<RestPositions>(c.cube).value;
        c.world.step();
        EXPECT_TRUE(c.world.last_report().converged);
        EXPECT_LT(fem::read_positions(c.world, c.cube)(1, 2), rest(1, 2));  // it falls or hangs, but moves
    }
}

// Stitched bodies placed apart are refused when the simulator is built, which
// leaves the world unbuilt: moving the follower back onto its anchor mends it.
TEST(StitchSimulation, AFollowerOutOfPlaceCanBeMovedBack) {
    Cantilever c;
    bc::stitch(c.world, c.cube, c.face, c.beam);
    fem::apply_affine_transform(c.world, c.cube, Eigen::Matrix3d::Identity(), Eigen::Vector3d(0, 0, 0.5));
    // The place is compared when the bodies are first built into a simulator, not in the stitch
    // call or the transform, so the step is what throws.
    EXPECT_THROW(c.world.step(), std::runtime_error);
    // 0.5 has an exact binary form, so moving the cube there and back restores its whole-number
    // coordinates without rounding.
    fem::apply_affine_transform(c.world, c.cube, Eigen::Matrix3d::Identity(), Eigen::Vector3d(0, 0, -0.5));
    c.world.step();
    EXPECT_TRUE(c.world.last_report().converged);
}

TEST(StitchSimulation, AStitchAfterTheFirstStepIsRefused) {
    Cantilever c;
    // One step without any bond is enough to fix the structure; the otherwise valid stitch below
    // then comes too late.
    c.world.step();
    const std::uint64_t stamp = structure_stamp(c.world.registry);
    const std::size_t alive = c.world.registry.alive();
    expect_throw_message<std::runtime_error>(
        [&] { bc::stitch(c.world, c.cube, c.face, c.beam); },
        "boundary_conditions::stitch: the world's structure is fixed after its first step. The DOF layout, terms, "
        "and per-body slices are baked then; build the world's structure before stepping it");
    EXPECT_EQ(structure_stamp(c.world.registry), stamp);
    EXPECT_EQ(c.world.registry.alive(), alive);
    // The refused call must leave a world that can still be stepped.
    c.world.step();
}

}  // namespace
}  // namespace quoril::test
