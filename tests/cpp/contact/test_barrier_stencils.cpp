/*
 * Checks the barrier stencils' energy, gradient and Hessian on small point sets, by finite
 * differences, by hand-worked numbers and at the edges of the active range. The *_case builders
 * draw random points, let in_range derive parameters that make the barrier active at their
 * distance, and hand both to place, which scatters the points through a larger position array. The
 * expect_* helpers then query the resulting Placed object as a function of its local coordinates.
 * Tests of boundaries, penetration and degenerate shapes write their points by hand instead.
 */
#include "contact/barrier_stencils.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "contact/barrier_function.hpp"
#include "contact/barrier_hessian_kernels.hpp"
#include "contact/kernel_test_util.hpp"

namespace quoril::contact {
namespace {

using test::fd_gradient;
using test::fd_jacobian;
using test::jacobi_clamp;
using test::MatX;
using test::min_eigenvalue;
using test::rel_error;
using test::Rng;
using test::VecX;

constexpr double kInf = std::numeric_limits<double>::infinity();

// A stencil of some kind placed in a larger position array, its points at
// scattered rows so that indexing mistakes show.
template <class Kind>
struct Placed : test::ScatteredPoints<Kind::points> {
    using Base = test::ScatteredPoints<Kind::points>;
    using Base::positions;
    using Base::row;
    using Base::with;
    typename Kind::Params params;

    double energy_at(const VecX& x) const {
        const std::vector<double> P = with(x);
        return Kind::energy(P.data(), row.data(), params);
    }
    VecX gradient_at(const VecX& x) const {
        const std::vector<double> P = with(x);
        typename Kind::Gradient g;
        // A false return means the stencil contributes nothing and g may be left unwritten, so
        // zero stands in for it; the difference quotient in expect_derivatives needs a defined
        // value.
        if (!Kind::gradient(P.data(), row.data(), params, g)) g.setZero();
        return g;
    }
    MatX hessian(bool project) const {
        typename Kind::Hessian H;
        // NaN in every entry first: an entry the kernel leaves unwritten then fails the exact
        // comparisons, and an inactive stencil has to write its zeros to pass isZero(0.0).
        H.setConstant(std::numeric_limits<double>::quiet_NaN());
        Kind::hessian(positions.data(), row.data(), params, project, H);
        return H;
    }
};

// Takes at most four points, the length of the row table, and puts point j at row rows[j] of an
// eight-row array. The rows are distinct and out of order, and the unused ones stay zero, so a
// kernel that read by point number instead of by row would pick up wrong coordinates.
template <class Kind>
Placed<Kind> place(const std::vector<Vec3>& pts, const typename Kind::Params& params) {
    const std::int32_t rows[4] = {5, 2, 7, 0};
    Placed<Kind> s;
    s.positions.assign(3 * 8, 0.0);
    for (std::size_t j = 0; j < pts.size(); ++j) {
        s.row.push_back(rows[j]);
        for (int c = 0; c < 3; ++c) s.positions[3 * rows[j] + c] = pts[j][c];
    }
    s.params = params;
    return s;
}

// Record fields chosen so that x = d^2 - offset_sq = 0.8 d^2 sits inside
// (0, activation = 1.25 x).
template <class Params>
Params in_range(double d2, double weight = 0.8, double kappa = 3.0) {
    // d2 must be positive: at zero the activation is zero too and scale becomes 0 / 0. For d2 = 1,
    // offset_sq is 0.2, x is 0.8, activation is 1.25 * 0.8 = 1, and dhat and scale are both 1.
    Params p;
    p.weight = weight;
    p.kappa = kappa;
    p.offset_sq = 0.2 * d2;
    p.activation = 1.25 * (d2 - p.offset_sq);
    const double dhat = std::sqrt(p.activation);
    p.scale = dhat / (p.activation * p.activation);
    return p;
}

std::vector<Vec3> random_points(Rng& rng, int n) {
    std::vector<Vec3> pts;
    for (int i = 0; i < n; ++i) pts.push_back(rng.vec());
    return pts;
}

Placed<VertexVertexBarrier> vv_case(Rng& rng) {
    const auto pts = random_points(rng, 2);
    return place<VertexVertexBarrier>(pts, in_range<BarrierParams>((pts[0] - pts[1]).squaredNorm()));
}
Placed<EdgeVertexBarrier> ev_case(Rng& rng) {
    const auto pts = random_points(rng, 3);
    return place<EdgeVertexBarrier>(pts, in_range<BarrierParams>(point_line_distance(pts[0], pts[1], pts[2])));
}
Placed<FaceVertexBarrier> fv_case(Rng& rng) {
    const auto pts = random_points(rng, 4);
    return place<FaceVertexBarrier>(pts,
                                    in_range<BarrierParams>(point_plane_distance(pts[0], pts[1], pts[2], pts[3])));
}
Placed<EdgeEdgeBarrier> ee_case(Rng& rng, std::int32_t ee_case, bool mollified) {
    const auto pts = random_points(rng, 4);
    // The region is imposed, not found from the points: distance and record use the same ee_case,
    // so the pair is in range even where another region would be the nearest one.
    auto p = in_range<EdgeEdgeBarrierParams>(
        edge_edge_distance(pts[0], pts[1], pts[2], pts[3], static_cast<EdgeEdgeRegion>(ee_case)));
    p.ee_case = ee_case;
    const double c = edge_edge_cross_norm2(pts[0], pts[1], pts[2], pts[3]);
    // The threshold is put above the edges' squared cross product, c / eps_x = 2/3, so the
    // mollifier is at work; zero switches it off.
    p.eps_x = mollified ? 1.5 * c : 0.0;
    return place<EdgeEdgeBarrier>(pts, p);
}
Placed<PlaneVertexBarrier> pv_case(Rng& rng) {
    const auto pts = random_points(rng, 1);
    PlaneBarrierParams p;
    p.origin = rng.vec();
    p.normal = rng.vec() * 3.0;
    const double s = (pts[0] - p.origin).dot(p.normal);
    const double d2 = s * s / p.normal.squaredNorm();
    const BarrierParams b = in_range<BarrierParams>(d2, 1.0, 2.0);
    copy_barrier_fields(b, p);  // weight 1, as a plane record's always is
    return place<PlaneVertexBarrier>(pts, p);
}

// Compares the analytic gradient with central differences of the energy, and then the unprojected
// Hessian with differences of that gradient. The second comparison leans on the first, so when
// both fail, look at the gradient.
template <class Kind>
void expect_derivatives(const Placed<Kind>& s, const char* what) {
    const VecX x = s.local();
    const double e = s.energy_at(x);
    // Guards against an empty test: outside the activation range energy and derivatives are zero
    // and would agree, and a penetrating pair is infinite.
    ASSERT_TRUE(std::isfinite(e) && e > 0.0) << what;
    const VecX g = s.gradient_at(x);
    const VecX fd = fd_gradient([&](const VecX& y) { return s.energy_at(y); }, x, 1e-7);
    EXPECT_LT((g - fd).cwiseAbs().maxCoeff(), 1e-6 * fd.cwiseAbs().maxCoeff()) << what;
    const MatX H = s.hessian(false);
    const MatX fdH = fd_jacobian([&](const VecX& y) { return s.gradient_at(y); }, x, 1e-7);
    EXPECT_LT((H - fdH).cwiseAbs().maxCoeff(), 1e-6 * fdH.cwiseAbs().maxCoeff()) << what;
    EXPECT_TRUE(H == H.transpose()) << what;
}

TEST(BarrierStencils, GradientsAndHessiansMatchCentralDifferences) {
    Rng rng(17);
    for (int trial = 0; trial < 4; ++trial) {
        expect_derivatives(vv_case(rng), "vv");
        expect_derivatives(ev_case(rng), "ev");
        expect_derivatives(fv_case(rng), "fv");
        for (std::int32_t c = 0; c <= 9; ++c) {
            expect_derivatives(ee_case(rng, c, false), "ee");
            expect_derivatives(ee_case(rng, c, true), "ee mollified");
        }
    }
}

TEST(BarrierStencils, PlaneVertexGradientAndHessian) {
    Rng rng(18);
    for (int trial = 0; trial < 6; ++trial) {
        // The plane-vertex Hessian is the exact one while its curvature is positive.
        expect_derivatives(pv_case(rng), "pv");
    }
}

TEST(BarrierStencils, WorkedVertexVertexValue) {
    // r = 0, dhat = 0.01, kappa = 1e5, w = 1, d = 0.005.
    const BarrierParams p = make_barrier_params(1.0, 1e5, 0.01, 0.0);
    EXPECT_DOUBLE_EQ(p.activation, 1e-4);
    EXPECT_NEAR(p.scale, 1e6, 1e-6);
    EXPECT_EQ(p.offset_sq, 0.0);
    const auto s = place<VertexVertexBarrier>({Vec3(0.1, 0.2, 0.3), Vec3(0.1, 0.205, 0.3)}, p);
    // x = 0.005^2 = 2.5e-5, a quarter of the activation. The weight factor is 1 * 1e5 * 1e6 =
    // 1e11, and 1e11 * (7.5e-5)^2 * ln 4 = 779.79.
    EXPECT_NEAR(VertexVertexBarrier::energy(s.positions.data(), s.row.data(), p), 779.79, 0.01);
    const double W = barrier_weight(p.weight, p.kappa, p.scale);
    EXPECT_NEAR(W * barrier_first_derivative(2.5e-5, 1e-4), -4.3294e7, 1e3);
    VertexVertexBarrier::Gradient g;
    ASSERT_TRUE(VertexVertexBarrier::gradient(s.positions.data(), s.row.data(), p, g));
    // Pushes apart: a moves to -y, b to +y, by 2 d |W b'|.
    EXPECT_NEAR(g[1], 2 * 0.005 * 4.3294e7, 1e2);
    EXPECT_NEAR(g[4], -g[1], 1e-6);

    const BarrierParams off = make_barrier_params(1.0, 1.0, 0.1, 0.02);
    // The activation is the value of d^2 - r^2 at d = r + dhat: with r = 0.02 and dhat = 0.1,
    // 0.12^2 - 0.02^2 = 0.014.
    EXPECT_NEAR(off.activation, (0.04 + 0.1) * 0.1, 1e-16);
    EXPECT_NEAR(off.offset_sq, 4e-4, 1e-18);
}

TEST(BarrierStencils, ActivationBoundaryAndPenetration) {
    BarrierParams p = make_barrier_params(1.0, 1.0, 0.5, 0.0);  // activation 0.25
    // Captures p by reference, so placements made after offset_sq changes below carry the new
    // value, while the earlier ones keep their copies.
    auto at = [&](double dist) { return place<VertexVertexBarrier>({Vec3(0, 0, 0), Vec3(dist, 0, 0)}, p); };
    VertexVertexBarrier::Gradient g;
    const auto edge = at(0.5);  // x = xhat exactly
    EXPECT_EQ(VertexVertexBarrier::energy(edge.positions.data(), edge.row.data(), p), 0.0);
    EXPECT_FALSE(VertexVertexBarrier::gradient(edge.positions.data(), edge.row.data(), p, g));
    EXPECT_TRUE(edge.hessian(false).isZero(0.0));
    EXPECT_TRUE(edge.hessian(true).isZero(0.0));
    const auto inside = at(0.5 - 1e-6);
    EXPECT_GT(VertexVertexBarrier::energy(inside.positions.data(), inside.row.data(), p), 0.0);

    // Penetration: +infinity, and no gradient or Hessian contribution.
    const auto touching = at(0.0);
    EXPECT_EQ(VertexVertexBarrier::energy(touching.positions.data(), touching.row.data(), p), kInf);
    EXPECT_FALSE(VertexVertexBarrier::gradient(touching.positions.data(), touching.row.data(), p, g));
    p.offset_sq = 0.01;  // distance 0.05 < offset 0.1
    const auto within_offset = at(0.05);
    EXPECT_EQ(VertexVertexBarrier::energy(within_offset.positions.data(), within_offset.row.data(), p), kInf);
    EXPECT_TRUE(within_offset.hessian(false).isZero(0.0));
}

TEST(BarrierStencils, MollifiedEdgeEdge) {
    // Parallel edges at unit distance in a point-line case: m(0) = 0.
    EdgeEdgeBarrierParams p;
    p.weight = p.kappa = p.scale = 1.0;
    p.activation = 2.0;
    p.ee_case = static_cast<std::int32_t>(EdgeEdgeRegion::a0_edge_b);
    p.eps_x = 0.1;
    auto s = place<EdgeEdgeBarrier>({Vec3(0, 0, 0), Vec3(1, 0, 0), Vec3(0.2, 1, 0), Vec3(1.2, 1, 0)}, p);
    EXPECT_EQ(EdgeEdgeBarrier::energy(s.positions.data(), s.row.data(), p), 0.0);
    p.eps_x = 0.0;
    EXPECT_GT(EdgeEdgeBarrier::energy(s.positions.data(), s.row.data(), p), 0.0);

    // A penetrating mollified pair is infinite and contributes nothing else.
    p.eps_x = 0.1;
    p.offset_sq = 1.5;
    // The squared distance is 1, so x = 1 - 1.5 = -0.5. Infinity has to be returned before the
    // mollifier is applied: m is 0 here, and 0 times infinity is NaN.
    EXPECT_EQ(EdgeEdgeBarrier::energy(s.positions.data(), s.row.data(), p), kInf);
    EdgeEdgeBarrier::Gradient g;
    EXPECT_FALSE(EdgeEdgeBarrier::gradient(s.positions.data(), s.row.data(), p, g));
    s.params = p;
    EXPECT_TRUE(s.hessian(false).isZero(0.0));
    EXPECT_TRUE(s.hessian(true).isZero(0.0));
}

// The Hessian has the block form [A, -A; -A, A], which doubles the eigenvalues of A. Across the
// line joining the points, A acts as 2 W b', so two modes have the value 4 W b', negative because
// b' is. Moving both points together gives three zero modes, and the mode along the line is
// positive.
TEST(BarrierStencilHessians, VertexVertexUnprojectedHasTwoNegativeModes) {
    Rng rng(3);
    const auto s = vv_case(rng);
    const MatX H = s.hessian(false);
    for (int b = 0; b < 2; ++b)
        for (int c = 0; c < 2; ++c) {
            const double sign = (b == c) ? 1.0 : -1.0;
            EXPECT_TRUE(MatX(H.block<3, 3>(3 * b, 3 * c)) == MatX(sign * H.block<3, 3>(0, 0)));
        }
    VecX w;
    MatX V;
    test::jacobi_eigen(H, w, V);
    std::sort(w.data(), w.data() + w.size());
    const VecX x = s.local();
    const double x_shift = (x.head<3>() - x.tail<3>()).squaredNorm() - s.params.offset_sq;
    const double expected = 4.0 * barrier_weight(s.params.weight, s.params.kappa, s.params.scale) *
                            barrier_first_derivative(x_shift, s.params.activation);
    EXPECT_NEAR(w[0], expected, 1e-10 * std::abs(expected));
    EXPECT_NEAR(w[1], expected, 1e-10 * std::abs(expected));
    EXPECT_GT(w[5], 0.0);
}

// Checks that the projected Hessian is positive semi-definite and symmetric to within rounding,
// then relates it to the unprojected one. With exact_projection it must equal H with its negative
// eigenvalues clamped; without it, P - H need only be positive semi-definite.
template <class Kind>
void expect_projected(const Placed<Kind>& s, const char* what, bool exact_projection) {
    const MatX H = s.hessian(false);
    const MatX P = s.hessian(true);
    const double scale = H.cwiseAbs().maxCoeff();
    EXPECT_GE(min_eigenvalue(P), -1e-10 * scale) << what;
    EXPECT_TRUE(P.isApprox(P.transpose(), 1e-14)) << what;
    if (exact_projection) {
        EXPECT_LT((P - jacobi_clamp(H)).cwiseAbs().maxCoeff(), 1e-9 * scale) << what;
    } else {
        // Closed forms keep the positive local modes whole: P - H is the sum
        // of the dropped negative modes, negated.
        EXPECT_GE(min_eigenvalue(P - H), -1e-9 * scale) << what;
    }
}

TEST(BarrierStencilHessians, ProjectedHessiansArePositiveSemiDefinite) {
    Rng rng(23);
    for (int trial = 0; trial < 3; ++trial) {
        expect_projected(vv_case(rng), "vv", true);
        expect_projected(fv_case(rng), "fv", false);
        expect_projected(ee_case(rng, 8, false), "ee line-line", false);
        // Mollified line-line and every other case take the numeric projection.
        expect_projected(ee_case(rng, 8, true), "ee line-line mollified", true);
        for (std::int32_t c = 0; c < 8; ++c) {
            expect_projected(ee_case(rng, c, false), "ee", true);
            expect_projected(ee_case(rng, c, true), "ee mollified", true);
        }
        const auto ev = ev_case(rng);
        const MatX P = ev.hessian(true);
        EXPECT_GE(min_eigenvalue(P), -1e-10 * P.cwiseAbs().maxCoeff());
        EXPECT_LT((P - jacobi_clamp(ev.hessian(false))).norm(), 0.05 * P.norm());
    }
}

TEST(BarrierStencilHessians, SliverTriangleTakesTheNumericProjection) {
    // |a x b|^2 <= 1e-8 |a|^2 |b|^2: the closed form declines.
    const std::vector<Vec3> pts = {Vec3(0.3, 0.02, 0.01), Vec3(0, 0, 0), Vec3(1, 0, 0), Vec3(2, 1e-5, 0)};
    const auto s = place<FaceVertexBarrier>(pts, in_range<BarrierParams>(point_plane_distance(pts[0], pts[1], pts[2],
                                                                                                pts[3])));
    Vec3 a = pts[1] - pts[2], b = pts[3] - pts[2];
    // a = (-1, 0, 0) and b = (1, 1e-5, 0) give a ratio near 1e-10, well under the 1e-8 limit. The
    // assertion stops the test if edited points no longer reach the fallback.
    ASSERT_LE(a.cross(b).squaredNorm(), 1e-8 * a.squaredNorm() * b.squaredNorm());
    expect_projected(s, "sliver fv", true);
}

TEST(BarrierStencilHessians, ZeroEdgeLengthFallsBackToTheFullHessian) {
    BarrierParams p = make_barrier_params(1.0, 1.0, 0.5, 0.0);
    const auto s = place<EdgeVertexBarrier>({Vec3(0, 0.1, 0), Vec3(0, 0, 0), Vec3(0, 0, 0)}, p);
    // No closed form and a non-finite full Hessian: written as it comes.
    EXPECT_FALSE(s.hessian(true).allFinite());
}

TEST(BarrierStencilHessians, PlaneVertexBlockIsAClampedMultipleOfTheNormal) {
    Rng rng(29);
    for (int trial = 0; trial < 5; ++trial) {
        auto s = pv_case(rng);
        const MatX H = s.hessian(false);
        EXPECT_TRUE(H == s.hessian(true));
        const Vec3& u = s.params.normal;
        // H should be k u u^T, so one diagonal entry is enough to recover k; the comparison below
        // then tests the remaining entries.
        const double k = H(0, 0) / (u[0] * u[0]);
        EXPECT_GE(k, 0.0);
        EXPECT_LT((H - k * u * u.transpose()).cwiseAbs().maxCoeff(), 1e-12 * H.cwiseAbs().maxCoeff());
        // The normal's length does not matter.
        s.params.normal *= -2.5;
        EXPECT_LT((s.hessian(false) - H).cwiseAbs().maxCoeff(), 1e-12 * H.cwiseAbs().maxCoeff());
    }
    // Outside the range: an all-zero block.
    PlaneBarrierParams p;
    p.kappa = p.scale = 1.0;
    p.activation = 0.01;
    p.normal = Vec3(0, 0, 2);
    // d^2 = 0.25 is past the activation of 0.01; the vertex after it lies on the plane, where x =
    // 0 counts as penetration.
    auto far = place<PlaneVertexBarrier>({Vec3(0, 0, 0.5)}, p);
    EXPECT_TRUE(far.hessian(false).isZero(0.0));
    auto below = place<PlaneVertexBarrier>({Vec3(0, 0, 0.0)}, p);
    EXPECT_TRUE(below.hessian(false).isZero(0.0));
    EXPECT_EQ(PlaneVertexBarrier::energy(below.positions.data(), below.row.data(), p), kInf);
}

}  // namespace
}  // namespace quoril::contact
