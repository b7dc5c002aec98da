/*
 * Checks closest-point queries in two layers: first the weights computed for a single triangle,
 * then the tree that searches a whole mesh. Expected distances come from hand-worked cases or from
 * a slower oracle that shares no code with the tested functions; for the tree, that oracle is run
 * over every triangle. Comparisons with the oracle allow a small tolerance, while results that
 * must repeat bit for bit, such as those from one and from eight threads, are compared exactly.
 * Random inputs use fixed seeds.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "geometry/mesh_bvh.hpp"

namespace quoril {
namespace {

using Vec3 = Eigen::Vector3d;

// Independent oracle: project onto the plane; if the projection lies inside
// (by signed areas) that is the answer, else the nearest point of the sides.
Vec3 segment_closest(const Vec3& p, const Vec3& u, const Vec3& v) {
    const Vec3 d = v - u;
    const double l2 = d.squaredNorm();
    // A side of zero length would divide zero by zero here, so t stays 0 and the result is u. The
    // clamp keeps the point between u and v.
    const double t = l2 > 0 ? std::clamp((p - u).dot(d) / l2, 0.0, 1.0) : 0.0;
    return u + t * d;
}

double oracle_sq_dist(const Vec3& p, const Vec3& a, const Vec3& b, const Vec3& c) {
    const Vec3 n = (b - a).cross(c - a);
    double best = std::numeric_limits<double>::infinity();
    // A triangle without area has no usable normal. It skips the plane step, and the three sides
    // alone give its distance.
    if (n.squaredNorm() > 1e-300) {
        const Vec3 q = p - n * ((p - a).dot(n) / n.squaredNorm());
        // Each value tells on which side of one edge q lies, measured along n. Since n comes from
        // the same vertex order, an inside point gives three non-negative values for either
        // winding.
        const double s0 = (b - a).cross(q - a).dot(n), s1 = (c - b).cross(q - b).dot(n),
                     s2 = (a - c).cross(q - c).dot(n);
        if (s0 >= 0 && s1 >= 0 && s2 >= 0) best = (p - q).squaredNorm();
    }
    // The sides are tried even when the projection was inside. No point of the triangle is nearer
    // than that projection, so the minimum then stays the same apart from rounding.
    for (const Vec3& x : {segment_closest(p, a, b), segment_closest(p, b, c), segment_closest(p, c, a)})
        best = std::min(best, (p - x).squaredNorm());
    return best;
}

struct RandomMesh {
    RowMatX3d V;
    RowMatX3i F;
};

// Triangle t owns vertices 3t to 3t + 2, so no two triangles share one. Centres within 5 and
// offsets within 0.6 of zero keep every triangle inside [-5.6, 5.6] on each axis.
RandomMesh random_soup(int triangles, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> pos(-5, 5), off(-0.6, 0.6);
    RandomMesh m;
    m.V.resize(3 * triangles + 5, 3);  // a few vertices no triangle uses
    m.F.resize(triangles, 3);
    for (int t = 0; t < triangles; ++t) {
        const Vec3 c(pos(rng), pos(rng), pos(rng));
        for (int k = 0; k < 3; ++k) {
            m.V.row(3 * t + k) = (c + Vec3(off(rng), off(rng), off(rng))).transpose();
            m.F(t, k) = 3 * t + k;
        }
    }
    for (int k = 0; k < 5; ++k) m.V.row(3 * triangles + k) << 100.0 + k, 0, 0;
    return m;
}

TEST(ClosestPointOnTriangle, Regions) {
    const Vec3 a(0, 0, 0), b(2, 0, 0), c(0, 2, 0);
    struct Case {
        Vec3 p;
        Vec3 w;
    };
    // Expected weights are in the order A, B, C. For edge AB, (0.5, -2, 1) drops to (0.5, 0, 0), a
    // quarter of the way along a side of length 2, hence (0.75, 0.25, 0).
    const std::vector<Case> cases = {
        {{-1, -1, 3}, {1, 0, 0}},       // vertex A
        {{3, -1, -2}, {0, 1, 0}},       // vertex B
        {{-1, 3, 1}, {0, 0, 1}},        // vertex C
        {{0.5, -2, 1}, {0.75, 0.25, 0}},  // edge AB
        {{-3, 1.5, 0}, {0.25, 0, 0.75}},  // edge AC
        {{2, 2, 5}, {0, 0.5, 0.5}},     // edge BC
        {{0.5, 0.5, -4}, {0.5, 0.25, 0.25}},  // interior
    };
    for (const auto& cs : cases) {
        const Vec3 w = closest_point_on_triangle(cs.p, a, b, c);
        EXPECT_NEAR((w - cs.w).norm(), 0.0, 1e-15) << cs.p.transpose();
        // The sum must be exactly 1, although the single weights may be off by 1e-15.
        EXPECT_EQ(w.sum(), 1.0);
    }
}

TEST(ClosestPointOnTriangle, MatchesOracleOnRandomInput) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> u(-2, 2);
    for (int i = 0; i < 20000; ++i) {
        const Vec3 a(u(rng), u(rng), u(rng)), b(u(rng), u(rng), u(rng)), c(u(rng), u(rng), u(rng));
        // The factor 3 spreads queries over [-6, 6] around triangles in [-2, 2], so vertex and
        // edge regions are hit as well as interiors.
        const Vec3 p(3 * u(rng), 3 * u(rng), 3 * u(rng));
        const Vec3 w = closest_point_on_triangle(p, a, b, c);
        ASSERT_GE(w.minCoeff(), -1e-12);
        const Vec3 x = w[0] * a + w[1] * b + w[2] * c;
        ASSERT_NEAR((p - x).squaredNorm(), oracle_sq_dist(p, a, b, c), 1e-12);
    }
}

TEST(ClosestPointOnTriangle, TrianglesWithoutArea) {
    struct Case {
        Vec3 a, b, c, p;
    };
    const std::vector<Case> cases = {
        {{0, 0, 0}, {0, 0, 0}, {2, 0, 0}, {1, 1, 0}},   // A = B: nearest on AC
        {{0, 0, 0}, {2, 0, 0}, {2, 0, 0}, {1, -1, 0}},  // B = C
        {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}},   // a point
        {{0, 0, 0}, {2, 0, 0}, {1, 0, 0}, {1.5, 1, 0}}, // collinear
        {{0, 0, 0}, {1, 0, 0}, {3, 0, 0}, {2, 0.5, 0}}, // collinear, C beyond B
    };
    for (const auto& cs : cases) {
        const Vec3 w = closest_point_on_triangle(cs.p, cs.a, cs.b, cs.c);
        // Dividing by a zero area or a zero side length would show up here as NaN or infinity.
        ASSERT_TRUE(w.allFinite());
        EXPECT_NEAR(w.sum(), 1.0, 1e-15);
        // With coinciding vertices many weights describe the same point, so the test compares the
        // distance of the rebuilt point and not the weights. In the last case that point is (2, 0,
        // 0), past B, with squared distance 0.25.
        const Vec3 x = w[0] * cs.a + w[1] * cs.b + w[2] * cs.c;
        EXPECT_NEAR((cs.p - x).squaredNorm(), oracle_sq_dist(cs.p, cs.a, cs.b, cs.c), 1e-14);
    }
}

TEST(MeshBvh, EqualsBruteForceOnRandomMeshes) {
    for (int n : {1, 2, 9, 500, 3000}) {
        const RandomMesh m = random_soup(n, 10u + static_cast<unsigned>(n));
        MeshBvh bvh(m.V, m.F);
        std::mt19937 rng(99);
        std::uniform_real_distribution<double> pos(-8, 8);
        RowMatX3d P(400, 3);
        // Queries reach 8 while the triangles end at 5.6, so some start outside the bounds of the
        // whole mesh.
        for (Eigen::Index i = 0; i < P.rows(); ++i) P.row(i) << pos(rng), pos(rng), pos(rng);
        const ClosestPoints r = bvh.closest_points(P);
        for (Eigen::Index i = 0; i < P.rows(); ++i) {
            const Vec3 p = P.row(i).transpose();
            double best = std::numeric_limits<double>::infinity();
            for (int f = 0; f < n; ++f)
                best = std::min(best, oracle_sq_dist(p, m.V.row(m.F(f, 0)).transpose(),
                                                     m.V.row(m.F(f, 1)).transpose(),
                                                     m.V.row(m.F(f, 2)).transpose()));
            ASSERT_NEAR(r.sqrD[i], best, 1e-12) << "n " << n << " query " << i;
            ASSERT_GE(r.face[i], 0);
            const Vec3 x = r.closest.row(i).transpose();
            // The point lies on the reported face, and sqrD is exactly |p - x|^2.
            const auto f = r.face[i];
            // The tolerance applies to a squared distance, so the point may lie about 1e-10 off
            // the face.
            EXPECT_NEAR(oracle_sq_dist(x, m.V.row(m.F(f, 0)).transpose(), m.V.row(m.F(f, 1)).transpose(),
                                       m.V.row(m.F(f, 2)).transpose()),
                        0.0, 1e-20);
            // Floating-point addition is not associative. The exact comparison below depends on
            // this grouping, x and y first and then z.
            const double dx = p.x() - x.x(), dy = p.y() - x.y(), dz = p.z() - x.z();
            EXPECT_EQ(r.sqrD[i], (dx * dx + dy * dy) + dz * dz);
        }
    }
}

TEST(MeshBvh, NoTrianglesAndNoQueries) {
    RowMatX3d V(2, 3);
    V << 0, 0, 0, 1, 1, 1;
    MeshBvh bvh(V, RowMatX3i(0, 3));
    RowMatX3d P(2, 3);
    P << 1, 2, 3, -4, 5, 6;
    // Without triangles there is no nearest face: the distance is infinite, the face is -1 and the
    // closest point repeats the query.
    const auto r = bvh.closest_points(P);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(r.sqrD[i], std::numeric_limits<double>::infinity());
        EXPECT_EQ(r.face[i], -1);
        EXPECT_EQ(r.closest.row(i), P.row(i));
    }
    const auto e = bvh.closest_points(RowMatX3d(0, 3));
    EXPECT_EQ(e.sqrD.size(), 0);
    EXPECT_EQ(e.face.size(), 0);
    EXPECT_EQ(e.closest.rows(), 0);
}

TEST(MeshBvh, SingleTriangleAndInteriorPoint) {
    RowMatX3d V(3, 3);
    V << 0, 0, 0, 1, 0, 0, 0, 1, 0;
    RowMatX3i F(1, 3);
    F << 0, 1, 2;
    MeshBvh bvh(V, F);
    RowMatX3d P(3, 3);
    P << 0.25, 0.25, 0.0, 5, 5, 5, -1, -1, 0;
    const auto r = bvh.closest_points(P);
    // The extra parentheses keep the commas between the template arguments from splitting the
    // macro's arguments.
    EXPECT_EQ(r.face, (Eigen::Matrix<std::int32_t, Eigen::Dynamic, 1>::Zero(3)));
    EXPECT_NEAR(r.sqrD[0], 0.0, 1e-30);
    EXPECT_EQ(r.closest.row(2), Eigen::RowVector3d(0, 0, 0));  // vertex A
    EXPECT_EQ(r.sqrD[2], 2.0);
}

TEST(MeshBvh, SharedVertexGoesToFirstTraversedTriangle) {
    // Two triangles meeting at vertex 0; the query is nearest to that vertex.
    RowMatX3d V(5, 3);
    V << 0, 0, 0, 1, 0, 0, 0, 1, 0, -1, 0, 0, 0, -1, 0;
    RowMatX3i F(2, 3);
    F << 0, 1, 2, 0, 3, 4;
    MeshBvh bvh(V, F);
    RowMatX3d P(1, 3);
    P << 0, 0, 1;
    const auto r = bvh.closest_points(P);
    EXPECT_EQ(r.sqrD[0], 1.0);
    // Both triangles are at squared distance 1, so the tie goes to the root's first child. The
    // complement turns that child entry into a face index: -1 means face 0 and -2 means face 1.
    EXPECT_EQ(r.face[0], ~bvh.tree().nodes()[0].child[0]);
}

TEST(MeshBvh, AcceptsStridedQueries) {
    const RandomMesh m = random_soup(50, 3u);
    MeshBvh bvh(m.V, m.F);
    Eigen::Matrix<double, Eigen::Dynamic, 5, Eigen::RowMajor> wide(30, 5);
    wide.setRandom();
    wide *= 6.0;
    // The view takes the first three of five columns, so its rows lie five doubles apart. Reading
    // it as packed data would mix in columns 3 and 4 and differ from the compact copy queried
    // below.
    Eigen::Map<const RowMatX3d, 0, Eigen::OuterStride<>> view(wide.data(), 30, 3, Eigen::OuterStride<>(5));
    const auto a = bvh.closest_points(view);
    const auto b = bvh.closest_points(RowMatX3d(wide.leftCols(3)));
    EXPECT_EQ(a.sqrD, b.sqrD);
    EXPECT_EQ(a.face, b.face);
    EXPECT_EQ(a.closest, b.closest);
}

TEST(MeshBvh, RefusesIndicesOutsideTheVertices) {
    RowMatX3d V(3, 3);
    V.setZero();
    // These are the nearest invalid values on both sides of the range [0, 3). Triangle 0 is valid,
    // so the message must name triangle 1.
    for (int bad : {3, -1}) {
        RowMatX3i F(2, 3);
        F << 0, 1, 2, 0, bad, 2;
        try {
            MeshBvh bvh(V, F);
            FAIL();
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()),
                      "MeshBvh: triangle 1 names vertex " + std::to_string(bad) + ", outside [0, 3)");
        }
    }
}

TEST(MeshBvh, SameResultsOnOneAndManyThreads) {
    const RandomMesh m = random_soup(20000, 5u);
    std::mt19937 rng(4);
    std::uniform_real_distribution<double> pos(-6, 6);
    RowMatX3d P(20000, 3);
    for (Eigen::Index i = 0; i < P.rows(); ++i) P.row(i) << pos(rng), pos(rng), pos(rng);
    auto run = [&](int threads) {
        ClosestPoints r;
        tbb::task_arena arena(threads);
        arena.execute([&] {
            // The tree is built inside the arena too, so the comparison covers construction as
            // well as queries, including which face is reported.
            MeshBvh bvh(m.V, m.F);
            r = bvh.closest_points(P);
        });
        return r;
    };
    const auto a = run(1), b = run(8);
    EXPECT_EQ(a.sqrD, b.sqrD);
    EXPECT_EQ(a.face, b.face);
    EXPECT_EQ(a.closest, b.closest);
}

}  // namespace
}  // namespace quoril
