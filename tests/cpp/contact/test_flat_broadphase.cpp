/*
 * Exercises a broadphase object that keeps its trees between queries, over run after run of
 * slightly moved positions. A query either refits the kept trees or rebuilds them, and refits_left
 * counts down to the next rebuild. The reference is flat_query_once, which starts from nothing, or
 * a second object fed the same queries. Results are compared as sets where only the pairs matter,
 * and as plain vectors where their order does too. Small hand-placed meshes cover the empty,
 * faceless and corner cases.
 */
#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "broadphase_test_support.hpp"
#include "contact/flat_broadphase.hpp"
#include "contact_test_util.hpp"

namespace quoril::contact {
namespace {

using test::as_set;

// Stands for "no group pair is excluded", so the tests that use it see the tree's own answer with
// nothing filtered.
const GroupPairPredicate kNoExclusion = [](std::int32_t, std::int32_t) { return false; };

TEST(FlatQbvhBroadphase, RebuildsEveryNinthQueryAndOnCountChanges) {
    const test::Scene s = test::tangle_scene(7, 2, 4);
    const CollisionMesh mesh = s.mesh();
    FlatQbvhBroadphase bp;
    BroadphaseCandidates out;
    // Query k's refits_left: 8 after a rebuild, one less after each refit.
    const std::vector<int> expected{8, 7, 6, 5, 4, 3, 2, 1, 0, 8, 7};
    // Query 1 builds and leaves 8, queries 2 to 9 refit down to 0, and query 10 finds no refits
    // left and rebuilds. The eleventh shows that the countdown starts over.
    for (std::size_t k = 0; k < expected.size(); ++k) {
        const Eigen::MatrixXd x = test::displaced(s.V, 0.01, static_cast<unsigned>(k));
        bp.query(mesh, {}, x, x, kNoExclusion, 0.01, out);
        EXPECT_EQ(bp.refits_left, expected[k]) << "query " << k + 1;
        // A refit tree answers like a freshly built one.
        BroadphaseCandidates fresh;
        flat_query_once(mesh, {}, x, x, kNoExclusion, 0.01, fresh);
        EXPECT_EQ(as_set(out.ee), as_set(fresh.ee));
        EXPECT_EQ(as_set(out.fv), as_set(fresh.fv));
    }
    // One more vertex, same edges and faces: rebuild.
    Eigen::MatrixXd V2(s.V.rows() + 1, 3);
    // The added row belongs to no edge or face, so only the vertex count differs from the mesh
    // used before. The counter stood at 7, so a refit would leave 6; finding 8 below proves a
    // rebuild.
    V2 << s.V, Eigen::RowVector3d(9, 9, 9);
    const CollisionMesh grown(V2, s.E, s.F, Eigen::VectorXd::Ones(V2.rows()));
    bp.query(grown, {}, V2, V2, kNoExclusion, 0.01, out);
    EXPECT_EQ(bp.refits_left, 8);
    EXPECT_EQ(bp.built_counts, (std::array<std::int32_t, 3>{static_cast<std::int32_t>(V2.rows()),
                                                            static_cast<std::int32_t>(s.E.rows()),
                                                            static_cast<std::int32_t>(s.F.rows())}));
}

// The candidates come in the order of the trees, which a rebuild changes: a
// step taken back must leave the trees it started with. Rows: queries made
// between the checkpoint and the restore (10 forces a rebuild in between).
TEST(FlatQbvhBroadphase, RestoredCheckpointAnswersInTheOrderOfTheTreesItKept) {
    const test::Scene s = test::tangle_scene(11, 2, 4);
    const CollisionMesh mesh = s.mesh();
    const auto at = [&](unsigned k) { return test::displaced(s.V, 0.01, k); };
    for (int between : {0, 3, 10, 20}) {
        SCOPED_TRACE(between);
        // control gets the same queries as bp except those made between checkpoint and restore, so
        // any later difference comes from state that the restore failed to put back.
        FlatQbvhBroadphase bp, control;
        BroadphaseCandidates out, expected;
        for (unsigned k = 0; k < 5; ++k) {
            bp.query(mesh, {}, at(k), at(k), kNoExclusion, 0.01, out);
            control.query(mesh, {}, at(k), at(k), kNoExclusion, 0.01, expected);
        }
        // Five queries have left refits_left at 4. Ten more would pass a rebuild and end at 3, and
        // twenty would pass two and end at 2, so the counter check after the restore fails if the
        // old value is not brought back.
        bp.save_step_state();
        for (int k = 0; k < between; ++k) {
            // Moves twenty times larger than the usual 0.01, with seeds of their own, so trees
            // rebuilt in between are shaped by quite different positions.
            const Eigen::MatrixXd far = test::displaced(s.V, 0.2, 100u + static_cast<unsigned>(k));
            bp.query(mesh, {}, far, far, kNoExclusion, 0.01, out);
        }
        bp.restore_step_state();
        EXPECT_EQ(bp.refits_left, control.refits_left);
        // Past the next rebuild of both.
        for (unsigned k = 5; k < 16; ++k) {
            bp.query(mesh, {}, at(k), at(k), kNoExclusion, 0.01, out);
            control.query(mesh, {}, at(k), at(k), kNoExclusion, 0.01, expected);
            // Compared as vectors, not sets: the order of the pairs must match as well. The loop
            // starts at counter 4, so both objects rebuild at k = 9 and are then followed through
            // six more refits.
            ASSERT_EQ(out.ee, expected.ee) << "query " << k;
            ASSERT_EQ(out.fv, expected.fv) << "query " << k;
        }
    }
}

TEST(FlatQbvhBroadphase, EmptyMeshStillBuildsAndFacelessMeshRebuildsEachTime) {
    FlatQbvhBroadphase bp;
    BroadphaseCandidates out;
    const CollisionMesh empty(Eigen::MatrixXd(0, 3), EdgeList(), FaceList(), Eigen::VectorXd());
    bp.query(empty, {}, empty.V, empty.V, kNoExclusion, 0.1, out);
    EXPECT_EQ(bp.built_counts, (std::array<std::int32_t, 3>{0, 0, 0}));
    EXPECT_EQ(bp.refits_left, 8);

    Eigen::MatrixXd V(4, 3);
    // Two segments that cross at right angles, 0.01 apart in z. That is twice the 0.005 given to
    // the query, and the pair is still expected.
    V << 0, 0, 0, 1, 0, 0, 0.5, -0.5, 0.01, 0.5, 0.5, 0.01;
    const CollisionMesh curves(V, test::edges({{0, 1}, {2, 3}}), FaceList(), Eigen::VectorXd());
    FlatQbvhBroadphase bp2;
    for (int k = 0; k < 3; ++k) {
        bp2.query(curves, {}, V, V, kNoExclusion, 0.005, out);
        // A mesh with faces would count 8, 7, 6 here; staying at 8 means that none of the three
        // queries was a refit.
        EXPECT_EQ(bp2.refits_left, 8);
        EXPECT_TRUE(out.fv.empty());
        EXPECT_EQ(out.ee, (std::vector<CandidatePair>{{0, 1}}));
    }
}

TEST(FlatQbvhBroadphase, LeavesOutOnlyPairsWithinGroupsExcludedFromThemselvesAndEachOther) {
    const test::Scene s = test::tangle_scene(8);
    const CollisionMesh mesh = s.mesh();
    const auto group_of = [&](std::int32_t v) { return s.group[static_cast<std::size_t>(v)]; };
    const auto brute = test::brute_force_pairs(s, s.V, s.V, 0.01);
    BroadphaseCandidates plain;
    flat_query_once(mesh, s.group, s.V, s.V, kNoExclusion, 0.01, plain);
    const std::set<test::Pair> plain_ee = as_set(plain.ee);
    for (const auto& p : plain.ee) EXPECT_LT(p[0], p[1]);
    // The tree may report more than brute force but must not miss a pair. For face-vertex pairs
    // only the number is compared.
    for (const auto& p : brute.ee) EXPECT_TRUE(plain_ee.count(p));
    EXPECT_GE(plain.fv.size(), brute.fv.size());

    struct Case {
        const char* name;
        GroupPairPredicate excluded;
        std::set<std::int32_t> passive;  // groups whose pairs among themselves go
    };
    // A group counts as passive if it is excluded from itself and from the passive groups before
    // it. In the last case 3 and 4 each exclude themselves but not each other, so 3 is taken and 4
    // is left out. In the third, a + b == 5 also bars 1 with 4, which changes nothing because 4 is
    // not excluded from itself.
    const std::vector<Case> cases{
        {"every pair excluded", [](std::int32_t, std::int32_t) { return true; }, {0, 1, 2, 3, 4}},
        {"sheets 0 and 1 like two walls", [](std::int32_t a, std::int32_t b) { return a <= 1 && b <= 1; }, {0, 1}},
        // 2 bars 3 but not itself: only 1 is passive, and 2's pairs with 3 are the caller's to drop.
        {"one self-excluded sheet", [](std::int32_t a, std::int32_t b) { return (a == 1 && b == 1) || a + b == 5; },
         {1}},
        {"excluded from itself only, twice", [](std::int32_t a, std::int32_t b) { return a == b && a >= 3; }, {3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::set<test::Pair> ee, fv;
        // A pair is dropped only if both sides are passive; one passive side keeps it. The first
        // vertex speaks for a whole edge or face, which relies on their vertices sharing one
        // group.
        for (const auto& [i, k] : plain_ee)
            if (!(c.passive.count(group_of(s.E(i, 0))) && c.passive.count(group_of(s.E(k, 0))))) ee.insert({i, k});
        for (const auto& [f, v] : as_set(plain.fv))
            if (!(c.passive.count(group_of(s.F(f, 0))) && c.passive.count(group_of(v)))) fv.insert({f, v});
        FlatQbvhBroadphase bp;
        BroadphaseCandidates out;
        // Refit and rebuilt trees, and a checkpoint put back, answer alike.
        for (unsigned k = 0; k < 11; ++k) {
            // The sets ee and fv were derived at s.V, so query 0 must use exactly those positions.
            // Later queries move and are held against a one-shot query instead.
            const Eigen::MatrixXd x = k == 0 ? s.V : test::displaced(s.V, 0.01, k);
            if (k == 4) bp.save_step_state();
            bp.query(mesh, s.group, x, x, c.excluded, 0.01, out);
            if (k == 0) {
                EXPECT_EQ(as_set(out.ee), ee);
                EXPECT_EQ(as_set(out.fv), fv);
            }
            BroadphaseCandidates fresh;
            flat_query_once(mesh, s.group, x, x, c.excluded, 0.01, fresh);
            EXPECT_EQ(as_set(out.ee), as_set(fresh.ee)) << "query " << k;
            EXPECT_EQ(as_set(out.fv), as_set(fresh.fv)) << "query " << k;
            for (const auto& p : out.ee) EXPECT_LT(p[0], p[1]);
        }
        bp.restore_step_state();
        // The checkpoint was taken before query k = 4, after one build and three refits. Without
        // the restore the counter would be 7, since k = 9 rebuilt and k = 10 refitted.
        EXPECT_EQ(bp.refits_left, 8 - 3);
    }
}

TEST(FlatQbvhBroadphase, VertexInsideAFaceBoxUnlessItIsACorner) {
    Eigen::MatrixXd V(5, 3);
    // The face lies in the plane z = 0 and the query adds no margin, so its box has no thickness.
    // Vertex 3 is found only if touching counts as overlap.
    V << 0, 0, 0, 1, 0, 0, 0, 1, 0, 0.2, 0.2, 0.0, 0.2, 0.2, 0.5;
    const CollisionMesh mesh(V, test::edges({{0, 1}, {1, 2}, {2, 0}, {3, 4}}), test::faces({{0, 1, 2}}),
                             Eigen::VectorXd::Ones(5));
    BroadphaseCandidates out;
    flat_query_once(mesh, {}, V, V, kNoExclusion, 0.0, out);
    // Vertex 3 lies in the face's box, 4 above it; corners never pair with their face.
    EXPECT_EQ(as_set(out.fv), (std::set<test::Pair>{{0, 3}}));
    // Edge 3-4 stands on the face: only the slanted edge 1-2 has a box around it.
    EXPECT_EQ(out.ee, (std::vector<CandidatePair>{{1, 3}}));
}

}  // namespace
}  // namespace quoril::contact
