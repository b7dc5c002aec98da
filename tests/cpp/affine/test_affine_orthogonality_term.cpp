/*
 * Checks the penalty w ||A A^T - I||_F^2 on affine bodies, whose 12 DOFs are a translation
 * followed by a 3x3 matrix A. Energies are compared with closed forms, derivatives with finite
 * differences or known eigenvalues, and projected Hessians with an eigenvalue clamp built here.
 * Where a test fills an assembler itself, the order is analyze with a layout, begin with a block
 * count, the term's hessian call, and finalize before the sparse matrix is read. Several states
 * carry foreign DOFs ahead of the bodies, so that a wrong offset changes the results.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <tuple>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <tbb/global_control.h>

#include "affine/affine_orthogonality_term.hpp"
#include "affine/affine_term_test_support.hpp"
#include "core/block_spmat_assembler.hpp"
#include "test_support/finite_difference.hpp"

namespace quoril::affine {
namespace {

using test::assembled_hessian;
using test::padded_affine_layout;
using test::padded_state;
using test::random_host;
using test::term_gradient;

// w ||A A^T - I||_F^2 written independently of the term.
double reference_energy(const Eigen::Matrix3d& A, double w) {
    return w * (A * A.transpose() - Eigen::Matrix3d::Identity()).squaredNorm();
}

// One body at slot 0 of an unpadded block, weight w, and its 12 DOFs.
struct OneBody {
    AffineHost host;
    StateLayout layout;
    // Count, slot list and weight list all describe the same single body. The only layout block
    // starts at scalar 0, which is why the tests using this fixture pass offset 0 to the factory.
    OneBody(double w) {
        host.body_count = 1;
        host.body_slots.resize(1);
        host.body_slots[0] = 0;
        host.orthogonality_weights = {w};
        layout.add_block({"affine", 1, 12, BlockKind::Nodal, 1.0});
        layout.allocate_state();
    }
    // The translation is nonzero so that a leak of it into the energy or its derivatives would
    // show. A.data() runs down the columns, so A(r, c) lands at DOF 3 + 3c + r and the diagonal at
    // 3, 7 and 11.
    static Eigen::VectorXd state(const Eigen::Matrix3d& A) {
        Eigen::VectorXd x(12);
        x << 0.4, -0.2, 1.3, Eigen::Map<const Eigen::Matrix<double, 9, 1>>(A.data());
        return x;
    }
};

// Ascending order, so index 0 is the smallest. Averaging with the transpose matters because
// Eigen's self-adjoint solver reads only the lower triangle and would ignore an asymmetry in the
// upper one.
Eigen::VectorXd sorted_eigenvalues(const Eigen::MatrixXd& H) {
    Eigen::VectorXd ev = Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(0.5 * (H + H.transpose())).eigenvalues();
    std::sort(ev.data(), ev.data() + ev.size());
    return ev;
}

// Symmetrise, clamp negative eigenvalues to zero, rebuild.
Eigen::MatrixXd clamp_eigenvalues(const Eigen::MatrixXd& H) {
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(0.5 * (H + H.transpose()));
    // Only the spectrum changes while the eigenvectors stay, e.g. eigenvalues (-6, -2, 20) become
    // (0, 0, 20).
    const Eigen::VectorXd lambda = es.eigenvalues().cwiseMax(0.0);
    return es.eigenvectors() * lambda.asDiagonal() * es.eigenvectors().transpose();
}

TEST(AffineOrthogonalityTerm, NameFlagsAndFactory) {
    AffineHost host;
    const auto p = make_affine_orthogonality_term(host, true, 12);
    const auto q = make_affine_orthogonality_term(host, false, 12);
    EXPECT_EQ(p->name(), "affine_orthogonality");
    EXPECT_EQ(p->capability_flag(), 1);
    // The reference form of dynamic_cast throws std::bad_cast if the factory returns another type,
    // so the cast is itself a check.
    EXPECT_TRUE(dynamic_cast<AffineOrthogonalityTerm&>(*p).project());
    EXPECT_FALSE(dynamic_cast<AffineOrthogonalityTerm&>(*q).project());
    // A body with A = 0 would cost 3w, so a zero energy here shows that the empty host decides,
    // not the length of x.
    const Eigen::VectorXd x = Eigen::VectorXd::Zero(12);
    EXPECT_EQ(p->max_step(x, x, 0.25), 0.25);
    EXPECT_EQ(p->energy(x), 0.0);
    EXPECT_EQ(p->hessian_nnz_estimate(), 0);
    std::mt19937 rng(1);
    AffineHost three = random_host(3, rng);
    const auto t3 = make_affine_orthogonality_term(three, false, 0);
    EXPECT_EQ(dynamic_cast<AffineOrthogonalityTerm&>(*t3).body_count(), 3);
    // The estimate counts 12x12 blocks, one per body, not scalars: 3 here rather than 3 * 144 =
    // 432.
    EXPECT_EQ(t3->hessian_nnz_estimate(), 3);
}

TEST(AffineOrthogonalityTerm, EnergyGradientAndExactHessianMatchFiniteDifferences) {
    std::mt19937 rng(23);
    const std::int32_t n = 3;
    AffineHost host = random_host(n, rng);
    const StateLayout layout = padded_affine_layout(n);
    const auto term = make_affine_orthogonality_term(host, false, layout.block_offset("affine"));
    for (double spread : {0.1, 0.6}) {
        SCOPED_TRACE(spread);
        const Eigen::VectorXd x = padded_state(n, rng, spread);
        // Body b's matrix starts at 12 + 12b + 3: the foreign DOFs, the preceding bodies, then its
        // own translation. For b = 1 that is 27.
        double expected = 0.0;
        for (int b = 0; b < n; ++b)
            expected += reference_energy(Eigen::Map<const Eigen::Matrix3d>(x.data() + 12 + 12 * b + 3),
                                         host.orthogonality_weights[static_cast<std::size_t>(b)]);
        EXPECT_NEAR(term->energy(x), expected, 1e-12 * std::max(1.0, expected));
        auto f = [&](const Eigen::VectorXd& y) { return term->energy(y); };
        auto grad = [&](const Eigen::VectorXd& y) { return term_gradient(*term, y); };
        const Eigen::VectorXd g = grad(x);
        EXPECT_LT((quoril::test::fd_gradient(f, x, 1e-6) - g).cwiseAbs().maxCoeff(),
                  1e-6 * std::max(1.0, g.cwiseAbs().maxCoeff()));
        // A tolerance of 0.0 demands exact zeros: the term may not write even rounding noise to
        // DOFs that it does not own.
        EXPECT_TRUE(g.head(12).isZero(0.0));
        for (int b = 0; b < n; ++b) EXPECT_TRUE(g.segment<3>(12 + 12 * b).isZero(0.0));  // translation
        const Eigen::MatrixXd H = assembled_hessian(*term, layout, x);
        // Differencing the gradient tests H against the first derivative with the small step 1e-6.
        EXPECT_LT((quoril::test::fd_jacobian(grad, x, 1e-6) - H).cwiseAbs().maxCoeff(),
                  1e-6 * std::max(1.0, H.cwiseAbs().maxCoeff()));
        // Differencing the energy twice bypasses the gradient code. Rounding error grows like
        // 1e-16 / h^2, about 1e-4 for h = 1e-6 but 1e-8 for h = 1e-4, hence the larger step.
        EXPECT_LT((quoril::test::fd_hessian(f, x, 1e-4) - H).cwiseAbs().maxCoeff(),
                  1e-5 * std::max(1.0, H.cwiseAbs().maxCoeff()));
    }
}

TEST(AffineOrthogonalityTerm, OrthogonalMatricesCostNothing) {
    std::mt19937 rng(4);
    const double w = 2.5;
    OneBody body(w);
    const Eigen::Matrix3d reflection = Eigen::Vector3d(1.0, 1.0, -1.0).asDiagonal();
    const Eigen::Matrix3d R = test::random_rotation(rng);
    struct Case {
        const char* what;
        Eigen::Matrix3d A;
    };
    for (const Case& c : {Case{"identity", Eigen::Matrix3d::Identity()}, Case{"rotation", R},
                          Case{"reflection", reflection}, Case{"rotated reflection", R * reflection}}) {
        SCOPED_TRACE(c.what);
        const Eigen::VectorXd x = OneBody::state(c.A);
        for (bool project : {false, true}) {
            const auto term = make_affine_orthogonality_term(body.host, project, 0);
            // The energy squares a residual that is itself only rounding error, so the bound can
            // be far tighter than the one on the gradient.
            EXPECT_NEAR(term->energy(x), 0.0, 1e-24);
            EXPECT_LT(term_gradient(*term, x).cwiseAbs().maxCoeff(), 1e-13);
            const Eigen::MatrixXd H = assembled_hessian(*term, body.layout, x);
            const Eigen::VectorXd ev = sorted_eigenvalues(H.bottomRightCorner(9, 9));
            // The three flat directions are infinitesimal rotations, which keep A orthogonal to
            // first order. The six symmetric strains each have curvature 8w, which is 20 for w =
            // 2.5.
            for (int k = 0; k < 3; ++k) EXPECT_NEAR(ev[k], 0.0, 1e-10);
            for (int k = 3; k < 9; ++k) EXPECT_NEAR(ev[k], 8.0 * w, 1e-10);
            EXPECT_TRUE(H.topRows(3).isZero(0.0));
            EXPECT_TRUE(H.leftCols(3).isZero(0.0));
        }
        const auto exact = make_affine_orthogonality_term(body.host, false, 0);
        const auto projected = make_affine_orthogonality_term(body.host, true, 0);
        // With eigenvalues of 0 and 20 there is nothing negative to clamp, so projection may
        // change the result only by rounding.
        EXPECT_LT((assembled_hessian(*exact, body.layout, x) - assembled_hessian(*projected, body.layout, x))
                      .cwiseAbs()
                      .maxCoeff(),
                  1e-10);
    }
}

TEST(AffineOrthogonalityTerm, UniformScalingStretchesEveryAxis) {
    const double w = 1.5;
    OneBody body(w);
    const auto term = make_affine_orthogonality_term(body.host, false, 0);
    for (double s : {0.5, 0.9, 1.3, -2.0}) {
        SCOPED_TRACE(s);
        const Eigen::VectorXd x = OneBody::state(s * Eigen::Matrix3d::Identity());
        EXPECT_NEAR(term->energy(x), 3.0 * w * std::pow(s * s - 1.0, 2), 1e-12);
        const Eigen::VectorXd g = term_gradient(*term, x);
        Eigen::VectorXd expected = Eigen::VectorXd::Zero(12);
        for (int k : {3, 7, 11}) expected[k] = 4.0 * w * s * (s * s - 1.0);
        EXPECT_LT((g - expected).cwiseAbs().maxCoeff(), 1e-12);
    }
}

TEST(AffineOrthogonalityTerm, HalfScaleIsConcaveAndProjectsToZero) {
    const double w = 2.0;
    OneBody body(w);
    const Eigen::VectorXd x = OneBody::state(0.5 * Eigen::Matrix3d::Identity());
    const auto exact = make_affine_orthogonality_term(body.host, false, 0);
    const Eigen::VectorXd ev = sorted_eigenvalues(assembled_hessian(*exact, body.layout, x).bottomRightCorner(9, 9));
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(ev[k], -3.0 * w, 1e-12);
    for (int k = 3; k < 9; ++k) EXPECT_NEAR(ev[k], -w, 1e-12);
    const auto projected = make_affine_orthogonality_term(body.host, true, 0);
    // The assembler is driven by hand to look at the raw block before it goes into a sparse
    // matrix.
    Block12SpMatAssembler a;
    a.analyze(body.layout);
    a.begin(1);
    projected->hessian(x, a);
    // The block is still emitted although its content is zero, so the number of blocks does not
    // depend on the state.
    ASSERT_EQ(a.accumulator12()->count, 1);
    // The comparison is exact: with the whole spectrum negative, the projection has to yield true
    // zeros and not a rounding residue.
    for (double v : a.accumulator12()->blocks[0].values) EXPECT_EQ(v, 0.0);
}

TEST(AffineOrthogonalityTerm, ProjectedHessianIsTheEigenClampOfTheExactOne) {
    std::mt19937 rng(99);
    const std::int32_t n = 4;
    AffineHost host = random_host(n, rng);
    const StateLayout layout = padded_affine_layout(n);
    const auto exact = make_affine_orthogonality_term(host, false, 12);
    const auto projected = make_affine_orthogonality_term(host, true, 12);
    for (double spread : {0.3, 0.8}) {
        SCOPED_TRACE(spread);
        Eigen::VectorXd x = padded_state(n, rng, spread);
        // One inverted body and one squashed body among them.
        Eigen::Map<Eigen::Matrix3d>(x.data() + 12 + 3) *= -1.0;
        Eigen::Map<Eigen::Matrix3d>(x.data() + 24 + 3) *= 0.4;
        auto grad = [&](const Eigen::VectorXd& y) { return term_gradient(*exact, y); };
        // The reference comes from the exact term's gradient, so it shares no code with either
        // Hessian path.
        const Eigen::MatrixXd Hfd = quoril::test::fd_jacobian(grad, x, 1e-6);
        const Eigen::MatrixXd Hp = assembled_hessian(*projected, layout, x);
        for (int b = 0; b < n; ++b) {
            const Eigen::Index o = 12 + 12 * b + 3;
            const Eigen::MatrixXd block = Hp.block(o, o, 9, 9);
            // Clamping the 9x9 part alone is enough, because the translation rows are zero and add
            // only zero eigenvalues.
            const Eigen::MatrixXd clamp = clamp_eigenvalues(Hfd.block(o, o, 9, 9));
            EXPECT_LT((block - clamp).cwiseAbs().maxCoeff(), 1e-5 * std::max(1.0, clamp.cwiseAbs().maxCoeff()));
            EXPECT_GE(sorted_eigenvalues(block)[0], -1e-9 * std::max(1.0, block.norm()));
            EXPECT_TRUE(Hp.block(o - 3, o - 3, 3, 12).isZero(0.0));
        }
    }
}

TEST(AffineOrthogonalityTerm, TranslationDoesNotEnter) {
    std::mt19937 rng(6);
    const std::int32_t n = 2;
    AffineHost host = random_host(n, rng);
    const auto term = make_affine_orthogonality_term(host, false, 12);
    Eigen::VectorXd x = padded_state(n, rng, 0.4);
    const double e = term->energy(x);
    const Eigen::VectorXd g = term_gradient(*term, x);
    x.segment<3>(12) += Eigen::Vector3d(5.0, -3.0, 7.0);
    // These scalars lie before the term's offset and belong to another block. The equalities below
    // are exact, so neither they nor the translation may enter the arithmetic at all.
    x.head(12).setConstant(42.0);
    EXPECT_EQ(term->energy(x), e);
    EXPECT_EQ(term_gradient(*term, x), g);
}

TEST(AffineOrthogonalityTerm, BlocksFollowTheSlotListInConsecutiveEntries) {
    std::mt19937 rng(12);
    const std::int32_t n = 3;
    AffineHost host = random_host(n, rng);
    // List position 0 now writes to slot 2 but still uses weight 0, so a term that indexed weights
    // by slot would fail below.
    host.body_slots << 2, 0, 1;  // weights stay by list position
    const auto term = make_affine_orthogonality_term(host, false, 24);  // node base 2
    Block12SpMatAssembler a;
    a.analyze(padded_affine_layout(4));
    a.begin(5);
    BlockAccumulator12& acc = *a.accumulator12();
    // Two entries are taken first, as if by another term. The term has to append after them, at 2,
    // 3 and 4, which brings the count to 5.
    acc.reserve_hessian_blocks(2);
    Eigen::VectorXd x = Eigen::VectorXd::Zero(24 + 36);
    // Each slot gets its own scale, 1.0, 1.1 and 1.2, so that swapped bodies are told apart.
    for (int s = 0; s < n; ++s)
        Eigen::Map<Eigen::Matrix3d>(x.data() + 24 + 12 * s + 3) = (1.0 + 0.1 * s) * Eigen::Matrix3d::Identity();
    EXPECT_EQ(term->hessian_nnz_estimate(), 3);
    term->hessian(x, a);
    ASSERT_EQ(acc.count, 5);
    for (int i = 0; i < n; ++i) {
        // Entries follow list order while row and column follow the slot: entry 2 is list position
        // 0, with slot 2 and node 2 + 2 = 4.
        const auto& blk = acc.blocks[static_cast<std::size_t>(2 + i)];
        const int s = host.body_slots[i];
        EXPECT_EQ(blk.row, 2 + s);
        EXPECT_EQ(blk.col, 2 + s);
        const double sc = 1.0 + 0.1 * s;
        const double w = host.orthogonality_weights[static_cast<std::size_t>(i)];
        const Mat9 H = orthogonality_hessian9(sc * Eigen::Matrix3d::Identity(), w, false);
        for (int r = 0; r < 9; ++r)
            for (int c = 0; c < 9; ++c)
                EXPECT_EQ(blk.values[static_cast<std::size_t>(12 * (3 + r) + 3 + c)], H(r, c));
    }
    // The gradient goes to each body's slot with its list position's weight.
    const Eigen::VectorXd g = term_gradient(*term, x);
    for (int i = 0; i < n; ++i) {
        const int s = host.body_slots[i];
        const double sc = 1.0 + 0.1 * s;
        const double w = host.orthogonality_weights[static_cast<std::size_t>(i)];
        // For list position 0 the slot is 2 and the scale 1.2, so the entry at 24 + 24 + 3 = 51 is
        // 4w * 1.2 * 0.44 = 2.112w.
        EXPECT_NEAR(g[24 + 12 * s + 3], 4.0 * w * sc * (sc * sc - 1.0), 1e-12);
    }
}

// The accumulator check has to come before any shortcut for an empty host, or a wrongly paired
// assembler would go unnoticed until the first body appears.
TEST(AffineOrthogonalityTerm, NeedsTheTwelveBlockAccumulatorEvenWithoutBodies) {
    AffineHost host;
    const auto term = make_affine_orthogonality_term(host, true, 0);
    BlockSpMatAssembler three;
    try {
        term->hessian(Eigen::VectorXd(), three);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "EnergyTerm 'affine_orthogonality' wants a BlockSize=12 accumulator but the active Assembler "
                  "doesn't expose one");
    }
}

// Results must be bitwise equal. Floating-point addition is not associative, so an energy sum
// split at points that depend on the thread count could differ in its last bits.
TEST(AffineOrthogonalityTerm, SameResultsOnOneAndEightThreads) {
    std::mt19937 rng(31);
    const std::int32_t n = 5000;
    AffineHost host = random_host(n, rng);
    const StateLayout layout = padded_affine_layout(n);
    const Eigen::VectorXd x = padded_state(n, rng, 0.3);
    for (bool project : {false, true}) {
        const auto term = make_affine_orthogonality_term(host, project, 12);
        auto run = [&](int threads) {
            // The limit applies only while this object lives. It covers the whole run, since the
            // returned tuple is built before the locals are destroyed.
            tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
            Block12SpMatAssembler a;
            a.analyze(layout);
            a.begin(n);
            term->hessian(x, a);
            a.finalize(std::vector<std::uint8_t>(static_cast<std::size_t>(layout.num_dofs()), 0));
            // The matrix is copied out because the assembler dies with this call.
            return std::make_tuple(term->energy(x), term_gradient(*term, x), Eigen::SparseMatrix<double>(a.matrix));
        };
        const auto [e1, g1, H1] = run(1);
        const auto [e8, g8, H8] = run(8);
        EXPECT_EQ(e1, e8);
        EXPECT_EQ(g1, g8);
        EXPECT_EQ((H1 - H8).norm(), 0.0);
        // The norm of the difference cannot see explicitly stored zeros, so the sparsity is
        // compared by its entry count as well.
        EXPECT_EQ(H1.nonZeros(), H8.nonZeros());
    }
}

}  // namespace
}  // namespace quoril::affine
