// Penalty shapes of the velocity limits: the clamped log barrier and the
// two-sided cubic and quadratic penalties of a rate.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "affine/velocity_limit_penalty.hpp"

namespace quoril::affine {
namespace {

// Checks the scalar penalties behind the velocity limits against closed-form values and central
// differences. velocity_barrier takes a signed distance to the cap, negative while inside it, and
// a band width, and writes the value and two derivatives through references.
// two_sided_rate_penalty takes a rate, its cap and the band and returns the same three numbers in
// a PenaltyValue. Tables of cases pin the edges, and the difference loops then sample only points
// where the penalty is active.
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(VelocityBarrier, ValuesAtTheBandEdgesAndInside) {
    struct Case {
        double a, w, value;
    };
    const double w = 0.8;
    // The first row follows from -(a + w)^2 ln(-a / w): at a = -w / 2 it is (w / 2)^2 ln 2, about
    // 0.111 for w = 0.8.
    const Case cases[] = {
        {-0.5 * w, w, 0.25 * w * w * std::log(2.0)},  // halfway into the band
        {-w, w, 0.0},                                   // band edge
        {-2.0 * w, w, 0.0},                             // below the band
        {0.0, w, kInf},                                 // at the cap
        {0.3, w, kInf},                                 // past the cap
        {-0.1, 0.0, 0.0},                               // zero width: idle everywhere
        {0.5, 0.0, 0.0},
        {0.5, -1.0, 0.0},
    };
    for (const Case& c : cases) {
        double B, dB, d2B;
        velocity_barrier(c.a, c.w, B, dB, d2B);
        // The difference of two infinities is NaN, so infinite cases are compared exactly instead
        // of with a tolerance.
        if (std::isinf(c.value)) {
            EXPECT_EQ(B, kInf) << c.a;
        } else {
            EXPECT_NEAR(B, c.value, 1e-15) << c.a;
        }
        // Outside the open band both derivatives must be exactly zero, even at and past the cap
        // where the value is infinite.
        if (c.a <= -c.w || c.a >= 0.0 || c.w <= 0.0) {
            EXPECT_EQ(dB, 0.0) << c.a;
            EXPECT_EQ(d2B, 0.0) << c.a;
        }
    }
    double B, dB, d2B;
    velocity_barrier(-0.5, 1.0, B, dB, d2B);
    EXPECT_NEAR(B / (1.0 * 1.0), 0.1733, 1e-4);
}

TEST(VelocityBarrier, DerivativesMatchFiniteDifferences) {
    const double w = 0.5;
    const double h = 1e-6;
    // The samples run from -0.49 to about -0.009, so a - h and a + h both stay inside the band
    // (-0.5, 0).
    for (double a = -0.49; a < -0.005; a += 0.037) {
        double B, dB, d2B, Bp, dBp, d2Bp, Bm, dBm, d2Bm;
        velocity_barrier(a, w, B, dB, d2B);
        velocity_barrier(a + h, w, Bp, dBp, d2Bp);
        velocity_barrier(a - h, w, Bm, dBm, d2Bm);
        EXPECT_NEAR(dB, (Bp - Bm) / (2 * h), 1e-6 * std::max(1.0, std::abs(dB))) << a;
        EXPECT_NEAR(d2B, (dBp - dBm) / (2 * h), 1e-5 * std::max(1.0, std::abs(d2B))) << a;
        EXPECT_GE(d2B, 0.0) << a;
        EXPECT_GT(B, 0.0) << a;
    }
}

TEST(TwoSidedRatePenalty, CapsBothDirections) {
    struct Case {
        VelocityPenaltyMode mode;
        double t, value;
    };
    // omega_max 2, band 0.5
    const Case cases[] = {
        {VelocityPenaltyMode::Barrier, 1.5, 0.0},   {VelocityPenaltyMode::Barrier, -1.5, 0.0},
        {VelocityPenaltyMode::Barrier, 2.0, kInf},  {VelocityPenaltyMode::Barrier, -2.0, kInf},
        {VelocityPenaltyMode::Quadratic, 3.0, 1.0}, {VelocityPenaltyMode::Quadratic, -3.0, 1.0},
        {VelocityPenaltyMode::Quadratic, 2.0, 0.0}, {VelocityPenaltyMode::Cubic, 3.0, 1.0},
        {VelocityPenaltyMode::Cubic, -4.0, 8.0},    {VelocityPenaltyMode::Cubic, 1.9, 0.0},
    };
    for (const Case& c : cases) {
        // The soft modes raise the excess over the cap to a power: Cubic at -4 exceeds 2 by 2 and
        // costs 2^3 = 8.
        const PenaltyValue p = two_sided_rate_penalty(c.mode, c.t, 2.0, 0.5);
        EXPECT_EQ(p.value, c.value) << int(c.mode) << " " << c.t;
    }
    // Derivatives with respect to the rate, both sides active in turn.
    const double h = 1e-6;
    for (VelocityPenaltyMode m : {VelocityPenaltyMode::Barrier, VelocityPenaltyMode::Cubic,
                                  VelocityPenaltyMode::Quadratic}) {
        // The barrier is active only between 1.5 and 2, the soft modes only above their cap; these
        // two caps make all four rates active in each mode.
        const double cap = m == VelocityPenaltyMode::Barrier ? 2.0 : 1.0;
        for (double t : {-1.8, -1.6, 1.7, 1.95}) {
            const PenaltyValue p = two_sided_rate_penalty(m, t, cap, 0.5);
            const PenaltyValue pp = two_sided_rate_penalty(m, t + h, cap, 0.5);
            const PenaltyValue pm = two_sided_rate_penalty(m, t - h, cap, 0.5);
            EXPECT_NEAR(p.d1, (pp.value - pm.value) / (2 * h), 1e-5 * std::max(1.0, std::abs(p.d1)));
            EXPECT_NEAR(p.d2, (pp.d1 - pm.d1) / (2 * h), 1e-5 * std::max(1.0, std::abs(p.d2)));
            EXPECT_NE(p.d1, 0.0);
        }
    }
    // Just above the cap the quadratic curvature jumps to 2, the cubic one starts at 0.
    EXPECT_EQ(two_sided_rate_penalty(VelocityPenaltyMode::Quadratic, 1.0 + 1e-9, 1.0, 0.0).d2, 2.0);
    // The cubic curvature is 6 times the excess, here 6e-9.
    EXPECT_LT(two_sided_rate_penalty(VelocityPenaltyMode::Cubic, 1.0 + 1e-9, 1.0, 0.0).d2, 1e-8);
}

}  // namespace
}  // namespace quoril::affine
