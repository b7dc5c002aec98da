/*
 * Compares two ways of clamping negative eigenvalues in rod element Hessians: a full
 * eigen-decomposition and a reduced one that uses translation invariance. Moving all three
 * vertices together leaves the energy unchanged, so those three directions have zero stiffness and
 * can be left out. Each trial runs both routes on copies of one bend Hessian and one twist
 * Hessian.
 */
#include <gtest/gtest.h>

#include <random>

#include <Eigen/Eigenvalues>

#include "geometry/psd_projection.hpp"
#include "rods/rod_bend_term.hpp"
#include "rods/rod_twist_term.hpp"
#include "rods/translation_free_projection.hpp"

namespace quoril::rods {
namespace {

// Exact element Hessians at random bent and twisted states are indefinite;
// the reduced projection must agree with the full eigen-decomposition.
TEST(TranslationFreeProjection, AgreesWithTheFullDecomposition) {
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    int indefinite = 0;
    for (int trial = 0; trial < 50; ++trial) {
        const Eigen::Vector3d xa(u(rng), u(rng), u(rng));
        // Both edges keep a positive x component, at least 0.8 for the second, so they cannot fold
        // back on each other or shrink to zero length.
        const Eigen::Vector3d xb = xa + Eigen::Vector3d(1.0, 0.3 * u(rng), 0.3 * u(rng));
        const Eigen::Vector3d xc = xb + Eigen::Vector3d(1.0 + 0.2 * u(rng), 0.8 * u(rng), 0.8 * u(rng));
        RodBendElement bend;
        bend.rest_curvature_binormal = 0.5 * Eigen::Vector3d(u(rng), u(rng), u(rng));
        bend.stiffness = 2.0;
        bend.voronoi_length = 0.7;
        Mat9 H, full, reduced;
        rod_bend_hessian(xa, xb, xc, bend, false, H);
        full = H;
        project_psd_9x9(full);
        reduced = H;
        // The template argument is the number of scalar unknowns after the nine vertex
        // coordinates: 0 for bending, 2 for the edge twists.
        project_psd_translation_free<0>(reduced);
        EXPECT_LT((full - reduced).norm(), 1e-11 * (1 + H.norm())) << trial;

        RodTwistElement twist;
        // Stored tangents also point mostly along x, which keeps them well short of a half turn
        // from the current edges, where transport is undefined.
        twist.tangent_before = Eigen::Vector3d(1, 0.2 * u(rng), 0.2 * u(rng)).normalized();
        twist.tangent_after = Eigen::Vector3d(1, 0.2 * u(rng), 0.2 * u(rng)).normalized();
        twist.stiffness = 1.5;
        twist.voronoi_length = 0.9;
        Mat11 T, tfull, treduced;
        rod_twist_hessian(xa, xb, xc, u(rng), u(rng), twist, false, T);
        tfull = T;
        project_psd_11x11(tfull);
        treduced = T;
        project_psd_translation_free<2>(treduced);
        EXPECT_LT((tfull - treduced).norm(), 1e-11 * (1 + T.norm())) << trial;
        if (Eigen::SelfAdjointEigenSolver<Mat11>(T).eigenvalues().minCoeff() < -1e-6) ++indefinite;
    }
    EXPECT_GT(indefinite, 5);  // the projection had work to do
}

}  // namespace
}  // namespace quoril::rods
