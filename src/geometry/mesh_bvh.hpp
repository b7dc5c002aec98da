#pragma once
// Closest points on a static triangle mesh (unsigned distance), over a Qbvh.

#include <cstdint>

#include <Eigen/Core>

#include "geometry/mesh.hpp"
#include "geometry/qbvh.hpp"

namespace quoril {

// Barycentric weights (wA, wB, wC) of the point of triangle ABC nearest to p;
// the point is (wA A + wB B) + wC C. Regions are tested in the order vertex A,
// vertex B, edge AB, vertex C, edge AC, edge BC, interior.
Eigen::Vector3d closest_point_on_triangle(const Eigen::Vector3d& p, const Eigen::Vector3d& a,
                                          const Eigen::Vector3d& b, const Eigen::Vector3d& c);

struct ClosestPoints {
    Eigen::VectorXd sqrD;                               // squared distance; +inf without triangles
    Eigen::Matrix<std::int32_t, Eigen::Dynamic, 1> face;  // nearest triangle; -1 without triangles
    RowMatX3d closest;                                  // nearest point; the query itself when face is -1
};

class MeshBvh {
public:
    // Takes both arrays over. Throws std::invalid_argument when a triangle names a
    // vertex outside [0, V.rows()).
    MeshBvh(RowMatX3d V, RowMatX3i F);

    // Query points as rows (any row stride); runs in parallel over the rows.
    ClosestPoints closest_points(
        const Eigen::Ref<const RowMatX3d, 0, Eigen::OuterStride<>>& P) const;

    const RowMatX3d& V() const { return V_; }
    const RowMatX3i& F() const { return F_; }
    const Qbvh& tree() const { return tree_; }

private:
    RowMatX3d V_;
    RowMatX3i F_;
    Qbvh tree_;
};

}  // namespace quoril
