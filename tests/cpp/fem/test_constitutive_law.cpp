// Properties every material law must have: the stress is the derivative of
// the energy density, the stress derivative the derivative of the stress,
// the projected stress derivative the positive part of the exact one, and at
// F = I the derivative is the linear-elastic tangent of the law's effective
// Lame pair.

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "fem/constitutive_law.hpp"
#include "fem/elastic_element_data.hpp"
#include "material_test_support.hpp"

namespace quoril {
namespace {

using test::diag3;

// Binds a law to test parameters and to what is expected of it, so that every typed test below can
// be written once. A new law needs an entry in LawCases and, if its small-strain response differs
// from plain (mu, lam), a branch in effective_lame.
template <MaterialModel M>
struct LawCase {
    static constexpr MaterialModel model = M;
    using Law = typename ConstitutiveLaw<M>::type;
    using Params = typename Law::Params;

    static Params params() {
        // The choice is made at compile time, so only the branch that matches the law's Params
        // type is instantiated.
        if constexpr (std::is_same_v<Params, FungParams>) {
            return FungParams{1.1, 1.7, 0.6, 0.9};
        } else {
            return LameParams{1.3, 2.1};
        }
    }
    // The Lame pair of the law's small-strain response.
    static std::pair<double, double> effective_lame() {
        // A law with only one kind of stiffness gets zero for the other. With mu = 1.3 and lam =
        // 2.1, ARAP expects (1.3, 0) and QuadraticVolume (0, 2.1).
        const Params p = params();
        if constexpr (M == MaterialModel::StableFung) {
            return {p.mu0 + 0.5 * p.gamma * p.mu1, p.lam + 0.5 * p.gamma * p.mu1 * p.mu1};
        } else if constexpr (M == MaterialModel::ARAP) {
            return {p.mu, 0.0};
        } else if constexpr (M == MaterialModel::QuadraticVolume) {
            return {0.0, p.lam};
        } else {
            return {p.mu, p.lam};
        }
    }
    // Only the log-volume law is undefined for det F <= 0.
    static constexpr bool finite_when_inverted = M != MaterialModel::NeohookeanBW;
};

template <class C>
class ConstitutiveLawTest : public ::testing::Test {};

using LawCases = ::testing::Types<LawCase<MaterialModel::StableNeoHookean>, LawCase<MaterialModel::Corotational>,
                                  LawCase<MaterialModel::StableFung>, LawCase<MaterialModel::NeohookeanBW>,
                                  LawCase<MaterialModel::ARAP>, LawCase<MaterialModel::QuadraticVolume>>;
// Makes gtest label each instantiation with the law's word instead of a bare type index.
struct LawNames {
    template <class T>
    static std::string GetName(int) {
        return std::string(material_model_word<T::model>);
    }
};
TYPED_TEST_SUITE(ConstitutiveLawTest, LawCases, LawNames);

// Singular values stay within 0.4 to 1.7, so unflipped samples have det F of at least 0.4^3 =
// 0.064, far from zero compared with the difference step. Odd samples are inverted where the law
// allows it, giving 20 of 40. The seed is local, so each call for a law returns the same list.
template <class C>
std::vector<Mat3> sample_deformations() {
    std::mt19937 rng(42);
    std::vector<Mat3> out;
    for (int k = 0; k < 40; ++k) {
        const bool flip = C::finite_when_inverted && k % 2 == 1;
        out.push_back(test::random_deformation(rng, 0.4, 1.7, flip));
    }
    return out;
}

TYPED_TEST(ConstitutiveLawTest, StressIsTheDerivativeOfTheEnergyDensity) {
    using Law = typename TypeParam::Law;
    const auto p = TypeParam::params();
    for (const Mat3& F : sample_deformations<TypeParam>()) {
        const Mat3 P = Law::stress(F, p);
        const Mat3 fd = test::fd_gradient([&](const Mat3& G) { return Law::energy_density(G, p); }, F);
        // Relative for large stresses, absolute below 1. The bound leaves room for the rounding
        // error of differences taken with a 1e-6 step.
        EXPECT_LT((P - fd).cwiseAbs().maxCoeff(), 1e-7 * std::max(1.0, P.cwiseAbs().maxCoeff()))
            << "det F = " << F.determinant();
    }
}

TYPED_TEST(ConstitutiveLawTest, StressDerivativeIsTheDerivativeOfTheStress) {
    using Law = typename TypeParam::Law;
    const auto p = TypeParam::params();
    for (const Mat3& F : sample_deformations<TypeParam>()) {
        Mat9 D;
        Law::stress_derivative(F, p, false, D);
        const Mat9 fd = test::fd_jacobian([&](const Mat3& G) { return Law::stress(G, p); }, F);
        const double scale = std::max(1.0, D.cwiseAbs().maxCoeff());
        EXPECT_LT((D - fd).cwiseAbs().maxCoeff(), 1e-7 * scale) << "det F = " << F.determinant();
        // As a second derivative of the energy density, D must be symmetric. No differencing is
        // involved, so the bound is tighter. The eigenvalue helpers depend on this, since the
        // solver reads only one triangle of its input.
        EXPECT_LT((D - D.transpose()).cwiseAbs().maxCoeff(), 1e-12 * scale);
    }
}

TYPED_TEST(ConstitutiveLawTest, ProjectionIsTheEigenClampOfTheExactDerivative) {
    using Law = typename TypeParam::Law;
    const auto p = TypeParam::params();
    int clipped = 0;
    for (const Mat3& F : sample_deformations<TypeParam>()) {
        Mat9 exact, projected;
        Law::stress_derivative(F, p, false, exact);
        Law::stress_derivative(F, p, true, projected);
        const double scale = std::max(1.0, exact.cwiseAbs().maxCoeff());
        EXPECT_LT((projected - test::eigen_clamp(exact)).cwiseAbs().maxCoeff(), 1e-10 * scale);
        EXPECT_GT(test::sorted_eigenvalues(projected).front(), -1e-12 * scale);
        // Counts samples with a clearly negative eigenvalue. Without them the projection would
        // have nothing to clip, and returning the exact derivative would pass too.
        if (test::sorted_eigenvalues(exact).front() < -1e-6 * scale) ++clipped;
    }
    EXPECT_GT(clipped, 0) << "the samples should include indefinite points";
}

TYPED_TEST(ConstitutiveLawTest, AtRestTheDerivativeIsTheLinearElasticTangent) {
    using Law = typename TypeParam::Law;
    const auto p = TypeParam::params();
    const auto [mu, lam] = TypeParam::effective_lame();
    const Mat9 C = test::linear_elastic_tangent(mu, lam);
    // The tangent has no negative eigenvalues: 0 for rotations, 2 mu for shear and 2 mu + 3 lam
    // for volume change, e.g. 2.6 and 8.9 for mu = 1.3, lam = 2.1. Projection must therefore leave
    // it unchanged.
    for (bool project : {false, true}) {
        Mat9 D;
        Law::stress_derivative(Mat3::Identity(), p, project, D);
        EXPECT_LT((D - C).cwiseAbs().maxCoeff(), 1e-12 * C.cwiseAbs().maxCoeff()) << "project " << project;
    }
    EXPECT_LT(Law::stress(Mat3::Identity(), p).cwiseAbs().maxCoeff(), 1e-15);
    // Rotations are free as well, to first and second order.
    std::mt19937 rng(3);
    // With both bounds at 1 all singular values are 1, so the result is a pure rotation.
    const Mat3 R = test::random_deformation(rng, 1.0, 1.0, false);
    EXPECT_LT(Law::stress(R, p).cwiseAbs().maxCoeff(), 1e-13);
    // Compared with the value at the identity rather than with zero, so a law may carry a constant
    // offset.
    EXPECT_NEAR(Law::energy_density(R, p), Law::energy_density(Mat3::Identity(), p), 1e-13);
}

TYPED_TEST(ConstitutiveLawTest, StaysFiniteAtSingularDeformations) {
    if constexpr (!TypeParam::finite_when_inverted) {
        GTEST_SKIP() << "the log-volume law is not finite at det F <= 0";
    } else {
        using Law = typename TypeParam::Law;
        const auto p = TypeParam::params();
        Mat3 rank1 = Mat3::Zero();
        rank1.col(0) = Eigen::Vector3d(1.0, 2.0, -0.5);
        // Covers one, two and three zero singular values, then reflections where two signed
        // singular values cancel, such as 1 + (-1) = 0, which would break a formula dividing by
        // that sum. Zero() is wrapped in Mat3 because all entries of the braced list must have the
        // same type.
        for (const Mat3& F : {diag3(1, 1, 0), diag3(2, 0, 0), Mat3(Mat3::Zero()), rank1, diag3(1, 1, -1),
                              diag3(2, 1, -1), diag3(1, -1, 1)}) {
            EXPECT_TRUE(std::isfinite(Law::energy_density(F, p)));
            EXPECT_TRUE(Law::stress(F, p).allFinite());
            for (bool project : {false, true}) {
                Mat9 D;
                Law::stress_derivative(F, p, project, D);
                EXPECT_TRUE(D.allFinite()) << "project " << project << " F =\n" << F;
                if (project) {
                    // The 1 in the bound keeps it below zero even when D is the zero matrix, so
                    // eigenvalues of exactly 0 still pass the strict comparison.
                    EXPECT_GT(test::sorted_eigenvalues(D).front(), -1e-12 * (1.0 + D.norm()));
                }
            }
        }
    }
}

}  // namespace
}  // namespace quoril
