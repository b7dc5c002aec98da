/*
 * Tests the step that drops candidate pairs which cannot come within their separation while
 * vertices move in straight lines from start to end positions. Pairs inside one surface are judged
 * by what is left of the motion after a best-fit rigid motion is taken out, and pairs of two
 * surfaces by whole displacements. Small hand-built scenes pin down the thresholds, and the last
 * test samples the motion of a larger scene to look for pairs dropped wrongly. The pruning call
 * edits the candidate lists in place, so tests refill or copy them between uses.
 */
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "broadphase_test_support.hpp"
#include "contact/flat_broadphase.hpp"
#include "contact/rigid_motion_pruning.hpp"
#include "contact_test_util.hpp"
#include "geometry/mesh_topology.hpp"

namespace quoril::contact {
namespace {

// H is built as P (R P)^T, source points times moved points transposed, and the fit must return
// the R that maps the first cloud to the second. Swapping the factors would yield the inverse
// rotation.
TEST(RigidMotionPruning, BestFitRotationIsProper) {
    std::mt19937 rng(2);
    for (int k = 0; k < 50; ++k) {
        const Eigen::Matrix3d R = test::random_rotation(rng);
        const Eigen::MatrixXd P = Eigen::MatrixXd::Random(3, 10);
        const Eigen::Matrix3d H = P * (R * P).transpose();
        EXPECT_LT((best_fit_rotation(H) - R).norm(), 1e-12);
        // A mirrored cloud: still a rotation.
        const Eigen::Matrix3d M = Eigen::Vector3d(1, 1, -1).asDiagonal();
        // M has determinant -1, so no rotation maps the cloud exactly. The fit must still return
        // an orthogonal matrix with determinant +1 and not the reflection.
        const Eigen::Matrix3d Q = best_fit_rotation(P * (M * P).transpose());
        EXPECT_NEAR(Q.determinant(), 1.0, 1e-12);
        EXPECT_TRUE((Q.transpose() * Q).isIdentity(1e-12));
    }
}

// Two surfaces: surface 0 two parallel free edges 1 apart (one curve each,
// separate pieces), surface 1 a triangle far off.
struct Fixture {
    Eigen::MatrixXd V;
    EdgeList E;
    CollisionMesh mesh;
    std::vector<std::int32_t> surf{0, 0, 0, 0, 1, 1, 1};
    // Indexed by surface. A pair inside surface 0 has separation 0.1 + 0.1 = 0.2, and a pair
    // across the two surfaces 0.1 + 0.05 = 0.15.
    std::vector<double> offsets{0.1, 0.05};
    std::vector<std::int32_t> roots;

    Fixture() {
        V.resize(7, 3);
        V << 0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0, 10, 0, 0, 11, 0, 0, 10, 1, 0;
        E = test::edges({{0, 1}, {2, 3}, {4, 5}, {5, 6}, {6, 4}});
        // V and E must be filled before this point, since both the mesh and the components are
        // built from them.
        mesh = CollisionMesh(V, E, test::faces({{4, 5, 6}}), Eigen::VectorXd());
        roots = vertex_components(7, E);
    }
    // The result holds a pointer to this fixture's mesh, so it must not be used after the fixture
    // is gone.
    CcdMeshData data() const { return {&mesh, surf, offsets, roots, 0.01}; }
};

// Turns count rows, starting at first, by R about the centre c and then shifts them by t; the
// other rows stay as they are. Rows are transposed because R acts on column vectors.
Eigen::MatrixXd rotate_rows(const Eigen::MatrixXd& X, int first, int count, const Eigen::Matrix3d& R,
                            const Eigen::Vector3d& c, const Eigen::Vector3d& t) {
    Eigen::MatrixXd Y = X;
    for (int i = first; i < first + count; ++i) Y.row(i) = (R * (X.row(i).transpose() - c) + c + t).transpose();
    return Y;
}

TEST(RigidMotionPruning, RigidSelfPairIsRemovedWhenFartherThanItsSeparation) {
    const Fixture fx;
    const Eigen::Matrix3d R = Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    const Eigen::MatrixXd X1 = rotate_rows(fx.V, 0, 4, R, Eigen::Vector3d(0.5, 0.5, 0), Eigen::Vector3d(2, 0, 0));
    std::vector<CandidatePair> ee{{0, 1}}, fv;
    RigidMotionBounds b;
    prune_by_rigid_motion(fx.data(), {}, fx.V, X1, ee, fv, b);
    EXPECT_TRUE(ee.empty());  // gap 1 > xi 0.2; residuals 0
    EXPECT_NEAR(b.rigid_residual[0], 0.0, 1e-14);
    // The shift of 2 moves the surface farther than the gap of 1, so whole displacements could not
    // rule the pair out. Taking out the rigid part is what allows its removal.
    EXPECT_GT(b.displacement[0], 1.0);

    // A self pair whose surface deforms is kept when the residuals close the gap.
    Eigen::MatrixXd X2 = X1;
    // Vertex 2 alone drops by 1, as much as the gap, which no rigid motion of the whole surface
    // can explain.
    X2.row(2) += Eigen::RowVector3d(0, -1.0, 0);
    ee = {{0, 1}};
    prune_by_rigid_motion(fx.data(), {}, fx.V, X2, ee, fv, b);
    EXPECT_EQ(ee.size(), 1u);
}

TEST(RigidMotionPruning, PairOfTwoSurfacesUsesWholeDisplacements) {
    const Fixture fx;
    // The triangle of surface 1 slides towards edge 0 (gap 9): kept only when
    // the summed displacements reach the gap less the separation 0.15.
    for (double shift : {8.0, 8.9}) {
        Eigen::MatrixXd X1 = fx.V;
        // Surface 0 stands still, so the summed displacement is just the shift. The limit is 9 -
        // 0.15 = 8.85: a shift of 8.0 drops both pairs, while 8.9 must leave at least one.
        for (int i = 4; i < 7; ++i) X1(i, 0) -= shift;
        std::vector<CandidatePair> ee, fv{{0, 0}, {0, 1}};
        RigidMotionBounds b;
        prune_by_rigid_motion(fx.data(), {}, fx.V, X1, ee, fv, b);
        EXPECT_EQ(fv.empty(), shift < 9.0 - 0.15) << shift;
    }
    // Order of the survivors is kept.
    Eigen::MatrixXd X1 = fx.V;
    // Vertex 0 is 10 from the triangle and moves 9.9, above 10 - 0.15 = 9.85; vertex 1 is 9 away
    // and moves 9, above 8.85. Vertices 2 and 3 do not move, so their pairs go although they share
    // the surface.
    X1.row(0) += Eigen::RowVector3d(9.9, 0, 0);
    X1.row(1) += Eigen::RowVector3d(9, 0, 0);
    std::vector<CandidatePair> ee, fv{{0, 3}, {0, 1}, {0, 2}, {0, 0}};
    RigidMotionBounds b;
    prune_by_rigid_motion(fx.data(), {}, fx.V, X1, ee, fv, b);
    EXPECT_EQ(fv, (std::vector<CandidatePair>{{0, 1}, {0, 0}}));
}

TEST(RigidMotionPruning, NoFitWhenNoSurfaceCollidesWithItself) {
    const Fixture fx;
    Eigen::MatrixXd X1 = fx.V;
    X1.row(0) += Eigen::RowVector3d(0, 0.5, 0);
    RigidMotionBounds b;
    // The listed pairs of surfaces are excluded from contact. With both self pairs excluded no
    // rigid fit is needed, and the residuals stay exactly zero although vertex 0 moves.
    measure_rigid_motion_bounds(fx.data(), {{0, 0}, {1, 1}}, fx.V, X1, b);
    for (double r : b.rigid_residual) EXPECT_EQ(r, 0.0);
    EXPECT_TRUE(b.fits[0].R.isIdentity(0.0));
    // Self contact of surface 1 only: surface 0 keeps the identity fit.
    measure_rigid_motion_bounds(fx.data(), {{0, 0}}, fx.V, X1, b);
    EXPECT_TRUE(b.fits[0].R.isIdentity(0.0));
    EXPECT_EQ(b.fits[0].c0, Eigen::Vector3d::Zero());
    // Against the identity fit the residual is the plain displacement, here the 0.5 that vertex 0
    // moved.
    EXPECT_NEAR(b.rigid_residual[0], 0.5, 1e-15);
}

TEST(RigidMotionPruning, LargeRotationKeepsPairsThatPassWithinTheirSeparation) {
    // Surface 0 turns by 170 degrees in one step. Interpolating that rotation
    // along straight lines brings the two edges, 1 apart, to about
    // cos(85 deg) of that at mid-step: well within the separation 0.2, though
    // every residual is 0. The pair must be tested.
    const Fixture fx;
    const Eigen::Vector3d c(0.5, 0.5, 0.0);
    const Eigen::Matrix3d R = Eigen::AngleAxisd(170.0 * M_PI / 180.0, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    const Eigen::MatrixXd X1 = rotate_rows(fx.V, 0, 4, R, c, Eigen::Vector3d::Zero());
    double closest = 1e9;
    for (int k = 0; k <= 1000; ++k) {
        const double s = k / 1000.0;
        const Eigen::MatrixXd Y = (1 - s) * fx.V + s * X1;
        // The helper returns a squared distance, hence the square root below. Sample k = 500 lands
        // exactly on mid-step, where the edges are closest.
        closest = std::min(closest, test::segment_distance2(Y.row(0).transpose(), Y.row(1).transpose(),
                                                            Y.row(2).transpose(), Y.row(3).transpose()));
    }
    // Confirms that the scene really brings the edges within 0.2; otherwise keeping the pair would
    // prove nothing.
    ASSERT_LT(std::sqrt(closest), 0.2);
    std::vector<CandidatePair> ee{{0, 1}}, fv;
    RigidMotionBounds b;
    prune_by_rigid_motion(fx.data(), {}, fx.V, X1, ee, fv, b);
    EXPECT_EQ(ee.size(), 1u);
    // Halfway along straight lines, a turn by an angle shrinks lengths in its plane by the cosine
    // of half that angle: cos(85 deg) is about 0.087, so the gap of 1 shrinks to 0.087. For the
    // 0.1 radian turn below the factor is about 0.999.
    EXPECT_NEAR(b.rotation_factor[0], std::cos(85.0 * M_PI / 180.0), 1e-12);
    // A small turn of the same kind is still pruned.
    const Eigen::Matrix3d small = Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    ee = {{0, 1}};
    prune_by_rigid_motion(fx.data(), {}, fx.V, rotate_rows(fx.V, 0, 4, small, c, Eigen::Vector3d::Zero()), ee, fv, b);
    EXPECT_TRUE(ee.empty());
}

TEST(RigidMotionPruning, NeverRemovesAPairThatComesWithinItsSeparation) {
    // Sheets moving by rigid motions plus noise; every removed pair keeps
    // farther than xi apart all along the sampled motion.
    std::mt19937 rng(8);
    const test::Scene s = test::tangle_scene(61, 3, 5);
    const CollisionMesh mesh = s.mesh();
    const std::vector<double> offsets{0.01, 0.02, 0.0, 0.01};
    const std::vector<std::int32_t> roots = vertex_components(static_cast<std::int32_t>(s.V.rows()), s.E);
    const CcdMeshData data{&mesh, s.group, offsets, roots, 0.01};
    for (int trial = 0; trial < 4; ++trial) {
        Eigen::MatrixXd X1 = test::displaced(s.V, 0.01, 100 + static_cast<unsigned>(trial));
        for (int g = 0; g < 3; ++g) {
            const Eigen::Matrix3d R =
                Eigen::AngleAxisd(0.6 * trial, Eigen::Vector3d::Random().normalized()).toRotationMatrix();
            const Eigen::Vector3d t = 0.1 * Eigen::Vector3d::Random();
            for (Eigen::Index i = 0; i < s.V.rows(); ++i) {
                if (s.group[static_cast<std::size_t>(i)] == g) X1.row(i) = (R * X1.row(i).transpose() + t).transpose();
            }
        }
        BroadphaseCandidates c;
        flat_query_once(mesh, {}, s.V, X1, [](std::int32_t, std::int32_t) { return false; }, 0.05, c);
        // Pruning works on copies, because c must keep the full lists to tell which pairs were
        // removed.
        std::vector<CandidatePair> ee = c.ee, fv = c.fv;
        RigidMotionBounds b;
        prune_by_rigid_motion(data, {}, s.V, X1, ee, fv, b);
        // At least one pair must go in each trial, or the loops below would have nothing to check.
        EXPECT_LT(ee.size() + fv.size(), c.ee.size() + c.fv.size());
        const std::set<test::Pair> kept_ee = test::as_set(ee), kept_fv = test::as_set(fv);
        // Smallest squared distance over 101 evenly spaced moments of the straight-line motion.
        // The indices are the two ends of one edge and then of the other, or the point followed by
        // the triangle's corners. Sampling can miss the true minimum but never goes below it, so
        // apart from rounding a failure is a real counterexample.
        auto sampled_min = [&](const std::array<std::int32_t, 4>& v, bool edge_edge) {
            double best = 1e300;
            for (int k = 0; k <= 100; ++k) {
                const double u = k / 100.0;
                std::array<Vec3, 4> y;
                for (std::size_t j = 0; j < 4; ++j) {
                    y[j] = ((1 - u) * s.V.row(v[j]) + u * X1.row(v[j])).transpose();
                }
                best = std::min(best, edge_edge ? test::segment_distance2(y[0], y[1], y[2], y[3])
                                                : test::point_triangle_distance2(y[0], y[1], y[2], y[3]));
            }
            return best;
        };
        for (const auto& [a, e] : c.ee) {
            if (kept_ee.count({a, e})) continue;
            const std::array<std::int32_t, 4> v{s.E(a, 0), s.E(a, 1), s.E(e, 0), s.E(e, 1)};
            const double xi = pair_minimum_separation(data, v, true);
            ASSERT_GT(sampled_min(v, true), xi * xi) << a << " " << e;
        }
        for (const auto& [f, p] : c.fv) {
            if (kept_fv.count({f, p})) continue;
            // Candidates list the face first, but the distance helper expects the point first, so
            // the order is switched here.
            const std::array<std::int32_t, 4> v{p, s.F(f, 0), s.F(f, 1), s.F(f, 2)};
            const double xi = pair_minimum_separation(data, v, false);
            ASSERT_GT(sampled_min(v, false), xi * xi) << f << " " << p;
        }
    }
}

}  // namespace
}  // namespace quoril::contact
