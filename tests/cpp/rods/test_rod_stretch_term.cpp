/*
 * Checks the stretch energy of rod edges against finite differences, hand-computed values, rigid
 * motions and block placement. Each test builds a host from polylines, constructs the term with a
 * degree-of-freedom offset and a projection flag, and evaluates it at a separate state vector x,
 * so the host keeps its rest data. The last test calls the term directly instead of through the
 * dense helpers, to see where its entries land.
 */
#include <gtest/gtest.h>

#include <random>

#include <Eigen/Eigenvalues>

#include "core/block12_spmat_assembler.hpp"
#include "rods/rod_stretch_term.hpp"
#include "rods/rod_test_support.hpp"

namespace quoril::rods {
namespace {

using test::host_of;

// Transposing puts each vertex in a column, so the column-major reshape yields x0 y0 z0 x1 y1 z1;
// without it all x coordinates would come first.
Eigen::VectorXd positions_of(const Eigen::MatrixXd& X) {
    return Eigen::MatrixXd(X).transpose().reshaped();
}

TEST(RodStretchTerm, DerivativesMatchFiniteDifferences) {
    const RodHost h = host_of({test::curved_polyline(5), test::straight_polyline(3, 0.4)});
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-0.03, 0.03);
    for (double scale : {0.8, 1.0, 1.25}) {  // compressed, near rest, stretched
        Eigen::VectorXd x = scale * test::host_state(h, Eigen::VectorXd(0));
        // Noise of up to 0.03 per coordinate turns the edges off their starting directions, so
        // mixed Hessian entries are tested too.
        for (Eigen::Index i = 0; i < x.size(); ++i) x[i] += u(rng);
        RodStretchTerm exact(h, 0, false);
        const Eigen::VectorXd g = test::term_gradient(exact, x);
        EXPECT_LT((g - test::fd_gradient(exact, x)).lpNorm<Eigen::Infinity>(), 1e-5 * (1 + g.norm()));
        const Eigen::MatrixXd H = test::dense_hessian(exact, x);
        EXPECT_LT((H - test::fd_hessian(exact, x)).lpNorm<Eigen::Infinity>(), 1e-4 * (1 + H.norm()));
        // Projection only clamps the normal stiffness; the energy is the same.
        RodStretchTerm projected(h, 0, true);
        EXPECT_EQ(projected.energy(x), exact.energy(x));
        EXPECT_GE(Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(test::dense_hessian(projected, x)).eigenvalues().minCoeff(),
                  -1e-9);
    }
}

TEST(RodStretchTerm, SingleEdgeValuesAndEigenvalues) {
    const RodHost h = host_of({test::straight_polyline(2, 1.0)});
    const double k = h.stretch_elements[0].stiffness;
    struct Case {
        double length;
        double energy;
    };
    // The rest length is 1, so a length of 1.1 costs k/2 * 0.1^2 and 0.8 costs k/2 * 0.2^2.
    for (const Case c : {Case{1.1, 0.5 * k * 0.01}, Case{1.0, 0.0}, Case{0.8, 0.5 * k * 0.04}}) {
        Eigen::VectorXd x(6);
        x << 0, 0, 0, 0, c.length, 0;  // along y
        for (bool project : {false, true}) {
            RodStretchTerm term(h, 0, project);
            EXPECT_NEAR(term.energy(x), c.energy, 1e-12);
            const Eigen::VectorXd g = test::term_gradient(term, x);
            EXPECT_NEAR(g[4], k * (c.length - 1.0), 1e-10);
            EXPECT_NEAR(g[1], -k * (c.length - 1.0), 1e-10);
            const Eigen::Matrix3d B = test::dense_hessian(term, x).block<3, 3>(0, 0);
            // Stiffness across the edge is the tension over the current length: at 0.8 it is -0.25
            // k, which projection clamps to 0, and at 1.1 it is about 0.091 k, which projection
            // keeps.
            const double m = k * (c.length - 1.0) / c.length;
            const double normal = project ? std::max(m, 0.0) : m;
            EXPECT_NEAR(B(1, 1), k, 1e-9);  // k / L along t
            EXPECT_NEAR(B(0, 0), normal, 1e-9);
            EXPECT_NEAR(B(2, 2), normal, 1e-9);
        }
    }
    Eigen::VectorXd x(6);
    x << 0, 0, 0, 1.1, 0, 0;
    // An absolute value pins k itself, as 1.5708 / 0.005 is about 314.16; the cases above scale
    // with k and would miss a wrong stiffness.
    EXPECT_NEAR(RodStretchTerm(h, 0, true).energy(x), 1.5708, 1e-4);
}

TEST(RodStretchTerm, RigidMotionsCostNothing) {
    const RodHost h = host_of({test::curved_polyline(6)});
    const Eigen::Matrix3d R = Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
    // Vertices are rows, so rotating them means multiplying by the transposed matrix on the right.
    Eigen::MatrixXd moved = (h.positions * R.transpose()).rowwise() + Eigen::RowVector3d(3, -1, 2);
    const Eigen::VectorXd x = positions_of(moved);
    RodStretchTerm term(h, 0, true);
    EXPECT_NEAR(term.energy(x), 0.0, 1e-20);
    EXPECT_LT(test::term_gradient(term, x).lpNorm<Eigen::Infinity>(), 1e-9);
}

TEST(RodStretchTerm, OffsetNnzAndMissingAccumulator) {
    const RodHost h = host_of({test::straight_polyline(2, 1.0), test::straight_polyline(5, 1.0)});
    RodStretchTerm term(h, 6, true);
    // One edge plus four edges, with four 3x3 blocks per edge.
    EXPECT_EQ(term.hessian_nnz_estimate(), 20);
    EXPECT_EQ(term.name(), "rod_stretch");
    EXPECT_EQ(term.capability_flag(), 1);
    // At offset 6 (two nodes ahead) the blocks land two nodes further and the
    // gradient leaves the leading entries alone.
    Eigen::VectorXd x = Eigen::VectorXd::Constant(6 + 21, 5.0);
    x.tail(21) = 1.1 * test::host_state(h, Eigen::VectorXd(0));
    Eigen::VectorXd g = Eigen::VectorXd::Constant(x.size(), 2.0);
    term.gradient(x, g);
    EXPECT_TRUE(g.head(6).isApproxToConstant(2.0));
    test::RecordingAssembler a;
    term.hessian(x, a);
    EXPECT_EQ(a.acc3.count, 20);
    EXPECT_EQ(a.acc3.blocks[0].row, 2);
    EXPECT_EQ(a.acc3.blocks[1].col, 3);
    Block12SpMatAssembler a12;
    EXPECT_EQ(test::message_of([&] { term.hessian(x, a12); }),
              "EnergyTerm 'rod_stretch' wants a BlockSize=3 accumulator but the active Assembler doesn't expose one");
}

}  // namespace
}  // namespace quoril::rods
