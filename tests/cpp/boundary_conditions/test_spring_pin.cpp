/*
 * Checks springs that pull mesh nodes towards fixed points, from the call that makes a pin down to
 * whole stepped worlds. A pin is its own entity holding nodes, targets and stiffness;
 * resolve_spring_pins flattens such entities into a SpringPinBake with one row per pinned node,
 * and SpringPinTerm works on that bake through a pointer, writing its forces back in end_solve.
 * The tests take these stages one at a time: the world functions, the term on a bake filled by
 * hand, the bake from a real and from a hand-built layout, then complete steps. Pins have to exist
 * before the first step, while targets and stiffness may change later and take effect at the step
 * that follows.
 */
#include "boundary_conditions/spring_pin.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bc_test_support.hpp"
#include "core/block12_spmat_assembler.hpp"
#include "core/block_spmat_assembler.hpp"

namespace quoril::test {
namespace {

namespace bc = boundary_conditions;

// NaN compares false with everything, so a stiffness test written as "refuse when <= 0" would let
// it through. The tests pass it both as a bad value in its own right and as a second fault behind
// an earlier one.
const double nan = std::numeric_limits<double>::quiet_NaN();

// Builds an N x 3 matrix from braces, one point per row; the row count comes from the list, so the
// shape always agrees with what is written at the call.
RowMatX3d rows3(std::initializer_list<std::array<double, 3>> rows) {
    RowMatX3d m(static_cast<Eigen::Index>(rows.size()), 3);
    Eigen::Index i = 0;
    for (const auto& r : rows) m.row(i++) << r[0], r[1], r[2];
    return m;
}

// ---- world functions ------------------------------------------------------

TEST(SpringPinApi, CreatesAChildEntityWithItsThreeComponents) {
    World world = make_bare_world();
    const Entity body = add_box(world, {1, 1, 1}, {1, 1, 1});
    const std::uint64_t stamp = structure_stamp(world.registry);
    // Node 4 is listed twice on purpose. Pins keep the node list as given, neither sorted nor
    // merged, and the targets pair with it row by row, so three entries stay three springs.
    const RowMatX3d targets = rows3({{0, 0, 1}, {2, 0, 0}, {0, 0, 1}});
    const Entity pin = bc::pin_to_target(world, body, {4, 1, 4}, targets, 250.0);
    // The stamp moves by one for the whole pin, however many components its entity receives.
    EXPECT_EQ(structure_stamp(world.registry), stamp + 1);
    EXPECT_EQ(world.registry.get<ParentBody>(pin).body, body);
    EXPECT_EQ(bc::pin_nodes(world, pin), (std::vector<std::int32_t>{4, 1, 4}));
    EXPECT_EQ(bc::pin_targets(world, pin), targets);
    EXPECT_EQ(bc::pin_stiffness(world, pin), 250.0);
    // The forces have one row per listed node from the start and read as zero until a solve fills
    // them.
    EXPECT_EQ(bc::pin_forces(world, pin), RowMatX3d::Zero(3, 3));

    bc::set_pin_targets(world, pin, 2.0 * targets);
    bc::set_pin_stiffness(world, pin, 9.0);
    EXPECT_EQ(bc::pin_targets(world, pin), 2.0 * targets);
    EXPECT_EQ(bc::pin_stiffness(world, pin), 9.0);
    EXPECT_EQ(structure_stamp(world.registry), stamp + 1);  // setters change no structure
}

// Several calls carry two or three faults at once, and the expected message tells which check runs
// first. The "not a body" call also has no nodes and a NaN stiffness, yet the body is reported;
// "targets rows" has a NaN stiffness too, yet the shape is reported; "stiffness NaN" names node 99
// of 8, yet the stiffness is reported. Moving a check changes the message a caller sees and fails
// here.
TEST(SpringPinApi, RefusesBadInputInOrderAndLeavesTheWorldUnchanged) {
    World world = make_bare_world();
    const Entity body = add_box(world, {1, 1, 1}, {1, 1, 1});  // 8 nodes
    // Has the tag but no rest positions, so it gets past the body check and the argument checks
    // and fails at the later lookup.
    const Entity tagged_only = world.registry.create();
    world.registry.emplace<BodyTag>(tagged_only);
    const Entity not_body = world.registry.create();
    const Entity dead = world.registry.create();
    world.registry.destroy(dead);
    const RowMatX3d one = rows3({{0, 0, 0}});

    // The texts are made up front because the expected messages below are built from them,
    // including the one for an entity that has already been destroyed.
    const std::string e_nb = entity_to_string(not_body), e_dead = entity_to_string(dead);
    const std::vector<RefusalCase> cases = {
        {"not a body", [&] { bc::pin_to_target(world, not_body, {}, RowMatX3d(), nan); }, e_nb + " has no BodyTag", false},
        {"dead body", [&] { bc::pin_to_target(world, dead, {0}, one, 1.0); }, e_dead + " is not an entity of this world",
         false},
        {"no nodes", [&] { bc::pin_to_target(world, body, {}, RowMatX3d(), nan); },
         "boundary_conditions::pin_to_target: nodes must be non-empty", true},
        {"targets rows", [&] { bc::pin_to_target(world, body, {0, 1}, one, nan); },
         "boundary_conditions::pin_to_target: targets must have shape (len(nodes), 3)", true},
        {"stiffness 0", [&] { bc::pin_to_target(world, body, {0}, one, 0.0); },
         "boundary_conditions::pin_to_target: stiffness must be > 0", true},
        {"stiffness negative", [&] { bc::pin_to_target(world, body, {0}, one, -1.0); },
         "boundary_conditions::pin_to_target: stiffness must be > 0", true},
        {"stiffness NaN", [&] { bc::pin_to_target(world, body, {99}, one, nan); },
         "boundary_conditions::pin_to_target: stiffness must be > 0", true},
        {"no rest positions", [&] { bc::pin_to_target(world, tagged_only, {0}, one, 1.0); },
         entity_to_string(tagged_only) + " has no RestPositions", false},
        {"node -1", [&] { bc::pin_to_target(world, body, {-1}, one, 1.0); },
         "boundary_conditions::pin_to_target: node index out of range", true},
        {"node N", [&] { bc::pin_to_target(world, body, {8}, one, 1.0); },
         "boundary_conditions::pin_to_target: node index out of range", true},
    };
    expect_refusals_change_nothing(world, cases);
    // The refused calls named this body with otherwise usable arguments, so a pin created before
    // its checks had finished would be counted here.
    EXPECT_EQ(bc::num_pins(world, body), 0);
}

TEST(SpringPinApi, SettersAndReadersCheckTheirArguments) {
    World world = make_bare_world();
    const Entity body = add_box(world, {1, 1, 1}, {1, 1, 1});
    const Entity pin = bc::pin_to_target(world, body, {0, 1}, rows3({{0, 0, 0}, {1, 0, 0}}), 5.0);
    // One row against two nodes. The shape is compared before anything is stored, which the
    // unchanged targets below confirm.
    expect_throw_message<std::invalid_argument>(
        [&] { bc::set_pin_targets(world, pin, rows3({{0, 0, 0}})); },
        "boundary_conditions::set_pin_targets: shape mismatch (expected (len(nodes), 3))");
    EXPECT_EQ(bc::pin_targets(world, pin), rows3({{0, 0, 0}, {1, 0, 0}}));
    // The stiffness is tested before the pin is looked up.
    for (double bad : {0.0, -2.0, nan})
        expect_throw_message<std::invalid_argument>([&] { bc::set_pin_stiffness(world, body, bad); },
                                                    "boundary_conditions::set_pin_stiffness: stiffness must be > 0");
    EXPECT_EQ(bc::pin_stiffness(world, pin), 5.0);

    const std::string no = entity_to_string(body) + " has no ";
    // The body is a live entity without pin components. An empty matrix is passed here, yet the
    // missing component is reported, so the pin is looked up before the shape is compared.
    expect_throw_message<std::runtime_error>([&] { bc::set_pin_targets(world, body, RowMatX3d()); }, no + "SpringPin");
    expect_throw_message<std::runtime_error>([&] { bc::set_pin_stiffness(world, body, 1.0); }, no + "SpringPin");
    expect_throw_message<std::runtime_error>([&] { bc::pin_nodes(world, body); }, no + "SpringPin");
    expect_throw_message<std::runtime_error>([&] { bc::pin_targets(world, body); }, no + "SpringPin");
    expect_throw_message<std::runtime_error>([&] { bc::pin_stiffness(world, body); }, no + "SpringPin");
    // The forces live in a component of their own, so this reader names PinForces where the other
    // readers name SpringPin.
    expect_throw_message<std::runtime_error>([&] { bc::pin_forces(world, body); }, no + "PinForces");
}

TEST(SpringPinApi, NumPinsCountsPerBodyAndIsZeroForAnythingElse) {
    World world = make_bare_world();
    const Entity a = add_box(world, {1, 1, 1}, {1, 1, 1});
    const Entity b = add_box(world, {1, 1, 1}, {1, 1, 1});
    EXPECT_EQ(bc::num_pins(world, a), 0);  // no pin pool yet
    const RowMatX3d t = rows3({{0, 0, 0}});
    // Two pins on one body and one on the other: the count goes by parent body, and a count over
    // the whole pool would give 3 for both.
    const Entity p1 = bc::pin_to_target(world, a, {0}, t, 1.0);
    bc::pin_to_target(world, a, {1}, t, 1.0);
    bc::pin_to_target(world, b, {2}, t, 1.0);
    EXPECT_EQ(bc::num_pins(world, a), 2);
    EXPECT_EQ(bc::num_pins(world, b), 1);
    // A pin is nobody's parent, so asking about the pin itself gives 0. The null entity gives 0 as
    // well instead of an error, so callers need no check beforehand.
    EXPECT_EQ(bc::num_pins(world, p1), 0);
    EXPECT_EQ(bc::num_pins(world, null_entity), 0);
}

// ---- the term on a hand-made bake -----------------------------------------

bc::SpringPinBake hand_bake() {
    // Three rows over a 4-node block at offset 3 (one padding node before);
    // node 1 is pinned twice.
    bc::SpringPinBake b;
    // Offsets with one entry more than there are pins: pin 0 owns rows 0 and 1, pin 1 owns row 2,
    // and the last entry is the total.
    b.row_starts = {0, 2, 3};
    // A row stores the index of the node's x component in the state vector, with y and z following
    // it. Node 1 gives 6, node 3 gives 12, node 1 again gives 6.
    b.rows = {3 + 3 * 1, 3 + 3 * 3, 3 + 3 * 1};
    b.volumes = Eigen::Vector3d(0.5, 0.25, 0.5);
    // Stiffness times nodal volume, already multiplied out: 100 * 0.5 = 50, 100 * 0.25 = 25 and 6
    // * 0.5 = 3. The first two rows share the stiffness of one pin.
    b.kv = Eigen::Vector3d(50.0, 25.0, 3.0);
    b.targets = rows3({{0.1, 0.2, 0.3}, {-1, 0, 2}, {1, 1, 1}});
    b.forces = RowMatX3d::Zero(3, 3);
    return b;
}

TEST(SpringPinTerm, GradientAndHessianMatchCentralDifferences) {
    bc::SpringPinBake bake = hand_bake();
    bc::SpringPinTerm term(&bake);
    // Fifteen values: three for the padding node and twelve for the four nodes of the block.
    const Eigen::VectorXd x = Eigen::VectorXd::Random(15);
    // The energy is written out again from its definition, half of kv times the squared distance
    // to the target, so that the derivative checks below rest on a verified value.
    double expected = 0.0;
    for (int r = 0; r < 3; ++r)
        expected += 0.5 * bake.kv[r] * (x.segment<3>(bake.rows[r]) - bake.targets.row(r).transpose()).squaredNorm();
    EXPECT_NEAR(term.energy(x), expected, 1e-12);
    const Eigen::VectorXd g = term_gradient(term, x);
    // The energy is quadratic, so central differences have no truncation error and the tolerance
    // needs to cover rounding alone.
    EXPECT_LT(max_abs(g - fd_gradient(term, x, 1e-6)), 1e-7);
    EXPECT_EQ(g.head<3>(), Eigen::Vector3d::Zero());  // untouched DOFs stay zero
    const Eigen::MatrixXd H = dense_hessian(term, x);
    EXPECT_LT(max_abs(H - fd_hessian(term, x, 1e-6)), 1e-6);
    // Rows 0 and 2 both act on the DOF at index 6, so its diagonal is 50 + 3 = 53. A term that
    // overwrote the entry instead of adding to it would leave 3 or 50.
    EXPECT_NEAR(H(6, 6), 53.0, 1e-12);  // the doubly pinned node sums both springs
    // The estimate counts spring rows before repeats are merged: three, though just two distinct
    // nodes are pinned.
    EXPECT_EQ(term.hessian_nnz_estimate(), 3);
    EXPECT_EQ(term.name(), "boundary_conditions.spring");
    EXPECT_EQ(term.capability_flag(), 1);
}

TEST(SpringPinTerm, AtTheTargetsForcesVanishButTheHessianStays) {
    bc::SpringPinBake bake = hand_bake();
    // Rows 0 and 2 pull the same node. With different targets they could not both be at zero
    // length, so the second target is made equal to the first.
    bake.targets.row(2) = bake.targets.row(0);
    bc::SpringPinTerm term(&bake);
    Eigen::VectorXd x = Eigen::VectorXd::Zero(15);
    x.segment<3>(6) = bake.targets.row(0).transpose();
    x.segment<3>(12) = bake.targets.row(1).transpose();
    // Exact zero is a fair demand: the coordinates are copies of the targets, so each difference
    // is zero without rounding.
    EXPECT_EQ(term.energy(x), 0.0);
    EXPECT_EQ(max_abs(term_gradient(term, x)), 0.0);
    term.end_solve(x);
    EXPECT_EQ(max_abs(bake.forces), 0.0);
    const Eigen::MatrixXd H = dense_hessian(term, x);
    // The Hessian of one spring is kv times the identity, whatever the position. Node 3 therefore
    // keeps its 25 on the diagonal and nothing beside it, even with the spring at rest.
    EXPECT_EQ(H(12, 12), 25.0);
    EXPECT_EQ(H(13, 13), 25.0);
    EXPECT_EQ(H(12, 13), 0.0);
}

TEST(SpringPinTerm, EndSolveSavesTheForceFromTargetToNode) {
    bc::SpringPinBake bake = hand_bake();
    bc::SpringPinTerm term(&bake);
    const Eigen::VectorXd x = Eigen::VectorXd::Random(15);
    // This step writes the forces into the bake the term points at. Rows stay per spring: the two
    // springs on node 1 get separate rows and are not summed as they are in the gradient.
    term.end_solve(x);
    for (int r = 0; r < 3; ++r)
        EXPECT_LT((bake.forces.row(r).transpose() -
                   bake.kv[r] * (x.segment<3>(bake.rows[r]) - bake.targets.row(r).transpose()))
                      .norm(),
                  1e-14);
}

TEST(SpringPinTerm, FactoryAndAccumulatorErrors) {
    // A default bake has no rows. The factory refuses it, so a caller has to leave the term out
    // when there are no pins.
    bc::SpringPinBake empty;
    expect_throw_message<std::runtime_error>([&] { bc::make_spring_term(empty); }, "make_spring_term: no pins");
    bc::SpringPinBake bake = hand_bake();
    auto term = bc::make_spring_term(bake);
    // An assembler for 12 x 12 blocks offers no accumulator for the 3 x 3 blocks the springs
    // write, and the term has to say so by name instead of dropping its contribution.
    Block12SpMatAssembler wrong;
    wrong.begin(0);
    expect_throw_message<std::runtime_error>(
        [&] { term->hessian(Eigen::VectorXd::Zero(15), wrong); },
        "EnergyTerm 'boundary_conditions.spring' wants a BlockSize=3 accumulator but the active Assembler doesn't "
        "expose one");
}

// ---- the bake ---------------------------------------------------------------

TEST(SpringPinBake, RowsFollowPinsInCreationOrderOverTheLayout) {
    World world = make_world(static_config());
    const Entity a = add_box(world, {1, 1, 1}, {1, 1, 1});
    const Entity b = add_box(world, {2, 1, 1}, {2, 1, 1});
    // The pin on b comes first although a is the older body, and its nodes are listed in falling
    // order. Sorting by body or by node would therefore show up in the rows below.
    const Entity pb = bc::pin_to_target(world, b, {5, 0}, rows3({{1, 2, 3}, {4, 5, 6}}), 10.0);
    const Entity pa = bc::pin_to_target(world, a, {7}, rows3({{7, 8, 9}}), 3.0);
    ImplicitSimulator& sim = simulator_of(world);
    const bc::SpringPinBake& bake = bc_module_of(world)->pins;
    ASSERT_EQ(bake.entities, (std::vector<Entity>{pb, pa}));
    EXPECT_EQ(bake.row_starts, (std::vector<std::int32_t>{0, 2, 3}));
    const BodyDofLocation& la = world.registry.get<BodyDofLocation>(a);
    const BodyDofLocation& lb = world.registry.get<BodyDofLocation>(b);
    const std::int32_t off = sim.state().block_offset_at(la.block);
    // A node number is local to its body: adding the body's first node makes it local to the
    // block, tripling makes it a DOF, and the block offset places it in the state.
    EXPECT_EQ(bake.rows, (std::vector<std::int32_t>{off + 3 * (lb.first_node + 5), off + 3 * (lb.first_node + 0),
                                                    off + 3 * (la.first_node + 7)}));
    const Eigen::VectorXd& va = world.registry.get<NodalVolume>(a).value;
    const Eigen::VectorXd& vb = world.registry.get<NodalVolume>(b).value;
    EXPECT_EQ(bake.volumes, Eigen::Vector3d(vb[5], vb[0], va[7]));
    // Node 5 and node 0 of b take stiffness 10, node 7 of a takes stiffness 3, each multiplied by
    // its own nodal volume.
    EXPECT_EQ(bake.kv, Eigen::Vector3d(10 * vb[5], 10 * vb[0], 3 * va[7]));
    EXPECT_EQ(bake.targets, rows3({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}));
    EXPECT_EQ(bake.forces, RowMatX3d::Zero(3, 3));
    // The state at the pinned DOFs is the node's rest position.
    EXPECT_EQ(sim.state().x.segment<3>(bake.rows[2]),
              world.registry.get<RestPositions>(a).value.row(7).transpose());
}

// Works on a bare registry and layout so that requirements can be missing one by one. The stages
// follow the order of the checks: DOF location, kind of block, presence of the nodal volume, its
// length, then the node range. Each stage mends the previous fault and so exposes the next.
TEST(SpringPinBake, RefusesBodiesWhoseDofsAreNotNodalPositions) {
    Registry registry;
    StateLayout layout;
    layout.add_block({"fem_displacement", 8, 3, BlockKind::Nodal, 1.0});
    layout.add_block({"reduced_q", 6, 1, BlockKind::Reduced, 1.0});
    layout.allocate_state();
    const Entity body = registry.create();
    registry.emplace<BodyTag>(body);
    const Entity pin = registry.create();
    registry.emplace<ParentBody>(pin, ParentBody{body});
    registry.emplace<SpringPin>(pin, SpringPin{{0}, rows3({{0, 0, 0}}), 1.0});
    const std::string b = entity_to_string(body);

    expect_throw_message<std::runtime_error>([&] { bc::resolve_spring_pins(registry, layout); }, b + " has no BodyDofLocation");
    // Block 1 with six nodes of one DOF each. Such values are reduced coordinates, so a target
    // point in space has nothing to be compared with.
    registry.emplace<BodyDofLocation>(body, BodyDofLocation{1, 0, 6});
    expect_throw_message<std::runtime_error>(
        [&] { bc::resolve_spring_pins(registry, layout); },
        "boundary_conditions::pin_to_target: " + b +
            " owns DOF block 'reduced_q' (dofs_per_node=1), whose DOFs are not per-vertex positions -- a spring pin "
            "needs a body whose vertices ARE nodal DOFs (FEM solid, shell, rod). Bond a reduced or affine body with "
            "boundary_conditions::attach instead.");
    // Now block 0, first node 2, four nodes: the body owns nodes 2 to 5 of the block.
    registry.get<BodyDofLocation>(body) = BodyDofLocation{0, 2, 4};
    expect_throw_message<std::runtime_error>([&] { bc::resolve_spring_pins(registry, layout); }, b + " has no NodalVolume");
    registry.emplace<NodalVolume>(body, NodalVolume{Eigen::VectorXd::Ones(5)});
    expect_throw_message<std::runtime_error>(
        [&] { bc::resolve_spring_pins(registry, layout); },
        "boundary_conditions::pin_to_target: " + b + " has a NodalVolume of 5 entries but 4 nodes");
    registry.get<NodalVolume>(body).value = Eigen::VectorXd::Ones(4);
    // The first index past a body of four nodes. The range is tested again here against the DOF
    // location, since this pin was written into the registry without pin_to_target.
    registry.get<SpringPin>(pin).nodes = {4};
    expect_throw_message<std::runtime_error>(
        [&] { bc::resolve_spring_pins(registry, layout); },
        "boundary_conditions::pin_to_target: node index out of range for " + b);
    registry.get<SpringPin>(pin).nodes = {3};
    const bc::SpringPinBake bake = bc::resolve_spring_pins(registry, layout);
    // The last valid node, 3, lands on DOF 3 * (2 + 3) = 15, as the block starts at 0.
    EXPECT_EQ(bake.rows, (std::vector<std::int32_t>{3 * (2 + 3)}));
}

// ---- through the world ----------------------------------------------------

TEST(SpringPinWorld, PinsPullAFreeBodyOntoItsTargets) {
    // No gravity, every node pinned to its rest position shifted and turned
    // rigidly: the elastic energy is zero there, so the body lands exactly.
    World world = make_world(static_config());
    const Entity body = add_box(world, {1, 0.5, 0.5}, {2, 1, 1});
    const RowMatX3d& rest = world.registry.get<RestPositions>(body).value;
    // The axis has to be normalized first, because AngleAxisd expects a unit vector.
    const Eigen::Matrix3d R = Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
    const Eigen::RowVector3d shift(0.4, -0.2, 1.5);
    // Points are rows here, so a rotation R acts as a product with its transpose from the right;
    // using R itself would turn the body the other way.
    RowMatX3d targets = (rest * R.transpose()).rowwise() + shift;
    std::vector<std::int32_t> nodes;
    for (std::int32_t i = 0; i < rest.rows(); ++i) nodes.push_back(i);
    const Entity pin = bc::pin_to_target(world, body, nodes, targets, 1e3);
    world.step();
    EXPECT_LT(max_abs(fem::read_positions(world, body) - targets), 1e-7);
    // Force is kv times the remaining distance, so it fades with the position error; the bound is
    // looser because the stiffness multiplies that error.
    EXPECT_LT(max_abs(bc::pin_forces(world, pin)), 1e-4);
}

TEST(SpringPinWorld, PinForcesBalanceTheWeightOfAHangingBody) {
    const Eigen::Vector3d gravity(0, 0, -9.81);
    WorldConfig config = static_config(gravity);
    config.newton.tolerance = 1e-6;  // N: far below the weight, above round-off
    World world = make_world(config);
    const double density = 500.0;
    const Entity body = add_box(world, {1, 0.5, 0.5}, {2, 1, 1}, LameParams{1e5, 1e5}, density);
    const RowMatX3d rest = world.registry.get<RestPositions>(body).value;
    // Pin the four top nodes of one end and two of the other, in two pins.
    std::vector<std::int32_t> top;
    // The body is 0.5 high, so a threshold just below picks the upper layer of the 2 x 1 x 1 grid:
    // 3 * 2 = 6 nodes.
    for (std::int32_t i = 0; i < rest.rows(); ++i)
        if (rest(i, 2) > 0.49) top.push_back(i);
    ASSERT_EQ(top.size(), 6u);
    const std::vector<std::int32_t> n1(top.begin(), top.begin() + 4), n2(top.begin() + 4, top.end());
    RowMatX3d t1(4, 3), t2(2, 3);
    for (int k = 0; k < 4; ++k) t1.row(k) = rest.row(n1[k]);
    for (int k = 0; k < 2; ++k) t2.row(k) = rest.row(n2[k]);
    const Entity p1 = bc::pin_to_target(world, body, n1, t1, 1e6);
    const Entity p2 = bc::pin_to_target(world, body, n2, t2, 1e6);
    EXPECT_EQ(bc::pin_forces(world, p1), RowMatX3d::Zero(4, 3));  // zero until the first step
    world.step();
    // The balance below holds at equilibrium alone, so an unconverged solve has to stop the test
    // here.
    ASSERT_TRUE(world.last_report().converged);
    // Elastic forces inside a body cancel in the sum, so the pins together have to carry the whole
    // weight. Neither pin does so alone, hence the sum over both.
    const Eigen::Vector3d total = bc::pin_forces(world, p1).colwise().sum().transpose() +
                                  bc::pin_forces(world, p2).colwise().sum().transpose();
    // Density times the volume 1 * 0.5 * 0.5 gives 125, so the weight is 1226.25 and the allowed
    // error below about 0.0012.
    const double mass = density * 0.25;
    // The reported force points from target to node: along gravity.
    EXPECT_LT((total - mass * gravity).norm(), 1e-6 * mass * 9.81);
    EXPECT_LT(fem::read_positions(world, body).col(2).minCoeff(), -1e-6);  // it sagged
}

TEST(SpringPinWorld, TargetAndStiffnessChangesActFromTheNextStep) {
    World world = make_world(static_config());
    const Entity body = add_box(world, {1, 1, 1}, {1, 1, 1});
    const RowMatX3d rest = world.registry.get<RestPositions>(body).value;
    std::vector<std::int32_t> all{0, 1, 2, 3, 4, 5, 6, 7};
    const Entity pin = bc::pin_to_target(world, body, all, rest, 10.0);
    world.step();
    EXPECT_LT(max_abs(fem::read_positions(world, body) - rest), 1e-9);

    const RowMatX3d moved = rest.rowwise() + Eigen::RowVector3d(0, 0, 0.25);
    bc::set_pin_targets(world, pin, moved);
    bc::set_pin_stiffness(world, pin, 20.0);
    // The bake picks both up only at the next sync-in.
    const bc::SpringPinBake& bake = bc_module_of(world)->pins;
    // The reference stays on the module's own bake, so the same object can be read before and
    // after a step. Here it still holds the old targets although the setters have returned.
    EXPECT_LT(max_abs(bake.targets - rest), 1e-15);
    world.step();
    EXPECT_LT(max_abs(bake.targets - moved), 1e-15);
    const Eigen::VectorXd& V = world.registry.get<NodalVolume>(body).value;
    // The pin lists nodes 0 to 7 in order, so row i of the bake belongs to entry i of the volumes
    // and the two can be compared directly.
    EXPECT_LT((bake.kv - 20.0 * V).cwiseAbs().maxCoeff(), 1e-15);
    EXPECT_LT(max_abs(fem::read_positions(world, body) - moved), 1e-8);
}

TEST(SpringPinWorld, APinAddedAfterTheFirstStepIsRefusedAtTheCall) {
    World world = make_world(static_config());
    const Entity body = add_box(world, {1, 1, 1}, {1, 1, 1});
    const RowMatX3d rest = world.registry.get<RestPositions>(body).value;
    // Pinning all eight nodes at rest gives the step a unique solution without any other support.
    bc::pin_to_target(world, body, {0, 1, 2, 3, 4, 5, 6, 7}, rest, 1.0);
    world.step();
    const WorldFingerprint before = fingerprint(world);
    expect_throw_message<std::runtime_error>(
        [&] { bc::pin_to_target(world, body, {1}, rows3({{1, 0, 0}}), 1.0); },
        "boundary_conditions::pin_to_target: the world's structure is fixed after its first step. The DOF layout, "
        "terms, and per-body slices are baked then; build the world's structure before stepping it");
    EXPECT_EQ(fingerprint(world).stamp, before.stamp);
    // The refusal must not spoil the running world: it steps again, and the body stays where the
    // first pin holds it.
    world.step();
    EXPECT_LT(max_abs(fem::read_positions(world, body) - rest), 1e-8);
}

}  // namespace
}  // namespace quoril::test
