/*
 * Checks ScalarInertiaTerm, a quadratic energy that pulls a block of scalar unknowns in the state
 * towards predicted values, weighted by mass over the squared step size. The term keeps pointers
 * to its data, so the arrays and the step size in each test must outlive it. Energy, gradient and
 * Hessian are compared with hand-worked numbers, finite differences and runs on different thread
 * counts.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "shell_term_test_support.hpp"
#include "shells/shell_inertia_term.hpp"

namespace quoril::shells {
namespace {

using test::RecordingAssembler;

TEST(ScalarInertiaTerm, WorkedExample) {
    const double m[2] = {2, 4}, y[2] = {0, 1};
    double h = 0.5;
    ScalarInertiaTerm term(3, "alpha_inertia", 2, m, y, &h);
    Eigen::VectorXd x = Eigen::VectorXd::Zero(5);
    x[3] = 1;
    x[4] = 1;
    // The energy is the sum of m (x - y)^2 / (2 h^2). The first unknown gives 2 * 1 / 0.5 = 4, and
    // the second sits at its prediction and adds nothing.
    EXPECT_DOUBLE_EQ(term.energy(x), 4.0);
    Eigen::VectorXd g = Eigen::VectorXd::Constant(5, 1.0);
    term.gradient(x, g);
    // The gradient is added to what g already holds: 1 + 2 * 1 / 0.25 = 9 at index 3, and the
    // other entries keep their 1.
    EXPECT_EQ(g, (Eigen::VectorXd(5) << 1, 1, 1, 9, 1).finished());
    RecordingAssembler a;
    a.acc1.reserve_hessian_blocks(2);  // earlier entries stay where they are
    term.hessian(x, a);
    ASSERT_EQ(a.acc1.count, 4);
    EXPECT_EQ(a.acc1.blocks[2].row, 3);
    EXPECT_EQ(a.acc1.blocks[2].col, 3);
    EXPECT_DOUBLE_EQ(a.acc1.blocks[2].values[0], 8.0);
    EXPECT_EQ(a.acc1.blocks[3].row, 4);
    EXPECT_DOUBLE_EQ(a.acc1.blocks[3].values[0], 16.0);
    EXPECT_EQ(term.hessian_nnz_estimate(), 2);
    EXPECT_EQ(term.capability_flag(), 1);
    EXPECT_EQ(term.name(), "alpha_inertia");

    // The step size is read through its pointer at every call.
    h = 1.0;
    EXPECT_DOUBLE_EQ(term.energy(x), 1.0);
}

TEST(ScalarInertiaTerm, GradientAndHessianMatchDifferencesOnALargeBlock) {
    const int n = 3000;  // several parallel chunks
    Eigen::VectorXd m = Eigen::VectorXd::LinSpaced(n, 0.5, 2.0);
    Eigen::VectorXd y = Eigen::VectorXd::LinSpaced(n, -1.0, 1.0);
    double h = 0.01;
    ScalarInertiaTerm term(1, "rod_twist_inertia", n, m.data(), y.data(), &h);
    Eigen::VectorXd x = Eigen::VectorXd::Random(n + 1);
    const Eigen::VectorXd g = test::term_gradient(term, x);
    Eigen::VectorXd dir = Eigen::VectorXd::Random(n + 1);
    const double eps = 1e-6;
    const double fd = (term.energy(x + eps * dir) - term.energy(x - eps * dir)) / (2 * eps);
    // The energy is quadratic, so the central difference has no truncation error and the tolerance
    // covers rounding alone.
    EXPECT_NEAR(g.dot(dir), fd, 1e-6 * std::abs(fd) + 1e-6);
    EXPECT_EQ(g[0], 0.0);
    RecordingAssembler a;
    term.hessian(x, a);
    ASSERT_EQ(a.acc1.count, n);
    for (int i = 0; i < n; i += 499) EXPECT_DOUBLE_EQ(a.acc1.blocks[std::size_t(i)].values[0], m[i] / (h * h));

    const double e1 = test::on_threads(1, [&] { return term.energy(x); });
    const double e8 = test::on_threads(8, [&] { return term.energy(x); });
    // Exact equality is intended. Floating-point sums depend on the order of addition, so the
    // split into chunks and their reduction must not depend on the thread count.
    EXPECT_EQ(e1, e8);
    // At the predictions: zero energy, gradient unchanged.
    Eigen::VectorXd at = Eigen::VectorXd::Zero(n + 1);
    at.tail(n) = y;
    EXPECT_EQ(term.energy(at), 0.0);
    EXPECT_EQ(test::term_gradient(term, at).norm(), 0.0);
}

TEST(ScalarInertiaTerm, EmptyBlockAndMissingAccumulator) {
    double h = 0.1;
    // With a count of zero the null arrays must not be read.
    ScalarInertiaTerm empty(0, "alpha_inertia", 0, nullptr, nullptr, &h);
    Eigen::VectorXd x = Eigen::VectorXd::Zero(3);
    EXPECT_EQ(empty.energy(x), 0.0);
    RecordingAssembler a;
    empty.hessian(x, a);
    EXPECT_EQ(a.acc1.count, 0);

    RecordingAssembler none(true, false);
    try {
        // Even an empty term has to look up its accumulator before it returns, so a wrong
        // assembler shows up regardless of the block's size.
        empty.hessian(x, none);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "EnergyTerm 'alpha_inertia' wants a BlockSize=1 accumulator but the active Assembler doesn't "
                  "expose one");
    }
}

}  // namespace
}  // namespace quoril::shells
