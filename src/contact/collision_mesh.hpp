#pragma once
// The contact term's mesh: stacked vertices, edges and faces with the tables
// and rest data the broadphase and narrowphase read.

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "contact/rest_area_weights.hpp"

namespace quoril::contact {

struct CollisionMesh {
    Eigen::MatrixXd V;                   // N x 3 rest positions, column-major
    EdgeList E;                          // e x 2
    FaceList F;                          // t x 3
    FaceList face_edges;                 // (i, j): edge of F(i, j) - F(i, (j + 1) mod 3)
    std::vector<std::uint8_t> is_face_edge;  // 1 when some face uses the edge
    Eigen::VectorXd vertex_weights;      // rest weights (rest_area_weights)
    Eigen::VectorXd edge_weights;
    Eigen::VectorXd edge_rest_length2;   // squared rest length per edge

    CollisionMesh() = default;
    // Takes V, E and F over; vertex_area (empty or one per vertex) overrides the
    // derived vertex weights. Throws std::runtime_error "CollisionMesh: face
    // edge not in edge list" and what rest_area_weights throws.
    CollisionMesh(Eigen::MatrixXd V_in, EdgeList E_in, FaceList F_in,
                  const Eigen::Ref<const Eigen::VectorXd>& vertex_area);

    std::int32_t num_vertices() const { return static_cast<std::int32_t>(V.rows()); }
    std::int32_t num_edges() const { return static_cast<std::int32_t>(E.rows()); }
    std::int32_t num_faces() const { return static_cast<std::int32_t>(F.rows()); }
};

}  // namespace quoril::contact
