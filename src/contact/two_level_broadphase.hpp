#pragma once
// Candidate search over groups of vertices (one contact surface each): a face
// tree and an edge tree per group, built at the first query and refit after,
// under a top tree over one box per group, rebuilt at every query. The
// exclusion predicate is applied per group and per pair of groups.

#include <cstdint>
#include <span>
#include <vector>

#include "contact/broadphase.hpp"
#include "geometry/qbvh.hpp"

namespace quoril::contact {

// Per group, the primitives it owns: vertices by their group, edges and faces
// by the group of their first vertex; every list ascending.
struct GroupLists {
    std::int32_t count = 0;  // 0: not built yet
    std::vector<std::vector<std::int32_t>> vertices;
    std::vector<std::vector<std::int32_t>> edges;
    std::vector<std::vector<std::int32_t>> faces;
};

// count = 1 + the largest group (one empty group for an empty vertex_group).
GroupLists build_group_lists(std::span<const std::int32_t> vertex_group, const EdgeList& E, const FaceList& F);

namespace detail {

// The group lists of a query's first call. An empty vertex_group puts all
// vertex_count vertices in group 0; a vertex_group of another length, or with
// a negative entry, throws std::invalid_argument naming `scope`.
GroupLists query_group_lists(const char* scope, std::span<const std::int32_t> vertex_group,
                             std::int32_t vertex_count, const EdgeList& E, const FaceList& F);

}  // namespace detail

class TwoLevelBroadphase final : public Broadphase {
public:
    // Groups, trees and lists are taken from the first query; later queries
    // assume the same topology and grouping.
    void query(const CollisionMesh& mesh, std::span<const std::int32_t> vertex_group, const PositionsView& x0,
               const PositionsView& x1, const GroupPairPredicate& is_excluded, double inflation,
               BroadphaseCandidates& out) override;
    bool applies_exclusions() const override { return true; }

    static constexpr std::int32_t search_grain = 256;

    GroupLists groups;
    std::vector<Qbvh> face_trees;
    std::vector<Qbvh> edge_trees;
    std::vector<std::vector<Aabb>> group_vertex_boxes;
    std::vector<std::vector<Aabb>> group_edge_boxes;
    std::vector<std::vector<Aabb>> group_face_boxes;
    std::vector<Aabb> vertex_boxes;
    std::vector<Aabb> edge_boxes;
    std::vector<Aabb> face_boxes;
    std::vector<Aabb> group_boxes;
    Qbvh top_tree;

private:
    detail::ChunkedSearch search_;
};

}  // namespace quoril::contact
