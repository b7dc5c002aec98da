/*
 * Pins down two per-node energies: inertia, the sum of m |x - q|^2 / (2 h^2), and gravity, minus
 * the sum of m g.x. Each term covers a run of nodes that begins at a given DOF offset in the
 * global vector. Values worked by hand are checked first, then scaling with the step size, finite
 * differences, a missing accumulator, empty input and bitwise repeatability across thread counts.
 * The inertia term reads its step size through a pointer, so that variable must outlive the term.
 */
#include <gtest/gtest.h>

#include <random>

#include <tbb/global_control.h>

#include "core/block12_spmat_assembler.hpp"
#include "fem/fem_test_util.hpp"
#include "fem/inertia_terms.hpp"

namespace quoril::test {
namespace {

// The common factor is m / h^2 = 2 / 0.25 = 8. With d = (1, 0, 0) the energy is 8 / 2 = 4, the
// gradient 8 d and the Hessian block 8 I.
TEST(InertiaTerms, SingleNodeValues) {
    const double m = 2.0, h = 0.5;
    const Eigen::Vector3d q(1.0, -2.0, 3.0);
    NodalInertiaTerm term(3, "inertia", 1, &m, q.data(), &h);
    Eigen::VectorXd x(6);
    x << 9, 9, 9, 2.0, -2.0, 3.0;  // d = (1, 0, 0) at block offset 3
    EXPECT_DOUBLE_EQ(term.energy(x), 4.0);
    // Starting from 0.25 shows that the gradient is added to what is already there: the touched
    // entry becomes 0.25 + 8 = 8.25, and the entries before the offset keep their value.
    Eigen::VectorXd g = Eigen::VectorXd::Constant(6, 0.25);
    term.gradient(x, g);
    EXPECT_EQ(g, (Eigen::VectorXd(6) << 0.25, 0.25, 0.25, 8.25, 0.25, 0.25).finished());
    const Eigen::MatrixXd H = dense_hessian(term, x);
    EXPECT_EQ(H.bottomRightCorner(3, 3), 8.0 * Eigen::Matrix3d::Identity());
    EXPECT_TRUE(H.topLeftCorner(3, 3).isZero());
    // The estimate counts 3x3 blocks, not scalars: one node gives one diagonal block.
    EXPECT_EQ(term.hessian_nnz_estimate(), 1);
    EXPECT_EQ(term.name(), "inertia");
    EXPECT_EQ(term.capability_flag(), 1);
    // Inertia sets no limit of its own on the step, so the given bound comes back unchanged.
    EXPECT_EQ(term.max_step(x, x, 0.37), 0.37);
}

TEST(InertiaTerms, AtThePredictionEnergyAndGradientVanishButHessianStays) {
    const double masses[2] = {3.0, 0.0};
    const Eigen::VectorXd q = Eigen::VectorXd::LinSpaced(6, -1, 1);
    double h = 0.1;
    NodalInertiaTerm term(0, "inertia", 2, masses, q.data(), &h);
    EXPECT_EQ(term.energy(q), 0.0);
    EXPECT_TRUE(term_gradient(term, q).isZero());
    const Eigen::MatrixXd H = dense_hessian(term, q);
    // 3 / 0.1^2 = 300, with a tolerance because 0.1 squared is not exact in binary.
    EXPECT_NEAR(H(0, 0), 300.0, 1e-10);
    EXPECT_TRUE(H.bottomRightCorner(3, 3).isZero());  // massless node: a zero block, still pushed
}

TEST(InertiaTerms, StepSizeIsReadThroughThePointer) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(-1, 1);
    const int n = 5;
    Eigen::VectorXd m(n), q(3 * n), x(3 * n);
    for (int i = 0; i < n; ++i) m[i] = 1.0 + u(rng) * 0.5;
    for (int i = 0; i < 3 * n; ++i) q[i] = u(rng), x[i] = u(rng);
    double h = 0.2;
    NodalInertiaTerm term(0, "inertia", n, m.data(), q.data(), &h);
    const double e1 = term.energy(x);
    const Eigen::VectorXd g1 = term_gradient(term, x);
    const Eigen::MatrixXd H1 = dense_hessian(term, x);
    // Changing the caller's variable must reach the existing term without rebuilding it. Halving h
    // raises 1 / h^2 from 25 to 100, so energy, gradient and Hessian all grow by a factor of 4.
    h = 0.1;
    EXPECT_NEAR(term.energy(x), 4.0 * e1, 1e-12 * std::abs(e1));
    EXPECT_LT((term_gradient(term, x) - 4.0 * g1).norm(), 1e-12 * g1.norm());
    EXPECT_LT((dense_hessian(term, x) - 4.0 * H1).norm(), 1e-12 * H1.norm());
    // Finite differences confirm the gradient and the Hessian.
    EXPECT_LT((test::fd_gradient(term, x, 1e-6) - term_gradient(term, x)).cwiseAbs().maxCoeff(), 1e-5);
    EXPECT_LT((test::fd_hessian(term, x, 1e-6) - dense_hessian(term, x)).cwiseAbs().maxCoeff(), 1e-5);
}

TEST(InertiaTerms, GravityPotentialOfAbsolutePositions) {
    const double masses[2] = {2.0, 0.5};
    NodalGravityTerm term(0, "gravity", 2, masses, {0.0, 0.0, -9.81});
    Eigen::VectorXd x(6);
    x << 0, 0, 1.5, 4, 5, -2;
    // The heights 1.5 and -2 give 9.81 * (3 - 1) = 19.62. Nothing is measured from a rest
    // position, so the second node, below zero, contributes a negative energy.
    EXPECT_NEAR(term.energy(x), 9.81 * (2.0 * 1.5 + 0.5 * -2.0), 1e-12);
    // The energy is linear in x, so the gradient must be the same at the origin and at 7 x.
    for (double s : {0.0, 7.0}) {
        const Eigen::VectorXd g = term_gradient(term, x * s);
        EXPECT_EQ(g, (Eigen::VectorXd(6) << 0, 0, 9.81 * 2.0, 0, 0, 9.81 * 0.5).finished());
    }
    EXPECT_EQ(term.hessian_nnz_estimate(), 0);
    // No accumulator is asked for, not even from an assembler without one.
    Block12SpMatAssembler a12;
    term.hessian(x, a12);
    NodalGravityTerm zero(0, "gravity", 2, masses, {0.0, 0.0, 0.0});
    EXPECT_EQ(zero.energy(x), 0.0);
    EXPECT_TRUE(term_gradient(zero, x).isZero());
    EXPECT_LT((test::fd_gradient(term, x, 1e-6) - term_gradient(term, x)).cwiseAbs().maxCoeff(), 1e-6);
}

TEST(InertiaTerms, InertiaHessianNeedsABlockSize3Accumulator) {
    const double m = 1.0, h = 1.0, q[3] = {0, 0, 0};
    NodalInertiaTerm term(0, "inertia", 1, &m, q, &h);
    Block12SpMatAssembler a12;
    // The error must carry the term's own name, so that a caller with several terms can tell which
    // one does not fit the assembler.
    expect_throw_message<std::runtime_error>(
        [&] { term.hessian(Eigen::VectorXd::Zero(3), a12); },
        "EnergyTerm 'inertia' wants a BlockSize=3 accumulator but the active Assembler doesn't expose one");
}

TEST(InertiaTerms, EmptyBlockDoesNothing) {
    const double h = 1.0;
    // With a count of zero the null mass and prediction pointers must not be read. The vector x
    // still has three entries, and the gradient and Hessian stay zero over them.
    NodalInertiaTerm term(0, "inertia", 0, nullptr, nullptr, &h);
    NodalGravityTerm gravity(0, "gravity", 0, nullptr, {0, 0, -1});
    const Eigen::VectorXd x = Eigen::VectorXd::Ones(3);
    EXPECT_EQ(term.energy(x), 0.0);
    EXPECT_EQ(gravity.energy(x), 0.0);
    EXPECT_EQ(term_gradient(term, x), Eigen::VectorXd::Zero(3));
    EXPECT_TRUE(dense_hessian(term, x).isZero());
}

TEST(InertiaTerms, SameResultOnAnyThreadCount) {
    const int n = 200000;
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(-1, 1);
    Eigen::VectorXd m(n), q(3 * n), x(3 * n);
    for (int i = 0; i < n; ++i) m[i] = 1.0 + 0.9 * u(rng);
    for (int i = 0; i < 3 * n; ++i) q[i] = u(rng), x[i] = 10 * u(rng);
    const double h = 1.0 / 60.0;
    NodalInertiaTerm inertia(0, "inertia", n, m.data(), q.data(), &h);
    NodalGravityTerm gravity(0, "gravity", n, m.data(), {0.1, 0.2, -9.81});
    double e1, g1;
    Eigen::VectorXd grad1;
    {
        // The limit holds only while this object lives, so the runs after the block may use more
        // threads. Floating-point addition is not associative, so exact equality requires the
        // order of the sums to be independent of the thread count.
        tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
        e1 = inertia.energy(x);
        g1 = gravity.energy(x);
        grad1 = term_gradient(inertia, x);
    }
    // Repeated because work stealing can differ from run to run; a result that depends on
    // scheduling may match once by luck.
    for (int rep = 0; rep < 3; ++rep) {
        EXPECT_EQ(inertia.energy(x), e1);
        EXPECT_EQ(gravity.energy(x), g1);
        EXPECT_EQ(term_gradient(inertia, x), grad1);
    }
}

}  // namespace
}  // namespace quoril::test
