/*
 * Checks rotation_variant_svd, which factors a 3x3 matrix F as U * diag(sigma) * V^T with U and V
 * both proper rotations, so a reflection in F has to appear as a negative last singular value.
 * check_decomposition holds the checks that need no expected answer, and the random test feeds it
 * generic, reflected, rank-deficient and repeated-value matrices. The documented cases compare
 * against literal results instead, and the last test follows a NaN through the outputs.
 */
#include "geometry/rotation_variant_svd.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Dense>

using namespace quoril;

namespace {

// Four independent normal draws point in a uniformly random direction in 4D, so the normalized
// quaternion is a uniformly distributed rotation.
Mat3 random_rotation(std::mt19937_64& rng) {
    std::normal_distribution<double> n;
    Eigen::Quaterniond q(n(rng), n(rng), n(rng), n(rng));
    q.normalize();
    return q.toRotationMatrix();
}

// Every property of the decomposition that holds for any F.
void check_decomposition(const Mat3& F, const std::string& what) {
    SCOPED_TRACE(what);
    const RotationVariantSvd r = rotation_variant_svd(F);
    // The floor of 1 keeps the tolerance absolute for small F, including zero; for a norm of 50 it
    // grows to 5e-12.
    const double scale = std::max(1.0, F.norm());
    const double tol = 1e-13 * scale;
    EXPECT_EQ(r.F, F);
    EXPECT_LE((r.U * r.sigma.asDiagonal() * r.V.transpose() - F).norm(), tol);
    EXPECT_LE((r.U.transpose() * r.U - Mat3::Identity()).norm(), 1e-14);
    EXPECT_LE((r.V.transpose() * r.V - Mat3::Identity()).norm(), 1e-14);
    EXPECT_NEAR(r.U.determinant(), 1.0, 1e-14);
    EXPECT_NEAR(r.V.determinant(), 1.0, 1e-14);
    EXPECT_GE(r.sigma[0], r.sigma[1]);
    EXPECT_GE(r.sigma[1], std::abs(r.sigma[2]));
    EXPECT_GE(r.sigma[1], 0.0);
    const double det = F.determinant();
    // Near det = 0 rounding may give sigma[2] either sign, so the signs are compared only for a
    // clear volume. The determinant is cubic in F, hence the cubed scale. With det U = det V = 1
    // and two non-negative leading values, the sign of det F is that of sigma[2].
    if (std::abs(det) > 1e-10 * scale * scale * scale) {
        EXPECT_EQ(r.sigma[2] < 0.0, det < 0.0);
    }
    EXPECT_LE((r.R - r.U * r.V.transpose()).norm(), 1e-14);
    EXPECT_LE((r.S - r.V * r.sigma.asDiagonal() * r.V.transpose()).norm(), tol);
    EXPECT_LE((r.S - r.S.transpose()).norm(), tol);
    EXPECT_LE((r.R * r.S - F).norm(), tol);
    EXPECT_NEAR(r.I1, r.S.trace(), tol);
    // I2 is the sum of squared singular values and I3 their product, so their tolerances grow with
    // the square and the cube of the scale.
    EXPECT_NEAR(r.I2, F.squaredNorm(), 1e-13 * scale * scale);
    EXPECT_NEAR(r.I3, det, 1e-13 * scale * scale * scale);
}

}  // namespace

TEST(RotationVariantSvd, DocumentedCases) {
    struct Case {
        const char* name;
        Mat3 F;
        Eigen::Vector3d sigma;
        double I1, I2, I3;
    };
    // For diag(2,3,-1) the values sort to 3, 2, -1, giving I1 = 3 + 2 - 1 = 4, I2 = 9 + 4 + 1 = 14
    // and I3 = -6.
    const std::vector<Case> cases = {
        {"identity", Mat3::Identity(), {1, 1, 1}, 3, 3, 1},
        {"reflect z", Eigen::Vector3d(1, 1, -1).asDiagonal(), {1, 1, -1}, 1, 3, -1},
        {"diag(2,3,-1)", Eigen::Vector3d(2, 3, -1).asDiagonal(), {3, 2, -1}, 4, 14, -6},
        {"zero", Mat3::Zero(), {0, 0, 0}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RotationVariantSvd r = rotation_variant_svd(c.F);
        EXPECT_LE((r.sigma - c.sigma).norm(), 1e-15);
        EXPECT_NEAR(r.I1, c.I1, 1e-15);
        EXPECT_NEAR(r.I2, c.I2, 1e-14);
        EXPECT_NEAR(r.I3, c.I3, 1e-14);
        // R stays the identity even for the reflection: the sign is carried by S, which therefore
        // equals F in each of these cases.
        EXPECT_LE((r.R - Mat3::Identity()).norm(), 1e-15);
        EXPECT_LE((r.S - c.F).norm(), 1e-15);
        EXPECT_NEAR(r.U.determinant(), 1.0, 1e-15);
        EXPECT_NEAR(r.V.determinant(), 1.0, 1e-15);
    }
    // The factors are not unique here, since any rotation used for both U and V also reproduces
    // the identity; these checks pin the exact choice.
    const RotationVariantSvd id = rotation_variant_svd(Mat3::Identity());
    EXPECT_EQ(id.U, Mat3::Identity());
    EXPECT_EQ(id.V, Mat3::Identity());
    const RotationVariantSvd z = rotation_variant_svd(Mat3::Zero());
    EXPECT_EQ(z.U, Mat3::Identity());
    EXPECT_EQ(z.V, Mat3::Identity());
}

TEST(RotationVariantSvd, RandomReflectedSingularAndRepeated) {
    std::mt19937_64 rng(11);
    std::normal_distribution<double> n;
    std::uniform_real_distribution<double> u(0.1, 3.0);
    const Mat3 reflect = Eigen::Vector3d(1, 1, -1).asDiagonal();
    for (int trial = 0; trial < 500; ++trial) {
        Mat3 G;
        for (int i = 0; i < 9; ++i) G.data()[i] = n(rng);
        check_decomposition(G, "random");
        // The result has a negative determinant for either sign of det G: reflect flips a positive
        // one, and for a negative one the factor -1, cubed, flips it back.
        check_decomposition(G * reflect * (G.determinant() > 0 ? 1.0 : -1.0), "reflected");
        const Mat3 Q1 = random_rotation(rng), Q2 = random_rotation(rng);
        const double a = u(rng), b = u(rng);
        check_decomposition(Q1 * Eigen::Vector3d(a, b, 0).asDiagonal() * Q2, "rank two");
        check_decomposition(Q1 * Eigen::Vector3d(a, 0, 0).asDiagonal() * Q2, "rank one");
        check_decomposition(Q1 * Eigen::Vector3d(a, a, b).asDiagonal() * Q2, "repeated pair");
        // The negative sign belongs to the smallest magnitude, not to the last diagonal entry.
        // With a = 1 and b = 2 the matrix diag(1, 2, -2) must give sigma = (2, 2, -1), whose
        // product is still -4.
        check_decomposition(Q1 * Eigen::Vector3d(a, b, b).asDiagonal() * reflect * Q2, "repeated, inverted");
        check_decomposition(a * Q1, "scaled rotation");
        check_decomposition(a * Q1 * reflect, "scaled reflection");
        // Inverted with a tiny volume: sigma2 tiny and negative.
        const RotationVariantSvd r = rotation_variant_svd(Q1 * Eigen::Vector3d(a, b, -1e-9).asDiagonal() * Q2);
        // a and b are at least 0.1, so -1e-9 is the smallest value; the tolerance lies five orders
        // below it and tests its digits as well as its sign.
        EXPECT_NEAR(r.sigma[2], -1e-9, 1e-14);
    }
}

TEST(RotationVariantSvd, NonFiniteInputGivesNaN) {
    Mat3 F = Mat3::Identity();
    // A single off-diagonal NaN must spread to all of sigma, R and the invariants, rather than
    // leave some entries looking usable.
    F(1, 2) = std::nan("");
    const RotationVariantSvd r = rotation_variant_svd(F);
    EXPECT_TRUE(std::isnan(r.I1) && std::isnan(r.I2) && std::isnan(r.I3));
    EXPECT_TRUE(r.sigma.array().isNaN().all());
    EXPECT_TRUE(r.R.array().isNaN().all());
}
