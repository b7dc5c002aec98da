/*
 * Merges vertices that coincide within a tolerance, then drops triangles that repeat after the
 * merge. Vertices are hashed in input order into a grid of tolerance-sized cells, and each one
 * either maps to an earlier representative or becomes one itself. The triangles are then rewritten
 * through that map, so the vertex pass has to finish first. Numbering is not compacted: the
 * indices still refer to rows of the input V, and source links each output row to its input
 * triangle.
 */
#include "embedded/surface_weld.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

namespace quoril::embedded {
namespace {

// std::hash has no specialization for std::array; multiplying between the values makes the hash
// depend on their order.
struct CellHash {
    std::size_t operator()(const std::array<std::int64_t, 3>& c) const {
        std::size_t h = 0;
        for (const std::int64_t v : c) h = h * 1000003u ^ std::hash<std::int64_t>{}(v);
        return h;
    }
};

struct TriangleHash {
    std::size_t operator()(const std::array<std::int32_t, 3>& t) const {
        std::size_t h = 0;
        for (const std::int32_t v : t) h = h * 1000003u ^ std::hash<std::int32_t>{}(v);
        return h;
    }
};

}  // namespace

WeldedSurface weld_surface(const Eigen::Ref<const VertexMatrix>& V, const Eigen::Ref<const TriangleMatrix>& F) {
    WeldedSurface out;
    const Eigen::Index n = V.rows();
    out.vertex.resize(static_cast<std::size_t>(n));
    if (n == 0) return out;
    const Eigen::Vector3d lo = V.colwise().minCoeff().transpose(), hi = V.colwise().maxCoeff().transpose();
    const double tol = weld_relative_tolerance * (hi - lo).norm();
    if (tol > 0.0) {
        // Cells of the tolerance's size: a vertex's match lies in its own cell or a neighbour.
        std::unordered_map<std::array<std::int64_t, 3>, std::vector<std::int32_t>, CellHash> cells;
        cells.reserve(static_cast<std::size_t>(n));
        const auto cell_of = [&](Eigen::Index i) {
            std::array<std::int64_t, 3> c;
            // With tol at 1e-10 of the diagonal a cell index can reach about 1e10, beyond int32,
            // hence int64.
            for (int a = 0; a < 3; ++a) c[static_cast<std::size_t>(a)] = static_cast<std::int64_t>(std::floor((V(i, a) - lo[a]) / tol));
            return c;
        };
        for (Eigen::Index i = 0; i < n; ++i) {
            const std::array<std::int64_t, 3> c = cell_of(i);
            std::int32_t match = -1;
            for (int dx = -1; dx <= 1 && match < 0; ++dx)
                for (int dy = -1; dy <= 1 && match < 0; ++dy)
                    for (int dz = -1; dz <= 1 && match < 0; ++dz) {
                        const auto it = cells.find({c[0] + dx, c[1] + dy, c[2] + dz});
                        if (it == cells.end()) continue;
                        for (const std::int32_t j : it->second)
                            if ((V.row(i) - V.row(j)).norm() <= tol && (match < 0 || j < match)) match = j;
                    }
            if (match >= 0) {
                out.vertex[static_cast<std::size_t>(i)] = match;
                out.changed = true;
            } else {
                out.vertex[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(i);
                // Only representatives enter the grid, so a chain of close points cannot drift
                // further than tol from the vertex it is welded to.
                cells[c].push_back(static_cast<std::int32_t>(i));
            }
        }
    } else {  // every vertex at one point: nothing to tell apart
        for (Eigen::Index i = 0; i < n; ++i) out.vertex[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(i);
    }
    // A triangle listed again with the same winding (from any of its three
    // starting vertices) is the same face.
    std::unordered_set<std::array<std::int32_t, 3>, TriangleHash> seen;
    seen.reserve(static_cast<std::size_t>(F.rows()));
    out.F.resize(F.rows(), 3);
    out.source.reserve(static_cast<std::size_t>(F.rows()));
    Eigen::Index rows = 0;
    for (Eigen::Index t = 0; t < F.rows(); ++t) {
        std::array<std::int32_t, 3> tri;
        for (int k = 0; k < 3; ++k) tri[static_cast<std::size_t>(k)] = out.vertex[static_cast<std::size_t>(F(t, k))];
        std::array<std::int32_t, 3> key = tri;
        // Rotating the smallest index to the front preserves the winding: (7, 2, 5) and (5, 7, 2)
        // both become (2, 5, 7), while the reversed (2, 7, 5) stays a different key.
        std::rotate(key.begin(), std::min_element(key.begin(), key.end()), key.end());
        if (!seen.insert(key).second) {
            out.changed = true;
            continue;
        }
        // The row keeps the input's corner order; the rotated key serves only the comparison.
        for (int k = 0; k < 3; ++k) out.F(rows, k) = tri[static_cast<std::size_t>(k)];
        out.source.push_back(t);
        ++rows;
    }
    out.F.conservativeResize(rows, 3);
    return out;
}

}  // namespace quoril::embedded
