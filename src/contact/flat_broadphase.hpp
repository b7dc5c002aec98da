#pragma once
// The default candidate search: one tree over every face and one over every
// edge of the mesh, whatever surface they belong to. Trees are refit while
// the mesh counts stay the same and rebuilt every ninth query. Exclusions
// are left to the caller.

#include <array>
#include <cstdint>
#include <vector>

#include "contact/broadphase.hpp"
#include "geometry/qbvh.hpp"

namespace quoril::contact {

class FlatQbvhBroadphase final : public Broadphase {
public:
    // vertex_group and is_excluded are not used.
    void query(const CollisionMesh& mesh, std::span<const std::int32_t> vertex_group, const PositionsView& x0,
               const PositionsView& x1, const GroupPairPredicate& is_excluded, double inflation,
               BroadphaseCandidates& out) override;
    bool applies_exclusions() const override { return false; }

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
};

// query on a fresh strategy, which always builds its trees; for one-off searches.
void flat_query_once(const CollisionMesh& mesh, std::span<const std::int32_t> vertex_group, const PositionsView& x0,
                     const PositionsView& x1, const GroupPairPredicate& is_excluded, double inflation,
                     BroadphaseCandidates& out);

}  // namespace quoril::contact
