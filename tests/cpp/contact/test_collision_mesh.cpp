/*
 * Builds small collision meshes, most of them around one right triangle with legs of length 1, and
 * checks the tables the constructor derives: the edge index of each face side, the face-edge
 * flags, the vertex and edge weights and the squared rest lengths. The triangle has area 1/2,
 * which gives the expected weights by hand. Inputs that cannot be completed must fail with an
 * exact message, so the order of the constructor's checks is tested too.
 */
#include <gtest/gtest.h>

#include "contact/collision_mesh.hpp"
#include "contact_test_util.hpp"

namespace quoril::contact {
namespace {

using test::edges;
using test::error_of;
using test::faces;

Eigen::MatrixXd right_triangle() {
    Eigen::MatrixXd V(3, 3);
    V << 0, 0, 0, 1, 0, 0, 0, 1, 0;
    return V;
}

TEST(CollisionMesh, FaceEdgeTableFollowsCornerOrder) {
    // Edges listed out of face order and reversed.
    const CollisionMesh m(right_triangle(), edges({{0, 2}, {1, 0}, {2, 1}}), faces({{0, 1, 2}}), Eigen::VectorXd());
    EXPECT_EQ(m.face_edges(0, 0), 1);  // (0, 1)
    EXPECT_EQ(m.face_edges(0, 1), 2);  // (1, 2)
    EXPECT_EQ(m.face_edges(0, 2), 0);  // (2, 0)
    EXPECT_EQ(m.is_face_edge, (std::vector<std::uint8_t>{1, 1, 1}));
    for (int i = 0; i < 3; ++i) {
        // The area 1/2 is split evenly over three corners, and again over three edges: (1/2) / 3 =
        // 1/6.
        EXPECT_DOUBLE_EQ(m.vertex_weights[i], 1.0 / 6.0);
        EXPECT_DOUBLE_EQ(m.edge_weights[i], 1.0 / 6.0);
    }
    EXPECT_DOUBLE_EQ(m.edge_rest_length2[0], 1.0);
    EXPECT_DOUBLE_EQ(m.edge_rest_length2[1], 1.0);
    // Edge 2 is (2, 1), the hypotenuse, so its squared length is 1 + 1 = 2.
    EXPECT_DOUBLE_EQ(m.edge_rest_length2[2], 2.0);
}

TEST(CollisionMesh, RepeatedEdgeListingIsNotAFaceEdge) {
    const CollisionMesh m(right_triangle(), edges({{0, 1}, {1, 2}, {2, 0}, {1, 0}}), faces({{0, 1, 2}}),
                          Eigen::VectorXd());
    // Edges 0 and 3 join the same two vertices. The face side takes the first listing, and the
    // repeat gets neither the flag nor the 1/6 share of the area.
    EXPECT_EQ(m.face_edges(0, 0), 0);
    EXPECT_EQ(m.is_face_edge[3], 0);
    EXPECT_DOUBLE_EQ(m.edge_weights[3], 1.0);
}

TEST(CollisionMesh, MissingFaceEdgeFailsBeforeWeights) {
    // Vertex 3 has no area either, but the face edge is found missing first.
    Eigen::MatrixXd V(4, 3);
    V << 0, 0, 0, 1, 0, 0, 0, 1, 0, 5, 5, 5;
    EXPECT_EQ(error_of([&] { CollisionMesh(V, edges({{0, 1}, {1, 2}}), faces({{0, 1, 2}}), Eigen::VectorXd()); }),
              "CollisionMesh: face edge not in edge list");
    // Weight errors name global vertices.
    EXPECT_EQ(error_of([&] {
                  CollisionMesh(V, edges({{0, 1}, {1, 2}, {2, 0}}), faces({{0, 1, 2}}), Eigen::VectorXd());
              }),
              "rest_area_weights: vertex 3 has no incident face or edge, so it has no area to derive: drop "
              "unreferenced mesh vertices, or set the surface's `vertex_area` for a surface of bare points");
}

TEST(CollisionMesh, VertexAreaOverridesOnlyVertexWeights) {
    const CollisionMesh m(right_triangle(), edges({{0, 1}, {1, 2}, {2, 0}}), faces({{0, 1, 2}}),
                          Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(m.vertex_weights, Eigen::Vector3d(1, 2, 3));
    // The given areas 1, 2, 3 do not reach the edges, which still take a third of the triangle's
    // area.
    EXPECT_DOUBLE_EQ(m.edge_weights[0], 1.0 / 6.0);
}

TEST(CollisionMesh, EmptyMesh) {
    const CollisionMesh m(Eigen::MatrixXd(0, 3), EdgeList(), FaceList(), Eigen::VectorXd());
    EXPECT_EQ(m.num_vertices(), 0);
    EXPECT_EQ(m.face_edges.rows(), 0);
    EXPECT_TRUE(m.is_face_edge.empty());
}

}  // namespace
}  // namespace quoril::contact
