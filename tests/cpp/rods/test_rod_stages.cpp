/*
 * Checks the stages that surround the solve of a time step and the state they leave in the RodHost
 * and in the registry. Some tests step a complete world and look at the effective step size,
 * velocities and muscle output under different schemes. Others build a StateLayout and StepContext
 * by hand and run the predictor and then the integrate stage, to see how edge tangents and
 * reference twists are refreshed. The last test checks that structural edits are refused once a
 * world has stepped, and that a refusal changes nothing.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/sim_data_registry.hpp"
#include "core/state_layout.hpp"
#include "core/step_context.hpp"
#include "rods/rod_components.hpp"
#include "rods/rod_muscle_term.hpp"
#include "rods/rod_stages.hpp"
#include "rods/rod_test_support.hpp"
#include "rods/rod_twist_term.hpp"

namespace quoril::rods {
namespace {

// The common tail of the refusal messages; each one puts the name of the called function in front.
// The comparison is for the full text, so a change of wording has to be made here too.
const char* const structural_message =
    ": the world's structure is fixed after its first step. The DOF layout, terms, and per-body slices are baked "
    "then; build the world's structure before stepping it";

// Gives the simulator's own host by reference, not a fresh extraction. The callers here step the
// world first.
RodHost& host_of(World& world) {
    RodHost* h = world.simulator_data()->find<RodHost>();
    EXPECT_NE(h, nullptr);
    return *h;
}

TEST(RodStages, InertiaStepFollowsTheScheme) {
    const double h = 0.01;
    for (TimeStepping scheme : {TimeStepping::BackwardEuler, TimeStepping::BDF2}) {
        World world = make_world(test::config_with(scheme, h));
        const Entity r = add_rod(world, test::straight_polyline(4, 0.6), RodMaterial{});
        pin_vertices(world, r, {0});
        world.step();
        // BDF2 needs two earlier states, so its first step falls back to backward Euler with the
        // full step h.
        EXPECT_EQ(host_of(world).dt, h);
        world.step();
        // With history in place, BDF2 weighs the new forces by 2/3 h, while backward Euler stays
        // at h.
        EXPECT_DOUBLE_EQ(host_of(world).dt, scheme == TimeStepping::BDF2 ? 2.0 / 3.0 * h : h);
        EXPECT_TRUE(host_of(world).has_history);
    }
}

TEST(RodStages, VelocitiesPerScheme) {
    for (TimeStepping scheme : {TimeStepping::BackwardEuler, TimeStepping::QuasiStatic, TimeStepping::Static}) {
        World world = make_world(test::config_with(scheme, 0.02));
        const Entity r = add_rod(world, test::straight_polyline(5, 0.8), RodMaterial{});
        // Two pinned vertices clamp the root, so the static and quasi-static solves cannot swing
        // freely.
        pin_vertices(world, r, {0, 1});
        pin_twist(world, r, {0});  // without inertia the twists need an anchor
        world.step();
        world.step();
        const RodHost& h = host_of(world);
        const Eigen::MatrixXd V = world.registry.get<RodVelocities>(r).value;
        EXPECT_TRUE(V.topRows(2).isZero());  // pinned
        if (scheme == TimeStepping::QuasiStatic) {
            // Quasi-static steps carry no momentum, so both the published velocities and those
            // kept for the next step are cleared.
            EXPECT_TRUE(V.isZero());
            EXPECT_TRUE(h.twist_velocities.isZero());
            EXPECT_TRUE(h.prev_velocities.isZero());
        } else {
            // v = (x_new - x_n) / h, published as computed.
            EXPECT_TRUE(V.isApprox((h.positions - h.prev_positions) / 0.02, 1e-12));
            if (scheme == TimeStepping::BackwardEuler) {
                // Asked of backward Euler alone, where gravity has been accelerating the free end
                // for just two steps.
                EXPECT_LT(V(4, 2), 0.0);  // the tip still falls
            }
        }
        EXPECT_TRUE(world.registry.get<RodPositions>(r).value.isApprox(h.positions));
    }
}

TEST(RodStages, BackwardEulerVelocityOfAFreeFall) {
    // A free rod in free fall: the solve hits x_hat + h^2 g exactly.
    const double h = 0.05;
    World world = make_world(test::config_with(TimeStepping::BDF2, h));
    // Nothing is pinned, so the vertices fall together, no elastic force arises and the result can
    // be worked out by hand.
    const Entity r = add_rod(world, test::straight_polyline(3, 0.5), RodMaterial{});
    world.step();
    // This first step is backward Euler from rest: v_1 = -9.81 * 0.05 = -0.4905.
    EXPECT_NEAR(world.registry.get<RodVelocities>(r).value(1, 2), -9.81 * h, 1e-6);
    world.step();
    // BDF2: v_2 = v_1 + (2/3) h g * ... = (3 x2 - 4 x1 + x0) / (2h) with x2 from the BDF2 update.
    const RodHost& host = host_of(world);
    const double v = world.registry.get<RodVelocities>(r).value(1, 2);
    // The 0.0 stands for x0, the height at which the rod started.
    EXPECT_NEAR(v, (3 * host.positions(1, 2) - 4 * host.prev_positions(1, 2) + 0.0) / (2 * h), 1e-6);
    // BDF2 gives v_2 = (4 v_1 - v_0) / 3 + (2/3) h g. With v_1 = h g and v_0 = 0 that is (4/3 +
    // 2/3) h g = 2 h g, or -0.981 here.
    EXPECT_NEAR(v, -2 * 9.81 * h, 1e-5);
}

TEST(RodStages, IntegrateRefreshesTangentsAndKeepsZeroEdges) {
    World world = make_world(WorldConfig{});
    add_rod(world, test::straight_polyline(4, 0.6), RodMaterial{});
    RodHost host = extract_rod_host(world.registry);
    StateLayout layout;
    // Four vertices with 3 coordinates each, and three edges with one twist each, matching the rod
    // added above.
    layout.add_block(StateBlock{"rod_position", 4, 3, BlockKind::Nodal, 1.0});
    layout.add_block(StateBlock{"rod_twist", 3, 1, BlockKind::Nodal, 0.01});
    layout.allocate_state();
    Eigen::MatrixXd X(4, 3);
    X << 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 1, 2;  // edge 1 collapsed
    layout.block_values("rod_position") = X;
    layout.block_values("rod_twist") << 0.1, 0.2, 0.3;
    StepContext context;
    context.state = &layout;
    context.world = &world;
    context.dt = 0.5;
    // The stages run in the order of a real step: the predictor before the state is taken over,
    // the integrate stage after. The state set above plays the part of the solver's result.
    RodPredictorStage(&host).run(context);
    RodIntegrateStage(&host).run(context);
    EXPECT_TRUE(host.edge_tangents[0].isApprox(Eigen::Vector3d::UnitY()));
    // Dividing by a zero length would give NaN, which would spread into the twist elements; a zero
    // tangent marks the collapsed edge instead.
    EXPECT_TRUE(host.edge_tangents[1].isZero());
    EXPECT_TRUE(host.edge_tangents[2].isApprox(Eigen::Vector3d::UnitZ()));
    EXPECT_TRUE(host.twist_elements[0].tangent_after.isZero());
    // Element 1 joins edges 1 and 2, so it gets the direction of the intact last edge, although
    // its other edge has collapsed.
    EXPECT_TRUE(host.twist_elements[1].tangent_after.isApprox(Eigen::Vector3d::UnitZ()));
    // Twists start at zero, so the velocity is the new value over the step: 0.3 / 0.5 = 0.6.
    EXPECT_NEAR(host.twist_velocities[2], 0.3 / 0.5, 1e-15);
    EXPECT_EQ(host.twists[1], 0.2);
}

TEST(RodStages, RefreshingTheTangentsKeepsTheTwistEnergyOfTheState) {
    // A non-planar rod moved away from its rest tangents, with twists: the
    // solid angle swept by the tangents is part of every element's twist.
    World world = make_world(WorldConfig{});
    const Eigen::MatrixXd X = test::curved_polyline(6);
    add_rod(world, X, RodMaterial{});
    RodHost host = extract_rod_host(world.registry);
    StateLayout layout;
    layout.add_block(StateBlock{"rod_position", 6, 3, BlockKind::Nodal, 1.0});
    layout.add_block(StateBlock{"rod_twist", 5, 1, BlockKind::Nodal, 0.01});
    layout.allocate_state();
    Eigen::MatrixXd P = X;
    // The offset is quadratic in y and cubic in z, so it bends the rod in two planes. At the last
    // vertex, i = 5, it is 0.25 and 0.4.
    for (int i = 0; i < 6; ++i) P.row(i) += Eigen::RowVector3d(0.0, 0.01 * i * i, -0.02 * i + 0.004 * i * i * i);
    layout.block_values("rod_position") = P;
    layout.block_values("rod_twist") << 0.0, 0.005, -0.002, 0.01, 0.003;
    StepContext context;
    context.state = &layout;
    context.world = &world;
    context.dt = 0.01;
    // Twists follow the positions in the state vector: 6 vertices times 3 coordinates put the
    // first twist at 18.
    RodTwistTerm term(host, 0, 18, false);
    const Eigen::VectorXd x = layout.x;
    // Twice: the second pass starts from refreshed tangents and the
    // reference twist carried by the first.
    for (int pass = 0; pass < 2; ++pass) {
        const double before = term.energy(x);
        Eigen::VectorXd g_before = Eigen::VectorXd::Zero(x.size());
        term.gradient(x, g_before);
        RodPredictorStage(&host).run(context);
        RodIntegrateStage(&host).run(context);
        const double after = term.energy(x);
        // The state x is the same before and after. What the refreshed tangents no longer see of
        // the twist must have moved into the reference twist, or the energy would jump between
        // steps.
        EXPECT_NEAR(after, before, 1e-12 * before) << pass;
        Eigen::VectorXd g_after = Eigen::VectorXd::Zero(x.size());
        term.gradient(x, g_after);
        // The last 5 entries are the twist part of the gradient, one per edge. The position part
        // is not compared.
        EXPECT_LT((g_after.tail(5) - g_before.tail(5)).lpNorm<Eigen::Infinity>(), 1e-12 * g_before.norm()) << pass;
    }
    // Without the carried reference twist the same state would have a
    // markedly different energy: the test is not vacuous.
    std::vector<RodTwistElement> dropped = host.twist_elements;
    double total = 0.0, without = 0.0;
    for (std::size_t k = 0; k < dropped.size(); ++k) {
        const auto& st = host.twist_stencils;
        const Eigen::Index i = static_cast<Eigen::Index>(k);
        auto v = [&](int c) { return Eigen::Vector3d(P.row(st(i, c)).transpose()); };
        // Columns 0 to 2 of a stencil are vertices, 3 is the edge before the middle vertex and 4
        // the edge after it.
        const double ta = x[18 + st(i, 4)], tb = x[18 + st(i, 3)];
        total += rod_twist_energy(v(0), v(1), v(2), tb, ta, dropped[k]);
        // Cleared only after the element has been added to total, so the two sums differ in the
        // reference twist and nothing else.
        dropped[k].reference_twist = 0.0;
        without += rod_twist_energy(v(0), v(1), v(2), tb, ta, dropped[k]);
    }
    // Shows that the sum by hand reads the state as the term does, which the comparison on the
    // next line relies on.
    EXPECT_NEAR(total, term.energy(x), 1e-12 * total);
    EXPECT_GT(std::abs(without - total), 0.3 * total) << without << " " << total;
}

TEST(RodStages, MuscleStateIsPublishedAfterEachStep) {
    World world = make_world(test::config_with(TimeStepping::BackwardEuler, 0.01));
    const Entity r = add_rod(world, test::straight_polyline(5, 0.4), RodMaterial{});
    pin_vertices(world, r, {0, 1});
    // The path skips vertices 1 and 3, so its length is that of two straight chords and not that
    // of the rod.
    const Entity m = add_rod_muscle(world, r, {0, 2, 4}, 5.0, 0.3, 0.05, 0.2, 0.0);
    world.step();
    // Recomputes the force from the current positions with the formulas written out, apart from
    // the library's own law. The passive part counts as well: the rod starts at about l = 1.19, so
    // there is a force even at zero activation.
    auto expected_force = [&](double activation) {
        const Eigen::MatrixXd P = read_positions(world, r);
        const double L = (P.row(2) - P.row(0)).norm() + (P.row(4) - P.row(2)).norm();
        EXPECT_NEAR(muscle_length(world, m), L, 1e-14);
        const double l = (L - 0.05) / (0.3 * std::cos(0.2));
        const double passive = l > 1 ? (std::exp(4 * (l - 1) / 0.6) - 1) / (std::exp(4.0) - 1) : 0.0;
        return (activation * std::exp(-0.5 * std::pow((l - 1) / 0.45, 2)) + passive) * std::cos(0.2) * 5.0;
    };
    EXPECT_NEAR(muscle_force(world, m), expected_force(0.0), 1e-12);
    set_muscle_activation(world, m, 0.8);
    EXPECT_NEAR(muscle_force(world, m), expected_force(0.0), 1e-12);  // not before the next step
    // This step reads the new activation; setting it above changed the input but not the published
    // force.
    world.step();
    EXPECT_GT(muscle_force(world, m), 0.0);
    EXPECT_NEAR(muscle_force(world, m), expected_force(0.8), 1e-12);
    EXPECT_EQ(host_of(world).muscles[0].activation, 0.8);
}

TEST(RodStages, StructuralEditsAfterTheFirstStepAreRefused) {
    struct Case {
        const char* what;
        std::function<void(World&, Entity, Entity)> edit;
        bool refused;
    };
    // The four structural calls must be refused. Changing an activation is an input rather than
    // structure, so the last case has to go through, and its name serves as a label only.
    const Case cases[] = {
        {"rods::pin_vertices", [](World& w, Entity r, Entity) { pin_vertices(w, r, {2}); }, true},
        {"rods::pin_twist", [](World& w, Entity r, Entity) { pin_twist(w, r, {1}); }, true},
        {"rods::add_rod", [](World& w, Entity, Entity) { add_rod(w, test::straight_polyline(2, 1.0), RodMaterial{}); },
         true},
        {"rods::add_rod_muscle", [](World& w, Entity r, Entity) { add_rod_muscle(w, r, {0, 2}, 1.0, 1.0, 0.0); },
         true},
        {"set_muscle_activation", [](World& w, Entity, Entity m) { set_muscle_activation(w, m, 0.5); }, false},
    };
    for (const Case& c : cases) {
        // A new world for each case keeps one edit from affecting the next.
        World world = make_world(WorldConfig{});
        const Entity r = add_rod(world, test::straight_polyline(4, 1.0), RodMaterial{});
        const Entity m = add_rod_muscle(world, r, {0, 3}, 1.0, 1.0, 0.0);
        world.step();
        // Stamp and entity count are taken after the step and before the edit, so a refused call
        // that had already created an entity or touched the structure would show up.
        const std::uint64_t stamp = structure_stamp(world.registry);
        const std::size_t alive = world.registry.alive();
        EXPECT_EQ(test::message_of([&] { c.edit(world, r, m); }),
                  c.refused ? std::string(c.what) + structural_message : "<no exception>")
            << c.what;
        EXPECT_EQ(structure_stamp(world.registry), stamp) << c.what;
        EXPECT_EQ(world.registry.alive(), alive) << c.what;
        // The pins asked for must not have been stored: the check has to come before the write.
        EXPECT_TRUE(world.registry.get<RodPinnedVertices>(r).value.empty()) << c.what;
        EXPECT_TRUE(world.registry.get<RodPinnedTwists>(r).value.empty()) << c.what;
        // After the edit, refused or not, the world must still be able to step.
        EXPECT_EQ(test::message_of([&] { world.step(); }), "<no exception>") << c.what;
    }
}

}  // namespace
}  // namespace quoril::rods
