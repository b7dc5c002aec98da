/*
 * Tests the broadphase strategies, which list edge-edge and face-vertex pairs whose boxes come
 * within a radius over a step from x0 to x1. Results are compared with a brute-force search for
 * missing pairs, with a second run on more threads for order, and with structural rules on the
 * pairs. The remaining tests cover the factory, stale output, meshes without faces or edges, bad
 * group lists, and the chunked search that gathers candidates in serial order. run_with_threads
 * fixes the thread count by making and querying the broadphase inside one task arena.
 */
#include <array>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "broadphase_test_support.hpp"
#include "contact_test_util.hpp"
#include "contact/affine_relative_broadphase.hpp"
#include "contact/broadphase.hpp"
#include "contact/flat_broadphase.hpp"
#include "contact/two_level_broadphase.hpp"

namespace quoril::contact {
namespace {

using test::as_set;
using test::Pair;
using test::Scene;

const GroupPairPredicate kNoExclusion = [](std::int32_t, std::int32_t) { return false; };

// The structural promises every query result keeps.
void expect_invariants(const Scene& s, const BroadphaseCandidates& out) {
    std::set<Pair> seen_ee, seen_fv;
    for (const auto& [a, b] : out.ee) {
        // An edge pair has one accepted form, a < b, so a repeat cannot slip past the duplicate
        // check below with its members swapped.
        ASSERT_LT(a, b);
        // Edges that share a vertex touch at any time, so they are not contact candidates; the
        // same goes below for a face and its own corners.
        ASSERT_TRUE(s.E(a, 0) != s.E(b, 0) && s.E(a, 0) != s.E(b, 1) && s.E(a, 1) != s.E(b, 0) &&
                    s.E(a, 1) != s.E(b, 1))
            << a << " " << b;
        ASSERT_TRUE(seen_ee.insert({a, b}).second) << "duplicate ee " << a << " " << b;
    }
    for (const auto& [f, v] : out.fv) {
        ASSERT_TRUE(v != s.F(f, 0) && v != s.F(f, 1) && v != s.F(f, 2));
        ASSERT_TRUE(seen_fv.insert({f, v}).second) << "duplicate fv " << f << " " << v;
    }
}

// Builds one broadphase inside an arena of the given size and queries it repeats times into the
// same out. Reusing the object exercises its refit path, and reusing out shows whether old pairs
// are cleared, since a leftover would be caught as a duplicate.
BroadphaseCandidates run_with_threads(int threads, BroadphaseKind kind, const CollisionMesh& mesh,
                                      const std::vector<std::int32_t>& group, const Eigen::MatrixXd& x0,
                                      const Eigen::MatrixXd& x1, const GroupPairPredicate& excl, double r,
                                      int repeats = 1) {
    BroadphaseCandidates out;
    tbb::task_arena arena(threads);
    arena.execute([&] {
        auto bp = make_broadphase(kind);
        for (int k = 0; k < repeats; ++k) bp->query(mesh, group, x0, x1, excl, r, out);
    });
    return out;
}

struct KindCase {
    BroadphaseKind kind;
    const char* name;
};

class CompleteBroadphase : public ::testing::TestWithParam<KindCase> {};

TEST_P(CompleteBroadphase, FindsEveryOverlappingPairOnAnyThreadCount) {
    for (unsigned seed : {1u, 2u, 3u}) {
        const Scene s = test::tangle_scene(seed);
        const CollisionMesh mesh = s.mesh();
        const Eigen::MatrixXd x1 = test::displaced(s.V, 0.03, seed + 10);
        const double r = 0.02;
        const auto brute = test::brute_force_pairs(s, s.V, x1, r);
        // Guards against a scene too sparse to prove anything; the bounds are on the reference,
        // not on the strategy's result.
        ASSERT_GT(brute.ee.size(), 100u);
        ASSERT_GT(brute.fv.size(), 100u);
        // Three queries: the second and third refit whatever the first built.
        const auto one = run_with_threads(1, GetParam().kind, mesh, s.group, s.V, x1, kNoExclusion, r, 3);
        const auto many = run_with_threads(8, GetParam().kind, mesh, s.group, s.V, x1, kNoExclusion, r, 3);
        expect_invariants(s, one);
        const auto ee = as_set(one.ee), fv = as_set(one.fv);
        // Missing a pair fails the test; extra ones are tolerated up to the limit below. With 1000
        // reference pairs that limit is 1000 + 10 + 2 = 1012.
        for (const Pair& p : brute.ee) ASSERT_TRUE(ee.count(p)) << "missed ee " << p.first << " " << p.second;
        for (const Pair& p : brute.fv) ASSERT_TRUE(fv.count(p)) << "missed fv " << p.first << " " << p.second;
        // Float boxes are padded, so only a sliver of extra pairs may appear.
        EXPECT_LE(ee.size(), brute.ee.size() + brute.ee.size() / 100 + 2);
        EXPECT_LE(fv.size(), brute.fv.size() + brute.fv.size() / 100 + 2);
        // Compared as lists, not sets: the order too must not depend on the number of threads.
        EXPECT_EQ(one.ee, many.ee);
        EXPECT_EQ(one.fv, many.fv);
    }
}

TEST_P(CompleteBroadphase, TouchingBoxesAreReported) {
    // Edge 0-1 spans the box [0, 1]^3 and edge 2-3 the box [1, 2]^3: they
    // share one corner; vertex 7 touches the face's box at one corner too.
    Eigen::MatrixXd V(8, 3);
    V << 0, 0, 0, 1, 1, 1, 1, 1, 1, 2, 2, 2, 5, 5, 5, 6, 5, 5, 5, 6, 5, 6, 6, 5;
    const CollisionMesh mesh(V, test::edges({{0, 1}, {2, 3}, {4, 5}, {5, 6}, {6, 4}}), test::faces({{4, 5, 6}}),
                             Eigen::VectorXd::Ones(8));
    const std::vector<std::int32_t> group{0, 0, 1, 1, 2, 2, 2, 3};
    // The radius is zero and nothing moves, so box contact alone brings these pairs in. Vertex 7
    // at (6, 6, 5) is a corner of the face's box but lies off the triangle, whose long side is x +
    // y = 11: boxes decide here, not true distance.
    const auto out = run_with_threads(2, GetParam().kind, mesh, group, V, V, kNoExclusion, 0.0);
    EXPECT_TRUE(as_set(out.ee).count({0, 1}));
    EXPECT_TRUE(as_set(out.fv).count({0, 7}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, CompleteBroadphase,
                         ::testing::Values(KindCase{BroadphaseKind::FlatQbvh, "flat"},
                                           KindCase{BroadphaseKind::TwoLevel, "two_level"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Broadphase, FactoryPicksTheStrategy) {
    EXPECT_NE(dynamic_cast<FlatQbvhBroadphase*>(make_broadphase(BroadphaseKind::FlatQbvh).get()), nullptr);
    EXPECT_NE(dynamic_cast<TwoLevelBroadphase*>(make_broadphase(BroadphaseKind::TwoLevel).get()), nullptr);
    EXPECT_NE(dynamic_cast<AffineRelativeBroadphase*>(make_broadphase(BroadphaseKind::AffineRelative).get()),
              nullptr);
    // A value outside the enum falls back to the flat strategy instead of failing or returning
    // null.
    EXPECT_NE(dynamic_cast<FlatQbvhBroadphase*>(make_broadphase(static_cast<BroadphaseKind>(7)).get()), nullptr);
    EXPECT_NE(dynamic_cast<FlatQbvhBroadphase*>(make_broadphase(static_cast<BroadphaseKind>(-1)).get()), nullptr);
    EXPECT_FALSE(make_broadphase(BroadphaseKind::FlatQbvh)->applies_exclusions());
    EXPECT_TRUE(make_broadphase(BroadphaseKind::TwoLevel)->applies_exclusions());
    EXPECT_TRUE(make_broadphase(BroadphaseKind::AffineRelative)->applies_exclusions());
}

TEST(Broadphase, QueryClearsStaleResults) {
    // Two triangles far apart: nothing to find.
    Eigen::MatrixXd V(6, 3);
    V << 0, 0, 0, 1, 0, 0, 0, 1, 0, 10, 0, 0, 11, 0, 0, 10, 1, 0;
    const CollisionMesh mesh(V, test::edges({{0, 1}, {1, 2}, {2, 0}, {3, 4}, {4, 5}, {5, 3}}),
                             test::faces({{0, 1, 2}, {3, 4, 5}}), Eigen::VectorXd());
    const std::vector<std::int32_t> group{0, 0, 0, 1, 1, 1};
    for (BroadphaseKind kind : {BroadphaseKind::FlatQbvh, BroadphaseKind::TwoLevel, BroadphaseKind::AffineRelative}) {
        BroadphaseCandidates out;
        // Five stale pairs go in first, so a strategy that appended or returned early without
        // clearing would be caught. The triangles are 9 apart against a radius of 0.1, and pairs
        // within one triangle share vertices.
        out.ee.assign(5, {0, 3});
        out.fv.assign(5, {0, 3});
        make_broadphase(kind)->query(mesh, group, V, V, kNoExclusion, 0.1, out);
        EXPECT_TRUE(out.ee.empty());
        EXPECT_TRUE(out.fv.empty());
    }
}

TEST(Broadphase, MeshesWithoutFacesOrEdges) {
    Eigen::MatrixXd V(4, 3);
    V << 0, 0, 0, 0.1, 0, 0, 0.05, 0.01, 0, 0.06, -0.01, 0;
    const CollisionMesh curves(V, test::edges({{0, 1}, {2, 3}}), FaceList(), Eigen::VectorXd());
    const CollisionMesh points(V, EdgeList(), FaceList(), Eigen::VectorXd::Ones(4));
    const std::vector<std::int32_t> group{0, 0, 1, 1};
    for (BroadphaseKind kind : {BroadphaseKind::FlatQbvh, BroadphaseKind::TwoLevel, BroadphaseKind::AffineRelative}) {
        BroadphaseCandidates out;
        make_broadphase(kind)->query(curves, group, V, V, kNoExclusion, 0.01, out);
        EXPECT_TRUE(out.fv.empty());
        // Edge 1 crosses edge 0 at x = 0.055, and two edges allow just one pair.
        EXPECT_EQ(out.ee, (std::vector<CandidatePair>{{0, 1}}));
        make_broadphase(kind)->query(points, group, V, V, kNoExclusion, 0.01, out);
        EXPECT_TRUE(out.fv.empty());
        EXPECT_TRUE(out.ee.empty());
    }
}

TEST(Broadphase, GroupedStrategiesTakeNoGroupsAsOneAndRefuseBadOnes) {
    const Scene s = test::tangle_scene(6, 2, 4);
    const CollisionMesh mesh = s.mesh();
    const std::vector<std::int32_t> zeros(s.group.size(), 0);
    BroadphaseCandidates none_given, all_zero;
    // An empty group list stands for one group holding all vertices, so it must give the same
    // pairs in the same order as explicit zeros. The check for a non-empty result shows that pairs
    // inside one group are searched too.
    make_broadphase(BroadphaseKind::TwoLevel)->query(mesh, {}, s.V, s.V, kNoExclusion, 0.01, none_given);
    make_broadphase(BroadphaseKind::TwoLevel)->query(mesh, zeros, s.V, s.V, kNoExclusion, 0.01, all_zero);
    EXPECT_EQ(none_given.ee, all_zero.ee);
    EXPECT_EQ(none_given.fv, all_zero.fv);
    EXPECT_FALSE(all_zero.ee.empty());

    const std::vector<std::int32_t> short_list(3, 0);
    std::vector<std::int32_t> negative = s.group;
    // One bad entry in a list of the right length, so the length check passes and the sign check
    // is reached.
    negative[5] = -1;
    const std::string n = std::to_string(s.group.size());
    for (auto [kind, scope] : {std::pair{BroadphaseKind::TwoLevel, std::string("TwoLevelBroadphase::query")},
                               std::pair{BroadphaseKind::AffineRelative, std::string("AffineRelativeBroadphase::query")}}) {
        auto bp = make_broadphase(kind);
        BroadphaseCandidates out;
        EXPECT_EQ(test::error_of<std::invalid_argument>(
                      [&] { bp->query(mesh, short_list, s.V, s.V, kNoExclusion, 0.01, out); }),
                  scope + ": vertex_group has 3 entries for " + n +
                      " vertices; give one group per vertex, or none");
        EXPECT_EQ(test::error_of<std::invalid_argument>(
                      [&] { bp->query(mesh, negative, s.V, s.V, kNoExclusion, 0.01, out); }),
                  scope + ": vertex_group holds a negative group index");
        // Nothing was kept from the refused calls: a good grouping still works.
        bp->query(mesh, s.group, s.V, s.V, kNoExclusion, 0.01, out);
        EXPECT_FALSE(out.ee.empty());
    }
}

// A search whose chunks together hold no more than one chunk's boxes runs on
// the calling thread (a small scene wakes no worker); a larger one is shared
// out. Either way the candidates come in the order a serial run gives.
TEST(ChunkedSearch, SmallSearchesStayOnTheCallingThreadAndEveryOneKeepsTheSerialOrder) {
    constexpr std::int32_t grain = 8;
    // 3 + 5 and 0 + 8 both total 8, one grain, and must stay on the caller, the second with an
    // empty range as well; 40 + 70 = 110 may be shared out.
    for (const std::array<std::int32_t, 2> counts : {std::array<std::int32_t, 2>{3, 5},
                                                     std::array<std::int32_t, 2>{0, 8},
                                                     std::array<std::int32_t, 2>{40, 70}}) {
        tbb::task_arena arena(4);
        arena.execute([&] {
            detail::ChunkedSearch search;
            search.clear();
            // The last argument picks the list the pairs go to: true for fv, false for ee. The
            // first is handed back as c.kind, so a pair shows which range it came from.
            search.add(0, 0, 0, counts[0], grain, true);
            search.add(1, 0, 0, counts[1], grain, false);
            // Read inside execute, because that is the thread that calls run.
            const std::thread::id caller = std::this_thread::get_id();
            std::atomic<int> elsewhere{0}, calls{0};
            BroadphaseCandidates out;
            search.run(
                [&](const detail::SearchChunk& c, std::vector<CandidatePair>& buf) {
                    if (std::this_thread::get_id() != caller) ++elsewhere;
                    // The first chunk waits a while for another thread to take one:
                    // a search shared out is then seen on a worker.
                    if (calls++ == 0) {
                        // At most 100 ms, so a search that stays on one thread waits out the time
                        // and goes on rather than hanging.
                        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
                        while (elsewhere.load() == 0 && std::chrono::steady_clock::now() < until)
                            std::this_thread::yield();
                    }
                    // Each pair carries its own index, so the checks below can tell the serial
                    // order from the position: entry i must hold i, whichever thread wrote it.
                    for (std::int32_t i = c.begin; i != c.end; ++i) buf.push_back({c.kind, i});
                },
                out);
            // Sizes first, and fatally: the loops below index up to counts.
            ASSERT_EQ(out.fv.size(), static_cast<std::size_t>(counts[0]));
            ASSERT_EQ(out.ee.size(), static_cast<std::size_t>(counts[1]));
            for (std::int32_t i = 0; i < counts[0]; ++i) EXPECT_EQ(out.fv[static_cast<std::size_t>(i)], (CandidatePair{0, i}));
            for (std::int32_t i = 0; i < counts[1]; ++i) EXPECT_EQ(out.ee[static_cast<std::size_t>(i)], (CandidatePair{1, i}));
            if (counts[0] + counts[1] <= grain) EXPECT_EQ(elsewhere.load(), 0) << counts[0] << " + " << counts[1];
        });
    }
}

}  // namespace
}  // namespace quoril::contact
