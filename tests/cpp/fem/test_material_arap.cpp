// Worked values of the as-rigid-as-possible law and its Hessian spectrum.

#include <cmath>

#include <gtest/gtest.h>

#include "fem/material_arap.hpp"
#include "material_test_support.hpp"

namespace quoril {
namespace {

using constitutive::ARAP;
using test::diag3;

TEST(Arap, WorkedPoints) {
    const double mu = 1.5;
    const test::WorkedPoint table[] = {
        {"identity", Mat3::Identity(), 0.0, Mat3::Zero()},
        {"uniform scaling", 0.4 * Mat3::Identity(), 3 * mu * 0.36, 2 * mu * (-0.6) * Mat3::Identity()},
        {"flattened", diag3(1, 1, 0), mu, diag3(0, 0, -2 * mu)},
        {"inverted", diag3(2, 1, -0.5), 3.25 * mu, diag3(2 * mu, 0, -3 * mu)},
    };
    for (double lam : {0.0, 5.0}) {  // lam is never read
        test::expect_worked_points<ARAP>(table, LameParams{mu, lam});
    }
    // Collapsing to a point costs 3 mu, a finite amount.
    EXPECT_NEAR(ARAP::energy_density(Mat3::Zero(), LameParams{mu, 0}), 3 * mu, 1e-13);
}

TEST(Arap, RestDerivativeIsTwiceMuSymmetricPart) {
    const double mu = 1.5;
    for (bool project : {false, true}) {
        Mat9 D;
        ARAP::stress_derivative(Mat3::Identity(), LameParams{mu, 9.0}, project, D);
        // At rest the eigenvalues are 2 mu and 0, none negative, so projection changes nothing.
        // Entries are column-major: index 1 is F(1,0) and index 3 is F(0,1), which is why D(1, 3)
        // couples a shear with its transpose.
        EXPECT_LT((D - test::linear_elastic_tangent(mu, 0.0)).cwiseAbs().maxCoeff(), 1e-13);
        EXPECT_NEAR(D(0, 0), 2 * mu, 1e-13);
        EXPECT_NEAR(D(1, 1), mu, 1e-13);
        EXPECT_NEAR(D(1, 3), mu, 1e-13);
        EXPECT_NEAR(D(5, 7), mu, 1e-13);
    }
}

TEST(Arap, InvertedPointDropsTheCompressedTwists) {
    const double mu = 1.5;
    Mat9 exact, projected;
    ARAP::stress_derivative(diag3(2, 1, -0.5), LameParams{mu, 0.0}, false, exact);
    ARAP::stress_derivative(diag3(2, 1, -0.5), LameParams{mu, 0.0}, true, projected);
    // The twist eigenvalue of plane i-j is 2 mu - 4 mu / (s_i + s_j). The sums 3, 0.5 and 1.5 give
    // 2 mu / 3, -6 mu and -2 mu / 3; projection replaces the two negative ones with 0.
    const double t12 = 2 * mu / 3, t23 = -6 * mu, t13 = -2 * mu / 3;
    const auto e = test::sorted_eigenvalues(exact);
    const auto p = test::sorted_eigenvalues(projected);
    const auto we = test::sorted({t12, t23, t13, 2 * mu, 2 * mu, 2 * mu, 2 * mu, 2 * mu, 2 * mu});
    const auto wp = test::sorted({t12, 0, 0, 2 * mu, 2 * mu, 2 * mu, 2 * mu, 2 * mu, 2 * mu});
    for (int k = 0; k < 9; ++k) {
        EXPECT_NEAR(e[std::size_t(k)], we[std::size_t(k)], 1e-12);
        EXPECT_NEAR(p[std::size_t(k)], wp[std::size_t(k)], 1e-12);
    }
    // A plane whose singular values sum to zero gets 2 mu in the projection.
    ARAP::stress_derivative(diag3(2, 1, -1), LameParams{mu, 0.0}, true, projected);
    const auto q = test::sorted_eigenvalues(projected);
    // The sums are now 3, 0 and 1. The last gives 2 mu - 4 mu = -2 mu, clipped to 0, while the
    // formula has no finite value at sum 0.
    const auto wq = test::sorted({2 * mu / 3, 2 * mu, 0, 2 * mu, 2 * mu, 2 * mu, 2 * mu, 2 * mu, 2 * mu});
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(q[std::size_t(k)], wq[std::size_t(k)], 1e-12);
}

}  // namespace
}  // namespace quoril
