#include "contact/flat_broadphase.hpp"

#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace quoril::contact {

namespace {

template <class BoxOf>
void compute_boxes(std::vector<Aabb>& boxes, BoxOf&& box_of) {
    const auto n = static_cast<std::int32_t>(boxes.size());
    if (n == 0) return;
    tbb::parallel_for(tbb::blocked_range<std::int32_t>(0, n, 1), [&](const tbb::blocked_range<std::int32_t>& r) {
        for (std::int32_t i = r.begin(); i != r.end(); ++i) boxes[static_cast<std::size_t>(i)] = box_of(i);
    });
}

enum SearchKind : std::int32_t { vertex_face = 0, edge_edge = 1 };

}  // namespace

void FlatQbvhBroadphase::query(const CollisionMesh& mesh, std::span<const std::int32_t> /*vertex_group*/,
                               const PositionsView& x0, const PositionsView& x1,
                               const GroupPairPredicate& /*is_excluded*/, double inflation,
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

    const std::array<std::int32_t, 3> counts{nv, ne, nf};
    const bool refit = nf == face_tree.primitive_count() && !face_tree.empty() && ne == edge_tree.primitive_count() &&
                       !edge_tree.empty() && counts == built_counts && refits_left > 0;
    if (refit) {
        --refits_left;
        face_tree.refit(face_boxes);
        edge_tree.refit(edge_boxes);
    } else {
        if (!trees_saved_) {
            std::swap(face_tree, saved_face_tree_);
            std::swap(edge_tree, saved_edge_tree_);
            trees_saved_ = true;
        }
        built_counts = counts;
        refits_left = refits_per_rebuild;
        face_tree.build(face_boxes);
        edge_tree.build(edge_boxes);
    }

    search_.clear();
    if (!face_tree.empty() && nv > 0) search_.add(vertex_face, 0, 0, nv, search_grain, true);
    if (!edge_tree.empty() && ne > 0) search_.add(edge_edge, 0, 0, ne, search_grain, false);
    search_.run(
        [&](const detail::SearchChunk& chunk, std::vector<CandidatePair>& buf) {
            if (chunk.kind == vertex_face) {
                for (std::int32_t v = chunk.begin; v != chunk.end; ++v) {
                    face_tree.query_overlap(vertex_boxes[static_cast<std::size_t>(v)], [&](std::int32_t f) {
                        if (v != F(f, 0) && v != F(f, 1) && v != F(f, 2)) buf.push_back({f, v});
                    });
                }
            } else {
                for (std::int32_t i = chunk.begin; i != chunk.end; ++i) {
                    const std::int32_t i0 = E(i, 0), i1 = E(i, 1);
                    edge_tree.query_overlap(edge_boxes[static_cast<std::size_t>(i)], [&](std::int32_t k) {
                        if (i < k && E(k, 0) != i0 && i0 != E(k, 1) && E(k, 0) != i1 && E(k, 1) != i1) {
                            buf.push_back({i, k});
                        }
                    });
                }
            }
        },
        out);
}

void flat_query_once(const CollisionMesh& mesh, std::span<const std::int32_t> vertex_group, const PositionsView& x0,
                     const PositionsView& x1, const GroupPairPredicate& is_excluded, double inflation,
                     BroadphaseCandidates& out) {
    FlatQbvhBroadphase fresh;
    fresh.query(mesh, vertex_group, x0, x1, is_excluded, inflation, out);
}

void FlatQbvhBroadphase::save_step_state() {
    saved_built_counts_ = built_counts;
    saved_refits_left_ = refits_left;
    trees_saved_ = false;
}

void FlatQbvhBroadphase::restore_step_state() {
    if (trees_saved_) {
        std::swap(face_tree, saved_face_tree_);
        std::swap(edge_tree, saved_edge_tree_);
        trees_saved_ = false;
    }
    built_counts = saved_built_counts_;
    refits_left = saved_refits_left_;
}

}  // namespace quoril::contact
