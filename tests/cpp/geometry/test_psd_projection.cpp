/*
 * Checks project_psd_9x9, which overwrites a 9x9 matrix with the positive semi-definite part of
 * its symmetric part. Random inputs come from fixed seeds, so a failure repeats, and their
 * tolerances scale with the input norm. The cases run from a matrix left unchanged, through one
 * wiped out entirely, to mixed eigenvalue signs.
 */
#include "geometry/psd_projection.hpp"

#include <gtest/gtest.h>

#include <random>

#include <Eigen/Dense>

using namespace quoril;

namespace {

Mat9 random9(std::mt19937_64& rng) {
    std::normal_distribution<double> n;
    Mat9 A;
    for (int i = 0; i < 81; ++i) A.data()[i] = n(rng);
    return A;
}

}  // namespace

TEST(PsdProjection, PositiveSemiDefiniteInputIsKept) {
    std::mt19937_64 rng(3);
    const Mat9 A = random9(rng);
    Mat9 H = A * A.transpose();
    H.col(0).setZero();  // rank-deficient, still PSD after symmetrising
    H.row(0).setZero();
    const Mat9 H0 = H;
    project_psd_9x9(H);
    EXPECT_LE((H - H0).norm(), 1e-12 * H0.norm());
}

TEST(PsdProjection, MinusIdentityBecomesZero) {
    Mat9 H = -Mat9::Identity();
    project_psd_9x9(H);
    EXPECT_LE(H.norm(), 1e-15);
}

TEST(PsdProjection, UsesTheSymmetricPartAndClampsNegativeEigenvalues) {
    std::mt19937_64 rng(5);
    for (int trial = 0; trial < 50; ++trial) {
        const Mat9 A = random9(rng);
        Mat9 H = A;
        project_psd_9x9(H);
        Mat9 S = 0.5 * (A + A.transpose());
        project_psd_9x9(S);
        // S is exactly symmetric, so averaging it with its transpose again changes no bit. That is
        // why exact equality is expected here instead of a tolerance.
        EXPECT_EQ(H, S);

        const Eigen::SelfAdjointEigenSolver<Mat9> es(0.5 * (A + A.transpose()));
        // Each eigenvector keeps a non-negative eigenvalue and loses a negative one.
        for (int k = 0; k < 9; ++k) {
            const Vec9 v = es.eigenvectors().col(k);
            EXPECT_LE((H * v - std::max(es.eigenvalues()[k], 0.0) * v).norm(), 1e-12 * A.norm());
        }
        EXPECT_LE((H - H.transpose()).norm(), 1e-13 * A.norm());
        // Idempotent.
        Mat9 H2 = H;
        project_psd_9x9(H2);
        EXPECT_LE((H2 - H).norm(), 1e-12 * A.norm());
    }
}
