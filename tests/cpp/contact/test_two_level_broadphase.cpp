/*
 * Checks a broad phase that sorts primitives into groups, then reports edge-edge and face-vertex
 * candidates within and between groups. Brute-force pairs serve as a lower bound: the query may
 * report more, but it must not miss a pair that the exclusion predicate allows, nor report one
 * that it forbids. Other tests fix the order of the output, the reuse of the grouping when one
 * object is queried repeatedly, and the results for empty groups, NaN positions and an empty mesh.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "broadphase_test_support.hpp"
#include "contact/two_level_broadphase.hpp"
#include "contact_test_util.hpp"

namespace quoril::contact {
namespace {

using test::as_set;
using test::Pair;

// Edge {2, 0} joins groups 0 and 1 but is listed under group 0, that of vertex 2; face {3, 2, 4}
// likewise goes to group 0 through vertex 3. Group 2 has no vertex yet keeps empty lists, so the
// count is the highest group plus one, 4.
TEST(GroupLists, PrimitivesGoToTheGroupOfTheirFirstVertex) {
    const std::vector<std::int32_t> group{1, 1, 0, 0, 3};
    const EdgeList E = test::edges({{2, 0}, {0, 1}, {4, 3}, {3, 2}});
    const FaceList F = test::faces({{0, 1, 2}, {3, 2, 4}});
    const GroupLists g = build_group_lists(group, E, F);
    EXPECT_EQ(g.count, 4);
    EXPECT_EQ(g.vertices, (std::vector<std::vector<std::int32_t>>{{2, 3}, {0, 1}, {}, {4}}));
    EXPECT_EQ(g.edges, (std::vector<std::vector<std::int32_t>>{{0, 3}, {1}, {}, {2}}));
    EXPECT_EQ(g.faces, (std::vector<std::vector<std::int32_t>>{{1}, {0}, {}, {}}));

    // No vertices still give one empty group, so group 0 can be indexed.
    const GroupLists none = build_group_lists({}, EdgeList(), FaceList());
    EXPECT_EQ(none.count, 1);
    EXPECT_TRUE(none.vertices[0].empty());
}

TEST(TwoLevelBroadphase, HonoursExclusionsPerGroupAndPair) {
    const test::Scene s = test::tangle_scene(11);
    const CollisionMesh mesh = s.mesh();
    const Eigen::MatrixXd x1 = test::displaced(s.V, 0.02, 4);
    const double r = 0.015;
    // Group 1 does not touch itself; groups 0 and 2 never meet.
    const GroupPairPredicate excl = [](std::int32_t a, std::int32_t b) {
        // Matches (0, 2) but not (2, 0), so it depends on being called with the smaller group
        // first. The helpers below order their arguments with min and max for the same reason.
        return (a == 1 && b == 1) || (a == 0 && b == 2);
    };
    auto excluded_ee = [&](const Pair& p) {
        const std::int32_t a = s.group[static_cast<std::size_t>(s.E(p.first, 0))];
        const std::int32_t b = s.group[static_cast<std::size_t>(s.E(p.second, 0))];
        return excl(std::min(a, b), std::max(a, b));
    };
    // An fv pair holds a face and a vertex: the face takes the group of its first corner, while
    // the second number indexes the group list directly.
    auto excluded_fv = [&](const Pair& p) {
        const std::int32_t a = s.group[static_cast<std::size_t>(s.F(p.first, 0))];
        const std::int32_t b = s.group[static_cast<std::size_t>(p.second)];
        return excl(std::min(a, b), std::max(a, b));
    };
    const auto brute = test::brute_force_pairs(s, s.V, x1, r);
    BroadphaseCandidates one, many;
    // Each run uses a new object, so neither inherits groups from the other. The comparisons that
    // follow cover the order of candidates as well as their content.
    tbb::task_arena(1).execute([&] { TwoLevelBroadphase().query(mesh, s.group, s.V, x1, excl, r, one); });
    tbb::task_arena(8).execute([&] { TwoLevelBroadphase().query(mesh, s.group, s.V, x1, excl, r, many); });
    EXPECT_EQ(one.ee, many.ee);
    EXPECT_EQ(one.fv, many.fv);
    const auto ee = as_set(one.ee), fv = as_set(one.fv);
    int kept_cross_1 = 0;
    for (const Pair& p : brute.ee) {
        if (excluded_ee(p)) {
            EXPECT_FALSE(ee.count(p));
        } else {
            EXPECT_TRUE(ee.count(p)) << p.first << " " << p.second;
            const std::int32_t ga = s.group[static_cast<std::size_t>(s.E(p.first, 0))];
            const std::int32_t gb = s.group[static_cast<std::size_t>(s.E(p.second, 0))];
            // Counts allowed pairs with exactly one side in group 1. The check after the loops
            // needs at least one, so that excluding (1, 1) is shown not to drop group 1
            // altogether.
            kept_cross_1 += (ga == 1) != (gb == 1);
        }
    }
    for (const Pair& p : brute.fv) {
        if (excluded_fv(p)) {
            EXPECT_FALSE(fv.count(p));
        } else {
            EXPECT_TRUE(fv.count(p)) << p.first << " " << p.second;
        }
    }
    // Group 1 still meets the others.
    EXPECT_GT(kept_cross_1, 0);
    // Goes over the full output, including candidates that brute force did not list.
    for (const Pair& p : ee) EXPECT_FALSE(excluded_ee(p));
    for (const Pair& p : fv) EXPECT_FALSE(excluded_fv(p));
}

TEST(TwoLevelBroadphase, SelfPassComesFirstThenPairsInGroupOrder) {
    const test::Scene s = test::tangle_scene(12);
    const CollisionMesh mesh = s.mesh();
    BroadphaseCandidates out;
    TwoLevelBroadphase bp;
    bp.query(mesh, s.group, s.V, s.V, [](std::int32_t, std::int32_t) { return false; }, 0.02, out);
    // Key of an fv pair: (face group, vertex group) ordered; self pairs have equal groups.
    std::vector<Pair> keys;
    for (const auto& [f, v] : out.fv) {
        keys.push_back({s.group[static_cast<std::size_t>(s.F(f, 0))], s.group[static_cast<std::size_t>(v)]});
    }
    // k runs through the leading self pairs and is carried on into the second loop, which expects
    // cross pairs alone from there to the end.
    std::size_t k = 0;
    std::int32_t last = -1;
    for (; k < keys.size() && keys[k].first == keys[k].second; ++k) {
        EXPECT_GE(keys[k].first, last);
        last = keys[k].first;
    }
    // Without a cross pair the loop below would check nothing.
    ASSERT_LT(k, keys.size());
    Pair last_pair{-1, -1};
    for (; k < keys.size(); ++k) {
        ASSERT_NE(keys[k].first, keys[k].second) << "self pair after the cross pass began";
        // The face may lie in either group of a pair, so keys (0, 1) and (1, 0) both count as the
        // group pair (0, 1).
        const Pair p{std::min(keys[k].first, keys[k].second), std::max(keys[k].first, keys[k].second)};
        EXPECT_GE(p.first, last_pair.first);
        last_pair = p;
    }
}

TEST(TwoLevelBroadphase, GroupsAndTreesAreKeptFromTheFirstQuery) {
    const test::Scene s = test::tangle_scene(13, 2, 4);
    const CollisionMesh mesh = s.mesh();
    TwoLevelBroadphase bp;
    BroadphaseCandidates out;
    const GroupPairPredicate none = [](std::int32_t, std::int32_t) { return false; };
    bp.query(mesh, s.group, s.V, s.V, none, 0.01, out);
    // A copy, so that the comparison after the second query is with the earlier state.
    const GroupLists first = bp.groups;
    const std::size_t nodes = bp.face_trees[0].nodes().size();
    // A different grouping later is not looked at.
    const std::vector<std::int32_t> other(s.group.size(), 0);
    const Eigen::MatrixXd x = test::displaced(s.V, 0.01, 2);
    // Passes a grouping that puts every vertex in group 0, and reuses out, whose earlier
    // candidates must be replaced.
    bp.query(mesh, other, x, x, none, 0.01, out);
    EXPECT_EQ(bp.groups.vertices, first.vertices);
    EXPECT_EQ(bp.face_trees[0].nodes().size(), nodes);
    BroadphaseCandidates fresh;
    TwoLevelBroadphase().query(mesh, s.group, x, x, none, 0.01, fresh);
    // The fresh object gets the original grouping and sees only the moved positions. Equal vectors
    // mean that having been queried at s.V before changes neither the candidates nor their order.
    EXPECT_EQ(out.ee, fresh.ee);
    EXPECT_EQ(out.fv, fresh.fv);
}

TEST(TwoLevelBroadphase, EmptyGroupsAndNaNVertices) {
    // Group 1 has no vertices: zero box at the origin, no candidate.
    Eigen::MatrixXd V(7, 3);
    // Filled row by row, three numbers per vertex. Vertices 3 and 4 lie in the plane of the
    // triangle and inside it, so they touch it even at radius 0; vertices 5 and 6 are far away.
    V << 0, 0, 0, 1, 0, 0, 0, 1, 0, 0.2, 0.2, 0.0, 0.3, 0.3, 0.0, 5, 5, 5, 6, 6, 6;
    const CollisionMesh mesh(V, test::edges({{0, 1}, {1, 2}, {2, 0}, {5, 6}}), test::faces({{0, 1, 2}}),
                             Eigen::VectorXd::Ones(7));
    const std::vector<std::int32_t> group{0, 0, 0, 2, 2, 3, 3};
    TwoLevelBroadphase bp;
    BroadphaseCandidates out;
    const GroupPairPredicate none = [](std::int32_t, std::int32_t) { return false; };
    Eigen::MatrixXd x = V;
    // Only the queried positions get the NaN; the mesh was built from finite ones. Otherwise
    // vertex 4 would be a candidate just as vertex 3 is.
    x.row(4).setConstant(std::numeric_limits<double>::quiet_NaN());
    bp.query(mesh, group, x, x, none, 0.0, out);
    EXPECT_EQ(bp.group_boxes[1].min, Eigen::Vector3d::Zero());
    EXPECT_EQ(bp.group_boxes[1].max, Eigen::Vector3d::Zero());
    // The face's own corners 0, 1 and 2 are at distance zero too, but are not reported.
    EXPECT_EQ(as_set(out.fv), (std::set<Pair>{{0, 3}}));  // the NaN vertex 4 finds nothing

    TwoLevelBroadphase empty;
    const CollisionMesh nothing(Eigen::MatrixXd(0, 3), EdgeList(), FaceList(), Eigen::VectorXd());
    // out still holds the pair found above, so the empty lists expected below also show that a
    // query clears old results.
    empty.query(nothing, {}, nothing.V, nothing.V, none, 1.0, out);
    EXPECT_EQ(empty.groups.count, 1);
    EXPECT_TRUE(out.ee.empty());
    EXPECT_TRUE(out.fv.empty());
}

}  // namespace
}  // namespace quoril::contact
