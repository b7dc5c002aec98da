// What the contact term reports to its observer.

#include <gtest/gtest.h>

#include <cmath>

#include "contact/contact_observer.hpp"
#include "contact/contact_report.hpp"
#include "contact/ipc_contact_term.hpp"
#include "contact_test_util.hpp"
#include "ipc_term_test_support.hpp"

namespace quoril::contact::test {
namespace {

// Copies every report by value, so a test can read them after the term's call has returned. The
// want flag is the answer given to wants_stencils, and asked counts how often that question was
// put.
struct Recorder : ContactObserver {
    bool want = false;
    int asked = 0;
    std::vector<ContactReport> reports;
    std::vector<StepSizeReport> steps;
    bool wants_stencils() override {
        ++asked;
        return want;
    }
    void on_prepare(const ContactReport& r) override { reports.push_back(r); }
    void on_step_size(const StepSizeReport& r) override { steps.push_back(r); }
};

// Only on_prepare: reports come without stencils.
struct PrepareOnly : ContactObserver {
    std::vector<ContactReport> reports;
    void on_prepare(const ContactReport& r) override { reports.push_back(r); }
};

// Two crossing segments of offset 0.1 each, 0.25 apart, plus a triangle
// surface far away and a plane below.
struct Scene {
    RowMatX3d A, B, T;
    std::vector<ContactSurface> surfaces;
    Scene() {
        A.resize(2, 3);
        B.resize(2, 3);
        T.resize(3, 3);
        A << -1, 0, 0, 1, 0, 0;
        B << 0, -1, 0.25, 0, 1, 0.25;
        T << 10, 10, 10, 11, 10, 10, 10, 11, 10;
        // The number after the faces is where a surface's coordinates start in the vector from
        // x(). A has two points and fills entries 0 to 5, B fills 6 to 11, and T starts at 12, the
        // same order in which x() joins the three matrices.
        surfaces = {node_surface(A, edges({{0, 1}}), FaceList(0, 3), 0, 0.1),
                    node_surface(B, edges({{0, 1}}), FaceList(0, 3), 6, 0.1),
                    node_surface(T, edges({{0, 1}, {1, 2}, {2, 0}}), faces({{0, 1, 2}}), 12, 0.0)};
    }
    Eigen::VectorXd x() const { return dofs_of({&A, &B, &T}); }
};

TEST(IpcObserver, ReportCountsEnergyAndClearance) {
    const Scene s;
    auto rec = std::make_shared<Recorder>();
    auto term = make_term(s.surfaces, make_policy(3), make_planes({{Eigen::Vector3d(0, 0, -0.15), Eigen::Vector3d(0, 0, 1)}}),
                          small_config(0.1), 0.1, rec);
    const Eigen::VectorXd x = s.x();
    term->update(x);
    ASSERT_EQ(rec->reports.size(), 1u);
    // One update asks once whether stencils are wanted, even though the answer here is no.
    EXPECT_EQ(rec->asked, 1);
    const ContactReport& r = rec->reports[0];
    // The counts cover all surfaces together: 2 + 2 + 3 points, 1 + 1 + 3 edges and the single
    // triangle.
    EXPECT_EQ(r.n_surf_verts, 7);
    EXPECT_EQ(r.n_surf_edges, 5);
    EXPECT_EQ(r.n_surf_faces, 1);
    EXPECT_EQ(r.n_ee_broadphase, static_cast<std::int32_t>(term->candidates.ee.size()));
    EXPECT_EQ(r.n_pt_broadphase, static_cast<std::int32_t>(term->candidates.fv.size()));
    EXPECT_EQ(r.n_pv_broadphase, 7);  // seven moving points, one plane
    // The segments cross 0.25 apart, inside their reach of 0.1 + 0.1 offset plus 0.1 activation
    // distance. Both closest points lie in the middle of a segment, so the pair counts as
    // edge-edge and not as a vertex kind.
    EXPECT_EQ(r.n_ee_active, 1);
    EXPECT_EQ(r.n_vv_active + r.n_ev_active + r.n_fv_active, 0);
    // Points of A are 0.15 above the plane: within 0.1 + 0.1.
    EXPECT_EQ(r.n_pv_active, 2);
    // 0.25 - 0.2 for the segments, 0.15 - 0.1 for the plane points.
    EXPECT_NEAR(r.min_distance, 0.05, 1e-12);
    EXPECT_GT(r.barrier_energy, 0.0);
    // The reported energy has to be the term's whole energy at the same x. No begin_solve has run
    // before this comparison.
    EXPECT_DOUBLE_EQ(r.barrier_energy, term->energy(x));
    EXPECT_EQ(r.stencils.X.rows(), 0);
}

TEST(IpcObserver, StencilCopiesWhenAskedFor) {
    const Scene s;
    auto rec = std::make_shared<Recorder>();
    rec->want = true;
    auto term = make_term(s.surfaces, make_policy(3), {}, small_config(0.1), 0.1, rec);
    term->update(s.x());
    ASSERT_EQ(rec->reports.size(), 1u);
    const ContactStencils& st = rec->reports[0].stencils;
    EXPECT_EQ(st.X.rows(), 7);
    // Rows 0 and 1 hold the two points of A, so row 2 is the first point of B.
    EXPECT_EQ(st.X.row(2), Eigen::RowVector3d(0, -1, 0.25));
    EXPECT_EQ(st.E.rows(), 5);
    EXPECT_EQ(st.F.rows(), 1);
    EXPECT_EQ(st.cand_ee.rows(), static_cast<Eigen::Index>(term->candidates.ee.size()));
    ASSERT_EQ(st.active_ee.rows(), 1);
    EXPECT_EQ(st.active_ee(0, 0), term->active.ee[0].edge_a);
    EXPECT_EQ(st.active_ee(0, 1), term->active.ee[0].edge_b);
    // The term was built without planes, so this list stays empty although copies were requested.
    EXPECT_EQ(st.active_pv.size(), 0);
}

TEST(IpcObserver, NoActiveStencilAndOnlyOnPrepare) {
    Scene s;
    s.B.col(2).setConstant(5.0);
    // The surface in the list was made from the old B in the Scene constructor, while x() reads B
    // itself. Both have to describe the raised segment, which now lies 5 above A, far beyond the
    // reach of 0.3.
    s.surfaces[1] = node_surface(s.B, edges({{0, 1}}), FaceList(0, 3), 6, 0.1);
    auto obs = std::make_shared<PrepareOnly>();
    auto term = make_term(s.surfaces, make_policy(3), {}, small_config(0.1), 0.1, obs);
    term->update(s.x());
    ASSERT_EQ(obs->reports.size(), 1u);
    const ContactReport& r = obs->reports[0];
    // With no active stencil there is no clearance to take a minimum over, and the report then
    // holds infinity, not zero, which would read as touching.
    EXPECT_TRUE(std::isinf(r.min_distance));
    EXPECT_EQ(r.n_vv_active + r.n_ev_active + r.n_ee_active + r.n_fv_active + r.n_pv_active, 0);
    EXPECT_EQ(r.n_pv_broadphase, 0);
    EXPECT_EQ(r.barrier_energy, 0.0);
    EXPECT_EQ(r.stencils.X.rows(), 0);
    EXPECT_EQ(r.stencils.cand_ee.rows(), 0);
}

TEST(IpcObserver, BaseObserverIsHarmless) {
    const Scene s;
    auto term = make_term(s.surfaces, make_policy(3), {}, small_config(0.1), 0.1, std::make_shared<ContactObserver>());
    const Eigen::VectorXd x = s.x();
    term->update(x);
    // A zero step cannot bring anything closer, so the cap of 0.7 must come back unchanged, to the
    // last bit.
    EXPECT_EQ(term->max_step(x, Eigen::VectorXd::Zero(x.size()), 0.7), 0.7);
}

TEST(IpcObserver, StepSizeReportsAndTheirCandidates) {
    const Scene s;
    auto rec = std::make_shared<Recorder>();
    Config c = small_config(0.1);
    // With pruning off, every swept candidate reaches the continuous collision check, which is
    // what lets the counts below be compared for equality.
    c.prune_ccd_by_rigid_motion = false;
    auto term = make_term(s.surfaces, make_policy(3), make_planes({{Eigen::Vector3d(0, 0, -1.15), Eigen::Vector3d(0, 0, 1)}}),
                          c, 0.1, rec);
    const Eigen::VectorXd x = s.x();
    term->update(x);
    // A falls by 2: the plane stops it at 80 % of its gap beyond the offset.
    Eigen::VectorXd dx = Eigen::VectorXd::Zero(x.size());
    // Entries 2 and 5 are the z coordinates of A's two points.
    dx[2] = dx[5] = -2.0;
    const double alpha = term->max_step(x, dx, 1.0);
    ASSERT_EQ(rec->steps.size(), 1u);
    const StepSizeReport& r = rec->steps[0];
    EXPECT_EQ(r.alpha_min, alpha);
    // The gap is 1.15, less the offset of 0.1 leaves 1.05; 80 % of that over a fall of 2 gives
    // 0.42.
    EXPECT_NEAR(r.alpha_pv, 0.8 * 1.05 / 2.0, 1e-12);
    EXPECT_LE(alpha, r.alpha_pv);
    EXPECT_EQ(r.n_ccd_pruned, 0);
    EXPECT_EQ(r.n_ccd_candidates, static_cast<std::int32_t>(term->candidates.ee.size() + term->candidates.fv.size()));
    // The next update counts the swept query's candidates.
    term->update(x + 0.5 * alpha * dx);
    EXPECT_EQ(rec->reports.back().n_ee_broadphase, static_cast<std::int32_t>(term->candidates.ee.size()));
    // Half of the accepted step stays within the swept motion, so the candidates found for the
    // whole sweep still cover the new positions, and their total matches what the step report
    // counted.
    EXPECT_EQ(rec->reports.back().n_ee_broadphase + rec->reports.back().n_pt_broadphase, r.n_ccd_candidates);
}

}  // namespace
}  // namespace quoril::contact::test
