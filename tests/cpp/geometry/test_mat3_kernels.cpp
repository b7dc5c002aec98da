/*
 * Tests small fixed-size kernels: determinant, cofactor and determinant Hessian of a 3x3 matrix,
 * updates of 9x9 matrices, a two-sided 3x3 product and the gradients of the eight-node hex.
 * References come from Eigen expressions, algebraic identities or central differences. The
 * 9-vectors use column-major order throughout, so entry r of data() and component r of vec9 are
 * the same matrix entry.
 */
#include "geometry/mat3_kernels.hpp"

#include <gtest/gtest.h>

#include <random>

#include <Eigen/Dense>

#include "geometry/shape_functions.hpp"

using namespace quoril;

namespace {

Mat3 random_mat3(std::mt19937_64& rng, double scale = 1.0) {
    std::normal_distribution<double> n(0.0, scale);
    Mat3 M;
    for (int i = 0; i < 9; ++i) M.data()[i] = n(rng);
    return M;
}

// Basis matrix for the r-th component in vec9 order; r = 3 sets entry (0, 1).
Mat3 unit(int r) {
    Mat3 E = Mat3::Zero();
    E.data()[r] = 1.0;
    return E;
}

}  // namespace

TEST(Mat3Kernels, DeterminantAndCofactor) {
    std::mt19937_64 rng(1);
    for (int trial = 0; trial < 200; ++trial) {
        const Mat3 F = random_mat3(rng);
        EXPECT_NEAR(det3(F), F.determinant(), 1e-13);
        const Mat3 C = cofactor3(F);
        // cof F = det(F) F^-T holds for invertible F only. The tolerance is looser than for the
        // determinant because the inverse loses accuracy near singular matrices.
        EXPECT_LE((C - F.determinant() * F.inverse().transpose()).norm(), 1e-10 * (1 + C.norm()));
        // Cofactor = gradient of the determinant, by central differences.
        const double h = 1e-6;
        for (int r = 0; r < 9; ++r) {
            const double fd = (det3(F + h * unit(r)) - det3(F - h * unit(r))) / (2 * h);
            EXPECT_NEAR(fd, C.data()[r], 1e-6 * (1.0 + std::abs(C.data()[r])));
        }
    }
    // Row two is twice row one. With small integers the products are exact, so the determinant
    // must come out as exactly zero.
    const Mat3 sing = (Mat3() << 1, 2, 3, 2, 4, 6, 0, 1, 5).finished();
    EXPECT_EQ(det3(sing), 0.0);
}

TEST(Mat3Kernels, DeterminantHessianMatchesFiniteDifferencesOfCofactor) {
    std::mt19937_64 rng(2);
    for (int trial = 0; trial < 100; ++trial) {
        const Mat3 F = random_mat3(rng, 2.0);
        const Mat9 H = det_hessian3(F);
        const double h = 1e-6;
        Mat9 fd;
        for (int c = 0; c < 9; ++c)
            fd.col(c) = (vec9(cofactor3(F + h * unit(c))) - vec9(cofactor3(F - h * unit(c)))) / (2 * h);
        // The cofactor is quadratic in F, so central differences have no truncation error and only
        // rounding is left to tolerate.
        EXPECT_LE((fd - H).norm(), 1e-6 * H.norm());
        EXPECT_EQ(H, H.transpose());
        // The determinant is linear in each column, so second derivatives within one column vanish
        // and the diagonal blocks are exactly zero.
        for (int b = 0; b < 3; ++b) EXPECT_EQ(Mat3(H.block<3, 3>(3 * b, 3 * b)), Mat3::Zero());
        // vec(A)^T D(A) vec(A) = 6 det A, and D is linear in F.
        const Mat3 A = random_mat3(rng);
        // The determinant is homogeneous of degree 3, which gives the factor 3 * 2 = 6.
        EXPECT_NEAR(vec9(A).dot(det_hessian3(A) * vec9(A)), 6.0 * det3(A), 1e-12 * (1 + std::abs(det3(A))));
        EXPECT_LE((det_hessian3(2.0 * F - 3.0 * A) - (2.0 * H - 3.0 * det_hessian3(A))).norm(), 1e-12 * (1 + H.norm()));
    }
}

TEST(Mat3Kernels, NineByNineUpdates) {
    std::mt19937_64 rng(3);
    std::normal_distribution<double> n;
    Vec9 a, b;
    for (int i = 0; i < 9; ++i) a[i] = n(rng), b[i] = n(rng);
    Mat9 H = Mat9::Zero();
    for (int i = 0; i < 81; ++i) H.data()[i] = n(rng);
    // accumulate_rank1_9x9 changes H in place, so the old value is needed for the comparison.
    const Mat9 H0 = H;
    accumulate_rank1_9x9(H, 2.5, a, b);
    const Mat9 M = scaled_outer_9x9(-1.5, a, b);
    for (int r = 0; r < 9; ++r)
        for (int c = 0; c < 9; ++c) {
            EXPECT_NEAR(H(r, c), H0(r, c) + 2.5 * a[r] * b[c], 1e-14);
            EXPECT_NEAR(M(r, c), -1.5 * a[r] * b[c], 1e-14);
            // Column-major: entry (r, c) at r + 9c.
            EXPECT_EQ(M.data()[r + 9 * c], M(r, c));
        }
    Mat9 G = H0;
    add_scaled_9x9(G, 0.5, M);
    EXPECT_LE((G - (H0 + 0.5 * M)).norm(), 1e-14);
    // vec order: (F00, F10, F20, F01, ...).
    Mat3 F;
    // The initializer fills row by row, so the columns become (1, 2, 3), (4, 5, 6) and (7, 8, 9).
    F << 1, 4, 7, 2, 5, 8, 3, 6, 9;
    EXPECT_EQ(vec9(F), (Vec9() << 1, 2, 3, 4, 5, 6, 7, 8, 9).finished());
}

TEST(Mat3Kernels, Rotate3) {
    std::mt19937_64 rng(4);
    // None of the three is a rotation, so the kernel cannot lean on orthogonality.
    const Mat3 U = random_mat3(rng), M = random_mat3(rng), V = random_mat3(rng);
    EXPECT_LE((rotate3(U, M, V) - U * M * V.transpose()).norm(), 1e-14);
}

TEST(Mat3Kernels, HexQ1GradientsOfAffineMaps) {
    // Rest corners X = A xi + b: J = A everywhere; current x = B X + c: F = B.
    std::mt19937_64 rng(5);
    for (int trial = 0; trial < 20; ++trial) {
        Mat3 A = random_mat3(rng) + 3.0 * Mat3::Identity();
        // Negating one column flips the determinant's sign, so the rest map always keeps its
        // orientation.
        if (A.determinant() < 0) A.col(0) *= -1.0;
        const Mat3 B = random_mat3(rng);
        const Eigen::Vector3d b = Eigen::Vector3d::Random(), c = Eigen::Vector3d::Random();
        Eigen::Matrix<double, 8, 3> X, x;
        for (int k = 0; k < 8; ++k) {
            const Eigen::Vector3d xi(hex_reference_nodes[k][0], hex_reference_nodes[k][1], hex_reference_nodes[k][2]);
            X.row(k) = (A * xi + b).transpose();
            x.row(k) = (B * X.row(k).transpose() + c).transpose();
        }
        const Eigen::Vector3d p = Eigen::Vector3d::Random() * 0.9;
        // Gradients with respect to reference coordinates, at a point within 0.9 of the centre on
        // each axis.
        const Eigen::Matrix<double, 8, 3> D = hex_q1_shape_gradients(p[0], p[1], p[2]);
        const Mat3 J = hex_q1_deformation_gradient(X, D);
        EXPECT_LE((J - A).norm(), 1e-13 * A.norm());
        const Eigen::Matrix<double, 8, 3> G = hex_q1_physical_gradients(D, J);
        EXPECT_LE((G - D * J.inverse()).norm(), 1e-12 * G.norm());
        // The same kernel serves twice: rest corners with reference gradients give J, current
        // corners with physical gradients give F.
        EXPECT_LE((hex_q1_deformation_gradient(x, G) - B).norm(), 1e-12 * (1 + B.norm()));
    }
}
