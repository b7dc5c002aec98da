#pragma once
// The default candidate search: one tree over every face and one over every
// edge of the mesh, whatever surface they belong to. Trees are refit while
// the mesh counts stay the same and rebuilt every ninth query. Exclusions
// are left to the caller.

#include <array>
#include <cstdint>
#include <vector>

#include "contact/broadphase.hpp"
#include "core/step_checkpoint.hpp"
#include "geometry/qbvh.hpp"

namespace quoril::contact {

class FlatQbvhBroadphase final : public Broadphase, public StepCheckpoint {
public:
    // vertex_group and is_excluded are not used.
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

    Qbvh face_tree;
    Qbvh edge_tree;
    std::vector<Aabb> vertex_boxes;
    std::vector<Aabb> edge_boxes;
    std::vector<Aabb> face_boxes;
    std::array<std::int32_t, 3> built_counts{-1, -1, -1};  // vertex, edge, face counts at the last rebuild
    std::int32_t refits_left = 0;

private:
    detail::ChunkedSearch search_;
    Qbvh saved_face_tree_;
    Qbvh saved_edge_tree_;
    std::array<std::int32_t, 3> saved_built_counts_{-1, -1, -1};
    std::int32_t saved_refits_left_ = 0;
    bool trees_saved_ = false;  // the step's first rebuild moved the trees into saved_*
};

// query on a fresh strategy, which always builds its trees; for one-off searches.
void flat_query_once(const CollisionMesh& mesh, std::span<const std::int32_t> vertex_group, const PositionsView& x0,
                     const PositionsView& x1, const GroupPairPredicate& is_excluded, double inflation,
                     BroadphaseCandidates& out);

}  // namespace quoril::contact
