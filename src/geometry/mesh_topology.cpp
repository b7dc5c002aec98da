/*
 * Derives boundary faces, unique edges, connected components, signed volumes and curve lengths
 * from index arrays, and tests whether a triangle surface closes. Undirected matching rests on a
 * sorted key: nodes are put in ascending order, so two elements that name one face or edge
 * differently still meet at the same key. Ordered maps, ordered sets or a sort then fix the output
 * order. No state outlives a call. The boundary builders collect edges in a set and pass it to
 * edges_to_matrix, while triangle_components chains triangle_edges and vertex_components before
 * numbering its result.
 */
#include "geometry/mesh_topology.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Geometry>

namespace quoril {

namespace {

using Edge = std::pair<std::int32_t, std::int32_t>;

Edge sorted_edge(std::int32_t a, std::int32_t b) { return a < b ? Edge{a, b} : Edge{b, a}; }

// Sorting a face for the key loses its winding, so the oriented nodes travel beside the count.
template <std::size_t K>
struct FaceCount {
    std::array<std::int32_t, K> face;
    int count;
};

// Faces of all elements keyed by their sorted nodes; the faces met exactly once,
// in key order, as first oriented.
template <std::size_t K, std::size_t NFaces, class Elements>
std::vector<std::array<std::int32_t, K>> boundary_faces(const Elements& elems,
                                                        const std::array<std::array<int, K>, NFaces>& table) {
    // The map's lexicographic key order becomes the output order; a hash map here would break the
    // ascending order callers are promised.
    std::map<std::array<std::int32_t, K>, FaceCount<K>> faces;
    for (Eigen::Index e = 0; e < elems.rows(); ++e) {
        for (const auto& local : table) {
            std::array<std::int32_t, K> face;
            for (std::size_t v = 0; v < K; ++v) face[v] = elems(e, local[v]);
            std::array<std::int32_t, K> key = face;
            std::sort(key.begin(), key.end());
            // try_emplace leaves an existing entry alone, so the winding of the first element to
            // name the face survives. The count starts at 0 because the next line increments it
            // for new and known faces alike.
            auto [it, inserted] = faces.try_emplace(key, FaceCount<K>{face, 0});
            ++it->second.count;
        }
    }
    // Tets (0,1,2,3) and (1,2,3,4) yield eight faces; key (1,2,3) is counted twice and dropped,
    // which leaves six.
    std::vector<std::array<std::int32_t, K>> out;
    for (const auto& [key, fc] : faces)
        if (fc.count == 1) out.push_back(fc.face);
    return out;
}

// Rows follow the set's ascending order, and an empty set gives a matrix with no rows and two
// columns.
RowMatX2i edges_to_matrix(const std::set<Edge>& edges) {
    RowMatX2i E(Eigen::Index(edges.size()), 2);
    Eigen::Index r = 0;
    for (const auto& [a, b] : edges) {
        E(r, 0) = a;
        E(r, 1) = b;
        ++r;
    }
    return E;
}

std::int32_t find_root(std::vector<std::int32_t>& parent, std::int32_t v) {
    while (parent[v] != v) {
        // Path halving: each visited vertex is pointed at its grandparent, so lookups also shorten
        // the tree. With parents 0->1->2->3, a lookup of 0 sets parent[0] to 2 and ends at 3.
        parent[v] = parent[parent[v]];
        v = parent[v];
    }
    return v;
}

}  // namespace

std::vector<std::array<std::int32_t, 4>> hex_boundary_faces(const Eigen::Ref<const RowMatX8i>& hexes) {
    return boundary_faces<4>(hexes, hex_local_faces);
}

std::vector<std::array<std::int32_t, 3>> tet_boundary_faces(const Eigen::Ref<const RowMatX4i>& tets) {
    return boundary_faces<3>(tets, tet_local_faces);
}

BoundaryTopology hex_boundary_triangles(const Eigen::Ref<const RowMatX8i>& hexes) {
    const auto quads = hex_boundary_faces(hexes);
    BoundaryTopology bt;
    // The row count is fixed here and r must reach it exactly: two triangles are written per quad,
    // both keeping the quad's winding.
    bt.F.resize(Eigen::Index(2 * quads.size()), 3);
    std::set<Edge> edges;
    Eigen::Index r = 0;
    for (const auto& q : quads) {
        bt.F.row(r++) << q[0], q[1], q[2];
        bt.F.row(r++) << q[0], q[2], q[3];
        for (int s = 0; s < 4; ++s) edges.insert(sorted_edge(q[s], q[(s + 1) % 4]));
        // The diagonal is a side of both triangles, so E needs it to cover the sides in F. A
        // single hex gives 6 quads, 12 triangles and 18 edges: 12 hex edges plus 6 diagonals.
        edges.insert(sorted_edge(q[0], q[2]));
    }
    bt.E = edges_to_matrix(edges);
    return bt;
}

BoundaryTopology tet_boundary_triangles(const Eigen::Ref<const RowMatX4i>& tets) {
    const auto tris = tet_boundary_faces(tets);
    BoundaryTopology bt;
    bt.F.resize(Eigen::Index(tris.size()), 3);
    std::set<Edge> edges;
    Eigen::Index r = 0;
    for (const auto& t : tris) {
        bt.F.row(r++) << t[0], t[1], t[2];
        // Neighbouring triangles offer the same side in opposite directions; sorting the ends lets
        // the set keep it once.
        for (int s = 0; s < 3; ++s) edges.insert(sorted_edge(t[s], t[(s + 1) % 3]));
    }
    bt.E = edges_to_matrix(edges);
    return bt;
}

RowMatX2i triangle_edges(const Eigen::Ref<const RowMatX3i>& F) {
    std::set<Edge> edges;
    for (Eigen::Index t = 0; t < F.rows(); ++t)
        for (int s = 0; s < 3; ++s) edges.insert(sorted_edge(F(t, s), F(t, (s + 1) % 3)));
    return edges_to_matrix(edges);
}

std::vector<std::int32_t> vertex_components(std::int32_t n, const Eigen::Ref<const ColMatXi>& E) {
    if (n < 0) throw std::runtime_error("vertex_components: negative vertex count");
    if (E.rows() > 0 && E.cols() != 2) throw std::runtime_error("vertex_components: edges need two columns");
    // Each endpoint is checked before the union pass starts, because find_root indexes parent
    // without a bounds test.
    for (Eigen::Index r = 0; r < E.rows(); ++r) {
        for (int s = 0; s < 2; ++s) {
            if (E(r, s) < 0 || E(r, s) >= n) {
                throw std::runtime_error("vertex_components: edge " + std::to_string(r) + " has a vertex outside [0, " +
                                         std::to_string(n) + ")");
            }
        }
    }
    std::vector<std::int32_t> parent(static_cast<std::size_t>(n));
    for (std::int32_t v = 0; v < n; ++v) parent[v] = v;
    for (Eigen::Index r = 0; r < E.rows(); ++r) {
        const std::int32_t ra = find_root(parent, E(r, 0)), rb = find_root(parent, E(r, 1));
        // The first root is hung under the second without comparing sizes, so which vertex ends up
        // as root depends on edge order; only equality of labels carries meaning. With n = 4 and
        // edges (0,1), (1,2) the result is 2, 2, 2, 3.
        if (ra != rb) parent[ra] = rb;
    }
    std::vector<std::int32_t> out(static_cast<std::size_t>(n));
    // A second lookup is needed because parent may still hold an intermediate vertex. A vertex on
    // no edge returns itself.
    for (std::int32_t v = 0; v < n; ++v) out[v] = find_root(parent, v);
    return out;
}

Eigen::VectorXi triangle_components(const Eigen::Ref<const ColMatXi>& F) {
    if (F.rows() == 0) return Eigen::VectorXi(0);
    if (F.cols() != 3) throw std::runtime_error("triangle_components: triangles need three columns");
    std::int32_t max_index = -1;
    for (Eigen::Index t = 0; t < F.rows(); ++t) {
        for (int s = 0; s < 3; ++s) {
            if (F(t, s) < 0) {
                throw std::runtime_error("triangle_components: triangle " + std::to_string(t) +
                                         " has a negative vertex index");
            }
            max_index = std::max(max_index, F(t, s));
        }
    }
    // The vertex count is max_index + 1, which would overflow a 32-bit integer for the largest
    // index.
    if (max_index == std::numeric_limits<std::int32_t>::max()) {
        throw std::runtime_error("triangle_components: vertex index out of range");
    }
    const std::int32_t n = max_index + 1;
    const RowMatX2i E = triangle_edges(F);
    const std::vector<std::int32_t> roots = vertex_components(n, E);
    // Maps a root vertex to its compact label, with -1 for a root not yet met. Indices below
    // max_index that no triangle uses become components of their own, but they never receive a
    // label.
    std::vector<std::int32_t> label_of_root(static_cast<std::size_t>(n), -1);
    Eigen::VectorXi out(F.rows());
    std::int32_t next = 0;
    for (Eigen::Index t = 0; t < F.rows(); ++t) {
        // One corner is enough, since the triangle's own edges already put its three corners in
        // one component. Triangles (5,6,7), (0,1,2), (7,8,9) get labels 0, 1, 0.
        const std::int32_t r = roots[F(t, 0)];
        if (label_of_root[r] < 0) label_of_root[r] = next++;
        out[t] = label_of_root[r];
    }
    return out;
}

Eigen::VectorXd component_volumes(const Eigen::Ref<const RowMatX3d>& X, const Eigen::Ref<const ColMatXi>& F,
                                  const Eigen::Ref<const Eigen::VectorXi>& labels) {
    if (F.rows() > 0 && F.cols() != 3) throw std::runtime_error("component_volumes: triangles need three columns");
    if (labels.size() != F.rows()) {
        throw std::runtime_error("component_volumes: got " + std::to_string(labels.size()) + " labels for " +
                                 std::to_string(F.rows()) + " triangles");
    }
    std::int32_t max_label = -1;
    for (Eigen::Index t = 0; t < labels.size(); ++t) {
        if (labels[t] < 0) throw std::runtime_error("component_volumes: negative label at triangle " + std::to_string(t));
        max_label = std::max(max_label, labels[t]);
        // Indices are checked here so that the summing loop below can read X directly.
        for (int s = 0; s < 3; ++s) {
            if (F(t, s) < 0 || F(t, s) >= X.rows()) {
                throw std::runtime_error("component_volumes: triangle " + std::to_string(t) +
                                         " has a vertex outside the position array");
            }
        }
    }
    // One slot per label up to the largest, so an unused label in between reads 0 and empty input
    // gives an empty vector. Widening before the + 1 keeps the sum from overflowing.
    Eigen::VectorXd vol = Eigen::VectorXd::Zero(Eigen::Index(max_label) + 1);
    for (Eigen::Index t = 0; t < F.rows(); ++t) {
        const Eigen::Vector3d x0 = X.row(F(t, 0)).transpose();
        const Eigen::Vector3d x1 = X.row(F(t, 1)).transpose();
        const Eigen::Vector3d x2 = X.row(F(t, 2)).transpose();
        // Each term is the signed volume of the tetrahedron from the origin to the triangle. On a
        // closed surface the origin's share cancels; on an open one the sum depends on where the
        // origin lies. Triangle (1,0,0), (0,1,0), (0,0,1) adds 1/6.
        vol[labels[t]] += x0.dot(x1.cross(x2)) / 6.0;
    }
    return vol;
}

std::vector<std::uint8_t> edges_on_faces(const Eigen::Ref<const ColMatXi>& E, const Eigen::Ref<const ColMatXi>& F) {
    if (E.rows() > 0 && E.cols() != 2) throw std::runtime_error("edges_on_faces: edges need two columns");
    std::map<Edge, Eigen::Index> row_of;
    // The key ignores direction, and try_emplace keeps the first row for a repeated edge, so later
    // copies stay 0 in the result.
    for (Eigen::Index r = 0; r < E.rows(); ++r) row_of.try_emplace(sorted_edge(E(r, 0), E(r, 1)), r);
    std::vector<std::uint8_t> on(static_cast<std::size_t>(E.rows()), 0);
    // The column count is taken from F, so triangles and quads both work; the modulo below closes
    // the last side back to column 0.
    const Eigen::Index k = F.cols();
    for (Eigen::Index i = 0; i < F.rows(); ++i) {
        for (Eigen::Index j = 0; j < k; ++j) {
            const auto it = row_of.find(sorted_edge(F(i, j), F(i, (j + 1) % k)));
            if (it == row_of.end()) throw std::runtime_error("edges_on_faces: face edge not in edge list");
            on[std::size_t(it->second)] = 1;
        }
    }
    return on;
}

void curve_arc_length(const Eigen::Ref<const ColMatXd>& X, const Eigen::Ref<const ColMatXi>& E,
                      const Eigen::Ref<const ColMatXi>& F, Eigen::VectorXi& curve_index,
                      Eigen::VectorXd& arc_length) {
    // This throws if a face has a side missing from E. What it leaves at 0 are the free edges, the
    // only ones that form curves.
    const std::vector<std::uint8_t> on_face = edges_on_faces(E, F);
    const Eigen::Index N = X.rows();
    for (Eigen::Index r = 0; r < E.rows(); ++r) {
        if (on_face[std::size_t(r)]) continue;
        if (E(r, 0) < 0 || E(r, 0) >= N || E(r, 1) < 0 || E(r, 1) >= N) {
            throw std::runtime_error("curve_arc_length: edge " + std::to_string(r) + " has a vertex outside [0, " +
                                     std::to_string(N) + ")");
        }
    }
    // Adjacency over free edges only. Filling it relies on the range check above, since the
    // endpoints index nbr directly.
    std::vector<std::vector<std::int32_t>> nbr(static_cast<std::size_t>(N));
    for (Eigen::Index r = 0; r < E.rows(); ++r) {
        if (on_face[std::size_t(r)]) continue;
        nbr[std::size_t(E(r, 0))].push_back(E(r, 1));
        nbr[std::size_t(E(r, 1))].push_back(E(r, 0));
    }
    if (N == 0) {
        curve_index.resize(0);
        arc_length.resize(0);
        return;
    }
    // With at most two neighbours per vertex, a connected group of free edges is either an open
    // chain or a loop, which the walk below depends on.
    for (const auto& n : nbr)
        if (n.size() > 2) throw std::runtime_error("curve_arc_length: a curve branches at a vertex");

    curve_index = Eigen::VectorXi::Constant(N, -1);
    arc_length = Eigen::VectorXd::Zero(N);
    std::int32_t c = 0;
    for (Eigen::Index v = 0; v < N; ++v) {
        // Walks start only at chain ends. The ascending scan reaches the smaller end first, and
        // the walk marks the far end so it is not started again. Free edges (2,5) and (5,3) give
        // one curve walked 2, 5, 3.
        if (nbr[std::size_t(v)].size() != 1 || curve_index[v] != -1) continue;
        std::int32_t prev = -1, cur = std::int32_t(v);
        double s = 0.0;
        while (true) {
            curve_index[cur] = c;
            arc_length[cur] = s;
            std::int32_t next = -1;
            // Stepping to the neighbour that is not prev keeps the walk moving forward; at the far
            // end none is left and next stays -1.
            for (const std::int32_t w : nbr[std::size_t(cur)])
                if (w != prev) next = w;
            if (next < 0) break;
            s += (X.row(next) - X.row(cur)).norm();
            prev = cur;
            cur = next;
        }
        ++c;
    }
    // A loop has no vertex with a single neighbour, so no walk enters it and its vertices still
    // hold -1. The two outputs have already been overwritten when this throws.
    for (Eigen::Index v = 0; v < N; ++v)
        if (!nbr[std::size_t(v)].empty() && curve_index[v] == -1)
            throw std::runtime_error("curve_arc_length: a curve closes on itself");
}

void require_closed_oriented(const Eigen::Ref<const ColMatXi>& F) {
    if (F.rows() > 0 && F.cols() != 3) throw std::runtime_error("require_closed_oriented: triangles need three columns");
    std::map<Edge, Eigen::Index> directed;
    for (Eigen::Index t = 0; t < F.rows(); ++t) {
        for (int j = 0; j < 3; ++j) {
            const std::int32_t a = F(t, j), b = F(t, (j + 1) % 3);
            if (a == b) {
                throw std::runtime_error("require_closed_oriented: triangle " + std::to_string(t) + " repeats a vertex");
            }
            // Directed edges are the keys here, so two triangles may share an edge only by running
            // along it in opposite directions. A second insertion of the same direction fails.
            if (!directed.try_emplace(Edge{a, b}, t).second) {
                throw std::runtime_error(
                    "require_closed_oriented: an edge is crossed twice in the same direction -- the faces are not "
                    "consistently wound, repeat a triangle, or meet non-manifoldly");
            }
        }
    }
    // Needs the finished map, as the reverse of an edge may come from a later triangle. For
    // (0,2,1), (0,1,3), (0,3,2) without (1,2,3), the first edge lacking its reverse in key order
    // is (1,3), so triangle 1 is named.
    for (const auto& [e, t] : directed) {
        if (directed.find(Edge{e.second, e.first}) == directed.end()) {
            throw std::runtime_error(
                "require_closed_oriented: the faces do not close -- an edge borders only one triangle (triangle " +
                std::to_string(t) + ")");
        }
    }
}

std::optional<UnpairedEdge> first_unpaired_edge(const Eigen::Ref<const ColMatXi>& F) {
    if (F.rows() > 0 && F.cols() != 3) throw std::runtime_error("first_unpaired_edge: triangles need three columns");
    // One key per side: (smaller, larger, runs smaller -> larger), packed so a
    // plain sort groups each undirected edge.
    std::vector<std::uint64_t> sides;
    sides.reserve(static_cast<std::size_t>(3 * F.rows()));
    for (Eigen::Index t = 0; t < F.rows(); ++t) {
        const std::int32_t v[3] = {F(t, 0), F(t, 1), F(t, 2)};
        if (v[0] < 0 || v[1] < 0 || v[2] < 0)
            throw std::runtime_error("first_unpaired_edge: triangle " + std::to_string(t) + " has a negative index");
        if (v[0] == v[1] || v[1] == v[2] || v[2] == v[0]) continue;
        for (int j = 0; j < 3; ++j) {
            const std::int32_t p = v[j], q = v[(j + 1) % 3];
            const std::uint64_t lo = static_cast<std::uint64_t>(std::min(p, q));
            const std::uint64_t hi = static_cast<std::uint64_t>(std::max(p, q));
            // The smaller index sits from bit 32 up, the larger in bits 1 to 31 and the direction
            // in bit 0. Non-negative 32-bit indices need 31 bits, so the fields cannot overlap. A
            // side from 5 to 2 packs as 2 << 32 | 5 << 1 | 0.
            sides.push_back(lo << 32 | hi << 1 | static_cast<std::uint64_t>(p < q));
        }
    }
    std::sort(sides.begin(), sides.end());
    for (std::size_t i = 0; i < sides.size();) {
        // Dropping the direction bit leaves the undirected edge, with the smaller index now
        // starting at bit 31; the return below unpacks it with that shift and mask.
        const std::uint64_t edge = sides[i] >> 1;
        std::size_t j = i;
        std::int32_t forward = 0;
        for (; j < sides.size() && (sides[j] >> 1) == edge; ++j) forward += static_cast<std::int32_t>(sides[j] & 1u);
        const auto uses = static_cast<std::int32_t>(j - i);
        // A border edge has one use, two triangles running the same way give forward 0 or 2, and
        // four uses mean more than two triangles meet. Since sides is sorted, the first failure is
        // the smallest edge.
        if (uses != 2 || forward != 1)
            return UnpairedEdge{static_cast<std::int32_t>(edge >> 31), static_cast<std::int32_t>(edge & 0x7fffffffu),
                                uses, forward};
        i = j;
    }
    return std::nullopt;
}

std::int32_t label_closed_surfaces(const Eigen::Ref<const ColMatXi>& F, std::vector<std::int32_t>& label) {
    const Eigen::Index m = F.rows();
    // Union-find over triangles, joined across each edge's two sides.
    std::vector<std::int32_t> parent(static_cast<std::size_t>(m));
    for (Eigen::Index t = 0; t < m; ++t) parent[static_cast<std::size_t>(t)] = static_cast<std::int32_t>(t);
    // Same path halving as find_root, but over triangle numbers.
    const auto root = [&](std::int32_t t) {
        while (parent[static_cast<std::size_t>(t)] != t) {
            const std::int32_t up = parent[static_cast<std::size_t>(parent[static_cast<std::size_t>(t)])];
            parent[static_cast<std::size_t>(t)] = up;
            t = up;
        }
        return t;
    };
    std::vector<std::pair<std::uint64_t, std::int32_t>> sides;
    sides.reserve(static_cast<std::size_t>(3 * m));
    std::vector<std::uint8_t> degenerate(static_cast<std::size_t>(m), 0);
    for (Eigen::Index t = 0; t < m; ++t) {
        const std::int32_t v[3] = {F(t, 0), F(t, 1), F(t, 2)};
        if (v[0] == v[1] || v[1] == v[2] || v[2] == v[0]) {
            degenerate[static_cast<std::size_t>(t)] = 1;
            continue;
        }
        for (int j = 0; j < 3; ++j) {
            const auto lo = static_cast<std::uint64_t>(std::min(v[j], v[(j + 1) % 3]));
            const auto hi = static_cast<std::uint64_t>(std::max(v[j], v[(j + 1) % 3]));
            // Direction is left out, because only a shared edge matters here. Surfaces that touch
            // at a single vertex therefore stay apart, whereas triangle_components would join
            // them.
            sides.emplace_back(lo << 32 | hi, static_cast<std::int32_t>(t));
        }
    }
    std::sort(sides.begin(), sides.end());
    // Sorting puts equal edges side by side, so comparing neighbours finds each pair of triangles
    // to join.
    for (std::size_t i = 0; i + 1 < sides.size(); ++i) {
        if (sides[i].first != sides[i + 1].first) continue;
        const std::int32_t a = root(sides[i].second), b = root(sides[i + 1].second);
        // Hanging the larger root under the smaller makes each root the lowest triangle number in
        // its set.
        if (a != b) parent[static_cast<std::size_t>(std::max(a, b))] = std::min(a, b);
    }
    label.assign(static_cast<std::size_t>(m), -1);
    std::vector<std::int32_t> number(static_cast<std::size_t>(m), -1);
    std::int32_t count = 0;
    for (Eigen::Index t = 0; t < m; ++t) {
        if (degenerate[static_cast<std::size_t>(t)]) continue;
        // The number is stored at the root and handed out on first sight. If triangles 0, 1, 3, 4
        // form one surface and 2, 5, 6, 7 another, the labels read 0, 0, 1, 0, 0, 1, 1, 1. Skipped
        // triangles use up no number.
        std::int32_t& n = number[static_cast<std::size_t>(root(static_cast<std::int32_t>(t)))];
        if (n < 0) n = count++;
        label[static_cast<std::size_t>(t)] = n;
    }
    return count;
}

}  // namespace quoril
