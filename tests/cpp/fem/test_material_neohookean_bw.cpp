// Worked values of the log-volume neo-Hookean law, its Hessian, and its
// behaviour at and beyond collapse.

#include <cmath>

#include <gtest/gtest.h>

#include "fem/material_neohookean_bw.hpp"
#include "material_test_support.hpp"

namespace quoril {
namespace {

using constitutive::NeohookeanBW;
using test::diag3;

// The energy is mu / 2 (|F|^2 - 3) - mu ln J + lam / 2 (ln J)^2. For diag(2, 1, 1), |F|^2 = 6 and
// J = 2, which gives 1.5 - ln 2 + (ln 2)^2 / 2.
TEST(NeohookeanBW, WorkedPoints) {
    const double l2 = std::log(2.0);
    const LameParams unit{1.0, 1.0};
    EXPECT_NEAR(NeohookeanBW::energy_density(diag3(2, 1, 1), unit), 1.5 - l2 + l2 * l2 / 2, 1e-14);
    EXPECT_LT((NeohookeanBW::stress(diag3(2, 1, 1), unit) - diag3((3 + l2) / 2, l2, l2)).cwiseAbs().maxCoeff(), 1e-14);

    const double mu = 1.5, lam = 0.7, g = 0.4;
    // A simple shear has J = 1, so both logarithm terms vanish and only |F|^2 - 3 = g^2 is left.
    const Mat3 shear = (Mat3() << 1, g, 0, 0, 1, 0, 0, 0, 1).finished();
    for (double l : {lam, 9.0}) {  // lam does not act in an isochoric shear
        EXPECT_NEAR(NeohookeanBW::energy_density(shear, LameParams{mu, l}), mu * g * g / 2, 1e-14);
        const Mat3 want = (Mat3() << 0, mu * g, 0, mu * g, 0, 0, 0, 0, 0).finished();
        EXPECT_LT((NeohookeanBW::stress(shear, LameParams{mu, l}) - want).cwiseAbs().maxCoeff(), 1e-14);
    }

    const double s = 0.8, ls = std::log(s);
    EXPECT_NEAR(NeohookeanBW::energy_density(s * Mat3::Identity(), LameParams{mu, lam}),
                1.5 * mu * (s * s - 1) - 3 * mu * ls + 4.5 * lam * ls * ls, 1e-14);
    EXPECT_LT((NeohookeanBW::stress(s * Mat3::Identity(), LameParams{mu, lam}) -
               (mu * s + (3 * lam * ls - mu) / s) * Mat3::Identity())
                  .cwiseAbs()
                  .maxCoeff(),
              1e-13);
}

TEST(NeohookeanBW, EnergyRisesWithoutBoundTowardsCollapseAndIsNotFiniteBeyond) {
    const LameParams unit{1.0, 1.0};
    // ln(1e-3) is about -6.908, so the energy is -0.5 + 6.908 + 23.859 = 30.27. The growth is only
    // logarithmic, hence about 109 at 1e-6.
    EXPECT_NEAR(NeohookeanBW::energy_density(diag3(1, 1, 1e-3), unit), 30.27, 0.01);
    EXPECT_NEAR(NeohookeanBW::energy_density(diag3(1, 1, 1e-6), unit), 108.7, 0.05);
    EXPECT_EQ(NeohookeanBW::energy_density(diag3(1, 1, 0), unit), std::numeric_limits<double>::infinity());
    // The logarithm of a negative volume is NaN. A caller such as a line search must therefore
    // treat a non-finite energy as a rejected state, not compare it as a number.
    EXPECT_TRUE(std::isnan(NeohookeanBW::energy_density(diag3(1, 1, -1), unit)));
    EXPECT_TRUE(NeohookeanBW::stress(diag3(1, 1, -1), unit).array().isNaN().all());
    for (bool project : {false, true}) {
        Mat9 D;
        NeohookeanBW::stress_derivative(diag3(1, 1, -1), unit, project, D);
        EXPECT_TRUE(D.array().isNaN().any()) << "project " << project;
    }
    // Without parameters nothing is stored, whatever the (positive) volume.
    EXPECT_EQ(NeohookeanBW::energy_density(diag3(3, 0.2, 0.7), LameParams{0, 0}), 0.0);
}

TEST(NeohookeanBW, UniaxialStretchDerivativeEntries) {
    const double l2 = std::log(2.0);
    Mat9 D;
    NeohookeanBW::stress_derivative(diag3(2, 1, 1), LameParams{1.0, 1.0}, false, D);
    // With G the inverse transpose of F, diag(0.5, 1, 1), the entry is mu + (mu - lam ln J)
    // G(0,0)^2 + lam G(0,0)^2 = 1 + (1 - ln 2) / 4 + 1 / 4. Indices are column-major, so 0, 4 and
    // 8 are the diagonal of F.
    EXPECT_NEAR(D(0, 0), (6 - l2) / 4, 1e-14);
    EXPECT_NEAR(D(4, 4), 3 - l2, 1e-14);
    EXPECT_NEAR(D(0, 4), 0.5, 1e-14);
    EXPECT_NEAR(D(4, 8), 1.0, 1e-14);
    EXPECT_NEAR(D(3, 1), (1 - l2) / 2, 1e-14);
    EXPECT_NEAR(D(7, 5), 1 - l2, 1e-14);
    EXPECT_NEAR(D(3, 3), 1.0, 1e-14);
}

TEST(NeohookeanBW, UniformCompressionTwistsAreDropped) {
    const double mu = 1.5;
    Mat9 D, Dp;
    NeohookeanBW::stress_derivative(0.5 * Mat3::Identity(), LameParams{mu, 0.0}, false, D);
    NeohookeanBW::stress_derivative(0.5 * Mat3::Identity(), LameParams{mu, 0.0}, true, Dp);
    // D = mu I + 4 mu T, T the transposition of vec(F).
    Mat9 T = Mat9::Zero();
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) T(i + 3 * j, j + 3 * i) = 1.0;
    EXPECT_LT((D - (mu * Mat9::Identity() + 4 * mu * T)).cwiseAbs().maxCoeff(), 1e-13);
    // T is +1 on symmetric and -1 on skew matrices, so D has eigenvalues 5 mu and -3 mu. Dropping
    // the skew part leaves 5 mu (I + T) / 2.
    EXPECT_LT((Dp - 2.5 * mu * (Mat9::Identity() + T)).cwiseAbs().maxCoeff(), 1e-12);
}

}  // namespace
}  // namespace quoril
