/*
 * Checks the muscle law, which turns a path length into energy, tension and stiffness, and the
 * energy term that applies it along a path of rod vertices. The law is tested by itself with
 * closed-form values and central differences. The term is then tested for its derivatives, for the
 * projection of a negative stiffness, and for the order and number of the 3 x 3 blocks it pushes.
 * A muscle pulls with an active part, scaled by activation, plus a passive part that starts when
 * the normalised fibre length l exceeds 1.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "core/block12_spmat_assembler.hpp"
#include "rods/rod_muscle_term.hpp"
#include "rods/rod_test_support.hpp"

namespace quoril::rods {
namespace {

// The path stays empty because hill_law is handed the path length directly.
RodHostMuscle muscle_with(double a, double l_opt = 0.4, double slack = 0.1, double cos_pen = 0.9, double f = 30.0) {
    RodHostMuscle m;
    m.f_max = f;
    m.l_opt = l_opt;
    m.l_tendon_slack = slack;
    m.cos_pennation = cos_pen;
    m.activation = a;
    return m;
}

// Path length giving normalised fibre length l.
double length_for(const RodHostMuscle& m, double l) { return m.l_tendon_slack + l * m.l_opt * m.cos_pennation; }

TEST(RodMuscleLaw, TensionFollowsTheCurves) {
    const RodHostMuscle m = muscle_with(0.7);
    const double F = m.f_max * m.cos_pennation;
    struct Case {
        double l;
        double tension;
    };
    // The active curve is a Gaussian of width 0.45 around l = 1, times the activation 0.7. The
    // passive curve is an exponential that is 0 at l = 1 and 1 at l = 1.6. So the first two cases
    // are purely active, and the third adds a full 1.0 of passive force.
    const Case cases[] = {
        {1.0, 0.7 * F},
        {0.8, 0.7 * F * std::exp(-0.5 * std::pow(0.2 / 0.45, 2))},
        {1.6, F * (0.7 * std::exp(-0.5 * std::pow(0.6 / 0.45, 2)) + 1.0)},
        {1.2, F * (0.7 * std::exp(-0.5 * std::pow(0.2 / 0.45, 2)) + (std::exp(4 * 0.2 / 0.6) - 1) / (std::exp(4.0) - 1))},
    };
    for (const Case& c : cases) EXPECT_NEAR(hill_law(m, length_for(m, c.l)).tension, c.tension, 1e-12 * F) << c.l;
    EXPECT_NEAR(hill_passive_force_length(1.6), 1.0, 1e-14);
    EXPECT_EQ(hill_passive_force_length(0.99), 0.0);
    // At exactly l = 1: no energy and no stiffness.
    const RodHostMuscle exact = muscle_with(0.7, 0.5, 0.25, 1.0);
    // With these values (0.75 - 0.25) / 0.5 is exactly 1 in binary arithmetic, which is why strict
    // equality can be asked for.
    EXPECT_EQ(hill_law(exact, 0.75).energy, 0.0);
    EXPECT_EQ(hill_law(exact, 0.75).stiffness, 0.0);
    EXPECT_EQ(hill_law(exact, 0.75).tension, 0.7 * 30.0);
    // A NaN length has to come through as NaN. A plain test for l > 1 is false for NaN and would
    // hide it as zero force.
    EXPECT_TRUE(std::isnan(hill_passive_force_length(std::nan(""))));
}

TEST(RodMuscleLaw, EnergyIntegratesTensionAndStiffnessDifferentiatesIt) {
    // Activations below 0 and above 1 are included: whatever the law makes of them, energy,
    // tension and stiffness must agree on it.
    for (double a : {0.0, 0.35, 1.0, -0.5, 1.7}) {
        const RodHostMuscle m = muscle_with(a);
        // The passive part sets in at l = 1. The lengths 0.999 and 1.001 lie close on either side,
        // yet the step of 1e-6 is far too small to cross over.
        for (double l : {0.3, 0.9, 0.999, 1.001, 1.1, 1.45, 1.9}) {
            const double L = length_for(m, l), h = 1e-6;
            const HillState s = hill_law(m, L);
            const double dW = (hill_law(m, L + h).energy - hill_law(m, L - h).energy) / (2 * h);
            const double dT = (hill_law(m, L + h).tension - hill_law(m, L - h).tension) / (2 * h);
            EXPECT_NEAR(dW, s.tension, 1e-6 * (1 + std::abs(s.tension))) << a << " " << l;
            EXPECT_NEAR(dT, s.stiffness, 1e-5 * (1 + std::abs(s.stiffness))) << a << " " << l;
        }
    }
    // Slopes at l = 0.9 and 1.1 with full activation.
    const RodHostMuscle m = muscle_with(1.0);
    // Tension is f_max * cos times a curve in l, and dl/dL is 1 / (l_opt * cos), so dividing by
    // this leaves the slope of the curve alone. At 0.9 that is 0.1 / 0.45^2 * exp(-0.5 (0.1 /
    // 0.45)^2) = 0.4818; at 1.1 the active slope is -0.4818 and the passive one adds 0.2423.
    const double scale = m.f_max * m.cos_pennation / (m.l_opt * m.cos_pennation);
    EXPECT_NEAR(hill_law(m, length_for(m, 0.9)).stiffness / scale, 0.4818, 1e-4);
    EXPECT_NEAR(hill_law(m, length_for(m, 1.1)).stiffness / scale, -0.2395, 1e-4);
}


RodHost host_with_muscles(double activation) {
    World world = make_world(WorldConfig{});
    const Entity r0 = add_rod(world, test::curved_polyline(5), RodMaterial{});
    const Entity r1 = add_rod(world, test::straight_polyline(4, 0.6, Eigen::Vector3d(0, 1, 1).normalized()),
                              RodMaterial{});
    // Rest lengths put the fibres near l = 1; non-neighbouring and repeated
    // path vertices included.
    add_rod_muscle(world, r0, {0, 2, 4}, 40.0, 0.35, 0.05, 0.3, activation);
    // Vertex 1 appears twice, so contributions from different path positions must add up on the
    // same vertex, and some off-diagonal path blocks land on its diagonal block.
    add_rod_muscle(world, r1, {3, 1, 0, 1}, 25.0, 0.5, 0.1, 0.0, activation);
    return extract_rod_host(world.registry);
}

TEST(RodMuscleTerm, DerivativesMatchFiniteDifferences) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-0.05, 0.05);
    for (double a : {0.0, 0.6, 1.0}) {
        const RodHost h = host_with_muscles(a);
        for (double scale : {0.85, 1.0, 1.3}) {
            // Scaling the whole state scales the path lengths with it, which samples shorter and
            // longer fibres. The noise then bends the straight paths.
            Eigen::VectorXd x = scale * test::host_state(h, Eigen::VectorXd(0));
            for (Eigen::Index i = 0; i < x.size(); ++i) x[i] += u(rng);
            auto exact = make_rod_muscle_term(h, 0, false);
            const Eigen::VectorXd g = test::term_gradient(*exact, x);
            EXPECT_LT((g - test::fd_gradient(*exact, x)).lpNorm<Eigen::Infinity>(), 1e-6 * (1 + g.norm()));
            const Eigen::MatrixXd H = test::dense_hessian(*exact, x);
            EXPECT_LT((H - test::fd_hessian(*exact, x)).lpNorm<Eigen::Infinity>(), 1e-4 * (1 + H.norm()));
        }
    }
}

TEST(RodMuscleTerm, ProjectionDropsOnlyANegativeStiffness) {
    World world = make_world(WorldConfig{});
    const Entity r = add_rod(world, test::straight_polyline(3, 1.0), RodMaterial{});
    // With zero slack, zero pennation and an optimal length of 1, the normalised length equals the
    // path length, so l below can be used as a coordinate.
    add_rod_muscle(world, r, {0, 1, 2}, 10.0, 1.0, 0.0, 0.0, 1.0);
    const RodHost h = extract_rod_host(world.registry);
    auto exact = make_rod_muscle_term(h, 0, false);
    auto projected = make_rod_muscle_term(h, 0, true);
    for (double l : {0.9, 1.1}) {
        Eigen::VectorXd x(9);
        x << 0, 0, 0, l / 2, 0, 0, l, 0, 0;  // straight path: only the axial part couples
        const Eigen::MatrixXd He = test::dense_hessian(*exact, x), Hp = test::dense_hessian(*projected, x);
        EXPECT_EQ(exact->energy(x), projected->energy(x));
        if (l < 1) {
            EXPECT_TRUE(He.isApprox(Hp));
            EXPECT_GT(He(0, 0), 0.0);
        } else {
            EXPECT_LT(He(0, 0), 0.0);       // k (dL/dx)^2 with k < 0
            // What remains is the tension part, which acts across the segments. It has no
            // component along x on this straight path.
            EXPECT_NEAR(Hp(0, 0), 0.0, 1e-14);
        }
    }
}

TEST(RodMuscleTerm, InactiveShortMusclePushesZeroBlocks) {
    World world = make_world(WorldConfig{});
    const Entity r = add_rod(world, test::straight_polyline(4, 0.6), RodMaterial{});
    add_rod_muscle(world, r, {0, 1, 2}, 10.0, 2.0, 0.0);
    add_rod_muscle(world, r, {0, 1, 2, 3}, 10.0, 2.0, 0.0);
    const RodHost h = extract_rod_host(world.registry);
    auto term = make_rod_muscle_term(h, 0, true);
    EXPECT_EQ(term->name(), "rod_muscle");
    // Paths of 3 and 4 vertices couple each vertex with each other one: 9 + 16 = 25 blocks.
    EXPECT_EQ(term->hessian_nnz_estimate(), 25);
    const Eigen::VectorXd x = test::host_state(h, Eigen::VectorXd(0));
    Eigen::VectorXd g = Eigen::VectorXd::Zero(x.size());
    term->gradient(x, g);
    EXPECT_TRUE(g.isZero());
    test::RecordingAssembler a;
    term->hessian(x, a);
    // The blocks are pushed even though they are zero, so the count agrees with the estimate
    // whatever the activation is.
    ASSERT_EQ(a.acc3.count, 25);
    EXPECT_TRUE(a.dense(x.size()).isZero());
    EXPECT_EQ(a.acc3.blocks[9].row, 0);  // second muscle's first block follows without a gap
    // Blocks go row by row, so entry 7 of the second muscle's 4 x 4 set is row 1, column 3.
    EXPECT_EQ(a.acc3.blocks[9 + 7].row, 1);
    EXPECT_EQ(a.acc3.blocks[9 + 7].col, 3);
    Block12SpMatAssembler a12;
    EXPECT_EQ(test::message_of([&] { term->hessian(x, a12); }),
              "EnergyTerm 'rod_muscle' wants a BlockSize=3 accumulator but the active Assembler doesn't expose one");
}

TEST(RodMuscleTerm, NoMuscleNoTerm) {
    World world = make_world(WorldConfig{});
    add_rod(world, test::straight_polyline(3, 1.0), RodMaterial{});
    // The factory returns null here, so callers must test the result before using it.
    EXPECT_EQ(make_rod_muscle_term(extract_rod_host(world.registry), 0, true), nullptr);
}

}  // namespace
}  // namespace quoril::rods
