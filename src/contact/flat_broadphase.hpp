#pragma once
// The default candidate search: one tree over the faces and one over the
// edges of the mesh. Trees are refit while the mesh counts stay the same and
// rebuilt every ninth query. Exclusions are left to the caller, with one
// exception: groups that are excluded from themselves and from one another
// (walls, say) cannot pair among themselves, so their primitives go into
// trees of their own ("passive") that only the other primitives search.
// Without such groups the search is the plain one.

#include <array>
#include <cstdint>
#include <vector>

#include "contact/broadphase.hpp"
#include "core/step_checkpoint.hpp"
#include "geometry/qbvh.hpp"

namespace quoril::contact {

class FlatQbvhBroadphase final : public Broadphase, public StepCheckpoint {
public:
    // is_excluded is asked about vertex_group's groups only when the mesh
    // counts change.
    void query(const CollisionMesh& mesh, std::span<const std::int32_t> vertex_group, const PositionsView& x0,
               const PositionsView& x1, const GroupPairPredicate& is_excluded, double inflation,
               BroadphaseCandidates& out) override;
    bool applies_exclusions() const override { return false; }

    // The trees' topology steers the order of the candidates, and with it the
    // order in which contact forces are summed: a step taken back puts back
    // the rebuild schedule and, when the step rebuilt them, the trees it
    // started with (kept by a swap at the first rebuild, not copied).
    void save_step_state() override;
    void restore_step_state() override;

    // Refits allowed after a rebuild before the next rebuild.
    static constexpr std::int32_t refits_per_rebuild = 8;
    // Query boxes per piece of parallel search work.
    static constexpr std::int32_t search_grain = 256;

    // Over every face and edge, or over the active ones where some are passive.
    Qbvh face_tree;
    Qbvh edge_tree;
    std::vector<Aabb> vertex_boxes;
    std::vector<Aabb> edge_boxes;
    std::vector<Aabb> face_boxes;
    std::array<std::int32_t, 3> built_counts{-1, -1, -1};  // vertex, edge, face counts at the last rebuild
    std::int32_t refits_left = 0;

    // The split into active and passive primitives; empty lists: no split.
    std::vector<std::int32_t> active_faces;
    std::vector<std::int32_t> passive_faces;
    std::vector<std::int32_t> active_edges;
    std::vector<std::int32_t> passive_edges;
    std::vector<char> vertex_passive;
    Qbvh passive_face_tree;
    Qbvh passive_edge_tree;

private:
    void split_passive(const CollisionMesh& mesh, std::span<const std::int32_t> vertex_group,
                       const GroupPairPredicate& is_excluded);
    void build_or_refit(bool refit);

    detail::ChunkedSearch search_;
    std::vector<Aabb> subset_boxes_;
    std::array<std::int32_t, 3> split_counts_{-1, -1, -1};  // mesh counts the split was made for
    Qbvh saved_face_tree_;
    Qbvh saved_edge_tree_;
    Qbvh saved_passive_face_tree_;
    Qbvh saved_passive_edge_tree_;
    std::array<std::int32_t, 3> saved_built_counts_{-1, -1, -1};
    std::int32_t saved_refits_left_ = 0;
    bool trees_saved_ = false;  // the step's first rebuild moved the trees into saved_*
};

// query on a fresh strategy, which always builds its trees; for one-off searches.
void flat_query_once(const CollisionMesh& mesh, std::span<const std::int32_t> vertex_group, const PositionsView& x0,
                     const PositionsView& x1, const GroupPairPredicate& is_excluded, double inflation,
                     BroadphaseCandidates& out);

}  // namespace quoril::contact
