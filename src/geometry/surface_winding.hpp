#pragma once
// Winding number of a closed triangle surface about a point, in time about
// the square root of its triangle count rather than the count itself.
//
// A binary tree over the triangles keeps, for each node, the edges of its
// patch that no other triangle of the patch runs back along: the patch's
// boundary. The patch and the fan that joins its boundary edges to the
// centre of the node's box close up inside that box, and a closed surface
// winds zero times about a point outside it, so from such a point the patch
// subtends the solid angle of its fan. A query sums fans for nodes whose
// boxes miss the point and single triangles at the leaves it reaches.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "geometry/aabb.hpp"
#include "geometry/mesh.hpp"
#include "geometry/qbvh.hpp"

namespace quoril {

// Solid angle of triangle (a, b, c) seen from p, signed by its winding.
double signed_solid_angle(const Eigen::Vector3d& p, const Eigen::Vector3d& a, const Eigen::Vector3d& b,
                          const Eigen::Vector3d& c);

class SurfaceWinding {
public:
    // `triangles` (vertex indices into V) make up one closed surface; V must
    // outlive the object.
    SurfaceWinding(const RowMatX3d& V, std::vector<Eigen::Vector3i> triangles);

    // Sum of the triangles' signed solid angles about p over 4 pi. Allocates
    // nothing; deterministic.
    double winding(const Eigen::Vector3d& p) const;

private:
    const RowMatX3d* V_;
    std::vector<Eigen::Vector3i> triangles_;
    BinaryBvh tree_;
    std::vector<std::int64_t> start_;                    // node i's boundary: edges_[start_[i], start_[i+1])
    std::vector<std::pair<std::int32_t, std::int32_t>> edges_;  // directed boundary edges
};

}  // namespace quoril
