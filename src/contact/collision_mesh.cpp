/*
 * Takes over the mesh arrays, then derives from them the face-to-edge table, the edge flags, the
 * squared rest lengths and the rest weights.
 */
#include "contact/collision_mesh.hpp"

#include <stdexcept>
#include <utility>

namespace quoril::contact {

CollisionMesh::CollisionMesh(Eigen::MatrixXd V_in, EdgeList E_in, FaceList F_in,
                             const Eigen::Ref<const Eigen::VectorXd>& vertex_area)
    : V(std::move(V_in)), E(std::move(E_in)), F(std::move(F_in)) {
    // The array arguments have been moved from by now, so everything below reads the members.
    const Eigen::Index ne = E.rows();
    const Eigen::Index nf = F.rows();
    {
        const detail::EdgeKeyIndex edge_index(E);
        face_edges.setZero(nf, F.cols());
        is_face_edge.assign(static_cast<std::size_t>(ne), 0);
        for (Eigen::Index i = 0; i < nf; ++i) {
            for (Eigen::Index j = 0; j < F.cols(); ++j) {
                // The modulo closes the loop: in a triangle, j = 2 looks up the edge from corner 2
                // back to corner 0.
                const std::int32_t e = edge_index.find(F(i, j), F(i, (j + 1) % F.cols()));
                if (e < 0) throw std::runtime_error("CollisionMesh: face edge not in edge list");
                face_edges(i, j) = e;
                is_face_edge[static_cast<std::size_t>(e)] = 1;
            }
        }
    }
    edge_rest_length2.resize(ne);
    for (Eigen::Index e = 0; e < ne; ++e) {
        // A V without columns has no coordinates to subtract, so its edges get length zero.
        edge_rest_length2[e] = V.cols() == 0 ? 0.0 : (V.row(E(e, 0)) - V.row(E(e, 1))).squaredNorm();
    }
    RestAreaWeights w = rest_area_weights(V, E, F, vertex_area);
    vertex_weights = std::move(w.vertex_weights);
    edge_weights = std::move(w.edge_weights);
}

}  // namespace quoril::contact
