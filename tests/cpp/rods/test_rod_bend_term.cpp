/*
 * Checks the bending energy of rods, its gradient and its Hessian against finite differences and
 * hand-computed states. The tests build a RodHost from polylines, create a term on it whose last
 * argument switches Hessian projection on or off, and evaluate that term on a flat state holding
 * x, y, z vertex by vertex. The exact Hessian must match the differences and may be indefinite,
 * while the projected one must have no negative eigenvalue beyond round-off.
 */
#include <gtest/gtest.h>

#include <random>

#include <Eigen/Eigenvalues>

#include "core/block12_spmat_assembler.hpp"
#include "rods/rod_bend_term.hpp"
#include "rods/rod_test_support.hpp"

namespace quoril::rods {
namespace {

using test::host_of;

double min_eigenvalue(const Eigen::MatrixXd& H) {
    // The solver reads just one triangle of its input, so averaging with the transpose lets both
    // halves count.
    return Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(0.5 * (H + H.transpose())).eigenvalues().minCoeff();
}

TEST(RodBendTerm, DerivativesMatchFiniteDifferences) {
    // Curved rest shapes, perturbed: kappa differs from its rest value.
    const RodHost h = host_of({test::curved_polyline(6), test::straight_polyline(4, 0.3)});
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(-0.02, 0.02);
    for (int trial = 0; trial < 3; ++trial) {
        Eigen::VectorXd x = test::host_state(h, Eigen::VectorXd(0));
        // The noise grows with the trial: up to 0.02, 0.04 and 0.06 per coordinate.
        for (Eigen::Index i = 0; i < x.size(); ++i) x[i] += u(rng) * (trial + 1);
        RodBendTerm exact(h, 0, false);
        const Eigen::VectorXd g = test::term_gradient(exact, x);
        EXPECT_LT((g - test::fd_gradient(exact, x)).lpNorm<Eigen::Infinity>(), 1e-6 * (1 + g.norm()));
        const Eigen::MatrixXd H = test::dense_hessian(exact, x);
        EXPECT_LT((H - test::fd_hessian(exact, x)).lpNorm<Eigen::Infinity>(), 1e-5 * (1 + H.norm()));
        RodBendTerm projected(h, 0, true);
        const Eigen::MatrixXd P = test::dense_hessian(projected, x);
        EXPECT_GE(min_eigenvalue(P), -1e-9 * P.norm());
    }
}

TEST(RodBendTerm, ExactHessianCanBeIndefiniteAndProjectionFixesEachElement) {
    // One element bent hard away from a straight rest state.
    const RodHost h = host_of({test::straight_polyline(3, 2.0)});
    Eigen::VectorXd x(9);
    // The edges are (1, 0, 0) and (0.5, 0.9, 0.1), a bend of about 61 degrees.
    x << 0, 0, 0, 1, 0, 0, 1.5, 0.9, 0.1;
    RodBendTerm exact(h, 0, false), projected(h, 0, true);
    EXPECT_LT(min_eigenvalue(test::dense_hessian(exact, x)), -1e-6);
    EXPECT_GE(min_eigenvalue(test::dense_hessian(projected, x)), -1e-10);
}

TEST(RodBendTerm, RightAngleAndStraightStates) {
    const RodHost h = host_of({test::straight_polyline(3, 2.0)});
    const RodBendElement& el = h.bend_elements[0];
    RodBendTerm term(h, 0, false);
    Eigen::VectorXd straight(9);
    straight << 0, 0, 0, 1, 0, 0, 2, 0, 0;
    EXPECT_EQ(term.energy(straight), 0.0);
    EXPECT_TRUE(test::term_gradient(term, straight).isZero());
    const Eigen::MatrixXd H0 = test::dense_hessian(term, straight);
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(H0);
    EXPECT_GE(eig.eigenvalues().minCoeff(), -1e-12);
    // Near the straight state the curvature is linear in the sideways offset of the middle vertex
    // from its neighbours. That offset has a y and a z part, hence two stiff directions; the other
    // seven cost nothing.
    EXPECT_EQ((eig.eigenvalues().array() > 1e-9).count(), 2);  // rank 2
    // At rest the curvature difference is zero, so the exact Hessian is already positive
    // semidefinite and projection must leave it unchanged.
    EXPECT_TRUE(H0.isApprox(test::dense_hessian(*make_rod_bend_term(h, 0, true), straight), 1e-9));

    Eigen::VectorXd corner(9);
    corner << 0, 0, 0, 1, 0, 0, 1, 1, 0;
    // e = (1,0,0) and f = (0,1,0) give a curvature binormal of (0,0,2). Its square is 4, and half
    // of 4 * stiffness / length is the factor 2.
    EXPECT_NEAR(term.energy(corner), 2.0 * el.stiffness / el.voronoi_length, 1e-15);
}

TEST(RodBendTerm, RigidMotions) {
    const RodHost curved = host_of({test::curved_polyline(5)});
    const RodHost straight = host_of({test::straight_polyline(5, 1.0)});
    const Eigen::Matrix3d R = Eigen::AngleAxisd(0.9, Eigen::Vector3d(0, 1, 1).normalized()).toRotationMatrix();
    for (const RodHost* h : {&curved, &straight}) {
        RodBendTerm term(*h, 0, true);
        const Eigen::MatrixXd shifted = h->positions.rowwise() + Eigen::RowVector3d(1, 2, 3);
        // Positions have one row per vertex and Eigen stores columns first, so the transpose is
        // what flattens to x, y, z per vertex.
        EXPECT_NEAR(term.energy(Eigen::MatrixXd(shifted.transpose()).reshaped()), 0.0, 1e-18);
        const Eigen::MatrixXd turned = h->positions * R.transpose();
        const double e = term.energy(Eigen::MatrixXd(turned.transpose()).reshaped());
        if (h == &straight) {
            EXPECT_NEAR(e, 0.0, 1e-18);
        } else {
            EXPECT_GT(e, 1e-6);  // the rest binormal is fixed in world axes
        }
    }
}

TEST(RodBendTerm, NnzAndMissingAccumulator) {
    const RodHost h = host_of({test::straight_polyline(2, 1.0), test::straight_polyline(3, 1.0),
                               test::straight_polyline(5, 1.0)});
    RodBendTerm term(h, 0, true);
    // The rods have 0, 1 and 3 interior vertices: 4 elements with 3 x 3 blocks each make 36.
    EXPECT_EQ(term.hessian_nnz_estimate(), 36);
    EXPECT_EQ(term.name(), "rod_bend");
    const RodHost two = host_of({test::straight_polyline(2, 1.0)});
    RodBendTerm none(two, 0, true);
    const Eigen::VectorXd x = test::host_state(two, Eigen::VectorXd(0));
    EXPECT_EQ(none.energy(x), 0.0);
    EXPECT_EQ(none.hessian_nnz_estimate(), 0);
    Block12SpMatAssembler a12;
    EXPECT_EQ(test::message_of([&] { term.hessian(test::host_state(h, Eigen::VectorXd(0)), a12); }),
              "EnergyTerm 'rod_bend' wants a BlockSize=3 accumulator but the active Assembler doesn't expose one");
}

}  // namespace
}  // namespace quoril::rods
