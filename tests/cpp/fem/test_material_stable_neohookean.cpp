// Worked values of the stable neo-Hookean law and its Hessian spectrum.

#include <cmath>

#include <gtest/gtest.h>

#include "fem/material_stable_neohookean.hpp"
#include "material_test_support.hpp"

namespace quoril {
namespace {

using constitutive::StableNeoHookean;
using test::diag3;

TEST(StableNeoHookean, WorkedPoints) {
    const double mu = 1.5, lam = 0.7;
    const LameParams p{mu, lam};
    const double c = 4 * mu + 2 * lam;
    const test::WorkedPoint table[] = {
        {"identity", Mat3::Identity(), 0.0, Mat3::Zero()},
        {"uniform stretch 2", diag3(2, 2, 2), 22 * mu + 24.5 * lam, (26 * mu + 28 * lam) * Mat3::Identity()},
        {"inverted", diag3(1, 1, -1), 4 * mu + 2 * lam, diag3(c, c, -c)},
        {"flattened", diag3(1, 1, 0), mu + 0.5 * lam, diag3(mu, mu, -2 * mu - lam)},
    };
    test::expect_worked_points<StableNeoHookean>(table, p);
    // No stiffness at all without parameters, whatever F.
    const Mat3 F = (Mat3() << 0.3, -1.2, 0.5, 2.0, 0.1, -0.7, 0.4, 0.9, -1.5).finished();
    EXPECT_EQ(StableNeoHookean::energy_density(F, LameParams{0, 0}), 0.0);
    EXPECT_TRUE(StableNeoHookean::stress(F, LameParams{0, 0}).isZero(0.0));
    // D starts uninitialised, so an entry that stress_derivative left unwritten could show up as
    // nonzero in either mode.
    Mat9 D;
    for (bool project : {false, true}) {
        StableNeoHookean::stress_derivative(F, LameParams{0, 0}, project, D);
        EXPECT_TRUE(D.isZero(0.0));
    }
}

TEST(StableNeoHookean, InvertedPointSpectrum) {
    const double mu = 1.5, lam = 0.7;
    const LameParams p{mu, lam};
    Mat9 exact, projected;
    StableNeoHookean::stress_derivative(diag3(1, 1, -1), p, false, exact);
    StableNeoHookean::stress_derivative(diag3(1, 1, -1), p, true, projected);
    // With these parameters neg = -4.4, mid = 7.4 and top = 19.9. Projection turns the five
    // negative eigenvalues into 0 and must leave the four positive ones unchanged.
    const double neg = -2 * mu - 2 * lam, mid = 4 * mu + 2 * lam, top = 10 * mu + 7 * lam;
    const std::vector<double> want_exact = test::sorted({neg, neg, neg, neg, neg, mid, mid, mid, top});
    const std::vector<double> want_projected = test::sorted({0, 0, 0, 0, 0, mid, mid, mid, top});
    const auto got_exact = test::sorted_eigenvalues(exact);
    const auto got_projected = test::sorted_eigenvalues(projected);
    for (int k = 0; k < 9; ++k) {
        EXPECT_NEAR(got_exact[std::size_t(k)], want_exact[std::size_t(k)], 1e-12);
        EXPECT_NEAR(got_projected[std::size_t(k)], want_projected[std::size_t(k)], 1e-12);
    }
}

TEST(StableNeoHookean, RestSpectrumKeepsRotationsFree) {
    const double mu = 1.5, lam = 0.7;
    Mat9 D;
    StableNeoHookean::stress_derivative(Mat3::Identity(), LameParams{mu, lam}, true, D);
    const auto got = test::sorted_eigenvalues(D);
    // The three zeros are infinitesimal rotations, which cost no energy at the stress-free
    // identity. The other values are 3 (five times) and 5.1 (once).
    const std::vector<double> want = test::sorted({0, 0, 0, 2 * mu, 2 * mu, 2 * mu, 2 * mu, 2 * mu, 2 * mu + 3 * lam});
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(got[std::size_t(k)], want[std::size_t(k)], 1e-12);
}

}  // namespace
}  // namespace quoril
