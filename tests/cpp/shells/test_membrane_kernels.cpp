/*
 * Exercises the kernels for 3x2 membrane deformation gradients from the bottom up: the symmetric
 * 2x2 eigensolve, the thin SVD, the eigenmatrix basis, then stress and the 6x6 Hessian. One SVD of
 * the gradient feeds the later stages, and the density derivatives must be taken at that same
 * SVD's s1 and s2, or stress and Hessian would describe different states. References come from
 * Eigen's solver, finite differences and a separate eigenvalue clamp. The random engines have
 * fixed seeds, so a failing trial can be repeated.
 */
#include <array>
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "shell_kernel_test_support.hpp"
#include "shells/membrane_kernels.hpp"

namespace quoril::shells {
namespace {

using kernel_test::eigen_clamp;
using kernel_test::fd_jacobian;
using kernel_test::min_eigenvalue;
using kernel_test::rel_err;

// Undoes membrane_vec: entries 0 to 2 are column 0 and entries 3 to 5 are column 1. The difference
// tests perturb the flat vector and come back through here, so a different order would permute the
// numerical derivatives against the analytic ones.
Mat32 from_vec(const Eigen::VectorXd& v) {
    Mat32 m;
    m.col(0) = v.segment<3>(0);
    m.col(1) = v.segment<3>(3);
    return m;
}

Mat32 columns(Eigen::Vector3d a, Eigen::Vector3d b) {
    Mat32 m;
    m << a, b;
    return m;
}

// A test density with every invariant derivative non-zero:
// W = a I1^2 + b I2 + c I3 + d I1 I3 + k (I3 - 1)^2 + m I2 I3.
struct PolyDensity {
    // At s1 = s2 = 1 the invariants are I1 = 2, I2 = 2, I3 = 1, the k term vanishes, and W = 1.2 +
    // 1.4 - 1.1 + 0.8 + 0.5 = 2.8.
    double a = 0.3, b = 0.7, c = -1.1, d = 0.4, k = 2.0, m = 0.25;
    double energy(double s1, double s2) const {
        const double I1 = s1 + s2, I2 = s1 * s1 + s2 * s2, I3 = s1 * s2;
        return a * I1 * I1 + b * I2 + c * I3 + d * I1 * I3 + k * (I3 - 1) * (I3 - 1) + m * I2 * I3;
    }
    // Has to stay in step with energy() by hand, since the stress test compares the two through
    // differences. W is linear in I2, so d22 isn't assigned. At s1 = s2 = 1 this gives d1 = 1.6,
    // d2 = 0.95 and d3 = 0.2.
    MembraneInvariantDerivatives derivatives(double s1, double s2) const {
        const double I1 = s1 + s2, I2 = s1 * s1 + s2 * s2, I3 = s1 * s2;
        MembraneInvariantDerivatives dw;
        dw.d1 = 2 * a * I1 + d * I3;
        dw.d2 = b + m * I3;
        dw.d3 = c + d * I1 + 2 * k * (I3 - 1) + m * I2;
        dw.d11 = 2 * a;
        dw.d13 = d;
        dw.d33 = 2 * k;
        dw.d23 = m;
        return dw;
    }
};

// Koiter-like St. Venant-Kirchhoff membrane in the singular values, which
// loses convexity under compression.
MembraneInvariantDerivatives stvk(double s1, double s2, double mu, double lam) {
    // W = mu/4 (s1^4 + s2^4 - 2 I2 + 2) + lam/8 (I2 - 2)^2 ; I2^2 = s1^4 + s2^4 + 2 I3^2
    const double I2 = s1 * s1 + s2 * s2, I3 = s1 * s2;
    // The density doesn't contain I1, so d1 and the mixed terms with it are not assigned.
    MembraneInvariantDerivatives dw;
    // s1^4 + s2^4 = I2^2 - 2 I3^2
    dw.d2 = mu / 4 * (2 * I2 - 2) + lam / 4 * (I2 - 2);
    // At s1 = s2 = 1, d2 = mu / 2 and d3 = -mu, so dW/ds1 = 2 s1 d2 + s2 d3 = mu - mu = 0: the
    // undeformed state carries no stress.
    dw.d3 = -mu * I3;
    dw.d22 = mu / 2 + lam / 4;
    dw.d33 = -mu;
    return dw;
}

TEST(MembraneKernels, SymEigen2x2) {
    struct Case {
        double a, b, d;
    };
    // The cases cover both orders of the diagonal, a multiple of the identity, a zero diagonal, an
    // almost diagonal matrix and a negative off-diagonal. For example {0, 3, 0} has eigenvalues 3
    // and -3, and {5, -2, 5} has 7 and 3.
    for (const Case c : {Case{2, 0.5, -1}, Case{1, 0, 1}, Case{0, 3, 0}, Case{-4, 1e-3, 7}, Case{5, -2, 5}}) {
        const SymEigen2x2 r = sym_eigen_2x2(c.a, c.b, c.d);
        Eigen::Matrix2d m;
        m << c.a, c.b, c.b, c.d;
        // Eigen returns eigenvalues in ascending order while the kernel puts the larger one in l1,
        // hence the crossed indices below.
        const Eigen::Vector2d ref = Eigen::SelfAdjointEigenSolver<Eigen::Matrix2d>(m).eigenvalues();
        EXPECT_NEAR(r.l1, ref[1], 1e-12);
        EXPECT_NEAR(r.l2, ref[0], 1e-12);
        EXPECT_NEAR(r.q1.norm(), 1.0, 1e-14);
        EXPECT_LT((m * r.q1 - r.l1 * r.q1).norm(), 1e-12);
        EXPECT_LT((m * r.q2 - r.l2 * r.q2).norm(), 1e-12);
        // Compared exactly: q2 has to be q1 turned by a quarter turn, which fixes its sign as well
        // as its direction.
        EXPECT_EQ(r.q2, Eigen::Vector2d(-r.q1.y(), r.q1.x()));
    }
    // With a repeated eigenvalue every direction is an eigenvector, so the kernel must settle on
    // the coordinate axes. The degenerate SVD test expects the same axes as r1 and r2.
    const SymEigen2x2 id = sym_eigen_2x2(3, 0, 3);
    EXPECT_EQ(id.q1, Eigen::Vector2d(1, 0));
    EXPECT_EQ(id.q2, Eigen::Vector2d(0, 1));
}

TEST(MembraneKernels, SvdOfDegenerateGradients) {
    struct Case {
        Mat32 F;
        double s1, s2;
        Eigen::Vector3d u1, u2, n;
    };
    const Eigen::Vector3d ex(1, 0, 0), ey(0, 1, 0), ez(0, 0, 1);
    // Where a singular value is zero, F r / s can't supply the left vector. For columns (2 ex, 0),
    // F r2 = 0 leaves u2 open, and the expected completion is ey with normal ex x ey = ez.
    const Case cases[] = {
        {columns(ex, ey), 1, 1, ex, ey, ez},
        {Mat32::Zero(), 0, 0, ex, ey, ez},
        {columns(2 * ex, Eigen::Vector3d::Zero()), 2, 0, ex, ey, ez},
    };
    for (const Case& c : cases) {
        const MembraneSvd s = thin_svd_3x2(c.F);
        EXPECT_DOUBLE_EQ(s.s1, c.s1);
        EXPECT_DOUBLE_EQ(s.s2, c.s2);
        EXPECT_EQ(s.r1, Eigen::Vector2d(1, 0));
        EXPECT_EQ(s.r2, Eigen::Vector2d(0, 1));
        EXPECT_LT((s.u1 - c.u1).norm(), 1e-15);
        EXPECT_LT((s.u2 - c.u2).norm(), 1e-15);
        EXPECT_LT((s.normal - c.n).norm(), 1e-15);
    }
}

TEST(MembraneKernels, SvdReconstructsRandomGradients) {
    std::mt19937 rng(3);
    std::normal_distribution<double> N(0, 1);
    for (int trial = 0; trial < 50; ++trial) {
        Mat32 F;
        for (int i = 0; i < 6; ++i) F(i % 3, i / 3) = N(rng);
        const MembraneSvd s = thin_svd_3x2(F);
        EXPECT_GE(s.s1, s.s2);
        EXPECT_GE(s.s2, 0.0);
        // A singular pair may flip the signs of u and r together, so the product is compared and
        // not the single vectors.
        const Mat32 rebuilt = s.s1 * s.u1 * s.r1.transpose() + s.s2 * s.u2 * s.r2.transpose();
        EXPECT_LT((rebuilt - F).norm(), 1e-12);
        EXPECT_NEAR(s.u1.dot(s.u2), 0.0, 1e-12);
        EXPECT_LT((s.normal - s.u1.cross(s.u2)).norm(), 1e-12);
    }
}

TEST(MembraneKernels, EigenmatricesAreOrthonormal) {
    std::mt19937 rng(5);
    std::normal_distribution<double> N(0, 1);
    // Rank 0 and rank 1 gradients are listed explicitly because normally distributed entries
    // practically never produce them.
    std::vector<Mat32> Fs = {Mat32::Zero(), columns({2, 0, 0}, {0, 0, 0})};
    for (int i = 0; i < 10; ++i) {
        Mat32 F;
        for (int j = 0; j < 6; ++j) F(j % 3, j / 3) = N(rng);
        Fs.push_back(F);
    }
    const PolyDensity W;
    for (const Mat32& F : Fs) {
        const MembraneSvd s = thin_svd_3x2(F);
        for (const bool rotated : {false, true}) {
            Eigen::Matrix<double, 6, 6> G;
            if (rotated) {
                const MembraneEigensystem e = membrane_hessian_eigensystem(s, W.derivatives(s.s1, s.s2));
                for (int k = 0; k < 6; ++k) G.col(k) = membrane_vec(e.eigenmatrices[static_cast<std::size_t>(k)]);
            } else {
                const auto m = membrane_eigenmatrices(s);
                for (int k = 0; k < 6; ++k) G.col(k) = membrane_vec(m[static_cast<std::size_t>(k)]);
            }
            EXPECT_LT((G.transpose() * G - Eigen::Matrix<double, 6, 6>::Identity()).norm(), 1e-12);
        }
    }
}

// P against differences of W(s1(F), s2(F)); the Hessian against differences
// of P; the projected Hessian against an independent eigenvalue clamp.
TEST(MembraneKernels, StressAndHessianMatchDifferences) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> U(-1, 1);
    const PolyDensity W;
    for (int trial = 0; trial < 20; ++trial) {
        Mat32 F;
        // Filled row by row. The top 2x2 block has diagonal entries of at least 0.6 and
        // off-diagonals of at most 0.3 in size, so its determinant is at least 0.36 - 0.09 = 0.27.
        // F therefore keeps full rank, away from s2 = 0 where the singular value has a kink and
        // differences would mislead.
        F << 1.0 + 0.4 * U(rng), 0.3 * U(rng), 0.3 * U(rng), 0.9 + 0.3 * U(rng), 0.3 * U(rng), 0.3 * U(rng);
        const Eigen::VectorXd x = membrane_vec(F);
        auto energy = [&](const Eigen::VectorXd& v) {
            const MembraneSvd s = thin_svd_3x2(from_vec(v));
            return W.energy(s.s1, s.s2);
        };
        auto piola = [&](const Eigen::VectorXd& v) -> Eigen::VectorXd {
            const MembraneSvd s = thin_svd_3x2(from_vec(v));
            return membrane_vec(membrane_first_piola(s, W.derivatives(s.s1, s.s2)));
        };
        // The stress is compared with the energy first, because its own differences are the
        // reference for the Hessian further down.
        EXPECT_LT(rel_err(piola(x), kernel_test::fd_gradient(energy, x)), 1e-7);
        const MembraneSvd s = thin_svd_3x2(F);
        const MembraneInvariantDerivatives dw = W.derivatives(s.s1, s.s2);
        const Mat6 H = membrane_hessian_6x6(s, dw, false);
        const Eigen::MatrixXd Hfd = fd_jacobian(piola, x);
        EXPECT_LT(rel_err(H, Hfd), 1e-6);
        EXPECT_LT((H - H.transpose()).norm(), 1e-12 * H.norm());
        const Mat6 Hp = membrane_hessian_6x6(s, dw, true);
        EXPECT_LT(rel_err(Hp, eigen_clamp(H)), 1e-10);
        EXPECT_GT(min_eigenvalue(Hp), -1e-10 * Hp.norm());
    }
}

TEST(MembraneKernels, CompressedStVKFlipStaysNegativeUnlessProjected) {
    const double mu = 2.0, lam = 1.0;
    Mat32 F;
    // Here I2 = 0.8629 and I3 is about 0.031, so d2 is about -0.421 and d3 about -0.062.
    // Eigenvalue 3 is then 2 d2 - d3, about -0.78, which gives the projection a clearly negative
    // mode to remove.
    F << 0.6, 0.05, 0.0, 0.02, 0.7, 0.1;
    const MembraneSvd s = thin_svd_3x2(F);
    const MembraneInvariantDerivatives dw = stvk(s.s1, s.s2, mu, lam);
    const MembraneEigensystem e = membrane_hessian_eigensystem(s, dw);
    EXPECT_LT(e.eigenvalues[3], 0.0);
    EXPECT_DOUBLE_EQ(e.eigenvalues[3], 2 * dw.d2 - dw.d3);
    // The exact Hessian of the St. Venant-Kirchhoff density by differences.
    auto piola = [&](const Eigen::VectorXd& v) -> Eigen::VectorXd {
        const MembraneSvd q = thin_svd_3x2(from_vec(v));
        return membrane_vec(membrane_first_piola(q, stvk(q.s1, q.s2, mu, lam)));
    };
    const Mat6 H = membrane_hessian_6x6(s, dw, false);
    EXPECT_LT(rel_err(H, fd_jacobian(piola, membrane_vec(F))), 1e-6);
    EXPECT_LT(min_eigenvalue(H), 0.0);
    const Mat6 Hp = membrane_hessian_6x6(s, dw, true);
    const Eigen::Matrix<double, 6, 1> flip = membrane_vec(e.eigenmatrices[3]);
    // For a unit eigenmatrix the quadratic form equals its eigenvalue, so the value here is the
    // clamped one: 0 in place of about -0.78.
    EXPECT_NEAR(flip.dot(Hp * flip), 0.0, 1e-12);
    EXPECT_LT(rel_err(Hp, eigen_clamp(H)), 1e-10);
}

TEST(MembraneKernels, ZeroGradientUsesTheFloors) {
    const MembraneSvd s = thin_svd_3x2(Mat32::Zero());
    MembraneInvariantDerivatives dw;
    // Both singular values are zero, so dividing d1 by one of them would not stay finite. The
    // expected value has the denominator held at 1e-12: 1e-13 / 1e-12 + 2 * 0.5 = 1.1. The tiny d1
    // keeps the quotient comparable to the d2 part, so an error in either shows.
    dw.d1 = 1e-13;
    dw.d2 = 0.5;
    const MembraneEigensystem e = membrane_hessian_eigensystem(s, dw);
    EXPECT_DOUBLE_EQ(e.eigenvalues[4], 1e-13 / 1e-12 + 1.0);
    EXPECT_DOUBLE_EQ(e.eigenvalues[5], 1e-13 / 1e-12 + 1.0);
    EXPECT_DOUBLE_EQ(e.eigenvalues[2], 1.0);  // the twist term is dropped at s1 + s2 = 0
    for (double l : e.eigenvalues) EXPECT_TRUE(std::isfinite(l));
}

}  // namespace
}  // namespace quoril::shells
