// Plane-vertex barrier stencils and their lagged friction records.

#include <gtest/gtest.h>

#include <cmath>

#include <Eigen/Geometry>

#include "contact/barrier_function.hpp"
#include "contact/plane_vertex_stencils.hpp"
#include "ipc_term_test_support.hpp"

namespace quoril::contact::test {
namespace {

PlaneRows plane_rows(std::initializer_list<Eigen::Vector3d> v) { return point_rows<PlaneRows>(v); }
Eigen::MatrixXd points(std::initializer_list<Eigen::Vector3d> v) { return point_rows<Eigen::MatrixXd>(v); }

// Entry i of planes belongs to row i of set: the row pairs point set.indices[i] with plane
// planes[i]. The two arrays must keep the same length and order.
struct Built {
    StencilSet<PlaneBarrierParams> set;
    std::vector<std::int32_t> planes;
};

// Runs the builder on containers that already hold a stale row, so a builder that appended instead
// of replacing would fail the index comparisons. Empty offsets stand for offset 0 and empty
// weights for weight 1, as the first test checks.
Built build(const Eigen::MatrixXd& X, std::vector<std::int32_t> pts, const PlaneRows& o, const PlaneRows& n,
            std::vector<double> offsets, double kappa, double dhat, std::vector<double> weights = {}) {
    Built b;
    b.planes = {99};  // rewritten completely
    b.set.indices = {42};
    b.set.records.resize(1);
    build_plane_vertex_set(b.set, X, pts, o, n, offsets, weights, kappa, dhat, b.planes);
    return b;
}

TEST(PlaneVertexSet, RecordOfAPointWithinReach) {
    const PlaneRows o = plane_rows({{0, 0, 0}}), n = plane_rows({{0, 0, 1}});
    const Built b = build(points({{0.3, -0.2, 0.005}}), {0}, o, n, {}, 7.0, 0.01);
    ASSERT_EQ(b.set.rows(), 1);
    const PlaneBarrierParams& r = b.set.records[0];
    EXPECT_EQ(r.weight, 1.0);
    EXPECT_EQ(r.kappa, 7.0);
    EXPECT_NEAR(r.scale, 1e6, 1e-6);
    // Without an offset the activation is dhat squared, 0.01 * 0.01. The reach table shows the
    // general form with an offset.
    EXPECT_DOUBLE_EQ(r.activation, 1e-4);
    EXPECT_EQ(r.offset_sq, 0.0);
    EXPECT_EQ(r.origin, Vec3(0, 0, 0));
    EXPECT_EQ(r.normal, Vec3(0, 0, 1));
    EXPECT_EQ(b.set.indices, (std::vector<std::int32_t>{0}));
    EXPECT_EQ(b.planes, (std::vector<std::int32_t>{0}));
}

// A row exists only while the distance is strictly below offset + dhat. With offset 0.002 the
// limit is 0.012, which the heights 0.0119 and 0.0121 bracket. The distance must be divided by the
// normal's length: for the length-2 normal the bare dot product at height 0.005 is 0.01, which
// would already count as out of reach.
TEST(PlaneVertexSet, ReachTestTable) {
    const PlaneRows o = plane_rows({{0, 0, 0}});
    const struct {
        const char* what;
        double z;
        double offset;
        Eigen::Vector3d normal;
        bool active;
    } cases[] = {
        {"above", 0.005, 0.0, {0, 0, 1}, true},
        {"below (squared distance)", -0.005, 0.0, {0, 0, 1}, true},
        {"exactly at dhat", 0.01, 0.0, {0, 0, 1}, false},
        {"beyond dhat", 0.02, 0.0, {0, 0, 1}, false},
        {"with offset, below offset + dhat", 0.0119, 0.002, {0, 0, 1}, true},
        {"with offset, beyond offset + dhat", 0.0121, 0.002, {0, 0, 1}, false},
        {"normal of length 2", 0.005, 0.0, {0, 0, 2}, true},
        {"normal of length 2, beyond", 0.011, 0.0, {0, 0, 2}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Built b = build(points({{0, 0, c.z}}), {0}, o, plane_rows({c.normal}), {c.offset}, 1.0, 0.01);
        EXPECT_EQ(b.set.rows(), c.active ? 1 : 0);
        if (c.active) {
            EXPECT_EQ(b.set.records[0].normal, c.normal);  // kept as stored
            if (c.offset > 0) {
                // The activation is (offset + dhat)^2 - offset^2 = 1.44e-4 - 4e-6 = 1.4e-4, so
                // that the squared distance less offset_sq reaches it exactly at the limit of the
                // reach.
                EXPECT_NEAR(b.set.records[0].activation, 1.4e-4, 1e-18);
                EXPECT_NEAR(b.set.records[0].offset_sq, 4e-6, 1e-20);
            }
        }
    }
}

// A plane is met as a triangle larger than any patch: a quarter of the
// point's own weight, on every plane it reaches.
TEST(PlaneVertexSet, RowsWeighAQuarterOfTheirPointsPatch) {
    const PlaneRows o = plane_rows({{0, 0, 0}, {0, 0, 0}});
    const PlaneRows n = plane_rows({{0, 0, 1}, {1, 0, 0}});
    const Eigen::MatrixXd X = points({{0.001, 5, 0.002}, {0.003, 5, 0.001}, {0.002, 0.004, 0.004}});
    // All three points lie within 0.01 of both planes, giving six rows. The weight 0.4 becomes 0.1
    // on each of its two rows, and the zero weight still produces rows, with weight 0, so weights
    // never change which rows exist.
    const Built b = build(X, {0, 1, 2}, o, n, {}, 1.0, 0.01, {0.4, 2.0, 0.0});
    ASSERT_EQ(b.set.indices, (std::vector<std::int32_t>{0, 0, 1, 1, 2, 2}));
    const double expected[] = {0.1, 0.1, 0.5, 0.5, 0.0, 0.0};
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(b.set.records[i].weight, expected[i]) << i;

    // The friction record carries the weight; its normal force stays the
    // unweighted barrier slope.
    StencilSet<FrictionRecordPV> f;
    // One friction coefficient is passed per contact row, six here, not one per point or per
    // plane.
    build_plane_vertex_friction(f, b.set, std::vector<double>(6, 0.5), X, 1e-3);
    const Built unweighted = build(X, {0, 1, 2}, o, n, {}, 1.0, 0.01);
    StencilSet<FrictionRecordPV> g;
    build_plane_vertex_friction(g, unweighted.set, std::vector<double>(6, 0.5), X, 1e-3);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(f.records[i].w, expected[i]) << i;
        EXPECT_EQ(f.records[i].lambda, g.records[i].lambda) << i;
    }
}

TEST(PlaneVertexSet, RowsByPointThenPlane) {
    const PlaneRows o = plane_rows({{0, 0, 0}, {0, 0, 0}});
    const PlaneRows n = plane_rows({{0, 0, 1}, {1, 0, 0}});
    // Each of the first three points reaches both planes, through its z and its x coordinate. The
    // last one is 9 away from either and leaves no row, not even a placeholder.
    const Eigen::MatrixXd X = points({{0.001, 5, 0.002}, {0.003, 5, 0.001}, {0.002, 5, 0.004}, {9, 9, 9}});
    const Built b = build(X, {0, 1, 2, 3}, o, n, {}, 1.0, 0.01);
    EXPECT_EQ(b.set.indices, (std::vector<std::int32_t>{0, 0, 1, 1, 2, 2}));
    EXPECT_EQ(b.planes, (std::vector<std::int32_t>{0, 1, 0, 1, 0, 1}));
}

// A zero normal gives no direction to measure along, so plane 0 contributes nothing and all rows
// name plane 1. A NaN compares false with everything, so a plain "below the reach" test would drop
// point 1; the expected row for it rules that form out and keeps the bad coordinate visible in the
// contact set.
TEST(PlaneVertexSet, ZeroNormalPlanesAreSkippedAndNaNPointsKept) {
    const PlaneRows o = plane_rows({{0, 0, 0}, {0, 0, 0}});
    const PlaneRows n = plane_rows({{0, 0, 0}, {0, 0, 1}});
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Built b = build(points({{0, 0, 0.001}, {nan, 0, 0}}), {0, 1}, o, n, {}, 1.0, 0.01);
    EXPECT_EQ(b.set.indices, (std::vector<std::int32_t>{0, 1}));
    EXPECT_EQ(b.planes, (std::vector<std::int32_t>{1, 1}));
}

TEST(PlaneVertexSet, OnlyListedPointsAreTested) {
    const Built b = build(points({{0, 0, 0.001}, {0, 0, 0.001}}), {1}, plane_rows({{0, 0, 0}}),
                          plane_rows({{0, 0, 1}}), {}, 1.0, 0.01);
    // The row holds the point's index in X, 1, and not its position 0 in the list of points to
    // test. The coincident point 0 would be in reach too but was not listed.
    EXPECT_EQ(b.set.indices, (std::vector<std::int32_t>{1}));
}

TEST(PlaneVertexFriction, TangentBases) {
    const struct {
        Eigen::Vector3d n, t0, t1;
    } cases[] = {
        {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}},
        {{0, 1, 0}, {0, 0, 1}, {1, 0, 0}},
        {{1, 0, 0}, {0, 0, -1}, {0, 1, 0}},
        {{0, 0, 3}, {1, 0, 0}, {0, 1, 0}},
    };
    // The last case has a normal of length 3 and expects the same unit tangents as the unit z
    // normal, so the basis depends on direction alone.
    for (const auto& c : cases) {
        Vec3 t0, t1;
        plane_tangent_basis(c.n, t0, t1);
        EXPECT_LT((t0 - c.t0).norm(), 1e-15) << c.n.transpose();
        EXPECT_LT((t1 - c.t1).norm(), 1e-15) << c.n.transpose();
    }
    // Any normal: an orthonormal frame with the normal.
    const Vec3 n(0.3, -1.2, 0.7);
    Vec3 t0, t1;
    plane_tangent_basis(n, t0, t1);
    EXPECT_NEAR(t0.norm(), 1.0, 1e-15);
    EXPECT_NEAR(t1.norm(), 1.0, 1e-15);
    EXPECT_NEAR(t0.dot(n), 0.0, 1e-15);
    EXPECT_NEAR(t1.dot(n), 0.0, 1e-15);
    EXPECT_NEAR(t0.dot(t1), 0.0, 1e-15);
    // A positive triple product means that t0, t1 and the normal form a right-handed frame, as in
    // the four tabled cases.
    EXPECT_GT(n.dot(t0.cross(t1)), 0.0);
}

// The normal force is minus the derivative of the plane barrier (without
// its weight) with respect to the distance, checked by central differences.
TEST(PlaneVertexFriction, NormalForceIsTheBarrierSlope) {
    const PlaneRows o = plane_rows({{0, 0, 0}}), n = plane_rows({{0, 0, 2}});
    const double kappa = 3.0, dhat = 0.01, off = 0.002;
    const Eigen::MatrixXd X = points({{0.1, 0.2, 0.006}});
    const Built b = build(X, {0}, o, n, {off}, kappa, dhat);
    ASSERT_EQ(b.set.rows(), 1);
    StencilSet<FrictionRecordPV> f;
    const std::vector<double> mu{0.35};
    build_plane_vertex_friction(f, b.set, mu, X, 2e-4);
    ASSERT_EQ(f.rows(), 1);
    const FrictionRecordPV& r = f.records[0];
    const PlaneBarrierParams& p = b.set.records[0];
    // The energy is a function of the true distance, 0.006, although the dot product with the
    // length-2 normal is 0.012. A force derived without normalising would therefore miss the
    // difference quotient. At this distance the barrier argument is 3.6e-5 - 4e-6 = 3.2e-5, well
    // below the activation of 1.4e-4.
    auto E = [&](double d) { return p.kappa * p.scale * barrier(d * d - p.offset_sq, p.activation); };
    const double h = 1e-7;
    EXPECT_NEAR(r.lambda, -(E(0.006 + h) - E(0.006 - h)) / (2 * h), 1e-6 * r.lambda);
    EXPECT_GT(r.lambda, 0.0);
    EXPECT_EQ(r.w, 1.0);
    EXPECT_EQ(r.mu, 0.35);
    EXPECT_EQ(r.eps, 2e-4);
    // The record keeps the point's position at the time it was built, taken from the X passed to
    // the friction builder.
    EXPECT_EQ(r.x0[0], Vec3(0.1, 0.2, 0.006));
    EXPECT_EQ(f.indices, (std::vector<std::int32_t>{0}));
}

TEST(PlaneVertexFriction, OutOfRangeAtTheStartHasNoForceAndEmptyContactEmptiesTheSet) {
    const PlaneRows o = plane_rows({{0, 0, 0}}), n = plane_rows({{0, 0, 1}});
    const Built b = build(points({{0, 0, 0.005}}), {0}, o, n, {}, 1.0, 0.01);
    StencilSet<FrictionRecordPV> f;
    // The contact was found at height 0.005, but the friction start is at 0.5, far beyond dhat.
    // The row stays with a zero force instead of disappearing, so friction rows keep matching
    // contact rows one to one.
    build_plane_vertex_friction(f, b.set, std::vector<double>{0.5}, points({{0, 0, 0.5}}), 1e-3);
    ASSERT_EQ(f.rows(), 1);
    EXPECT_EQ(f.records[0].lambda, 0.0);

    StencilSet<PlaneBarrierParams> none;
    // The set still holds the row from the call above, so this checks that an empty contact set
    // clears it instead of leaving old friction in place.
    build_plane_vertex_friction(f, none, {}, points({{0, 0, 0.5}}), 1e-3);
    EXPECT_EQ(f.rows(), 0);
    EXPECT_TRUE(f.indices.empty());
}

// Through the term: walls never meet planes; pv rows follow moving points.
TEST(PlaneVertexSet, TermTestsOnlyMovingPoints) {
    RowMatX3d W(3, 3);
    W << 0, 0, 0.001, 1, 0, 0.001, 0, 1, 0.001;
    FaceList WF(1, 3);
    WF << 0, 1, 2;
    RowMatX3d V(3, 3);
    V << 0, 0, 0.002, 1, 0, 0.003, 0, 1, 0.5;
    auto term = make_term({wall_surface(W, WF), node_surface(V, triangle_edges(WF), WF, 0)}, make_policy(2, {}, {0, 1}, {}),
                          make_planes({{Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitZ()}}), small_config(0.01));
    term->update(dofs_of({&V}));
    // The wall comes first and takes vertices 0 to 2, so the moving points are 3 to 5. The wall's
    // points are only 0.001 from the plane, within reach, yet have no rows; point 5 is moving but
    // 0.5 away.
    EXPECT_EQ(term->contact_pv.indices, (std::vector<std::int32_t>{3, 4}));
}

// A plane and a two-triangle wall of the same plane, each under a box whose
// bottom lies over one triangle's interior: the wall's pairs are point-face
// pairs against a triangle far larger than the box, so the plane must give
// the same barrier and friction energies and gradients.
TEST(PlaneVertexSet, APlaneActsAsAWallOfThatPlane) {
    const Eigen::Matrix3d tilt =
        (Eigen::AngleAxisd(0.6, Eigen::Vector3d(1, 2, 0.5).normalized())).toRotationMatrix();
    const struct {
        const char* what;
        Eigen::Matrix3d R;
    } frames[] = {{"level", Eigen::Matrix3d::Identity()}, {"tilted", tilt}};
    for (const auto& fr : frames) {
        SCOPED_TRACE(fr.what);
        const Eigen::Matrix3d& R = fr.R;
        RowMatX3d V;
        FaceList F;
        EdgeList E;
        // Bottom corners 3 to 5 mm above z = 0 (dhat 10 mm), all with y > x.
        box_boundary({0.1, 0.5, 0.004}, {0.2, 0.2, 0.2}, V, F, E);
        // Tilts the bottom so the corners have unequal gaps and so unequal forces: at x = 0.1 the
        // height is 0.004 + 0.001 - 0.002 = 0.003, and at x = 0.3 it is 0.005.
        V.col(2) += 0.01 * V.col(0) - 0.002 * Eigen::VectorXd::Ones(V.rows());
        V = (V * R.transpose()).eval();
        RowMatX3d W(4, 3);
        // The wall is split along the diagonal y = x. With x at most 0.3 and y at least 0.5, every
        // box corner lies over the second triangle and away from the shared edge, which could
        // otherwise turn pairs into edge-vertex ones.
        W << -10, -10, 0, 10, -10, 0, 10, 10, 0, -10, 10, 0;
        W = (W * R.transpose()).eval();
        FaceList WF(2, 3);
        WF << 0, 1, 2, 0, 2, 3;

        const Config config = small_config(0.01, 50.0);
        auto wall = make_term({node_surface(V, E, F, 0), wall_surface(W, WF)}, make_policy(2, {0.4, 0.4}), {},
                              config);
        auto plane = make_term({node_surface(V, E, F, 0)}, make_policy(1, {0.4}),
                               make_planes({{Eigen::Vector3d::Zero(), R.col(2)}}, {0.4}), config);
        const Eigen::VectorXd x0 = dofs_of({&V});
        // Contacts have to be found at x0 before begin_solve, because the lagged friction records
        // are made from the contact set at the start of the solve.
        for (IpcContactTerm* t : {wall.get(), plane.get()}) {
            t->update(x0);
            t->begin_solve(x0);
        }
        // Only the four bottom corners are in reach, the top being 0.2 higher. The comparison with
        // the plane holds only while each of them meets the wall as a point-face pair, so the
        // other kinds must be empty.
        ASSERT_EQ(wall->active.fv.size(), 4u);
        ASSERT_EQ(wall->active.vv.size() + wall->active.ev.size() + wall->active.ee.size(), 0u);
        ASSERT_EQ(plane->contact_pv.rows(), 4);

        // Sliding along the plane and pressing into it.
        Eigen::VectorXd x = x0;
        // The motion is given in the plane's own frame and turned by R. Points slide by the same
        // amount but sink by 0, 0.5 or 1 mm depending on their index, so even the lowest corner,
        // at 3 mm, stays at least 2 mm above the plane.
        for (Eigen::Index i = 0; i < V.rows(); ++i)
            x.segment<3>(3 * i) += R * Eigen::Vector3d(3e-4, -1e-4, -5e-4 * (i % 3));
        for (IpcContactTerm* t : {wall.get(), plane.get()}) t->update(x);
        const double ew = wall->energy(x), ep = plane->energy(x);
        EXPECT_GT(ew, 0.0);
        EXPECT_NEAR(ep, ew, 1e-9 * ew);
        double fw = 0.0, fp = 0.0;
        // Friction is summed apart from the total, since a mismatch in it could be lost in the
        // tolerance on the whole energy. Subterms take the positions of all mesh vertices, which
        // the last update set from x, not the vector of unknowns.
        for (std::size_t k = 5; k < 10; ++k) {
            fw += wall->subterms()[k]->energy(wall->positions);
            fp += plane->subterms()[k]->energy(plane->positions);
        }
        EXPECT_GT(fw, 0.0);
        EXPECT_NEAR(fp, fw, 1e-9 * fw);
        // The wall adds vertices but no unknowns, so both gradients have three entries per box
        // point and can be subtracted directly.
        const Eigen::VectorXd gw = term_gradient(*wall, x), gp = term_gradient(*plane, x);
        EXPECT_LT((gp - gw).cwiseAbs().maxCoeff(), 1e-9 * gw.cwiseAbs().maxCoeff()) << gw.transpose() << "\n"
                                                                                   << gp.transpose();
    }
}

}  // namespace
}  // namespace quoril::contact::test
