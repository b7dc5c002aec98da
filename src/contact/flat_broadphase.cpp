/*
 * Finds candidate vertex-face and edge-edge pairs by searching trees of swept, inflated boxes. A
 * query refreshes the boxes, redoes the active/passive split when the mesh counts changed, picks
 * refit or rebuild, then searches in chunks. Passive primitives are not tested against one
 * another: active queries visit both sets of trees, passive vertices visit the active faces, and
 * passive edges do not search at all. An empty vertex_passive is the sign, read throughout, that
 * there is no split. Step checkpoints rely on save_step_state running before the queries that
 * restore_step_state is to undo.
 */
#include "contact/flat_broadphase.hpp"

#include <algorithm>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/task_grain.hpp"

namespace quoril::contact {

namespace {

// Takes the element count from boxes.size(), so the caller must resize the vector first. Each
// index writes its own slot, which lets the ranges run in parallel without locks.
template <class BoxOf>
void compute_boxes(std::vector<Aabb>& boxes, BoxOf&& box_of) {
    const auto n = static_cast<std::int32_t>(boxes.size());
    if (n == 0) return;
    tbb::parallel_for(tbb::blocked_range<std::int32_t>(0, n, cheap_grain(n)),
                      [&](const tbb::blocked_range<std::int32_t>& r) {
                          for (std::int32_t i = r.begin(); i != r.end(); ++i)
                              boxes[static_cast<std::size_t>(i)] = box_of(i);
                      });
}

// Tags a search chunk with the loop it belongs to; the search callback treats every kind other
// than vertex_face as edge_edge.
enum SearchKind : std::int32_t { vertex_face = 0, edge_edge = 1 };

}  // namespace

// Sorts groups into passive and active, then distributes vertices, edges and faces accordingly.
// All five lists are cleared first, so every early return leaves the state that means no split.
void FlatQbvhBroadphase::split_passive(const CollisionMesh& mesh, std::span<const std::int32_t> vertex_group,
                                       const GroupPairPredicate& is_excluded) {
    active_faces.clear();
    passive_faces.clear();
    active_edges.clear();
    passive_edges.clear();
    vertex_passive.clear();
    const auto nv = static_cast<std::int32_t>(mesh.V.rows());
    if (vertex_group.size() != static_cast<std::size_t>(nv) || nv == 0 || !is_excluded) return;
    std::int32_t groups = 0;
    for (const std::int32_t g : vertex_group) {
        // A negative group cannot index the passive table below, so one such vertex turns the
        // split off for the whole mesh.
        if (g < 0) return;
        // The table spans ids 0 to the largest: vertex groups {0, 2, 2, 5} give groups = 6, and
        // the predicate is also asked about 1, 3 and 4, which have no vertices.
        groups = std::max(groups, g + 1);
    }
    // Greedy: a group joins when it is excluded from itself and from every
    // group already in. Any such set will do; it only has to pair nothing.
    std::vector<char> passive(static_cast<std::size_t>(groups), 0);
    std::vector<std::int32_t> members;
    for (std::int32_t g = 0; g < groups; ++g) {
        // A group that may collide with itself has to stay active, because passive primitives
        // never search one another. If 0 and 1 both exclude themselves but not each other, 0 joins
        // first and 1 stays active.
        if (!is_excluded(g, g)) continue;
        bool all = true;
        for (const std::int32_t h : members) {
            if (!is_excluded(g, h)) {
                all = false;
                break;
            }
        }
        if (!all) continue;
        members.push_back(g);
        passive[static_cast<std::size_t>(g)] = 1;
    }
    // Returning before the resize keeps vertex_passive empty, so a mesh without passive groups
    // takes the plain path.
    if (members.empty()) return;
    vertex_passive.resize(static_cast<std::size_t>(nv));
    for (std::int32_t v = 0; v < nv; ++v)
        vertex_passive[static_cast<std::size_t>(v)] =
            passive[static_cast<std::size_t>(vertex_group[static_cast<std::size_t>(v)])];
    // Edges and faces belong to the group of their first vertex.
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(mesh.E.rows()); ++i)
        (vertex_passive[static_cast<std::size_t>(mesh.E(i, 0))] ? passive_edges : active_edges).push_back(i);
    for (std::int32_t f = 0; f < static_cast<std::int32_t>(mesh.F.rows()); ++f)
        (vertex_passive[static_cast<std::size_t>(mesh.F(f, 0))] ? passive_faces : active_faces).push_back(f);
}

// Brings all four trees up to date with the current boxes. With refit set, the subsets must have
// the sizes the trees were built with, which query checks before asking for it.
void FlatQbvhBroadphase::build_or_refit(bool refit) {
    // Gathers the boxes of one subset in list order, so leaf k of the tree stands for primitive
    // subset[k]. The scratch vector is reused by the four calls, which therefore have to run one
    // after another.
    const auto fit = [&](Qbvh& tree, const std::vector<Aabb>& boxes, const std::vector<std::int32_t>& subset) {
        subset_boxes_.resize(subset.size());
        for (std::size_t i = 0; i < subset.size(); ++i)
            subset_boxes_[i] = boxes[static_cast<std::size_t>(subset[i])];
        if (refit) {
            tree.refit(subset_boxes_);
        } else {
            tree.build(subset_boxes_);
        }
    };
    if (vertex_passive.empty()) {
        if (refit) {
            face_tree.refit(face_boxes);
            edge_tree.refit(edge_boxes);
        } else {
            face_tree.build(face_boxes);
            edge_tree.build(edge_boxes);
        }
        // Emptying the passive trees drops the leaves of an earlier split, so their counts agree
        // with the empty passive lists when the next query tests for a refit.
        passive_face_tree.build({});
        passive_edge_tree.build({});
        return;
    }
    fit(face_tree, face_boxes, active_faces);
    fit(edge_tree, edge_boxes, active_edges);
    fit(passive_face_tree, face_boxes, passive_faces);
    fit(passive_edge_tree, edge_boxes, passive_edges);
}

void FlatQbvhBroadphase::query(const CollisionMesh& mesh, std::span<const std::int32_t> vertex_group,
                               const PositionsView& x0, const PositionsView& x1,
                               const GroupPairPredicate& is_excluded, double inflation,
                               BroadphaseCandidates& out) {
    out.clear();
    const double r = inflation;
    const auto nv = static_cast<std::int32_t>(mesh.V.rows());
    const auto ne = static_cast<std::int32_t>(mesh.E.rows());
    const auto nf = static_cast<std::int32_t>(mesh.F.rows());
    const EdgeList& E = mesh.E;
    const FaceList& F = mesh.F;
    vertex_boxes.resize(static_cast<std::size_t>(nv));
    edge_boxes.resize(static_cast<std::size_t>(ne));
    face_boxes.resize(static_cast<std::size_t>(nf));

    compute_boxes(vertex_boxes, [&](std::int32_t i) {
        return detail::swept_box(std::array<std::int32_t, 1>{i}, x0, x1, r);
    });
    compute_boxes(edge_boxes, [&](std::int32_t i) {
        return detail::swept_box(std::array<std::int32_t, 2>{E(i, 0), E(i, 1)}, x0, x1, r);
    });
    compute_boxes(face_boxes, [&](std::int32_t i) {
        return detail::swept_box(std::array<std::int32_t, 3>{F(i, 0), F(i, 1), F(i, 2)}, x0, x1, r);
    });

    // The split has to be settled before the refit test, which compares the tree sizes with the
    // sizes of the active and passive lists.
    const std::array<std::int32_t, 3> counts{nv, ne, nf};
    if (counts != split_counts_) {
        split_passive(mesh, vertex_group, is_excluded);
        split_counts_ = counts;
    }
    const bool split = !vertex_passive.empty();
    const auto active_count = [&](const std::vector<std::int32_t>& subset, std::int32_t all) {
        return split ? static_cast<std::int32_t>(subset.size()) : all;
    };
    // A refit keeps the topology, so it needs the same primitive counts as the last rebuild. A
    // mesh without faces or without edges fails the test and rebuilds on every query.
    const bool refit = nf > 0 && ne > 0 && face_tree.primitive_count() == active_count(active_faces, nf) &&
                       edge_tree.primitive_count() == active_count(active_edges, ne) &&
                       passive_face_tree.primitive_count() == static_cast<std::int32_t>(passive_faces.size()) &&
                       passive_edge_tree.primitive_count() == static_cast<std::int32_t>(passive_edges.size()) &&
                       counts == built_counts && refits_left > 0;
    if (refit) {
        --refits_left;
    } else {
        // The first rebuild after a save moves the step's starting trees aside. Later rebuilds in
        // the same step must not swap again, or they would overwrite those trees. What the swap
        // brings in is stale and is replaced by the build below.
        if (!trees_saved_) {
            std::swap(face_tree, saved_face_tree_);
            std::swap(edge_tree, saved_edge_tree_);
            std::swap(passive_face_tree, saved_passive_face_tree_);
            std::swap(passive_edge_tree, saved_passive_edge_tree_);
            trees_saved_ = true;
        }
        built_counts = counts;
        // A rebuild allows eight refits, counted down from 8 to 0; the query after them finds 0
        // and rebuilds.
        refits_left = refits_per_rebuild;
    }
    build_or_refit(refit);

    // Leaf k of an active tree is primitive active[k] (k itself without a split).
    const auto face_of = [&](std::int32_t k) { return split ? active_faces[static_cast<std::size_t>(k)] : k; };
    const auto edge_of = [&](std::int32_t k) { return split ? active_edges[static_cast<std::size_t>(k)] : k; };

    search_.clear();
    if (nf > 0 && nv > 0) search_.add(vertex_face, 0, 0, nv, search_grain, true);
    if (ne > 0) search_.add(edge_edge, 0, 0, ne, search_grain, false);
    // The callback reads the shared boxes, trees and lists and writes nothing but the buffer it is
    // handed, so chunks do not depend on one another.
    search_.run(
        [&](const detail::SearchChunk& chunk, std::vector<CandidatePair>& buf) {
            if (chunk.kind == vertex_face) {
                for (std::int32_t v = chunk.begin; v != chunk.end; ++v) {
                    const Aabb& box = vertex_boxes[static_cast<std::size_t>(v)];
                    const auto visit = [&](std::int32_t f) {
                        // A vertex's box overlaps those of its own faces, so faces that contain v
                        // are dropped here.
                        if (v != F(f, 0) && v != F(f, 1) && v != F(f, 2)) buf.push_back({f, v});
                    };
                    face_tree.query_overlap(box, [&](std::int32_t k) { visit(face_of(k)); });
                    // Passive vertices skip the passive faces, since their groups exclude one
                    // another.
                    if (split && !vertex_passive[static_cast<std::size_t>(v)]) {
                        passive_face_tree.query_overlap(
                            box, [&](std::int32_t k) { visit(passive_faces[static_cast<std::size_t>(k)]); });
                    }
                }
            } else {
                for (std::int32_t i = chunk.begin; i != chunk.end; ++i) {
                    const std::int32_t i0 = E(i, 0), i1 = E(i, 1);
                    // A passive edge meets the active ones from their side.
                    if (split && vertex_passive[static_cast<std::size_t>(i0)]) continue;
                    const Aabb& box = edge_boxes[static_cast<std::size_t>(i)];
                    // True when the two edges share no endpoint; edges that meet at a vertex would
                    // otherwise be reported at every query.
                    const auto apart = [&](std::int32_t k) {
                        return E(k, 0) != i0 && i0 != E(k, 1) && E(k, 0) != i1 && E(k, 1) != i1;
                    };
                    edge_tree.query_overlap(box, [&](std::int32_t leaf) {
                        const std::int32_t k = edge_of(leaf);
                        // Both edges search this tree and find each other, so the order test keeps
                        // one copy: 3 and 7 are recorded from edge 3 and skipped from edge 7. It
                        // also rejects the edge itself.
                        if (i < k && apart(k)) buf.push_back({i, k});
                    });
                    if (split) {
                        passive_edge_tree.query_overlap(box, [&](std::int32_t leaf) {
                            const std::int32_t k = passive_edges[static_cast<std::size_t>(leaf)];
                            // This pair is found from the active side alone, so an i < k test
                            // would lose pairs. Sorting keeps the smaller index first: active 9
                            // and passive 4 give {4, 9}.
                            if (apart(k)) buf.push_back({std::min(i, k), std::max(i, k)});
                        });
                    }
                }
            }
        },
        out);
}

// A new object starts with built counts of -1 and no refits left, so the refit test fails and no
// earlier topology can affect the candidate order.
void flat_query_once(const CollisionMesh& mesh, std::span<const std::int32_t> vertex_group, const PositionsView& x0,
                     const PositionsView& x1, const GroupPairPredicate& is_excluded, double inflation,
                     BroadphaseCandidates& out) {
    FlatQbvhBroadphase fresh;
    fresh.query(mesh, vertex_group, x0, x1, is_excluded, inflation, out);
}

// Clearing trees_saved_ gives up the trees kept for the previous step and arms the swap at the
// next rebuild.
void FlatQbvhBroadphase::save_step_state() {
    saved_built_counts_ = built_counts;
    saved_refits_left_ = refits_left;
    trees_saved_ = false;
}

// Without a rebuild since the save, the trees still have their starting topology and just the
// schedule goes back. Their boxes may come from later refits, which does no harm because the next
// query renews them.
void FlatQbvhBroadphase::restore_step_state() {
    if (trees_saved_) {
        std::swap(face_tree, saved_face_tree_);
        std::swap(edge_tree, saved_edge_tree_);
        std::swap(passive_face_tree, saved_passive_face_tree_);
        std::swap(passive_edge_tree, saved_passive_edge_tree_);
        trees_saved_ = false;
    }
    built_counts = saved_built_counts_;
    refits_left = saved_refits_left_;
}

}  // namespace quoril::contact
