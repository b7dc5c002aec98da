#include <gtest/gtest.h>

#include <random>

#include <Eigen/Eigenvalues>

#include "core/block12_spmat_assembler.hpp"
#include "rods/rod_test_support.hpp"
#include "rods/rod_twist_term.hpp"

namespace quoril::rods {
namespace {

constexpr double pi = 3.141592653589793;

using test::host_of;

TEST(RodTwistTerm, SolidAngleOfTheOctant) {
    const Eigen::Vector3d x = Eigen::Vector3d::UnitX(), y = Eigen::Vector3d::UnitY(), z = Eigen::Vector3d::UnitZ();
    EXPECT_NEAR(solid_angle(x, y, z), pi / 2, 1e-15);
    EXPECT_NEAR(solid_angle(x, z, y), -pi / 2, 1e-15);
    EXPECT_NEAR(solid_angle(y, z, x), pi / 2, 1e-15);  // cyclic
}

TEST(RodTwistTerm, DerivativesMatchFiniteDifferences) {
    RodHost h = host_of({test::curved_polyline(6), test::straight_polyline(4, 0.3)});
    const std::int32_t twist_offset = 3 * h.vertex_count();
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    // Reference twist carried from earlier steps shifts m by a constant.
    for (RodTwistElement& el : h.twist_elements) el.reference_twist = 0.2 * u(rng);
    for (double motion : {0.0, 0.02, 0.06}) {
        // Current tangents moved away from the stored ones, random twists.
        Eigen::VectorXd theta(h.edge_count());
        for (Eigen::Index e = 0; e < theta.size(); ++e) theta[e] = 0.5 * u(rng);
        Eigen::VectorXd x = test::host_state(h, theta);
        for (Eigen::Index i = 0; i < twist_offset; ++i) x[i] += motion * u(rng);
        RodTwistTerm exact(h, 0, twist_offset, false);
        const Eigen::VectorXd g = test::term_gradient(exact, x);
        EXPECT_LT((g - test::fd_gradient(exact, x)).lpNorm<Eigen::Infinity>(), 1e-7 * (1 + g.norm()));
        const Eigen::MatrixXd H = test::dense_hessian(exact, x);
        EXPECT_LT((H - test::fd_hessian(exact, x)).lpNorm<Eigen::Infinity>(), 1e-5 * (1 + H.norm()));
        RodTwistTerm projected(h, 0, twist_offset, true);
        const Eigen::MatrixXd P = test::dense_hessian(projected, x);
        EXPECT_TRUE(P.isApprox(P.transpose(), 1e-12));
        EXPECT_GE(Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(P).eigenvalues().minCoeff(), -1e-10 * P.norm());
        EXPECT_EQ(projected.energy(x), exact.energy(x));
    }
}

TEST(RodTwistTerm, LocalTwistBlockIsTheDifferenceStencil) {
    const RodHost h = host_of({test::curved_polyline(3)});
    const RodTwistElement& el = h.twist_elements[0];
    Mat11 H;
    rod_twist_hessian(h.positions.row(0).transpose() + Eigen::Vector3d(0.01, 0, 0), h.positions.row(1).transpose(),
                      h.positions.row(2).transpose(), 0.3, -0.2, el, false, H);
    const double w = el.stiffness / el.voronoi_length;
    EXPECT_NEAR(H(9, 9), w, 1e-15);
    EXPECT_NEAR(H(10, 10), w, 1e-15);
    EXPECT_NEAR(H(9, 10), -w, 1e-15);
    EXPECT_NEAR(H(10, 9), -w, 1e-15);
}

TEST(RodTwistTerm, OneTwistedElementOfAStraightRod) {
    RodHost h = host_of({test::straight_polyline(5, 1.0)});
    const std::int32_t to = 3 * h.vertex_count();
    Eigen::VectorXd theta = Eigen::VectorXd::Zero(h.edge_count());
    RodTwistTerm term(h, 0, to, true);
    EXPECT_EQ(term.energy(test::host_state(h, theta)), 0.0);
    EXPECT_TRUE(test::term_gradient(term, test::host_state(h, theta)).isZero());
    const double delta = 0.4;
    theta.tail(2).setConstant(delta);  // element 1 (edges 1, 2) sees delta; element 2 sees 0
    const Eigen::VectorXd x = test::host_state(h, theta);
    const RodTwistElement& el = h.twist_elements[1];
    EXPECT_NEAR(term.energy(x), el.stiffness * delta * delta / (2 * el.voronoi_length), 1e-18);
    const Eigen::VectorXd g = test::term_gradient(term, x);
    EXPECT_NEAR(g[to + 1], -el.stiffness * delta / el.voronoi_length, 1e-15);
    EXPECT_NEAR(g[to + 2], el.stiffness * delta / el.voronoi_length, 1e-15);
    EXPECT_EQ(g[to + 0], 0.0);
    EXPECT_EQ(g[to + 3], 0.0);
    EXPECT_LT(g.head(to).lpNorm<Eigen::Infinity>(), 1e-15);
}

TEST(RodTwistTerm, UniformlyTwistedRodMatchesTheContinuumEnergy) {
    // GJ tau^2 l / 2 over the length l the interior elements cover.
    const int n = 21;
    const double length = 2.0;
    RodHost h = host_of({test::straight_polyline(n, length)});
    const double rate = 1.3;  // rad/m
    const double spacing = length / (n - 1);
    Eigen::VectorXd theta(h.edge_count());
    for (Eigen::Index e = 0; e < theta.size(); ++e) theta[e] = rate * spacing * e;
    RodTwistTerm term(h, 0, 3 * h.vertex_count(), true);
    const RodMaterial mat{};
    const double GJ = mat.youngs_modulus / (2 * (1 + mat.poisson_ratio)) * pi * std::pow(mat.radius, 4) / 2;
    EXPECT_NEAR(term.energy(test::host_state(h, theta)), 0.5 * GJ * rate * rate * (n - 2) * spacing, 1e-15);
}

// Rotates d by the minimal rotation that takes unit a to unit b.
Eigen::Vector3d transport(const Eigen::Vector3d& a, const Eigen::Vector3d& b, const Eigen::Vector3d& d) {
    return Eigen::Quaterniond::FromTwoVectors(a, b) * d;
}

TEST(RodTwistTerm, TangentMotionChangesTheTwistByTheHolonomy) {
    // Carrying a frame vector from the stored edge before to the current edge
    // after by two routes (stored after first, or current before first)
    // leaves the two results turned about t_a by the change of reference twist.
    const RodHost h = host_of({test::curved_polyline(3)});
    const RodTwistElement& el = h.twist_elements[0];
    const Eigen::Vector3d xp = h.positions.row(0).transpose() + Eigen::Vector3d(0.01, -0.03, 0.04);
    const Eigen::Vector3d xq = h.positions.row(1).transpose();
    const Eigen::Vector3d xr = h.positions.row(2).transpose() + Eigen::Vector3d(-0.02, 0.05, 0.03);
    const Eigen::Vector3d ub = el.tangent_before.normalized(), ua = el.tangent_after.normalized();
    const Eigen::Vector3d tb = (xq - xp).normalized(), ta = (xr - xq).normalized();
    const Eigen::Vector3d d0 = ub.unitOrthogonal();
    const Eigen::Vector3d via_stored = transport(ua, ta, transport(ub, ua, d0));
    const Eigen::Vector3d via_current = transport(tb, ta, transport(ub, tb, d0));
    const double holonomy = std::atan2(ta.dot(via_current.cross(via_stored)), via_current.dot(via_stored));
    const double m = rod_twist_value(xp, xq, xr, 0.0, 0.0, el);
    EXPECT_GT(std::abs(m), 1e-3);
    EXPECT_NEAR(m, holonomy, 1e-12);
    EXPECT_NEAR(rod_twist_value(xp, xq, xr, 0.1, 0.35, el), m + 0.25, 1e-15);
}

// The rod's positions turned rigidly by angle about axis through its first vertex.
Eigen::VectorXd turned(const RodHost& h, const Eigen::VectorXd& x, const Eigen::Vector3d& axis, double angle) {
    const Eigen::Matrix3d R = Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
    Eigen::VectorXd y = x;
    const Eigen::Vector3d o = x.head<3>();
    for (std::int32_t v = 0; v < h.vertex_count(); ++v) y.segment<3>(3 * v) = o + R * (x.segment<3>(3 * v) - o);
    return y;
}

TEST(RodTwistTerm, FramesFollowAnEdgeThroughAHalfTurnWithinASolve) {
    // A straight rod turned rigidly about an axis across it keeps its twist:
    // its frames turn with it. Carried in one jump from the start, the
    // transport is undefined at a half turn and its gradient is not finite;
    // retaken on the way (each time an edge has turned a quarter turn or
    // more), the rod passes it with no twist.
    RodHost h = host_of({test::straight_polyline(5, 0.4)});
    const std::int32_t to = 3 * h.vertex_count();
    const Eigen::VectorXd x0 = test::host_state(h, Eigen::VectorXd::Zero(h.edge_count()));
    const Eigen::Vector3d axis(0.0, 0.3, 1.0);  // across the rod
    RodHost fixed = h;
    RodTwistTerm jump(fixed, 0, to, false);
    EXPECT_FALSE(test::term_gradient(jump, turned(h, x0, axis, pi)).allFinite());

    RodTwistTerm term(h, 0, to, false);
    int retakes = 0;
    for (int k = 1; k <= 8; ++k) {
        const Eigen::VectorXd x = turned(h, x0, axis, k * pi / 3.0);
        if (term.refresh_within_solve(x)) ++retakes;
        EXPECT_FALSE(term.refresh_within_solve(x));  // once there, nothing more to retake
        const Eigen::VectorXd g = test::term_gradient(term, x);
        ASSERT_TRUE(g.allFinite()) << k;
        EXPECT_LT(term.energy(x), 1e-20) << k;
        EXPECT_LT(g.lpNorm<Eigen::Infinity>(), 1e-9) << k;
    }
    EXPECT_EQ(retakes, 4);  // at 120, 240, 360 and 480 degrees
}

TEST(RodTwistTerm, RetakingTheFramesKeepsTheTwistOfTheState) {
    // A bent, twisted rod moved off its stored tangents: below a quarter turn
    // nothing is retaken; beyond, the twist energy at the state is the same
    // after the retake, its derivatives match differences of the new
    // function, and the stored tangents are the state's.
    RodHost h = host_of({test::curved_polyline(6)});
    const std::int32_t to = 3 * h.vertex_count();
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Eigen::VectorXd theta(h.edge_count());
    for (Eigen::Index e = 0; e < theta.size(); ++e) theta[e] = 0.5 * u(rng);
    Eigen::VectorXd x0 = test::host_state(h, theta);
    for (Eigen::Index i = 0; i < to; ++i) x0[i] += 0.01 * u(rng);
    RodTwistTerm term(h, 0, to, false);
    const Eigen::Vector3d axis(0.2, -0.4, 1.0);
    const std::vector<RodTwistElement> before = h.twist_elements;
    EXPECT_FALSE(term.refresh_within_solve(turned(h, x0, axis, 0.4 * pi)));
    for (std::size_t k = 0; k < before.size(); ++k)
        EXPECT_EQ(h.twist_elements[k].reference_twist, before[k].reference_twist);

    const Eigen::VectorXd x = turned(h, x0, axis, 0.7 * pi);
    const double e = term.energy(x);
    ASSERT_GT(e, 1e-6);
    ASSERT_TRUE(term.refresh_within_solve(x));
    EXPECT_NEAR(term.energy(x), e, 1e-12 * e);
    for (std::int32_t k = 0; k < static_cast<std::int32_t>(h.twist_elements.size()); ++k) {
        const Eigen::Vector3d tb = (x.segment<3>(3 * h.twist_stencils(k, 1)) - x.segment<3>(3 * h.twist_stencils(k, 0)));
        EXPECT_LT((h.twist_elements[k].tangent_before - tb.normalized()).norm(), 1e-15);
    }
    const Eigen::VectorXd g = test::term_gradient(term, x);
    EXPECT_LT((g - test::fd_gradient(term, x)).lpNorm<Eigen::Infinity>(), 1e-7 * (1 + g.norm()));
    const Eigen::MatrixXd H = test::dense_hessian(term, x);
    EXPECT_LT((H - test::fd_hessian(term, x)).lpNorm<Eigen::Infinity>(), 1e-5 * (1 + H.norm()));
}

TEST(RodTwistTerm, PushesBlocksAndScalarsInTheirSlots) {
    RodHost h = host_of({test::curved_polyline(4)});
    const std::int32_t to = 3 * h.vertex_count();
    RodTwistTerm term(h, 0, to, false);
    EXPECT_EQ(term.hessian_nnz_estimate(), 18);
    EXPECT_EQ(term.name(), "rod_twist");
    test::RecordingAssembler a;
    Eigen::VectorXd theta = Eigen::VectorXd::LinSpaced(h.edge_count(), 0.0, 0.5);
    term.hessian(test::host_state(h, theta), a);
    ASSERT_EQ(a.acc3.count, 18);
    ASSERT_EQ(a.acc31.count, 12);
    ASSERT_EQ(a.acc13.count, 12);
    ASSERT_EQ(a.acc1.count, 8);
    // Element 1: vertices 1, 2, 3 and edges 1, 2.
    EXPECT_EQ(a.acc3.blocks[9 + 5].row, 2);
    EXPECT_EQ(a.acc3.blocks[9 + 5].col, 3);
    const auto& first = a.acc31.blocks[6];
    EXPECT_EQ(first.row, 1);
    EXPECT_EQ(first.col, to + 1);
    const auto& mirrored = a.acc13.blocks[6 + 3 + 2];  // twist after, vertex 3
    EXPECT_EQ(mirrored.row, to + 2);
    EXPECT_EQ(mirrored.col, 3);
    EXPECT_EQ(a.acc1.blocks[4 + 1].row, to + 1);
    EXPECT_EQ(a.acc1.blocks[4 + 1].col, to + 2);
}

TEST(RodTwistTerm, TwoVertexRodAndMissingAccumulators) {
    RodHost h = host_of({test::straight_polyline(2, 1.0)});
    RodTwistTerm term(h, 0, 6, true);
    const Eigen::VectorXd x = test::host_state(h, Eigen::VectorXd::Constant(1, 0.7));
    EXPECT_EQ(term.energy(x), 0.0);
    EXPECT_EQ(term.hessian_nnz_estimate(), 0);
    test::RecordingAssembler only3(true, false), only1(false, true), both;
    EXPECT_EQ(test::message_of([&] { term.hessian(x, only3); }),
              "EnergyTerm 'rod_twist' wants a BlockSize=1 accumulator but the active Assembler doesn't expose one");
    EXPECT_EQ(test::message_of([&] { term.hessian(x, only1); }),
              "EnergyTerm 'rod_twist' wants a BlockSize=3 accumulator but the active Assembler doesn't expose one");
    EXPECT_EQ(only3.acc3.count, 0);
    term.hessian(x, both);
    EXPECT_EQ(both.acc3.count + both.acc1.count + both.acc31.count + both.acc13.count, 0);
}

}  // namespace
}  // namespace quoril::rods
