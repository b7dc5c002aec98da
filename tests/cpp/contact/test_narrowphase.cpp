/*
 * Tests how broadphase candidates become weighted active stencils, and the segment and triangle
 * distances that decide it. The distance routines are first compared with brute-force and
 * quad-precision references. Then candidates, either written by hand or found by flat_query_once,
 * pass through ActiveStencils::narrowphase, and the resulting lists are checked for kind, indices,
 * region and weight. The search is given half of the activation distance that narrowphase then
 * tests against, so the two values have to change together. Each narrowphase call replaces the
 * earlier lists, which lets tests reuse one object.
 */
#include <cmath>
#include <limits>
#include <string>
#include <random>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "broadphase_test_support.hpp"
#include "contact/barrier_stencils.hpp"
#include "contact/flat_broadphase.hpp"
#include "contact/narrowphase.hpp"
#include "contact_test_util.hpp"
#include "quad_reference.hpp"
#include "thin_triangle_support.hpp"

namespace quoril::contact {
namespace {

const GroupPairPredicate kNoExclusion = [](std::int32_t, std::int32_t) { return false; };

Vec3 row(const Eigen::MatrixXd& x, std::int32_t v) { return x.row(v).transpose(); }

// Squared distance a stencil stands for, from its kind and indices alone.
double stencil_distance(const CollisionMesh& m, const Eigen::MatrixXd& x, StencilKind kind, std::int32_t i,
                        std::int32_t j, EdgeEdgeRegion region) {
    // For ev and fv the first index is the edge or face and the second the vertex; for ee both are
    // edges. The ev and fv formulas measure to the unbounded line or plane, so they agree with the
    // true distance only if the classifier picked the right kind. That makes this function a check
    // of the choice as well as of the indices.
    switch (kind) {
        case StencilKind::vv: return (row(x, i) - row(x, j)).squaredNorm();
        case StencilKind::ev: return point_line_distance(row(x, j), row(x, m.E(i, 0)), row(x, m.E(i, 1)));
        case StencilKind::fv:
            return point_plane_distance(row(x, j), row(x, m.F(i, 0)), row(x, m.F(i, 1)), row(x, m.F(i, 2)));
        default:
            return edge_edge_distance(row(x, m.E(i, 0)), row(x, m.E(i, 1)), row(x, m.E(j, 0)), row(x, m.E(j, 1)),
                                      region);
    }
}

// Describes a single stencil; count covers all four lists, and the other fields are meaningful
// only when it is 1, since a later stencil overwrites an earlier one.
struct Found {
    StencilKind kind = StencilKind::none;
    std::int32_t i = 0, j = 0;
    EdgeEdgeRegion region = EdgeEdgeRegion::a0_b0;
    int count = 0;
};

Found only_stencil(const ActiveStencils& a) {
    Found f;
    // The right-hand side reads the old f.count before the assignment, so the count keeps growing
    // across the loops although the whole struct is replaced.
    for (const auto& s : a.vv) f = {StencilKind::vv, s.i, s.j, EdgeEdgeRegion::a0_b0, f.count + 1};
    for (const auto& s : a.ev) f = {StencilKind::ev, s.i, s.j, EdgeEdgeRegion::a0_b0, f.count + 1};
    for (const auto& s : a.fv) f = {StencilKind::fv, s.i, s.j, EdgeEdgeRegion::a0_b0, f.count + 1};
    for (const auto& s : a.ee) f = {StencilKind::ee, s.edge_a, s.edge_b, s.region, f.count + 1};
    return f;
}

TEST(Narrowphase, SegmentAndTriangleDistancesMatchBruteForce) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    auto rnd = [&] { return Vec3(u(rng), u(rng), u(rng)); };
    for (int k = 0; k < 20000; ++k) {
        const Vec3 a0 = rnd(), a1 = rnd(), b0 = rnd();
        Vec3 b1 = rnd();
        // The factor runs from -1 to 1, so the parallel edges may also point in opposite
        // directions or be very short.
        if (k % 4 == 1) b1 = b0 + (a1 - a0) * u(rng);           // parallel
        if (k % 4 == 2) b1 = b0 + (a1 - a0) * 1e-3 + rnd() * 1e-9;  // nearly parallel, short
        const double d = segment_segment_distance(a0, a1, b0, b1);
        const double oracle = test::segment_distance2(a0, a1, b0, b1);
        // These are squared distances, so the relative part of the bound is joined by an absolute
        // one for segments that nearly touch, where the reference is close to zero.
        ASSERT_NEAR(d, oracle, 1e-9 + 1e-7 * oracle) << k;
        const Vec3 p = rnd() * 1.5;
        const double dt = point_triangle_distance(p, a0, a1, b0, point_triangle_distance_type(p, a0, a1, b0));
        ASSERT_NEAR(dt, test::point_triangle_distance2(p, a0, a1, b0), 1e-12 + 1e-9 * dt) << k;
    }
    // Zero-length edges.
    const Vec3 o(0, 0, 0), e(1, 0, 0), q(0.5, 1, 0);
    // Two zero-length edges reduce to a pair of points. With only one, the result names the point
    // and the other edge: q projects onto the middle of o-e at 0.5, so the interior of that edge
    // is the closest feature, whichever side it is passed on.
    EXPECT_EQ(edge_edge_distance_type(q, q, o, o), EdgeEdgeRegion::a0_b0);
    EXPECT_EQ(edge_edge_distance_type(q, q, o, e), EdgeEdgeRegion::a0_edge_b);
    EXPECT_EQ(edge_edge_distance_type(o, e, q, q), EdgeEdgeRegion::b0_edge_a);
}

TEST(Narrowphase, EdgeDistancesNeverOverestimateAtAnyScaleOrAngle) {
    // Edges crossing (or missing) at angles down to 0, 1 m to 10 um
    // long, at gaps from 0 to a third of their length, turned and moved off
    // the origin; against the distance of the same doubles in quad precision.
    const Eigen::Matrix3d R = Eigen::AngleAxisd(0.7, Vec3(1, 2, 3).normalized()).toRotationMatrix();
    const Vec3 origin(0.3, -0.6, 0.8);
    const double pi = std::acos(-1.0);
    double worst = 0.0;
    int cases = 0;
    // The gap grows with the edge length and the error is divided by it, so one bound serves all
    // sizes: 1e-11 means 1e-11 m for edges of scale 1 but 1e-16 m at scale 1e-5.
    for (double scale : {1.0, 1e-2, 1e-4, 1e-5})
        for (double angle : {20.0 * pi / 180.0, 0.3 * pi / 180.0, 1e-2, 1e-4, 1e-6, 1.5e-8, 2e-10, 1e-10, 1e-13, 0.0})
            for (auto [fa, fb] : {std::pair{0.5, 0.5}, {0.03, 0.9}, {0.999, 0.001}, {1.01, 0.5}, {0.5, -0.2}, {1.5, 1.5}})
                for (double gap : {0.0, 1e-9, 1e-6, 1e-3, 0.3})
                    for (bool swap : {false, true}) {
                        auto x = test::crossing_edges(scale, angle, fa, fb, gap * scale, R, origin);
                        // Exchanges the two edges and reverses each of them. The distance is the
                        // same, but the calculation takes its other branches.
                        if (swap) x = {x[3], x[2], x[1], x[0]};
                        const double exact = test::quad_segment_distance2(x[0], x[1], x[2], x[3]);
                        // A negative start value shows up if the call fails to write its result,
                        // because the square root below would be NaN and fail the bound.
                        double d2 = -1.0;
                        const EdgeEdgeRegion r = edge_edge_closest_features(x[0], x[1], x[2], x[3], d2);
                        // Equality is exact: the three entry points have to agree to the last bit,
                        // or callers could act on a region and a distance that do not belong
                        // together.
                        ASSERT_EQ(segment_segment_distance(x[0], x[1], x[2], x[3]), d2);
                        ASSERT_EQ(edge_edge_distance_type(x[0], x[1], x[2], x[3]), r);
                        // Within 1e-11 of the edge length, in distance, either way.
                        const double err = std::abs(std::sqrt(d2) - std::sqrt(exact)) / scale;
                        worst = std::max(worst, err);
                        ASSERT_LE(err, 1e-11) << "scale " << scale << " angle " << angle << " at " << fa << ", " << fb
                                             << " gap " << gap << " swap " << swap << ": " << d2 << " vs " << exact;
                        // The region's own formula, which the barrier uses,
                        // gives the same distance; for nearly parallel edges
                        // (an end's region) within angle x length above it.
                        const double formula = std::sqrt(edge_edge_distance(x[0], x[1], x[2], x[3], r));
                        ASSERT_GE(formula, std::sqrt(d2) - 1e-11 * scale);
                        ASSERT_LE(formula, std::sqrt(d2) + std::max(1e-9, angle) * scale);
                        ++cases;
                    }
    // The loops give 2400 combinations, and the count confirms that all of them ran to the end.
    EXPECT_EQ(cases, 4 * 10 * 6 * 5 * 2);
    RecordProperty("worst_relative_error", std::to_string(worst));
}

class ThinTriangleDistance : public ::testing::TestWithParam<double> {};

TEST_P(ThinTriangleDistance, IsTheTrueDistanceToRoundingOfTheCoordinates) {
    // Points over, beside and beyond thin triangles in random placements,
    // 1e-9 to 1e-3 of the length off their plane: the stencil the
    // classification picks measures, in the barrier's own formula, the
    // distance of the same doubles in quad precision, never further above
    // (or below) it than a few ulps of the coordinates.
    const double aspect = GetParam();
    // Each aspect gets its own fixed seed, about 106 for 1e-6 and 116 for 1e-16, so a failing k
    // can be reproduced.
    std::mt19937 rng(static_cast<unsigned>(100.0 - std::log10(aspect)));
    std::uniform_real_distribution<double> u(0.0, 1.0), m(-1.0, 1.0);
    constexpr double eps = std::numeric_limits<double>::epsilon();
    int interior = 0, zero_area = 0;
    const int n = 4000;
    for (int k = 0; k < n; ++k) {
        const test::ThinTriangle tri = test::random_thin_triangle(rng, aspect);
        // The exponent is spread evenly from -9 to -3, so small heights are as frequent as large
        // ones. Every third point lies on the other side of the plane.
        const double height = std::pow(10.0, -9.0 + 6.0 * u(rng)) * (k % 3 == 0 ? -1.0 : 1.0);
        // Taking wb as a share of what wa leaves keeps wa + wb at or below 1, so even k put the
        // point over the triangle. Odd k place it from 0.2 of the length before one end to 0.2
        // past the other, and up to two widths beside it.
        const double wa = u(rng), wb = (1.0 - wa) * u(rng);
        const Vec3 p = k % 2 == 0 ? tri.over(wa, wb, height)
                                  : tri.at(-0.2 + 1.4 * u(rng), aspect * (-2.0 + 5.0 * u(rng)), height);
        // Packs the four points as the barriers read them: entry 0 is the point and entries 1 to 3
        // are the corners, which is why the rows below add 1 to corner numbers.
        double P[12];
        const std::array<Vec3, 4> pts{p, tri.t[0], tri.t[1], tri.t[2]};
        for (int j = 0; j < 4; ++j)
            for (int c = 0; c < 3; ++c) P[3 * j + c] = pts[static_cast<std::size_t>(j)][c];
        const PointTriangleRegion r = point_triangle_distance_type(p, tri.t[0], tri.t[1], tri.t[2]);
        const double d2 = point_triangle_distance(p, tri.t[0], tri.t[1], tri.t[2], r);
        // What the narrowphase and the step bound call: the same region and distance.
        double measured = -1.0;
        ASSERT_EQ(point_triangle_closest_feature(p, tri.t[0], tri.t[1], tri.t[2], measured), r) << k;
        // NaN is not equal to itself, so two undefined distances need a case of their own to count
        // as agreement.
        ASSERT_TRUE(measured == d2 || (std::isnan(measured) && std::isnan(d2))) << k;
        // The barrier of the stencil the region turns into.
        const auto ri = static_cast<std::int32_t>(r);
        double barrier_d2;
        // Regions 0 to 2 are the corners, 3 to 5 the edges, and the rest is the interior.
        if (ri <= 2) {
            const std::int32_t row[2] = {0, 1 + ri};
            barrier_d2 = VertexVertexBarrier::squared_distance(P, row);
        } else if (ri <= 5) {
            // The edge's corners follow in cyclic order: region 3 gives entries 1 and 2, region 4
            // gives 2 and 3, and region 5 gives 3 and 1, where the remainder wraps round.
            const std::int32_t row[3] = {0, 1 + (ri - 3), 1 + (ri - 2) % 3};
            barrier_d2 = EdgeVertexBarrier::squared_distance(P, row);
        } else {
            const std::int32_t row[4] = {0, 1, 2, 3};
            barrier_d2 = FaceVertexBarrier::squared_distance(P, row);
        }
        if (std::isnan(d2)) {  // corners exactly on one line: no plane
            ASSERT_TRUE(std::isnan(barrier_d2)) << k;
            ++zero_area;
            continue;
        }
        // The classifier and the barrier must share the same arithmetic. If they differed even by
        // rounding, a stencil accepted just inside the activation distance could be seen as
        // outside it by its own barrier.
        ASSERT_EQ(barrier_d2, d2) << k;
        if (r == PointTriangleRegion::interior) ++interior;
        const double exact = std::sqrt(static_cast<double>(
            test::quad_point_triangle_distance2(p, tri.t[0], tri.t[1], tri.t[2])));
        // Rounding of coordinates grows with their size, so the distance from the origin counts as
        // well as the triangle's length.
        const double scale = tri.length + tri.origin.norm();
        ASSERT_NEAR(std::sqrt(d2), exact, 4.0 * eps * scale)
            << k << " region " << ri << " aspect " << aspect << " height " << height;
    }
    // Keeps the test from passing on easy cases alone: of 4000 points more than 40 must land in
    // the interior region and fewer than 400 may be skipped for lacking a plane.
    EXPECT_GT(interior, n / 100);
    EXPECT_LT(zero_area, n / 10);
    RecordProperty("interior", interior);
}

INSTANTIATE_TEST_SUITE_P(Aspects, ThinTriangleDistance,
                         ::testing::Values(1e-16, 1e-14, 1e-12, 1e-10, 1e-8, 1e-6));

TEST(Narrowphase, SameStencilsAtEveryScale) {
    // Scaling a scene and its activation distance by a power of two changes
    // no rounding: a scale-free classifier finds the very same stencils.
    const test::Scene s = test::tangle_scene(31);
    const Eigen::MatrixXd x = test::displaced(s.V, 0.02, 3);
    const double act = 0.03;
    auto stencils = [&](double k) {
        // The mesh, the positions, the search radius and the activation distance all take the same
        // factor. Leaving one unscaled would change which pairs are in reach.
        const Eigen::MatrixXd V = k * s.V, X = k * x;
        const CollisionMesh mesh(V, s.E, s.F, Eigen::VectorXd());
        BroadphaseCandidates all;
        flat_query_once(mesh, {}, X, X, kNoExclusion, 0.5 * act * k, all);
        ActiveStencils a;
        a.narrowphase(all, mesh, X, act * k);
        return a;
    };
    const ActiveStencils one = stencils(1.0);
    ASSERT_GT(one.ee.size(), 10u);
    // The factors are 1/128 and 1/131072; the second shrinks the activation distance of 0.03 to
    // about 2.3e-7. A fixed tolerance inside the classifier would alter the lists at such a size.
    for (double k : {std::ldexp(1.0, -7), std::ldexp(1.0, -17)}) {
        const ActiveStencils small = stencils(k);
        ASSERT_EQ(small.ee.size(), one.ee.size()) << k;
        ASSERT_EQ(small.ev.size(), one.ev.size()) << k;
        ASSERT_EQ(small.vv.size(), one.vv.size()) << k;
        ASSERT_EQ(small.fv.size(), one.fv.size()) << k;
        // Comparing entry by entry also requires the same order, and the region has to survive
        // scaling since it selects the distance formula.
        for (std::size_t i = 0; i < one.ee.size(); ++i) {
            EXPECT_EQ(small.ee[i].edge_a, one.ee[i].edge_a);
            EXPECT_EQ(small.ee[i].edge_b, one.ee[i].edge_b);
            EXPECT_EQ(small.ee[i].region, one.ee[i].region);
        }
    }
}

TEST(Narrowphase, EachCandidateIsClassifiedByItsTrueDistance) {
    const test::Scene s = test::tangle_scene(31);
    const CollisionMesh mesh = s.mesh();
    const Eigen::MatrixXd x = test::displaced(s.V, 0.02, 3);
    const double act = 0.03, t = act * act;
    BroadphaseCandidates all;
    flat_query_once(mesh, {}, x, x, kNoExclusion, 0.5 * act, all);
    ActiveStencils a;
    int active = 0, inactive = 0;
    auto check = [&](const BroadphaseCandidates& one, double oracle, const char* what, int idx) {
        // One candidate at a time, so a stencil found can only come from that candidate.
        a.narrowphase(one, mesh, x, act);
        const Found f = only_stencil(a);
        if (std::abs(oracle - t) < 1e-9 * t) return;  // too close to the threshold to judge
        if (oracle >= t) {
            ++inactive;
            EXPECT_EQ(f.count, 0) << what << " " << idx;
            return;
        }
        ++active;
        ASSERT_EQ(f.count, 1) << what << " " << idx;
        // The tolerance is on squared distances. A stencil of the wrong kind or with wrong indices
        // would in general measure something else and fail here.
        EXPECT_NEAR(stencil_distance(mesh, x, f.kind, f.i, f.j, f.region), oracle, 1e-10 + 1e-7 * oracle)
            << what << " " << idx;
    };
    for (std::size_t k = 0; k < all.fv.size(); ++k) {
        const auto [f, p] = all.fv[k];
        BroadphaseCandidates one;
        one.fv = {all.fv[k]};
        check(one, test::point_triangle_distance2(row(x, p), row(x, s.F(f, 0)), row(x, s.F(f, 1)), row(x, s.F(f, 2))),
              "fv", static_cast<int>(k));
    }
    for (std::size_t k = 0; k < all.ee.size(); ++k) {
        const auto [ea, eb] = all.ee[k];
        if (mesh.is_face_edge[static_cast<std::size_t>(ea)] == 0 && mesh.is_face_edge[static_cast<std::size_t>(eb)] == 0) {
            continue;  // free-edge pairs also derive edge-vertex stencils
        }
        BroadphaseCandidates one;
        one.ee = {all.ee[k]};
        check(one,
              test::segment_distance2(row(x, s.E(ea, 0)), row(x, s.E(ea, 1)), row(x, s.E(eb, 0)), row(x, s.E(eb, 1))),
              "ee", static_cast<int>(k));
    }
    // Both outcomes must be well represented, or the check could pass by judging everything alike.
    EXPECT_GT(active, 100);
    EXPECT_GT(inactive, 100);

    // All at once: unit weights count the candidates that reached each stencil.
    ActiveStencils together;
    together.narrowphase(all, mesh, x, act);
    // Area weights are off, so every active candidate adds exactly 1 to the stencil it reaches.
    // Candidates merged into one stencil add up there, and the sum over all lists is independent
    // of how they merged.
    double total = 0.0;
    for (const auto& st : together.vv) total += st.weight;
    for (const auto& st : together.ev) total += st.weight;
    for (const auto& st : together.fv) total += st.weight;
    for (const auto& st : together.ee) total += st.weight;
    std::size_t derived_active = 0;
    {
        // Free-edge pairs: their own classification plus the derived endpoint pairs.
        std::set<std::pair<int, int>> derived;
        for (const auto& [ea, eb] : all.ee) {
            if (mesh.is_face_edge[static_cast<std::size_t>(ea)] || mesh.is_face_edge[static_cast<std::size_t>(eb)]) continue;
            for (int k = 0; k < 2; ++k) {
                derived.insert({ea, s.E(eb, k)});
                derived.insert({eb, s.E(ea, k)});
            }
            if (test::segment_distance2(row(x, s.E(ea, 0)), row(x, s.E(ea, 1)), row(x, s.E(eb, 0)),
                                        row(x, s.E(eb, 1))) < t) {
                ++derived_active;
            }
        }
        for (const auto& [e, p] : derived) {
            // Passing the vertex twice makes a zero-length segment, so the segment reference also
            // gives point-to-edge distances.
            const double d = test::segment_distance2(row(x, p), row(x, p), row(x, s.E(e, 0)), row(x, s.E(e, 1)));
            derived_active += d < t;
        }
    }
    EXPECT_EQ(total, static_cast<double>(active) + static_cast<double>(derived_active));

    // Same lists whatever the thread count.
    ActiveStencils one_thread;
    // An arena of one slot runs the narrowphase on a single thread. The vertex pairs are then
    // compared in order, so a result that depended on how work was divided would show.
    tbb::task_arena(1).execute([&] { one_thread.narrowphase(all, mesh, x, act); });
    ASSERT_EQ(one_thread.vv.size(), together.vv.size());
    for (std::size_t k = 0; k < together.vv.size(); ++k) {
        EXPECT_EQ(one_thread.vv[k].i, together.vv[k].i);
        EXPECT_EQ(one_thread.vv[k].j, together.vv[k].j);
        EXPECT_EQ(one_thread.vv[k].weight, together.vv[k].weight);
    }
    EXPECT_EQ(one_thread.ev.size(), together.ev.size());
    EXPECT_EQ(one_thread.ee.size(), together.ee.size());
    EXPECT_EQ(one_thread.fv.size(), together.fv.size());
}

TEST(Narrowphase, CornerSharedBySixFacesGivesOneWeightedVertexPair) {
    // Vertex 0 is the centre of a hexagon, 1 to 6 its rim and 7 the separate point. The mesh is
    // built from this flat shape, while narrowphase later gets the lifted positions x.
    Eigen::MatrixXd V(8, 3);
    V.row(0).setZero();
    for (int k = 0; k < 6; ++k) V.row(1 + k) << std::cos(k * M_PI / 3), std::sin(k * M_PI / 3), 0;
    V.row(7) << 0.0, 0.0, 0.05;
    FaceList F(6, 3);
    for (int k = 0; k < 6; ++k) F.row(k) << 0, 1 + k, 1 + (k + 1) % 6;
    EdgeList E(12, 2);
    // Edges 0 to 5 are the spokes and 6 to 11 the rim; the remainder closes the ring from vertex 6
    // back to 1.
    for (int k = 0; k < 6; ++k) {
        E.row(k) << 0, 1 + k;
        E.row(6 + k) << 1 + k, 1 + (k + 1) % 6;
    }
    Eigen::VectorXd area = Eigen::VectorXd::Ones(8);
    // The point's area differs from the corners' area of 1, so the weight shows whose area is
    // used: a quarter of 0.4 from each of six faces makes 0.6, whereas the corner's area would
    // give 1.5.
    area[7] = 0.4;
    const CollisionMesh mesh(V, E, F, area);
    // Lift the rim into a cone opening upwards and put the point just below
    // its apex: the apex is the closest feature of all six faces.
    Eigen::MatrixXd x = V;
    for (int k = 1; k <= 6; ++k) x(k, 2) = 0.5;
    x.row(7) << 0.0, 0.0, -0.01;
    BroadphaseCandidates c;
    for (int f = 0; f < 6; ++f) c.fv.push_back({f, 7});
    ActiveStencils a;
    a.use_area_weights = true;
    a.narrowphase(c, mesh, x, 0.1);
    ASSERT_EQ(a.vv.size(), 1u);
    EXPECT_TRUE(a.ev.empty());
    EXPECT_TRUE(a.fv.empty());
    EXPECT_EQ(a.vv[0].i, 0);
    EXPECT_EQ(a.vv[0].j, 7);
    EXPECT_DOUBLE_EQ(a.vv[0].weight, 6 * 0.25 * 0.4);
    EXPECT_EQ(a.vv[0].offset_sum, 0.0);

    a.use_area_weights = false;
    // With area weights off and two candidates left, each adds 1 to the same vertex pair.
    c.fv.resize(2);
    a.narrowphase(c, mesh, x, 0.1);
    ASSERT_EQ(a.vv.size(), 1u);
    EXPECT_EQ(a.vv[0].weight, 2.0);

    // Exactly at the activation distance: inactive (0.01^2 is not below 0.01^2).
    a.narrowphase(c, mesh, x, 0.01);
    EXPECT_TRUE(a.vv.empty());
}

struct EdgeCase {
    const char* name;
    Vec3 a0, a1, b0, b1;
    StencilKind kind;
    EdgeEdgeRegion region;  // for ee stencils
};

TEST(Narrowphase, EdgeEdgeClassification) {
    const std::vector<EdgeCase> cases = {
        {"crossing", {-1, 0, 0}, {1, 0, 0}, {0, -1, 0.01}, {0, 1, 0.01}, StencilKind::ee, EdgeEdgeRegion::edge_edge},
        // Parallel and overlapping: mollified, keeps its point-line region.
        {"parallel", {0, 0, 0}, {1, 0, 0}, {0.2, 0.01, 0}, {1.2, 0.01, 0}, StencilKind::ee,
         EdgeEdgeRegion::b0_edge_a},
        {"end_to_end", {0, 0, 0}, {1, 0, 0}, {1.01, 0, 0}, {1.01, 1, 0}, StencilKind::vv, EdgeEdgeRegion::a0_b0},
        {"t_shape", {0, 0, 0}, {1, 0, 0}, {0.5, 0.01, 0}, {0.5, 1, 0}, StencilKind::ev, EdgeEdgeRegion::a0_b0},
    };
    for (const EdgeCase& ec : cases) {
        Eigen::MatrixXd V(6, 3);
        // Vertices 0 to 3 are a0, a1, b0 and b1. The last two are far away and serve only as third
        // corners of the faces, well outside the activation distance of 0.05.
        V << ec.a0.transpose(), ec.a1.transpose(), ec.b0.transpose(), ec.b1.transpose(), 5, 5, 5, 6, 5, 5;
        // Both edges belong to faces (with vertices 4, 5) so nothing is derived.
        const CollisionMesh mesh(V, test::edges({{0, 1}, {2, 3}, {1, 4}, {4, 0}, {3, 5}, {5, 2}}),
                                 test::faces({{0, 1, 4}, {2, 3, 5}}), Eigen::VectorXd());
        BroadphaseCandidates c;
        c.ee = {{0, 1}};
        ActiveStencils a;
        a.narrowphase(c, mesh, V, 0.05);
        const Found f = only_stencil(a);
        ASSERT_EQ(f.count, 1) << ec.name;
        EXPECT_EQ(f.kind, ec.kind) << ec.name;
        if (ec.kind == StencilKind::ee) {
            EXPECT_EQ(f.region, ec.region) << ec.name;
            // The threshold scales with both squared rest lengths: the crossing edges, each of
            // length 2, give 1e-3 * 4 * 4 = 0.016, the parallel ones of length 1 give 0.001.
            EXPECT_DOUBLE_EQ(a.ee[0].mollifier_threshold, 1e-3 * mesh.edge_rest_length2[0] * mesh.edge_rest_length2[1]);
        }
        if (ec.kind == StencilKind::vv) {
            // The near ends are a1 at (1, 0, 0) and b0 at (1.01, 0, 0), so the pair must hold
            // vertices 1 and 2, not the first vertex of each edge.
            EXPECT_EQ(f.i, 1);
            EXPECT_EQ(f.j, 2);
        }
        if (ec.kind == StencilKind::ev) {
            EXPECT_EQ(f.i, 0);  // edge a, with vertex b0
            EXPECT_EQ(f.j, 2);
        }
    }
}

TEST(Narrowphase, FreeEdgesDeriveEdgeVertexPairs) {
    // Two free edges in a T: b0 sits just above the middle of a.
    Eigen::MatrixXd V(4, 3);
    V << 0, 0, 0, 1, 0, 0, 0.5, 0.01, 0, 0.5, 1, 0;
    const CollisionMesh mesh(V, test::edges({{0, 1}, {2, 3}}), FaceList(), Eigen::VectorXd());
    BroadphaseCandidates c;
    c.ee = {{0, 1}};
    ActiveStencils a;
    a.narrowphase(c, mesh, V, 0.05);
    // The pair itself gives ev (edge 0, vertex 2); the derived (0, 2) reaches the same stencil.
    ASSERT_EQ(a.ev.size(), 1u);
    EXPECT_EQ(a.ev[0].i, 0);
    EXPECT_EQ(a.ev[0].j, 2);
    // One unit comes from the edge pair itself and one from the derived pair of edge 0 and vertex
    // 2. The other derived pairs add nothing: vertex 3 is 1 away from edge 0, and vertices 0 and 1
    // are about 0.5 from edge 1.
    EXPECT_EQ(a.ev[0].weight, 2.0);
    EXPECT_TRUE(a.vv.empty());
    EXPECT_TRUE(a.ee.empty());

    // A face edge on either side derives nothing.
    Eigen::MatrixXd W(5, 3);
    W << V, Eigen::RowVector3d(0.5, -1, 0);
    const CollisionMesh faced(W, test::edges({{0, 1}, {2, 3}, {1, 4}, {4, 0}}), test::faces({{0, 1, 4}}),
                              Eigen::VectorXd());
    a.narrowphase(c, faced, W, 0.05);
    ASSERT_EQ(a.ev.size(), 1u);
    // Edge 0 now borders a face, so only the edge pair's own unit remains and the weight drops
    // from 2 to 1. The stencil itself is unchanged.
    EXPECT_EQ(a.ev[0].weight, 1.0);
}

TEST(Narrowphase, FaceVertexAndEdgeEdgeMergeIntoOneVertexPair) {
    // Vertex 3 near corner 0 of the face (reached as fv) and edge 3-4 ending
    // near it (reached as ee at the vertex pair (0, 3)).
    Eigen::MatrixXd V(5, 3);
    V << 0, 0, 0, 1, 0, 0, 0, 1, 0, -0.01, -0.01, 0.0, -1, -1, 0;
    const CollisionMesh mesh(V, test::edges({{0, 1}, {1, 2}, {2, 0}, {3, 4}}), test::faces({{0, 1, 2}}),
                             Eigen::VectorXd::Ones(5));
    BroadphaseCandidates c;
    c.fv = {{0, 3}};
    // Edges 0 and 2 both end in vertex 0, so each of them meets edge 3 at the same two vertices as
    // the face candidate does, about 0.014 apart.
    c.ee = {{0, 3}, {2, 3}};
    ActiveStencils a;
    a.narrowphase(c, mesh, V, 0.05);
    ASSERT_EQ(a.vv.size(), 1u);
    EXPECT_EQ(a.vv[0].i, 0);
    EXPECT_EQ(a.vv[0].j, 3);
    // Three candidates, one point-face and two edge-edge, reach the pair with a unit weight each.
    // Edge 3 is free, but its partners border a face, so no derived pair adds to the sum.
    EXPECT_EQ(a.vv[0].weight, 3.0);

    ActiveStencils empty;
    empty.narrowphase(BroadphaseCandidates{}, mesh, V, 0.05);
    // No candidates is a valid input and leaves all four lists empty.
    EXPECT_TRUE(empty.vv.empty() && empty.ev.empty() && empty.ee.empty() && empty.fv.empty());
}

TEST(Narrowphase, BuildRunsItsOwnSearch) {
    const test::Scene s = test::tangle_scene(41);
    const CollisionMesh mesh = s.mesh();
    ActiveStencils direct, built;
    BroadphaseCandidates c;
    // The radius 0.02 is half of the activation distance 0.04 given to both calls below, which is
    // the search build has to match by itself.
    flat_query_once(mesh, {}, s.V, s.V, kNoExclusion, 0.02, c);
    direct.narrowphase(c, mesh, s.V, 0.04);
    built.build(mesh, s.V, 0.04);
    EXPECT_EQ(built.vv.size(), direct.vv.size());
    EXPECT_EQ(built.ev.size(), direct.ev.size());
    EXPECT_EQ(built.ee.size(), direct.ee.size());
    EXPECT_EQ(built.fv.size(), direct.fv.size());
    // Equal sizes would also hold if both results were empty, so at least one contact is required.
    EXPECT_GT(built.fv.size() + built.ev.size() + built.vv.size(), 0u);
}

}  // namespace
}  // namespace quoril::contact
