#pragma once
// Geometry and topology of a surface in its own compact vertex numbering.

#include <cstdint>

#include <Eigen/Core>

#include "geometry/mesh.hpp"

namespace quoril {

struct SurfaceMesh {
    RowMatX3d V;                                        // vertex positions when built (rest for bodies), m
    Eigen::Matrix<std::int32_t, Eigen::Dynamic, 2> E;  // undirected edges, column-major
    Eigen::Matrix<std::int32_t, Eigen::Dynamic, 3> F;  // triangles wound outward, column-major; may be empty
};

}  // namespace quoril
