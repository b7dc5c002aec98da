/*
 * Exercises Qbvh, a bounding-box tree with up to eight children per node, against brute force,
 * hand-computed layouts and second trees. Boxes go into build, which exposes a binary tree sorted
 * by Morton code beside the wide nodes; the helpers then walk those nodes or collect query hits.
 * Slot boxes are floats widened outwards from the double input, so a query may report a near miss
 * but may not lose a real overlap. Refit keeps the node layout and accepts only the primitive
 * count used at build time.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "geometry/qbvh.hpp"

namespace quoril {
namespace {

// Centres lie within spread of the origin on each axis. The size argument bounds the half extent,
// so with the default 0.5 a box edge can be almost 1.0 long. Equal seeds give equal boxes.
std::vector<Aabb> random_boxes(int n, unsigned seed, double spread = 10.0, double size = 0.5) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> pos(-spread, spread);
    std::uniform_real_distribution<double> ext(0.0, size);
    std::vector<Aabb> boxes(static_cast<std::size_t>(n));
    for (auto& b : boxes) {
        Eigen::Vector3d c(pos(rng), pos(rng), pos(rng));
        Eigen::Vector3d h(ext(rng), ext(rng), ext(rng));
        b = {c - h, c + h};
    }
    return boxes;
}

// Leaves met by a depth-first walk in ascending slot order.
void walk_leaves(const Qbvh& t, std::int32_t node, std::vector<std::int32_t>& out) {
    const QbvhNode& nd = t.nodes()[static_cast<std::size_t>(node)];
    for (int s = 0; s < nd.count; ++s) {
        // A leaf stores ~p, which is negative even for primitive 0: 0 becomes -1 and 8 becomes -9.
        // The sign alone therefore tells leaves from node indices, and a second ~ recovers the
        // primitive.
        if (nd.child[s] < 0) {
            out.push_back(~nd.child[s]);
        } else {
            walk_leaves(t, nd.child[s], out);
        }
    }
}

// Hits stay in callback order. Tests of traversal order compare the list directly, while tests
// that only need the same set must sort it first.
std::vector<std::int32_t> overlap_list(const Qbvh& t, const Aabb& q) {
    std::vector<std::int32_t> hits;
    t.query_overlap(q, [&](std::int32_t p) { hits.push_back(p); });
    return hits;
}

// Structural invariants that any build or refit must satisfy.
void expect_invariants(const Qbvh& t, const std::vector<Aabb>& boxes) {
    // A failed ASSERT returns from this helper only, not from the calling test, and it needs the
    // helper to return void.
    const auto& nodes = t.nodes();
    for (std::size_t k = 0; k < nodes.size(); ++k) {
        const QbvhNode& nd = nodes[k];
        ASSERT_GE(nd.count, 1);
        ASSERT_LE(nd.count, 8);
        // Starts as an inverted box at the largest finite floats, so the first slot replaces both
        // ends on each axis.
        float lo[3] = {3.4028235e38f, 3.4028235e38f, 3.4028235e38f};
        float hi[3] = {-3.4028235e38f, -3.4028235e38f, -3.4028235e38f};
        for (int s = 0; s < nd.count; ++s) {
            const float mn[3] = {nd.child_min_x[s], nd.child_min_y[s], nd.child_min_z[s]};
            const float mx[3] = {nd.child_max_x[s], nd.child_max_y[s], nd.child_max_z[s]};
            if (nd.child[s] < 0) {
                const Aabb& b = boxes[static_cast<std::size_t>(~nd.child[s])];
                for (int d = 0; d < 3; ++d) {
                    // The float bound is promoted to double for this comparison, so rounding
                    // inwards by a single float step would already fail.
                    EXPECT_LE(mn[d], b.min[d]);
                    EXPECT_GE(mx[d], b.max[d]);
                }
            } else {
                // Child indices above the parent's also rule out cycles, so the recursion in
                // walk_leaves ends.
                ASSERT_GT(static_cast<std::size_t>(nd.child[s]), k);  // pre-order
                const QbvhNode& ch = nodes[static_cast<std::size_t>(nd.child[s])];
                for (int d = 0; d < 3; ++d) {
                    // Exact equality: widening belongs to the leaf slots, and an inner slot
                    // repeats its child's box without a second margin.
                    EXPECT_EQ(mn[d], ch.node_min[d]);
                    EXPECT_EQ(mx[d], ch.node_max[d]);
                }
            }
            for (int d = 0; d < 3; ++d) {
                lo[d] = std::min(lo[d], mn[d]);
                hi[d] = std::max(hi[d], mx[d]);
            }
        }
        for (int d = 0; d < 3; ++d) {
            EXPECT_EQ(nd.node_min[d], lo[d]);
            EXPECT_EQ(nd.node_max[d], hi[d]);
        }
    }
}

TEST(Qbvh, MortonCodeInterleavesXMostSignificant) {
    const Eigen::Vector3d lo(0, 0, 0), e(1, 1, 1);
    EXPECT_EQ(morton_code({0, 0, 0}, lo, e), 0u);
    // Largest cell on every axis: all 63 bits set.
    EXPECT_EQ(morton_code({1, 1, 1}, lo, e), (std::uint64_t{1} << 63) - 1);
    // q = 1 on one axis lands on bit 2 (x), 1 (y) or 0 (z).
    const double cell = 1.0 / (1 << 21);
    // The half cell keeps the coordinate away from a cell boundary: 1.5 cells truncates to 1
    // whatever the last-bit rounding, and bit 0 of x then gives code 4.
    EXPECT_EQ(morton_code({1.5 * cell, 0, 0}, lo, e), 4u);
    EXPECT_EQ(morton_code({0, 1.5 * cell, 0}, lo, e), 2u);
    EXPECT_EQ(morton_code({0, 0, 1.5 * cell}, lo, e), 1u);
    // q = 2 on x: bit 1 of q_x at bit 5.
    EXPECT_EQ(morton_code({2.5 * cell, 0, 0}, lo, e), 32u);
    // Below the bounds clamps to 0, beyond them to the last cell.
    EXPECT_EQ(morton_code({-5, 0, 0}, lo, e), morton_code({0, 0, 0}, lo, e));
    // Without the clamp, 7 would need more than the 21 bits an axis owns and would spill out of
    // its share of the code.
    EXPECT_EQ(morton_code({7, 0, 0}, lo, e), morton_code({1, 0, 0}, lo, e));
    // Non-finite centres map to 0.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // One bad axis zeroes the whole code. The finite 0.5 values would otherwise set bits for y and
    // z.
    EXPECT_EQ(morton_code({nan, 0.5, 0.5}, lo, e), 0u);
    EXPECT_EQ(morton_code({inf, 0.5, 0.5}, lo, e), 0u);
}

TEST(Qbvh, EmptyTree) {
    Qbvh t;
    t.build({});
    EXPECT_TRUE(t.empty());
    EXPECT_EQ(t.primitive_count(), 0);
    EXPECT_TRUE(overlap_list(t, Aabb{{-1e30, -1e30, -1e30}, {1e30, 1e30, 1e30}}).empty());
    // The callback would return 0.0, a better result than infinity, so getting -1 and infinity
    // back shows that it was not consulted.
    const auto [prim, d] = t.query_nearest({0, 0, 0}, [](std::int32_t) { return 0.0; });
    EXPECT_EQ(prim, -1);
    EXPECT_EQ(d, std::numeric_limits<double>::infinity());
    int calls = 0;
    std::vector<Aabb> q(3);
    t.parallel_query(q, [&](std::int32_t, std::int32_t) { ++calls; }, 1);
    EXPECT_EQ(calls, 0);
}

TEST(Qbvh, SinglePrimitiveHasWidenedBox) {
    const std::vector<Aabb> boxes = {{{1.0, -2.0, 0.0}, {3.0, 4.0, 0.0}}};
    Qbvh t;
    t.build(boxes);
    ASSERT_EQ(t.nodes().size(), 1u);
    const QbvhNode& nd = t.nodes()[0];
    EXPECT_EQ(nd.count, 1);
    // Primitive 0 as a leaf is ~0, which is -1; it is not an empty-slot marker here, since count
    // is 1.
    EXPECT_EQ(nd.child[0], -1);
    // The margin has two parts. The relative one is about two float epsilons, so 3.0 grows by
    // roughly 7.2e-7, a few float steps. The absolute one covers zero, where the relative part
    // vanishes: the flat z side becomes -1e-30 to 1e-30.
    auto lower = [](float f) { return f - (std::fabs(f) * 2.4e-7f + 1e-30f); };
    auto upper = [](float f) { return f + (std::fabs(f) * 2.4e-7f + 1e-30f); };
    EXPECT_EQ(nd.node_min[0], lower(1.0f));
    EXPECT_EQ(nd.node_min[1], lower(-2.0f));
    EXPECT_EQ(nd.node_min[2], -1e-30f);
    EXPECT_EQ(nd.node_max[0], upper(3.0f));
    EXPECT_EQ(nd.node_max[1], upper(4.0f));
    EXPECT_EQ(nd.node_max[2], 1e-30f);
    // Strict comparisons make sure the margin is not lost to float rounding.
    EXPECT_LT(nd.node_min[0], 1.0f);
    EXPECT_GT(nd.node_max[0], 3.0f);
    EXPECT_EQ(overlap_list(t, Aabb::point({2, 0, 0})), std::vector<std::int32_t>{0});
}

TEST(Qbvh, TwoPrimitivesInCodeOrder) {
    // Primitive 0 lies at the high corner, so primitive 1 sorts first.
    const std::vector<Aabb> boxes = {{{5, 5, 5}, {6, 6, 6}}, {{0, 0, 0}, {1, 1, 1}}};
    Qbvh t;
    t.build(boxes);
    ASSERT_EQ(t.nodes().size(), 1u);
    EXPECT_EQ(t.nodes()[0].count, 2);
    EXPECT_EQ(~t.nodes()[0].child[0], 1);
    EXPECT_EQ(~t.nodes()[0].child[1], 0);
}

TEST(Qbvh, IdenticalBoxesFallBackToIndexOrder) {
    const Aabb box{{0, 0, 0}, {1, 1, 1}};
    {
        Qbvh t;
        // Equal boxes have equal centres and so equal codes, which leaves the primitive index as
        // the only thing that can order them.
        t.build(std::vector<Aabb>(8, box));
        ASSERT_EQ(t.nodes().size(), 1u);
        EXPECT_EQ(t.nodes()[0].count, 8);
        for (int s = 0; s < 8; ++s) EXPECT_EQ(~t.nodes()[0].child[s], s);
    }
    {
        Qbvh t;
        t.build(std::vector<Aabb>(9, box));
        // Nine leaves cannot fit into eight slots, so one slot must lead to a second node. The
        // expected layout puts primitives 6 and 7 there and keeps 8 in the last root slot, which
        // preserves index order in a depth-first walk.
        ASSERT_EQ(t.nodes().size(), 2u);
        const QbvhNode& root = t.nodes()[0];
        EXPECT_EQ(root.count, 8);
        for (int s = 0; s < 6; ++s) EXPECT_EQ(~root.child[s], s);
        EXPECT_EQ(root.child[6], 1);
        EXPECT_EQ(~root.child[7], 8);
        const QbvhNode& inner = t.nodes()[1];
        EXPECT_EQ(inner.count, 2);
        EXPECT_EQ(~inner.child[0], 6);
        EXPECT_EQ(~inner.child[1], 7);
        const auto hits = overlap_list(t, box);
        // Slots 0-5 and 7 are reported at once, the child node afterwards.
        EXPECT_EQ(hits, (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 8, 6, 7}));
    }
}

TEST(Qbvh, WalkOrderFollowsSortedCodes) {
    // The sizes sit around powers of eight, where one more primitive no longer fits a full level:
    // 8 and 9, 64 and 65, and 4097, which is 8^4 + 1.
    for (int n : {2, 3, 7, 8, 9, 17, 64, 65, 1000, 4097}) {
        const auto boxes = random_boxes(n, 100u + static_cast<unsigned>(n));
        Qbvh t;
        t.build(boxes);
        expect_invariants(t, boxes);
        std::vector<std::int32_t> walk;
        walk_leaves(t, 0, walk);
        std::vector<std::int32_t> expected;
        for (const auto& pair : t.binary().sorted) expected.push_back(pair.index);
        // Equality here means that going from the binary to the wide tree neither reorders, drops
        // nor repeats a leaf.
        EXPECT_EQ(walk, expected) << "n = " << n;
        // The sorted pairs are sorted and a permutation of 0 .. n-1.
        EXPECT_TRUE(std::is_sorted(t.binary().sorted.begin(), t.binary().sorted.end()));
        std::vector<std::int32_t> perm = expected;
        std::sort(perm.begin(), perm.end());
        for (int k = 0; k < n; ++k) ASSERT_EQ(perm[static_cast<std::size_t>(k)], k);
    }
}

TEST(Qbvh, BinaryBoxesAreUnionsOfChildren) {
    const auto boxes = random_boxes(3000, 7u);
    BinaryBvh b;
    build_binary_bvh(b, boxes);
    // A binary tree over n leaves has n - 1 inner nodes, so 3000 boxes give 2999 + 3000 = 5999
    // nodes.
    ASSERT_EQ(b.nodes.size(), 2u * 3000 - 1);
    Aabb all = Aabb::empty();
    for (const auto& box : boxes) all.expand(box);
    EXPECT_EQ(b.nodes[0].box.min, all.min);
    EXPECT_EQ(b.nodes[0].box.max, all.max);
    // Inner nodes take indices 0 to 2998 and are marked by primitive -1. Their boxes stay in
    // double and min and max only pick existing values, so the unions can be compared exactly.
    for (std::size_t i = 0; i + 1 < 3000; ++i) {
        const auto& nd = b.nodes[i];
        ASSERT_EQ(nd.primitive, -1);
        EXPECT_EQ(b.parents[static_cast<std::size_t>(nd.left)], static_cast<std::int32_t>(i));
        EXPECT_EQ(b.parents[static_cast<std::size_t>(nd.right)], static_cast<std::int32_t>(i));
        const auto& l = b.nodes[static_cast<std::size_t>(nd.left)].box;
        const auto& r = b.nodes[static_cast<std::size_t>(nd.right)].box;
        EXPECT_EQ(nd.box.min, l.min.cwiseMin(r.min));
        EXPECT_EQ(nd.box.max, l.max.cwiseMax(r.max));
    }
    // A smaller rebuild reuses the arrival counters.
    const auto cap = b.arrival_capacity;
    build_binary_bvh(b, std::span<const Aabb>(boxes).first(100));
    // The counter capacity stays at its larger size while the node array shrinks to 2 * 100 - 1 =
    // 199 entries.
    EXPECT_EQ(b.arrival_capacity, cap);
    EXPECT_EQ(b.nodes.size(), 199u);
}

TEST(Qbvh, FlatInputStillSplits) {
    // All boxes in the plane z = 2: q_z is 0 everywhere, x and y still split.
    std::vector<Aabb> boxes;
    for (int j = 0; j < 20; ++j)
        for (int i = 0; i < 20; ++i) boxes.push_back({{i * 1.0, j * 1.0, 2.0}, {i + 0.5, j + 0.5, 2.0}});
    Qbvh t;
    t.build(boxes);
    expect_invariants(t, boxes);
    // The mask selects bits 0, 3, 6 and so on up to 60, which are the z bits of the code. The
    // centres have no extent in z, so a plain division by the extent would yield NaN here.
    for (const auto& p : t.binary().sorted) EXPECT_EQ(p.code & 0x1249249249249249ull, 0u);
    // Box index is 20 * j + i, and each box covers half a unit from (i, j). The query spans x 3.2
    // to 5.2 and y 4.2 to 5.2, so it meets i = 3, 4, 5 and j = 4, 5: 20 * 4 + 3 = 83 up to 20 * 5
    // + 5 = 105.
    const auto hits = overlap_list(t, Aabb{{3.2, 4.2, 1.0}, {5.2, 5.2, 3.0}});
    std::set<std::int32_t> got(hits.begin(), hits.end());
    EXPECT_EQ(got, (std::set<std::int32_t>{83, 84, 85, 103, 104, 105}));
}

TEST(Qbvh, TouchingBoxesAreReported) {
    const std::vector<Aabb> boxes = {{{0, 0, 0}, {1, 1, 1}}, {{3, 0, 0}, {4, 1, 1}}};
    Qbvh t;
    t.build(boxes);
    // Box bounds are closed. This query shares only the plane x = 1 with box 0, and the next one
    // only the corner (3, 1, 1) with box 1. The last keeps 0.5 clear of both, far more than the
    // widening.
    EXPECT_EQ(overlap_list(t, Aabb{{1, 0.5, 0.5}, {2, 0.5, 0.5}}), std::vector<std::int32_t>{0});
    EXPECT_EQ(overlap_list(t, Aabb{{2, 1, 1}, {3, 2, 2}}), std::vector<std::int32_t>{1});
    EXPECT_TRUE(overlap_list(t, Aabb{{1.5, 0, 0}, {2.5, 1, 1}}).empty());
}

// Brute force: every truly overlapping primitive is reported, and reported
// primitives miss the query by no more than the widening.
void expect_overlap_matches_brute_force(const Qbvh& t, const std::vector<Aabb>& boxes,
                                        const std::vector<Aabb>& queries) {
    for (std::size_t qi = 0; qi < queries.size(); ++qi) {
        const auto hits = overlap_list(t, queries[qi]);
        std::set<std::int32_t> got(hits.begin(), hits.end());
        // The set removes duplicates, so a size difference exposes a primitive reported more than
        // once.
        ASSERT_EQ(got.size(), hits.size()) << "a primitive reported twice";
        for (std::size_t k = 0; k < boxes.size(); ++k) {
            if (boxes[k].overlaps(queries[qi])) {
                EXPECT_TRUE(got.count(static_cast<std::int32_t>(k))) << "query " << qi << " misses " << k;
            }
        }
        for (auto p : got) {
            Aabb grown = boxes[static_cast<std::size_t>(p)];
            // The margin must exceed the float widening at the largest coordinates used. After the
            // shifts in the refit test these reach about 18.5, which widens by about 4.4e-6, below
            // 1e-5. Larger coordinates would need a larger margin.
            grown.min.array() -= 1e-5;
            grown.max.array() += 1e-5;
            EXPECT_TRUE(grown.overlaps(queries[qi]));
        }
    }
}

TEST(Qbvh, OverlapEqualsBruteForce) {
    for (int n : {1, 2, 5, 9, 100, 2000}) {
        const auto boxes = random_boxes(n, 11u * static_cast<unsigned>(n));
        // Queries reach farther out than the boxes and are larger, so the set mixes misses,
        // partial overlaps and multiple hits.
        const auto queries = random_boxes(200, 3u + static_cast<unsigned>(n), 11.0, 2.0);
        Qbvh t;
        t.build(boxes);
        expect_overlap_matches_brute_force(t, boxes, queries);
    }
}

TEST(Qbvh, RefitEqualsRebuild) {
    auto boxes = random_boxes(1500, 42u);
    Qbvh t;
    t.build(boxes);
    const auto nodes_before = t.nodes().size();
    // Move every box randomly, far enough to scramble the old order.
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> shift(-8.0, 8.0);
    for (auto& b : boxes) {
        const Eigen::Vector3d s(shift(rng), shift(rng), shift(rng));
        b.min += s;
        b.max += s;
    }
    // Refit updates the bounds but keeps the old topology, so the node count must not change even
    // though a fresh sort would now order the boxes differently.
    t.refit(boxes);
    EXPECT_EQ(t.nodes().size(), nodes_before);
    expect_invariants(t, boxes);
    Qbvh fresh;
    fresh.build(boxes);
    const auto queries = random_boxes(300, 9u, 12.0, 3.0);
    for (const auto& q : queries) {
        auto a = overlap_list(t, q);
        auto b = overlap_list(fresh, q);
        // The two trees visit primitives in different orders, so only the sorted lists can agree.
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        EXPECT_EQ(a, b);
    }
    expect_overlap_matches_brute_force(t, boxes, queries);
}

TEST(Qbvh, RefitRefusesAnotherCount) {
    const auto boxes = random_boxes(10, 1u);
    Qbvh t;
    t.build(boxes);
    try {
        t.refit(std::span<const Aabb>(boxes).first(9));
        // Reached only when refit returns normally. Catching by hand lets the message, with both
        // counts, be compared as well as the type.
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(),
                     "Qbvh::refit: got 9 boxes for a tree built over 10 primitives; call build instead");
    }
    EXPECT_EQ(t.primitive_count(), 10);
}

double point_box_sq(const Eigen::Vector3d& p, const Aabb& b) {
    // On each axis at most one difference is positive, and the clamp to 0 covers points between
    // the faces. For p = 5 and a box from 1 to 3, max(1 - 5, 5 - 3) = 2, which adds 4 to the
    // result.
    const Eigen::Vector3d g = (b.min - p).cwiseMax(p - b.max).cwiseMax(0.0);
    return g.squaredNorm();
}

TEST(Qbvh, NearestEqualsBruteForce) {
    for (int n : {1, 2, 9, 300, 5000}) {
        const auto boxes = random_boxes(n, 77u + static_cast<unsigned>(n), 10.0, 0.3);
        Qbvh t;
        t.build(boxes);
        std::mt19937 rng(3);
        std::uniform_real_distribution<double> pos(-15.0, 15.0);
        for (int q = 0; q < 300; ++q) {
            const Eigen::Vector3d p(pos(rng), pos(rng), pos(rng));
            // Distance to the box centre: a leaf distance unrelated to the slot boxes.
            auto dist = [&](std::int32_t k) {
                const auto& b = boxes[static_cast<std::size_t>(k)];
                // Adding the box term keeps this value at or above the squared distance from p to
                // the box. A search that skips boxes farther away than its best result depends on
                // that bound; a smaller leaf distance could be pruned wrongly.
                return (p - 0.5 * (b.min + b.max)).squaredNorm() + point_box_sq(p, b);
            };
            double best = std::numeric_limits<double>::infinity();
            std::int32_t arg = -1;
            for (int k = 0; k < n; ++k) {
                const double d = dist(k);
                if (d < best) {
                    best = d;
                    arg = k;
                }
            }
            const auto [prim, d] = t.query_nearest(p, dist);
            EXPECT_EQ(prim, arg);
            // Both searches call the same dist, so the distances must match to the last bit.
            EXPECT_EQ(d, best);
        }
    }
}

TEST(Qbvh, NearestTieKeepsFirstInTraversal) {
    // Two primitives at the same distance: the first one met keeps the result.
    const std::vector<Aabb> boxes = {{{1, 0, 0}, {1, 0, 0}}, {{-1, 0, 0}, {-1, 0, 0}}};
    Qbvh t;
    t.build(boxes);
    // Centre x = -1 has the lower code, so slot 0 holds primitive 1. The expected winner is thus
    // the first one visited, not the lowest index. Reading it from the tree avoids hard-coding the
    // sort order.
    const std::int32_t first_slot = ~t.nodes()[0].child[0];
    const auto [prim, d] = t.query_nearest({0, 0, 0}, [](std::int32_t) { return 1.0; });
    EXPECT_EQ(prim, first_slot);
    EXPECT_EQ(d, 1.0);
}

TEST(Qbvh, ParallelQueryIsThreadCountInvariant) {
    const auto boxes = random_boxes(20000, 21u);
    const auto queries = random_boxes(5000, 22u, 10.0, 1.0);
    auto run = [&](int threads) {
        Qbvh t;
        // Each query appends to its own list without a lock. This relies on the hits of one query
        // not being reported by several threads at once.
        std::vector<std::vector<std::int32_t>> hits(queries.size());
        // The arena limits the concurrency of the TBB work started inside execute, which covers
        // both the build and the query.
        tbb::task_arena arena(threads);
        arena.execute([&] {
            t.build(boxes);
            t.parallel_query(queries,
                             [&](std::int32_t q, std::int32_t p) { hits[static_cast<std::size_t>(q)].push_back(p); },
                             64);
        });
        return std::make_pair(t.nodes().size(), hits);
    };
    const auto one = run(1);
    const auto many = run(8);
    EXPECT_EQ(one.first, many.first);
    // The comparison includes the order of hits within each query, not just the set.
    EXPECT_EQ(one.second, many.second);
    // Each list equals a serial query.
    Qbvh t;
    t.build(boxes);
    for (std::size_t q = 0; q < queries.size(); q += 97) EXPECT_EQ(many.second[q], overlap_list(t, queries[q]));
}

TEST(Qbvh, TreeIsIdenticalForAnyThreadCount) {
    const auto boxes = random_boxes(50000, 31u);
    auto build = [&](int threads) {
        Qbvh t;
        tbb::task_arena arena(threads);
        arena.execute([&] { t.build(boxes); });
        return t;
    };
    const Qbvh a = build(1);
    const Qbvh b = build(8);
    ASSERT_EQ(a.nodes().size(), b.nodes().size());
    for (std::size_t k = 0; k < a.nodes().size(); ++k) {
        // A byte comparison also covers the slots past count, so build has to fill unused slots
        // the same way on each run.
        ASSERT_EQ(std::memcmp(&a.nodes()[k], &b.nodes()[k], sizeof(QbvhNode)), 0) << k;
    }
}

TEST(Qbvh, CopiesAnswerLikeTheOriginal) {
    const auto boxes = random_boxes(500, 12u);
    Qbvh t;
    t.build(boxes);
    Qbvh copy = t;
    Qbvh assigned;
    // Assigning to an existing tree tests the assignment operator, whereas the line above uses the
    // copy constructor.
    assigned = t;
    const auto queries = random_boxes(50, 13u, 10.0, 2.0);
    for (const auto& q : queries) {
        EXPECT_EQ(overlap_list(copy, q), overlap_list(t, q));
        EXPECT_EQ(overlap_list(assigned, q), overlap_list(t, q));
    }
    // A copy can be rebuilt on its own.
    copy.build(random_boxes(700, 14u));
    EXPECT_EQ(copy.primitive_count(), 700);
    EXPECT_EQ(t.primitive_count(), 500);
}

TEST(Qbvh, NonFiniteBoxesDoNotBreakTheBuild) {
    auto boxes = random_boxes(200, 8u);
    // The NaN makes the centre of box 17 NaN, and the infinity makes that of box 42 infinite, so
    // morton_code gives 0 for both. They must still appear as leaves. expect_invariants is not
    // usable here, as comparisons with a NaN bound fail.
    boxes[17].min.x() = std::numeric_limits<double>::quiet_NaN();
    boxes[42].max.y() = std::numeric_limits<double>::infinity();
    Qbvh t;
    t.build(boxes);
    std::vector<std::int32_t> walk;
    walk_leaves(t, 0, walk);
    std::sort(walk.begin(), walk.end());
    ASSERT_EQ(walk.size(), 200u);
    for (int k = 0; k < 200; ++k) EXPECT_EQ(walk[static_cast<std::size_t>(k)], k);
    // The finite boxes are still found.
    EXPECT_NE(std::count(walk.begin(), walk.end(), 5), 0);
    // Bad bounds must not spread to an ancestor in a way that stops the walk before it reaches box
    // 5.
    const auto hits = overlap_list(t, boxes[5]);
    EXPECT_NE(std::find(hits.begin(), hits.end(), 5), hits.end());
}

}  // namespace
}  // namespace quoril
