/*
 * Collects face-vertex and edge-edge pairs whose swept boxes overlap, in two levels: a tree over
 * group boxes finds the pairs of groups, then face and edge trees inside each group find the
 * primitives. A query computes all primitive boxes, gathers them by group, updates the trees,
 * writes a work list in output order and runs it in chunks. Trees report positions within a
 * group's list, which the search callback maps back to mesh indices. The group lists survive
 * between queries, so mesh and grouping must stay the same while they are in use.
 */
#include "contact/two_level_broadphase.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace quoril::contact {

namespace {

// The kind also decides what a chunk's range counts: positions in a group's vertex list for the
// three vertex searches, positions in its edge list for the two edge searches.
enum SearchKind : std::int32_t {
    self_vertex_face = 0,  // a: group
    self_edge_edge = 1,    // a: group
    cross_a_in_b = 2,      // vertices of a against faces of b
    cross_b_in_a = 3,      // vertices of b against faces of a
    cross_edge_edge = 4,   // edges of a against edges of b
};

// The caller sizes boxes beforehand. Each iteration writes only its own slot, and box_of runs
// concurrently, so it must not modify shared data.
template <class BoxOf>
void parallel_boxes(std::vector<Aabb>& boxes, BoxOf&& box_of) {
    const auto n = static_cast<std::int32_t>(boxes.size());
    if (n == 0) return;
    tbb::parallel_for(tbb::blocked_range<std::int32_t>(0, n, 1024), [&](const tbb::blocked_range<std::int32_t>& r) {
        for (std::int32_t i = r.begin(); i != r.end(); ++i) boxes[static_cast<std::size_t>(i)] = box_of(i);
    });
}

// Box k of dst belongs to mesh primitive ids[k]. A tree over dst reports k, so dst and ids must
// keep the same order.
void gather_boxes(std::vector<Aabb>& dst, const std::vector<std::int32_t>& ids, const std::vector<Aabb>& src) {
    dst.resize(ids.size());
    for (std::size_t k = 0; k < ids.size(); ++k) dst[k] = src[static_cast<std::size_t>(ids[k])];
}

// A refit needs a tree that already holds one primitive per box. The first query, a changed count
// and an empty group all take the build path.
void refit_or_build(Qbvh& tree, const std::vector<Aabb>& boxes) {
    if (!tree.empty() && static_cast<std::size_t>(tree.primitive_count()) == boxes.size()) {
        tree.refit(boxes);
    } else {
        tree.build(boxes);
    }
}

}  // namespace

// Each list ascends by mesh index, which the self edge search relies on. An edge or face is filed
// under the group of its first vertex alone, so a primitive is expected to lie within one group.
// Group indices must not be negative. Unused indices leave empty groups: {0, 0, 2} gives three
// groups, with group 1 empty.
GroupLists build_group_lists(std::span<const std::int32_t> vertex_group, const EdgeList& E, const FaceList& F) {
    GroupLists g;
    std::int32_t largest = -1;
    for (std::int32_t v : vertex_group) largest = std::max(largest, v);
    // The count is at least 1 even without vertices, which lets the query read a count of 0 as
    // lists not built yet.
    g.count = vertex_group.empty() ? 1 : largest + 1;
    const auto n = static_cast<std::size_t>(g.count);
    g.vertices.resize(n);
    g.edges.resize(n);
    g.faces.resize(n);
    for (std::size_t v = 0; v < vertex_group.size(); ++v) {
        g.vertices[static_cast<std::size_t>(vertex_group[v])].push_back(static_cast<std::int32_t>(v));
    }
    for (Eigen::Index e = 0; e < E.rows(); ++e) {
        g.edges[static_cast<std::size_t>(vertex_group[static_cast<std::size_t>(E(e, 0))])].push_back(
            static_cast<std::int32_t>(e));
    }
    for (Eigen::Index f = 0; f < F.rows(); ++f) {
        g.faces[static_cast<std::size_t>(vertex_group[static_cast<std::size_t>(F(f, 0))])].push_back(
            static_cast<std::int32_t>(f));
    }
    return g;
}

namespace detail {

GroupLists query_group_lists(const char* scope, std::span<const std::int32_t> vertex_group,
                             std::int32_t vertex_count, const EdgeList& E, const FaceList& F) {
    // No grouping means one group: every vertex gets index 0. A mesh without vertices skips this
    // branch and passes the size check below with 0 entries for 0 vertices.
    if (vertex_group.empty() && vertex_count > 0) {
        const std::vector<std::int32_t> one_group(static_cast<std::size_t>(vertex_count), 0);
        return build_group_lists(one_group, E, F);
    }
    if (vertex_group.size() != static_cast<std::size_t>(vertex_count)) {
        throw std::invalid_argument(std::string(scope) + ": vertex_group has " + std::to_string(vertex_group.size()) +
                                    " entries for " + std::to_string(vertex_count) +
                                    " vertices; give one group per vertex, or none");
    }
    // A negative index cast to std::size_t would become a huge subscript in build_group_lists, so
    // it is rejected before the lists are built.
    if (std::any_of(vertex_group.begin(), vertex_group.end(), [](std::int32_t g) { return g < 0; })) {
        throw std::invalid_argument(std::string(scope) + ": vertex_group holds a negative group index");
    }
    return build_group_lists(vertex_group, E, F);
}

}  // namespace detail

// The predicate is asked with (g, g) to rule out contact within a group and with (a, b), a < b, to
// rule out a pair of groups. Face-vertex candidates are stored as {face, vertex}, edge-edge
// candidates with the lower edge index first. The output is cleared before the grouping is
// checked, so it is empty if that check throws.
void TwoLevelBroadphase::query(const CollisionMesh& mesh, std::span<const std::int32_t> vertex_group,
                               const PositionsView& x0, const PositionsView& x1,
                               const GroupPairPredicate& is_excluded, double inflation, BroadphaseCandidates& out) {
    out.clear();
    const EdgeList& E = mesh.E;
    const FaceList& F = mesh.F;
    // vertex_group is read only while no lists exist; later queries reuse them and ignore the
    // argument.
    if (groups.count == 0) {
        groups = detail::query_group_lists("TwoLevelBroadphase::query", vertex_group,
                                           static_cast<std::int32_t>(x0.rows()), E, F);
    }
    const auto ng = static_cast<std::size_t>(groups.count);
    face_trees.resize(ng);
    edge_trees.resize(ng);
    group_vertex_boxes.resize(ng);
    group_edge_boxes.resize(ng);
    group_face_boxes.resize(ng);
    group_boxes.resize(ng);
    vertex_boxes.resize(static_cast<std::size_t>(x0.rows()));
    edge_boxes.resize(static_cast<std::size_t>(E.rows()));
    face_boxes.resize(static_cast<std::size_t>(F.rows()));

    const double r = inflation;
    parallel_boxes(vertex_boxes,
                   [&](std::int32_t i) { return detail::swept_box(std::array<std::int32_t, 1>{i}, x0, x1, r); });
    parallel_boxes(edge_boxes, [&](std::int32_t i) {
        return detail::swept_box(std::array<std::int32_t, 2>{E(i, 0), E(i, 1)}, x0, x1, r);
    });
    parallel_boxes(face_boxes, [&](std::int32_t i) {
        return detail::swept_box(std::array<std::int32_t, 3>{F(i, 0), F(i, 1), F(i, 2)}, x0, x1, r);
    });

    for (std::size_t g = 0; g < ng; ++g) {
        gather_boxes(group_vertex_boxes[g], groups.vertices[g], vertex_boxes);
        gather_boxes(group_edge_boxes[g], groups.edges[g], edge_boxes);
        gather_boxes(group_face_boxes[g], groups.faces[g], face_boxes);
        // The zero box can still match a group near the origin, but an empty group has empty trees
        // and no items to query with, so no candidate comes of it.
        if (groups.vertices[g].empty()) {
            group_boxes[g] = Aabb{};  // zero box at the origin
        } else {
            Aabb u = Aabb::empty();
            // Merging vertex boxes is enough to cover the group's edges and faces, provided all
            // their vertices belong to the group.
            for (const Aabb& b : group_vertex_boxes[g]) detail::merge(u, b);
            group_boxes[g] = u;
        }
        refit_or_build(face_trees[g], group_face_boxes[g]);
        refit_or_build(edge_trees[g], group_edge_boxes[g]);
    }

    // The work list in the order the candidates are to appear: the self pass
    // group by group, then the cross pass pair by pair.
    search_.clear();
    for (std::size_t gi = 0; gi < ng; ++gi) {
        const auto g = static_cast<std::int32_t>(gi);
        if (is_excluded(g, g)) continue;
        if (!face_trees[gi].empty()) {
            search_.add(self_vertex_face, g, g, static_cast<std::int32_t>(groups.vertices[gi].size()), search_grain,
                        true);
        }
        if (!edge_trees[gi].empty()) {
            search_.add(self_edge_edge, g, g, static_cast<std::int32_t>(groups.edges[gi].size()), search_grain,
                        false);
        }
    }
    // The group boxes must be final here, since this tree decides which pairs of groups are
    // searched at all.
    top_tree.build(group_boxes);
    for (std::size_t ai = 0; ai < ng; ++ai) {
        const auto a = static_cast<std::int32_t>(ai);
        top_tree.query_overlap(group_boxes[ai], [&](std::int32_t b) {
            // Overlap is symmetric and a group also meets itself, so only b > a is kept. For
            // overlapping groups 0 and 2, the query from 0 adds the pair and the query from 2
            // drops it.
            if (b <= a || is_excluded(a, b)) return;
            const auto bi = static_cast<std::size_t>(b);
            if (!face_trees[bi].empty()) {
                search_.add(cross_a_in_b, a, b, static_cast<std::int32_t>(groups.vertices[ai].size()), search_grain,
                            true);
            }
            // Face-vertex contact needs both directions, because the vertices of either group may
            // meet the faces of the other. Edge-edge contact is symmetric, so one search of a's
            // edges in b's tree finds every pair.
            if (!face_trees[ai].empty()) {
                search_.add(cross_b_in_a, a, b, static_cast<std::int32_t>(groups.vertices[bi].size()), search_grain,
                            true);
            }
            if (!edge_trees[bi].empty()) {
                search_.add(cross_edge_edge, a, b, static_cast<std::int32_t>(groups.edges[ai].size()), search_grain,
                            false);
            }
        });
    }

    // The callback appends only to the buffer it is given and just reads the lists, boxes and
    // trees, which must not change until the run ends.
    search_.run(
        [&](const detail::SearchChunk& c, std::vector<CandidatePair>& buf) {
            const auto a = static_cast<std::size_t>(c.a);
            const auto b = static_cast<std::size_t>(c.b);
            switch (c.kind) {
                case self_vertex_face: {
                    const auto& verts = groups.vertices[a];
                    const auto& faces = groups.faces[a];
                    for (std::int32_t k = c.begin; k != c.end; ++k) {
                        const std::int32_t v = verts[static_cast<std::size_t>(k)];
                        face_trees[a].query_overlap(group_vertex_boxes[a][static_cast<std::size_t>(k)],
                                                    [&](std::int32_t p) {
                                                        const std::int32_t f = faces[static_cast<std::size_t>(p)];
                                                        // A vertex touches its own faces at all times, so
                                                        // incident pairs are dropped: vertex 5 is never
                                                        // paired with face (3, 5, 7).
                                                        if (v != F(f, 0) && v != F(f, 1) && v != F(f, 2)) {
                                                            buf.push_back({f, v});
                                                        }
                                                    });
                    }
                    break;
                }
                case self_edge_edge: {
                    const auto& edges = groups.edges[a];
                    for (std::int32_t i = c.begin; i != c.end; ++i) {
                        const std::int32_t e1 = edges[static_cast<std::size_t>(i)];
                        const std::int32_t i0 = E(e1, 0), i1 = E(e1, 1);
                        edge_trees[a].query_overlap(group_edge_boxes[a][static_cast<std::size_t>(i)],
                                                    [&](std::int32_t o) {
                                                        // Each pair is met from both edges, and each edge
                                                        // meets itself. Comparing list positions keeps one
                                                        // copy even when the two edges fall in different
                                                        // chunks: positions 2 and 5 are kept from 2 and
                                                        // dropped from 5. As the list ascends, e1 < e2
                                                        // follows.
                                                        if (o <= i) return;
                                                        const std::int32_t e2 = edges[static_cast<std::size_t>(o)];
                                                        // Edges with a common endpoint always touch there,
                                                        // so they are no contact candidates.
                                                        if (E(e2, 0) != i0 && E(e2, 0) != i1 && E(e2, 1) != i0 &&
                                                            E(e2, 1) != i1) {
                                                            buf.push_back({e1, e2});
                                                        }
                                                    });
                    }
                    break;
                }
                case cross_a_in_b:
                case cross_b_in_a: {
                    // Both cross vertex searches share this code and differ only in which group
                    // supplies the vertices. There is no incidence test: as long as each face
                    // stays within one group, a vertex of q cannot be a corner of a face of t.
                    const std::size_t q = c.kind == cross_a_in_b ? a : b;  // group of the query vertices
                    const std::size_t t = c.kind == cross_a_in_b ? b : a;  // group of the faces
                    const auto& verts = groups.vertices[q];
                    const auto& faces = groups.faces[t];
                    for (std::int32_t k = c.begin; k != c.end; ++k) {
                        const std::int32_t v = verts[static_cast<std::size_t>(k)];
                        face_trees[t].query_overlap(group_vertex_boxes[q][static_cast<std::size_t>(k)],
                                                    [&](std::int32_t p) {
                                                        buf.push_back({faces[static_cast<std::size_t>(p)], v});
                                                    });
                    }
                    break;
                }
                // Only cross_edge_edge is left for this branch.
                default: {
                    const auto& edges_a = groups.edges[a];
                    const auto& edges_b = groups.edges[b];
                    for (std::int32_t i = c.begin; i != c.end; ++i) {
                        const std::int32_t ea = edges_a[static_cast<std::size_t>(i)];
                        edge_trees[b].query_overlap(group_edge_boxes[a][static_cast<std::size_t>(i)],
                                                    [&](std::int32_t p) {
                                                        const std::int32_t eb = edges_b[static_cast<std::size_t>(p)];
                                                        // a < b orders the groups, not their edges: group 0
                                                        // may hold edge 9 and group 1 edge 4. Sorting stores
                                                        // {4, 9}, the same lower-first order as in the self
                                                        // search.
                                                        buf.push_back({std::min(ea, eb), std::max(ea, eb)});
                                                    });
                    }
                    break;
                }
            }
        },
        out);
}

}  // namespace quoril::contact
