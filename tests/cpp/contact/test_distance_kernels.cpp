/*
 * Tests the squared-distance kernels for point-triangle and edge-edge contact against references
 * computed in other ways. Region choices and region distances are compared with brute-force
 * closest-feature searches over random samples, while gradients and Hessians are compared with
 * finite differences. Points travel as one stacked coordinate vector wherever differences are
 * taken, so the same helpers serve kernels of three and four points. Each brute-force search also
 * reports a margin, and samples whose margin is tiny are skipped because rounding could tip them
 * to a neighbouring region. The random tests use fixed seeds, and the brute-force ones also
 * require a minimum number of compared samples.
 */
#include "contact/distance_kernels.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "contact/kernel_test_util.hpp"

namespace quoril::contact {
namespace {

using test::fd_gradient;
using test::fd_hessian;
using test::fd_jacobian;
using test::MatX;
using test::rel_error;
using test::Rng;
using test::VecX;

// Point i occupies coordinates 3i to 3i+2, so pt(x, 2) reads entries 6 to 8; x must hold at least
// 3(i+1) values.
Vec3 pt(const VecX& x, int i) { return x.segment<3>(3 * i); }

// --- point-triangle classification -----------------------------------------------

struct RegionCase {
    Vec3 p;
    PointTriangleRegion expected;
};

TEST(PointTriangleDistanceType, UnitTriangleTable) {
    const Vec3 t0(0, 0, 0), t1(1, 0, 0), t2(0, 1, 0);
    const RegionCase cases[] = {
        {{0.25, 0.25, 1.0}, PointTriangleRegion::interior},
        {{0.5, -1.0, 0.0}, PointTriangleRegion::edge01},
        {{-1.0, -1.0, 0.0}, PointTriangleRegion::vertex0},
        {{2.0, -0.5, 0.0}, PointTriangleRegion::vertex1},
        {{1.0, 1.0, 0.3}, PointTriangleRegion::edge12},
        {{-0.5, 0.5, 0.0}, PointTriangleRegion::edge20},
        {{0.5, 0.0, 0.0}, PointTriangleRegion::edge01},   // on the edge: the side test is inclusive
        {{0.0, -1.0, 0.0}, PointTriangleRegion::vertex0},  // sigma exactly 0 is never the edge
        {{-0.3, 1.5, -2.0}, PointTriangleRegion::vertex2},
    };
    for (const RegionCase& c : cases)
        EXPECT_EQ(point_triangle_distance_type(c.p, t0, t1, t2), c.expected) << c.p.transpose();
}

// Both edges leaving the first vertex are parallel, so their cross product is zero and there is no
// normal to classify against. The test pins the region callers get for such a triangle, whatever
// the nearest feature is.
TEST(PointTriangleDistanceType, CollinearTriangleIsInterior) {
    EXPECT_EQ(point_triangle_distance_type({0.3, 2.0, 1.0}, {0, 0, 0}, {1, 1, 1}, {2, 2, 2}),
              PointTriangleRegion::interior);
}

// Closest point on a triangle by hand: the plane projection when it falls
// inside, else the best of the three clamped segment projections.
struct ClosestFeature {
    PointTriangleRegion region;
    // Squared, like the kernel distances it is compared with.
    double distance;
    double margin;  // distance of the decisive parameter from a boundary
};

// Needs a triangle with non-zero area, because the 2x2 solve and the divisions by squared edge
// length break down otherwise; the calling test filters thin triangles first.
ClosestFeature brute_force_closest(const Vec3& p, const Vec3& t0, const Vec3& t1, const Vec3& t2) {
    const Vec3 e1 = t1 - t0, e2 = t2 - t0, r = p - t0;
    Eigen::Matrix2d A;
    A << e1.dot(e1), e1.dot(e2), e1.dot(e2), e2.dot(e2);
    // Solves the normal equations for the weights of t1 and t2 at the projection of p onto the
    // plane; t0 gets the rest. For p = (0.25, 0.25, 1) over the unit triangle, beta is (0.25,
    // 0.25) and b0 is 0.5, so the result is interior with squared distance 1 and margin 0.25.
    const Eigen::Vector2d beta = A.ldlt().solve(Eigen::Vector2d(e1.dot(r), e2.dot(r)));
    const double b0 = 1.0 - beta[0] - beta[1];
    if (beta[0] > 0 && beta[1] > 0 && b0 > 0) {
        const Vec3 q = t0 + beta[0] * e1 + beta[1] * e2;
        return {PointTriangleRegion::interior, (p - q).squaredNorm(), std::min({beta[0], beta[1], b0})};
    }
    const Vec3* s[3] = {&t0, &t1, &t2};
    ClosestFeature cand[3];
    // Segment k runs from vertex k to vertex k+1, wrapping round, so k = 2 is the edge from t2
    // back to t0. The casts below rely on the enum numbering vertices 0 to 2 and edges 3 to 5 in
    // that same order.
    for (int k = 0; k < 3; ++k) {
        const Vec3& a = *s[k];
        const Vec3& b = *s[(k + 1) % 3];
        const Vec3 e = b - a;
        // The unclamped parameter is kept because the margin needs it: a raw value near 0 or 1
        // means that vertex and edge are almost equally good answers.
        const double raw = (p - a).dot(e) / e.squaredNorm();
        const double t = std::clamp(raw, 0.0, 1.0);
        PointTriangleRegion region;
        // Exact comparison works here, since clamping returns the bound itself for anything
        // outside the range.
        if (t == 0.0)
            region = static_cast<PointTriangleRegion>(k);
        else if (t == 1.0)
            region = static_cast<PointTriangleRegion>((k + 1) % 3);
        else
            region = static_cast<PointTriangleRegion>(3 + k);
        cand[k] = {region, (p - (a + t * e)).squaredNorm(), std::min(std::abs(raw), std::abs(raw - 1.0))};
    }
    int b = 0;
    // When a vertex is closest, the two segments sharing it tie and name the same region, so it
    // does not matter which one wins. For the same reason the loop below lets only candidates with
    // a different region shrink the margin.
    for (int k = 1; k < 3; ++k)
        if (cand[k].distance < cand[b].distance) b = k;
    ClosestFeature best = cand[b];
    // Near ties between different features are ambiguous; the caller skips them.
    for (int k = 0; k < 3; ++k)
        if (cand[k].region != best.region) best.margin = std::min(best.margin, cand[k].distance - best.distance);
    // A weight near zero means p projects close to an edge line, where the inside test itself
    // could go either way.
    best.margin = std::min(best.margin, std::min({std::abs(beta[0]), std::abs(beta[1]), std::abs(b0)}));
    return best;
}

TEST(PointTriangleDistanceType, AgreesWithBruteForceClosestPoint) {
    Rng rng(7);
    int checked = 0;
    for (int trial = 0; trial < 4000; ++trial) {
        const Vec3 t0 = rng.vec(), t1 = rng.vec(), t2 = rng.vec();
        // The norm is twice the triangle's area; slivers would make the reference solve
        // inaccurate.
        if ((t1 - t0).cross(t2 - t0).norm() < 0.1) continue;
        const Vec3 p = rng.vec(-2.0, 2.0);
        const ClosestFeature bf = brute_force_closest(p, t0, t1, t2);
        if (bf.margin < 1e-6) continue;
        const PointTriangleRegion r = point_triangle_distance_type(p, t0, t1, t2);
        // Stops at the first mismatch, since the distance check below is chosen by this region.
        ASSERT_EQ(r, bf.region) << "trial " << trial;
        // The distance the region names is the true closest distance.
        double d;
        // Distances to whole lines and to the plane are enough here: in an edge or interior region
        // the projection already falls within the feature, so no clamping is needed.
        switch (r) {
            case PointTriangleRegion::vertex0: d = point_point_distance(p, t0); break;
            case PointTriangleRegion::vertex1: d = point_point_distance(p, t1); break;
            case PointTriangleRegion::vertex2: d = point_point_distance(p, t2); break;
            case PointTriangleRegion::edge01: d = point_line_distance(p, t0, t1); break;
            case PointTriangleRegion::edge12: d = point_line_distance(p, t1, t2); break;
            case PointTriangleRegion::edge20: d = point_line_distance(p, t2, t0); break;
            default: d = point_plane_distance(p, t0, t1, t2);
        }
        // The tolerance is absolute for squared distances up to 1 and relative above that.
        ASSERT_NEAR(d, bf.distance, 1e-10 * std::max(1.0, bf.distance));
        ++checked;
    }
    // Keeps the two skips above from quietly emptying the test.
    EXPECT_GT(checked, 3000);
}

// --- edge-edge distances -----------------------------------------------------------

// Closest points of two segments: the interior stationary point when it lies
// inside, else the best of the four edges of the parameter square (each a
// clamped one-dimensional projection). Returns the squared distance and the
// region of the closest features.
struct SegmentClosest {
    double distance;
    EdgeEdgeRegion region;
    // How far the choice is from changing to another region; zero makes the caller skip the
    // sample.
    double margin;
};

// Here s runs along a and t along b, both from 0 to 1. The squared distance is convex in (s, t),
// so its minimum is either the stationary point inside the square or a point on the square's
// border. Both segments need non-zero length.
SegmentClosest brute_force_segments(const Vec3& a0, const Vec3& a1, const Vec3& b0, const Vec3& b1) {
    const Vec3 ea = a1 - a0, eb = b1 - b0, w = a0 - b0;
    // (s, t) and the distance of the unclamped parameter(s) from [0, 1]'s ends.
    struct Cand {
        double s, t, margin;
    };
    std::vector<Cand> c;
    const double A = ea.dot(ea), B = ea.dot(eb), C = eb.dot(eb), D = ea.dot(w), E = eb.dot(w);
    const double det = A * C - B * B;
    // Solves s*A - t*B = -D and s*B - t*C = -E, the conditions for a zero derivative in s and t.
    // Exactly parallel segments give det = 0 and an infinite or NaN result, which fails the range
    // test below and leaves the choice to the border candidates.
    const double s_int = (B * E - C * D) / det, t_int = (A * E - B * D) / det;
    auto gap = [](double v) { return std::min(std::abs(v), std::abs(v - 1.0)); };
    if (s_int > 0 && s_int < 1 && t_int > 0 && t_int < 1) c.push_back({s_int, t_int, std::min(gap(s_int), gap(t_int))});
    // Fixes an end of a and projects it onto b; the next loop swaps the roles.
    for (double s : {0.0, 1.0}) {
        const double raw = ((a0 + s * ea) - b0).dot(eb) / C;
        c.push_back({s, std::clamp(raw, 0.0, 1.0), gap(raw)});
    }
    for (double t : {0.0, 1.0}) {
        const double raw = ((b0 + t * eb) - a0).dot(ea) / A;
        c.push_back({std::clamp(raw, 0.0, 1.0), t, gap(raw)});
    }
    auto dist = [&](const Cand& k) { return ((a0 + k.s * ea) - (b0 + k.t * eb)).squaredNorm(); };
    std::size_t bi = 0;
    for (std::size_t i = 1; i < c.size(); ++i)
        if (dist(c[i]) < dist(c[bi])) bi = i;
    const Cand bc = c[bi];
    const double best = dist(bc);
    double margin = bc.margin;
    // A corner such as (0, 0) can be reached from both loops. Candidates with the same parameters
    // are one answer, not rivals, so only different pairs reduce the margin.
    for (const Cand& k : c)
        if (std::abs(k.s - bc.s) > 1e-9 || std::abs(k.t - bc.t) > 1e-9) margin = std::min(margin, dist(k) - best);
    // With an unconstrained parameter almost on a border, say s_int = 1e-7, rounding decides
    // whether the interior candidate exists at all, so the sample is marked ambiguous.
    if (std::abs(gap(s_int)) < 1e-6 || std::abs(gap(t_int)) < 1e-6) margin = 0.0;
    // Gives 0 or 1 for an end of the segment and -1 for a point strictly between.
    auto end_of = [](double v) { return v <= 0.0 ? 0 : (v >= 1.0 ? 1 : -1); };
    const int es = end_of(bc.s), et = end_of(bc.t);
    EdgeEdgeRegion region;
    // Both parameters sit at ends, so this is a point-point region numbered 2*es + et; a1 against
    // b0 gives 2.
    if (es >= 0 && et >= 0)
        region = static_cast<EdgeEdgeRegion>(2 * es + et);
    else if (et >= 0)
        region = et == 0 ? EdgeEdgeRegion::b0_edge_a : EdgeEdgeRegion::b1_edge_a;
    else if (es >= 0)
        region = es == 0 ? EdgeEdgeRegion::a0_edge_b : EdgeEdgeRegion::a1_edge_b;
    else
        region = EdgeEdgeRegion::edge_edge;
    return {best, region, margin};
}

TEST(EdgeEdgeDistance, RegionDistanceIsTheSegmentDistance) {
    Rng rng(11);
    int checked = 0;
    int per_region[9] = {};
    for (int trial = 0; trial < 6000; ++trial) {
        const Vec3 a0 = rng.vec(), a1 = rng.vec(), b0 = rng.vec(), b1 = rng.vec();
        const SegmentClosest bf = brute_force_segments(a0, a1, b0, b1);
        if (bf.margin < 1e-6) continue;
        // The region is supplied by the reference search, so this checks the distance formula for
        // each region and not a classifier.
        ASSERT_NEAR(edge_edge_distance(a0, a1, b0, b1, bf.region), bf.distance, 1e-10) << "trial " << trial;
        ++per_region[static_cast<int>(bf.region)];
        ++checked;
    }
    // Each of the nine regions must be hit more than ten times, or its formula would go
    // practically untested.
    for (int r = 0; r < 9; ++r) EXPECT_GT(per_region[r], 10) << "region " << r;
    EXPECT_GT(checked, 4000);
}

// Line a lies in the plane z = 0 and line b in z = 0.7, and they cross when seen from above, so
// the squared distance is 0.7 * 0.7 = 0.49. Larger region values must give exactly the same number
// as the line-line kernel.
TEST(EdgeEdgeDistance, ValuesAboveEightAreLineLine) {
    const Vec3 a0(0, 0, 0), a1(1, 0, 0), b0(0.3, -1, 0.7), b1(0.4, 1, 0.7);
    const double ll = line_line_distance(a0, a1, b0, b1);
    EXPECT_NEAR(ll, 0.49, 1e-15);
    for (std::uint32_t r : {8u, 9u, 100u, 0xffffffffu})
        EXPECT_EQ(edge_edge_distance(a0, a1, b0, b1, static_cast<EdgeEdgeRegion>(r)), ll);
}

TEST(EdgeEdgeDistanceGradient, MatchesCentralDifferencesInEveryRegion) {
    Rng rng(3);
    // Includes 9, one past the last named region, to cover the line-line fallback. R stays fixed
    // while x is perturbed, so the differenced function never switches formula, and R need not be
    // the closest region for x.
    for (std::uint32_t region = 0; region <= 9; ++region) {
        for (int trial = 0; trial < 5; ++trial) {
            VecX x(12);
            for (int i = 0; i < 12; ++i) x[i] = rng.uniform(-1, 1);
            const auto R = static_cast<EdgeEdgeRegion>(region);
            auto f = [&](const VecX& y) { return edge_edge_distance(pt(y, 0), pt(y, 1), pt(y, 2), pt(y, 3), R); };
            Vec12 g;
            // An entry the kernel skips or adds to stays NaN instead of passing as a plausible
            // number.
            g.setConstant(std::numeric_limits<double>::quiet_NaN());
            edge_edge_distance_gradient(pt(x, 0), pt(x, 1), pt(x, 2), pt(x, 3), R, g);
            EXPECT_LT(rel_error(g, fd_gradient(f, x, 1e-6)), 1e-7) << "region " << region;
        }
    }
}

TEST(EdgeEdgeDistanceGradient, PointPointRegionTouchesOnlyItsPoints) {
    const Vec3 a0(0.1, 0.2, 0.3), a1(1, 2, 3), b0(-0.5, 0.4, 0.9), b1(4, 5, 6);
    Vec12 g;
    // A non-zero fill shows that the blocks of the unused points a1 and b1 are really cleared.
    g.setConstant(7.0);
    edge_edge_distance_gradient(a0, a1, b0, b1, EdgeEdgeRegion::a0_b0, g);
    EXPECT_EQ(g.segment<3>(3), Vec3::Zero());
    EXPECT_EQ(g.segment<3>(9), Vec3::Zero());
    // The derivative of |a0 - b0|^2 is 2(a0 - b0), here about (1.2, -0.4, -1.2), and b0 receives
    // its exact negation.
    EXPECT_EQ(g.segment<3>(0), (2.0 * (a0 - b0)).eval());
    EXPECT_EQ(g.segment<3>(6), (-g.segment<3>(0)).eval());
}

// --- closed-form Hessians ------------------------------------------------------------

// Each base distance with its gradient and Hessian as functions of the
// stacked coordinates.
struct BaseDistance {
    const char* name;
    // The functions below expect a vector of 3 * points coordinates.
    int points;
    std::function<double(const VecX&)> f;
    std::function<VecX(const VecX&)> grad;
    std::function<MatX(const VecX&)> hess;
};

// Wraps kernels that write to fixed-size outputs in functions returning dynamic ones, so one loop
// can handle 9 and 12 coordinates. The order matters: the thin-triangle test picks point-plane by
// its index, 2.
std::vector<BaseDistance> base_distances() {
    return {
        {"point-line", 3, [](const VecX& x) { return point_line_distance(pt(x, 0), pt(x, 1), pt(x, 2)); },
         [](const VecX& x) {
             Vec9 g;
             point_line_distance_gradient(pt(x, 0), pt(x, 1), pt(x, 2), g);
             return VecX(g);
         },
         [](const VecX& x) {
             Mat9 H;
             point_line_distance_hessian(H, x[0], x[1], x[2], x[3], x[4], x[5], x[6], x[7], x[8]);
             return MatX(H);
         }},
        {"line-line", 4,
         [](const VecX& x) { return line_line_distance(pt(x, 0), pt(x, 1), pt(x, 2), pt(x, 3)); },
         [](const VecX& x) {
             Vec12 g;
             line_line_distance_gradient(pt(x, 0), pt(x, 1), pt(x, 2), pt(x, 3), g);
             return VecX(g);
         },
         [](const VecX& x) {
             Mat12 H;
             line_line_distance_hessian(H, x[0], x[1], x[2], x[3], x[4], x[5], x[6], x[7], x[8], x[9], x[10], x[11]);
             return MatX(H);
         }},
        {"point-plane", 4,
         [](const VecX& x) { return point_plane_distance(pt(x, 0), pt(x, 1), pt(x, 2), pt(x, 3)); },
         [](const VecX& x) {
             Vec12 g;
             point_plane_distance_gradient(pt(x, 0), pt(x, 1), pt(x, 2), pt(x, 3), g);
             return VecX(g);
         },
         [](const VecX& x) {
             Mat12 H;
             point_plane_distance_hessian(H, x[0], x[1], x[2], x[3], x[4], x[5], x[6], x[7], x[8], x[9], x[10],
                                          x[11]);
             return MatX(H);
         }},
        {"edge cross norm", 4,
         [](const VecX& x) { return edge_edge_cross_norm2(pt(x, 0), pt(x, 1), pt(x, 2), pt(x, 3)); },
         [](const VecX& x) {
             Vec12 g;
             edge_edge_cross_norm2_gradient(pt(x, 0), pt(x, 1), pt(x, 2), pt(x, 3), g);
             return VecX(g);
         },
         [](const VecX& x) {
             Mat12 H;
             edge_edge_cross_norm2_hessian(pt(x, 0), pt(x, 1), pt(x, 2), pt(x, 3), H);
             return MatX(H);
         }},
    };
}

TEST(BaseDistanceDerivatives, AgreeWithCentralDifferencesAndAreExactlySymmetric) {
    Rng rng(5);
    for (const BaseDistance& d : base_distances()) {
        for (int trial = 0; trial < 10; ++trial) {
            VecX x(3 * d.points);
            for (Eigen::Index i = 0; i < x.size(); ++i) x[i] = rng.uniform(-1, 1);
            const VecX g = d.grad(x);
            EXPECT_LT(rel_error(g, fd_gradient(d.f, x, 1e-6)), 1e-7) << d.name;
            const MatX H = d.hess(x);
            // Differencing the gradient loses less precision than second differences of the value,
            // whose rounding error is divided by the step squared; hence the looser tolerance and
            // larger step in the next check.
            EXPECT_LT(rel_error(H, fd_jacobian(d.grad, x, 1e-5)), 1e-7) << d.name;
            // Second differences of the distance itself, independent of the gradient.
            EXPECT_LT(rel_error(H, fd_hessian(d.f, x, 1e-4)), 1e-5) << d.name;
            // Deliberately exact: mirrored entries must be identical, not merely equal to within
            // rounding.
            EXPECT_TRUE(H == H.transpose()) << d.name;
        }
    }
}

TEST(BaseDistanceDerivatives, PointPlaneOfThinTrianglesAgreesWithCentralDifferences) {
    // A thin triangle's normal is formed with fused products; the gradient and
    // Hessian are still those of the distance the kernel then gives. Point
    // height and difference steps scale with the triangle's width.
    Rng rng(11);
    const BaseDistance d = base_distances()[2];
    ASSERT_STREQ(d.name, "point-plane");
    for (double aspect : {1e-3, 1e-5, 1e-7}) {
        for (int trial = 0; trial < 5; ++trial) {
            // Normalizing four random numbers gives a random rotation, so the thin triangle is not
            // aligned with the axes.
            const Eigen::Matrix3d R = Eigen::Quaterniond(rng.uniform(-1, 1), rng.uniform(-1, 1), rng.uniform(-1, 1),
                                                         rng.uniform(-1, 1))
                                          .normalized()
                                          .toRotationMatrix();
            const Vec3 o = rng.vec();
            const double f = rng.uniform(0.2, 0.8);
            VecX x(12);
            // Stacked as point, t0, t1, t2. The triangle has a base of length 1 and height equal
            // to aspect, and the point sits 0.7 * aspect above its plane.
            x << o + R * Vec3(0.5, 0.3 * aspect, 0.7 * aspect), o, o + R * Vec3(1, 0, 0), o + R * Vec3(f, aspect, 0);
            // For aspect 1e-7 the step is 1e-10. The 1e-6 step used elsewhere would be ten times
            // the triangle's width and would swamp its shape.
            const double h = 1e-3 * aspect;
            const VecX g = d.grad(x);
            EXPECT_LT(rel_error(g, fd_gradient(d.f, x, h)), 1e-6) << aspect;
            EXPECT_LT(rel_error(d.hess(x), fd_jacobian(d.grad, x, h)), 1e-5) << aspect;
        }
    }
}

TEST(BaseDistanceDerivatives, EveryEntryIsWritten) {
    Mat9 H9;
    H9.setConstant(std::numeric_limits<double>::quiet_NaN());
    // Axis-aligned input makes many second derivatives zero, and those zeros must be written too,
    // or the NaN fill would remain.
    point_line_distance_hessian(H9, 0.2, 0.5, 0.1, 0, 0, 0, 1, 0, 0);
    EXPECT_TRUE(H9.allFinite());
    Mat12 H12;
    H12.setConstant(std::numeric_limits<double>::quiet_NaN());
    point_plane_distance_hessian(H12, 0.2, 0.3, 0.5, 0, 0, 0, 1, 0, 0, 0, 1, 0);
    EXPECT_TRUE(H12.allFinite());
    // Point above the xy-plane: d = z^2, so d2/dpz2 = 2.
    EXPECT_NEAR(H12(2, 2), 2.0, 1e-14);
}

TEST(EdgeEdgeRegionHessian, AgreesWithCentralDifferencesInEveryRegion) {
    Rng rng(9);
    for (std::uint32_t region = 0; region <= 8; ++region) {
        const auto R = static_cast<EdgeEdgeRegion>(region);
        VecX x(12);
        for (int i = 0; i < 12; ++i) x[i] = rng.uniform(-1, 1);
        auto grad = [&](const VecX& y) {
            Vec12 g;
            edge_edge_distance_gradient(pt(y, 0), pt(y, 1), pt(y, 2), pt(y, 3), R, g);
            return VecX(g);
        };
        Mat12 H;
        // The fill must be overwritten even in blocks of points the region ignores.
        H.setConstant(5.0);
        edge_edge_region_distance_hessian(pt(x, 0), pt(x, 1), pt(x, 2), pt(x, 3), R, H);
        EXPECT_LT(rel_error(H, fd_jacobian(grad, x, 1e-5)), 1e-7) << "region " << region;
        EXPECT_TRUE(H == H.transpose());
        if (region <= 3) {
            // A point-point Hessian has 2I in two diagonal blocks and -2I in the two blocks
            // coupling the points: four blocks with three non-zeros each make 12 of the 144
            // entries.
            EXPECT_EQ((H.array() != 0.0).count(), 12) << "region " << region;
        }
    }
}

}  // namespace
}  // namespace quoril::contact
