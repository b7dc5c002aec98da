/*
 * Builds edge numbering and neighbour tables from a bare triangle list. A first pass over the
 * triangle corners finds shared edges through a hash map and collects one record per distinct
 * edge; the later passes read those records to fill the per-edge arrays and then the vertex across
 * each local edge. The last pass needs complete records, since a triangle's neighbour may come
 * later in the list.
 */
#include "shells/shell_topology.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace quoril::shells {

namespace {

// One undirected edge with the one or two triangles that use it. Each local number is the edge's
// position in that triangle, which is also the corner opposite it; the second pair stays -1 on a
// boundary.
struct EdgeRecord {
    std::int32_t lower, higher;
    std::int32_t first_triangle, first_local;
    std::int32_t second_triangle, second_local;
};

// The key already identifies the vertex pair, so it serves as the hash unchanged.
struct PairHash {
    std::size_t operator()(std::uint64_t key) const noexcept { return static_cast<std::size_t>(key); }
};

std::uint64_t edge_key(std::int32_t lo, std::int32_t hi) {
    // The lower index fills the high 32 bits and the higher index the low ones, so distinct pairs
    // never collide: (1, 2) gives 0x0000000100000002. Callers must pass the pair sorted, or one
    // edge would get two keys.
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(lo)) << 32) ^
           static_cast<std::uint64_t>(static_cast<std::uint32_t>(hi));
}

}  // namespace

ShellTopology build_shell_topology(const Eigen::Ref<const RowMatX3i>& F) {
    const Eigen::Index M = F.rows();
    ShellTopology t;
    t.triangle_count = static_cast<std::int32_t>(M);
    t.triangles = F;
    // Starting at -1 makes an empty list yield zero vertices.
    std::int32_t largest = -1;
    for (Eigen::Index i = 0; i < M; ++i)
        for (int k = 0; k < 3; ++k) largest = std::max(largest, F(i, k));
    t.vertex_count = std::max<std::int32_t>(0, largest + 1);

    t.triangle_edges.resize(M, 3);
    t.edge_signs.resize(M, 3);
    std::unordered_map<std::uint64_t, std::int32_t, PairHash> ids;
    ids.reserve(static_cast<std::size_t>(3 * M));
    std::vector<EdgeRecord> records;
    records.reserve(static_cast<std::size_t>(3 * M));

    for (Eigen::Index i = 0; i < M; ++i) {
        for (int k = 0; k < 3; ++k) {
            const std::int32_t a = F(i, (k + 1) % 3);
            const std::int32_t b = F(i, (k + 2) % 3);
            const std::int32_t lo = std::min(a, b), hi = std::max(a, b);
            // The candidate id is the next free record index; for an edge already known,
            // try_emplace ignores it and returns the stored id.
            const auto [it, inserted] = ids.try_emplace(edge_key(lo, hi), static_cast<std::int32_t>(records.size()));
            const std::int32_t e = it->second;
            if (inserted) {
                records.push_back({lo, hi, static_cast<std::int32_t>(i), k, -1, -1});
            } else {
                EdgeRecord& r = records[static_cast<std::size_t>(e)];
                if (r.second_triangle != -1)
                    throw std::runtime_error("build_shell_topology: non-manifold edge (>2 incident triangles)");
                r.second_triangle = static_cast<std::int32_t>(i);
                r.second_local = k;
            }
            t.triangle_edges(i, k) = e;
            // Triangles (0, 1, 2) and (2, 1, 3) share edge (1, 2): the first runs 1 to 2 and gets
            // +1, the second runs 2 to 1 and gets -1.
            t.edge_signs(i, k) = a < b ? std::int8_t{1} : std::int8_t{-1};
        }
    }

    const auto E = static_cast<Eigen::Index>(records.size());
    t.edge_count = static_cast<std::int32_t>(E);
    t.edges.resize(E, 2);
    t.edge_triangles.resize(E, 2);
    t.boundary_edge.resize(E);
    t.boundary_edge_count = 0;
    for (Eigen::Index e = 0; e < E; ++e) {
        const EdgeRecord& r = records[static_cast<std::size_t>(e)];
        t.edges(e, 0) = r.lower;
        t.edges(e, 1) = r.higher;
        t.edge_triangles(e, 0) = r.first_triangle;
        t.edge_triangles(e, 1) = r.second_triangle;
        t.boundary_edge[e] = r.second_triangle == -1 ? 1 : 0;
        t.boundary_edge_count += t.boundary_edge[e];
    }

    t.opposite_vertices.resize(M, 3);
    for (Eigen::Index i = 0; i < M; ++i) {
        for (int k = 0; k < 3; ++k) {
            const EdgeRecord& r = records[static_cast<std::size_t>(t.triangle_edges(i, k))];
            const bool first = r.first_triangle == i;
            const std::int32_t other = first ? r.second_triangle : r.first_triangle;
            const std::int32_t l = first ? r.second_local : r.first_local;
            // The neighbour's local edge number doubles as its opposite corner. For the triangles
            // (0, 1, 2) and (2, 1, 3), the first sees vertex 3 across the shared edge and the
            // second sees vertex 0.
            t.opposite_vertices(i, k) = other == -1 ? -1 : F(other, l);
        }
    }
    return t;
}

}  // namespace quoril::shells
