/*
 * Verifies the 9x9 derivative of the first Piola-Kirchhoff stress for isotropic energies, its
 * closed-form eigensystem and its projection to a positive semidefinite matrix. A typical test
 * picks F, takes its rotation-variant SVD, evaluates an energy's invariant derivatives there and
 * passes both on; the two must belong to the same F. Results are compared with finite differences,
 * the sum of the modes, hand-written tables or a numerical eigensolver. Modes 0 to 2 are scalings,
 * 3 to 5 twists and 6 to 8 flips.
 */
#include "geometry/isotropic_hessian.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include <Eigen/Dense>

using namespace quoril;

namespace {

// A test energy with every first and second invariant derivative non-zero:
// Psi = k . I + (1/2) I^T K I + e exp(I1 / 4), K symmetric.
struct TestEnergy {
    Eigen::Vector3d k;
    Eigen::Matrix3d K;
    double e;

    InvariantDerivatives derivatives(const RotationVariantSvd& s) const {
        const Eigen::Vector3d I(s.I1, s.I2, s.I3);
        const Eigen::Vector3d g = k + K * I;
        InvariantDerivatives d;
        // The exponential depends on I1 alone, so it adds e exp(I1 / 4) / 4 to the first slope
        // and, differentiated once more, e exp(I1 / 4) / 16 to the (0, 0) second derivative.
        for (int a = 0; a < 3; ++a) d.dpsi[a] = g[a] + (a == 0 ? e * std::exp(s.I1 / 4) / 4 : 0.0);
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) d.d2psi[3 * a + b] = K(a, b) + (a == 0 && b == 0 ? e * std::exp(s.I1 / 4) / 16 : 0.0);
        return d;
    }

    // First Piola-Kirchhoff stress Psi1 R + 2 Psi2 F + Psi3 cof F.
    Mat3 stress(const Mat3& F) const {
        const RotationVariantSvd s = rotation_variant_svd(F);
        const InvariantDerivatives d = derivatives(s);
        // Chain rule with the invariant gradients R, 2 F and cof F. This is the function whose
        // finite differences serve as reference for the analytic Hessian, so it must use the same
        // derivatives.
        return d.dpsi[0] * s.R + 2.0 * d.dpsi[1] * F + d.dpsi[2] * cofactor3(F);
    }
};

TestEnergy random_energy(std::mt19937_64& rng) {
    std::normal_distribution<double> n;
    TestEnergy E;
    E.k = Eigen::Vector3d(n(rng), n(rng), n(rng));
    Eigen::Matrix3d A;
    for (int i = 0; i < 9; ++i) A.data()[i] = n(rng);
    // Adding the transpose makes K symmetric, which the symmetry check on the Hessian also relies
    // on.
    E.K = A + A.transpose();
    E.e = n(rng);
    return E;
}

// F with well separated singular values (sigma_i + sigma_j far from zero), optionally inverted.
Mat3 random_F(std::mt19937_64& rng, bool inverted) {
    std::normal_distribution<double> n;
    auto rot = [&] {
        // Four independent normal components, once normalized, give a uniformly distributed
        // rotation.
        Eigen::Quaterniond q(n(rng), n(rng), n(rng), n(rng));
        return Mat3(q.normalized().toRotationMatrix());
    };
    std::uniform_real_distribution<double> u(0.0, 1.0);
    // The ranges are [2, 3), [1.2, 1.7) and [0.3, 0.8). With the last one negated the smallest
    // pair sum is still above 1.2 - 0.8 = 0.4, so the division by sigma_i + sigma_j in the twist
    // modes stays well conditioned.
    const double s0 = 2.0 + u(rng), s1 = 1.2 + 0.5 * u(rng), s2 = 0.3 + 0.5 * u(rng);
    return rot() * Eigen::Vector3d(s0, s1, inverted ? -s2 : s2).asDiagonal() * rot();
}

// Rebuilds the matrix as the sum of lambda_k q_k q_k^T, which equals the Hessian only if the q_k
// are orthonormal eigenvectors.
Mat9 sum_of_modes(const IsotropicHessianEigensystem& es) {
    Mat9 H = Mat9::Zero();
    for (int k = 0; k < 9; ++k) H += es.eigenvalues[k] * vec9(es.eigenmatrices[k]) * vec9(es.eigenmatrices[k]).transpose();
    return H;
}

InvariantDerivatives arap(double mu) {
    InvariantDerivatives d;
    // These are the slopes of mu (I2 - 2 I1 + 3). The energy is linear in the invariants, so its
    // second derivatives are zero; they are not assigned here and must come as zero from the
    // struct's defaults.
    d.dpsi = {-2.0 * mu, mu, 0.0};
    return d;
}

}  // namespace

TEST(IsotropicHessian, DPdFMatchesFiniteDifferencesOfTheStress) {
    std::mt19937_64 rng(17);
    for (int trial = 0; trial < 60; ++trial) {
        const TestEnergy E = random_energy(rng);
        const Mat3 F = random_F(rng, trial % 2 == 1);
        const Mat9 H = isotropic_dPdF(rotation_variant_svd(F), E.derivatives(rotation_variant_svd(F)));
        Mat9 fd;
        const double h = 1e-6;
        for (int c = 0; c < 9; ++c) {
            Mat3 dF = Mat3::Zero();
            // data() is column-major like vec9, so perturbing entry c yields exactly column c of
            // the Hessian.
            dF.data()[c] = h;
            fd.col(c) = (vec9(E.stress(F + dF)) - vec9(E.stress(F - dF))) / (2 * h);
        }
        EXPECT_LE((fd - H).norm(), 1e-6 * H.norm()) << "trial " << trial;
        EXPECT_LE((H - H.transpose()).norm(), 1e-13 * H.norm());
    }
}

TEST(IsotropicHessian, EigensystemReconstructsDPdF) {
    std::mt19937_64 rng(23);
    for (int trial = 0; trial < 200; ++trial) {
        const TestEnergy E = random_energy(rng);
        Mat3 F = random_F(rng, trial % 3 == 0);
        // Mat3::Random draws entries in [-1, 1] from Eigen's own generator, not from rng, so the
        // fixed seed does not determine these matrices.
        if (trial % 5 == 4) F = Mat3::Random();  // arbitrary, possibly near-degenerate
        const RotationVariantSvd s = rotation_variant_svd(F);
        const InvariantDerivatives d = E.derivatives(s);
        const Mat9 H = isotropic_dPdF(s, d);
        const IsotropicHessianEigensystem es = isotropic_hessian_eigensystem(s, d);
        EXPECT_LE((sum_of_modes(es) - H).norm(), 1e-12 * H.norm()) << "trial " << trial;
        Mat9 Q;
        for (int k = 0; k < 9; ++k) Q.col(k) = vec9(es.eigenmatrices[k]);
        // Orthonormality is checked apart from the reconstruction, since a sum of modes can match
        // H with vectors that are not orthonormal.
        EXPECT_LE((Q.transpose() * Q - Mat9::Identity()).norm(), 1e-14);
        for (int k = 0; k < 9; ++k) {
            EXPECT_LE((H * Q.col(k) - es.eigenvalues[k] * Q.col(k)).norm(), 1e-12 * H.norm()) << "mode " << k;
        }
        // Only the three scaling modes are sorted in ascending order; twists and flips keep their
        // fixed plane order.
        EXPECT_LE(es.eigenvalues[0], es.eigenvalues[1]);
        EXPECT_LE(es.eigenvalues[1], es.eigenvalues[2]);
    }
}

TEST(IsotropicHessian, EigenmatricesFollowTheModeTable) {
    std::mt19937_64 rng(5);
    const RotationVariantSvd s = rotation_variant_svd(random_F(rng, false));
    const auto Q = twist_flip_eigenmatrices(s);
    // 1 / sqrt(2): a twist or flip matrix has two entries of this size, so its Frobenius norm is
    // 1.
    const double c = 0.7071067811865475;
    Mat3 M[9];
    for (Mat3& m : M) m.setZero();
    for (int k = 0; k < 3; ++k) M[k](k, k) = 1;
    // Twists are antisymmetric and flips symmetric in the SVD frame, both in the plane order (0,
    // 1), (1, 2), (0, 2). The flips below use the same positions with equal signs.
    M[3](1, 0) = c, M[3](0, 1) = -c;
    M[4](1, 2) = c, M[4](2, 1) = -c;
    M[5](0, 2) = c, M[5](2, 0) = -c;
    M[6](1, 0) = c, M[6](0, 1) = c;
    M[7](1, 2) = c, M[7](2, 1) = c;
    M[8](0, 2) = c, M[8](2, 0) = c;
    for (int k = 0; k < 9; ++k) EXPECT_LE((Q[k] - s.U * M[k] * s.V.transpose()).norm(), 1e-15) << k;
}

TEST(IsotropicHessian, ArapAtRest) {
    const double mu = 3.0;
    const RotationVariantSvd s = rotation_variant_svd(Mat3::Identity());
    const IsotropicHessianEigensystem es = isotropic_hessian_eigensystem(s, arap(mu));
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(es.eigenvalues[k], 2 * mu, 1e-14);
    // A twist eigenvalue is 2 Psi2 + 2 Psi1 / (sigma_i + sigma_j) + sigma_k Psi3. At rest this is
    // 6 - 12 / 2 + 0 = 0, so an infinitesimal rotation costs nothing.
    for (int k = 3; k < 6; ++k) EXPECT_NEAR(es.eigenvalues[k], 0.0, 1e-14);
    for (int k = 6; k < 9; ++k) EXPECT_NEAR(es.eigenvalues[k], 2 * mu, 1e-14);
    Mat9 expected = Mat9::Identity();
    for (int k = 3; k < 6; ++k) expected -= vec9(es.eigenmatrices[k]) * vec9(es.eigenmatrices[k]).transpose();
    expected *= 2 * mu;
    const Mat9 H = isotropic_dPdF(s, arap(mu));
    EXPECT_LE((H - expected).norm(), 1e-13);
    // No eigenvalue is negative here, so the projection must leave the matrix unchanged.
    EXPECT_LE((project_isotropic_hessian_spd(s, arap(mu)) - H).norm(), 1e-13);
}

TEST(IsotropicHessian, ZeroFirstDerivativeSkipsTheTwistTerm) {
    // With Psi1 = 0 the result is the same whatever the singular values, even
    // when sigma_i + sigma_j vanishes.
    InvariantDerivatives d;
    d.dpsi = {0.0, 1.5, -0.5};
    // Row-major and symmetric: 0.1 couples I1 with I2, 0.2 couples I1 with I3 and 0.3 couples I2
    // with I3. The same numbers weight the outer products in the expected matrix.
    d.d2psi = {2.0, 0.1, 0.2, 0.1, 1.0, 0.3, 0.2, 0.3, 0.7};
    const RotationVariantSvd s = rotation_variant_svd(Eigen::Vector3d(1, -1, 1).asDiagonal());
    const Mat9 H = isotropic_dPdF(s, d);
    EXPECT_TRUE(H.allFinite());
    const Vec9 g1 = vec9(s.R), g2 = 2.0 * vec9(s.F);
    const Mat3 cof = cofactor3(s.F);
    const Vec9 g3 = vec9(cof);
    // Outer products of the invariant gradients, plus 2 Psi2 = 3 times the identity and Psi3 =
    // -0.5 times the determinant Hessian. The term in Psi1 is absent because Psi1 is zero.
    Mat9 expected = 2.0 * g1 * g1.transpose() + 1.0 * g2 * g2.transpose() + 0.7 * g3 * g3.transpose() +
                    0.1 * (g1 * g2.transpose() + g2 * g1.transpose()) + 0.2 * (g1 * g3.transpose() + g3 * g1.transpose()) +
                    0.3 * (g2 * g3.transpose() + g3 * g2.transpose()) + 3.0 * Mat9::Identity() - 0.5 * det_hessian3(s.F);
    EXPECT_LE((H - expected).norm(), 1e-13);
}

TEST(IsotropicHessian, DegenerateTwistPlanesStayFinite) {
    // diag(1, -1, 1): sigma = (1, 1, -1), so planes (1, 2) and (0, 2) have sigma_i + sigma_j = 0.
    const RotationVariantSvd s = rotation_variant_svd(Eigen::Vector3d(1, -1, 1).asDiagonal());
    EXPECT_LE((s.sigma - Eigen::Vector3d(1, 1, -1)).norm(), 1e-15);
    InvariantDerivatives d;
    d.dpsi = {-2.0, 1.0, 0.0};
    const IsotropicHessianEigensystem es = isotropic_hessian_eigensystem(s, d);
    // The twist in plane (0, 1) has sigma sum 2 and gives 2 - 4 / 2 = 0. In the two planes with
    // sum zero the quotient is dropped, which leaves 2 Psi2 = 2.
    const double expected[9] = {2, 2, 2, 0, 2, 2, 2, 2, 2};
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(es.eigenvalues[k], expected[k], 1e-14) << k;
    const Mat9 H = isotropic_dPdF(s, d);
    EXPECT_TRUE(H.allFinite());
    EXPECT_LE((sum_of_modes(es) - H).norm(), 1e-13);
}

TEST(IsotropicHessian, SingularDeformationsStayFinite) {
    std::mt19937_64 rng(31);
    const TestEnergy E = random_energy(rng);
    // Rank two, one and zero. The last two have pairs of zero singular values, so a twist
    // denominator vanishes there.
    const Mat3 cases[] = {Eigen::Vector3d(2, 1, 0).asDiagonal(), Eigen::Vector3d(1.5, 0, 0).asDiagonal(), Mat3::Zero()};
    for (const Mat3& F : cases) {
        const RotationVariantSvd s = rotation_variant_svd(F);
        const InvariantDerivatives d = E.derivatives(s);
        const IsotropicHessianEigensystem es = isotropic_hessian_eigensystem(s, d);
        const Mat9 H = isotropic_dPdF(s, d);
        for (double l : es.eigenvalues) EXPECT_TRUE(std::isfinite(l));
        EXPECT_TRUE(H.allFinite());
        EXPECT_TRUE(project_isotropic_hessian_spd(s, d).allFinite());
        // The added 1 keeps an absolute tolerance in case H is small.
        EXPECT_LE((sum_of_modes(es) - H).norm(), 1e-12 * (1 + H.norm()));
    }
}

TEST(IsotropicHessian, ProjectionClampsExactlyTheNegativeEigenvalues) {
    std::mt19937_64 rng(41);
    int indefinite = 0;
    for (int trial = 0; trial < 200; ++trial) {
        const TestEnergy E = random_energy(rng);
        const RotationVariantSvd s = rotation_variant_svd(random_F(rng, trial % 2 == 0));
        const InvariantDerivatives d = E.derivatives(s);
        const IsotropicHessianEigensystem es = isotropic_hessian_eigensystem(s, d);
        const Mat9 P = project_isotropic_hessian_spd(s, d);
        const Mat9 H = isotropic_dPdF(s, d);
        bool any_negative = false;
        for (int k = 0; k < 9; ++k) {
            const Vec9 q = vec9(es.eigenmatrices[k]);
            const double lambda = es.eigenvalues[k];
            any_negative |= lambda < 0.0;
            // Positive modes keep their eigenvalue; negative ones become exactly null.
            EXPECT_LE((P * q - std::max(lambda, 0.0) * q).norm(), 1e-12 * (1 + H.norm()));
        }
        // The bool counts as 0 or 1, so this tallies trials in which something had to be clamped.
        indefinite += any_negative;
        if (!any_negative) {
            EXPECT_LE((P - H).norm(), 1e-12 * H.norm());
        }
        // Independent projection by numerical eigen-decomposition.
        Eigen::SelfAdjointEigenSolver<Mat9> num(H);
        // Clamping the spectrum of a symmetric matrix gives one well-defined result even when
        // repeated eigenvalues leave the eigenvectors ambiguous, so the two projections can be
        // compared directly.
        const Mat9 ref = num.eigenvectors() * num.eigenvalues().cwiseMax(0.0).asDiagonal() * num.eigenvectors().transpose();
        EXPECT_LE((P - ref).norm(), 1e-11 * (1 + H.norm()));
        EXPECT_GE(Eigen::SelfAdjointEigenSolver<Mat9>(P).eigenvalues().minCoeff(), -1e-12 * (1 + H.norm()));
    }
    // Guards against a vacuous pass: more than 50 of the 200 trials must really have had a
    // negative eigenvalue.
    EXPECT_GT(indefinite, 50);
}
