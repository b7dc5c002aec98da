#pragma once
// Eight-wide bounding-volume hierarchy over primitive boxes.
//
// Built in two stages: a binary linear BVH over 63-bit Morton codes of the box
// centres (parallel, Karras-style), then folded into eight-wide nodes whose
// child boxes are single precision, one array per bound and axis, so that the
// eight children of a node are tested together.

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>

#include "geometry/aabb.hpp"

namespace quoril {

// ---------------------------------------------------------------- binary stage

struct BinaryBvhNode {
    Aabb box;                   // leaf: its primitive's box; inner: union of the children
    std::int32_t left = 0;      // -1 in a leaf
    std::int32_t right = 0;     // -1 in a leaf
    std::int32_t primitive = 0; // -1 in an inner node
};

// Morton code of one primitive paired with its index; sorted by (code, index).
struct MortonPair {
    std::uint64_t code = 0;
    std::int32_t index = 0;

    friend bool operator<(const MortonPair& a, const MortonPair& b) {
        return a.code < b.code || (a.code == b.code && a.index < b.index);
    }
};

// The binary tree and the scratch of its build, reused from build to build.
struct BinaryBvh {
    // n >= 2: inner nodes 0 .. n-2 (root 0), leaves n-1 .. 2n-2 in sorted order.
    std::vector<BinaryBvhNode> nodes;
    std::int32_t primitive_count = 0;
    std::vector<std::int32_t> parents;  // parent of every node; 0 for the root
    std::unique_ptr<std::atomic<std::int32_t>[]> arrival;  // bottom-up counters
    std::int32_t arrival_capacity = 0;
    std::vector<MortonPair> sorted;  // (code, index) pairs of the last build, sorted

    BinaryBvh() = default;
    // Copies carry the tree; the arrival counters are scratch and start anew.
    BinaryBvh(const BinaryBvh& other);
    BinaryBvh& operator=(const BinaryBvh& other);
    BinaryBvh(BinaryBvh&&) noexcept = default;
    BinaryBvh& operator=(BinaryBvh&&) noexcept = default;
};

// Centre of 2^21 cells per axis; x is the most significant of the interleaved bits.
// A box whose centre is not finite gets code 0.
std::uint64_t morton_code(const Eigen::Vector3d& centre, const Eigen::Vector3d& lo,
                          const Eigen::Vector3d& extent);

// The binary stage alone: replaces bvh's tree by one over boxes.
void build_binary_bvh(BinaryBvh& bvh, std::span<const Aabb> boxes);

// ---------------------------------------------------------------- wide tree

struct QbvhNode {
    float child_min_x[8] = {};
    float child_min_y[8] = {};
    float child_min_z[8] = {};
    float child_max_x[8] = {};
    float child_max_y[8] = {};
    float child_max_z[8] = {};
    std::int32_t child[8] = {};  // >= 0: child node; < 0: leaf of primitive ~child
    std::int32_t count = 0;      // slots in use: 0 .. count-1
    float node_min[3] = {};
    float node_max[3] = {};
};

class Qbvh {
public:
    // Enough for the deepest tree: at most 7 pending siblings per level, and a
    // path holds at most 96 levels (the 96-bit code+position key grows by one
    // bit or more per level).
    static constexpr int stack_capacity = 704;

    // Replaces the whole tree. At most 2^30 primitives.
    void build(std::span<const Aabb> boxes);

    // New boxes for the primitives of the last build; topology kept.
    void refit(std::span<const Aabb> boxes);

    // Appends the eight-wide subtree of inner binary node b; returns its top node.
    std::int32_t collapse_to_qbvh(const BinaryBvhNode* binary_nodes, std::int32_t binary_count,
                                  std::int32_t b);

    // visitor(primitive) for every leaf slot whose box meets the query box (closed test),
    // in depth-first slot order.
    template <class Visitor>
    void query_overlap(const Aabb& query, Visitor&& visitor) const;

    // Nearest primitive under leaf_distance(primitive) -> squared distance (double).
    // Returns (-1, +inf) when nothing is found.
    template <class LeafDistance>
    std::pair<std::int32_t, double> query_nearest(const Eigen::Vector3d& p,
                                                  LeafDistance&& leaf_distance) const;

    // query_overlap for every query box in parallel; visitor(query, primitive) is
    // called from several threads at once. Queries are cut into pieces of at most
    // grain boxes, each run in ascending order.
    template <class Visitor>
    void parallel_query(std::span<const Aabb> queries, Visitor&& visitor,
                        std::int32_t grain) const;

    const std::vector<QbvhNode>& nodes() const { return nodes_; }
    std::int32_t primitive_count() const { return primitive_count_; }
    bool empty() const { return nodes_.empty(); }
    const BinaryBvh& binary() const { return binary_; }

private:
    std::vector<QbvhNode> nodes_;
    std::int32_t primitive_count_ = 0;
    BinaryBvh binary_;
};

// ---------------------------------------------------------------- queries

template <class Visitor>
void Qbvh::query_overlap(const Aabb& query, Visitor&& visitor) const {
    if (nodes_.empty()) return;
    const float qminx = static_cast<float>(query.min.x());
    const float qminy = static_cast<float>(query.min.y());
    const float qminz = static_cast<float>(query.min.z());
    const float qmaxx = static_cast<float>(query.max.x());
    const float qmaxy = static_cast<float>(query.max.y());
    const float qmaxz = static_cast<float>(query.max.z());

    std::array<std::int32_t, stack_capacity> stack;
    int top = 0;
    std::int32_t current = 0;
    for (;;) {
        const QbvhNode& nd = nodes_[static_cast<std::size_t>(current)];
        unsigned mask = 0;
        for (int s = 0; s < 8; ++s) {
            const bool hit = (qmaxx >= nd.child_min_x[s]) & (qminx <= nd.child_max_x[s]) &
                             (qmaxy >= nd.child_min_y[s]) & (qminy <= nd.child_max_y[s]) &
                             (qmaxz >= nd.child_min_z[s]) & (qminz <= nd.child_max_z[s]);
            mask |= static_cast<unsigned>(hit) << s;
        }
        mask &= (1u << nd.count) - 1u;
        while (mask != 0) {
            const int s = __builtin_ctz(mask);
            mask &= mask - 1u;
            const std::int32_t c = nd.child[s];
            if (c < 0) {
                visitor(static_cast<std::int32_t>(~c));
            } else {
                stack[static_cast<std::size_t>(top++)] = c;
            }
        }
        if (top == 0) return;
        current = stack[static_cast<std::size_t>(--top)];
    }
}

template <class LeafDistance>
std::pair<std::int32_t, double> Qbvh::query_nearest(const Eigen::Vector3d& p,
                                                    LeafDistance&& leaf_distance) const {
    constexpr double inf = std::numeric_limits<double>::infinity();
    if (nodes_.empty()) return {-1, inf};

    struct Pending {
        double dist;
        std::int32_t node;
    };
    std::array<Pending, stack_capacity> stack;
    int top = 0;
    stack[static_cast<std::size_t>(top++)] = {0.0, 0};
    double best = inf;
    std::int32_t result = -1;
    const double px = p.x(), py = p.y(), pz = p.z();

    while (top > 0) {
        const Pending cur = stack[static_cast<std::size_t>(--top)];
        if (cur.dist >= best) continue;
        const QbvhNode& nd = nodes_[static_cast<std::size_t>(cur.node)];
        double dist[8];
        for (int s = 0; s < nd.count; ++s) {
            double gx = std::max(px - static_cast<double>(nd.child_max_x[s]),
                                 static_cast<double>(nd.child_min_x[s]) - px);
            double gy = std::max(py - static_cast<double>(nd.child_max_y[s]),
                                 static_cast<double>(nd.child_min_y[s]) - py);
            double gz = std::max(pz - static_cast<double>(nd.child_max_z[s]),
                                 static_cast<double>(nd.child_min_z[s]) - pz);
            gx = gx > 0.0 ? gx : 0.0;
            gy = gy > 0.0 ? gy : 0.0;
            gz = gz > 0.0 ? gz : 0.0;
            dist[s] = (gx * gx + gy * gy) + gz * gz;
            const std::int32_t c = nd.child[s];
            if (c < 0 && dist[s] < best) {
                const double e = leaf_distance(static_cast<std::int32_t>(~c));
                if (e < best) {
                    best = e;
                    result = ~c;
                }
            }
        }
        // Inner slots still in reach, pushed farthest first so the nearest is
        // visited next; equal distances keep slot order (higher slot on top).
        int order[8];
        int k = 0;
        for (int s = 0; s < nd.count; ++s) {
            if (nd.child[s] < 0 || !(dist[s] < best)) continue;
            int j = k++;
            while (j > 0 && dist[order[j - 1]] < dist[s]) {
                order[j] = order[j - 1];
                --j;
            }
            order[j] = s;
        }
        for (int j = 0; j < k; ++j) {
            stack[static_cast<std::size_t>(top++)] = {dist[order[j]], nd.child[order[j]]};
        }
    }
    return {result, best};
}

template <class Visitor>
void Qbvh::parallel_query(std::span<const Aabb> queries, Visitor&& visitor,
                          std::int32_t grain) const {
    if (nodes_.empty() || queries.empty()) return;
    const auto m = static_cast<std::int32_t>(queries.size());
    tbb::parallel_for(
        tbb::blocked_range<std::int32_t>(0, m, grain < 1 ? 1 : grain),
        [&](const tbb::blocked_range<std::int32_t>& r) {
            for (std::int32_t i = r.begin(); i != r.end(); ++i) {
                query_overlap(queries[static_cast<std::size_t>(i)],
                              [&](std::int32_t prim) { visitor(i, prim); });
            }
        },
        tbb::simple_partitioner());
}

}  // namespace quoril
