/*
 * Checks how eigenpairs of small barrier Hessians are stored and summed. One group of tests
 * appends 9-vectors given in factored form, as two 3x2 matrices, and compares them with the full
 * product. The other fills a 6-dimensional system by hand and sums value times v v^T into a
 * matrix, either over the positive pairs or over all of them. Both rely on the system's count,
 * which says how many of its slots are in use.
 */
#include "contact/barrier_eigen.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "contact/kernel_test_util.hpp"

namespace quoril::contact {
namespace {

using Mat6 = Eigen::Matrix<double, 6, 6>;
using Vec6 = Eigen::Matrix<double, 6, 1>;
using Vec9 = Eigen::Matrix<double, 9, 1>;

TEST(AppendEigenpair9, FactoredVectorOfTwoPoints) {
    EigenFactor3x2 M, N;
    M << 1, 0, -1, 0, 0, 0;
    N << 1, 0, 0, 0, 0, 0;
    BarrierEigensystem9 sys;
    // Only the first columns count here: (1, -1, 0) times (1, 0, 0) gives the rows (1, 0, 0), (-1,
    // 0, 0) and zero. N has norm 1, so these rows, laid end to end, are the expected vector.
    append_eigenpair9(M, N, 2.5, sys);
    ASSERT_EQ(sys.count, 1);
    EXPECT_EQ(sys.eigenvalues[0], 2.5);
    Vec9 expected;
    expected << 1, 0, 0, -1, 0, 0, 0, 0, 0;
    EXPECT_TRUE(sys.eigenvectors[0] == expected);
}

TEST(AppendEigenpair9, IsVecOfMNTransposeOverTheNormOfN) {
    test::Rng rng(3);
    BarrierEigensystem9 sys;
    for (int k = 0; k < 4; ++k) {
        EigenFactor3x2 M, N;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 2; ++j) {
                M(i, j) = rng.uniform(-1, 1);
                N(i, j) = rng.uniform(-1, 1);
            }
        // The values run from zero down to -3 and each call still adds a pair: appending does not
        // filter by sign. The return value is the norm of N.
        const double r = append_eigenpair(M, N, sys, -1.0 * k);
        EXPECT_NEAR(r, std::sqrt(N.array().square().sum()), 1e-15);
        ASSERT_EQ(sys.count, k + 1);
        const Eigen::Matrix3d P = M * N.transpose() / r;  // row a: point a, column b: coordinate b
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) EXPECT_NEAR(sys.eigenvectors[k][3 * a + b], P(a, b), 1e-15);

        // Scaling N leaves the vector alone; scaling M scales it.
        BarrierEigensystem9 scaled;
        append_eigenpair9(M, 2.0 * N, 1.0, scaled);
        append_eigenpair9(2.0 * M, N, 1.0, scaled);
        EXPECT_LT((scaled.eigenvectors[0] - sys.eigenvectors[k]).cwiseAbs().maxCoeff(), 1e-15);
        EXPECT_LT((scaled.eigenvectors[1] - 2.0 * sys.eigenvectors[k]).cwiseAbs().maxCoeff(), 1e-15);
    }
}

TEST(AssemblePositiveEigenpairs6, OnePairAlongTheSeparation) {
    BarrierEigensystem6 sys;
    sys.count = 1;
    sys.eigenvalues[0] = 2.0;
    sys.eigenvectors[0] << 1, 0, 0, -1, 0, 0;
    sys.eigenvectors[0] /= std::sqrt(2.0);
    Mat6 H;
    // The old content must be overwritten, not added to; a leftover 9 would show in every entry.
    H.setConstant(9.0);
    assemble_positive_eigenpairs6(sys, H);
    Mat6 expected = Mat6::Zero();
    // The unit vector has entries of size 1 / sqrt(2), so each product is 1/2 and the eigenvalue 2
    // brings it to 1 or -1.
    expected(0, 0) = expected(3, 3) = 1.0;
    expected(0, 3) = expected(3, 0) = -1.0;
    EXPECT_LT((H - expected).cwiseAbs().maxCoeff(), 1e-15);
}

TEST(AssemblePositiveEigenpairs6, SkipsZeroNegativeAndNanPairs) {
    BarrierEigensystem6 sys;
    const double values[] = {-1.0, 0.0, std::numeric_limits<double>::quiet_NaN(), 3.0};
    test::Rng rng(5);
    for (double v : values) {
        sys.eigenvalues[sys.count] = v;
        for (int i = 0; i < 6; ++i) sys.eigenvectors[sys.count][i] = rng.uniform(-1, 1);
        ++sys.count;
    }
    Mat6 H;
    assemble_positive_eigenpairs6(sys, H);
    // Only the last pair, with value 3, may contribute. The NaN must be dropped too, which a test
    // for "greater than zero" does but one for "not negative or zero" would not.
    const Vec6& v = sys.eigenvectors[3];
    const Mat6 expected = 3.0 * v * v.transpose();
    EXPECT_LT((H - expected).cwiseAbs().maxCoeff(), 1e-14);
    EXPECT_TRUE(H == H.transpose());

    // All pairs, the negative one included, when not positive-only.
    sys.eigenvalues[2] = 0.5;
    Mat6 all;
    // With false as the first argument all four pairs are summed, so the NaN had to be replaced
    // first or it would spread over the whole matrix.
    eigenpairs_to_matrix_6x6(false, sys, all);
    Mat6 expected_all = Mat6::Zero();
    for (int k = 0; k < 4; ++k)
        expected_all += sys.eigenvalues[k] * sys.eigenvectors[k] * sys.eigenvectors[k].transpose();
    EXPECT_LT((all - expected_all).cwiseAbs().maxCoeff(), 1e-14);

    // A system without pairs must still clear H, which holds the result of the earlier call.
    BarrierEigensystem6 none;
    assemble_positive_eigenpairs6(none, H);
    EXPECT_TRUE(H.isZero(0.0));
}

}  // namespace
}  // namespace quoril::contact
