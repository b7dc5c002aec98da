// The contact term's step bound: no finely sampled trajectory up to the
// returned step brings two primitives (or a point and a plane) into contact.

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include <tbb/global_control.h>

#include "broadphase_test_support.hpp"
#include "contact/contact_observer.hpp"
#include "contact/contact_report.hpp"
#include "contact/ipc_contact_term.hpp"
#include "contact_test_util.hpp"
#include "ipc_term_test_support.hpp"

namespace quoril::contact::test {
namespace {

// Smallest distance, minus the pair's summed offsets, over every pair of
// primitives that shares no vertex (self pairs only when allowed), and over
// every moving point against every plane, at the positions of x.
double min_clearance(const IpcContactTerm& term, const Eigen::VectorXd& x, bool self) {
    Eigen::VectorXd p(3 * term.point_count);
    for (std::int32_t i = 0; i < term.point_count; ++i) p.segment<3>(3 * i) = term.lift->position(i, x);
    const CollisionMesh& m = term.mesh;
    auto P = [&](std::int32_t v) { return Eigen::Vector3d(p.segment<3>(3 * v)); };
    auto surf = [&](std::int32_t v) { return term.vertex_surface[static_cast<std::size_t>(v)]; };
    auto off = [&](std::int32_t v) { return term.surface_offsets[static_cast<std::size_t>(surf(v))]; };
    double best = std::numeric_limits<double>::infinity();
    for (std::int32_t f = 0; f < m.num_faces(); ++f)
        for (std::int32_t v = 0; v < m.num_vertices(); ++v) {
            if (v == m.F(f, 0) || v == m.F(f, 1) || v == m.F(f, 2)) continue;
            if (surf(v) == surf(m.F(f, 0)) && !self) continue;
            const double d2 = point_triangle_distance2(P(v), P(m.F(f, 0)), P(m.F(f, 1)), P(m.F(f, 2)));
            best = std::min(best, std::sqrt(d2) - off(v) - off(m.F(f, 0)));
        }
    // b starts after a, so each unordered pair is measured once. Edges with a common endpoint are
    // skipped, as their distance is zero in every pose.
    for (std::int32_t a = 0; a < m.num_edges(); ++a)
        for (std::int32_t b = a + 1; b < m.num_edges(); ++b) {
            if (m.E(a, 0) == m.E(b, 0) || m.E(a, 0) == m.E(b, 1) || m.E(a, 1) == m.E(b, 0) || m.E(a, 1) == m.E(b, 1))
                continue;
            if (surf(m.E(a, 0)) == surf(m.E(b, 0)) && !self) continue;
            const double d2 = exact_segment_distance2(P(m.E(a, 0)), P(m.E(a, 1)), P(m.E(b, 0)), P(m.E(b, 1)));
            best = std::min(best, std::sqrt(d2) - off(m.E(a, 0)) - off(m.E(b, 0)));
        }
    // Distances are unsigned and grow again once primitives have passed through each other, so a
    // sample taken after the crossing could look clear. An edge piercing a face reveals it; the -1
    // only marks that state and is no depth.
    for (std::int32_t e = 0; e < m.num_edges(); ++e)
        for (std::int32_t f = 0; f < m.num_faces(); ++f) {
            bool shared = false;
            for (int k = 0; k < 3; ++k) shared = shared || m.F(f, k) == m.E(e, 0) || m.F(f, k) == m.E(e, 1);
            if (shared || (surf(m.E(e, 0)) == surf(m.F(f, 0)) && !self)) continue;
            if (segment_crosses_triangle(P(m.E(e, 0)), P(m.E(e, 1)), P(m.F(f, 0)), P(m.F(f, 1)), P(m.F(f, 2))))
                return -1.0;
        }
    if (term.planes_usable())
        for (const std::int32_t v : term.moving_vertices)
            for (Eigen::Index j = 0; j < term.planes.origins.rows(); ++j) {
                const Eigen::Vector3d o = term.planes.origins.row(j).transpose();
                // Normals need not have unit length (the cube case uses (0, 0, 2)), so the dot
                // product is divided by the norm; without that, heights over that floor would come
                // out doubled.
                const Eigen::Vector3d n = term.planes.normals.row(j).transpose();
                // Signed: the planes face the scene, so crossing one is negative.
                best = std::min(best, (P(v) - o).dot(n) / n.norm() - off(v));
            }
    return best;
}

// One start x and one full step dx for a scene. The self flag steers only min_clearance; the
// term's policy is built from the surface count alone.
struct StepCase {
    std::string name;
    std::vector<ContactSurface> surfaces;
    Planes planes;
    Eigen::VectorXd x;
    Eigen::VectorXd dx;
    bool self = false;
};

Eigen::VectorXd random_vector(Eigen::Index n, double scale, std::mt19937& rng) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Eigen::VectorXd v(n);
    for (Eigen::Index i = 0; i < n; ++i) v[i] = scale * u(rng);
    return v;
}

std::vector<StepCase> cases() {
    std::vector<StepCase> out;
    // The cases share this one generator with its fixed seed, so adding, removing or reordering a
    // case that draws from it changes the random steps of those after it.
    std::mt19937 rng(42);
    FaceList TF;
    EdgeList TE;
    tet_boundary(unit_tet({0, 0, 0}), TF, TE);
    {
        // Two tets thrown through each other.
        StepCase c{"tets through each other", {}, {}, {}, {}};
        const RowMatX3d A = unit_tet({0, 0, 0}), B = unit_tet({0.3, 0.25, 1.2});
        c.surfaces = {node_surface(A, TE, TF, 0), node_surface(B, TE, TF, 12)};
        c.x = dofs_of({&A, &B});
        c.dx = random_vector(24, 0.1, rng);
        for (int i = 4; i < 8; ++i) c.dx[3 * i + 2] -= 2.5;
        out.push_back(c);
    }
    {
        // Crossing segments swapping sides, with offsets.
        StepCase c{"segments swapping sides", {}, {}, {}, {}};
        RowMatX3d A(2, 3), B(2, 3);
        A << -1, 0, 0, 1, 0.1, 0;
        B << 0.2, -1, 0.5, 0.1, 1, 0.6;
        // There are no faces here, so the piercing test cannot help and the crossing must be
        // caught by distance. The offsets sum to 0.07, which keeps the clearance negative over
        // about 0.14 of vertical travel, while one of the 50 samples of the full step moves an end
        // down by at most 0.026.
        c.surfaces = {node_surface(A, edges({{0, 1}}), FaceList(0, 3), 0, 0.02),
                      node_surface(B, edges({{0, 1}}), FaceList(0, 3), 6, 0.05)};
        c.x = dofs_of({&A, &B});
        c.dx = Eigen::VectorXd::Zero(12);
        c.dx.segment<3>(6) << 0.1, 0, -1.3;
        c.dx.segment<3>(9) << -0.2, 0.1, -1.1;
        out.push_back(c);
    }
    {
        // A cube falling and spinning towards a floor and a tilted wall.
        StepCase c{"cube onto planes", {}, {}, {}, {}};
        RowMatX3d V;
        FaceList F;
        EdgeList E;
        box_boundary({0, 0, 0.3}, {1, 1, 1}, V, F, E);
        c.surfaces = {node_surface(V, E, F, 0, 0.01)};
        c.planes = make_planes({{Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(0, 0, 2)},
                                {Eigen::Vector3d(-0.2, 0, 0), Eigen::Vector3d(1, 0, 0.3)}});
        c.x = dofs_of({&V});
        c.dx = random_vector(c.x.size(), 0.3, rng);
        // With noise of up to 0.3 on a drop of 1.0, every point falls at least 0.7, more than the
        // 0.3 that the bottom starts above the floor.
        for (Eigen::Index i = 0; i < V.rows(); ++i) {
            c.dx[3 * i] -= 0.8;
            c.dx[3 * i + 2] -= 1.0;
        }
        out.push_back(c);
    }
    for (unsigned seed : {1u, 2u, 3u}) {
        // Two sheets pushed through each other with random wobble, self
        // contact on.
        StepCase c{"sheets, seed " + std::to_string(seed), {}, {}, {}, {}, true};
        RowMatX3d A, B;
        FaceList F;
        grid_sheet(5, 0.0, seed, A, F);
        grid_sheet(5, 0.35, seed + 100, B, F);
        // The second grid_sheet call writes F again and both surfaces use the result, so the two
        // sheets must keep the same grid size. Each has 36 points, so the second starts at entry
        // 108, and its points 36 to 71 drop by 0.36, just over the 0.35 between the sheets.
        c.surfaces = {node_surface(A, triangle_edges(F), F, 0), node_surface(B, triangle_edges(F), F, 108)};
        c.x = dofs_of({&A, &B});
        c.dx = random_vector(c.x.size(), 0.05, rng);
        for (int i = 36; i < 72; ++i) c.dx[3 * i + 2] -= 0.36;
        out.push_back(c);
    }
    return out;
}

TEST(IpcMaxStep, SampledTrajectoriesNeverTouch) {
    for (const StepCase& c : cases()) {
        for (bool prune : {false, true}) {
            SCOPED_TRACE(c.name + (prune ? ", pruned" : ""));
            Config cfg = small_config(0.01);
            cfg.prune_ccd_by_rigid_motion = prune;
            auto term = make_term(c.surfaces, make_policy(c.surfaces.size()), c.planes, cfg);
            term->update(c.x);
            const double start = min_clearance(*term, c.x, c.self);
            ASSERT_GT(start, 0.0);
            // The full step collides somewhere along the way.
            double full = start;
            for (int k = 1; k <= 50; ++k) full = std::min(full, min_clearance(*term, c.x + (k / 50.0) * c.dx, c.self));
            EXPECT_LT(full, 0.0);
            const double alpha = term->max_step(c.x, c.dx, 1.0);
            // A step of 0 would pass the sampling below trivially, and 1 would contradict the
            // collision just found, so both ends are ruled out.
            EXPECT_GT(alpha, 0.0);
            EXPECT_LT(alpha, 1.0);
            double lowest = start;
            // The last sample, k = 200, is the returned step itself, and the strict comparison
            // afterwards means that even touching there fails.
            for (int k = 1; k <= 200; ++k) {
                const double t = alpha * k / 200.0;
                lowest = std::min(lowest, min_clearance(*term, c.x + t * c.dx, c.self));
            }
            EXPECT_GT(lowest, 0.0);
        }
    }
}

struct StepRecorder : ContactObserver {
    std::vector<StepSizeReport> r;
    void on_step_size(const StepSizeReport& s) override { r.push_back(s); }
};

TEST(IpcMaxStep, NoCandidatesNoPlanes) {
    RowMatX3d A = unit_tet({0, 0, 0}), B = unit_tet({5, 0, 0});
    FaceList F;
    EdgeList E;
    tet_boundary(A, F, E);
    auto rec = std::make_shared<StepRecorder>();
    // Self contact is off for both tets, there are no planes and the tets stand 5 apart, so
    // nothing limits the step. No update comes first: max_step has to work without candidates from
    // one.
    auto term = make_term({node_surface(A, E, F, 0), node_surface(B, E, F, 12)}, make_policy(2, {}, {0, 0}, {}), {},
                          small_config(), 0.1, rec);
    const Eigen::VectorXd x = dofs_of({&A, &B});
    Eigen::VectorXd dx = Eigen::VectorXd::Zero(24);
    dx[0] = 0.1;
    // The third argument is an upper limit on the step: 0.6 comes back unchanged, while 3.0 is cut
    // to 1, the full dx.
    EXPECT_EQ(term->max_step(x, dx, 0.6), 0.6);
    EXPECT_EQ(term->max_step(x, dx, 3.0), 1.0);
    ASSERT_EQ(rec->r.size(), 2u);
    EXPECT_EQ(rec->r[0].alpha_pv, 1.0);
    EXPECT_EQ(rec->r[0].n_ccd_candidates, 0);
    EXPECT_EQ(rec->r[0].n_ccd_pruned, 0);
}

TEST(IpcMaxStep, PlaneBounds) {
    // A point moves from z0 to z1 over the plane z = 0. In the first row it would land after 1 / 2
    // = 0.5 of the step, and 80 % of that is 0.4. In the second the offset shortens the gap to 1.1
    // - 0.1 = 1.0 with the same travel of 2, so the answer is again 0.4.
    const struct {
        const char* what;
        double z0, z1, offset;
        double expected;
    } cases[] = {
        {"80 % of the gap", 1.0, -1.0, 0.0, 0.4},
        {"gap beyond the offset", 1.1, -0.9, 0.1, 0.4},
        {"moving away", 1.0, 3.0, 0.0, 1.0},
        {"on the plane, leaving it", 0.0, 1.0, 0.0, 1.0},
        {"on the plane, heading in", 0.0, -1.0, 0.0, 0.0},
        {"within its offset", 0.05, -1.0, 0.1, 1.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RowMatX3d V(2, 3);
        // The second point sits 5 higher and has no displacement, so the first alone decides the
        // bound.
        V << 0, 0, c.z0, 1, 0, c.z0 + 5;
        auto term = make_term({node_surface(V, edges({{0, 1}}), FaceList(0, 3), 0, c.offset)}, make_policy(1),
                              make_planes({{Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(0, 0, 1)}}), small_config(0.01));
        const Eigen::VectorXd x = dofs_of({&V});
        Eigen::VectorXd dx = Eigen::VectorXd::Zero(6);
        dx[2] = c.z1 - c.z0;
        EXPECT_NEAR(term->max_step(x, dx, 1.0), c.expected, 1e-12);
    }
}

TEST(IpcMaxStep, SameBoundForAnyThreadCount) {
    // Picked by position: index 3 is the first sheet case, so inserting a case before it in
    // cases() changes what is tested here.
    const StepCase c = cases()[3];
    auto run = [&](int threads) {
        // The limit holds only while gc lives, so the term is built and stepped inside this scope.
        tbb::global_control gc(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
        auto term = make_term(c.surfaces, make_policy(2), c.planes, small_config(0.01));
        return term->max_step(c.x, c.dx, 1.0);
    };
    // Compared without tolerance: the bound must not depend on how the work is split among
    // threads.
    EXPECT_EQ(run(1), run(8));
}

}  // namespace
}  // namespace quoril::contact::test
