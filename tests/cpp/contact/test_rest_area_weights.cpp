/*
 * Checks how rest_area_weights turns a mesh at rest into vertex weights and edge weights, on
 * shapes small enough to work out by hand. The tests pass positions, an edge list, a face list and
 * a vector of vertex areas; when that vector is empty the vertex weights are derived from the
 * mesh, otherwise it supplies them. The error cases compare whole messages, so they also fix which
 * fault is reported when an input has two.
 */
#include <cmath>
#include <random>

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include "contact/rest_area_weights.hpp"
#include "contact_test_util.hpp"

namespace quoril::contact {
namespace {

using test::edges;
using test::error_of;
using test::faces;

// The index of the offending vertex goes between these two halves and the whole text is compared,
// so a change of wording in rest_area_weights must be repeated here.
const std::string kNoAreaPrefix = "rest_area_weights: vertex ";
const std::string kNoAreaSuffix =
    " has no incident face or edge, so it has no area to derive: drop unreferenced mesh vertices, "
    "or set the surface's `vertex_area` for a surface of bare points";

// The triangle has area 0.5, so a third of it, 1/6, goes to each corner and again to each edge.
TEST(RestAreaWeights, UnitRightTriangleSplitsItsAreaInThirds) {
    Eigen::MatrixXd V(3, 3);
    V << 0, 0, 0, 1, 0, 0, 0, 1, 0;
    const auto w = rest_area_weights(V, edges({{0, 1}, {1, 2}, {2, 0}}), faces({{0, 1, 2}}), Eigen::VectorXd());
    for (int i = 0; i < 3; ++i) {
        EXPECT_DOUBLE_EQ(w.vertex_weights[i], 1.0 / 6.0);
        EXPECT_DOUBLE_EQ(w.edge_weights[i], 1.0 / 6.0);
    }
}

// Without faces an edge weighs its length and hands half of it to each end. The lengths are 1 and
// 2, so the middle vertex gets 0.5 + 1.0 = 1.5.
TEST(RestAreaWeights, PolylineUsesHalfEdgeLengths) {
    Eigen::MatrixXd V(3, 3);
    V << 0, 0, 0, 1, 0, 0, 3, 0, 0;
    const auto w = rest_area_weights(V, edges({{0, 1}, {1, 2}}), FaceList(), Eigen::VectorXd());
    EXPECT_DOUBLE_EQ(w.vertex_weights[0], 0.5);
    EXPECT_DOUBLE_EQ(w.vertex_weights[1], 1.5);
    EXPECT_DOUBLE_EQ(w.vertex_weights[2], 1.0);
    EXPECT_DOUBLE_EQ(w.edge_weights[0], 1.0);
    EXPECT_DOUBLE_EQ(w.edge_weights[1], 2.0);
}

TEST(RestAreaWeights, FaceVerticesIgnoreTheirEdgeLengthsButLooseEdgesDoNot) {
    // A triangle with a dangling edge 2-3: vertex 2 keeps its face share, the
    // dangling end 3 gets half the edge, the edge its length.
    Eigen::MatrixXd V(4, 3);
    // The legs of length 2 give the face an area of 2, hence shares of 2/3. The dangling edge runs
    // from (0, 2) to (0, 5), so its length is 3 and its half 1.5.
    V << 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 5, 0;
    const auto w = rest_area_weights(V, edges({{0, 1}, {1, 2}, {2, 0}, {2, 3}}), faces({{0, 1, 2}}),
                                     Eigen::VectorXd());
    EXPECT_DOUBLE_EQ(w.vertex_weights[2], 2.0 / 3.0);
    EXPECT_DOUBLE_EQ(w.vertex_weights[3], 1.5);
    EXPECT_DOUBLE_EQ(w.edge_weights[3], 3.0);
}

TEST(RestAreaWeights, ClosedMeshSharesTotalArea) {
    // Octahedron with perturbed vertices: each face hands a third of its area
    // to each corner and to each of its edges, so both sums equal the area.
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> jitter(-0.2, 0.2);
    Eigen::MatrixXd V(6, 3);
    V << 1, 0, 0, -1, 0, 0, 0, 1, 0, 0, -1, 0, 0, 0, 1, 0, 0, -1;
    // Six vertices times three coordinates make 18 values. Every one is shifted, so the storage
    // order of the matrix does not matter.
    for (int i = 0; i < 18; ++i) V.data()[i] += jitter(rng);
    const FaceList F = faces({{0, 2, 4}, {2, 1, 4}, {1, 3, 4}, {3, 0, 4}, {2, 0, 5}, {1, 2, 5}, {3, 1, 5}, {0, 3, 5}});
    const EdgeList E = test::edges_of_faces(F);
    double area = 0.0;
    for (int f = 0; f < F.rows(); ++f) {
        const Eigen::Vector3d a = V.row(F(f, 0)), b = V.row(F(f, 1)), c = V.row(F(f, 2));
        area += 0.5 * (b - a).cross(c - a).norm();
    }
    const auto w = rest_area_weights(V, E, F, Eigen::VectorXd());
    // The shares are summed in another order than the reference area, so the two may differ by
    // rounding and need a tolerance.
    EXPECT_NEAR(w.vertex_weights.sum(), area, 1e-12);
    EXPECT_NEAR(w.edge_weights.sum(), area, 1e-12);
}

TEST(RestAreaWeights, GivenVertexAreaReplacesVertexWeightsOnly) {
    Eigen::MatrixXd V(3, 3);
    V << 0, 0, 0, 1, 0, 0, 0, 1, 0;
    Eigen::VectorXd area(3);
    // None of these values is the 1/6 that the mesh itself would give, so a derived weight cannot
    // pass for a given one.
    area << 0.5, 0.25, 2.0;
    const auto w = rest_area_weights(V, edges({{0, 1}, {1, 2}, {2, 0}}), faces({{0, 1, 2}}), area);
    EXPECT_EQ(w.vertex_weights, area);
    EXPECT_DOUBLE_EQ(w.edge_weights[1], 1.0 / 6.0);

    // Bare points: weights are the given areas, no edge weights at all.
    const auto bare = rest_area_weights(V, EdgeList(), FaceList(), area);
    EXPECT_EQ(bare.vertex_weights, area);
    EXPECT_EQ(bare.edge_weights.size(), 0);
}

TEST(RestAreaWeights, Errors) {
    Eigen::MatrixXd V(4, 3);
    V << 0, 0, 0, 1, 0, 0, 0, 1, 0, 3, 3, 3;
    const EdgeList E = edges({{0, 1}, {1, 2}, {2, 0}});
    const FaceList F = faces({{0, 1, 2}});
    EXPECT_EQ(error_of([&] { rest_area_weights(V, E, F, Eigen::VectorXd()); }),
              kNoAreaPrefix + "3" + kNoAreaSuffix);
    // The lowest such vertex is named.
    Eigen::MatrixXd V5(5, 3);
    // Vertices 3 and 4 of V5 are both unreferenced, which leaves two candidates for the message.
    V5.topRows(4) = V;
    V5.row(4) << 9, 9, 9;
    EXPECT_EQ(error_of([&] { rest_area_weights(V5, E, F, Eigen::VectorXd()); }),
              kNoAreaPrefix + "3" + kNoAreaSuffix);
    EXPECT_EQ(error_of([&] { rest_area_weights(V, E, F, Eigen::VectorXd::Ones(3)); }),
              "rest_area_weights: vertex_area size != vertex count");
    // A missing face edge fails even with vertex_area given; the size check comes first.
    const EdgeList partial = edges({{0, 1}, {1, 2}});
    // The face needs the edge between 2 and 0, which the partial list lacks. Four areas match the
    // four vertices, so the size check passes and the edge check is reached.
    EXPECT_EQ(error_of([&] { rest_area_weights(V, partial, F, Eigen::VectorXd::Ones(4)); }),
              "rest_area_weights: face edge not in edge list");
    EXPECT_EQ(error_of([&] { rest_area_weights(V, partial, F, Eigen::VectorXd::Ones(2)); }),
              "rest_area_weights: vertex_area size != vertex count");
    // The three remaining vertices are all corners of the face, so none is without an area, and
    // the absent edges are what gets reported.
    EXPECT_EQ(error_of([&] { rest_area_weights(V.topRows(3), EdgeList(), F, Eigen::VectorXd()); }),
              "rest_area_weights: face edge not in edge list");
}

TEST(RestAreaWeights, EdgesAreUnorderedAndRepeatsKeepTheFirstListing) {
    Eigen::MatrixXd V(3, 3);
    V << 0, 0, 0, 1, 0, 0, 0, 1, 0;
    // (0, 2) stands for the face's (2, 0); edge 3 repeats edge 0.
    const auto w = rest_area_weights(V, edges({{1, 0}, {2, 1}, {0, 2}, {0, 1}}), faces({{0, 1, 2}}),
                                     Eigen::VectorXd());
    // Edges 0 and 3 join the same two vertices. The first listing takes the face's share of 1/6;
    // giving it to both would count that part of the area twice.
    EXPECT_DOUBLE_EQ(w.edge_weights[0], 1.0 / 6.0);
    EXPECT_DOUBLE_EQ(w.edge_weights[2], 1.0 / 6.0);
    EXPECT_DOUBLE_EQ(w.edge_weights[3], 1.0);  // unused by the face: its length
}

}  // namespace
}  // namespace quoril::contact
