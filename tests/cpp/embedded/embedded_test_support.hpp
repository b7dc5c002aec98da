/*
 * Builds small closed triangle surfaces and measures them independently of the voxelizer, so that
 * a test can compare a mesh with plain geometry. A builder returns a Surface by value; its V and F
 * go to the voxelizer, and the same object goes to the oracles, which loop over the triangles by
 * brute force. The winding number and the enclosed volume depend on consistent outward winding, so
 * the builders take care to keep it, while the distance ignores orientation. The snapshot stands
 * apart from the geometry: take one before a world operation and one after it, then compare the
 * two.
 */
#pragma once
// Closed test surfaces (axis-aligned boxes, icospheres), independent
// inside/distance oracles over them and world snapshots for the embedded tests.

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <numbers>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <spdlog/spdlog.h>

#include "test_support/log_capture.hpp"
#include "core/logger.hpp"
#include "core/material_model.hpp"
#include "core/world.hpp"
#include "embedded/voxelizer.hpp"

namespace quoril::test {

using embedded::TriangleMatrix;
using embedded::VertexMatrix;

// Each row of F holds three row indices into V. The helpers below index V without a range check,
// so F must stay in step with V when either is edited.
struct Surface {
    VertexMatrix V;
    TriangleMatrix F;
};

// The box [lo, hi], 12 outward-wound triangles.
inline Surface box_surface(const Eigen::Vector3d& lo, const Eigen::Vector3d& hi) {
    Surface s;
    s.V.resize(8, 3);
    // The bits of c choose the corner: bit 0 takes hi.x, bit 1 hi.y, bit 2 hi.z. Corner 5 (binary
    // 101) is therefore (hi.x, lo.y, hi.z), and the triangle table depends on this numbering.
    for (int c = 0; c < 8; ++c)
        s.V.row(c) << ((c & 1) ? hi.x() : lo.x()), ((c & 2) ? hi.y() : lo.y()), ((c & 4) ? hi.z() : lo.z());
    // Two triangles per face, in the order z low, z high, y low, y high, x low, x high. For {0, 2,
    // 1} the edges run along +y and +x, whose cross product is -z, outward on the low z face.
    const int tris[12][3] = {{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
                             {2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
    s.F.resize(12, 3);
    for (int t = 0; t < 12; ++t) s.F.row(t) << tris[t][0], tris[t][1], tris[t][2];
    return s;
}

// The box [lo, hi] with each face cut into k x k squares of two triangles,
// outward-wound; shared vertices are merged.
inline Surface subdivided_box(const Eigen::Vector3d& lo, const Eigen::Vector3d& hi, int k) {
    std::map<std::array<long long, 3>, int> ids;
    std::vector<Eigen::Vector3d> verts;
    std::vector<std::array<int, 3>> tris;
    auto vertex = [&](const Eigen::Vector3d& p) {
        // Neighbouring faces compute a shared edge point by different arithmetic, so the
        // coordinates are rounded to 1e-9 before they are compared. Exact keys could leave
        // duplicate vertices and open seams. With k = 2 the merge leaves 26 vertices for 48
        // triangles.
        const std::array<long long, 3> key{std::llround(p.x() * 1e9), std::llround(p.y() * 1e9),
                                           std::llround(p.z() * 1e9)};
        // The candidate id is the size before the push, which is the index the new vertex then
        // takes. On a repeated key the map keeps the old id and nothing is pushed.
        auto [it, inserted] = ids.try_emplace(key, static_cast<int>(verts.size()));
        if (inserted) verts.push_back(p);
        return it->second;
    };
    const Eigen::Vector3d centre = 0.5 * (lo + hi);
    for (int axis = 0; axis < 3; ++axis)
        for (int side = 0; side < 2; ++side) {
            // The other two axes follow in cyclic order, so a cross b points along +axis.
            const int a = (axis + 1) % 3, b = (axis + 2) % 3;
            auto point = [&](int i, int j) {
                Eigen::Vector3d p;
                p[axis] = side ? hi[axis] : lo[axis];
                p[a] = lo[a] + (hi[a] - lo[a]) * i / k;
                p[b] = lo[b] + (hi[b] - lo[b]) * j / k;
                return vertex(p);
            };
            for (int i = 0; i < k; ++i)
                for (int j = 0; j < k; ++j) {
                    const int v00 = point(i, j), v10 = point(i + 1, j), v11 = point(i + 1, j + 1),
                              v01 = point(i, j + 1);
                    for (std::array<int, 3> t : {std::array<int, 3>{v00, v10, v11}, std::array<int, 3>{v00, v11, v01}}) {
                        const Eigen::Vector3d n = (verts[std::size_t(t[1])] - verts[std::size_t(t[0])])
                                                      .cross(verts[std::size_t(t[2])] - verts[std::size_t(t[0])]);
                        // The box is convex, so an outward normal points away from the centre. The
                        // raw order is outward on the high side only; on the low side this swap
                        // turns the triangle round.
                        if (n.dot(verts[std::size_t(t[0])] - centre) < 0) std::swap(t[1], t[2]);
                        tris.push_back(t);
                    }
                }
        }
    Surface s;
    s.V.resize(static_cast<Eigen::Index>(verts.size()), 3);
    for (std::size_t i = 0; i < verts.size(); ++i) s.V.row(static_cast<Eigen::Index>(i)) = verts[i];
    s.F.resize(static_cast<Eigen::Index>(tris.size()), 3);
    for (std::size_t i = 0; i < tris.size(); ++i) s.F.row(static_cast<Eigen::Index>(i)) << tris[i][0], tris[i][1], tris[i][2];
    return s;
}

// Rows of s.F whose outward normal has a component along axis above 0.9 (or
// below -0.9 for a negative sign).
inline std::vector<std::int32_t> faces_facing(const Surface& s, int axis, double sign) {
    std::vector<std::int32_t> out;
    for (Eigen::Index t = 0; t < s.F.rows(); ++t) {
        const Eigen::Vector3d a = s.V.row(s.F(t, 0)).transpose(), b = s.V.row(s.F(t, 1)).transpose(),
                              c = s.V.row(s.F(t, 2)).transpose();
        // The cross product is normalised first, so the 0.9 limit is on the cosine of the angle to
        // the axis (about 26 degrees) and does not depend on triangle size.
        if (sign * (b - a).cross(c - a).normalized()[axis] > 0.9) out.push_back(static_cast<std::int32_t>(t));
    }
    return out;
}

// An icosphere of 20 * 4^levels outward-wound triangles.
inline Surface icosphere(const Eigen::Vector3d& centre, double radius, int levels) {
    // The golden ratio: with it the twelve points below are the corners of a regular icosahedron.
    const double t = (1.0 + std::sqrt(5.0)) / 2.0;
    std::vector<Eigen::Vector3d> v = {{-1, t, 0}, {1, t, 0}, {-1, -t, 0}, {1, -t, 0}, {0, -1, t}, {0, 1, t},
                                      {0, -1, -t}, {0, 1, -t}, {t, 0, -1}, {t, 0, 1}, {-t, 0, -1}, {-t, 0, 1}};
    for (auto& p : v) p.normalize();
    std::vector<std::array<int, 3>> f = {{0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11},
                                         {1, 5, 9},  {5, 11, 4}, {11, 10, 2}, {10, 7, 6}, {7, 1, 8},
                                         {3, 9, 4},  {3, 4, 2},  {3, 2, 6},   {3, 6, 8},  {3, 8, 9},
                                         {4, 9, 5},  {2, 4, 11}, {6, 2, 10},  {8, 6, 7},  {9, 8, 1}};
    for (int l = 0; l < levels; ++l) {
        // Caches the midpoint of each edge for one level, keyed by the sorted vertex pair. Two
        // triangles that share an edge walk it in opposite directions and must still get the same
        // vertex, or the sphere would come apart along its edges.
        std::map<std::pair<int, int>, int> mid;
        auto midpoint = [&](int a, int b) {
            const auto key = std::minmax(a, b);
            auto it = mid.find(key);
            if (it != mid.end()) return it->second;
            v.push_back((v[static_cast<std::size_t>(a)] + v[static_cast<std::size_t>(b)]).normalized());
            const int id = static_cast<int>(v.size()) - 1;
            mid.emplace(key, id);
            return id;
        };
        std::vector<std::array<int, 3>> g;
        for (const auto& tri : f) {
            // Three corner triangles and the middle one keep the parent's winding. One level turns
            // 12 vertices and 20 triangles into 42 and 80.
            const int a = midpoint(tri[0], tri[1]), b = midpoint(tri[1], tri[2]), c = midpoint(tri[2], tri[0]);
            g.push_back({tri[0], a, c});
            g.push_back({tri[1], b, a});
            g.push_back({tri[2], c, b});
            g.push_back({a, b, c});
        }
        f = std::move(g);
    }
    Surface s;
    s.V.resize(static_cast<Eigen::Index>(v.size()), 3);
    // Until here the vertices are unit vectors. The flat triangles between them cut inside the
    // ball, so the solid is slightly smaller than the sphere of this radius.
    for (std::size_t i = 0; i < v.size(); ++i) s.V.row(static_cast<Eigen::Index>(i)) = centre + radius * v[i];
    s.F.resize(static_cast<Eigen::Index>(f.size()), 3);
    for (std::size_t i = 0; i < f.size(); ++i)
        s.F.row(static_cast<Eigen::Index>(i)) << f[i][0], f[i][1], f[i][2];
    return s;
}

// Generalised winding number: ~1 inside a closed outward surface, ~0 outside.
inline double winding_number(const Surface& s, const Eigen::Vector3d& p) {
    double total = 0.0;
    for (Eigen::Index t = 0; t < s.F.rows(); ++t) {
        const Eigen::Vector3d a = s.V.row(s.F(t, 0)).transpose() - p, b = s.V.row(s.F(t, 1)).transpose() - p,
                              c = s.V.row(s.F(t, 2)).transpose() - p;
        // Each triangle's signed solid angle as seen from p is 2 atan2(num, den). atan2 keeps the
        // right quadrant when den is negative, which happens for a triangle seen under more than
        // half of the full sphere's 4 pi, where a plain quotient would fail.
        const double la = a.norm(), lb = b.norm(), lc = c.norm();
        const double num = a.dot(b.cross(c));
        const double den = la * lb * lc + a.dot(b) * lc + b.dot(c) * la + c.dot(a) * lb;
        total += 2.0 * std::atan2(num, den);
    }
    // From the centre of a cube each of the 12 triangles covers pi / 3, so the sum is 4 pi and the
    // result 1.
    return total / (4.0 * std::numbers::pi);
}

// Distance from p to the closest point of triangle (a, b, c).
inline double point_triangle_distance(const Eigen::Vector3d& p, const Eigen::Vector3d& a, const Eigen::Vector3d& b,
                                      const Eigen::Vector3d& c) {
    const Eigen::Vector3d ab = b - a, ac = c - a, ap = p - a;
    // The tests find which feature of the triangle is nearest, in the order a, b, edge ab, c, edge
    // ac, edge bc, interior. Their order matters, because later tests assume that the earlier
    // regions have been ruled out.
    const double d1 = ab.dot(ap), d2 = ac.dot(ap);
    if (d1 <= 0 && d2 <= 0) return ap.norm();
    const Eigen::Vector3d bp = p - b;
    const double d3 = ab.dot(bp), d4 = ac.dot(bp);
    if (d3 >= 0 && d4 <= d3) return bp.norm();
    const double vc = d1 * d4 - d3 * d2;
    if (vc <= 0 && d1 >= 0 && d3 <= 0) return (p - (a + d1 / (d1 - d3) * ab)).norm();
    const Eigen::Vector3d cp = p - c;
    const double d5 = ab.dot(cp), d6 = ac.dot(cp);
    if (d6 >= 0 && d5 <= d6) return cp.norm();
    const double vb = d5 * d2 - d1 * d6;
    if (vb <= 0 && d2 >= 0 && d6 <= 0) return (p - (a + d2 / (d2 - d6) * ac)).norm();
    const double va = d3 * d6 - d5 * d4;
    if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0)
        return (p - (b + (d4 - d3) / ((d4 - d3) + (d5 - d6)) * (c - b))).norm();
    // va, vb and vc are unnormalised barycentric weights. For a = (0,0,0), b = (1,0,0), c =
    // (0,1,0) and p = (0.25, 0.25, 2) they are 0.5, 0.25 and 0.25, so the closest point is (0.25,
    // 0.25, 0) and the distance 2.
    const double denom = 1.0 / (va + vb + vc);
    return (p - (a + ab * (vb * denom) + ac * (vc * denom))).norm();
}

// Unsigned distance to the nearest triangle, the same inside and outside; a surface without
// triangles gives infinity.
inline double surface_distance(const Surface& s, const Eigen::Vector3d& p) {
    double best = INFINITY;
    for (Eigen::Index t = 0; t < s.F.rows(); ++t)
        best = std::min(best, point_triangle_distance(p, s.V.row(s.F(t, 0)).transpose(),
                                                      s.V.row(s.F(t, 1)).transpose(), s.V.row(s.F(t, 2)).transpose()));
    return best;
}

// Sums the signed volumes of the tetrahedra from the origin to each triangle. Parts outside the
// solid cancel only if the surface is closed, and inward winding makes the result negative. For
// the box from 0 to 1 the three faces through the origin add nothing and the other six triangles
// add 1 each, giving 6 / 6 = 1.
inline double enclosed_volume(const Surface& s) {
    double vol = 0.0;
    for (Eigen::Index t = 0; t < s.F.rows(); ++t)
        vol += Eigen::Vector3d(s.V.row(s.F(t, 0))).dot(
            Eigen::Vector3d(s.V.row(s.F(t, 1))).cross(Eigen::Vector3d(s.V.row(s.F(t, 2)))));
    return vol / 6.0;
}

inline StableNeoHookean soft_material() { return StableNeoHookean(LameParams{4e4, 1.6e5}); }

// What a failed world operation must leave as it was.
struct WorldSnapshot {
    std::size_t alive = 0;
    std::uint64_t stamp = 0;
    // Copies two numbers and keeps no reference to the world, so a snapshot still describes the
    // old state after the world has changed.
    explicit WorldSnapshot(const World& w) : alive(w.registry.alive()), stamp(structure_stamp(w.registry)) {}
    bool operator==(const WorldSnapshot&) const = default;
};


}  // namespace quoril::test
