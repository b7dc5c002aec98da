/*
 * Builds small closed triangle meshes in memory from a few corner points. Each solid builder fills
 * the vertex rows, takes a point inside the solid and passes its triangles through
 * append_triangle, which reads those rows to settle the winding; the vertices must therefore be
 * complete before the first face is added. The collected list becomes an index matrix in
 * to_triangles. A finished surface can then be turned inside out with reversed.
 */
#pragma once
// Closed triangle surfaces for the affine tests, wound outward by
// construction (each face's normal is checked against the solid's centre).

#include <array>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "affine/affine_components.hpp"
#include "geometry/mesh.hpp"

namespace quoril::affine::test {

struct TestSurface {
    RowMatX3d V;
    AffineTriangles F;
};

inline void append_triangle(std::vector<std::array<int, 3>>& tris, const RowMatX3d& V, const Eigen::Vector3d& inside,
                            int a, int b, int c) {
    const Eigen::Vector3d pa = V.row(a), pb = V.row(b), pc = V.row(c);
    const Eigen::Vector3d n = (pb - pa).cross(pc - pa);
    // Only the sign matters, so the normal stays unnormalised. On the unit cube, corners 0, 1, 3
    // give n = (0, 0, 1) on a face 0.5 below the centre: the product is -0.5 and 0, 3, 1 is
    // stored. A zero-area triangle gives 0 and keeps its order.
    if (n.dot((pa + pb + pc) / 3.0 - inside) < 0.0)
        tris.push_back({a, c, b});
    else
        tris.push_back({a, b, c});
}

inline AffineTriangles to_triangles(const std::vector<std::array<int, 3>>& tris) {
    AffineTriangles F(static_cast<Eigen::Index>(tris.size()), 3);
    for (std::size_t i = 0; i < tris.size(); ++i)
        for (int k = 0; k < 3; ++k) F(static_cast<Eigen::Index>(i), k) = tris[i][static_cast<std::size_t>(k)];
    return F;
}

// The box R [0, a] x [0, b] x [0, c] + shift: 8 vertices, 12 triangles.
inline TestSurface box_surface(const Eigen::Vector3d& sides, const Eigen::Vector3d& shift = Eigen::Vector3d::Zero(),
                               const Eigen::Matrix3d& R = Eigen::Matrix3d::Identity()) {
    TestSurface s;
    s.V.resize(8, 3);
    for (int i = 0; i < 8; ++i) {
        // Bits 0, 1 and 2 of i select the far side in x, y and z, so corner 5 (binary 101) is (a,
        // 0, c). The quads table depends on this numbering.
        const Eigen::Vector3d local((i & 1) ? sides.x() : 0.0, (i & 2) ? sides.y() : 0.0, (i & 4) ? sides.z() : 0.0);
        s.V.row(i) = (R * local + shift).transpose();
    }
    const Eigen::Vector3d inside = R * (0.5 * sides) + shift;
    // Faces as quads of corner indices, split along one diagonal.
    const int quads[6][4] = {{0, 1, 3, 2}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 3, 7, 6}, {0, 2, 6, 4}, {1, 3, 7, 5}};
    std::vector<std::array<int, 3>> tris;
    for (const auto& q : quads) {
        append_triangle(tris, s.V, inside, q[0], q[1], q[2]);
        append_triangle(tris, s.V, inside, q[0], q[2], q[3]);
    }
    s.F = to_triangles(tris);
    return s;
}

inline TestSurface unit_cube(const Eigen::Vector3d& shift = Eigen::Vector3d::Zero()) {
    return box_surface(Eigen::Vector3d::Ones(), shift);
}

// A tetrahedron with the given corners.
inline TestSurface tetrahedron(const std::array<Eigen::Vector3d, 4>& p) {
    TestSurface s;
    s.V.resize(4, 3);
    for (int i = 0; i < 4; ++i) s.V.row(i) = p[static_cast<std::size_t>(i)].transpose();
    // The mean of the corners lies strictly inside unless they are coplanar, so the corners may
    // come in either handedness.
    const Eigen::Vector3d inside = (p[0] + p[1] + p[2] + p[3]) / 4.0;
    std::vector<std::array<int, 3>> tris;
    append_triangle(tris, s.V, inside, 0, 1, 2);
    append_triangle(tris, s.V, inside, 0, 1, 3);
    append_triangle(tris, s.V, inside, 0, 2, 3);
    append_triangle(tris, s.V, inside, 1, 2, 3);
    s.F = to_triangles(tris);
    return s;
}

inline TestSurface reversed(TestSurface s) {
    // Swapping two indices flips the normal; s is a copy, so the caller's surface keeps its
    // winding.
    for (Eigen::Index r = 0; r < s.F.rows(); ++r) std::swap(s.F(r, 1), s.F(r, 2));
    return s;
}

}  // namespace quoril::affine::test
