/*
 * Checks the contact energy terms that work on small groups of points, called stencils, for ten
 * stencil kinds through one typed suite. Energies are differentiated numerically to check
 * gradients, and gradients to check Hessians, so an error is caught at the level where it arises.
 * Hessians are read back as 3x3 blocks from the accumulator, k * k per stencil in stencil order,
 * and the tests index straight into that layout. Further tests cover projection to positive
 * semi-definite form, equal results on one and eight threads, and empty lists. The fixed tests at
 * the end use hand-set inputs for penetration and for the plane-vertex block.
 */
#include "contact/stencil_subterms.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "contact/contact_test_util.hpp"
#include "contact/kernel_test_util.hpp"
#include "contact/stencil_test_support.hpp"
#include "core/block12_spmat_assembler.hpp"
#include "core/block_spmat_assembler.hpp"

namespace quoril::contact {
namespace {

using test::fd_gradient;
using test::fd_jacobian;
using test::jacobi_clamp;
using test::MatX;
using test::min_eigenvalue;
using test::Rng;
using test::VecX;
using namespace test::stencils;

// The k^2 blocks of stencil i, as one local matrix.
MatX local_matrix(const BlockAccumulator3& acc, std::int64_t first, int k, std::int64_t i) {
    MatX H(3 * k, 3 * k);
    for (int p = 0; p < k; ++p)
        for (int q = 0; q < k; ++q) {
            // Blocks are stored stencil by stencil, then row by row, and `first` skips blocks that
            // were there before. With k = 2 and first = 0, block (1, 0) of stencil 1 is at 4 + 2 =
            // 6. The nine values within a block are row-major too.
            const HessianBlock3& b = acc.blocks[static_cast<std::size_t>(first + k * k * i + k * p + q)];
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c) H(3 * p + r, 3 * q + c) = b.values[static_cast<std::size_t>(3 * r + c)];
        }
    return H;
}

// The suite class holds no data. Each test builds a `Fixture` for its case, and the case type
// supplies the expected name and the flags on projection and definiteness. A new stencil kind
// joins every typed test by being added to `Cases`.
template <class Case>
class StencilSubTerms : public ::testing::Test {};

using Cases = ::testing::Types<VV, EV, EE, FV, PV, FVV, FEV, FEE, FFV, FPV>;
TYPED_TEST_SUITE(StencilSubTerms, Cases);

TYPED_TEST(StencilSubTerms, NameFlagsAndEstimate) {
    const Fixture<TypeParam> f(11, 12, 7);
    auto term = f.term(true);
    constexpr int k = Fixture<TypeParam>::k;
    EXPECT_EQ(term.name(), TypeParam::name);
    EXPECT_EQ(term.capability_flag(), 1);
    // These terms do not limit the step when start and end state are equal: the cap passed in
    // comes back unchanged.
    EXPECT_EQ(term.max_step(f.x, f.x, 0.37), 0.37);
    EXPECT_EQ(term.hessian_nnz_estimate(), 7 * k * k);
    EXPECT_EQ(term.stencil_count(), 7);
}

TYPED_TEST(StencilSubTerms, GradientAndHessianMatchCentralDifferences) {
    using F = Fixture<TypeParam>;
    constexpr int k = F::k;
    const F f(21, 14, 25);
    // Projection is off because a clamped Hessian is no longer the derivative of the gradient and
    // would fail the comparison.
    auto term = f.term(false);

    auto energy = [&](const VecX& y) { return term.energy(y); };
    auto gradient = [&](const VecX& y) {
        VecX g = VecX::Zero(y.size());
        term.gradient(y, g);
        return g;
    };
    // An infinite energy would ruin the differences. A zero one would mean that no stencil is
    // active, and the comparisons would then pass with nothing tested.
    ASSERT_TRUE(std::isfinite(term.energy(f.x)));
    EXPECT_GT(term.energy(f.x), 0.0);

    // The gradient adds into g and leaves entries outside its points alone.
    VecX g = VecX::Constant(f.x.size(), 0.25);
    term.gradient(f.x, g);
    // 0.25 is exact in binary, so an entry that nothing was added to returns to exactly 0 and can
    // be tested with zero tolerance.
    g.array() -= 0.25;
    EXPECT_TRUE(g.head(F::offset).isZero(0.0));
    EXPECT_TRUE(g.tail(3).isZero(0.0));
    const VecX fd = fd_gradient(energy, f.x, 1e-6);
    EXPECT_LT((g - fd).cwiseAbs().maxCoeff(), 1e-6 * std::max(1.0, fd.cwiseAbs().maxCoeff()));

    // Blocks land after what the accumulator already held, at offset / 3 + v.
    BlockSpMatAssembler collector;
    BlockAccumulator3& acc = *collector.accumulator3();
    // Three blocks are reserved first to stand for the output of another term. The new blocks must
    // follow them: with k = 4 the count becomes 3 + 25 * 16 = 403.
    acc.reserve_hessian_blocks(3);
    term.hessian(f.x, collector);
    ASSERT_EQ(acc.count, 3 + 25 * k * k);
    const Eigen::Index n = f.x.size();
    MatX H = MatX::Zero(n, n);
    for (std::int64_t i = 0; i < 25; ++i) {
        for (int p = 0; p < k; ++p)
            for (int q = 0; q < k; ++q) {
                const HessianBlock3& b = acc.blocks[static_cast<std::size_t>(3 + k * k * i + k * p + q)];
                // `offset` counts scalar unknowns while block rows count points, hence the
                // division by 3.
                ASSERT_EQ(b.row, F::offset / 3 + f.stencil(i)[p]);
                ASSERT_EQ(b.col, F::offset / 3 + f.stencil(i)[q]);
                // Stencils can share points, so several blocks may fall on the same row and
                // column. They have to be summed, not assigned, to give the full matrix.
                for (int r = 0; r < 3; ++r)
                    for (int c = 0; c < 3; ++c) H(3 * b.row + r, 3 * b.col + c) += b.values[static_cast<std::size_t>(3 * r + c)];
            }
    }
    // The gradient has just been checked against the energy, so it can serve as the reference for
    // the Hessian.
    const MatX fdH = fd_jacobian(gradient, f.x, 1e-6);
    EXPECT_LT((H - fdH).cwiseAbs().maxCoeff(), 1e-5 * std::max(1.0, fdH.cwiseAbs().maxCoeff()));
}

TYPED_TEST(StencilSubTerms, ProjectedHessiansArePositiveSemiDefinite) {
    using F = Fixture<TypeParam>;
    constexpr int k = F::k;
    const F f(31, 16, 60);
    auto exact = f.term(false);
    auto projected = f.term(true);
    // Each term gets its own empty collector, so stencil i starts at the same place in both and
    // the two matrices can be compared directly.
    BlockSpMatAssembler a, b;
    exact.hessian(f.x, a);
    projected.hessian(f.x, b);
    int indefinite = 0;
    for (std::int64_t i = 0; i < 60; ++i) {
        const MatX He = local_matrix(*a.accumulator3(), 0, k, i);
        const MatX Hp = local_matrix(*b.accumulator3(), 0, k, i);
        // The floor is needed for stencils out of range. Their Hessian is zero, and with a scale
        // of 0 the strict comparisons below would become 0 < 0 and fail.
        const double scale = std::max(1e-12, He.cwiseAbs().maxCoeff());
        if (min_eigenvalue(He) < -1e-9 * scale) ++indefinite;
        ASSERT_GE(min_eigenvalue(Hp), -1e-9 * scale) << "stencil " << i;
        ASSERT_LT((Hp - Hp.transpose()).cwiseAbs().maxCoeff(), 1e-12 * scale);
        bool exact_projection = TypeParam::exact_projection;
        if constexpr (std::is_same_v<TypeParam, EE>) {
            // Numeric projection unless the line-line closed form applies.
            const auto& prm = f.params[static_cast<std::size_t>(i)];
            const std::int32_t* s = f.stencil(i);
            const double c = edge_edge_cross_norm2(stencil_point(f.P(), s[0]), stencil_point(f.P(), s[1]),
                                                   stencil_point(f.P(), s[2]), stencil_point(f.P(), s[3]));
            // This replaces the flag of the case type for each stencil. Every `ee_case` but 8 is
            // compared with the reference, and 8 only if the squared cross norm is below a
            // positive `eps_x`.
            exact_projection = prm.ee_case != 8 || (prm.eps_x > 0.0 && c < prm.eps_x);
        }
        if (exact_projection) {
            // Being semi-definite is not enough, as a zero block would pass that too. Here the
            // projected block must also match the reference clamp of the exact one.
            ASSERT_LT((Hp - jacobi_clamp(He)).cwiseAbs().maxCoeff(), 1e-8 * scale) << "stencil " << i;
        }
    }
    // The barrier Hessians are indefinite somewhere, so the check bites.
    if (TypeParam::indefinite) {
        EXPECT_GT(indefinite, 0);
    }
}

TYPED_TEST(StencilSubTerms, SameResultsOnOneAndEightThreads) {
    using F = Fixture<TypeParam>;
    const F f(41, 300, 3000);
    auto run = [&](int threads, double& e, VecX& g, BlockAccumulator3& blocks) {
        // The limit holds until `run` returns, so the cap of one run does not carry over into the
        // next.
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
        auto term = f.term(true);
        e = term.energy(f.x);
        g = VecX::Zero(f.x.size());
        term.gradient(f.x, g);
        BlockSpMatAssembler collector;
        term.hessian(f.x, collector);
        blocks = *collector.accumulator3();
    };
    double e1 = 0, e8 = 0;
    VecX g1, g8;
    BlockAccumulator3 b1, b8;
    run(1, e1, g1, b1);
    run(8, e8, g8, b8);
    // Floating-point addition depends on its order, so exact equality requires that the way the
    // work is split and joined does not vary with the number of threads. A tolerance would hide
    // such a dependence.
    EXPECT_EQ(e1, e8);
    for (Eigen::Index i = 0; i < g1.size(); ++i) ASSERT_EQ(g1[i], g8[i]) << i;
    ASSERT_EQ(b1.count, b8.count);
    for (std::int64_t i = 0; i < b1.count; ++i) {
        const auto& p = b1.blocks[static_cast<std::size_t>(i)];
        const auto& q = b8.blocks[static_cast<std::size_t>(i)];
        ASSERT_EQ(p.row, q.row);
        ASSERT_EQ(p.col, q.col);
        ASSERT_TRUE(p.values == q.values) << i;
    }
}

TYPED_TEST(StencilSubTerms, NoStencils) {
    using F = Fixture<TypeParam>;
    const F f(51, 5, 0);
    auto term = f.term(true);
    EXPECT_EQ(term.energy(f.x), 0.0);
    // The vector starts at 3.0 instead of zero, so a gradient that cleared its output would be
    // noticed.
    VecX g = VecX::Constant(f.x.size(), 3.0);
    term.gradient(f.x, g);
    EXPECT_TRUE((g.array() == 3.0).all());
    EXPECT_EQ(term.hessian_nnz_estimate(), 0);
    BlockSpMatAssembler collector;
    term.hessian(f.x, collector);
    EXPECT_EQ(collector.accumulator3()->count, 0);
    // The accumulator is still asked for, and its absence reported.
    Block12SpMatAssembler affine_only;
    EXPECT_EQ(test::error_of([&] { term.hessian(f.x, affine_only); }),
              std::string("EnergyTerm '") + TypeParam::name +
                  "' wants a BlockSize=3 accumulator but the active Assembler doesn't expose one");
}

// ---------------------------------------------------------------------------

TEST(StencilSubTermsFixed, EstimatesCountBlocksPerStencil) {
    const Fixture<EV> ev(1, 10, 7);
    // The counts are stencils times k squared: 7 * 9 = 63 for three points, 5 * 1 = 5 for one
    // point and 10 * 16 = 160 for four.
    EXPECT_EQ(ev.term(false).hessian_nnz_estimate(), 63);
    const Fixture<FPV> pv(2, 10, 5);
    EXPECT_EQ(pv.term(false).hessian_nnz_estimate(), 5);
    const Fixture<EE> ee(3, 10, 10);
    EXPECT_EQ(ee.term(false).hessian_nnz_estimate(), 160);
}

TEST(StencilSubTermsFixed, MissingAccumulatorReservesNothing) {
    const Fixture<EE> f(4, 10, 3);
    auto term = f.term(true);
    Block12SpMatAssembler affine_only;
    EXPECT_EQ(test::error_of([&] { term.hessian(f.x, affine_only); }),
              "EnergyTerm 'ipc_contact_ee' wants a BlockSize=3 accumulator but the active Assembler doesn't expose one");
    EXPECT_EQ(affine_only.accumulator12()->count, 0);
}

TEST(StencilSubTermsFixed, PenetratingStencilMakesTheEnergyInfinite) {
    // Two points 0.05 apart with an offset of 0.06: not separated.
    VecX x(6);
    x << 0, 0, 0, 0.05, 0, 0;
    // Both stencils join the same two points, in opposite order, and differ in their offset. The
    // first is separated, since 0.05 exceeds 0, so the infinity comes from the second alone and
    // must survive the sum.
    std::vector<std::int32_t> idx = {0, 1, 1, 0};
    std::vector<BarrierParams> prm = {make_barrier_params(1, 1, 0.1, 0.0), make_barrier_params(1, 1, 0.1, 0.06)};
    IpcContactVV term("ipc_contact_vv", 0, 2, &idx, &prm, true);
    EXPECT_EQ(term.energy(x), std::numeric_limits<double>::infinity());
    VecX g = VecX::Zero(6);
    term.gradient(x, g);
    // The gradient stays finite for the same state, so penetration has to be detected from the
    // energy.
    EXPECT_TRUE(g.allFinite());
}

// The plane-vertex block: a non-negative multiple of u u^T inside the range,
// zero (with its row and column) outside, whatever the normal's length and
// the projection switch.
TEST(StencilSubTermsFixed, PlaneVertexBlock) {
    VecX x(9);
    x << 5, 5, 5, 0.3, -0.2, 0.004, 1, 1, 1;  // point 1 is 0.004 above z = 0
    PlaneBarrierParams p;
    p.kappa = 1e3;
    p.activation = 1e-4;  // dhat 0.01
    // This gives 0.01 / 1e-8 = 1e6. The expected K below uses the same factor.
    p.scale = 0.01 / (1e-4 * 1e-4);
    p.offset_sq = 0.0;
    p.origin = Vec3(0.1, 0.7, 0.0);
    p.normal = Vec3(0, 0, 1);
    // The single stencil names point 1, which occupies entries 3 to 5 of x. Its height above the
    // plane is therefore x[5], the entry changed at the end of the test.
    std::vector<std::int32_t> idx = {1};
    auto block_of = [&](const PlaneBarrierParams& rec, bool project) {
        std::vector<PlaneBarrierParams> prm = {rec};
        IpcContactPV term("ipc_contact_pv", 0, 3, &idx, &prm, project);
        BlockSpMatAssembler c;
        term.hessian(x, c);
        EXPECT_EQ(c.accumulator3()->count, 1);
        const HessianBlock3 b = c.accumulator3()->blocks[0];
        EXPECT_EQ(b.row, 1);
        EXPECT_EQ(b.col, 1);
        return b;
    };
    const HessianBlock3 b = block_of(p, false);
    // Only the zz entry: K u u^T with u = e_z, K = 2 (2 s^2 b'' + b') kappa scale.
    const double t = 0.004 * 0.004, xh = 1e-4;
    // L and q are shorthands for the derivatives of the barrier -(t - xh)^2 ln(t / xh) with
    // respect to the squared distance t. Here t = 1.6e-5 and q = 6.25, so b1 is about -7.49e-4, b2
    // about 52.2 and K about 1.84e6.
    const double L = std::log(t / xh), q = xh / t;
    const double b1 = (2 * L - q + 1) * (xh - t), b2 = (q + 2) * q - 2 * L - 3;
    const double K = (2 * t * b2 + b1) * 2 * p.kappa * p.scale;
    ASSERT_GT(K, 0.0);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(b.values[static_cast<std::size_t>(i)], 0.0);
    EXPECT_NEAR(b.values[8], K, 1e-9 * K);
    // K is positive, so the block is already semi-definite and projection must leave it unchanged
    // to the last bit.
    EXPECT_TRUE(block_of(p, true).values == b.values);
    PlaneBarrierParams scaled = p;
    // Reversing and stretching the normal describes the same plane. The comparison allows a small
    // tolerance because normalising may round.
    scaled.normal *= -2.5;
    const HessianBlock3 s = block_of(scaled, false);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(s.values[static_cast<std::size_t>(i)], b.values[static_cast<std::size_t>(i)], 1e-9 * K);
    // Beyond dhat, and on the plane: zero blocks, still on the point.
    x[5] = 0.02;
    // At height 0.02 the squared distance is 4e-4, above the activation value 1e-4. The block is
    // still emitted, so the number of blocks does not depend on which stencils are active.
    EXPECT_TRUE(block_of(p, false).values == HessianBlock3{}.values);
    x[5] = 0.0;
    // At distance zero the logarithm and the quotient xh / t have no finite value, so the term
    // must return zeros here instead of evaluating them.
    EXPECT_TRUE(block_of(p, false).values == HessianBlock3{}.values);
}

}  // namespace
}  // namespace quoril::contact
