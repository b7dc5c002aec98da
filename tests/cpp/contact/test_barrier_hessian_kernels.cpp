/*
 * Checks the kernels that turn a distance barrier into a Hessian, starting from the scalar barrier
 * and the mollifier. The point-plane tests build random stencils, take their difference vectors
 * and sum the returned eigenpairs, which must match both the chain rule and second differences of
 * the energy. The edge-edge tests do the same for a full 12x12 matrix in each distance region,
 * with and without the mollifier. Throughout, the barrier's argument is the squared distance less
 * an offset, and it is active only strictly between zero and dhat2. The remaining tests probe
 * those limits and degenerate input.
 */
#include "contact/barrier_hessian_kernels.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "contact/barrier_function.hpp"
#include "contact/kernel_test_util.hpp"

namespace quoril::contact {
namespace {

using test::fd_hessian;
using test::MatX;
using test::min_eigenvalue;
using test::negative_eigenvalues;
using test::rel_error;
using test::Rng;
using test::VecX;

// A stencil is one vector of 12 entries, and point i takes entries 3 i to 3 i + 2.
Vec3 pt(const VecX& x, int i) { return x.segment<3>(3 * i); }

// --- barrier and mollifier -----------------------------------------------------------

TEST(BarrierFunction, DerivativesMatchCentralDifferences) {
    const double xhat = 1e-4;
    for (double x : {1e-7, 1e-6, 2.5e-5, 5e-5, 9.9e-5}) {
        // A step in proportion to x keeps both sample points inside the active range. For x = 1e-7
        // the step is 1e-11, far from zero, and for x = 9.9e-5 the upper point is 9.90099e-5,
        // still below xhat = 1e-4.
        const double h = 1e-4 * x;
        EXPECT_NEAR(barrier_first_derivative(x, xhat), (barrier(x + h, xhat) - barrier(x - h, xhat)) / (2 * h),
                    1e-6 * std::abs(barrier_first_derivative(x, xhat)) + 1e-12);
        EXPECT_NEAR(barrier_second_derivative(x, xhat),
                    (barrier_first_derivative(x + h, xhat) - barrier_first_derivative(x - h, xhat)) / (2 * h),
                    1e-6 * std::abs(barrier_second_derivative(x, xhat)) + 1e-9);
        // The combined call must agree with the three separate functions, since callers may use
        // either.
        const BarrierValues v = barrier_values(x, xhat);
        EXPECT_DOUBLE_EQ(v.b, barrier(x, xhat));
        EXPECT_DOUBLE_EQ(v.d1, barrier_first_derivative(x, xhat));
        EXPECT_DOUBLE_EQ(v.d2, barrier_second_derivative(x, xhat));
    }
}

TEST(BarrierFunction, OutsideTheActiveRange) {
    const double xhat = 2.0;
    EXPECT_EQ(barrier(2.0, xhat), 0.0);
    EXPECT_EQ(barrier(3.0, xhat), 0.0);
    EXPECT_EQ(barrier(0.0, xhat), std::numeric_limits<double>::infinity());
    EXPECT_EQ(barrier(-1.0, xhat), std::numeric_limits<double>::infinity());
    // Both derivatives are zero on either side of the range, even at x <= 0 where the value itself
    // is infinite.
    for (double x : {-1.0, 0.0, 2.0, 3.0}) {
        EXPECT_EQ(barrier_first_derivative(x, xhat), 0.0);
        EXPECT_EQ(barrier_second_derivative(x, xhat), 0.0);
    }
    // The range is open at xhat: the value is exactly zero there but positive just below.
    EXPECT_GT(barrier(2.0 - 1e-6, xhat), 0.0);
}

TEST(Mollifier, SmoothUpToTheThreshold) {
    const double eps = 0.3;
    for (double c : {0.0, 0.05, 0.1, 0.2, 0.29}) {
        // At c = 0 the difference also samples c = -1e-6, so the mollifier has to continue
        // smoothly below zero. At c = 0.29 the upper sample still lies below the threshold.
        const double h = 1e-6;
        const Mollifier m = mollifier(c, eps);
        EXPECT_NEAR(m.d1, (mollifier(c + h, eps).m - mollifier(c - h, eps).m) / (2 * h), 1e-7);
        EXPECT_NEAR(m.d2, (mollifier(c + h, eps).d1 - mollifier(c - h, eps).d1) / (2 * h), 1e-5);
    }
    EXPECT_EQ(mollifier(0.0, eps).m, 0.0);
    // Reaching the threshold exactly already counts as flat: the factor is 1 and both derivatives
    // vanish.
    const Mollifier flat = mollifier(0.3, eps);
    EXPECT_EQ(flat.m, 1.0);
    EXPECT_EQ(flat.d1, 0.0);
    EXPECT_EQ(flat.d2, 0.0);
    // A threshold of zero switches the mollifier off, so the factor is 1 even for parallel edges,
    // where c = 0.
    const Mollifier off = mollifier(0.0, 0.0);
    EXPECT_EQ(off.m, 1.0);
    EXPECT_NEAR(mollifier(eps * (1 - 1e-9), eps).m, 1.0, 1e-12);
}

// --- point_plane_barrier -------------------------------------------------------------

// A face-vertex or edge-edge stencil whose point-plane / line-line squared
// distance is about d, in a random pose.
VecX random_stencil(Rng& rng, bool edge_edge, double d) {
    // The stencil is laid out around the plane z = 0 and then rotated and shifted as a whole,
    // which leaves its distance as it was up to rounding.
    const Eigen::Matrix3d R = Eigen::Quaterniond(rng.uniform(-1, 1), rng.uniform(-1, 1), rng.uniform(-1, 1),
                                                 rng.uniform(-1, 1))
                                  .normalized()
                                  .toRotationMatrix();
    const Vec3 shift = rng.vec();
    // d is a squared distance, so the gap is its root: d = 0.004 gives a height of about 0.063.
    const double h = std::sqrt(d);
    Vec3 pts[4];
    if (edge_edge) {
        // The first edge runs roughly along x at height 0 and the second roughly along y at height
        // h. Both stay in their own horizontal plane and cannot be parallel, so the line-line
        // distance is exactly h.
        pts[0] = {rng.uniform(-1, -0.3), rng.uniform(-0.2, 0.2), 0};
        pts[1] = {rng.uniform(0.3, 1), rng.uniform(-0.2, 0.2), 0};
        pts[2] = {rng.uniform(-0.2, 0.2), rng.uniform(-1, -0.3), h};
        pts[3] = {rng.uniform(-0.2, 0.2), rng.uniform(0.3, 1), h};
    } else {
        // Points 1 to 3 are the triangle and point 0 is the vertex above it. The point-plane
        // distance depends only on the height h, not on where the vertex lies over the triangle.
        pts[1] = {rng.uniform(-1, -0.5), rng.uniform(-0.5, 0), 0};
        pts[2] = {rng.uniform(0.5, 1), rng.uniform(-0.5, 0), 0};
        pts[3] = {rng.uniform(-0.3, 0.3), rng.uniform(0.5, 1), 0};
        pts[0] = {rng.uniform(-0.2, 0.2), rng.uniform(-0.1, 0.2), h};
    }
    VecX x(12);
    for (int j = 0; j < 4; ++j) x.segment<3>(3 * j) = R * pts[j] + shift;
    return x;
}

// One setting of the barrier energy scale * b(d - offset, dhat2), with d a squared distance. To be
// active it needs 0 < d - offset < dhat2; for instance d = 0.005 with offset 0.002 gives 0.003,
// inside a range of 0.01.
struct PlaneSystemCase {
    bool edge_edge;
    double scale;
    double dhat2;
    double offset;
    double d;
};

// (u, v, w) of a layout from the stacked points.
void difference_vectors(const VecX& x, bool edge_edge, Vec3& u, Vec3& v, Vec3& w) {
    if (edge_edge) {
        // u and v run along the two edges and w joins their first points.
        u = pt(x, 1) - pt(x, 0);
        v = pt(x, 3) - pt(x, 2);
        w = pt(x, 2) - pt(x, 0);
    } else {
        // All three vectors start at point 2: u and v span the triangle and w leads to the vertex.
        u = pt(x, 1) - pt(x, 2);
        v = pt(x, 3) - pt(x, 2);
        w = pt(x, 0) - pt(x, 2);
    }
}

// The scalar energy whose second differences serve as a reference that shares no derivative code
// with the eigenpairs.
double plane_energy(const VecX& x, const PlaneSystemCase& c) {
    const double d = c.edge_edge ? line_line_distance(pt(x, 0), pt(x, 1), pt(x, 2), pt(x, 3))
                                 : point_plane_distance(pt(x, 0), pt(x, 1), pt(x, 2), pt(x, 3));
    return c.scale * barrier(d - c.offset, c.dhat2);
}

// With positive_only false this gives the exact Hessian; with true it gives the part that is left
// after the pairs with values of zero or less are dropped.
MatX pairs_sum(const BarrierEigensystem& sys, bool positive_only) {
    Mat12 H;
    eigenpairs_to_matrix<12>(positive_only, sys, H);
    return H;
}

TEST(PointPlaneBarrier, AllFivePairsSumToTheExactHessian) {
    const PlaneSystemCase cases[] = {
        {false, 1.0, 0.01, 0.0, 0.004},   {true, 1.0, 0.01, 0.0, 0.004},     {false, 2.5, 0.01, 0.002, 0.005},
        {true, 2.5, 0.01, 0.002, 0.0035}, {false, 1e3, 1e-4, 1e-5, 3e-5},   {true, 0.7, 0.04, 0.0, 0.039},
    };
    Rng rng(21);
    for (const PlaneSystemCase& c : cases) {
        for (int trial = 0; trial < 4; ++trial) {
            const VecX x = random_stencil(rng, c.edge_edge, c.d);
            Vec3 u, v, w;
            difference_vectors(x, c.edge_edge, u, v, w);
            BarrierEigensystem all;
            // This overload takes two flags: the first asks for all five pairs, whatever their
            // sign, and the second picks the edge-edge layout.
            ASSERT_TRUE(point_plane_barrier(u, v, w, true, c.edge_edge, all, c.scale, c.dhat2, c.offset));
            ASSERT_EQ(all.count, 5);
            const MatX exact = pairs_sum(all, false);
            // The full Hessian scale (b'' g g^T + b' D) from the distance kernels.
            Vec12 g;
            Mat12 D;
            double d;
            if (c.edge_edge) {
                d = line_line_distance(pt(x, 0), pt(x, 1), pt(x, 2), pt(x, 3));
                line_line_distance_gradient(pt(x, 0), pt(x, 1), pt(x, 2), pt(x, 3), g);
                line_line_distance_hessian(pt(x, 0), pt(x, 1), pt(x, 2), pt(x, 3), D);
            } else {
                d = point_plane_distance(pt(x, 0), pt(x, 1), pt(x, 2), pt(x, 3));
                point_plane_distance_gradient(pt(x, 0), pt(x, 1), pt(x, 2), pt(x, 3), g);
                point_plane_distance_hessian(pt(x, 0), pt(x, 1), pt(x, 2), pt(x, 3), D);
            }
            // The offset shifts only the barrier's argument. It is constant, so g and D of the
            // plain distance can be used unchanged.
            const BarrierValues bv = barrier_values(d - c.offset, c.dhat2);
            const MatX full = c.scale * (bv.d2 * g * g.transpose() + bv.d1 * D);
            EXPECT_LT((exact - full).cwiseAbs().maxCoeff(), 1e-9 * full.cwiseAbs().maxCoeff())
                << "edge_edge " << c.edge_edge << " trial " << trial;
            // Second differences of the energy itself.
            const MatX fd = fd_hessian([&](const VecX& y) { return plane_energy(y, c); }, x, 1e-5 * std::sqrt(c.d));
            // The step follows the gap, as the barrier changes on that scale. The tolerance is far
            // looser than the 1e-9 above because second differences lose many digits.
            EXPECT_LT((exact - fd).cwiseAbs().maxCoeff(), 2e-4 * fd.cwiseAbs().maxCoeff())
                << "edge_edge " << c.edge_edge << " trial " << trial;
        }
    }
}

TEST(PointPlaneBarrier, ReturnedPairsAreTheHessianWithoutItsNegativeModes) {
    Rng rng(4);
    for (bool edge_edge : {false, true}) {
        for (int trial = 0; trial < 6; ++trial) {
            // With offset 0.001 the barrier argument lies between 0.0005 and 0.0095, so each trial
            // is inside the active range of 0.01.
            const PlaneSystemCase c{edge_edge, 3.0, 0.01, 0.001, rng.uniform(0.0015, 0.0105)};
            const VecX x = random_stencil(rng, edge_edge, c.d);
            Vec3 u, v, w;
            difference_vectors(x, edge_edge, u, v, w);
            BarrierEigensystem sys, all;
            // The overload that takes a layout constant returns only the positive pairs, while the
            // one with two flags below returns all five for comparison.
            ASSERT_TRUE(point_plane_barrier(u, v, w, edge_edge ? kEdgeEdgeLayout : kFaceVertexLayout, sys, c.scale,
                                            c.dhat2, c.offset));
            ASSERT_TRUE(point_plane_barrier(u, v, w, true, edge_edge, all, c.scale, c.dhat2, c.offset));
            ASSERT_EQ(sys.count, 3);
            EXPECT_GT(sys.eigenvalues[0], 0.0);
            EXPECT_GT(sys.eigenvalues[1], 0.0);
            EXPECT_GT(sys.eigenvalues[2], 0.0);
            const MatX exact = pairs_sum(all, false);
            const MatX positive = pairs_sum(sys, true);
            const double scale = exact.cwiseAbs().maxCoeff();
            // Two negative local modes; the rest of the 12 are positive (3) or zero.
            EXPECT_EQ(negative_eigenvalues(exact, 1e-9 * scale), 2);
            // Tolerances scale with the largest Hessian entry, because the zero modes come out as
            // rounding noise of that relative size.
            EXPECT_GE(min_eigenvalue(positive), -1e-10 * scale);
            // positive - exact is the sum of the dropped negative modes, negated.
            EXPECT_GE(min_eigenvalue(positive - exact), -1e-10 * scale);
        }
    }
}

TEST(PointPlaneBarrier, NormalPairOnlyWhenItsValueIsPositive) {
    // A negative offset makes the distance smaller than the barrier argument,
    // so the normal curvature 4 d b'' + 2 b' turns negative.
    Rng rng(8);
    const VecX x = random_stencil(rng, false, 1e-4);
    Vec3 u, v, w;
    difference_vectors(x, false, u, v, w);
    const double d = point_plane_distance(pt(x, 0), pt(x, 1), pt(x, 2), pt(x, 3));
    BarrierEigensystem sys, all;
    // The offset of -9 d makes the barrier argument d + 9 d = 10 d, about 0.001, which is still
    // below dhat2 = 0.01. The call therefore succeeds and merely leaves out the normal pair.
    ASSERT_TRUE(point_plane_barrier(u, v, w, kFaceVertexLayout, sys, 1.0, 0.01, -9.0 * d));
    ASSERT_TRUE(point_plane_barrier(u, v, w, true, false, all, 1.0, 0.01, -9.0 * d));
    EXPECT_EQ(sys.count, 2);
    EXPECT_GT(sys.eigenvalues[0], 0.0);
    EXPECT_GT(sys.eigenvalues[1], 0.0);
    // The pair at index 2 of the full list is the one that changes sign here.
    EXPECT_LE(all.eigenvalues[2], 0.0);
    // These are the usual two negative modes plus the normal one.
    EXPECT_EQ(negative_eigenvalues(pairs_sum(all, false), 1e-9 * pairs_sum(all, false).cwiseAbs().maxCoeff()), 3);
}

TEST(PointPlaneBarrier, RefusesNearlyDegeneratePlanes) {
    BarrierEigensystem sys;
    // A stale count is set before each call to show that the kernel resets it, both when it
    // succeeds and when it refuses.
    sys.count = 4;
    // The cross product of u and v is (0, 0, 1): a small tilt between nearly perpendicular vectors
    // is harmless.
    EXPECT_TRUE(point_plane_barrier({1, 0, 0}, {1e-5, 1, 0}, {0, 0, 0.05}, kFaceVertexLayout, sys, 1.0, 0.01, 0.0));
    EXPECT_EQ(sys.count, 3);
    sys.count = 4;
    // Here u and v are almost parallel, with a cross product of length 1e-5, so the plane's normal
    // is poorly defined. The kernel returns false and leaves no pairs.
    EXPECT_FALSE(point_plane_barrier({1, 0, 0}, {1, 1e-5, 0}, {0, 0, 0.05}, kFaceVertexLayout, sys, 1.0, 0.01, 0.0));
    EXPECT_EQ(sys.count, 0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Comparisons with NaN are false, so a degeneracy test written the wrong way round would let
    // this input through.
    EXPECT_FALSE(point_plane_barrier({nan, 0, 0}, {0, 1, 0}, {0, 0, 0.05}, kEdgeEdgeLayout, sys, 1.0, 0.01, 0.0));
    EXPECT_EQ(sys.count, 0);
}

TEST(PointPlaneBarrier, NoPairsOutsideTheActiveRange) {
    BarrierEigensystem sys;
    const Vec3 u(1, 0, 0), v(0, 1, 0);
    // d = 0.25: s = dhat2 exactly, s = 0, s < 0, and d = 0.
    const Vec3 w(0.3, 0.2, 0.5);
    sys.count = 2;
    // True with a count of zero means a valid plane without an active barrier. A caller must
    // therefore look at the count as well as the return value.
    EXPECT_TRUE(point_plane_barrier(u, v, w, kFaceVertexLayout, sys, 1.0, 0.25, 0.0));
    EXPECT_EQ(sys.count, 0);
    sys.count = 2;
    EXPECT_TRUE(point_plane_barrier(u, v, w, kEdgeEdgeLayout, sys, 1.0, 1.0, 0.25));
    EXPECT_EQ(sys.count, 0);
    sys.count = 2;
    // Here s = 0.25 - 0.5 = -0.25, and even the call that asks for all pairs returns none.
    EXPECT_TRUE(point_plane_barrier(u, v, w, true, true, sys, 1.0, 1.0, 0.5));
    EXPECT_EQ(sys.count, 0);
    sys.count = 2;
    EXPECT_TRUE(point_plane_barrier(u, v, Vec3(0.3, 0.2, 0.0), true, false, sys, 1.0, 0.02, 0.0));
    EXPECT_EQ(sys.count, 0);
    // Just inside: pairs again.
    EXPECT_TRUE(point_plane_barrier(u, v, w, kFaceVertexLayout, sys, 1.0, 0.25 + 1e-9, 0.0));
    EXPECT_EQ(sys.count, 3);
}

// --- edge_edge_distance_hessian --------------------------------------------------------

struct EdgeEdgeHessianCase {
    std::uint32_t region;
    bool mollified;
};

TEST(EdgeEdgeDistanceHessian, ExactHessianOfMollifiedBarrierInEveryRegion) {
    Rng rng(31);
    // Regions 0 to 8 select which points, edges or lines the distance is measured between. The
    // region is imposed on random points and need not be the closest one, so the energy below must
    // use the same R as the kernel.
    for (std::uint32_t region = 0; region <= 8; ++region) {
        for (bool mollified : {false, true}) {
            VecX x(12);
            for (int i = 0; i < 12; ++i) x[i] = rng.uniform(-1, 1);
            const auto R = static_cast<EdgeEdgeRegion>(region);
            const double d = edge_edge_distance(pt(x, 0), pt(x, 1), pt(x, 2), pt(x, 3), R);
            const double cross = edge_edge_cross_norm2(pt(x, 0), pt(x, 1), pt(x, 2), pt(x, 3));
            // The barrier argument is 0.7 d in a range of 1.5 d, so it is active for whatever
            // distance the random points give.
            const double offset = 0.3 * d, dhat2 = 1.5 * d;
            // With a threshold of twice the current value the mollifier is halfway along its
            // slope, so its derivatives contribute. Zero turns it off.
            const double eps = mollified ? 2.0 * cross : 0.0;
            // The three factors enter only as a product, here 1.82. As none of them is 1, a factor
            // left out would show.
            const double f1 = 2.0, f2 = 0.7, f3 = 1.3;
            auto energy = [&](const VecX& y) {
                const double dd = edge_edge_distance(pt(y, 0), pt(y, 1), pt(y, 2), pt(y, 3), R);
                const double c = edge_edge_cross_norm2(pt(y, 0), pt(y, 1), pt(y, 2), pt(y, 3));
                return f1 * f2 * f3 * mollifier(c, eps).m * barrier(dd - offset, dhat2);
            };
            Mat12 H;
            // The kernel has to overwrite H, not add to it: the starting values are NaN and would
            // spread through a sum.
            H.setConstant(std::numeric_limits<double>::quiet_NaN());
            edge_edge_distance_hessian(x.data(), R, H, f1, f2, dhat2, f3, eps, offset);
            const MatX fd = fd_hessian(energy, x, 1e-5);
            EXPECT_LT((H - fd).cwiseAbs().maxCoeff(), 2e-5 * fd.cwiseAbs().maxCoeff())
                << "region " << region << " mollified " << mollified;
        }
    }
}

TEST(EdgeEdgeDistanceHessian, FlatMollifierGivesTheUnmollifiedMatrix) {
    Rng rng(2);
    VecX x(12);
    for (int i = 0; i < 12; ++i) x[i] = rng.uniform(-1, 1);
    const double d = line_line_distance(pt(x, 0), pt(x, 1), pt(x, 2), pt(x, 3));
    const double cross = edge_edge_cross_norm2(pt(x, 0), pt(x, 1), pt(x, 2), pt(x, 3));
    Mat12 off, flat;
    edge_edge_distance_hessian(x.data(), EdgeEdgeRegion::edge_edge, off, 1.0, 2.0, 2.0 * d, 3.0, 0.0, 0.1 * d);
    // The threshold equals the current cross value, so the mollifier is on but already flat. The
    // result must then equal the unmollified matrix bit for bit.
    edge_edge_distance_hessian(x.data(), EdgeEdgeRegion::edge_edge, flat, 1.0, 2.0, 2.0 * d, 3.0, cross, 0.1 * d);
    EXPECT_TRUE(off == flat);
    Mat12 named;
    // Region 8 passed as a plain number must give the same matrix as EdgeEdgeRegion::edge_edge.
    // Note that the output comes last here, not third.
    edge_edge_barrier_hessian(x.data(), 8, 1.0, 2.0, 2.0 * d, 3.0, cross, 0.1 * d, named);
    EXPECT_TRUE(named == flat);
}

TEST(EdgeEdgeDistanceHessian, ZeroOutsideTheActiveRange) {
    Rng rng(6);
    VecX x(12);
    for (int i = 0; i < 12; ++i) x[i] = rng.uniform(-1, 1);
    // The distance is taken for the same region as the Hessian below, so multiples of d land
    // exactly on the limits: dhat2 = d with no offset gives s = dhat2, and an offset of d gives s
    // = 0.
    const double d = edge_edge_distance(pt(x, 0), pt(x, 1), pt(x, 2), pt(x, 3), EdgeEdgeRegion::a1_edge_b);
    const double cross = edge_edge_cross_norm2(pt(x, 0), pt(x, 1), pt(x, 2), pt(x, 3));
    struct Range {
        double dhat2, offset, eps;
    };
    // s = dhat2; s > dhat2; s = 0 and s < 0, mollifier off and on.
    const Range ranges[] = {{d, 0.0, 0.0}, {0.5 * d, 0.0, 0.0}, {2 * d, d, 0.0},
                            {2 * d, 2 * d, 0.0}, {d, 0.0, 2 * cross}, {2 * d, 1.5 * d, 2 * cross}};
    for (const Range& r : ranges) {
        Mat12 H;
        H.setConstant(1.0);
        // With the mollifier on, the product rule brings in the barrier's value as well, which is
        // infinite for s <= 0. The kernel must return zeros there instead of infinities or NaN.
        edge_edge_distance_hessian(x.data(), EdgeEdgeRegion::a1_edge_b, H, 1.0, 1.0, r.dhat2, 1.0, r.eps, r.offset);
        EXPECT_TRUE(H.isZero(0.0));
    }
}

TEST(EdgeEdgeDistanceHessian, PointPointRegionsCoupleOnlyTheirTwoPoints) {
    Rng rng(12);
    for (std::uint32_t region = 0; region <= 3; ++region) {
        VecX x(12);
        for (int i = 0; i < 12; ++i) x[i] = rng.uniform(-1, 1);
        const auto R = static_cast<EdgeEdgeRegion>(region);
        const double d = edge_edge_distance(pt(x, 0), pt(x, 1), pt(x, 2), pt(x, 3), R);
        Mat12 H;
        // An argument of d in a range of 2 d keeps the barrier active, so the involved blocks are
        // not zero.
        edge_edge_distance_hessian(x.data(), R, H, 1.0, 1.0, 2.0 * d, 1.0, 0.0, 0.0);
        // For regions 0 to 3 the number is two bits: bit 1 picks the point of the first edge and
        // bit 0 that of the second. Region 2, for example, couples points 1 and 2.
        const int pa = (region & 2u) ? 1 : 0, pb = (region & 1u) ? 3 : 2;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) {
                // Only the 4 blocks of these two points out of 16 may be filled, and the others
                // must be exactly zero, not just small.
                const bool involved = (i == pa || i == pb) && (j == pa || j == pb);
                EXPECT_EQ((H.block<3, 3>(3 * i, 3 * j).isZero(0.0)), !involved) << region << " " << i << " " << j;
            }
    }
}

}  // namespace
}  // namespace quoril::contact
