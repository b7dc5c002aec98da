#pragma once
// Promotion of linear hex and tet meshes to quadratic elements. New nodes sit
// on the straight edges, the flat-averaged faces and the centres of the linear
// elements, so a promoted body keeps the linear body's rest shape.
//
// Local node order of a promoted hex: the 8 corners, the midpoints of the
// edges 0-1, 1-2, 2-3, 3-0, 4-5, 5-6, 6-7, 7-4, 0-4, 1-5, 2-6, 3-7, then
// (27-node only) the centres of the faces zeta-, zeta+, eta-, eta+, xi-, xi+
// and the cell centre. Promoted tet: the 4 corners, then the midpoints of the
// edges 0-1, 1-2, 2-0, 0-3, 1-3, 2-3.

#include <cstdint>

#include <Eigen/Core>

#include "geometry/mesh.hpp"

namespace quoril {

struct PromotedMesh {
    // Rows 0 .. N-1 are the input vertices, then the new nodes in order of creation.
    RowMatX3d nodes;
    // One row per input element, in input order; 27, 20 or 10 columns.
    Eigen::Matrix<std::int32_t, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> elements;
};

// Element ids must lie in [0, vertex count); they are not checked here.
PromotedMesh promote_hex_q1_to_q2(const HexMesh& mesh);
PromotedMesh promote_hex_q1_to_serendipity(const HexMesh& mesh);
PromotedMesh promote_tet_p1_to_p2(const TetMesh& mesh);

}  // namespace quoril
