#pragma once
// Location of rest-space points in the elements of a rest mesh: per point, the
// nodes of the containing element with the element's shape-function values at
// the point's reference coordinates.
//
// Candidates come from a Qbvh over element boxes padded by 5 % of their largest
// extent; each candidate's isoparametric map is inverted by Newton's method (in
// coordinates relative to the element's node 0, so that bodies far from the
// origin converge as well as those near it), and the candidate in which the
// point lies deepest wins, ties going to the lower element index. Runs in
// parallel over the points; the result does not depend on the thread count.

#include <cstdint>

#include <Eigen/Core>

#include "geometry/mesh.hpp"
#include "geometry/point_stencils.hpp"

namespace quoril {

class ElasticGroup;

namespace fem {

using RestPoints = Eigen::Ref<const RowMatX3d>;

// Connectivity forms: the element kind follows from the column count
// (8 hex_q1, 4 tet_p1, 10 tet_p2, 20 hex_q2_serendipity, 27 hex_q2).
// Throws std::runtime_error "fem::locate_rest_points: point <i> lies inside no
// rest element of the body" naming the lowest unlocated point.
PointStencils locate_rest_points(const RestPoints& rest, const Eigen::Matrix<std::int32_t, Eigen::Dynamic, 8, Eigen::RowMajor>& hexes,
                                 const RestPoints& points);
PointStencils locate_rest_points(const RestPoints& rest, const Eigen::Matrix<std::int32_t, Eigen::Dynamic, 4, Eigen::RowMajor>& tets,
                                 const RestPoints& points);
PointStencils locate_rest_points(const RestPoints& rest, const Eigen::Matrix<std::int32_t, Eigen::Dynamic, 10, Eigen::RowMajor>& tets,
                                 const RestPoints& points);
PointStencils locate_rest_points(const RestPoints& rest, const Eigen::Matrix<std::int32_t, Eigen::Dynamic, 20, Eigen::RowMajor>& hexes,
                                 const RestPoints& points);
PointStencils locate_rest_points(const RestPoints& rest, const Eigen::Matrix<std::int32_t, Eigen::Dynamic, 27, Eigen::RowMajor>& hexes,
                                 const RestPoints& points);

// Group form: the kind and connectivity come from the element group. A kind
// outside 0..4 throws std::runtime_error "fem: unknown SolidDiscretization".
PointStencils locate_rest_points(const ElasticGroup& group, const RestPoints& rest, const RestPoints& points);

}  // namespace fem
}  // namespace quoril
