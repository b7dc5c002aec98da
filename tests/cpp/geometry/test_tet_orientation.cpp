/*
 * Checks the sign of tet_orientation, positive when b - a, c - a and d - a form a right-handed
 * triple, across nearly the whole range of double. Random tets are compared with a determinant in
 * long double, and fixed cases cover extreme, degenerate and non-finite input. Nothing is asserted
 * about the size of a nonzero result.
 */
#include "geometry/tet_orientation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include <Eigen/Dense>

using namespace quoril;

namespace {

// Sign of the determinant in long double, whose exponent range holds every
// product of three differences of finite doubles.
int oracle_sign(const Eigen::Vector3d& a, const Eigen::Vector3d& b, const Eigen::Vector3d& c,
                const Eigen::Vector3d& d) {
    long double D[3][3];
    const Eigen::Vector3d* p[3] = {&b, &c, &d};
    // Both operands are widened before subtracting, so a difference of nearly twice the largest
    // double does not overflow.
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i) D[i][j] = static_cast<long double>((*p[j])[i]) - static_cast<long double>(a[i]);
    const long double det = D[0][0] * (D[1][1] * D[2][2] - D[1][2] * D[2][1]) -
                            D[0][1] * (D[1][0] * D[2][2] - D[1][2] * D[2][0]) +
                            D[0][2] * (D[1][0] * D[2][1] - D[1][1] * D[2][0]);
    // Both comparisons are false for zero and for NaN, so either gives 0.
    return (det > 0) - (det < 0);
}

int sign(double v) { return (v > 0) - (v < 0); }

}  // namespace

TEST(TetOrientation, SignMatchesAWideOracleOverTheWholeRange) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    // At -1070 coordinates are subnormal, with at most 16 steps of 2^-1074 on each side of zero,
    // so rounding alone can flatten a tet. At 1000 a product of three coordinates is far beyond
    // the largest double.
    for (int exponent : {-1070, -600, -110, -20, 0, 20, 300, 1000, 1022}) {
        const double scale = std::ldexp(1.0, exponent);
        for (int trial = 0; trial < 200; ++trial) {
            Eigen::Vector3d p[4];
            for (auto& v : p) v = scale * Eigen::Vector3d(u(rng), u(rng), u(rng));
            EXPECT_EQ(sign(tet_orientation(p[0], p[1], p[2], p[3])), oracle_sign(p[0], p[1], p[2], p[3]))
                << exponent;
        }
    }
}

TEST(TetOrientation, ExtremeCoordinatesAndDegenerateInput) {
    const double big = std::numeric_limits<double>::max();
    // The edges here are twice the largest double long, so a plain b - a would be infinite.
    const Eigen::Vector3d a(-big, -big, -big), b(big, -big, -big), c(-big, big, -big), d(-big, -big, big);
    EXPECT_GT(tet_orientation(a, b, c, d), 0.0);
    EXPECT_LT(tet_orientation(a, b, d, c), 0.0);
    // A small tet far from the origin keeps its orientation too.
    const Eigen::Vector3d o(1e300, -1e300, 1e300);
    // Doubles near 1e300 are about 1.5e284 apart, so an offset of 1e285 survives the addition as
    // roughly seven steps.
    const Eigen::Vector3d e(1e285, 0, 0), f(0, 1e285, 0), g(0, 0, 1e285);
    EXPECT_GT(tet_orientation(o, o + e, o + f, o + g), 0.0);
    EXPECT_LT(tet_orientation(o, o + f, o + e, o + g), 0.0);
    // Flat, collapsed and non-finite tets have no orientation.
    const Eigen::Vector3d z = Eigen::Vector3d::Zero(), x = Eigen::Vector3d::UnitX(), y = Eigen::Vector3d::UnitY();
    EXPECT_EQ(tet_orientation(z, x, y, x + y), 0.0);
    EXPECT_EQ(tet_orientation(z, z, x, y), 0.0);
    const Eigen::Vector3d nan(std::nan(""), 0, 0);
    // A NaN result would fail this equality, so non-finite input must return exactly zero.
    EXPECT_EQ(tet_orientation(z, x, y, nan), 0.0);
    // Mid-range values agree with the plain determinant in sign.
    Eigen::Matrix3d D;
    // With the first corner at the origin the columns are the edge vectors themselves; the
    // determinant is 1 - 0.06 + 0.012 = 0.952.
    D << 1, 0.2, 0.1, 0.3, 1, 0, 0, 0.4, 1;
    EXPECT_EQ(sign(tet_orientation(z, D.col(0), D.col(1), D.col(2))), sign(D.determinant()));
}
