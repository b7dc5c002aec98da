/*
 * Checks the friction kernels of five contact kinds against finite differences, closed-form values
 * and an independent eigenvalue clamp. make_stencil draws a random friction record and places the
 * nodes so that the tangential slip is a chosen multiple of the threshold eps. Stencil then
 * evaluates energy, gradient and Hessian for that record, at the stored positions or, for energy
 * and gradient, at a trial set of node coordinates. Most tests pick slips on one side of the
 * threshold, because the energy is smooth below it and linear above it.
 */
#include "contact/friction_kernels.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "contact/kernel_test_util.hpp"

namespace quoril::contact {
namespace {

using test::fd_gradient;
using test::fd_jacobian;
using test::jacobi_clamp;
using test::MatX;
using test::min_eigenvalue;
using test::Rng;
using test::VecX;

// A friction stencil of some kind in a position array of 8 points, its
// nodes at scattered rows; positions = lagged positions moved so that the
// tangential slip |T^T u| is `slip`, plus some motion along the normal.
template <class Kind>
struct Stencil : test::ScatteredPoints<Kind::points> {
    using Base = test::ScatteredPoints<Kind::points>;
    using Base::local;
    using Base::positions;
    using Base::row;
    using Base::with;
    // Holds everything the kernel treats as constant: the weights, the tangent basis t0 and t1,
    // and the lagged positions x0 from which slip is measured.
    typename Kind::Params rec;

    double energy(const VecX& x) const { return Kind::energy(with(x).data(), row.data(), rec); }
    double energy() const { return Kind::energy(positions.data(), row.data(), rec); }
    VecX gradient(const VecX& x) const {
        typename Kind::Gradient g;
        // A false return means that the stencil contributes nothing, and g is then not relied on.
        // Setting it to zero lets callers compare gradients without a special case.
        if (!Kind::gradient(with(x).data(), row.data(), rec, g)) g.setZero();
        return g;
    }
    VecX gradient() const { return gradient(local()); }
    MatX hessian(bool project) const {
        typename Kind::Hessian H;
        Kind::hessian(positions.data(), row.data(), rec, project, H);
        return H;
    }
};

template <class Kind>
Stencil<Kind> make_stencil(Rng& rng, double slip_over_eps, Vec3 direction = Vec3::Zero()) {
    Stencil<Kind> s;
    // Rows out of order and with gaps, so a kernel that read nodes 0, 1, 2, 3 in place of its row
    // indices would pick up wrong points.
    const std::int32_t rows[4] = {6, 1, 4, 3};
    typename Kind::Params& r = s.rec;
    r.w = rng.uniform(0.5, 2.0);
    r.mu = rng.uniform(0.1, 0.8);
    r.lambda = rng.uniform(0.5, 3.0);
    r.eps = 1e-3;
    const Vec3 n = rng.vec().normalized();
    // n is a unit vector, so t0 and t1 come out as unit vectors orthogonal to each other and to n.
    // The slip in this basis therefore has the same length as in space.
    r.t0 = n.cross(rng.vec()).normalized();
    r.t1 = n.cross(r.t0);
    // Decided at compile time, so kinds with no coordinates never touch coord.
    if constexpr (Kind::Params::coordinates > 0)
        for (int k = 0; k < Kind::Params::coordinates; ++k) r.coord[k] = rng.uniform(0.1, 0.9);
    s.positions.assign(3 * 8, 0.0);
    for (int j = 0; j < Kind::points; ++j) {
        s.row.push_back(rows[j]);
        r.x0[j] = rng.vec();
    }
    // Moving only node 0 (coefficient c0 != 0) by delta gives u = c0 delta.
    const double c0 = Kind::coefficients(r)[0];
    // A zero direction selects a default one radian from t0 in the tangent plane. It has unit
    // length, so the slip is exactly slip_over_eps times eps; a caller's own direction must be a
    // unit tangent too.
    if (direction.isZero()) direction = std::cos(1.0) * r.t0 + std::sin(1.0) * r.t1;
    // Dividing by c0 cancels the node's coefficient. For a ratio of 0.5 the tangential slip is 0.5
    // * 1e-3 = 5e-4 whatever c0 is, while the part along n must not affect friction at all.
    const Vec3 delta = (slip_over_eps * r.eps / c0) * direction + 0.3 * r.eps * n;
    for (int j = 0; j < Kind::points; ++j) {
        const Vec3 x = r.x0[j] + (j == 0 ? delta : Vec3::Zero());
        for (int c = 0; c < 3; ++c) s.positions[3 * rows[j] + c] = x[c];
    }
    return s;
}

template <class Kind>
void expect_derivatives(Rng& rng, const char* what) {
    // Two slips lie below the threshold and one above. None is near 1, where a difference step
    // could straddle the two branches.
    for (double slip : {0.3, 0.8, 2.5}) {
        const Stencil<Kind> s = make_stencil<Kind>(rng, slip);
        const VecX x = s.local();
        // Small even against the shortest slip tested, 0.3 * 1e-3 = 3e-4.
        const double h = 1e-9;
        const VecX g = s.gradient();
        const VecX fd = fd_gradient([&](const VecX& y) { return s.energy(y); }, x, h);
        EXPECT_LT((g - fd).cwiseAbs().maxCoeff(), 1e-6 * fd.cwiseAbs().maxCoeff()) << what << " slip " << slip;
        const MatX H = s.hessian(false);
        // Differences the analytic gradient, which was checked just above, and takes the Hessian
        // without projection, since a clamped matrix need not be the derivative of anything.
        const MatX fdH = fd_jacobian([&](const VecX& y) { return s.gradient(y); }, x, h);
        EXPECT_LT((H - fdH).cwiseAbs().maxCoeff(), 1e-5 * fdH.cwiseAbs().maxCoeff()) << what << " slip " << slip;
    }
}

TEST(FrictionKernels, GradientsAndHessiansMatchCentralDifferences) {
    Rng rng(41);
    expect_derivatives<VertexVertexFriction>(rng, "vv");
    expect_derivatives<EdgeVertexFriction>(rng, "ev");
    expect_derivatives<EdgeEdgeFriction>(rng, "ee");
    expect_derivatives<FaceVertexFriction>(rng, "fv");
    expect_derivatives<PlaneVertexFriction>(rng, "pv");
}

template <class Kind>
void expect_static(Rng& rng) {
    // No motion, or motion along the normal only: static friction.
    for (bool normal_motion : {false, true}) {
        Stencil<Kind> s = make_stencil<Kind>(rng, 0.0);
        if (!normal_motion) {
            // Puts every node back exactly on its lagged position, which also removes the normal
            // offset that make_stencil adds.
            for (int j = 0; j < Kind::points; ++j)
                for (int c = 0; c < 3; ++c) s.positions[3 * s.row[j] + c] = s.rec.x0[j][c];
        }
        const double k = s.rec.w * s.rec.mu * s.rec.lambda;
        // The smoothed energy does not vanish at rest: it starts at k eps / 3. With k = 1 and eps
        // = 1e-3 that is 3.3e-4.
        EXPECT_NEAR(s.energy(), k * s.rec.eps / 3.0, 1e-15);
        EXPECT_TRUE(s.gradient().isZero(1e-12));
        Eigen::Matrix<double, 3, 2> T;
        T << s.rec.t0, s.rec.t1;
        // At rest the friction acts like a spring of stiffness 2k / eps in the tangent plane and
        // of none along the normal. Nodes a and b share it in the proportion c[a] c[b].
        const Eigen::Matrix3d B = (2.0 * k / s.rec.eps) * T * T.transpose();
        const auto c = Kind::coefficients(s.rec);
        const MatX H = s.hessian(true);
        for (int a = 0; a < Kind::points; ++a)
            for (int b = 0; b < Kind::points; ++b)
                EXPECT_LT((H.block<3, 3>(3 * a, 3 * b) - c[a] * c[b] * B).cwiseAbs().maxCoeff(), 1e-9 * B.norm());
    }
}

TEST(FrictionKernels, StaticStiffnessWithoutTangentialMotion) {
    Rng rng(5);
    expect_static<VertexVertexFriction>(rng);
    expect_static<EdgeVertexFriction>(rng);
    expect_static<EdgeEdgeFriction>(rng);
    expect_static<FaceVertexFriction>(rng);
    expect_static<PlaneVertexFriction>(rng);
}

TEST(FrictionKernels, KineticFrictionAboveTheThreshold) {
    Rng rng(6);
    const auto s = make_stencil<EdgeEdgeFriction>(rng, 4.0);
    const double k = s.rec.w * s.rec.mu * s.rec.lambda;
    // Above the threshold the energy is k times the slip, with no smoothing term left over.
    EXPECT_NEAR(s.energy(), k * 4.0 * s.rec.eps, 1e-12);
    // The force on a node is k |c_j| along the slip.
    const auto c = EdgeEdgeFriction::coefficients(s.rec);
    const VecX g = s.gradient();
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(g.segment<3>(3 * j).norm(), k * std::abs(c[j]), 1e-12);
}

TEST(FrictionKernels, ContinuousAtTheThreshold) {
    Rng rng(7);
    const Vec3 dir = Vec3::Zero();
    // Two copies of one generator state give both stencils identical random draws, so they differ
    // only in slip, by one part in 1e9.
    Rng a = rng, b = rng;
    const auto below = make_stencil<FaceVertexFriction>(a, 1.0 - 1e-9, dir);
    const auto at = make_stencil<FaceVertexFriction>(b, 1.0, dir);
    EXPECT_NEAR(below.energy(), at.energy(), 1e-8 * at.energy());
    EXPECT_LT((below.gradient() - at.gradient()).cwiseAbs().maxCoeff(), 1e-8 * at.gradient().norm());
    EXPECT_NEAR(friction_f0(1e-3, 1e-3), 1e-3, 0.0);
    EXPECT_NEAR(friction_f0(1e-3 * (1 - 1e-12), 1e-3), 1e-3, 1e-14);
    // The limit of f1 / y at zero slip, where dividing directly would be 0 / 0.
    EXPECT_EQ(friction_f1_over_y(0.0, 1e-3), 2.0 / 1e-3);
}

TEST(FrictionKernels, NoNormalForceOrCoefficientContributesNothing) {
    Rng rng(8);
    for (int which = 0; which < 2; ++which) {
        // Either factor alone makes k = w mu lambda zero. The results must then be exactly zero,
        // hence the comparisons without tolerance.
        auto s = make_stencil<EdgeVertexFriction>(rng, 0.5);
        (which == 0 ? s.rec.lambda : s.rec.mu) = 0.0;
        EXPECT_EQ(s.energy(), 0.0);
        EdgeVertexFriction::Gradient g;
        EXPECT_FALSE(EdgeVertexFriction::gradient(s.positions.data(), s.row.data(), s.rec, g));
        EXPECT_TRUE(s.hessian(true).isZero(0.0));
    }
}

TEST(FrictionKernels, ProjectionClampsOnlyTheSmoothBranch) {
    Rng rng(9);
    for (double slip : {0.0, 0.2, 0.7, 3.0}) {
        const auto s = make_stencil<FaceVertexFriction>(rng, slip);
        const MatX H = s.hessian(false);
        const MatX P = s.hessian(true);
        EXPECT_GE(min_eigenvalue(P), -1e-10 * P.cwiseAbs().maxCoeff()) << slip;
        // The Hessian is J^T (k M2) J: clamping M2 equals clamping the whole
        // matrix, whose nonzero eigenvalues are those of k M2 scaled by |c|^2.
        EXPECT_LT((P - jacobi_clamp(H)).cwiseAbs().maxCoeff(), 1e-9 * H.cwiseAbs().maxCoeff()) << slip;
        // At rest and above the threshold, projecting must leave the matrix as it was, to 1e-14.
        // Slips 0.2 and 0.7 are held only to the looser comparison above.
        if (slip == 0.0 || slip > 1.0) {
            EXPECT_TRUE(P.isApprox(H, 1e-14)) << slip;
        }
    }
}

TEST(FrictionKernels, BlockStructureOfVertexVertexAndPlaneVertex) {
    Rng rng(10);
    const auto vv = make_stencil<VertexVertexFriction>(rng, 0.4);
    const MatX H = vv.hessian(false);
    const MatX A = H.block<3, 3>(0, 0);
    // The two coefficients are equal and opposite, so their products give A on the diagonal and -A
    // off it.
    EXPECT_TRUE(MatX(H.block<3, 3>(3, 3)).isApprox(A, 1e-15));
    EXPECT_TRUE(MatX(H.block<3, 3>(0, 3)).isApprox(-A, 1e-15));
    EXPECT_TRUE(MatX(H.block<3, 3>(3, 0)).isApprox(-A, 1e-15));
    const auto pv = make_stencil<PlaneVertexFriction>(rng, 0.4);
    EXPECT_EQ(pv.hessian(false).rows(), 3);

    // The four-node product agrees with the blockwise form.
    const auto ee = make_stencil<EdgeEdgeFriction>(rng, 0.6);
    const Vec3 u = EdgeEdgeFriction::displacement(ee.positions.data(), ee.row.data(), ee.rec);
    const Eigen::Matrix2d M2 =
        friction_tangent_hessian(Eigen::Vector2d(ee.rec.t0.dot(u), ee.rec.t1.dot(u)), ee.rec.eps, false);
    const double k = ee.rec.w * ee.rec.mu * ee.rec.lambda;
    // Lifts the 2x2 tangent Hessian to a 3x3 block in space. Every node block of the edge-edge
    // Hessian must then be this one matrix scaled by c[a] c[b].
    const Eigen::Matrix3d B = friction_hessian_pv(ee.rec.t0, ee.rec.t1, M2, k);
    const auto c = EdgeEdgeFriction::coefficients(ee.rec);
    const MatX H4 = ee.hessian(false);
    for (int a = 0; a < 4; ++a)
        for (int b = 0; b < 4; ++b)
            EXPECT_LT((H4.block<3, 3>(3 * a, 3 * b) - c[a] * c[b] * B).cwiseAbs().maxCoeff(), 1e-12 * B.norm());
}

TEST(FrictionKernels, CoulombWithoutSmoothingStaysFiniteAtRest) {
    Rng rng(11);
    auto s = make_stencil<VertexVertexFriction>(rng, 0.0);
    // Must come after make_stencil, which scales the nodes' motion by eps. With eps at zero the
    // rest stiffness 2k / eps has no finite value, so this state needs its own answer, which is
    // zero.
    s.rec.eps = 0.0;
    for (int j = 0; j < 2; ++j)
        for (int c = 0; c < 3; ++c) s.positions[3 * s.row[j] + c] = s.rec.x0[j][c];
    EXPECT_EQ(s.energy(), 0.0);
    EXPECT_TRUE(s.gradient().isZero(0.0));
    EXPECT_TRUE(s.hessian(false).isZero(0.0));
}

TEST(FrictionKernels, RangeSumOfEdgeEdgeEnergies) {
    Rng rng(12);
    std::vector<Stencil<EdgeEdgeFriction>> st;
    for (int i = 0; i < 3; ++i) st.push_back(make_stencil<EdgeEdgeFriction>(rng, 0.5 + i));
    // Same positions for all: reuse the first array, rows and records side by side.
    std::vector<std::int32_t> rows = {6, 1, 4, 3, 6, 1, 4, 3, 6, 1, 4, 3};
    std::vector<FrictionRecordEE> recs = {st[0].rec, st[0].rec, st[0].rec};
    // Energy is linear in mu, so the three records add up to (1 + 2 + 1) e0, on top of the
    // starting value 1.0 passed last.
    recs[1].mu *= 2.0;
    const double e0 = st[0].energy();
    EXPECT_NEAR(sum_friction_energy_ee(st[0].positions.data(), rows.data(), recs.data(), 0, 3, 1.0), 1.0 + 4.0 * e0,
                1e-14);
    // An empty range returns the starting value untouched.
    EXPECT_EQ(sum_friction_energy_ee(st[0].positions.data(), rows.data(), recs.data(), 1, 1, 0.5), 0.5);
}

}  // namespace
}  // namespace quoril::contact
