/*
 * Checks the parallel stencil drivers for energy, gradient and Hessian blocks against kernel calls
 * summed in a plain loop, finite differences and small cases worked by hand. Random edge-vertex
 * sets with fixed seeds feed the first four tests; the last two use a few vertex-vertex and
 * plane-vertex stencils. The drivers take flat positions, flat indices and one record per stencil.
 * Gradient and Hessian drivers add to what the caller passes in, so the tests set up that state
 * first and check that the rest of it survives. Runs under different thread limits are compared
 * exactly, not within a tolerance.
 */
#include "contact/stencil_sums.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "contact/barrier_stencils.hpp"
#include "contact/friction_kernels.hpp"
#include "contact/kernel_test_util.hpp"

namespace quoril::contact {
namespace {

using test::fd_gradient;
using test::fd_jacobian;
using test::MatX;
using test::Rng;
using test::VecX;

// Point-line stencils over a shared cloud of points, each with a record
// whose activation contains its current distance.
struct EdgeVertexSet {
    // Flat x, y, z: point j occupies entries 3j to 3j + 2.
    std::vector<double> positions;
    // Three point numbers per stencil: stencil i starts at 3i and pairs with params[i].
    std::vector<std::int32_t> indices;
    std::vector<BarrierParams> params;
};

// Needs points >= 6: the redraw loops below look for three distinct indices among points - 3, and
// would not end with fewer than three to pick from.
EdgeVertexSet make_edge_vertex_set(Rng& rng, int points, int stencils) {
    EdgeVertexSet s;
    for (int i = 0; i < 3 * points; ++i) s.positions.push_back(rng.uniform(-1, 1));
    // The last points stay out of every stencil.
    const int used = points - 3;
    // Both bounds are inclusive, so 300 points give indices 0 to 296.
    std::uniform_int_distribution<int> pick(0, used - 1);
    for (int i = 0; i < stencils; ++i) {
        std::int32_t a = pick(rng.gen), b = pick(rng.gen), c = pick(rng.gen);
        while (b == a) b = pick(rng.gen);
        while (c == a || c == b) c = pick(rng.gen);
        s.indices.insert(s.indices.end(), {a, b, c});
        // The pointer into indices is taken after the insert, which may reallocate the vector, and
        // is used for this call alone.
        const double d2 = EdgeVertexBarrier::squared_distance(s.positions.data(), &s.indices[3 * i]);
        // The kernel returns a squared distance, hence the root. A factor of at least 1.05 puts
        // dhat beyond the current distance: d2 = 0.04 gives a distance of 0.2 and a dhat between
        // 0.21 and 0.4.
        const double dhat = std::sqrt(d2) * rng.uniform(1.05, 2.0);
        s.params.push_back(make_barrier_params(rng.uniform(0.5, 1.5), 10.0, dhat, 0.0));
    }
    return s;
}

template <class Fn>
auto with_threads(int n, Fn fn) {
    // The limit lasts as long as this object, which is destroyed after fn has returned. It is a
    // cap, so 8 does not promise eight running threads.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, n);
    return fn();
}

TEST(StencilSums, EnergyIsTheSumAndIndependentOfThreadCount) {
    Rng rng(1);
    const EdgeVertexSet s = make_edge_vertex_set(rng, 300, 3000);
    auto run = [&] { return stencil_energy<EdgeVertexBarrier>(s.positions.data(), s.indices, s.params); };
    const double one = with_threads(1, run);
    const double many = with_threads(8, run);
    // Floating-point addition depends on order, so exact equality needs a reduction whose grouping
    // does not change with the thread count.
    EXPECT_EQ(one, many);
    double serial = 0.0;
    for (std::size_t i = 0; i < s.params.size(); ++i)
        serial += EdgeVertexBarrier::energy(s.positions.data(), &s.indices[3 * i], s.params[i]);
    // The plain loop may group the terms differently, so rounding is allowed for: 3000 additions
    // of terms of one sign lose at most about 3000 x 1.1e-16 = 3.3e-13 relative.
    EXPECT_NEAR(one, serial, 1e-12 * serial);
    // Rules out a set of inactive stencils, for which the comparisons above would hold trivially
    // as 0 = 0.
    EXPECT_GT(serial, 0.0);
}

TEST(StencilSums, GradientEqualsTheSequentialSumForAnyThreadCount) {
    Rng rng(2);
    const EdgeVertexSet s = make_edge_vertex_set(rng, 200, 2500);
    const std::size_t n = s.positions.size();
    std::vector<double> reference(n, 0.0);
    for (std::size_t i = 0; i < s.params.size(); ++i) {
        EdgeVertexBarrier::Gradient g;
        // A false return means the stencil contributes nothing, and g is not read.
        if (!EdgeVertexBarrier::gradient(s.positions.data(), &s.indices[3 * i], s.params[i], g)) continue;
        // Entry 3p + c of the local gradient goes to coordinate c of the stencil's point p. With
        // indices {7, 2, 5}, g[4] (p = 1, c = 1) is added to reference[7].
        for (int p = 0; p < 3; ++p)
            for (int c = 0; c < 3; ++c) reference[3 * s.indices[3 * i + p] + c] += g[3 * p + c];
    }
    for (int threads : {1, 3, 8}) {
        std::vector<double> g(n, 0.0);
        // Points in no stencil keep whatever g held.
        for (std::size_t j = n - 9; j < n; ++j) g[j] = 7.0;
        with_threads(threads, [&] {
            add_stencil_gradient<EdgeVertexBarrier>(s.positions.data(), s.indices, s.params, g.data());
            return 0;
        });
        // Bitwise agreement asks that contributions to a shared point be added in stencil order,
        // as the reference loop does.
        for (std::size_t j = 0; j < n - 9; ++j) ASSERT_EQ(g[j], reference[j]) << threads << " " << j;
        for (std::size_t j = n - 9; j < n; ++j) ASSERT_EQ(g[j], 7.0);
    }
}

// A chain of checks: the gradient is tested against differences of the energy, then the Hessian
// against differences of that gradient. The records stay fixed while x varies, so dhat does not
// follow the perturbed distance.
TEST(StencilSums, GradientAndHessianBlocksOfTheTotalEnergy) {
    Rng rng(3);
    const EdgeVertexSet s = make_edge_vertex_set(rng, 12, 30);
    auto gather = [&](const VecX& x) { return std::vector<double>(x.data(), x.data() + x.size()); };
    auto energy = [&](const VecX& x) {
        const std::vector<double> P = gather(x);
        return stencil_energy<EdgeVertexBarrier>(P.data(), s.indices, s.params);
    };
    auto gradient = [&](const VecX& x) {
        const std::vector<double> P = gather(x);
        // The driver accumulates, so each evaluation must start from zero.
        VecX g = VecX::Zero(x.size());
        add_stencil_gradient<EdgeVertexBarrier>(P.data(), s.indices, s.params, g.data());
        return g;
    };
    const VecX x = Eigen::Map<const VecX>(s.positions.data(), s.positions.size());
    const VecX g = gradient(x);
    const VecX fd = fd_gradient(energy, x, 1e-8);
    EXPECT_LT((g - fd).cwiseAbs().maxCoeff(), 1e-6 * fd.cwiseAbs().maxCoeff());

    // Blocks summed into a dense matrix at base node 2 give the FD Hessian.
    BlockAccumulator3 acc;
    acc.reserve_hessian_blocks(5);  // someone else's blocks come first
    const std::int64_t first =
        push_stencil_hessian<EdgeVertexBarrier>(s.positions.data(), s.indices, s.params, false, acc, 2);
    EXPECT_EQ(first, 5);
    // Three points per stencil give 3 x 3 = 9 blocks, so 30 stencils fill slots 5 to 274 and the
    // count becomes 275.
    EXPECT_EQ(acc.count, 5 + 9 * 30);
    const Eigen::Index n = x.size();
    // Two extra nodes in front make room for the base offset: 36 coordinates become a 42 x 42
    // matrix.
    MatX H = MatX::Zero(n + 6, n + 6);
    // Starts at first because the five blocks reserved earlier were never filled here. Blocks are
    // summed, since stencils can share points.
    for (std::int64_t k = first; k < acc.count; ++k) {
        const HessianBlock3& b = acc.blocks[k];
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) H(3 * b.row + r, 3 * b.col + c) += b.values[3 * r + c];
    }
    // A base node that was ignored would leave entries in these rows.
    EXPECT_TRUE(H.topRows(6).isZero(0.0));
    const MatX fdH = fd_jacobian(gradient, x, 1e-7);
    EXPECT_LT((H.bottomRightCorner(n, n) - fdH).cwiseAbs().maxCoeff(), 1e-6 * fdH.cwiseAbs().maxCoeff());
}

// The block for corners p and q of stencil i must sit at slot 9i + 3p + q, whatever the thread
// count. Stencil 2 with p = 1 and q = 2 lands in slot 18 + 3 + 2 = 23.
TEST(StencilSums, HessianSlotsFollowTheStencilOrder) {
    Rng rng(4);
    const EdgeVertexSet s = make_edge_vertex_set(rng, 50, 400);
    BlockAccumulator3 one, many;
    with_threads(1, [&] {
        return push_stencil_hessian<EdgeVertexBarrier>(s.positions.data(), s.indices, s.params, true, one, 0);
    });
    with_threads(8, [&] {
        return push_stencil_hessian<EdgeVertexBarrier>(s.positions.data(), s.indices, s.params, true, many, 0);
    });
    ASSERT_EQ(one.count, 9 * 400);
    for (std::int64_t i = 0; i < 400; ++i) {
        EdgeVertexBarrier::Hessian H;
        EdgeVertexBarrier::hessian(s.positions.data(), &s.indices[3 * i], s.params[i], true, H);
        for (int p = 0; p < 3; ++p)
            for (int q = 0; q < 3; ++q) {
                const HessianBlock3& b = one.blocks[9 * i + 3 * p + q];
                ASSERT_EQ(b.row, s.indices[3 * i + p]);
                ASSERT_EQ(b.col, s.indices[3 * i + q]);
                // A block stores its nine values row by row, while the kernel's matrix is
                // addressed by corner and component together.
                for (int r = 0; r < 3; ++r)
                    for (int c = 0; c < 3; ++c) ASSERT_EQ(b.values[3 * r + c], H(3 * p + r, 3 * q + c));
                const HessianBlock3& m = many.blocks[9 * i + 3 * p + q];
                ASSERT_EQ(m.row, b.row);
                ASSERT_EQ(m.col, b.col);
                ASSERT_TRUE(m.values == b.values);
            }
    }
}

TEST(StencilSums, EmptyListsAndPenetration) {
    const std::vector<double> P = {0, 0, 0, 0.05, 0, 0};
    std::vector<std::int32_t> none_idx;
    std::vector<BarrierParams> none;
    EXPECT_EQ(stencil_energy<VertexVertexBarrier>(P.data(), none_idx, none), 0.0);
    std::vector<double> g = {1, 2, 3, 4, 5, 6};
    add_stencil_gradient<VertexVertexBarrier>(P.data(), none_idx, none, g.data());
    EXPECT_EQ(g, (std::vector<double>{1, 2, 3, 4, 5, 6}));
    BlockAccumulator3 acc;
    EXPECT_EQ(push_stencil_hessian<VertexVertexBarrier>(P.data(), none_idx, none, true, acc, 0), 0);
    EXPECT_EQ(acc.count, 0);

    // One penetrating stencil among active ones makes the sum infinite.
    std::vector<std::int32_t> idx = {0, 1, 1, 0};
    // The two points are 0.05 apart. The first record, with 0.0 as last argument, is active below
    // 0.1; the second has 0.06 there, more than the distance, so its energy is infinite and must
    // carry through the sum.
    std::vector<BarrierParams> prm = {make_barrier_params(1, 1, 0.1, 0.0), make_barrier_params(1, 1, 0.1, 0.06)};
    EXPECT_EQ(stencil_energy<VertexVertexBarrier>(P.data(), idx, prm), std::numeric_limits<double>::infinity());
}

TEST(StencilSums, FrictionKindsRunThroughTheSameDrivers) {
    // Two plane-vertex friction stencils on one point add their forces.
    const std::vector<double> P = {0.0, 0.0, 0.0, 1e-2, 0.0, 0.0};
    FrictionRecordPV r;
    r.w = 1.0;
    r.mu = 0.5;
    r.lambda = 2.0;
    r.eps = 1e-3;
    r.t0 = Vec3(1, 0, 0);
    r.t1 = Vec3(0, 1, 0);
    r.x0[0] = Vec3(0, 0, 0);
    // One point per stencil, and both stencils name point 1.
    std::vector<std::int32_t> idx = {1, 1};
    std::vector<FrictionRecordPV> recs = {r, r};
    // Slip 1e-2 >= eps: kinetic, energy k y each.
    EXPECT_NEAR(stencil_energy<PlaneVertexFriction>(P.data(), idx, recs), 2.0 * 1.0 * 1e-2, 1e-15);
    std::vector<double> g(6, 0.0);
    add_stencil_gradient<PlaneVertexFriction>(P.data(), idx, recs, g.data());
    // Here k = w x mu x lambda = 1 x 0.5 x 2 = 1, and the slip lies along t0, so each stencil adds
    // 1 to the x entry of point 1.
    EXPECT_NEAR(g[3], 2.0, 1e-15);
    EXPECT_EQ(g[0], 0.0);
    BlockAccumulator3 acc;
    push_stencil_hessian<PlaneVertexFriction>(P.data(), idx, recs, true, acc, 0);
    // A one-point stencil yields one block. The two blocks share row and column 1 but stay
    // separate, not merged.
    ASSERT_EQ(acc.count, 2);
    EXPECT_EQ(acc.blocks[1].row, 1);
    EXPECT_EQ(acc.blocks[1].col, 1);
}

}  // namespace
}  // namespace quoril::contact
