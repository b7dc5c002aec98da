// The contact term's update: candidates, active stencils and the rest-state
// rules, against brute force and hand-computed cases.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>

#include "broadphase_test_support.hpp"
#include "contact/active_sets.hpp"
#include "contact/contact_report.hpp"
#include "contact/ipc_contact_term.hpp"
#include "contact_test_util.hpp"
#include "ipc_term_test_support.hpp"

namespace quoril::contact::test {
namespace {

struct TwoSheets {
    RowMatX3d A, B;
    FaceList F;
    std::vector<ContactSurface> surfaces;
    explicit TwoSheets(int n = 8, double gap = 0.07) {
        FaceList FB;
        grid_sheet(n, 0.0, 1, A, F);
        grid_sheet(n, gap, 2, B, FB);
        const EdgeList E = triangle_edges(F);
        surfaces = {node_surface(A, E, F, 0), node_surface(B, E, F, static_cast<std::int32_t>(3 * A.rows()))};
    }
    Eigen::VectorXd x() const { return dofs_of({&A, &B}); }
};

std::set<Pair> as_pairs(const std::vector<CandidatePair>& v) { return as_set(v); }

TEST(IpcActiveSets, CandidatesMatchBruteForceBoxes) {
    const TwoSheets s;
    for (BroadphaseKind kind : {BroadphaseKind::FlatQbvh, BroadphaseKind::TwoLevel}) {
        Config c = small_config(0.05);
        c.broadphase = kind;
        auto term = make_term(s.surfaces, make_policy(2), {}, c);
        term->update(s.x());
        Scene scene;
        scene.V = term->mesh.V;
        scene.E = term->mesh.E;
        scene.F = term->mesh.F;
        const Eigen::MatrixXd X = term->mesh.V;
        const BrutePairs brute = brute_force_pairs(scene, X, X, 0.5 * c.dhat);
        EXPECT_EQ(as_pairs(term->candidates.ee), brute.ee);
        EXPECT_EQ(as_pairs(term->candidates.fv), brute.fv);
        EXPECT_GT(brute.fv.size(), 0u);
    }
}

// The smallest clearance over the active stencils is the smallest true
// distance between the primitives of the two sheets (every pair closer than
// dhat becomes a stencil measuring its true distance), and no stencil is
// farther than its activation bound.
TEST(IpcActiveSets, ActiveStencilsAgainstBruteForceDistances) {
    const TwoSheets s;
    const double dhat = 0.06;
    auto term = make_term(s.surfaces, make_policy(2, {}, {0, 0}, {}), {}, small_config(dhat));
    const Eigen::VectorXd x = s.x() + displaced(Eigen::MatrixXd::Zero(s.x().size(), 1), 0.01, 3);
    term->update(x);

    const CollisionMesh& m = term->mesh;
    Eigen::MatrixXd X(term->point_count, 3);
    for (std::int32_t i = 0; i < term->point_count; ++i) X.row(i) = x.segment<3>(3 * i).transpose();
    auto P = [&](std::int32_t v) { return Eigen::Vector3d(X.row(v).transpose()); };
    auto surf = [&](std::int32_t v) { return term->vertex_surface[static_cast<std::size_t>(v)]; };
    double brute = std::numeric_limits<double>::infinity();
    for (std::int32_t f = 0; f < m.num_faces(); ++f)
        for (std::int32_t v = 0; v < m.num_vertices(); ++v)
            if (surf(v) != surf(m.F(f, 0)))
                brute = std::min(brute, point_triangle_distance2(P(v), P(m.F(f, 0)), P(m.F(f, 1)), P(m.F(f, 2))));
    for (std::int32_t a = 0; a < m.num_edges(); ++a)
        for (std::int32_t b = 0; b < m.num_edges(); ++b)
            if (surf(m.E(a, 0)) != surf(m.E(b, 0)))
                brute = std::min(brute, exact_segment_distance2(P(m.E(a, 0)), P(m.E(a, 1)), P(m.E(b, 0)), P(m.E(b, 1))));
    brute = std::sqrt(brute);
    ASSERT_LT(brute, dhat);

    const ContactReport r = make_contact_report(*term);
    EXPECT_NEAR(r.min_distance, brute, 1e-9);
    const std::size_t total = term->active.vv.size() + term->active.ev.size() + term->active.ee.size() +
                              term->active.fv.size();
    EXPECT_GT(total, 0u);
    // Every stencil within its bound; all between the two sheets.
    const double* Pd = term->positions.data();
    for (std::int64_t i = 0; i < term->contact_fv.rows(); ++i) {
        const std::int32_t* row = term->contact_fv.indices.data() + 4 * i;
        EXPECT_LT(FaceVertexBarrier::squared_distance(Pd, row), dhat * dhat);
        EXPECT_NE(surf(row[0]), surf(row[1]));
    }
    for (std::int64_t i = 0; i < term->contact_ee.rows(); ++i) {
        const std::int32_t* row = term->contact_ee.indices.data() + 4 * i;
        EXPECT_LT(EdgeEdgeBarrier::squared_distance(Pd, row, term->contact_ee.records[static_cast<std::size_t>(i)].ee_case),
                  dhat * dhat);
    }
}

TEST(IpcActiveSets, OffsetsAndFrictionOfStencils) {
    // Two segments of different surfaces crossing 0.5 apart, offsets 0.1 and
    // 0.3: off 0.4, the mean friction; within one surface of offset 0.1: off 0.2.
    RowMatX3d A(2, 3), B(2, 3);
    A << -1, 0, 0, 1, 0.01, 0;
    B << 0.1, -1, 0.5, 0.12, 1, 0.51;
    auto term = make_term({node_surface(A, edges({{0, 1}}), FaceList(0, 3), 0, 0.1),
                           node_surface(B, edges({{0, 1}}), FaceList(0, 3), 6, 0.3)},
                          make_policy(2, {0.2, 0.6}), {}, small_config(0.15));
    term->update(dofs_of({&A, &B}));
    ASSERT_EQ(term->active.ee.size(), 1u);
    EXPECT_DOUBLE_EQ(term->active.ee[0].offset_sum, 0.4);
    EXPECT_DOUBLE_EQ(term->active.ee[0].friction_mu, 0.4);
    EXPECT_DOUBLE_EQ(term->active.ee[0].dhat, 0.15);
    const EdgeEdgeBarrierParams& p = term->contact_ee.records[0];
    EXPECT_DOUBLE_EQ(p.offset_sq, 0.16);
    EXPECT_DOUBLE_EQ(p.activation, (0.8 + 0.15) * 0.15);

    // One surface, two disjoint segments.
    RowMatX3d C(4, 3);
    C << -1, 0, 0, 1, 0.01, 0, 0.1, -1, 0.25, 0.12, 1, 0.26;
    auto one = make_term({node_surface(C, edges({{0, 1}, {2, 3}}), FaceList(0, 3), 0, 0.1)}, make_policy(1, {0.3}),
                         {}, small_config(0.15));
    one->update(dofs_of({&C}));
    ASSERT_EQ(one->active.ee.size(), 1u);
    EXPECT_DOUBLE_EQ(one->active.ee[0].offset_sum, 0.2);
    EXPECT_DOUBLE_EQ(one->active.ee[0].friction_mu, 0.3);
}

// Surfaces 0 and 1 have offset 0, surface 2 a large one: the query reaches
// past the 0-1 bound, and the current-distance test drops a pair exactly at it.
TEST(IpcActiveSets, PairExactlyAtItsBoundIsDropped) {
    const double dhat = 0.25;
    RowMatX3d A(2, 3), B(2, 3), far(2, 3);
    A << -1, 0, 0, 1, 0, 0;
    far << 50, 0, 0, 51, 0, 0;
    auto run = [&](double z) {
        B << 0, -1, z, 0, 1, z;
        auto term = make_term({node_surface(A, edges({{0, 1}}), FaceList(0, 3), 0),
                               node_surface(B, edges({{0, 1}}), FaceList(0, 3), 6),
                               node_surface(far, edges({{0, 1}}), FaceList(0, 3), 12, 0.5)},
                              make_policy(3), {}, small_config(dhat));
        term->update(dofs_of({&A, &B, &far}));
        return term->active.ee.size() + term->active.ev.size() + term->active.vv.size();
    };
    EXPECT_EQ(run(0.25), 0u);
    EXPECT_EQ(run(0.2499), 1u);
}

// One component with primitives already close at rest: they are kept apart
// at their rest distance instead of dhat; another component is not.
TEST(IpcActiveSets, RestStateRulesOfOneComponent) {
    // Two triangles 0.05 apart; an edge (2, 3) joins them into one component.
    RowMatX3d V(6, 3);
    V << 0, 0, 0, 1, 0, 0, 0, 1, 0, 0.1, 0.1, 0.05, 0.6, 0.1, 0.05, 0.1, 0.6, 0.05;
    const FaceList F = faces({{0, 1, 2}, {3, 4, 5}});
    EdgeList joined = edges({{0, 1}, {1, 2}, {2, 0}, {3, 4}, {4, 5}, {5, 3}, {2, 3}});
    EdgeList apart = joined.topRows(6);
    const double dhat = 0.1;
    for (bool one_component : {true, false}) {
        SCOPED_TRACE(one_component ? "one component" : "two components");
        auto term = make_term({node_surface(V, one_component ? joined : apart, F, 0)}, make_policy(1), {},
                              small_config(dhat));
        Eigen::VectorXd x = dofs_of({&V});
        term->update(x);
        if (one_component) {
            // At rest every stencil sits exactly at its bound: nothing active.
            EXPECT_EQ(term->active.fv.size() + term->active.ee.size() + term->active.ev.size() +
                          term->active.vv.size(),
                      0u);
            EXPECT_EQ(term->energy(x), 0.0);
        } else {
            EXPECT_GT(term->active.fv.size(), 0u);
            for (const PairStencil& s : term->active.fv) EXPECT_EQ(s.dhat, dhat);
        }
        // Squeezed to 0.03 apart: active, with the rest distance as dhat.
        for (int k = 3; k < 6; ++k) x[3 * k + 2] = 0.03;
        term->update(x);
        ASSERT_GT(term->active.fv.size(), 0u);
        for (const PairStencil& s : term->active.fv) {
            if (one_component) {
                EXPECT_NEAR(s.dhat, 0.05, 1e-15);
                EXPECT_EQ(s.offset_sum, 0.0);
            } else {
                EXPECT_EQ(s.dhat, dhat);
            }
        }
    }
}

TEST(IpcActiveSets, CoincidentRestVerticesOfOneComponentNeverGetAStencil) {
    // Two segments joined through a third that share a rest position at their
    // free ends (0 and 3 coincide at rest).
    RowMatX3d V(4, 3);
    V << 0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 0, 0;
    const EdgeList E = edges({{0, 1}, {1, 2}, {2, 3}});
    auto term = make_term({node_surface(V, E, FaceList(0, 3), 0)}, make_policy(1), {}, small_config(0.1));
    Eigen::VectorXd x = dofs_of({&V});
    x.segment<3>(9) << -0.01, 0.02, 0.03;  // now apart, well within dhat
    term->update(x);
    // The candidate (0, 1)-(2, 3) is closest at vertices 0 and 3.
    EXPECT_FALSE(term->candidates.ee.empty());
    EXPECT_TRUE(term->active.vv.empty());
    EXPECT_TRUE(term->active.ev.empty());
    EXPECT_TRUE(term->active.ee.empty());
}

// After a step bound the update classifies that bound's candidates and runs
// no query of its own, also far from the swept motion.
TEST(IpcActiveSets, StepBoundCandidatesStandIn) {
    TwoSheets s(4, 0.04);
    auto term = make_term(s.surfaces, make_policy(2), {}, small_config(0.05));
    const Eigen::VectorXd x = s.x();
    term->update(x);
    ASSERT_GT(term->candidates.fv.size(), 0u);
    // A step that moves sheet B far up: its swept boxes still overlap A's.
    Eigen::VectorXd dx = Eigen::VectorXd::Zero(x.size());
    for (Eigen::Index i = s.A.rows(); i < s.A.rows() + s.B.rows(); ++i) dx[3 * i + 2] = 2.0;
    term->max_step(x, dx, 1.0);
    EXPECT_TRUE(term->candidates_from_ccd);
    const auto ee = term->candidates.ee;
    const auto fv = term->candidates.fv;
    // Sheet B lifted far away and A moved too: the update keeps the step's candidates.
    Eigen::VectorXd y = x + dx;
    term->update(y);
    EXPECT_EQ(term->candidates.ee, ee);
    EXPECT_EQ(term->candidates.fv, fv);
    for (const PairStencil& st : term->active.fv)
        EXPECT_EQ(term->vertex_surface[static_cast<std::size_t>(st.j)],
                  term->vertex_surface[static_cast<std::size_t>(term->mesh.F(st.i, 0))]);
    // Back at x: the same candidates give the stencils of x.
    term->update(x);
    EXPECT_GT(term->active.fv.size(), 0u);
}

// The step bound's candidates cover only the motion it swept: the end of the
// solve and a line-search restore to the swept motion's start let go of them.
TEST(IpcActiveSets, StepBoundCandidatesEndWithTheSolveAndOnARestore) {
    TwoSheets s(4, 0.04);
    const Eigen::VectorXd x = s.x();
    const auto cross_surface_fv = [](const IpcContactTerm& t) {
        std::size_t n = 0;
        for (const PairStencil& st : t.active.fv)
            n += t.vertex_surface[static_cast<std::size_t>(st.j)] !=
                 t.vertex_surface[static_cast<std::size_t>(t.mesh.F(st.i, 0))];
        return n;
    };
    auto fresh = make_term(s.surfaces, make_policy(2), {}, small_config(0.05));
    fresh->update(x);
    ASSERT_GT(cross_surface_fv(*fresh), 0u);

    // Sheet B far above A, moving a little: the sweep finds no pair across the sheets.
    Eigen::VectorXd far = x, dx = Eigen::VectorXd::Zero(x.size());
    for (Eigen::Index i = s.A.rows(); i < s.A.rows() + s.B.rows(); ++i) {
        far[3 * i + 2] += 2.0;
        dx[3 * i] = 0.01;
    }
    const struct {
        const char* what;
        bool end_solve;
    } cases[] = {{"stale candidates while the solve lasts", false}, {"end_solve lets go of them", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto term = make_term(s.surfaces, make_policy(2), {}, small_config(0.05));
        term->update(far);
        term->max_step(far, dx, 1.0);
        ASSERT_TRUE(term->candidates_from_ccd);
        if (c.end_solve) {
            term->end_solve(far + dx);
            EXPECT_FALSE(term->candidates_from_ccd);
        }
        // The next solve starts with the sheets close together.
        term->update(x);
        EXPECT_EQ(term->candidates_from_ccd, !c.end_solve);
        if (c.end_solve) {
            // The same pairs; a refit tree may list them in another order.
            EXPECT_EQ(as_pairs(term->candidates.fv), as_pairs(fresh->candidates.fv));
            EXPECT_EQ(as_pairs(term->candidates.ee), as_pairs(fresh->candidates.ee));
            EXPECT_EQ(cross_surface_fv(*term), cross_surface_fv(*fresh));
        } else {
            EXPECT_EQ(cross_surface_fv(*term), 0u);  // what stale candidates would miss
        }
    }

    // A trial state keeps the sweep's candidates; the restore to its start queries afresh.
    auto term = make_term(s.surfaces, make_policy(2), {}, small_config(0.05));
    term->update(x);
    Eigen::VectorXd up = Eigen::VectorXd::Zero(x.size());
    for (Eigen::Index i = s.A.rows(); i < s.A.rows() + s.B.rows(); ++i) up[3 * i + 2] = 2.0;
    term->max_step(x, up, 1.0);
    const auto swept_fv = term->candidates.fv;
    term->update(x + 0.5 * up);
    EXPECT_TRUE(term->candidates_from_ccd);
    EXPECT_EQ(term->candidates.fv, swept_fv);
    term->update(x);
    EXPECT_FALSE(term->candidates_from_ccd);
    EXPECT_EQ(as_pairs(term->candidates.fv), as_pairs(fresh->candidates.fv));
    EXPECT_EQ(as_pairs(term->candidates.ee), as_pairs(fresh->candidates.ee));
    EXPECT_EQ(term->active.fv.size(), fresh->active.fv.size());
}

TEST(IpcActiveSets, LiftEvaluatorsRebuildTheLift) {
    RowMatX3d A(2, 3), B(2, 3);
    A << -1, 0, 0, 1, 0, 0;
    B << 0, -1, 5, 0, 1, 5;
    std::vector<ContactSurface> surfaces{node_surface(A, edges({{0, 1}}), FaceList(0, 3), 0),
                                         node_surface(B, edges({{0, 1}}), FaceList(0, 3), 6)};
    int calls = 0;
    // B's points are lowered by a constant once the evaluator runs.
    surfaces[1].lift.refresh = [&calls](Lift& l) {
        ++calls;
        if (!l.vertex_const.empty()) return false;
        l.vertex_const.assign(2, Eigen::Vector3d(0, 0, -4.95));
        return true;
    };
    auto term = make_term(surfaces, make_policy(2), {}, small_config(0.1));
    term->update(dofs_of({&A, &B}));
    EXPECT_EQ(calls, 1);
    EXPECT_NEAR(term->positions[8], 0.05, 1e-12);
    EXPECT_EQ(term->active.ee.size(), 1u);
    term->update(dofs_of({&A, &B}));
    EXPECT_EQ(calls, 2);
}

TEST(IpcActiveSets, CurveNeighboursAreNoCandidates) {
    // A zig-zag rod with short segments, folded so that segments two apart
    // are close in space; offset 0.1 bars pairs within 0.4 of arc length.
    RowMatX3d V(5, 3);
    V << 0, 0, 0, 0.1, 0, 0, 0.1, 0.02, 0, 0, 0.02, 0, 0, 0.04, 0;
    const EdgeList E = edges({{0, 1}, {1, 2}, {2, 3}, {3, 4}});
    auto term = make_term({node_surface(V, E, FaceList(0, 3), 0, 0.1)}, make_policy(1), {}, small_config(0.05));
    term->update(dofs_of({&V}));
    EXPECT_TRUE(term->candidates.ee.empty());
    auto no_offset = make_term({node_surface(V, E, FaceList(0, 3), 0, 0.0)}, make_policy(1), {}, small_config(0.05));
    no_offset->update(dofs_of({&V}));
    EXPECT_FALSE(no_offset->candidates.ee.empty());
}

}  // namespace
}  // namespace quoril::contact::test
