#include "geometry/cubic_root.hpp"

#include <gtest/gtest.h>

#include <iomanip>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <vector>

#include <Eigen/Dense>

#include "geometry/mat3_kernels.hpp"

using namespace quoril;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double t_min = 1e-12;

// Roots as eigenvalues of the companion matrix (the method of numpy.roots); real
// roots are those with a negligible imaginary part, polished by a few Newton steps in
// extended precision (the unbalanced eigenvalues lose digits on widely scaled
// coefficients). Returns the smallest real root above tmin, or +inf; `ambiguous`
// flags roots whose realness or order is unclear.
double companion_smallest_root(double a, double b, double c, double d, double tmin, bool& ambiguous) {
    ambiguous = false;
    std::vector<double> coeffs = {d, c, b, a};  // highest degree first
    while (!coeffs.empty() && coeffs.front() == 0.0) coeffs.erase(coeffs.begin());
    const int n = int(coeffs.size()) - 1;
    if (n < 1) return inf;
    Eigen::MatrixXd C = Eigen::MatrixXd::Zero(n, n);
    for (int j = 0; j < n; ++j) C(0, j) = -coeffs[j + 1] / coeffs[0];
    for (int i = 1; i < n; ++i) C(i, i - 1) = 1.0;
    const Eigen::VectorXcd roots = Eigen::EigenSolver<Eigen::MatrixXd>(C, false).eigenvalues();
    double best = inf;
    for (int i = 0; i < n; ++i) {
        const std::complex<double> r = roots[i];
        const double scale = std::max(1.0, std::abs(r));
        if (std::abs(r.imag()) > 1e-6 * scale) continue;
        if (std::abs(r.imag()) > 1e-11 * scale) ambiguous = true;  // near-double root
        if (std::abs(r.real() - tmin) < 1e-9 * scale) ambiguous = true;
        long double x = r.real();
        for (int it = 0; it < 6; ++it) {
            long double p = 0, dp = 0;
            for (int k = 0; k <= n; ++k) {
                dp = dp * x + p;
                p = p * x + coeffs[k];
            }
            if (dp != 0) x -= p / dp;
        }
        const double root = double(x);
        if (std::abs(root - r.real()) > 1e-6 * scale) ambiguous = true;
        if (root > tmin) best = std::min(best, root);
    }
    return best;
}

}  // namespace

TEST(CubicRoot, DocumentedCases) {
    struct Case {
        double a, b, c, d, expected;
    };
    const Case cases[] = {
        {0, 0, 0, 0, inf},      {5, 0, 0, 0, inf},       {1, -2, 0, 0, 0.5},     {0, 1, 0, 0, inf},
        {1, 0, 1, 0, inf},      {-1, 0, 0, 1, 1},        {2, -3, 1, 0, 1},       {1, 1, 1, 1, inf},
        {-6, 11, -6, 1, 1},     {-1, 1, 0, 1e-20, 1},    {2, -3, 1, 1e-20, 1},
    };
    for (const Case& c : cases) {
        const double t = smallest_positive_cubic_root(c.a, c.b, c.c, c.d, t_min);
        if (std::isinf(c.expected)) {
            EXPECT_EQ(t, inf) << c.a << " " << c.b << " " << c.c << " " << c.d;
        } else {
            EXPECT_NEAR(t, c.expected, 1e-15) << c.a << " " << c.b << " " << c.c << " " << c.d;
        }
    }
}

TEST(CubicRoot, NeverSkipsTheSmallestRoot) {
    struct Case {
        const char* name;
        double a, b, c, d, tmin, expected, tol;
    };
    const Case cases[] = {
        // Far root of a cubic whose leading coefficient is tiny: still the only positive root.
        {"far root", -1, 0, 0, 1e-15, t_min, 1e5, 1e-9},
        // (t - 1)(t - 1 - 2^-10)(t - 1 - 2^-9): three clustered roots, coefficients exact.
        {"cluster", -(1 + 0x3p-10 + 0x1p-19), 3 + 0x1p-9 + 0x1p-8 + 0x1p-19, -(3 + 0x3p-10), 1, t_min, 1.0, 1e-8},
        // (t - 1)^2 (t + 5): a double root touching zero.
        {"double root", 5, -9, 3, 1, t_min, 1.0, 1e-7},
        // (1 - t)^2: quadratic double root.
        {"quadratic double root", 1, -2, 1, 0, t_min, 1.0, 1e-7},
        // (t - 1e-9)(t - 2)(t + 3): a root just above the bound.
        {"tiny root", 6e-9, -(6 + 1e-9), 1 - 1e-9, 1, t_min, 1e-9, 1e-24},
        // Negative lower bound: the root -1 of t^3 + 1 counts.
        {"negative bound", 1, 0, 0, 1, -2.0, -1.0, 1e-15},
        // Huge and tiny scales give the same root.
        {"tiny scale", -6e-300, 11e-300, -6e-300, 1e-300, t_min, 1.0, 1e-14},
        {"huge scale", -6e300, 11e300, -6e300, 1e300, t_min, 1.0, 1e-14},
        // Linear and quadratic cases: 1 - t, (t - 3)(t - 4), and a tiny root next to 1.
        {"linear", 1, -1, 0, 0, t_min, 1.0, 0},
        {"quadratic", 12, -7, 1, 0, t_min, 3.0, 1e-15},
        {"quadratic tiny root", 1e-10, -(1 + 1e-10), 1, 0, t_min, 1e-10, 1e-25},
    };
    for (const Case& c : cases) {
        const double t = smallest_positive_cubic_root(c.a, c.b, c.c, c.d, c.tmin);
        EXPECT_NEAR(t, c.expected, c.tol * std::max(1.0, std::abs(c.expected))) << c.name;
    }
    // Non-finite input bounds nothing.
    EXPECT_EQ(smallest_positive_cubic_root(std::nan(""), 1, 1, 1, t_min), inf);
    EXPECT_EQ(smallest_positive_cubic_root(1, inf, 1, 1, t_min), inf);
    EXPECT_EQ(smallest_positive_cubic_root(-1, 1, 0, 0, std::nan("")), inf);
    // Roots at or below the bound do not count: t (t - 2) has roots 0 and 2.
    EXPECT_NEAR(smallest_positive_cubic_root(0, -2, 1, 0, t_min), 2.0, 1e-15);
    EXPECT_NEAR(smallest_positive_cubic_root(0, -2, 1, 0, 0.0), 2.0, 1e-15);
}

TEST(CubicRoot, AgreesWithCompanionEigenvaluesOnDeterminantCubics) {
    // det(F + t dF) = det F + t cof(F):dF + t^2 cof(dF):F + t^3 det dF.
    std::mt19937_64 rng(2024);
    std::normal_distribution<double> n;
    std::uniform_int_distribution<int> kind(0, 3);
    int compared = 0, skipped = 0, finite = 0;
    for (int trial = 0; trial < 20000; ++trial) {
        Mat3 F, dF;
        for (int i = 0; i < 9; ++i) F.data()[i] = n(rng), dF.data()[i] = n(rng);
        F += 2.0 * Mat3::Identity();
        switch (kind(rng)) {
            case 0: break;
            case 1: {  // nearly rank one
                const Eigen::Vector3d u = Eigen::Vector3d::Random(), v = Eigen::Vector3d::Random();
                const double eps = std::pow(10.0, -3.0 - 9.0 * std::uniform_real_distribution<double>()(rng));
                dF = u * v.transpose() + eps * dF;
                break;
            }
            case 2: {  // nearly rank two
                Eigen::JacobiSVD<Mat3> s(dF, Eigen::ComputeFullU | Eigen::ComputeFullV);
                Eigen::Vector3d sv = s.singularValues();
                sv[2] *= 1e-8;
                dF = s.matrixU() * sv.asDiagonal() * s.matrixV().transpose();
                break;
            }
            case 3: dF *= 10.0; break;
        }
        const double a = det3(F), b = cofactor3(F).cwiseProduct(dF).sum(), c = cofactor3(dF).cwiseProduct(F).sum(),
                     d = det3(dF);
        // The coefficients reproduce the determinant along the line.
        const double t0 = 0.37;
        ASSERT_NEAR(((d * t0 + c) * t0 + b) * t0 + a, det3(F + t0 * dF), 1e-9 * (1 + (F.norm() + dF.norm()) * 100));
        bool ambiguous = false;
        const double expected = companion_smallest_root(a, b, c, d, t_min, ambiguous);
        if (ambiguous) {
            ++skipped;
            continue;
        }
        ++compared;
        const double got = smallest_positive_cubic_root(a, b, c, d, t_min);
        if (std::isinf(expected)) {
            EXPECT_EQ(got, inf) << a << " " << b << " " << c << " " << d;
        } else {
            ++finite;
            EXPECT_NEAR(got, expected, 1e-8 * std::max(1.0, expected)) << std::setprecision(17) << a << " " << b << " " << c << " " << d;
            // The determinant really vanishes there.
            EXPECT_LE(std::abs(det3(F + got * dF)), 1e-8 * std::pow(F.norm() + got * dF.norm(), 3));
        }
    }
    EXPECT_LT(skipped, 200);
    EXPECT_GT(finite, 5000);
    EXPECT_GT(compared, 19000);
}

TEST(CubicRoot, AgreesWithCompanionEigenvaluesOnRandomCoefficients) {
    std::mt19937_64 rng(99);
    std::normal_distribution<double> n;
    std::uniform_real_distribution<double> mag(-12.0, 4.0);
    int compared = 0;
    for (int trial = 0; trial < 20000; ++trial) {
        double k[4];
        for (double& x : k) x = n(rng);
        // Random orders of magnitude, with one coefficient sometimes zero.
        k[trial % 4] *= std::pow(10.0, mag(rng));
        if (trial % 7 == 0) k[(trial / 7) % 4] = 0.0;
        bool ambiguous = false;
        const double expected = companion_smallest_root(k[0], k[1], k[2], k[3], t_min, ambiguous);
        if (ambiguous) continue;
        ++compared;
        const double got = smallest_positive_cubic_root(k[0], k[1], k[2], k[3], t_min);
        if (std::isinf(expected)) {
            EXPECT_EQ(got, inf) << k[0] << " " << k[1] << " " << k[2] << " " << k[3];
        } else {
            EXPECT_NEAR(got, expected, 1e-8 * std::max(1.0, expected)) << k[0] << " " << k[1] << " " << k[2] << " " << k[3];
        }
    }
    EXPECT_GT(compared, 18000);
}
