/*
 * Verifies the Gauss-Legendre constants and the 2x2x2 and 3x3x3 rules on the cube from -1 to 1.
 * The abscissae are recomputed independently from an eigenvalue problem, then the point order and
 * weights are checked exactly. Finally, monomials are integrated up to the degree each rule must
 * reproduce and just past it, where a clear error is expected.
 */
#include "geometry/quadrature.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <Eigen/Dense>

#include "geometry/shape_functions.hpp"

using namespace quoril;

namespace {

// Golub-Welsch: the n-point Gauss-Legendre nodes are the eigenvalues of the
// Jacobi matrix of the Legendre recurrence, the weights 2 v0^2.
void golub_welsch(int n, Eigen::VectorXd& x, Eigen::VectorXd& w) {
    Eigen::MatrixXd J = Eigen::MatrixXd::Zero(n, n);
    // For k = 1 the entry is 1 / sqrt(3), so the 2x2 matrix has eigenvalues of about -0.577 and
    // 0.577, the two-point abscissae.
    for (int k = 1; k < n; ++k) J(k, k - 1) = J(k - 1, k) = k / std::sqrt(4.0 * k * k - 1.0);
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(J);
    x = es.eigenvalues();
    // The factor 2 is the integral of 1 over [-1, 1]. Squaring removes the arbitrary sign of each
    // eigenvector, and the ascending eigenvalue order matches the weights to x.
    w = 2.0 * es.eigenvectors().row(0).array().square().transpose();
}

template <std::size_t N>
double integrate(const std::array<QuadraturePoint, N>& rule, int i, int j, int l) {
    double s = 0.0;
    for (const auto& q : rule) s += q.weight * std::pow(q.xi, i) * std::pow(q.eta, j) * std::pow(q.zeta, l);
    return s;
}

// Odd powers cancel by symmetry; p = 2 gives 2/3.
double exact_1d(int p) { return p % 2 ? 0.0 : 2.0 / (p + 1); }

}  // namespace

TEST(Quadrature, OneDimensionalRulesMatchGolubWelsch) {
    Eigen::VectorXd x, w;
    golub_welsch(2, x, w);
    EXPECT_NEAR(x[1], gauss2_abscissa, 1e-15);
    EXPECT_NEAR(x[0], -gauss2_abscissa, 1e-15);
    EXPECT_NEAR(w[0], 1.0, 1e-15);
    EXPECT_NEAR(w[1], 1.0, 1e-15);
    golub_welsch(3, x, w);
    EXPECT_NEAR(x[0], -gauss3_abscissa, 1e-15);
    EXPECT_NEAR(x[1], 0.0, 1e-15);
    EXPECT_NEAR(x[2], gauss3_abscissa, 1e-15);
    EXPECT_NEAR(w[0], 5.0 / 9.0, 1e-15);
    EXPECT_NEAR(w[1], 8.0 / 9.0, 1e-15);
    EXPECT_NEAR(w[2], 5.0 / 9.0, 1e-15);
    EXPECT_NEAR(gauss2_abscissa, 1.0 / std::sqrt(3.0), 2e-16);
    EXPECT_NEAR(gauss3_abscissa, std::sqrt(3.0 / 5.0), 2e-16);
}

TEST(Quadrature, ThreeByThreeByThreeLayout) {
    const auto q = gauss_legendre_3x3x3();
    double sum = 0.0;
    for (const auto& p : q) sum += p.weight;
    // The weights must add up to the cube's volume, 2 * 2 * 2.
    EXPECT_NEAR(sum, 8.0, 1e-14);
    EXPECT_EQ(q[0].xi, -0.7745966692414834);
    EXPECT_EQ(q[0].eta, -0.7745966692414834);
    EXPECT_EQ(q[0].zeta, -0.7745966692414834);
    EXPECT_EQ(q[0].weight, 0.1714677640603567);
    EXPECT_EQ(q[13].xi, 0.0);
    EXPECT_EQ(q[13].eta, 0.0);
    EXPECT_EQ(q[13].zeta, 0.0);
    EXPECT_EQ(q[13].weight, 0.7023319615912208);
    EXPECT_GT(q[26].xi, 0.0);
    EXPECT_GT(q[26].eta, 0.0);
    EXPECT_GT(q[26].zeta, 0.0);
    // q = i + 3j + 9l.
    const double P[3] = {-gauss3_abscissa, 0.0, gauss3_abscissa};
    const double W[3] = {5.0 / 9.0, 8.0 / 9.0, 5.0 / 9.0};
    for (int l = 0; l < 3; ++l)
        for (int j = 0; j < 3; ++j)
            for (int i = 0; i < 3; ++i) {
                // The xi index runs fastest: i = 2, j = 1, l = 0 is point 5, and the centre is 1 +
                // 3 + 9 = 13.
                const auto& p = q[i + 3 * j + 9 * l];
                EXPECT_EQ(p.xi, P[i]);
                EXPECT_EQ(p.eta, P[j]);
                EXPECT_EQ(p.zeta, P[l]);
                // The grouping matters, because another multiplication order can change the last
                // bit and break the exact comparison.
                EXPECT_EQ(p.weight, (W[i] * W[j]) * W[l]);
            }
}

TEST(Quadrature, TwoByTwoByTwoPointsSitNearTheirNodes) {
    const auto q = gauss_legendre_2x2x2();
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(q[k].weight, 1.0);
        // Scaling node k towards the centre keeps point k in the same octant, so both share one
        // numbering.
        EXPECT_EQ(q[k].xi, gauss2_abscissa * hex_reference_nodes[k][0]);
        EXPECT_EQ(q[k].eta, gauss2_abscissa * hex_reference_nodes[k][1]);
        EXPECT_EQ(q[k].zeta, gauss2_abscissa * hex_reference_nodes[k][2]);
        // The hex_q1 shape function of node k is largest at point k.
        const auto N = hex_q1_shape_values(q[k].xi, q[k].eta, q[k].zeta);
        Eigen::Index best;
        N.maxCoeff(&best);
        EXPECT_EQ(best, k);
    }
}

TEST(Quadrature, ExactnessAndItsLimit) {
    const auto q3 = gauss_legendre_3x3x3();
    const auto q2 = gauss_legendre_2x2x2();
    // An n-point rule is exact up to degree 2n - 1 per axis: 5 for three points and 3 for two.
    for (int i = 0; i <= 5; ++i)
        for (int j = 0; j <= 5; ++j)
            for (int l = 0; l <= 5; ++l) {
                const double exact = exact_1d(i) * exact_1d(j) * exact_1d(l);
                EXPECT_NEAR(integrate(q3, i, j, l), exact, 1e-14) << i << j << l;
                if (i <= 3 && j <= 3 && l <= 3) {
                    EXPECT_NEAR(integrate(q2, i, j, l), exact, 1e-14) << i << j << l;
                }
            }
    // One degree beyond: x^6 for three points, x^4 for two.
    EXPECT_GT(std::abs(integrate(q3, 6, 0, 0) - exact_1d(6) * 4), 1e-3);
    EXPECT_GT(std::abs(integrate(q3, 0, 0, 6) - exact_1d(6) * 4), 1e-3);
    // The factor 4 integrates the two constant axes. The rule gives 4 * 2/9, about 0.89, against
    // the exact 1.6.
    EXPECT_GT(std::abs(integrate(q2, 4, 0, 0) - exact_1d(4) * 4), 1e-2);
    EXPECT_GT(std::abs(integrate(q2, 0, 4, 2) - exact_1d(4) * exact_1d(2) * 2), 1e-2);
}
