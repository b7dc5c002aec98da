// Excluded surface pairs: the predicate handed to the broadphase and the
// filter of candidate lists.

#include <gtest/gtest.h>

#include "contact/ipc_contact_term.hpp"
#include "contact_test_util.hpp"
#include "ipc_term_test_support.hpp"

namespace quoril::contact::test {
namespace {

using Pairs = std::vector<CandidatePair>;

// Four polyline surfaces of two edges each: surface k has points 3k .. 3k + 2
// and edges 2k, 2k + 1; plus a triangle surface 4 (points 12 .. 14, face 0).
std::vector<ContactSurface> surfaces() {
    std::vector<ContactSurface> out;
    // Global numbering follows the order of push_back, and the filter table below names edges,
    // faces and points by it, so the surfaces must not be reordered. The four polylines use edges
    // 0 to 7, which leaves 8 to 10 for the triangle.
    for (int k = 0; k < 4; ++k) {
        RowMatX3d V(3, 3);
        V << 0, 0, k, 1, 0, k, 2, 0, k;
        // The last argument is where the surface's coordinates start in the global vector: three
        // points take nine entries, hence 9k here and 36 for the triangle.
        out.push_back(node_surface(V, edges({{0, 1}, {1, 2}}), FaceList(0, 3), 9 * k));
    }
    RowMatX3d T(3, 3);
    T << 0, 0, 9, 1, 0, 9, 0, 1, 9;
    out.push_back(node_surface(T, edges({{0, 1}, {1, 2}, {2, 0}}), faces({{0, 1, 2}}), 36));
    return out;
}

// Takes one self-contact flag per surface, so self needs five entries to match surfaces();
// excluded holds pairs of surface indices, not of primitives.
std::unique_ptr<IpcContactTerm> term_with(std::vector<std::uint8_t> self,
                                          std::vector<std::pair<std::int32_t, std::int32_t>> excluded) {
    return make_term(surfaces(), make_policy(5, {}, std::move(self), std::move(excluded)));
}

TEST(ExcludedPairs, Predicate) {
    // The pair is given as (1, 3) but asked for in both orders, which pins the predicate as
    // symmetric. Self flags are all on, so (1, 1) stays allowed even though surface 1 appears in
    // an exclusion.
    auto term = term_with({1, 1, 1, 1, 1}, {{1, 3}});
    EXPECT_TRUE(term->is_excluded_pair(3, 1));
    EXPECT_TRUE(term->is_excluded_pair(1, 3));
    EXPECT_FALSE(term->is_excluded_pair(1, 1));
    EXPECT_FALSE(term->is_excluded_pair(0, 3));

    auto self_off = term_with({1, 0, 1, 1, 1}, {});
    EXPECT_TRUE(self_off->is_excluded_pair(1, 1));
    EXPECT_FALSE(self_off->is_excluded_pair(2, 2));

    auto none = term_with({1, 1, 1, 1, 1}, {});
    for (std::int32_t s = 0; s < 5; ++s)
        for (std::int32_t t = 0; t < 5; ++t) EXPECT_FALSE(none->is_excluded_pair(s, t));
}

TEST(ExcludedPairs, FilterTable) {
    // ee holds pairs of edges and fv holds (face, point), whereas excluded holds surfaces, so the
    // same digits differ in meaning. In the face case, face 0 is on surface 4 and points 1 and 2
    // are on surface 0, so both go; point 4 is on surface 1, so {0, 4} stays.
    const struct {
        const char* what;
        std::vector<std::uint8_t> self;
        std::vector<std::pair<std::int32_t, std::int32_t>> excluded;
        Pairs ee, fv, ee_after, fv_after;
    } cases[] = {
        {"self contact of surface 2 off", {1, 1, 0, 1, 1}, {},
         // edges of surface 2 are 4, 5; of surface 3 are 6, 7
         {{4, 5}, {4, 6}, {1, 5}}, {}, {{4, 6}, {1, 5}}, {}},
        {"surfaces 2 and 3 excluded as well", {1, 1, 0, 1, 1}, {{2, 3}}, {{4, 5}, {4, 6}, {1, 5}}, {}, {{1, 5}}, {}},
        {"the middle pair only; order kept", {1, 1, 1, 1, 1}, {{1, 2}}, {{0, 6}, {2, 4}, {1, 7}}, {},
         {{0, 6}, {1, 7}}, {}},
        {"face against a point of an excluded surface", {1, 1, 1, 1, 1}, {{0, 4}}, {},
         {{0, 1}, {0, 4}, {0, 2}}, {}, {{0, 4}}},
        {"nothing excluded keeps both lists", {1, 1, 1, 1, 1}, {}, {{0, 2}, {4, 5}}, {{0, 1}}, {{0, 2}, {4, 5}},
         {{0, 1}}},
        {"first and last removed", {0, 1, 1, 1, 1}, {}, {{0, 1}, {0, 3}, {1, 0}}, {}, {{0, 3}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto term = term_with(c.self, c.excluded);
        BroadphaseCandidates cand;
        cand.ee = c.ee;
        cand.fv = c.fv;
        // The filter edits both lists in place, and the vector comparisons below check the order
        // of the survivors as well as their number.
        filter_excluded_pairs(*term, cand);
        EXPECT_EQ(cand.ee, c.ee_after);
        EXPECT_EQ(cand.fv, c.fv_after);
    }
}

// Through the update, with broadphases that apply exclusions themselves and
// with one that leaves them to the term.
TEST(ExcludedPairs, UpdateHonoursExclusionsWithEveryBroadphase) {
    // A folded sheet: two triangles of one surface facing each other, 0.02
    // apart, joined by an edge, and a second sheet just below.
    RowMatX3d V(6, 3);
    V << 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0.02, 1, 0, 0.02, 0, 1, 0.02;
    const FaceList F = faces({{0, 1, 2}, {3, 4, 5}});
    const EdgeList E = edges({{0, 1}, {1, 2}, {2, 0}, {3, 4}, {4, 5}, {5, 3}});
    RowMatX3d W = V.topRows(3);
    W.col(2).setConstant(-0.03);
    for (BroadphaseKind kind : {BroadphaseKind::FlatQbvh, BroadphaseKind::TwoLevel}) {
        for (int self : {0, 1}) {
            SCOPED_TRACE(std::string(kind == BroadphaseKind::FlatQbvh ? "flat" : "two-level") +
                         (self ? ", self on" : ", self off"));
            Config c = small_config(0.05);
            c.broadphase = kind;
            auto term = make_term({node_surface(V, E, F, 0), node_surface(W, edges({{0, 1}, {1, 2}, {2, 0}}),
                                                                            faces({{0, 1, 2}}), 18)},
                                  make_policy(2, {}, {static_cast<std::uint8_t>(self), 1}, {}), {}, c);
            term->update(dofs_of({&V, &W}));
            bool self_pair = false, cross_pair = false;
            for (const auto& [f, v] : term->candidates.fv) {
                // One corner is enough to identify the face's surface, since each face here lies
                // within a single surface.
                const std::int32_t sf = term->vertex_surface[static_cast<std::size_t>(term->mesh.F(f, 0))];
                const std::int32_t sv = term->vertex_surface[static_cast<std::size_t>(v)];
                (sf == sv ? self_pair : cross_pair) = true;
            }
            // An equality, so that self pairs must also show up when the flag is on; a broadphase
            // that never found any would otherwise pass.
            EXPECT_EQ(self_pair, self == 1);
            EXPECT_TRUE(cross_pair);
            // The bottom sheet still reaches surface 0.
            EXPECT_GT(term->active.vv.size() + term->active.ev.size() + term->active.fv.size(), 0u);
        }
    }
}

TEST(ExcludedPairs, PlanesIgnoreExclusions) {
    RowMatX3d V(3, 3);
    V << 0, 0, 0.01, 1, 0, 0.01, 0, 1, 0.01;
    const FaceList F = faces({{0, 1, 2}});
    // The only surface has self contact off, so no pair of surfaces is left, yet each of its three
    // points lies 0.01 above the plane and must get a row.
    auto term = make_term({node_surface(V, edges({{0, 1}, {1, 2}, {2, 0}}), F, 0)}, make_policy(1, {}, {0}, {}),
                          make_planes({{Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitZ()}}));
    term->update(dofs_of({&V}));
    EXPECT_EQ(term->contact_pv.rows(), 3);
}

}  // namespace
}  // namespace quoril::contact::test
