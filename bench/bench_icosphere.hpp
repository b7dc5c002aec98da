/*
 * Builds a triangulated unit sphere by starting from the twelve corners and twenty faces of an
 * icosahedron and cutting each triangle into four per level, with the new corners pushed out to
 * radius one.
 */
#pragma once
// The unit icosphere the embedded benchmarks voxelize and pin.

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <utility>
#include <vector>

#include "embedded/embedded_api.hpp"

namespace quoril::bench {

// A unit icosphere of 20 * 4^levels triangles.
inline std::pair<embedded::VertexMatrix, embedded::TriangleMatrix> icosphere(int levels) {
    const double t = (1.0 + std::sqrt(5.0)) / 2.0;
    std::vector<Eigen::Vector3d> v = {{-1, t, 0}, {1, t, 0}, {-1, -t, 0}, {1, -t, 0}, {0, -1, t}, {0, 1, t},
                                      {0, -1, -t}, {0, 1, -t}, {t, 0, -1}, {t, 0, 1}, {-t, 0, -1}, {-t, 0, 1}};
    for (auto& p : v) p.normalize();
    std::vector<std::array<int, 3>> f = {{0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11},
                                         {1, 5, 9},  {5, 11, 4}, {11, 10, 2}, {10, 7, 6}, {7, 1, 8},
                                         {3, 9, 4},  {3, 4, 2},  {3, 2, 6},   {3, 6, 8},  {3, 8, 9},
                                         {4, 9, 5},  {2, 4, 11}, {6, 2, 10},  {8, 6, 7},  {9, 8, 1}};
    // Zero levels returns the icosahedron itself; one level adds a vertex for each of its 30
    // edges, giving 42 vertices and 80 triangles.
    for (int l = 0; l < levels; ++l) {
        std::map<std::pair<int, int>, int> mid;
        auto midpoint = [&](int a, int b) {
            // Ordering the pair lets the two triangles that share an edge, which walk it in
            // opposite directions, find one midpoint. The key refers to the parameters a and b, so
            // it must not outlive this call; the map stores its own copy.
            const auto key = std::minmax(a, b);
            auto it = mid.find(key);
            if (it != mid.end()) return it->second;
            v.push_back((v[std::size_t(a)] + v[std::size_t(b)]).normalized());
            mid.emplace(key, int(v.size()) - 1);
            return int(v.size()) - 1;
        };
        std::vector<std::array<int, 3>> g;
        for (const auto& tri : f) {
            const int a = midpoint(tri[0], tri[1]), b = midpoint(tri[1], tri[2]), c = midpoint(tri[2], tri[0]);
            // The children keep the winding of their parent.
            g.push_back({tri[0], a, c});
            g.push_back({tri[1], b, a});
            g.push_back({tri[2], c, b});
            g.push_back({a, b, c});
        }
        f = std::move(g);
    }
    embedded::VertexMatrix V(Eigen::Index(v.size()), 3);
    for (std::size_t i = 0; i < v.size(); ++i) V.row(Eigen::Index(i)) = v[i];
    embedded::TriangleMatrix F(Eigen::Index(f.size()), 3);
    for (std::size_t i = 0; i < f.size(); ++i) F.row(Eigen::Index(i)) << f[i][0], f[i][1], f[i][2];
    return {V, F};
}

}  // namespace quoril::bench
