#include <gtest/gtest.h>

#include "broadphase_test_support.hpp"
#include "contact/flat_broadphase.hpp"
#include "contact_test_util.hpp"

namespace quoril::contact {
namespace {

using test::as_set;

const GroupPairPredicate kNoExclusion = [](std::int32_t, std::int32_t) { return false; };

TEST(FlatQbvhBroadphase, RebuildsEveryNinthQueryAndOnCountChanges) {
    const test::Scene s = test::tangle_scene(7, 2, 4);
    const CollisionMesh mesh = s.mesh();
    FlatQbvhBroadphase bp;
    BroadphaseCandidates out;
    // Query k's refits_left: 8 after a rebuild, one less after each refit.
    const std::vector<int> expected{8, 7, 6, 5, 4, 3, 2, 1, 0, 8, 7};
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
        FlatQbvhBroadphase bp, control;
        BroadphaseCandidates out, expected;
        for (unsigned k = 0; k < 5; ++k) {
            bp.query(mesh, {}, at(k), at(k), kNoExclusion, 0.01, out);
            control.query(mesh, {}, at(k), at(k), kNoExclusion, 0.01, expected);
        }
        bp.save_step_state();
        for (int k = 0; k < between; ++k) {
            const Eigen::MatrixXd far = test::displaced(s.V, 0.2, 100u + static_cast<unsigned>(k));
            bp.query(mesh, {}, far, far, kNoExclusion, 0.01, out);
        }
        bp.restore_step_state();
        EXPECT_EQ(bp.refits_left, control.refits_left);
        // Past the next rebuild of both.
        for (unsigned k = 5; k < 16; ++k) {
            bp.query(mesh, {}, at(k), at(k), kNoExclusion, 0.01, out);
            control.query(mesh, {}, at(k), at(k), kNoExclusion, 0.01, expected);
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
    V << 0, 0, 0, 1, 0, 0, 0.5, -0.5, 0.01, 0.5, 0.5, 0.01;
    const CollisionMesh curves(V, test::edges({{0, 1}, {2, 3}}), FaceList(), Eigen::VectorXd());
    FlatQbvhBroadphase bp2;
    for (int k = 0; k < 3; ++k) {
        bp2.query(curves, {}, V, V, kNoExclusion, 0.005, out);
        EXPECT_EQ(bp2.refits_left, 8);
        EXPECT_TRUE(out.fv.empty());
        EXPECT_EQ(out.ee, (std::vector<CandidatePair>{{0, 1}}));
    }
}

TEST(FlatQbvhBroadphase, IgnoresGroupsAndExclusions) {
    const test::Scene s = test::tangle_scene(8);
    const CollisionMesh mesh = s.mesh();
    const auto brute = test::brute_force_pairs(s, s.V, s.V, 0.01);
    BroadphaseCandidates out;
    FlatQbvhBroadphase bp;
    bp.query(mesh, s.group, s.V, s.V, [](std::int32_t, std::int32_t) { return true; }, 0.01, out);
    const auto ee = as_set(out.ee);
    for (const auto& p : brute.ee) EXPECT_TRUE(ee.count(p));
    EXPECT_GE(out.fv.size(), brute.fv.size());
}

TEST(FlatQbvhBroadphase, VertexInsideAFaceBoxUnlessItIsACorner) {
    Eigen::MatrixXd V(5, 3);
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
