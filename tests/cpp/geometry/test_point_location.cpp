/*
 * Checks fem::locate_rest_points, which finds for each query point a rest element containing it
 * and returns that element's nodes with interpolation weights. The stencils lie in flat arrays,
 * with row_starts marking where the entries of each point begin. The expected weights come from a
 * second route: sub-tet volumes, products of 1-D hats, or shape functions at reference coordinates
 * known in advance. Further tests fix the choice between touching elements, the tolerance at the
 * surface, the failure messages and the agreement between thread counts.
 */
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "fem/elastic_group.hpp"
#include "geometry/geometry_test_util.hpp"
#include "geometry/mesh.hpp"
#include "geometry/point_location.hpp"
#include "geometry/shape_functions.hpp"

namespace quoril {
namespace {

// One element per row with the width fixed at compile time, so the element's node count is known
// from the type.
template <int N>
using Conn = Eigen::Matrix<std::int32_t, Eigen::Dynamic, N, Eigen::RowMajor>;

using test::error_of;

// Returns the determinant, which is six times the signed volume: the unit tet gives 1. The factor
// cancels in volume_barycentric, which uses ratios only.
double tet_volume(const Eigen::Vector3d& a, const Eigen::Vector3d& b, const Eigen::Vector3d& c,
                  const Eigen::Vector3d& d) {
    Eigen::Matrix3d M;
    M << b - a, c - a, d - a;
    return M.determinant();
}

// Barycentric weights as ratios of sub-tet volumes.
Eigen::Vector4d volume_barycentric(const RowMatX3d& X, const Eigen::RowVector4i& t, const Eigen::Vector3d& p) {
    Eigen::Vector3d v[4];
    for (int k = 0; k < 4; ++k) v[k] = X.row(t[k]).transpose();
    const double vol = tet_volume(v[0], v[1], v[2], v[3]);
    Eigen::Vector4d w;
    for (int k = 0; k < 4; ++k) {
        // A fresh copy of the corners for each k, so that exactly one is replaced by p. The weight
        // is 1 with p at corner k, 0 on the opposite face and negative beyond that face.
        Eigen::Vector3d u[4] = {v[0], v[1], v[2], v[3]};
        u[k] = p;
        w[k] = tet_volume(u[0], u[1], u[2], u[3]) / vol;
    }
    return w;
}

// The seed is an argument, so each test draws the same points from run to run and a failing point
// index can be looked up again.
RowMatX3d random_points_in_box(int n, const Eigen::Vector3d& lo, const Eigen::Vector3d& hi, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    RowMatX3d P(n, 3);
    for (int i = 0; i < n; ++i)
        for (int d = 0; d < 3; ++d) P(i, d) = lo[d] + (hi[d] - lo[d]) * u(rng);
    return P;
}

TEST(PointLocation, TetWeightsAreBarycentric) {
    TetMesh m = make_beam_tet_mesh({2, 1, 1.5}, {4, 3, 3});
    // Move the interior nodes so that the tets are not all alike.
    std::mt19937 rng(4);
    std::uniform_real_distribution<double> jitter(-0.05, 0.05);
    for (Eigen::Index i = 0; i < m.vertices.rows(); ++i) {
        const Eigen::RowVector3d x = m.vertices.row(i);
        // The comparisons are strict so that surface nodes stay put. If they moved, the mesh would
        // no longer fill the box and some of the random points could lie in no element.
        if (x[0] > 0 && x[0] < 2 && x[1] > 0 && x[1] < 1 && x[2] > 0 && x[2] < 1.5)
            m.vertices.row(i) += Eigen::RowVector3d(jitter(rng), jitter(rng), jitter(rng));
    }
    const RowMatX3d P = random_points_in_box(2000, {0, 0, 0}, {2, 1, 1.5}, 9u);
    const PointStencils s = fem::locate_rest_points(m.vertices, m.tets, P);
    // One start per point plus a closing entry, hence 2001 for 2000 points. Each tet contributes
    // four entries, so point i begins at 4 * i.
    ASSERT_EQ(s.row_starts.size(), 2001u);
    for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(s.row_starts[static_cast<std::size_t>(i)], 4 * i);
        // Find the element by its nodes; its volume barycentrics must match.
        Eigen::RowVector4i t;
        for (int k = 0; k < 4; ++k) t[k] = s.nodes[static_cast<std::size_t>(4 * i + k)];
        const Eigen::Vector4d w = volume_barycentric(m.vertices, t, P.row(i).transpose());
        // Slightly negative values are allowed because a point on or next to a face can come out
        // just below zero by rounding.
        EXPECT_GE(w.minCoeff(), -1e-10);
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(s.weights[static_cast<std::size_t>(4 * i + k)], w[k], 1e-12);
    }
    // The node row is one of the mesh's element rows, in connectivity order.
    std::set<std::vector<int>> rows;
    // The rows are stored unsorted, so a stencil that lists the right four nodes in another order
    // is not found. The loop below samples each 37th point.
    for (Eigen::Index e = 0; e < m.tets.rows(); ++e) rows.insert({m.tets(e, 0), m.tets(e, 1), m.tets(e, 2), m.tets(e, 3)});
    for (int i = 0; i < 2000; i += 37)
        EXPECT_TRUE(rows.count({s.nodes[4 * i], s.nodes[4 * i + 1], s.nodes[4 * i + 2], s.nodes[4 * i + 3]}));
}

TEST(PointLocation, HexWeightsAreTrilinear) {
    const Eigen::Vector3d size(3, 2, 1), lo(-1, 0.5, 2);
    const Eigen::Vector3i res(3, 4, 2);
    const HexMesh m = make_beam_hex_mesh(size, res, lo);
    const RowMatX3d P = random_points_in_box(1500, lo, lo + size, 3u);
    const PointStencils s = fem::locate_rest_points(m.vertices, m.hexes, P);
    // The cell size is (1, 0.5, 0.5) here. Unequal cells and a shifted origin would expose
    // mixed-up axes or a forgotten offset.
    const Eigen::Vector3d h = size.cwiseQuotient(res.cast<double>());
    for (int i = 0; i < 1500; ++i) {
        const Eigen::Vector3d p = P.row(i).transpose();
        // The first node of a stencil is taken as the low corner of its cell, which makes t the
        // position inside the cell, from 0 to 1 along each axis.
        const Eigen::Vector3d corner = m.vertices.row(s.nodes[static_cast<std::size_t>(8 * i)]).transpose();
        const Eigen::Vector3d t = (p - corner).cwiseQuotient(h);
        for (int k = 0; k < 8; ++k) {
            const Eigen::Vector3d xk = m.vertices.row(s.nodes[static_cast<std::size_t>(8 * i + k)]).transpose();
            // The 1-D hat of each axis: 1 - t at the low node, t at the high one.
            double w = 1.0;
            // Compares with the middle of the cell and not with the exact node position, so
            // rounding cannot put a node on the wrong side. For t = (0.2, 0.5, 0.9) the low corner
            // gets 0.8 * 0.5 * 0.1 = 0.04.
            for (int d = 0; d < 3; ++d) w *= (xk[d] > corner[d] + 0.5 * h[d]) ? t[d] : 1.0 - t[d];
            EXPECT_NEAR(s.weights[static_cast<std::size_t>(8 * i + k)], w, 1e-12);
        }
    }
}

// One curved quadratic element around reference nodes ref, mapped by phi.
template <int N, class Ref, class Phi>
RowMatX3d curved_nodes(const Ref& ref, Phi phi) {
    // Reads only the first N entries of ref. This lets one table of hex reference nodes serve both
    // the 27-node and the 20-node element, as long as the smaller element's nodes come first.
    RowMatX3d X(N, 3);
    for (int k = 0; k < N; ++k) X.row(k) = phi(Eigen::Vector3d(ref[k][0], ref[k][1], ref[k][2])).transpose();
    return X;
}

// Takes known reference coordinates forward through the shape functions to get points, then asks
// the locator for the weights. It has to invert the curved map to return the same shape values.
template <int N, class Values>
void expect_round_trip(const RowMatX3d& X, Values values, const std::vector<Eigen::Vector3d>& xis) {
    Conn<N> conn(1, N);
    for (int k = 0; k < N; ++k) conn(0, k) = k;
    RowMatX3d P(static_cast<Eigen::Index>(xis.size()), 3);
    for (std::size_t i = 0; i < xis.size(); ++i)
        P.row(static_cast<Eigen::Index>(i)) = (X.transpose() * values(xis[i])).transpose();
    const PointStencils s = fem::locate_rest_points(X, conn, P);
    for (std::size_t i = 0; i < xis.size(); ++i) {
        const auto expected = values(xis[i]);
        // Blending the nodes with the returned weights must give back the query point. This does
        // not use the expected shape values, so it tests the stencil on its own.
        Eigen::Vector3d blended = Eigen::Vector3d::Zero();
        for (int k = 0; k < N; ++k) {
            EXPECT_EQ(s.nodes[i * N + static_cast<std::size_t>(k)], k);
            EXPECT_NEAR(s.weights[i * N + static_cast<std::size_t>(k)], expected[k], 1e-10) << "point " << i;
            blended += s.weights[i * N + static_cast<std::size_t>(k)] * X.row(k).transpose();
        }
        EXPECT_NEAR((blended - P.row(static_cast<Eigen::Index>(i)).transpose()).norm(), 0.0, 1e-13);
    }
}

std::vector<Eigen::Vector3d> hex_samples() {
    // The fixed samples cover the centre, points near corners, the exact corner (1, 1, 1) and a
    // point on the face r[0] = -1. Forty random points in the reference cube follow.
    std::vector<Eigen::Vector3d> v = {{0, 0, 0}, {0.9, -0.8, 0.7}, {-0.99, 0.99, -0.5}, {1, 1, 1}, {-1, 0.3, 0}};
    std::mt19937 rng(12);
    std::uniform_real_distribution<double> u(-1, 1);
    for (int i = 0; i < 40; ++i) v.emplace_back(u(rng), u(rng), u(rng));
    return v;
}

Eigen::Vector3d hex_warp(const Eigen::Vector3d& r) {
    return Eigen::Vector3d(2.0 + 0.5 * r[0] + 0.04 * r[1] * r[1], -1.0 + 0.3 * r[1] + 0.03 * r[0] * r[2],
                           0.7 * r[2] - 0.05 * r[0] * r[0] + 0.1 * r[1]);
}

TEST(PointLocation, QuadraticHexRoundTrips) {
    expect_round_trip<27>(curved_nodes<27>(hex_reference_nodes, hex_warp),
                          [](const Eigen::Vector3d& r) { return hex_q2_shape_values(r[0], r[1], r[2]); },
                          hex_samples());
    expect_round_trip<20>(curved_nodes<20>(hex_reference_nodes, hex_warp),
                          [](const Eigen::Vector3d& r) { return hex_q2_serendipity_shape_values(r[0], r[1], r[2]); },
                          hex_samples());
}

TEST(PointLocation, QuadraticTetRoundTrips) {
    // Covers the centroid, two corners, an inner point and the midpoint of an edge, where two of
    // the barycentric weights are zero.
    std::vector<Eigen::Vector3d> xis = {{0.25, 0.25, 0.25}, {0, 0, 0}, {1, 0, 0}, {0.1, 0.7, 0.15}, {0, 0.5, 0.5}};
    std::mt19937 rng(2);
    std::uniform_real_distribution<double> u(0, 1);
    while (xis.size() < 40) {
        const Eigen::Vector3d r(u(rng), u(rng), u(rng));
        // The draws fill the unit cube, but the reference tet is only the part where the
        // coordinates sum to at most 1. The others are discarded until 40 points are collected,
        // the fixed ones included.
        if (r.sum() <= 1.0) xis.push_back(r);
    }
    auto warp = [](const Eigen::Vector3d& r) {
        return Eigen::Vector3d(r[0] + 0.3 * r[1] + 0.08 * r[1] * r[2], 0.9 * r[1] - 0.05 * r[0] * r[0],
                               1.1 * r[2] + 0.06 * r[0] * r[1] + 5.0);
    };
    expect_round_trip<10>(curved_nodes<10>(tet_reference_nodes, warp),
                          [](const Eigen::Vector3d& r) { return tet_p2_shape_values(r[0], r[1], r[2]); }, xis);
}

TEST(PointLocation, TinyElementsFarFromTheOrigin) {
    // Near 1e4 neighbouring doubles are about 1.8e-12 apart, which is 1.8e-10 of an element of
    // size 0.01. This is why the weights are held to 1e-9 here, looser than in the tests near the
    // origin.
    const Eigen::Vector3d far(1e4, 1e4, 1e4);
    {
        const TetMesh m = make_beam_tet_mesh({0.01, 0.01, 0.01}, {1, 1, 1}, far);
        std::mt19937 rng(6);
        std::uniform_real_distribution<double> u(0, 1);
        RowMatX3d P(200, 3);
        std::vector<Eigen::Vector4d> lambdas;
        std::vector<int> elems;
        for (int i = 0; i < 200; ++i) {
            Eigen::Vector4d l(u(rng), u(rng), u(rng), u(rng));
            l /= l.sum();
            // Goes round the first six tets in turn, so that the known weights are spread over
            // differently oriented elements.
            const int e = i % 6;
            // A newly sized Eigen matrix holds no defined values, so the row must be cleared
            // before the weighted corners are added to it.
            P.row(i).setZero();
            for (int k = 0; k < 4; ++k) P.row(i) += l[k] * m.vertices.row(m.tets(e, k));
            lambdas.push_back(l);
            elems.push_back(e);
        }
        const PointStencils s = fem::locate_rest_points(m.vertices, m.tets, P);
        for (int i = 0; i < 200; ++i) {
            Eigen::RowVector4i t;
            for (int k = 0; k < 4; ++k) t[k] = s.nodes[static_cast<std::size_t>(4 * i + k)];
            // Close to a shared face rounding may place the point in the neighbouring tet, whose
            // weights refer to other nodes. The weights are compared only if the same tet was
            // found, while the blended position below is checked in either case.
            if (t == m.tets.row(elems[static_cast<std::size_t>(i)])) {
                for (int k = 0; k < 4; ++k)
                    EXPECT_NEAR(s.weights[static_cast<std::size_t>(4 * i + k)], lambdas[static_cast<std::size_t>(i)][k], 1e-9);
            }
            Eigen::Vector3d blended = Eigen::Vector3d::Zero();
            for (int k = 0; k < 4; ++k) blended += s.weights[static_cast<std::size_t>(4 * i + k)] * m.vertices.row(t[k]).transpose();
            EXPECT_NEAR((blended - P.row(i).transpose()).norm(), 0.0, 1e-11);
        }
    }
    {
        const HexMesh m = make_beam_hex_mesh({0.01, 0.01, 0.01}, {1, 1, 1}, far);
        const RowMatX3d P = random_points_in_box(200, far, far + Eigen::Vector3d::Constant(0.01), 8u);
        const PointStencils s = fem::locate_rest_points(m.vertices, m.hexes, P);
        for (int i = 0; i < 200; ++i) {
            const Eigen::Vector3d t = (P.row(i).transpose() - far) / 0.01;
            // Node 6 sits at the far corner: weight t_x t_y t_z.
            EXPECT_NEAR(s.weights[static_cast<std::size_t>(8 * i + 6)], t.prod(), 1e-9);
        }
    }
}

TEST(PointLocation, SharedCentreNodeGoesToLowestElement) {
    const HexMesh m = make_beam_hex_mesh({1, 1, 1}, {2, 2, 2});
    RowMatX3d P(1, 3);
    P << 0.5, 0.5, 0.5;
    const PointStencils s = fem::locate_rest_points(m.vertices, m.hexes, P);
    ASSERT_EQ(s.nodes.size(), 8u);
    // All eight cells contain the centre node, so any of them would give a valid stencil. Fixing
    // the choice to the lowest index keeps the result independent of search order.
    for (int k = 0; k < 8; ++k) EXPECT_EQ(s.nodes[static_cast<std::size_t>(k)], m.hexes(0, k));
    // The centre node is the far corner (local 6) of hex 0.
    const std::vector<double> expected = {0, 0, 0, 0, 0, 0, 1, 0};
    // Compared without tolerance: the coordinate 0.5 and the cell size 0.5 are exact in binary, so
    // the weights have to be exactly 0 and 1.
    EXPECT_EQ(s.weights, expected);
}

TEST(PointLocation, SharedFaceGoesToLowerElement) {
    const HexMesh m = make_beam_hex_mesh({2, 1, 1}, {2, 1, 1});
    RowMatX3d P(2, 3);
    // The first point, at x = 1, lies on the face between the two cells and must go to cell 0. The
    // second, at x = 1.7, is clearly in cell 1. Its stencil begins at entry 8, after the eight
    // nodes of the first.
    P << 1.0, 0.3, 0.6, 1.7, 0.3, 0.6;
    const PointStencils s = fem::locate_rest_points(m.vertices, m.hexes, P);
    EXPECT_EQ(s.nodes[0], m.hexes(0, 0));
    EXPECT_EQ(s.nodes[8], m.hexes(1, 0));
}

TEST(PointLocation, TetCentroidWeightsAreQuarters) {
    RowMatX3d X(4, 3);
    X << 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1;
    Conn<4> tets(1, 4);
    tets << 0, 1, 2, 3;
    RowMatX3d P(1, 3);
    P << 0.25, 0.25, 0.25;
    const PointStencils s = fem::locate_rest_points(X, tets, P);
    for (double w : s.weights) EXPECT_NEAR(w, 0.25, 1e-15);
}

TEST(PointLocation, SlightlyOutsideIsAcceptedUnclamped) {
    RowMatX3d X(4, 3);
    X << 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1;
    Conn<4> tets(1, 4);
    tets << 0, 1, 2, 3;
    RowMatX3d P(2, 3);
    // In the unit tet the weight of node 3 equals z. A point 5e-11 below the base is still
    // accepted and one 1e-9 below it is not, so the tolerance lies between the two.
    P << 0.3, 0.3, -5e-11, 0.3, 0.3, -1e-9;
    const PointStencils s = fem::locate_rest_points(X, tets, P.topRows(1));
    EXPECT_NEAR(s.weights[3], -5e-11, 1e-16);
    // The weight must stay negative. Clamping it to zero would shift the interpolated point and
    // break the agreement with the query position.
    EXPECT_LT(s.weights[3], 0.0);
    EXPECT_EQ(error_of([&] { fem::locate_rest_points(X, tets, P); }),
              "fem::locate_rest_points: point 1 lies inside no rest element of the body");
}

TEST(PointLocation, FailuresNameTheLowestUnlocatedPoint) {
    const HexMesh m = make_beam_hex_mesh({1, 1, 1}, {2, 2, 2});
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        RowMatX3d P;
        std::string message;
    };
    RowMatX3d padded(4, 3);  // point 2 lies in a padded box only, point 3 far away
    padded << 0.2, 0.2, 0.2, 0.7, 0.7, 0.7, 1.02, 0.5, 0.5, 9, 9, 9;
    RowMatX3d with_nan(3, 3);
    // Point 1 has a NaN coordinate and point 2 lies far outside. A NaN must count as not located,
    // and being the lower index it is the one that is named.
    with_nan << 0.2, 0.2, 0.2, 0.5, nan, 0.5, 5, 5, 5;
    const std::vector<Case> cases = {
        {padded, "fem::locate_rest_points: point 2 lies inside no rest element of the body"},
        {with_nan, "fem::locate_rest_points: point 1 lies inside no rest element of the body"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of([&] { fem::locate_rest_points(m.vertices, m.hexes, c.P); }), c.message);
    // Points but no elements.
    EXPECT_EQ(error_of([&] { fem::locate_rest_points(m.vertices, RowMatX8i(0, 8), padded); }),
              "fem::locate_rest_points: point 0 lies inside no rest element of the body");
}

TEST(PointLocation, NoPoints) {
    const HexMesh m = make_beam_hex_mesh({1, 1, 1}, {1, 1, 1});
    // Runs once with an element and once with none. Without points both must succeed, unlike the
    // case above where points meet an empty mesh.
    for (const auto& hexes : {m.hexes, RowMatX8i(0, 8)}) {
        const PointStencils s = fem::locate_rest_points(m.vertices, hexes, RowMatX3d(0, 3));
        // The closing entry is present even for zero points, so code reading row_starts can rely
        // on a first element.
        EXPECT_EQ(s.row_starts, std::vector<std::int32_t>{0});
        EXPECT_TRUE(s.nodes.empty());
        EXPECT_TRUE(s.weights.empty());
    }
}

TEST(PointLocation, FlatElementNeverReceivesAPoint) {
    RowMatX3d X(8, 3);
    // Nodes 4 to 7 repeat the positions of nodes 0 to 3, so the hex has no thickness. The query
    // point lies right on that sheet and is still refused, since the element has no volume in
    // which to solve for weights.
    X << 0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0;
    RowMatX8i hexes(1, 8);
    hexes << 0, 1, 2, 3, 4, 5, 6, 7;
    RowMatX3d P(1, 3);
    P << 0.5, 0.5, 0.0;
    EXPECT_EQ(error_of([&] { fem::locate_rest_points(X, hexes, P); }),
              "fem::locate_rest_points: point 0 lies inside no rest element of the body");
}

TEST(PointLocation, GroupFormMatchesConnectivityForm) {
    const TetMesh m = make_beam_tet_mesh({1, 1, 1}, {3, 3, 3});
    auto group = make_elastic_group_tet_p1(0, static_cast<std::int32_t>(m.tets.rows()));
    // The visitor is compiled for group types of different node counts, so the assignment sits
    // behind a compile-time test on n. The group stores one element per column, hence the
    // transpose.
    visit_elastic_group(*group, [&](auto& g) {
        if constexpr (std::decay_t<decltype(g)>::n == 4) g.connectivity = m.tets.transpose();
    });
    const RowMatX3d P = random_points_in_box(300, {0, 0, 0}, {1, 1, 1}, 1u);
    const PointStencils a = fem::locate_rest_points(*group, m.vertices, P);
    const PointStencils b = fem::locate_rest_points(m.vertices, m.tets, P);
    // Compared exactly: both forms receive the same elements in the same order, so even the last
    // bits of the weights are expected to agree.
    EXPECT_EQ(a.row_starts, b.row_starts);
    EXPECT_EQ(a.nodes, b.nodes);
    EXPECT_EQ(a.weights, b.weights);

    // A kind outside the five is refused before anything else.
    group->kind = 5;
    EXPECT_EQ(error_of([&] { fem::locate_rest_points(*group, m.vertices, P); }), "fem: unknown SolidDiscretization");
}

TEST(PointLocation, SameStencilsOnOneAndManyThreads) {
    const TetMesh m = make_beam_tet_mesh({1, 2, 1}, {8, 12, 8});
    const RowMatX3d P = random_points_in_box(30000, {0, 0, 0}, {1, 2, 1}, 77u);
    auto run = [&](int threads) {
        PointStencils s;
        tbb::task_arena arena(threads);
        // Parallel work started inside execute stays in this arena, whose size caps the number of
        // threads. The call returns after the lambda is done, so s is complete when it is
        // returned.
        arena.execute([&] { s = fem::locate_rest_points(m.vertices, m.tets, P); });
        return s;
    };
    // The 30000 points give the scheduler enough work to divide differently in the two runs. Nodes
    // and weights are then compared without tolerance, so neither may depend on how the points
    // were split.
    const PointStencils a = run(1), b = run(8);
    EXPECT_EQ(a.nodes, b.nodes);
    EXPECT_EQ(a.weights, b.weights);
}

}  // namespace
}  // namespace quoril
