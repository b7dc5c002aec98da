// Worked values of the corotational law and its Hessian spectrum.

#include <cmath>

#include <gtest/gtest.h>

#include "fem/material_corotational.hpp"
#include "material_test_support.hpp"

namespace quoril {
namespace {

using constitutive::Corotational;
using test::diag3;

// The energy is mu times the sum of (s_i - 1)^2 plus lam / 2 (s_1 + s_2 + s_3 - 3)^2, with signed
// singular values. For diag(2, 1, -0.5) the sum is 2.5, so the second part is 0.125 lam and adds
// -0.5 lam to each diagonal stress.
TEST(Corotational, WorkedPoints) {
    const double mu = 1.5, lam = 0.7;
    const LameParams p{mu, lam};
    const double s = 1.7;
    const test::WorkedPoint table[] = {
        {"identity", Mat3::Identity(), 0.0, Mat3::Zero()},
        {"uniform scaling", s * Mat3::Identity(), (3 * mu + 4.5 * lam) * (s - 1) * (s - 1),
         (s - 1) * (2 * mu + 3 * lam) * Mat3::Identity()},
        {"inverted", diag3(2, 1, -0.5), 3.25 * mu + 0.125 * lam,
         diag3(2 * mu - 0.5 * lam, -0.5 * lam, -3 * mu - 0.5 * lam)},
        {"flattened", diag3(1, 1, 0), mu + 0.5 * lam, diag3(-lam, -lam, -lam - 2 * mu)},
    };
    test::expect_worked_points<Corotational>(table, p);
    // Collapsed to a point: finite.
    EXPECT_NEAR(Corotational::energy_density(Mat3::Zero(), p), 3 * mu + 4.5 * lam, 1e-13);
    // Each Lame parameter alone.
    const Mat3 F = diag3(1.4, 0.8, -0.3);
    // The deviations from 1 are 0.4, -0.2 and -1.3, and the values sum to 1.9. Testing each
    // parameter alone keeps an error in one part from being hidden by the other.
    const double sum_sq = 0.4 * 0.4 + 0.2 * 0.2 + 1.3 * 1.3;
    EXPECT_NEAR(Corotational::energy_density(F, LameParams{mu, 0}), mu * sum_sq, 1e-13);
    EXPECT_NEAR(Corotational::energy_density(F, LameParams{0, lam}), 0.5 * lam * (1.9 - 3) * (1.9 - 3), 1e-13);
}

TEST(Corotational, CompressionTwistsAreNegativeAndClipped) {
    const double mu = 1.5, lam = 0.7;
    for (double s : {0.6, 1.4}) {
        Mat9 exact, projected;
        Corotational::stress_derivative(s * Mat3::Identity(), LameParams{mu, lam}, false, exact);
        Corotational::stress_derivative(s * Mat3::Identity(), LameParams{mu, lam}, true, projected);
        // A twist eigenvalue is the sum of two principal stresses over the sum of their stretches,
        // here P / s. With 2 mu + 3 lam = 5.1, s = 0.6 gives -3.4, which projection drops, and s =
        // 1.4 gives about 1.457, which it keeps.
        const double twist = (s - 1) * (2 * mu + 3 * lam) / s;
        const double kept_twist = std::max(twist, 0.0);
        const auto e = test::sorted_eigenvalues(exact);
        const auto pr = test::sorted_eigenvalues(projected);
        const auto want = test::sorted({2 * mu + 3 * lam, 2 * mu, 2 * mu, twist, twist, twist, 2 * mu, 2 * mu, 2 * mu});
        const auto want_p = test::sorted(
            {2 * mu + 3 * lam, 2 * mu, 2 * mu, kept_twist, kept_twist, kept_twist, 2 * mu, 2 * mu, 2 * mu});
        for (int k = 0; k < 9; ++k) {
            EXPECT_NEAR(e[std::size_t(k)], want[std::size_t(k)], 1e-12) << "s " << s;
            EXPECT_NEAR(pr[std::size_t(k)], want_p[std::size_t(k)], 1e-12) << "s " << s;
        }
    }
}

TEST(Corotational, MirroredPointKeepsTheDegenerateTwistsAt2Mu) {
    const double mu = 1.5, lam = 0.7;
    Mat9 projected;
    Corotational::stress_derivative(diag3(1, 1, -1), LameParams{mu, lam}, true, projected);
    // Twist of plane 1-2: -2 lam, clipped; the two planes whose singular
    // values sum to zero: 2 mu.
    const auto got = test::sorted_eigenvalues(projected);
    // The seven values of 2 mu are the two degenerate twists, three flips and two stretch modes
    // that leave the trace unchanged; the uniform stretch mode alone picks up 3 lam.
    const auto want = test::sorted({0, 2 * mu, 2 * mu, 2 * mu, 2 * mu, 2 * mu, 2 * mu, 2 * mu, 2 * mu + 3 * lam});
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(got[std::size_t(k)], want[std::size_t(k)], 1e-12);
}

}  // namespace
}  // namespace quoril
