/*
 * Follows a penalty bond from its recording to the motion it causes: attach stores it on the
 * follower, resolve_attach_bonds turns it into a follower lift and an anchor lift of the same
 * points, and a stepped simulator shows the pull. Recording does not look at prolongations, so a
 * body without a suitable one is reported at resolution, and an empty vertex set later still, when
 * the term is built. The helper prolongations log their arguments through shared pointers, which
 * lets a test see what resolution asked for. For the stepped test a small module gives its bodies
 * a reduced block and node lifts, and shares its previous displacement with a damping term.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boundary_conditions/attach.hpp"
#include "boundary_conditions/attach_penalty_term.hpp"
#include "boundary_conditions/bc_components.hpp"
#include "boundary_conditions/bc_test_support.hpp"
#include "boundary_conditions/bond_test_support.hpp"
#include "boundary_conditions/bc_module.hpp"
#include "contact/contact_components.hpp"
#include "core/accumulator_access.hpp"
#include "core/simulator_factory.hpp"
#include "core/stage.hpp"
#include "core/step_context.hpp"
#include "fem/fem_module_spec.hpp"
#include "fem/fem_test_util.hpp"
#include "fem/solid_api.hpp"
#include "fem/solid_components.hpp"
#include "subspace/subspace_components.hpp"

namespace quoril::test {
namespace {

namespace bc = boundary_conditions;

// A follower prolongation: node v lifts to one dense row over a 3-wide
// reduced block (rest + u), and records the nodes it was asked for.
PointProlongation node_prolongation(std::shared_ptr<std::vector<std::int32_t>> seen, bool rest = true) {
    PointProlongation p;
    p.build_nodes = [seen, rest](const std::vector<std::int32_t>& nodes) {
        *seen = nodes;
        // Every point gets a 3x3 identity Jacobian on the same reduced block, so the lifts differ
        // between nodes in their rest position alone.
        std::vector<Eigen::Matrix<double, 3, Eigen::Dynamic>> rows(nodes.size(), Eigen::Matrix3d::Identity());
        Lift l = dense_lift(100, rows);
        // The rest position encodes the node number, so node 3 gives (3, 6, -3) and a test can
        // tell from the points which nodes were lifted and in what order. With rest false the lift
        // carries no positions, which resolution must refuse.
        if (rest)
            for (const std::int32_t v : nodes) l.vertex_const.push_back(Eigen::Vector3d(v, 2.0 * v, -v));
        return l;
    };
    return p;
}

// An anchor prolongation that records the points it lifts.
PointProlongation point_prolongation(std::shared_ptr<RowMatX3d> seen) {
    PointProlongation p;
    p.build = [seen](const Eigen::Ref<const RowMatX3d>& pts) {
        *seen = pts;
        // The geometry is ignored: each point is mapped to node 0, so the lift has as many points
        // as rows came in, and zero rows give an empty lift.
        return identity_lift(std::vector<std::int32_t>(static_cast<std::size_t>(pts.rows()), 0), 0);
    };
    return p;
}

// Two bodies that may follow penalty bonds: subspace bodies are the kind that
// lift their own nodes; the tests set those lifts by hand.
struct AttachWorld {
    // Members are initialised in declaration order, so world must stay ahead of a and b, whose
    // initialisers use it. Body a is made first and gets id 0, which the expected messages below
    // spell out.
    World world = make_bare_world();
    Entity a = fem::add_hex_solid(world, unit_cube_hex(), snh(), 1.0);
    Entity b = fem::add_hex_solid(world, unit_cube_hex(), snh(), 1.0);
    AttachWorld() {
        // Without this component the two hex solids would be plain FEM bodies, and attach refuses
        // those as followers, as the last test shows.
        world.registry.emplace<SubspaceBody>(a);
        world.registry.emplace<SubspaceBody>(b);
    }
};

// ---- the world function -------------------------------------------------------

TEST(Attach, RecordsTheBondAndItsEntity) {
    AttachWorld w;
    Registry& reg = w.world.registry;
    // Read after the bodies exist, so the difference below comes from the attach call alone.
    const std::uint64_t stamp = structure_stamp(reg);
    bc::attach(w.world, w.a, {7, 0, 7}, w.b, 250.0);
    EXPECT_EQ(structure_stamp(reg), stamp + 2);
    // There is one bond entity at this point, so begin() can only be that one.
    const Entity bond = *reg.storage<ExcludedBodyPairs>().begin();
    EXPECT_EQ(reg.get<ParentBody>(bond).body, w.a);
    EXPECT_EQ(reg.get<ExcludedBodyPairs>(bond).body_a, w.a);
    EXPECT_EQ(reg.get<ExcludedBodyPairs>(bond).body_b, w.b);

    // Leaves out the stiffness to check the default of 1000000, and uses the same follower to
    // check that the bond is appended to the list already there.
    bc::attach(w.world, w.a, {1}, w.b);
    const AttachBonds& bonds = reg.get<AttachBonds>(w.a);
    ASSERT_EQ(bonds.bonds.size(), 2u);
    // The vertex list is kept as given: the repeated 7 is neither merged nor sorted, so each list
    // entry stays a bonded point of its own.
    EXPECT_EQ(bonds.bonds[0].follower_verts, (std::vector<std::int32_t>{7, 0, 7}));
    EXPECT_EQ(bonds.bonds[0].stiffness, 250.0);
    EXPECT_EQ(bonds.bonds[1].anchor, w.b);
    EXPECT_EQ(bonds.bonds[1].stiffness, 1000000.0);
    EXPECT_EQ(reg.storage<ExcludedBodyPairs>().size(), 2u);
    // An attach bond is stored apart from stitch bonds and must not create their component.
    EXPECT_FALSE(reg.any_of_type<StitchBonds>());

    // A body attached to itself passes; the pair {A, A} is for contact to refuse.
    bc::attach(w.world, w.b, {0}, w.b);
    // Just the third bond has b as body_a, so this holds because the storage iterates from the
    // newest element backwards.
    EXPECT_EQ(reg.get<ExcludedBodyPairs>(*reg.storage<ExcludedBodyPairs>().begin()).body_a, w.b);
}

TEST(Attach, RefusalsChangeNothing) {
    AttachWorld w;
    Registry& reg = w.world.registry;
    // One entity is alive but not a body, the other is already destroyed. Both are set up before
    // the stamp and the count are taken, so that later changes can only come from the refused
    // calls.
    const Entity stray = reg.create();
    const Entity dead = reg.create();
    reg.destroy(dead);
    const std::uint64_t stamp = structure_stamp(reg);
    const std::size_t alive = reg.alive();
    expect_throw_message<std::runtime_error>([&] { bc::attach(w.world, stray, {0}, w.b, 1.0); },
                                             entity_to_string(stray) + " has no BodyTag");
    expect_throw_message<std::runtime_error>([&] { bc::attach(w.world, w.a, {0}, dead, 1.0); },
                                             entity_to_string(dead) + " is not an entity of this world");
    // Both halves of the check are needed: infinity passes a plain k > 0 test, and NaN compares
    // false with everything, so a test written as k <= 0 would let it through.
    for (const double k : {0.0, -5.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        expect_throw_message<std::invalid_argument>([&] { bc::attach(w.world, w.a, {0}, w.b, k); },
                                                    "boundary_conditions::attach: stiffness must be finite and > 0");
    }
    // The cube has nodes 0 to 7, so these are the nearest invalid indices on either side.
    for (const std::int32_t v : {-1, 8}) {
        expect_throw_message<std::invalid_argument>([&] { bc::attach(w.world, w.a, {v}, w.b, 1.0); },
                                                    "boundary_conditions::attach: follower vertex index out of range");
    }
    EXPECT_EQ(structure_stamp(reg), stamp);
    // The live count would reveal a bond entity created before a check threw.
    EXPECT_EQ(reg.alive(), alive);
    EXPECT_FALSE(reg.any_of_type<AttachBonds>());
}

// ---- resolution ---------------------------------------------------------------

TEST(ResolveAttachBonds, LiftsTheAnchorAtTheFollowersRestNodes) {
    AttachWorld w;
    Registry& reg = w.world.registry;
    // No bonds is a valid state: the result is an empty list, even though neither body has a
    // prolongation yet.
    EXPECT_TRUE(bc::resolve_attach_bonds(reg).empty());

    auto nodes_seen = std::make_shared<std::vector<std::int32_t>>();
    auto points_seen = std::make_shared<RowMatX3d>();
    reg.emplace<PointProlongation>(w.a, node_prolongation(nodes_seen));
    reg.emplace<PointProlongation>(w.b, point_prolongation(points_seen));
    bc::attach(w.world, w.b, {0}, w.b, 1.0);  // first follower to get AttachBonds: resolved last
    bc::attach(w.world, w.a, {3, 1}, w.b, 20.0);
    bc::attach(w.world, w.a, {}, w.b, 30.0);   // empty: passes the resolution
    // Body b is anchor and follower at once, so it needs build and build_nodes together. Filling
    // in the second one after the attach calls shows that prolongations are read at resolution.
    // The copied function still writes to nodes_seen.
    reg.get<PointProlongation>(w.b).build_nodes = reg.get<PointProlongation>(w.a).build_nodes;

    const std::vector<bc::ResolvedAttachBond> bonds = bc::resolve_attach_bonds(reg);
    ASSERT_EQ(bonds.size(), 3u);
    // The bonds of follower a come out in the order they were attached, 20 then 30, ahead of the
    // bond of b that was attached before them.
    EXPECT_EQ(bonds[0].stiffness, 20.0);
    EXPECT_EQ(bonds[0].follower_lift.num_points, 2);
    EXPECT_EQ(bonds[0].anchor_lift.num_points, 2);
    EXPECT_EQ(bonds[1].stiffness, 30.0);
    // The empty bond keeps its place in the list with zero points instead of being dropped.
    EXPECT_EQ(bonds[1].follower_lift.num_points, 0);
    EXPECT_EQ(bonds[2].stiffness, 1.0);
    // The last anchor call saw follower B's node 0 at its rest position.
    EXPECT_EQ(*nodes_seen, (std::vector<std::int32_t>{0}));
    EXPECT_EQ(points_seen->rows(), 1);
    EXPECT_EQ(points_seen->row(0), Eigen::RowVector3d(0, 0, 0));

    // The rest positions of the first bond reach the anchor in point order.
    AttachWorld v;
    v.world.registry.emplace<PointProlongation>(v.a, node_prolongation(nodes_seen));
    v.world.registry.emplace<PointProlongation>(v.b, point_prolongation(points_seen));
    bc::attach(v.world, v.a, {3, 1}, v.b, 1.0);
    bc::resolve_attach_bonds(v.world.registry);
    RowMatX3d expected(2, 3);
    // Nodes are asked for as 3, 1, so row 0 is (3, 6, -3) and row 1 is (1, 2, -1). Sorting the
    // nodes on the way would swap the rows and pair follower points with the wrong anchor points.
    expected << 3, 6, -3, 1, 2, -1;
    EXPECT_EQ(*points_seen, expected);
}

TEST(ResolveAttachBonds, Refusals) {
    auto nodes = std::make_shared<std::vector<std::int32_t>>();
    auto points = std::make_shared<RowMatX3d>();
    struct Case {
        std::string name;
        std::function<void(AttachWorld&)> setup;
        std::string message;
    };
    // Each setup leaves one requirement unmet and satisfies the ones checked before it, so the
    // message identifies the check that fired.
    const std::vector<Case> cases = {
        {"follower without prolongation",
         [&](AttachWorld& w) { w.world.registry.emplace<PointProlongation>(w.b, point_prolongation(points)); },
         "penalty stitch: follower body Entity{0} is of a type that does not support penalty stitches"},
        {"follower without build_nodes",
         [&](AttachWorld& w) {
             // Body a has a prolongation here, but with build alone, which separates this case
             // from having none.
             w.world.registry.emplace<PointProlongation>(w.a, point_prolongation(points));
             w.world.registry.emplace<PointProlongation>(w.b, point_prolongation(points));
         },
         "penalty stitch: follower body Entity{0} has no node-indexed prolongation (build_nodes) -- a penalty "
         "follower bonds at exact mesh nodes"},
        {"anchor without prolongation",
         [&](AttachWorld& w) { w.world.registry.emplace<PointProlongation>(w.a, node_prolongation(nodes)); },
         "penalty stitch: anchor body Entity{1} is of a type that does not support penalty stitches"},
        {"anchor without build",
         [&](AttachWorld& w) {
             w.world.registry.emplace<PointProlongation>(w.a, node_prolongation(nodes));
             w.world.registry.emplace<PointProlongation>(w.b, node_prolongation(nodes));
         },
         "penalty stitch: anchor body Entity{1} has no point prolongation (build) -- a penalty anchor lifts the "
         "follower's rest bonded points through its own map"},
        {"follower lift without rest positions",
         [&](AttachWorld& w) {
             w.world.registry.emplace<PointProlongation>(w.a, node_prolongation(nodes, false));
             w.world.registry.emplace<PointProlongation>(w.b, point_prolongation(points));
         },
         "penalty stitch: follower lift has no rest positions (vertex_const) to evaluate the anchor at"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AttachWorld w;
        // The messages contain Entity{0} and Entity{1} literally. If ids were handed out
        // differently, this stops the case before a confusing text mismatch.
        ASSERT_EQ(to_integral(w.a), 0u);
        c.setup(w);
        // The call itself succeeds in all the cases; the unmet requirement surfaces in
        // resolve_attach_bonds.
        bc::attach(w.world, w.a, {1, 2}, w.b, 1.0);
        expect_throw_message<std::runtime_error>([&] { bc::resolve_attach_bonds(w.world.registry); }, c.message);
    }
}

TEST(ResolveAttachBonds, AnEmptyVertexSetFailsWhenTheTermIsBuilt) {
    AttachWorld w;
    auto nodes = std::make_shared<std::vector<std::int32_t>>();
    auto points = std::make_shared<RowMatX3d>();
    w.world.registry.emplace<PointProlongation>(w.a, node_prolongation(nodes));
    w.world.registry.emplace<PointProlongation>(w.b, point_prolongation(points));
    bc::attach(w.world, w.a, {}, w.b, 1.0);
    const auto bonds = bc::resolve_attach_bonds(w.world.registry);
    // Resolution hands on the bond with no points, so the refusal has to come from the term
    // builder below.
    ASSERT_EQ(bonds.size(), 1u);
    expect_throw_message<std::invalid_argument>([&] { bc::make_penalty_stitch_term(bonds); },
                                                "penalty stitch: empty vertex set");
}

// ---- a penalty bond stepped through the simulator --------------------------------

// A follower of the kind attach is for: a body whose points are its rest
// positions plus reduced DOFs (here one 3-vector per node, in a Reduced
// block), held back only by a damping potential c/2 |u - u_prev|^2.
struct ProbeBody {};

// Sets how far the probe gives way in one step. Were the cube held still, balancing this against a
// bond of 2e4 would leave 0.3 * 3600 / (3600 + 20000) = 0.046 of the 0.3 gap.
constexpr double probe_damping = 3600.0;

// The term borrows the previous displacement by pointer, so its owner must outlive it and keep the
// vector's size. In return, a new value written there takes effect without rebuilding the term.
class ProbeDampingTerm final : public EnergyTerm {
public:
    ProbeDampingTerm(std::int32_t offset, const Eigen::VectorXd* previous) : offset_(offset), previous_(previous) {}
    std::string_view name() const override { return "probe_damping"; }
    double energy(const Eigen::VectorXd& x) override {
        return 0.5 * probe_damping * (x.segment(offset_, previous_->size()) - *previous_).squaredNorm();
    }
    void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) override {
        // Adds to g, since the vector is shared with other terms and assignment would wipe out
        // their share.
        g.segment(offset_, previous_->size()) += probe_damping * (x.segment(offset_, previous_->size()) - *previous_);
    }
    // The Hessian is diagonal, so there is one entry per DOF: 12 for a probe of four nodes.
    std::int64_t hessian_nnz_estimate() const override { return previous_->size(); }
    void hessian(const Eigen::VectorXd&, Assembler& assembler) override {
        BlockAccumulator1& acc = accumulator1_or_throw(assembler, name());
        const std::int64_t first = acc.reserve_hessian_blocks(previous_->size());
        for (Eigen::Index i = 0; i < previous_->size(); ++i) {
            // Other terms may already have put blocks in the accumulator, so the index counts from
            // the start of the reserved range. Rows and columns are global and need offset_ added.
            auto& b = acc.blocks[static_cast<std::size_t>(first + i)];
            b.row = b.col = offset_ + static_cast<std::int32_t>(i);
            b.values[0] = probe_damping;
        }
    }

private:
    std::int32_t offset_;
    const Eigen::VectorXd* previous_;
};

// The calls depend on each other in order: declare_state collects the bodies and sizes previous_,
// initialize finds the block offset, and make_energy_terms passes both to the damping term. The
// term and the predictor stage keep pointers into this module, so it must outlive them.
class ProbeModule final : public SimModule {
public:
    std::string_view name() const override { return "probe"; }
    void declare_state(StateLayout& layout, Registry& registry, const WorldConfig&) override {
        std::int32_t dofs = 0;
        // The order found here is stored in bodies_ and walked again in initialize, which keeps
        // each body's DOF range consistent with the block size added up here.
        for (Entity e : registry.storage<ProbeBody>()) {
            bodies_.push_back(e);
            dofs += 3 * static_cast<std::int32_t>(registry.get<RestPositions>(e).value.rows());
        }
        layout.add_block({"probe_displacement", dofs, 1, BlockKind::Reduced, 1.0});
        // The length matters as much as the zeros: the damping term and the predictor stage both
        // take their segment size from previous_.size().
        previous_ = Eigen::VectorXd::Zero(dofs);
    }
    void initialize(Registry& registry, const WorldConfig&, StateLayout& layout, SimDataRegistry&) override {
        offset_ = layout.block_offset("probe_displacement");
        const BlockId block = layout.block_id_required("probe_displacement");
        std::int32_t first = offset_;
        for (Entity e : bodies_) {
            const RowMatX3d rest = registry.get<RestPositions>(e).value;
            const auto n = static_cast<std::int32_t>(rest.rows());
            registry.emplace_or_replace<BodyDofLocation>(e, BodyDofLocation{block, 0, n});
            PointProlongation p;
            // Captures copies, so the lift depends neither on where the registry keeps the rest
            // positions nor on first, which moves on with the loop.
            p.build_nodes = [rest, n, first](const std::vector<std::int32_t>& nodes) {
                Lift l;
                l.dofs_per_node = 3 * n;
                l.dof_offset = first;
                l.num_points = static_cast<std::int32_t>(nodes.size());
                for (const std::int32_t v : nodes) {
                    // The Jacobian spans all the body's DOFs but picks out those of node v. With
                    // four nodes it is 3 x 12, and node 2 has its identity in columns 6 to 8.
                    Eigen::Matrix<double, 3, Eigen::Dynamic> J = Eigen::MatrixXd::Zero(3, 3 * n);
                    J.middleCols(3 * v, 3).setIdentity();
                    l.dense.push_back(J);
                    l.body_row.push_back(0);
                    // The rest position is the constant part of the lift, so a point is rest + u.
                    // Resolution also needs it to evaluate the anchor.
                    l.vertex_const.push_back(rest.row(v).transpose());
                }
                return l;
            };
            registry.emplace_or_replace<PointProlongation>(e, std::move(p));
            // The next body starts after this one's three DOFs per node.
            first += 3 * n;
        }
    }
    std::unique_ptr<Stage> make_predictor_stage() override {
        struct Remember final : Stage {
            ProbeModule* m;
            explicit Remember(ProbeModule* mm) : m(mm) {}
            std::string_view name() const override { return "probe.predictor"; }
            // Recentres the damping on the displacement found in the state. Were this skipped,
            // previous_ would stay zero and the damping would act as a spring back to the rest
            // positions.
            void run(StepContext& ctx) override { m->previous_ = ctx.state->x.segment(m->offset_, m->previous_.size()); }
        };
        return std::make_unique<Remember>(this);
    }
    std::unique_ptr<Stage> make_integrate_stage() override { return nullptr; }
    std::vector<std::unique_ptr<EnergyTerm>> make_energy_terms(const StateLayout&, SimDataRegistry&,
                                                               const WorldConfig&) override {
        std::vector<std::unique_ptr<EnergyTerm>> terms;
        terms.push_back(std::make_unique<ProbeDampingTerm>(offset_, &previous_));
        return terms;
    }

    std::vector<Entity> bodies_;
    std::int32_t offset_ = 0;
    Eigen::VectorXd previous_;
};

std::unique_ptr<Simulator> probe_factory(Registry& registry, const WorldConfig& config) {
    // Resolving a bond needs the PointProlongation that the probe's initialize puts on its bodies;
    // the probe module stands ahead of the boundary conditions in this list.
    ModuleSpec probe{"probe", [](const WorldConfig&) { return std::make_unique<ProbeModule>(); }};
    return sim::make_simulator(registry, config,
                               {make_fem_module_spec(), probe, make_boundary_conditions_module_spec()});
}

TEST(AttachSimulation, APenaltyBondPullsTheBodiesTogether) {
    WorldConfig config;
    // With no gravity, the bond is what sets the two bodies in motion.
    config.gravity = {0.0, 0.0, 0.0};
    World world(config, &probe_factory);
    const Entity cube = fem::add_hex_solid(world, unit_cube_hex(), snh(1e5, 4e5), 100.0);
    // Opens a gap of 0.3 between the bonded points and moves the cube's mean x from 0.5 to 0.8.
    fem::apply_affine_transform(world, cube, Eigen::Matrix3d::Identity(), Eigen::Vector3d(0.3, 0, 0));
    // The probe rests on the cube's face x = 1 (cube nodes 1, 2, 5, 6).
    const Entity probe = world.registry.create();
    RowMatX3d rest(4, 3);
    rest << 1, 0, 0, 1, 1, 0, 1, 0, 1, 1, 1, 1;
    world.registry.emplace<BodyTag>(probe);
    world.registry.emplace<RestPositions>(probe, RestPositions{rest});
    world.registry.emplace<ProbeBody>(probe);
    bc::attach(world, probe, {0, 1, 2, 3}, cube, 2e4);

    // The probe's points: rest + u, u read from the simulator's state.
    auto probe_points = [&] {
        const StateLayout& state = simulator_of(world).state();
        // Twelve values are four nodes times three components, laid out node after node as the
        // lift in ProbeModule expects.
        const Eigen::VectorXd u = state.x.segment(state.block_offset("probe_displacement"), 12);
        RowMatX3d p = rest;
        for (int i = 0; i < 4; ++i) p.row(i) += u.segment<3>(3 * i).transpose();
        return p;
    };
    // Entry i is the cube node that coincides with rest row i, for example node 2 with row 1 at
    // (1, 1, 0). The two orders must agree, or the gap would be measured between unrelated points.
    const std::int32_t face[4] = {1, 2, 5, 6};
    auto largest_gap = [&] {
        const RowMatX3d x = fem::read_positions(world, cube);
        const RowMatX3d p = probe_points();
        double g = 0.0;
        for (int i = 0; i < 4; ++i) g = std::max(g, (x.row(face[i]) - p.row(i)).norm());
        return g;
    };

    // The first step closes most of the 0.3 gap, from both sides: the probe
    // moves toward +x, the cube back toward -x.
    world.step();
    ASSERT_TRUE(world.last_report().converged);
    EXPECT_LT(largest_gap(), 0.1);
    EXPECT_GT(probe_points()(0, 0), 1.1);
    // The mean starts at 0.8, so a drop of more than 1e-3 proves that the anchor feels the
    // reaction and is not treated as fixed.
    EXPECT_LT(fem::read_positions(world, cube).col(0).mean(), 0.8 - 1e-3);
    // Then the bond holds them together while the pair drifts.
    for (int step = 0; step < 20; ++step) {
        world.step();
        ASSERT_TRUE(world.last_report().converged) << step;
        // The gap is still closing in the early steps, so the tight bound applies from the fifth
        // step overall.
        if (step >= 3) {
            EXPECT_LT(largest_gap(), 5e-3) << step;
        }
    }
    const std::vector<std::string> names = term_names(world);
    // After 21 steps the term is still there once, so stepping does not add it again.
    EXPECT_EQ(std::count(names.begin(), names.end(), "penalty_stitch"), 1);
}

TEST(AttachSimulation, AFemFollowerIsToldWhichBodiesCanFollow) {
    World world = make_world(WorldConfig{});
    const Entity a = fem::add_hex_solid(world, unit_cube_hex(), snh(), 100.0);
    HexMesh m = unit_cube_hex();
    // Puts b's x = 0 face, with nodes 0 and 3, on a's x = 1 face. The bond would be geometrically
    // sound, which leaves the kind of body as the reason for the refusal.
    m.vertices.col(0).array() += 1.0;
    const Entity b = fem::add_hex_solid(world, m, snh(), 100.0);
    // Refused at the call: a bond once made could never be removed, and the
    // first step would refuse it.
    const std::uint64_t stamp = structure_stamp(world.registry);
    expect_throw_message<std::invalid_argument>(
        [&] { bc::attach(world, b, {0, 3}, a, 1e3); },
        "boundary_conditions::attach: follower body " + entity_to_string(b) +
            " is a FEM solid, which cannot follow an attach bond: only a subspace body can (the bond is a spring "
            "from its nodes, which move with its reduced coordinates). To bond the vertices of a FEM solid, shell or "
            "rod onto another body use boundary_conditions.stitch; to hold a body's vertices near targets with "
            "springs use boundary_conditions.pin_to_target");
    EXPECT_EQ(structure_stamp(world.registry), stamp);
    EXPECT_FALSE(world.registry.all_of<AttachBonds>(b));
    world.step();
    // The top of b starts at z = 1, so a lower maximum shows that the world still steps and the
    // body falls after the refused call.
    EXPECT_LT(fem::read_positions(world, b).col(2).maxCoeff(), 1.0);
}

}  // namespace
}  // namespace quoril::test
