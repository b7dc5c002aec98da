/*
 * Tests how barrier Hessians are made positive semi-definite, in two ways. The general projections
 * for 12x12 and 2x2 matrices must agree with a separately written Jacobi eigenvalue clamp. The
 * closed forms for vertex-vertex and point-edge barriers list only positive eigenpairs, which are
 * summed into a matrix and compared with the clamped exact Hessian: to rounding for the first,
 * within two percent for the second. Inputs at or beyond the ends of the active range must give an
 * empty list.
 */
#include "contact/hessian_projection.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "contact/barrier_function.hpp"
#include "contact/kernel_test_util.hpp"

namespace quoril::contact {
namespace {

using test::jacobi_clamp;
using test::jacobi_eigen;
using test::MatX;
using test::min_eigenvalue;
using test::Rng;
using test::VecX;

MatX random_symmetric(Rng& rng, int n, int negatives) {
    // Q diag(lambda) Q^T with the requested number of negative eigenvalues.
    MatX A(n, n);
    // Only a source for the orthogonal Q: the QR factor of a random matrix serves as a random set
    // of eigenvectors.
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) A(i, j) = rng.uniform(-1, 1);
    const Eigen::HouseholderQR<MatX> qr(A);
    const MatX Q = qr.householderQ();
    VecX lambda(n);
    // Magnitudes start at 0.1, so no eigenvalue is close enough to zero for rounding to change its
    // sign.
    for (int i = 0; i < n; ++i) lambda[i] = (i < negatives ? -1.0 : 1.0) * rng.uniform(0.1, 3.0);
    return Q * lambda.asDiagonal() * Q.transpose();
}

TEST(ProjectPsd12x12, EqualsAnIndependentEigenClamp) {
    Rng rng(1);
    for (int negatives : {0, 1, 3, 7, 12}) {
        const MatX S = random_symmetric(rng, 12, negatives);
        // A non-symmetric input is symmetrised first.
        MatX skew = MatX::Zero(12, 12);
        // An antisymmetric part cancels in (H + H^T) / 2, so the expected result is the clamp of S
        // alone.
        skew(2, 5) = 0.3;
        skew(5, 2) = -0.3;
        Mat12 H = S + skew;
        project_psd_12x12(H);
        EXPECT_LT((MatX(H) - jacobi_clamp(S)).cwiseAbs().maxCoeff(), 1e-12) << negatives;
        EXPECT_GE(min_eigenvalue(H), -1e-12);
        // With nothing to clamp, the projection must hand the symmetric input back.
        if (negatives == 0) {
            EXPECT_LT((MatX(H) - S).cwiseAbs().maxCoeff(), 1e-12);
        }
    }
}

TEST(ProjectPsd12x12, RemovesExactlyTheNegativeComponent) {
    Rng rng(2);
    MatX S = random_symmetric(rng, 12, 0);
    VecX u(12);
    for (int i = 0; i < 12; ++i) u[i] = rng.uniform(-1, 1);
    u.normalize();
    // Make u an eigenvector with eigenvalue -mu.
    const MatX P = MatX::Identity(12, 12) - u * u.transpose();
    const double mu = 0.7;
    // P removes u from S, so H_in u = -mu u, and what remains has no negative eigenvalue.
    // Projection should take out just the -0.7 component, which is the same as adding mu u u^T
    // back.
    const MatX H_in = P * S * P - mu * u * u.transpose();
    Mat12 H = H_in;
    project_psd_12x12(H);
    EXPECT_LT((MatX(H) - (H_in + mu * u * u.transpose())).cwiseAbs().maxCoeff(), 1e-12);

    // The zero matrix must stay exactly zero.
    Mat12 Z = Mat12::Zero();
    project_psd_12x12(Z);
    EXPECT_TRUE(Z.isZero(0.0));
}

TEST(ProjectPsd2x2, EqualsAnIndependentEigenClamp) {
    Rng rng(3);
    for (int negatives : {0, 1, 2}) {
        const MatX S = random_symmetric(rng, 2, negatives);
        Eigen::Matrix2d H = S;
        H(0, 1) += 0.2;
        H(1, 0) -= 0.2;
        project_psd_2x2(H);
        EXPECT_LT((MatX(H) - jacobi_clamp(S)).cwiseAbs().maxCoeff(), 1e-13) << negatives;
    }
}

// --- closed forms ---------------------------------------------------------------------

struct BarrierSetting {
    double weight, activation, offset_sq;
};

TEST(VertexVertexClosedForm, IsTheExactProjection) {
    Rng rng(4);
    const BarrierSetting settings[] = {{1e6, 1e-4, 0.0}, {3.0, 0.02, 0.001}, {0.5, 1.0, 0.2}};
    for (const BarrierSetting& s : settings) {
        for (int trial = 0; trial < 5; ++trial) {
            // Keeps d^2 - offset_sq between 5 and 95 percent of the activation, clear of both
            // ends. In the second setting a draw of 0.5 gives d2 = 0.001 + 0.5 * 0.02 = 0.011.
            const double d2 = s.offset_sq + rng.uniform(0.05, 0.95) * s.activation;
            const Vec3 n = rng.vec().normalized();
            const Vec3 xb = rng.vec();
            const Vec3 xa = xb + std::sqrt(d2) * n;
            // The exact Hessian by the chain rule: blocks A, -A, -A, A with
            // A = W (4 b'' t t^T + 2 b' I).
            const Vec3 t = xa - xb;
            const BarrierValues bv = barrier_values(t.squaredNorm() - s.offset_sq, s.activation);
            const Eigen::Matrix3d A =
                s.weight * (4.0 * bv.d2 * t * t.transpose() + 2.0 * bv.d1 * Eigen::Matrix3d::Identity());
            MatX exact(6, 6);
            exact << A, -A, -A, A;
            BarrierEigensystem6 list;
            vertex_vertex_barrier_eigensystem(xa, xb, s.weight, s.activation, s.offset_sq, list);
            // Across t, the matrix A has eigenvalue 2 W b', negative for a barrier that falls with
            // distance. Only the direction along t can survive the clamp, hence a single pair.
            ASSERT_EQ(list.count, 1);
            Eigen::Matrix<double, 6, 6> H;
            assemble_positive_eigenpairs6(list, H);
            const MatX clamp = jacobi_clamp(exact);
            EXPECT_LT((MatX(H) - clamp).cwiseAbs().maxCoeff(), 1e-12 * clamp.cwiseAbs().maxCoeff());
        }
    }
}

TEST(VertexVertexClosedForm, EmptyOutsideTheRangeOrWithoutPositiveCurvature) {
    BarrierEigensystem6 list;
    const Vec3 a(0, 0, 0);
    vertex_vertex_barrier_eigensystem(a, Vec3(0.5, 0, 0), 1.0, 0.25, 0.0, list);  // x = xhat
    EXPECT_EQ(list.count, 0);
    vertex_vertex_barrier_eigensystem(a, Vec3(0.5, 0, 0), 1.0, 0.5, 0.25, list);  // x = 0
    EXPECT_EQ(list.count, 0);
    // d^2 = 0.1 x (a negative offset) makes 4 d^2 b'' + 2 b' negative near x = 0.
    vertex_vertex_barrier_eigensystem(a, Vec3(std::sqrt(1e-4), 0, 0), 1.0, 0.01, -9e-4, list);
    EXPECT_EQ(list.count, 0);
    // Here d^2 = 0.0025 is well inside the range, so it is the negative weight alone that empties
    // the list.
    vertex_vertex_barrier_eigensystem(a, Vec3(0.05, 0, 0), -1.0, 0.01, 0.0, list);
    EXPECT_EQ(list.count, 0);
}

// Point p at distance sqrt(d2) from the line through e0, e1, at edge parameter tau.
void point_edge(Rng& rng, double tau, double d2, Vec3& p, Vec3& e0, Vec3& e1) {
    e0 = rng.vec();
    // The length is bounded away from zero, so the line through the two points is well defined.
    e1 = e0 + rng.uniform(0.5, 2.0) * rng.vec().normalized();
    const Vec3 e = e1 - e0;
    // Orthogonal to the edge, so p is sqrt(d2) from the line for any tau, even one outside [0, 1].
    Vec3 n = e.cross(rng.vec());
    n.normalize();
    p = e0 + tau * e + std::sqrt(d2) * n;
}

TEST(PointEdgeClosedForm, PositiveSemiDefiniteWithTheNormalPairAlongTheGradient) {
    Rng rng(6);
    const double W = 2.0, act = 0.01, off = 0.001;
    // The first and last values put the foot of p beyond the edge's ends: the closed form measures
    // to the infinite line, not to the segment.
    for (double tau : {-0.4, 0.1, 0.5, 0.8, 1.7}) {
        Vec3 p, e0, e1;
        point_edge(rng, tau, off + 0.3 * act, p, e0, e1);
        BarrierEigensystem9 list;
        point_edge_barrier_eigensystem(p, e0, e1, W, act, off, list);
        ASSERT_EQ(list.count, 2);
        EXPECT_GT(list.eigenvalues[0], 0.0);
        EXPECT_GT(list.eigenvalues[1], 0.0);
        Mat9 H;
        sum_positive_eigenpairs<9>(list, H);
        EXPECT_GE(min_eigenvalue(H), -1e-10 * H.cwiseAbs().maxCoeff());
        // Exact equality, with no tolerance: both triangles must hold identical numbers.
        EXPECT_TRUE(H == H.transpose());

        // The normal pair lies along grad d^2 = 2 d v2.
        Vec9 g;
        point_line_distance_gradient(p, e0, e1, g);
        // Not a unit vector: its length carries scale, as the norm check below shows. The absolute
        // value in the next check leaves its sign free.
        const Vec9& v2 = list.eigenvectors[1];
        EXPECT_NEAR(std::abs(g.normalized().dot(v2.normalized())), 1.0, 1e-12);
        EXPECT_NEAR(g.norm(), 2.0 * std::sqrt(point_line_distance(p, e0, e1)) * v2.norm(), 1e-10);

        // Beside the edge's middle the two vectors are orthogonal.
        const double dot = list.eigenvectors[0].dot(v2);
        if (tau == 0.5) {
            EXPECT_NEAR(dot, 0.0, 1e-12);
        } else {
            // Away from the middle the vectors are not orthogonal, so their sum is not a true
            // eigendecomposition. This is why the next test allows a margin.
            EXPECT_GT(std::abs(dot), 1e-6);
        }
    }
}

TEST(PointEdgeClosedForm, CloseToTheExactProjection) {
    Rng rng(7);
    const double W = 1.0, act = 0.01;
    for (double tau : {0.2, 0.5, 0.9}) {
        for (double depth : {0.1, 0.4, 0.9}) {
            Vec3 p, e0, e1;
            point_edge(rng, tau, depth * act, p, e0, e1);
            // The exact Hessian W (b'' g g^T + b' D) from the distance kernels.
            Vec9 g;
            Mat9 D;
            point_line_distance_gradient(p, e0, e1, g);
            point_line_distance_hessian(p, e0, e1, D);
            const BarrierValues bv = barrier_values(point_line_distance(p, e0, e1), act);
            // b'' and b' are taken at the squared distance itself, since the offset is zero in
            // this test.
            const MatX exact = W * (bv.d2 * g * g.transpose() + bv.d1 * D);
            BarrierEigensystem9 list;
            point_edge_barrier_eigensystem(p, e0, e1, W, act, 0.0, list);
            Mat9 H;
            sum_positive_eigenpairs<9>(list, H);
            const MatX clamp = jacobi_clamp(exact);
            // Relative to the Frobenius norm, so one bound serves every depth although the
            // barrier's curvature varies strongly with it.
            EXPECT_LT((MatX(H) - clamp).norm(), 0.02 * clamp.norm()) << tau << " " << depth;
        }
    }
}

TEST(PointEdgeClosedForm, EmptyOutsideTheRange) {
    BarrierEigensystem9 list;
    // A stale count from earlier use must be overwritten even when there is nothing to report.
    list.count = 3;
    // The point is 0.5 from the line, so d^2 = 0.25 equals the activation: the upper end of the
    // range. The second call subtracts an offset of 0.25 and lands on the lower end, zero.
    point_edge_barrier_eigensystem({0.5, 0.5, 0}, {0, 0, 0}, {1, 0, 0}, 1.0, 0.25, 0.0, list);
    EXPECT_EQ(list.count, 0);
    point_edge_barrier_eigensystem({0.5, 0.5, 0}, {0, 0, 0}, {1, 0, 0}, 1.0, 0.5, 0.25, list);
    EXPECT_EQ(list.count, 0);
}

}  // namespace
}  // namespace quoril::contact
