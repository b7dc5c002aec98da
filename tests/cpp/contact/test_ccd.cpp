#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <sstream>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "broadphase_test_support.hpp"
#include "contact/ccd.hpp"
#include "contact/flat_broadphase.hpp"
#include "contact_test_util.hpp"
#include "quad_reference.hpp"
#include "thin_triangle_support.hpp"
#include "geometry/mesh_topology.hpp"

namespace quoril::contact {
namespace {

using Points = std::array<Vec3, 4>;

// True squared distance of the pair at time s of the straight motion.
double true_distance2(const Points& a, const Points& b, bool edge_edge, double s) {
    Points y;
    for (std::size_t k = 0; k < 4; ++k) y[k] = a[k] + s * (b[k] - a[k]);
    return edge_edge ? test::segment_distance2(y[0], y[1], y[2], y[3])
                     : test::point_triangle_distance2(y[0], y[1], y[2], y[3]);
}

// First sampled time in [0, 1] at which the pair is within xi, refined by
// bisection; 2 when it never is.
double first_contact(const Points& a, const Points& b, bool edge_edge, double xi) {
    const int n = 2000;
    double prev = 0.0;
    for (int k = 1; k <= n; ++k) {
        const double s = static_cast<double>(k) / n;
        if (true_distance2(a, b, edge_edge, s) <= xi * xi) {
            double lo = prev, hi = s;
            for (int it = 0; it < 50; ++it) {
                const double mid = 0.5 * (lo + hi);
                (true_distance2(a, b, edge_edge, mid) <= xi * xi ? hi : lo) = mid;
            }
            return lo;
        }
        prev = s;
    }
    return 2.0;
}

TEST(Ccd, StepNeverLetsASampledTrajectoryComeWithinTheSeparation) {
    std::mt19937 rng(21);
    std::uniform_real_distribution<double> u(0.0, 1.0), m(-1.0, 1.0);
    std::vector<double> ratios;
    int limited = 0;
    for (int k = 0; k < 2000; ++k) {
        const bool ee = k % 2 == 0;
        const double xi = std::array{0.0, 0.01, 0.05}[static_cast<std::size_t>(k % 3)];
        Points a, b;
        for (std::size_t j = 0; j < 4; ++j) {
            a[j] = Vec3(u(rng), u(rng), u(rng));
            b[j] = a[j] + 1.2 * Vec3(m(rng), m(rng), m(rng));
        }
        if (true_distance2(a, b, ee, 0.0) <= std::pow(xi + 1e-3, 2)) continue;
        const double t = additive_ccd(a, b, ee, xi, 1.0);
        ASSERT_GE(t, 0.0);
        ASSERT_LE(t, 1.0);
        // Safe: no sample on [0, t] within xi.
        for (int j = 0; j <= 1000; ++j) {
            const double s = t * j / 1000.0;
            ASSERT_GT(true_distance2(a, b, ee, s), xi * xi * (1.0 - 1e-12)) << "pair " << k << " at " << s;
        }
        const double tstar = first_contact(a, b, ee, xi);
        ASSERT_LE(t, tstar) << k;
        if (tstar <= 1.0) {
            ++limited;
            ratios.push_back(t / tstar);
        }
    }
    ASSERT_GT(limited, 150);
    std::sort(ratios.begin(), ratios.end());
    // Conservative, but not by much: the bound reaches most of the way to contact.
    EXPECT_GT(ratios.front(), 0.3);
    EXPECT_GT(ratios[ratios.size() / 10], 0.7);
    EXPECT_GT(ratios[ratios.size() / 2], 0.8);
}

TEST(Ccd, PairsThatSetNoLimit) {
    const Points a{Vec3(0, 0, 0), Vec3(1, 0, 0), Vec3(0.5, -0.5, 0.1), Vec3(0.5, 0.5, 0.1)};
    Points moved = a;
    for (Vec3& p : moved) p += Vec3(3, -2, 5);
    EXPECT_EQ(additive_ccd(a, moved, true, 0.0, 1.0), 1.0);  // same motion for all four
    Points crash = a;
    crash[2].z() = crash[3].z() = -0.1;
    EXPECT_LT(additive_ccd(a, crash, true, 0.0, 1.0), 0.5);
    // Starting within the separation: no limit, whatever happens next.
    EXPECT_EQ(additive_ccd(a, crash, true, 0.1, 1.0), 1.0);
    EXPECT_EQ(additive_ccd(a, crash, true, 0.2, 1.0), 1.0);
    // A cut-off below the pair's time: it cannot lower the running minimum.
    const double t = additive_ccd(a, crash, true, 0.0, 1.0);
    EXPECT_EQ(additive_ccd(a, crash, true, 0.0, 0.5 * t), 1.0);
    EXPECT_EQ(additive_ccd(a, crash, true, 0.0, t), t);
}

TEST(Ccd, SlidingAtASmallGapIsNotStalled) {
    // A vertex 1e-6 m above a floor triangle sliding 3.3 cm: tens of thousands
    // of conservative passes, no contact, so no limit.
    const Points floor_pair{Vec3(-0.0165, 0.1, 1e-6), Vec3(-1, -1, 0), Vec3(1, -1, 0), Vec3(0, 1, 0)};
    Points slid = floor_pair;
    slid[0].x() = 0.0165;
    EXPECT_EQ(additive_ccd(floor_pair, slid, false, 0.0, 1.0), 1.0);
    // Sinking to half the gap meanwhile: still clear of 0.1 of the start gap.
    slid[0].z() = 0.5e-6;
    EXPECT_EQ(additive_ccd(floor_pair, slid, false, 0.0, 1.0), 1.0);
    // Sinking through it: stopped before the floor.
    slid[0].z() = -0.5e-6;
    const double t = additive_ccd(floor_pair, slid, false, 0.0, 1.0);
    EXPECT_GT(t, 0.3 * (2.0 / 3.0));
    EXPECT_LE(t, 2.0 / 3.0);

    // A point one unit above a large triangle that slides fast in its plane
    // while the point sinks slowly: some 9000 passes, and the gap never closes.
    const Points a{Vec3(0, 0, 1), Vec3(-1e5, -1e5, 0), Vec3(1e5, -1e5, 0), Vec3(0, 1e5, 0)};
    Points b = a;
    b[0].z() = 0.95;
    for (std::size_t k = 1; k < 4; ++k) b[k].x() += 8000.0;
    EXPECT_EQ(additive_ccd(a, b, false, 0.0, 1.0), 1.0);
    // A slide needing more passes than the cap limits the step to the time
    // reached, where the pair is still clear.
    const Points wide{Vec3(0, 0, 1), Vec3(-1e8, -1e8, 0), Vec3(1e8, -1e8, 0), Vec3(0, 1e8, 0)};
    Points far = wide;
    far[0].z() = 0.95;
    for (std::size_t k = 1; k < 4; ++k) far[k].x() += 1.2e6;
    const double capped = additive_ccd(wide, far, false, 0.0, 1.0);
    EXPECT_GT(capped, 0.6);
    EXPECT_LT(capped, 0.9);
    EXPECT_GT(true_distance2(wide, far, false, capped), 0.9);
}

TEST(Ccd, DegenerateInputStaysConservative) {
    // A point falling through a zero-area triangle (its corners on one line):
    // limited before it reaches the line, never NaN.
    const Points a{Vec3(0.3, 0.0, 0.5), Vec3(0, 0, 0), Vec3(1, 0, 0), Vec3(0.5, 0, 0)};
    Points b = a;
    b[0].z() = -0.5;
    const double t = additive_ccd(a, b, false, 0.0, 1.0);
    EXPECT_GT(t, 0.1);
    EXPECT_LE(t, 0.5);
    // Passing beside it: no limit.
    Points beside = b;
    beside[0].y() = 0.3;
    Points start = a;
    start[0].y() = 0.3;
    EXPECT_EQ(additive_ccd(start, beside, false, 0.0, 1.0), 1.0);
    // Non-finite start positions: no step.
    Points bad = a;
    bad[2].x() = std::nan("");
    EXPECT_EQ(additive_ccd(bad, b, false, 0.0, 1.0), 0.0);
    EXPECT_EQ(additive_ccd(bad, b, true, 0.0, 1.0), 0.0);
}

struct CrossingCase {
    double scale, angle, fa, fb, xi;  // xi in units of the start gap
};

TEST(Ccd, EdgesCrossingAtAnyScaleAndAngleNeverPassThrough) {
    // Edge b moves from 1 % of the edge length above edge a to as far below,
    // straight along the common normal; the pair's distance at time s is
    // sqrt(h(s)^2 + gap^2) exactly, with h(s) = h0 (1 - 2 s) and gap the
    // distance of the two edges seen along the normal.
    const Eigen::Matrix3d R = Eigen::AngleAxisd(0.7, Vec3(1, 2, 3).normalized()).toRotationMatrix();
    const Vec3 origin(0.3, -0.6, 0.8);
    const double pi = std::acos(-1.0);
    std::vector<CrossingCase> cases;
    for (double scale : {1.0, 1e-2, 1e-4, 1e-5})
        for (double angle : {20.0 * pi / 180.0, 0.3 * pi / 180.0, 1e-4, 1e-6, 2e-8, 2e-10, 1e-10, 0.0})
            for (auto [fa, fb] : {std::pair{0.5, 0.5}, {0.03, 0.9}, {0.999, 0.001}, {1.01, 0.5}, {0.5, -0.2}, {1.5, 1.5}})
                for (double xi : {0.0, 0.3}) cases.push_back({scale, angle, fa, fb, xi});
    int limited = 0, free = 0;
    for (const CrossingCase& c : cases) {
        const double h0 = 0.01 * c.scale, xi = c.xi * h0;
        const auto up = test::crossing_edges(c.scale, c.angle, c.fa, c.fb, h0, R, origin);
        const auto down = test::crossing_edges(c.scale, c.angle, c.fa, c.fb, -h0, R, origin);
        const Points start{up[0], up[1], up[2], up[3]}, end{down[0], down[1], down[2], down[3]};
        const double t = additive_ccd(start, end, true, xi, 1.0);
        const double gap = static_cast<double>(test::crossing_plane_gap(c.scale, c.angle, c.fa, c.fb));
        std::ostringstream what;
        what << "scale " << c.scale << " angle " << c.angle << " at " << c.fa << ", " << c.fb << " xi " << c.xi;
        ASSERT_GT(t, 0.0) << what.str();
        if (gap < xi || gap == 0.0) {
            // First time within xi.
            const double contact = (h0 - std::sqrt(xi * xi - gap * gap)) / (2.0 * h0);
            ASSERT_LE(t, contact) << what.str();
            ASSERT_GT(t, 0.5 * contact) << what.str();
            ++limited;
        } else if (gap - xi > 1.1 * 0.1 * (std::hypot(h0, gap) - xi)) {
            // Never closer than 0.1 of the start clearance: no limit at all.
            ASSERT_EQ(t, 1.0) << what.str();
            ++free;
        }
    }
    EXPECT_GT(limited, 100);
    EXPECT_GT(free, 20);
}
TEST(Ccd, MinimumSeparationOfAPair) {
    // Surface 0: two triangles sharing an edge (one component); surface 1: a triangle.
    Eigen::MatrixXd V(7, 3);
    V << 0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0.0, 0, 0, 0.5, 1, 0, 0.5, 0, 1, 0.5;
    const EdgeList E = test::edges({{0, 1}, {1, 2}, {2, 0}, {1, 3}, {3, 2}, {4, 5}, {5, 6}, {6, 4}});
    const CollisionMesh mesh(V, E, test::faces({{0, 1, 2}, {1, 3, 2}, {4, 5, 6}}), Eigen::VectorXd());
    const std::vector<std::int32_t> surf{0, 0, 0, 0, 1, 1, 1};
    const std::vector<double> offsets{0.01, 0.02};
    const std::vector<std::int32_t> roots = vertex_components(7, E);
    CcdMeshData data{&mesh, surf, offsets, roots, 0.1};
    // Across surfaces: the two offsets.
    EXPECT_DOUBLE_EQ(pair_minimum_separation(data, {4, 0, 1, 2}, false), 0.03);
    EXPECT_DOUBLE_EQ(pair_minimum_separation(data, {0, 1, 4, 5}, true), 0.03);
    // One surface, one piece: vertex 3 is sqrt(1/2) from face 0 at rest, so
    // within xi + dhat for dhat = 1 (xi 0) but not for dhat = 0.1 (twice the offset).
    EXPECT_DOUBLE_EQ(pair_minimum_separation(data, {3, 0, 1, 2}, false), 0.02);
    data.dhat = 1.0;
    EXPECT_DOUBLE_EQ(pair_minimum_separation(data, {3, 0, 1, 2}, false), 0.0);
    // Not in one piece: offsets only, however close.
    V(3, 2) = 5.0;
    EXPECT_DOUBLE_EQ(pair_minimum_separation(data, {4, 0, 1, 2}, false), 0.03);
    const CollisionMesh raised(V, E, mesh.F, Eigen::VectorXd());
    data.mesh = &raised;
    EXPECT_DOUBLE_EQ(pair_minimum_separation(data, {3, 0, 1, 2}, false), 0.02);
}

TEST(Ccd, MeshBoundIsTheSmallestPairBoundOnAnyThreadCount) {
    const test::Scene s = test::tangle_scene(51, 3, 6);
    const CollisionMesh mesh = s.mesh();
    const Eigen::MatrixXd X1 = test::displaced(s.V, 0.08, 9);
    std::vector<double> offsets{0.002, 0.001, 0.0, 0.003};
    const std::vector<std::int32_t> roots = vertex_components(static_cast<std::int32_t>(s.V.rows()), s.E);
    const CcdMeshData data{&mesh, s.group, offsets, roots, 0.01};
    BroadphaseCandidates c;
    flat_query_once(mesh, {}, s.V, X1, [](std::int32_t, std::int32_t) { return false; }, 0.01, c);
    ASSERT_GT(c.ee.size() + c.fv.size(), 1000u);
    double expected = 1.0;
    for (std::size_t i = 0; i < c.ee.size() + c.fv.size(); ++i) {
        expected = std::min(expected, candidate_time_of_impact(data, s.V, X1, c.ee, c.fv, i, 1.0));
    }
    ASSERT_LT(expected, 1.0);
    double one = 0.0, many = 0.0;
    tbb::task_arena(1).execute([&] { one = mesh_pair_step_bound(data, s.V, X1, c.ee, c.fv); });
    tbb::task_arena(8).execute([&] { many = mesh_pair_step_bound(data, s.V, X1, c.ee, c.fv); });
    EXPECT_EQ(one, expected);
    EXPECT_EQ(many, expected);
    EXPECT_EQ(mesh_pair_step_bound(data, s.V, X1, {}, {}), 1.0);
}

struct PlaneCase {
    const char* name;
    double z0, z1, offset;
    double expected;
};

TEST(Ccd, PlaneBound) {
    // Plane z = 0 with a non-unit normal; one vertex moving from z0 to z1.
    const Eigen::MatrixX3d origins = Eigen::RowVector3d(0, 0, 0);
    const Eigen::MatrixX3d normals = Eigen::RowVector3d(0, 0, 2);
    const std::vector<PlaneCase> cases = {
        {"misses", 1.0, 0.5, 0.0, 1.0},
        // Gap 1 beyond the offset: stop after covering 80 % of it.
        {"heading_in", 1.0, -1.0, 0.0, 0.4},
        {"heading_in_with_offset", 1.1, -0.9, 0.1, 0.4},
        // On the plane: it may leave outward, but not go in or along it.
        {"on_the_plane_leaving", 0.0, 1.0, 0.0, 1.0},
        {"on_the_plane_leaving_with_offset", 0.0, 1.0, 0.1, 1.0},
        {"on_the_plane_heading_in", 0.0, -1.0, 0.0, 0.0},
        {"on_the_plane_sliding", 0.0, 0.0, 0.0, 0.0},
        {"within_offset", 0.05, -1.0, 0.1, 1.0},
        {"from_below", -1.0, 1.0, 0.0, 0.4},
        {"parallel_motion", 1.0, 1.0, 0.0, 1.0},
        // 80 % of the gap takes less than 1e-6 of the step: 0.8 of the time to the offset.
        {"tiny_time", 1e-7, -1.0, 0.0, 0.8 * 1e-7 / (1.0 + 1e-7)},
    };
    for (const PlaneCase& pc : cases) {
        Eigen::MatrixXd X0(2, 3), X1(2, 3);
        X0 << 0.3, 0.2, pc.z0, 9, 9, 9;
        X1 << 0.3, 0.2, pc.z1, 9, 9, -9;
        const std::vector<std::int32_t> verts{0};
        const std::vector<double> offs{pc.offset, 0.0};
        EXPECT_NEAR(plane_step_bound(X0, X1, verts, offs, origins, normals), pc.expected, 1e-12) << pc.name;
    }
    // No planes, mismatched counts or no vertices: 1.
    Eigen::MatrixXd X0(1, 3), X1(1, 3);
    X0 << 0, 0, 1;
    X1 << 0, 0, -1;
    const std::vector<std::int32_t> verts{0};
    const std::vector<double> offs{0.0};
    EXPECT_EQ(plane_step_bound(X0, X1, verts, offs, Eigen::MatrixX3d(0, 3), Eigen::MatrixX3d(0, 3)), 1.0);
    EXPECT_EQ(plane_step_bound(X0, X1, verts, offs, origins, Eigen::MatrixX3d(2, 3)), 1.0);
    EXPECT_EQ(plane_step_bound(X0, X1, {}, offs, origins, normals), 1.0);
}

TEST(Ccd, CurveNeighboursAreFiltered) {
    // One curve 0-1-2-3-4-5 of unit edges, and a second curve 6-7.
    Eigen::MatrixXd V(8, 3);
    for (int i = 0; i < 6; ++i) V.row(i) << i, 0, 0;
    V.row(6) << 0, 1, 0;
    V.row(7) << 1, 1, 0;
    const EdgeList E = test::edges({{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {6, 7}});
    Eigen::VectorXi curve;
    Eigen::VectorXd arc;
    curve_arc_length(V, E, FaceList(), curve, arc);
    const std::vector<std::int32_t> vc(curve.data(), curve.data() + curve.size());
    const std::vector<double> va(arc.data(), arc.data() + arc.size());
    const std::vector<std::int32_t> surf(8, 0);
    const std::vector<double> offsets{0.5};  // 4 offsets = 2 units of arc length
    std::vector<CandidatePair> ee{{0, 2}, {0, 3}, {0, 4}, {1, 5}, {0, 5}, {1, 3}};
    filter_curve_neighbours(E, vc, va, surf, offsets, ee);
    // (0, 2): ends 1 and 2 one unit apart; (1, 3): 2 and 3; (0, 3): ends 1 and 3 two units apart stay.
    EXPECT_EQ(ee, (std::vector<CandidatePair>{{0, 3}, {0, 4}, {1, 5}, {0, 5}}));
}

// --- long slides and thin triangles against exact references -------------------

TEST(Ccd, SlideAtANanometreGapFarFromTheOriginStopsBeforeTheTriangle) {
    // A point 1.26 nm above a 1.2 m triangle 14 m from the origin slides about
    // 5 mm and ends just under its plane: some 650000 passes.
    const Points a{Vec3(-11.900411465542403, 11.081646317008271, -0.40063404794860807),
                   Vec3(-10.23511290107737, 14.42898329581857, -1.4693316421357572),
                   Vec3(-12.438812552151987, 8.3807216964743105, -4.9808593203737228),
                   Vec3(-12.472565970718332, 11.550459614540438, 4.892782184160918)};
    Points b = a;
    b[0] = Vec3(-11.900678878240084, 11.081231314653335, -0.40008962544031307);
    const double crossing = test::quad_crossing_time(a[0], b[0], a[1], a[2], a[3]);
    ASSERT_NEAR(crossing, 0.9575, 1e-4);
    const double t = additive_ccd(a, b, false, 0.0, 1.0);
    EXPECT_LE(t, crossing);
    EXPECT_GT(t, 0.5 * crossing);
}

struct SlideCase {
    double distance;  // of the triangle from the origin
    double gap;       // of the point above it at the start
};

void PrintTo(const SlideCase& c, std::ostream* os) { *os << c.distance << " m out, gap " << c.gap; }

class LongSlide : public ::testing::TestWithParam<SlideCase> {};

TEST_P(LongSlide, NeverPastFirstContact) {
    // A point slides 2e5 gaps over a 1.2 m triangle, hundreds of thousands of
    // passes: every other slide ends under the plane (first contact at the
    // exact crossing of the doubles), the rest at half the gap above it (no
    // contact, so no limit either).
    const SlideCase c = GetParam();
    std::mt19937 rng(static_cast<unsigned>(c.distance * 1000.0 + c.gap * 1e12));
    std::uniform_real_distribution<double> u(0.0, 1.0), m(-1.0, 1.0);
    for (int k = 0; k < 8; ++k) {
        const Eigen::Matrix3d R = Eigen::Quaterniond(m(rng), m(rng), m(rng), m(rng)).normalized().toRotationMatrix();
        const Vec3 centre = c.distance * Vec3(m(rng), m(rng), m(rng)).normalized();
        auto local = [&](double x, double y, double z) -> Vec3 { return centre + R * Vec3(x, y, z); };
        const bool through = k % 2 == 0;
        const double slide = 2e5 * c.gap, heading = 2.0 * std::acos(-1.0) * u(rng);
        const double end_height = through ? -c.gap * (0.2 + u(rng)) : 0.5 * c.gap;
        const double x0 = 0.05 * m(rng), y0 = 0.05 * m(rng);
        const Points a{local(x0, y0, c.gap), local(-0.6, -0.5, 0), local(0.6, -0.5, 0), local(0, 0.7, 0)};
        Points b = a;
        b[0] = local(x0 + slide * std::cos(heading), y0 + slide * std::sin(heading), end_height);
        const double crossing = test::quad_crossing_time(a[0], b[0], a[1], a[2], a[3]);
        ASSERT_EQ(crossing <= 1.0, through) << k;
        const double t = additive_ccd(a, b, false, 0.0, 1.0);
        if (through) {
            ASSERT_LE(t, crossing) << k;
            ASSERT_GT(t, 0.5 * crossing) << k;
        } else {
            ASSERT_EQ(t, 1.0) << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(FarAndClose, LongSlide,
                         ::testing::Values(SlideCase{1, 1e-9}, SlideCase{1, 3e-9}, SlideCase{1, 1e-8},
                                           SlideCase{10, 1e-9}, SlideCase{10, 3e-9}, SlideCase{10, 1e-8},
                                           SlideCase{100, 1e-9}, SlideCase{100, 3e-9}, SlideCase{100, 1e-8}));

TEST(Ccd, PointThroughAHairThinTriangleIsStoppedBeforeIt) {
    // A 1 m sliver 1e-12 m high; the point starts 1e-7 m above its inside and
    // moves straight down through it.
    const Points a{Vec3(-0.22981576092716841, -0.079404211176637082, 0.17572617129184995), Vec3(0, 0, 0),
                   Vec3(-0.76605275007670537, -0.26468057623421198, 0.58575368258700888),
                   Vec3(-0.38302637503840103, -0.13234028811799098, 0.29287684129304137)};
    Points b = a;
    b[0] = Vec3(-0.22981588911888376, -0.079404134564421094, 0.17572603826007752);
    const double start = std::sqrt(static_cast<double>(test::quad_point_triangle_distance2(a[0], a[1], a[2], a[3])));
    ASSERT_NEAR(start, 1e-7, 1e-12);
    EXPECT_NEAR(std::sqrt(ccd_pair_distance(a, false)), start, 1e-15);
    const double crossing = test::quad_crossing_time(a[0], b[0], a[1], a[2], a[3]);
    ASSERT_NEAR(crossing, 0.5, 1e-3);
    const double t = additive_ccd(a, b, false, 0.0, 1.0);
    EXPECT_LE(t, crossing);
    EXPECT_GT(t, 0.5 * crossing);
}

class ThinTriangleCcd : public ::testing::TestWithParam<double> {};

TEST_P(ThinTriangleCcd, NeverPastFirstContactAndTheDistanceIsTheTrueOne) {
    // A point passes down through a thin triangle in a random placement, from
    // 1e-9 to 1e-6 of its length above to about as far below, straight or
    // slanting along it: never past the exact crossing, and the start
    // distance the bound works from is the true one to within rounding of the
    // coordinates.
    const double aspect = GetParam();
    std::mt19937 rng(static_cast<unsigned>(-std::log10(aspect)));
    std::uniform_real_distribution<double> u(0.0, 1.0), m(-1.0, 1.0);
    constexpr double eps = std::numeric_limits<double>::epsilon();
    int crossed = 0;
    for (int k = 0; k < 300; ++k) {
        const test::ThinTriangle tri = test::random_thin_triangle(rng, aspect);
        const double gap = std::pow(10.0, -9.0 + 3.0 * u(rng));
        const double wa = u(rng), wb = (1.0 - wa) * u(rng);
        const double slant = k % 2 == 0 ? 0.0 : gap * m(rng);
        const Points start{tri.over(wa, wb, gap), tri.t[0], tri.t[1], tri.t[2]};
        Points end = start;
        end[0] = tri.over(wa, wb, -gap * (0.5 + u(rng))) + tri.length * slant * (tri.R * Vec3::UnitX());
        const double scale = tri.length + tri.origin.norm();
        const double d_true =
            std::sqrt(static_cast<double>(test::quad_point_triangle_distance2(start[0], tri.t[0], tri.t[1], tri.t[2])));
        ASSERT_NEAR(std::sqrt(ccd_pair_distance(start, false)), d_true, 4.0 * eps * scale) << k;
        const double crossing = test::quad_crossing_time(start[0], end[0], tri.t[0], tri.t[1], tri.t[2]);
        const double t = additive_ccd(start, end, false, 0.0, 1.0);
        if (crossing <= 1.0) {
            ++crossed;
            ASSERT_LE(t, crossing) << k;
        }
    }
    EXPECT_GT(crossed, 100);
}

INSTANTIATE_TEST_SUITE_P(Aspects, ThinTriangleCcd, ::testing::Values(1e-16, 1e-14, 1e-12, 1e-10, 1e-8, 1e-6));

}  // namespace
}  // namespace quoril::contact
