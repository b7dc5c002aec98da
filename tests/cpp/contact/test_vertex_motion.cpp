/*
 * Checks two measures per vertex: the length of its displacement, and the residual, the distance
 * between its end position and where its surface's rigid fit, R (x0 - c0) + c1, would put it. The
 * first two tests supply the fits by hand and call the measuring function directly. The last lets
 * the fits be computed from the motion, then compares rotations, residuals and runs in arenas of
 * different size.
 */
#include <cmath>
#include <random>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "broadphase_test_support.hpp"
#include "contact/rigid_motion_pruning.hpp"
#include "contact/vertex_motion.hpp"

namespace quoril::contact {
namespace {

// R is left unset, so the test relies on a default fit having the identity rotation. Each
// displacement is sqrt(0.09 + 0.16 + 1.44) = 1.3.
TEST(VertexMotion, TranslationHasNoRigidResidual) {
    Eigen::MatrixXd X0 = Eigen::MatrixXd::Random(20, 3);
    const Eigen::Vector3d t(0.3, -0.4, 1.2);
    const Eigen::MatrixXd X1 = X0.rowwise() + t.transpose();
    const std::vector<std::int32_t> surf(20, 0);
    SurfaceRigidFit fit;
    fit.c0 = X0.colwise().mean().transpose();
    fit.c1 = fit.c0 + t;
    std::vector<double> disp(20), resid(20, 0.0);
    measure_vertex_motion(X0, X1, surf, std::span(&fit, 1), true, disp, resid);
    for (int i = 0; i < 20; ++i) {
        EXPECT_NEAR(disp[static_cast<std::size_t>(i)], t.norm(), 1e-14);
        EXPECT_NEAR(resid[static_cast<std::size_t>(i)], 0.0, 1e-14);
    }
}

TEST(VertexMotion, QuarterTurnAboutTheCentre) {
    // Points on a ring in the xy plane turned by 90 degrees about the z axis
    // through their centre; surface 1 stays still and keeps the identity fit.
    const int n = 12;
    Eigen::MatrixXd X0(n + 2, 3), X1(n + 2, 3);
    const Eigen::Vector3d c(1, 2, 3);
    const Eigen::Matrix3d R = Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    std::vector<std::int32_t> surf(n + 2, 0);
    for (int i = 0; i < n; ++i) {
        const double r = 0.5 + 0.1 * i;
        // The angle is i radians and the radius grows from 0.5 to 1.6, so displacements differ
        // between points while the residual should vanish for all of them.
        const Eigen::Vector3d p = c + r * Eigen::Vector3d(std::cos(i), std::sin(i), 0.0);
        X0.row(i) = p.transpose();
        X1.row(i) = (R * (p - c) + c).transpose();
    }
    X0.row(n) << 5, 5, 5;
    X1.row(n) << 5, 5, 5;
    X0.row(n + 1) << 6, 5, 5;
    X1.row(n + 1) << 6, 5, 5;
    surf[n] = surf[n + 1] = 1;
    std::vector<SurfaceRigidFit> fits(2);
    fits[0].R = R;
    fits[0].c0 = fits[0].c1 = c;
    // Residuals start at -1, so a zero found later must have been written by the call.
    std::vector<double> disp(n + 2), resid(n + 2, -1.0);
    measure_vertex_motion(X0, X1, surf, fits, true, disp, resid);
    for (int i = 0; i < n; ++i) {
        EXPECT_NEAR(resid[static_cast<std::size_t>(i)], 0.0, 1e-14);
        // A quarter turn moves a point at radius r along a chord of 2 r sin(45 degrees) = sqrt(2)
        // r, about 0.707 for i = 0.
        EXPECT_NEAR(disp[static_cast<std::size_t>(i)], std::sqrt(2.0) * (0.5 + 0.1 * i), 1e-14);
    }
    EXPECT_EQ(resid[n], 0.0);
    EXPECT_EQ(disp[n], 0.0);

    // Without a fit the residuals keep what they held.
    std::fill(resid.begin(), resid.end(), 7.0);
    measure_vertex_motion(X0, X1, surf, fits, false, disp, resid);
    for (double r : resid) EXPECT_EQ(r, 7.0);
}

TEST(VertexMotion, FittedRigidMotionIsReproducedExactly) {
    std::mt19937 rng(4);
    const test::Scene s = test::tangle_scene(3, 3, 5);
    const CollisionMesh mesh = s.mesh();
    // Each sheet moves by its own rigid motion; the curve deforms.
    Eigen::MatrixXd X1 = s.V;
    std::vector<Eigen::Matrix3d> Rs;
    for (int g = 0; g < 3; ++g) {
        const Eigen::Matrix3d R = test::random_rotation(rng);
        const Eigen::Vector3d t(0.1 * g, -0.2, 0.05);
        Rs.push_back(R);
        for (Eigen::Index i = 0; i < s.V.rows(); ++i) {
            if (s.group[static_cast<std::size_t>(i)] == g) X1.row(i) = (R * s.V.row(i).transpose() + t).transpose();
        }
    }
    for (Eigen::Index i = 0; i < s.V.rows(); ++i) {
        // Shifts of 0, 0.01 and 0.02 along x alternate with the vertex number, which no single
        // rigid motion reproduces.
        if (s.group[static_cast<std::size_t>(i)] == 3) X1.row(i) += Eigen::RowVector3d(0.01 * (i % 3), 0.0, 0.0);
    }
    // One offset for each of the four groups, the three sheets and the curve.
    const std::vector<double> offsets(4, 0.0);
    const std::vector<std::int32_t> roots(s.group.size(), 0);
    const CcdMeshData data{&mesh, s.group, offsets, roots, 1e-3};
    RigidMotionBounds b1, b8;
    tbb::task_arena(1).execute([&] { measure_rigid_motion_bounds(data, {}, s.V, X1, b1); });
    tbb::task_arena(8).execute([&] { measure_rigid_motion_bounds(data, {}, s.V, X1, b8); });
    // Compared exactly: neither the fits nor the residuals may depend on how the work is split.
    EXPECT_EQ(b1.rigid_residual, b8.rigid_residual);
    EXPECT_EQ(b1.displacement, b8.displacement);
    for (int g = 0; g < 3; ++g) EXPECT_LT((b1.fits[static_cast<std::size_t>(g)].R - Rs[static_cast<std::size_t>(g)]).norm(), 1e-12);
    double max_rigid = 0.0, max_curve = 0.0;
    for (std::size_t i = 0; i < s.group.size(); ++i) {
        // A reference picks which maximum this vertex updates, that of the sheets (groups 0 to 2)
        // or that of the curve.
        double& worst = s.group[i] < 3 ? max_rigid : max_curve;
        worst = std::max(worst, b1.rigid_residual[i]);
    }
    EXPECT_LT(max_rigid, 1e-13);
    // The curve must keep a clear residual; without this, a residual of zero everywhere would
    // pass.
    EXPECT_GT(max_curve, 1e-3);
}

}  // namespace
}  // namespace quoril::contact
