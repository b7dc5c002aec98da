#pragma once
// Hex and tet mesh records and the structured box ("beam") generators.
//
// Hex local node order: bottom face (z0) counter-clockwise seen from +z,
// starting at (x0, y0), then the top face (z1) in the same order.
// A tet (a, b, c, d) is positive when det[Xb - Xa | Xc - Xa | Xd - Xa] > 0.

#include <cstdint>

#include <Eigen/Core>

namespace quoril {

using RowMatX3d = Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>;
using RowMatX2i = Eigen::Matrix<std::int32_t, Eigen::Dynamic, 2, Eigen::RowMajor>;
using RowMatX3i = Eigen::Matrix<std::int32_t, Eigen::Dynamic, 3, Eigen::RowMajor>;
using RowMatX4i = Eigen::Matrix<std::int32_t, Eigen::Dynamic, 4, Eigen::RowMajor>;
using RowMatX8i = Eigen::Matrix<std::int32_t, Eigen::Dynamic, 8, Eigen::RowMajor>;

// Plain value records; they do not validate their contents (the consumers do).
struct HexMesh {
    RowMatX3d vertices;  // N x 3 node positions (m)
    RowMatX8i hexes;     // M x 8 node indices, local node order above

    Eigen::Index num_nodes() const { return vertices.rows(); }
    Eigen::Index num_elems() const { return hexes.rows(); }
};

struct TetMesh {
    RowMatX3d vertices;  // N x 3 node positions (m)
    RowMatX4i tets;      // M x 4 node indices

    Eigen::Index num_nodes() const { return vertices.rows(); }
    Eigen::Index num_elems() const { return tets.rows(); }
};

// Box [origin, origin + size] cut into res = (nx, ny, nz) cells. Node
// n(i, j, k) = i + (nx + 1) * (j + (ny + 1) * k) sits at origin + (i*hx, j*hy, k*hz)
// with h = size / res; hex i + nx * (j + ny * k) lists its corners in local order.
// Throws std::invalid_argument when a resolution component is below 1 or the
// counts do not fit int32 indices.
HexMesh make_beam_hex_mesh(const Eigen::Vector3d& size, const Eigen::Vector3i& res,
                           const Eigen::Vector3d& origin = Eigen::Vector3d::Zero());

// Same nodes; each hex h split into the six tets 6h + 0..5 around its diagonal p0-p6:
// (p0,p1,p2,p6) (p0,p5,p1,p6) (p0,p2,p3,p6) (p0,p3,p7,p6) (p0,p4,p5,p6) (p0,p7,p4,p6).
TetMesh make_beam_tet_mesh(const Eigen::Vector3d& size, const Eigen::Vector3i& res,
                           const Eigen::Vector3d& origin = Eigen::Vector3d::Zero());

}  // namespace quoril
