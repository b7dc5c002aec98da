// Worked values of the stable Fung law, its Hessian spectrum, and its
// degenerate parameter corners.

#include <cmath>

#include <gtest/gtest.h>

#include "fem/material_stable_fung.hpp"
#include "material_test_support.hpp"

namespace quoril {
namespace {

using constitutive::StableFung;
using test::diag3;

// The energy is mu0 / 2 (Ic - 3) + gamma / 2 (exp(mu1 / 2 (Ic - 3)) - 1) + lam_s / 2 (J -
// alpha)^2, with Ic = |F|^2. Here lam_s = 3 and alpha = 4/3, so rest costs 3 / 2 * 1 / 9 = 1 / 6;
// the shifted alpha is what cancels the stress.
TEST(StableFung, RestStateCarriesAConstantButNoStress) {
    const FungParams p{1.0, 2.0, 0.0, 0.0};
    EXPECT_NEAR(StableFung::energy_density(Mat3::Identity(), p), 1.0 / 6.0, 1e-15);
    EXPECT_LT(StableFung::stress(Mat3::Identity(), p).cwiseAbs().maxCoeff(), 1e-15);
    std::mt19937 rng(1);
    const Mat3 R = test::random_deformation(rng, 1.0, 1.0, false);
    const FungParams q{1.0, 2.0, 0.7, 1.3};
    EXPECT_NEAR(StableFung::energy_density(R, q), StableFung::energy_density(Mat3::Identity(), q), 1e-13);
    EXPECT_LT(StableFung::stress(R, q).cwiseAbs().maxCoeff(), 1e-13);
}

TEST(StableFung, WorkedPoint) {
    const FungParams p{1.0, 2.0, 1.0, 1.0};
    const double e = std::exp(1.5);
    const Mat3 F = diag3(2, 1, 1);
    // mu_eff = 1.5, lam_s = 3.5 and alpha = 10 / 7. With J = 2 the volume part is 1.75 * (4 / 7)^2
    // = 4 / 7, and lam_s (J - alpha) = 2 scales the cofactor in the stress.
    EXPECT_NEAR(StableFung::energy_density(F, p), 4.0 / 7.0 + 1.5 + (e - 1) / 2, 1e-13);
    EXPECT_LT((StableFung::stress(F, p) - diag3(4 + e, 5 + e / 2, 5 + e / 2)).cwiseAbs().maxCoeff(), 1e-13);

    Mat9 D;
    StableFung::stress_derivative(F, p, false, D);
    EXPECT_NEAR(D(0, 0), 4.5 + 2.5 * e, 1e-12);
    EXPECT_NEAR(D(4, 4), 15 + e, 1e-12);
    EXPECT_NEAR(D(8, 8), 15 + e, 1e-12);
    EXPECT_NEAR(D(0, 4), 9 + e, 1e-12);
    EXPECT_NEAR(D(0, 8), 9 + e, 1e-12);
    EXPECT_NEAR(D(4, 8), 18 + e / 2, 1e-12);
    EXPECT_NEAR(D(3, 1), -2.0, 1e-12);

    // The two equal stretches split the 3x3 stretch block. Their difference gives D(4,4) - D(4,8)
    // = e / 2 - 3; the rest is a 2x2 block whose trace is b and determinant c, so r1 and r2 are
    // the roots of its quadratic.
    const double b = 4 * e + 37.5, c = 1.75 * e * e + 53.25 * e - 13.5;
    const double r1 = (b - std::sqrt(b * b - 4 * c)) / 2, r2 = (b + std::sqrt(b * b - 4 * c)) / 2;
    EXPECT_NEAR(r1, 5.180, 1e-3);
    EXPECT_NEAR(r2, 50.25, 1e-2);
    const auto want = test::sorted({e / 2 - 3, e / 2 - 3, e / 2 - 1, e / 2 - 1, r1, r2, e / 2 + 3, e / 2 + 3, e / 2 + 5});
    const auto got = test::sorted_eigenvalues(D);
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(got[std::size_t(k)], want[std::size_t(k)], 1e-11);

    Mat9 Dp;
    StableFung::stress_derivative(F, p, true, Dp);
    const auto gp = test::sorted_eigenvalues(Dp);
    // e / 2 - 3 is about -0.76 and occurs twice, once among the stretches and once as a shear
    // mode. Both become 0, and the other seven must stay as they were.
    EXPECT_NEAR(gp[0], 0.0, 1e-11);
    EXPECT_NEAR(gp[1], 0.0, 1e-11);
    for (int k = 2; k < 9; ++k) EXPECT_NEAR(gp[std::size_t(k)], want[std::size_t(k)], 1e-11);
}

TEST(StableFung, UniformScalingAndInversion) {
    const FungParams p{1.2, 0.8, 0.5, 1.5};
    const double h = p.gamma * p.mu1 / 2, mu_eff = p.mu0 + h, lam_s = p.lam + mu_eff, alpha = 1 + mu_eff / lam_s;
    const double s = 1.3, ex = std::exp(p.mu1 / 2 * (3 * s * s - 3));
    // Uniform scaling gives Ic = 3 s^2, J = s^3 and cofactor s^2 I, so the whole stress reduces to
    // this one coefficient.
    const double coef = (p.mu0 + h * ex) * s + lam_s * (s * s * s - alpha) * s * s;
    EXPECT_LT((StableFung::stress(s * Mat3::Identity(), p) - coef * Mat3::Identity()).cwiseAbs().maxCoeff(), 1e-12);

    // A mirror keeps Ic = 3, so the exponential part stores nothing and its factor is 1. Only J =
    // -1 contributes to the energy, and c comes to 1.575 + 2.375 * 2.663 = 7.9.
    const double c = mu_eff + lam_s * (1 + alpha);
    EXPECT_NEAR(StableFung::energy_density(diag3(1, 1, -1), p), lam_s / 2 * (1 + alpha) * (1 + alpha), 1e-12);
    EXPECT_LT((StableFung::stress(diag3(1, 1, -1), p) - diag3(c, c, -c)).cwiseAbs().maxCoeff(), 1e-12);

    // Five modes at -2 lam_s are dropped by the projection.
    Mat9 D, Dp;
    StableFung::stress_derivative(diag3(1, 1, -1), p, false, D);
    StableFung::stress_derivative(diag3(1, 1, -1), p, true, Dp);
    const double n = -2 * lam_s, m = 2 * mu_eff + 2 * lam_s,
                 top = 7 * lam_s + 3 * mu_eff + 1.5 * p.gamma * p.mu1 * p.mu1;
    const auto we = test::sorted({n, n, n, n, n, m, m, m, top});
    const auto wp = test::sorted({0, 0, 0, 0, 0, m, m, m, top});
    const auto e = test::sorted_eigenvalues(D);
    const auto q = test::sorted_eigenvalues(Dp);
    for (int k = 0; k < 9; ++k) {
        EXPECT_NEAR(e[std::size_t(k)], we[std::size_t(k)], 1e-11);
        EXPECT_NEAR(q[std::size_t(k)], wp[std::size_t(k)], 1e-11);
    }
}

TEST(StableFung, NoHardeningWhenEitherExponentialParameterIsZero) {
    const Mat3 F = (Mat3() << 1.3, 0.2, -0.1, 0.05, 0.8, 0.3, -0.2, 0.1, 1.1).finished();
    const FungParams both{1.1, 1.9, 0.0, 0.0};
    // mu1 = 0 makes the exponential constant, and gamma = 0 removes its weight. In both cases
    // gamma mu1 / 2 vanishes from mu_eff and lam_s as well, so the two sets must match the one
    // with both at zero.
    for (const FungParams& p : {FungParams{1.1, 1.9, 0.0, 2.0}, FungParams{1.1, 1.9, 3.0, 0.0}}) {
        EXPECT_EQ(StableFung::energy_density(F, p), StableFung::energy_density(F, both));
        EXPECT_TRUE(StableFung::stress(F, p) == StableFung::stress(F, both));
        for (bool project : {false, true}) {
            Mat9 A, B;
            StableFung::stress_derivative(F, p, project, A);
            StableFung::stress_derivative(F, both, project, B);
            EXPECT_LT((A - B).cwiseAbs().maxCoeff(), 1e-14);
        }
    }
    // gamma = 0 with an exponent far beyond the range of doubles stays finite.
    const FungParams wild{1.0, 1.0, 1e6, 0.0};
    // Ic - 3 = 24 puts the exponent at 1.2e7, where exp overflows to infinity. Multiplying that by
    // gamma = 0 would give NaN, so a finite result needs the exponential to be skipped.
    EXPECT_TRUE(std::isfinite(StableFung::energy_density(3.0 * Mat3::Identity(), wild)));
    EXPECT_TRUE(StableFung::stress(3.0 * Mat3::Identity(), wild).allFinite());
}

TEST(StableFung, VanishingVolumeStiffnessIsWellDefined) {
    // lam_s = lam + mu0 + gamma mu1 / 2 = 0: the volume term's limit without
    // its infinite constant.
    const Mat3 F = (Mat3() << 1.3, 0.2, -0.1, 0.05, 0.8, 0.3, -0.2, 0.1, 1.1).finished();
    const FungParams zero{0, 0, 0, 0};
    // With everything zero, alpha would be 1 + 0 / 0, so the check is for exact zeros instead of
    // NaN.
    EXPECT_EQ(StableFung::energy_density(F, zero), 0.0);
    EXPECT_TRUE(StableFung::stress(F, zero).isZero(0.0));
    const FungParams p{1.0, -1.5, 1.0, 1.0};  // mu_eff = 1.5, lam_s = 0
    const double J = F.determinant(), Ic = F.squaredNorm();
    // Expanding lam_s / 2 (J - alpha)^2 gives lam_s / 2 (J - 1)^2 - mu_eff (J - 1) + mu_eff^2 / (2
    // lam_s). At lam_s = 0 the first part vanishes and the last is the dropped constant, which
    // leaves -1.5 (J - 1).
    EXPECT_NEAR(StableFung::energy_density(F, p), 0.5 * (Ic - 3) + 0.5 * (std::exp(0.5 * (Ic - 3)) - 1) - 1.5 * (J - 1),
                1e-13);
    const Mat3 P = StableFung::stress(F, p);
    const Mat3 fd = test::fd_gradient([&](const Mat3& G) { return StableFung::energy_density(G, p); }, F);
    EXPECT_LT((P - fd).cwiseAbs().maxCoeff(), 1e-7);
    EXPECT_LT(StableFung::stress(Mat3::Identity(), p).cwiseAbs().maxCoeff(), 1e-15);
    Mat9 D;
    StableFung::stress_derivative(F, p, false, D);
    // Differencing the stress, which was itself checked against the energy just above, ties all
    // three functions together in this limit.
    const Mat9 fdD = test::fd_jacobian([&](const Mat3& G) { return StableFung::stress(G, p); }, F);
    EXPECT_LT((D - fdD).cwiseAbs().maxCoeff(), 1e-7);
}

}  // namespace
}  // namespace quoril
