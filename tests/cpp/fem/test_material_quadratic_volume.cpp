// Worked values of the quadratic volume law and its Hessian spectrum.

#include <cmath>

#include <gtest/gtest.h>

#include "fem/material_quadratic_volume.hpp"
#include "material_test_support.hpp"

namespace quoril {
namespace {

using constitutive::QuadraticVolume;
using test::diag3;

// The energy is lam / 2 (J - 1)^2 and the stress lam (J - 1) cof(F), both finite for any J. The
// mirrored case has J = -1, so the energy is lam / 2 * 4 = 2 lam, and the cofactor diag(-1, -1, 1)
// times -2 lam gives the listed stress.
TEST(QuadraticVolume, WorkedPoints) {
    const double lam = 2.5;
    const double s = 0.7, J = s * s * s;
    const Mat3 shear = (Mat3() << 1, 0.8, 0, 0, 1, 0, 0, 0, 1).finished();
    // The zero last row makes J = 0 while the cofactor stays nonzero, so a collapsed element still
    // feels a restoring stress.
    const Mat3 flat = (Mat3() << 1, 0.2, 0.3, 0, 1, 0.4, 0, 0, 0).finished();
    const test::WorkedPoint table[] = {
        {"identity", Mat3::Identity(), 0.0, Mat3::Zero()},
        {"shear", shear, 0.0, Mat3::Zero()},
        {"uniform scaling", s * Mat3::Identity(), 0.5 * lam * (J - 1) * (J - 1), lam * (J - 1) * s * s * Mat3::Identity()},
        {"collapsed", flat, 0.5 * lam, -lam * cofactor3(flat)},
        {"inverted", diag3(1, 1, -1), 2 * lam, diag3(2 * lam, 2 * lam, -2 * lam)},
    };
    for (double mu : {0.0, 7.0}) {  // mu is never read
        test::expect_worked_points<QuadraticVolume>(table, LameParams{mu, lam});
    }
}

TEST(QuadraticVolume, UniformScalingSpectrum) {
    const double lam = 2.5;
    // Each scale clips a different set: at 0.6 the volume mode and the twists are negative, at 0.9
    // only the twists, at 1.3 only the five others. Twist and other are exact opposites, so away
    // from s = 1 one of the two groups is always dropped.
    for (double s : {0.6, 0.9, 1.3}) {
        Mat9 exact, projected;
        QuadraticVolume::stress_derivative(s * Mat3::Identity(), LameParams{0, lam}, false, exact);
        QuadraticVolume::stress_derivative(s * Mat3::Identity(), LameParams{0, lam}, true, projected);
        const double vol = lam * (5 * std::pow(s, 4) - 2 * s), twist = lam * s * (s * s * s - 1),
                     other = lam * (s - std::pow(s, 4));
        const auto want = test::sorted({vol, twist, twist, twist, other, other, other, other, other});
        auto clamp = [](double v) { return std::max(v, 0.0); };
        const auto want_p = test::sorted({clamp(vol), clamp(twist), clamp(twist), clamp(twist), clamp(other),
                                          clamp(other), clamp(other), clamp(other), clamp(other)});
        const auto e = test::sorted_eigenvalues(exact);
        const auto p = test::sorted_eigenvalues(projected);
        for (int k = 0; k < 9; ++k) {
            EXPECT_NEAR(e[std::size_t(k)], want[std::size_t(k)], 1e-12) << "s " << s;
            EXPECT_NEAR(p[std::size_t(k)], want_p[std::size_t(k)], 1e-12) << "s " << s;
        }
    }
    // Below s^3 = 2/5 the volumetric mode turns negative and is dropped.
    EXPECT_LT(5 * std::pow(0.6, 4) - 2 * 0.6, 0.0);
}

TEST(QuadraticVolume, InvertedAndRestSpectra) {
    const double lam = 2.5;
    Mat9 exact, projected;
    QuadraticVolume::stress_derivative(diag3(1, 1, -1), LameParams{0, lam}, false, exact);
    QuadraticVolume::stress_derivative(diag3(1, 1, -1), LameParams{0, lam}, true, projected);
    // diag(1, 1, -1) is a rotation times -1, so the uniform scaling formulas apply with s = -1: 5
    // + 2 = 7 for the volume mode, -1 * (-1 - 1) = 2 for the twists and -1 - 1 = -2 for the five
    // others.
    const double a = 2 * lam, b = -2 * lam;
    const auto we = test::sorted({7 * lam, a, a, a, b, b, b, b, b});
    const auto wp = test::sorted({7 * lam, a, a, a, 0, 0, 0, 0, 0});
    const auto e = test::sorted_eigenvalues(exact);
    const auto p = test::sorted_eigenvalues(projected);
    for (int k = 0; k < 9; ++k) {
        EXPECT_NEAR(e[std::size_t(k)], we[std::size_t(k)], 1e-12);
        EXPECT_NEAR(p[std::size_t(k)], wp[std::size_t(k)], 1e-12);
    }
    // At a rotation both paths give lam vec(R) vec(R)^T.
    std::mt19937 rng(2);
    // At J = 1 the factor J - 1 removes the cofactor's derivative and leaves a rank-one matrix
    // with the single nonzero eigenvalue 3 lam. Nothing is negative, so the projected result must
    // be the same.
    const Mat3 R = test::random_deformation(rng, 1.0, 1.0, false);
    const Vec9 r = Eigen::Map<const Vec9>(R.data());
    for (bool project : {false, true}) {
        Mat9 D;
        QuadraticVolume::stress_derivative(R, LameParams{0, lam}, project, D);
        EXPECT_LT((D - lam * r * r.transpose()).cwiseAbs().maxCoeff(), 1e-12);
    }
}

}  // namespace
}  // namespace quoril
