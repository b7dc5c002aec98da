// Reduced inertia and gravity terms and the dense Hessian pushes: energies
// against finite differences, the M_r / h^2 cache, push order, positions and
// estimates, and the accumulator errors.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/assembler.hpp"
#include "subspace/dense_hessian_push.hpp"
#include "subspace/subspace_gravity_term.hpp"
#include "subspace/subspace_inertia_term.hpp"
#include "subspace/subspace_test_support.hpp"

namespace quoril::test {
namespace {

// An assembler exposing only what a test asks for.
class TestAssembler final : public Assembler {
public:
    // The two flags decide which accumulators are handed out, so a test can run a term against an
    // assembler that lacks the one it needs.
    TestAssembler(bool scalar, bool blocks12) : scalar_(scalar), blocks12_(blocks12) {}
    void analyze(const StateLayout&) override {}
    // Clears both accumulators, whether exposed or not, so the counts read after a push belong to
    // that push alone. The size argument is ignored.
    void begin(std::int64_t) override {
        acc1.reset();
        acc12.reset();
    }
    void finalize(std::span<const std::uint8_t>) override {}
    // A null pointer is how an assembler says that it has no accumulator of this size.
    BlockAccumulator<1, 1>* accumulator1() override { return scalar_ ? &acc1 : nullptr; }
    BlockAccumulator<12, 12>* accumulator12() override { return blocks12_ ? &acc12 : nullptr; }

    // Public, so the tests can inspect the pushed blocks without going through finalize.
    BlockAccumulator1 acc1;
    BlockAccumulator12 acc12;

private:
    bool scalar_;
    bool blocks12_;
};

// Fills in just the fields that the inertia and gravity terms are tested on. The values come from
// fixed formulas, so each run sees the same numbers.
SubspaceBodyRuntime make_runtime(int r, double h) {
    SubspaceBodyRuntime rt;
    Eigen::MatrixXd A(r, r);
    for (int i = 0; i < r; ++i)
        for (int j = 0; j < r; ++j) A(i, j) = std::sin(1.0 + i * 0.9 + j * 0.4);
    rt.reduced_mass = A.transpose() * A + Eigen::MatrixXd::Identity(r, r);
    rt.reduced_gravity.resize(r);
    rt.z_tilde.resize(r);
    for (int i = 0; i < r; ++i) {
        rt.reduced_gravity[i] = std::cos(0.3 * i) - 0.2;
        rt.z_tilde[i] = 0.1 * i - 0.3;
    }
    rt.z = Eigen::VectorXd::Zero(r);
    rt.h = h;
    return rt;
}

Eigen::VectorXd state_vector(int n) {
    Eigen::VectorXd x(n);
    for (int i = 0; i < n; ++i) x[i] = std::sin(2.1 * i) * 0.5;
    return x;
}

// Assembles a term's pushes into a dense matrix. Evaluating at zero is enough because the term
// tested with it is quadratic, so its Hessian does not depend on the state.
Eigen::MatrixXd scalar_hessian(EnergyTerm& term, int n) {
    TestAssembler a(true, false);
    a.begin(0);
    term.hessian(Eigen::VectorXd::Zero(n), a);
    // The estimate must match the number of pushed entries exactly, not merely bound it.
    EXPECT_EQ(a.acc1.count, term.hessian_nnz_estimate());
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(n, n);
    for (std::int64_t k = 0; k < a.acc1.count; ++k) {
        const HessianBlock1& b = a.acc1.blocks[static_cast<std::size_t>(k)];
        // Entries are summed, so a position pushed twice adds up as it would in a sparse assembly.
        H(b.row, b.col) += b.values[0];
    }
    return H;
}

TEST(SubspaceTerms, GravityAndInertiaAgainstFiniteDifferences) {
    // The body owns DOFs 5 to 10 of 16, leaving five foreign DOFs on each side that must get no
    // gradient.
    const int r = 6, offset = 5, n = 16;
    SubspaceBodyRuntime rt = make_runtime(r, 0.02);
    auto gravity = subspace::make_subspace_gravity_term(rt, offset);
    auto inertia = subspace::make_subspace_inertia_term(rt, offset);
    const Eigen::VectorXd x = state_vector(n);
    for (EnergyTerm* term : {gravity.get(), inertia.get()}) {
        SCOPED_TRACE(std::string(term->name()));
        const Eigen::VectorXd g = term_gradient(*term, x);
        const Eigen::VectorXd g_fd = fd_gradient(*term, x, 1e-6);
        EXPECT_LT((g - g_fd).norm(), 1e-6 * (1.0 + g.norm()));
        // Only the body's own DOFs move.
        EXPECT_EQ(g.head(offset).norm(), 0.0);
        EXPECT_EQ(g.tail(n - offset - r).norm(), 0.0);
    }
    const Eigen::MatrixXd H = scalar_hessian(*inertia, n);
    const Eigen::MatrixXd H_fd = fd_hessian(*inertia, x, 1e-6);
    // H was assembled at zero and H_fd at x; they can agree only because the energy is quadratic.
    EXPECT_LT((H - H_fd).norm(), 1e-6 * H.norm());
    // Gravity energy is linear in z, so it has no second derivative and nothing to push.
    EXPECT_EQ(gravity->hessian_nnz_estimate(), 0);
    EXPECT_EQ(inertia->capability_flag(), 1);
    EXPECT_EQ(gravity->capability_flag(), 0);
    // Closed forms.
    const Eigen::VectorXd d = x.segment(offset, r) - rt.z_tilde;
    // Dividing by h^2 = 0.0004 magnifies rounding 2500 times, hence a wider tolerance than for
    // gravity below.
    EXPECT_NEAR(inertia->energy(x), 0.5 * d.dot(rt.reduced_mass * d) / (0.02 * 0.02), 1e-9);
    EXPECT_NEAR(gravity->energy(x), x.segment(offset, r).dot(rt.reduced_gravity), 1e-14);
}

TEST(SubspaceTerms, InertiaVanishesAtThePredictionAndGravityAtRest) {
    SubspaceBodyRuntime rt = make_runtime(4, 0.01);
    auto inertia = subspace::make_subspace_inertia_term(rt, 2);
    auto gravity = subspace::make_subspace_gravity_term(rt, 2);
    Eigen::VectorXd x = Eigen::VectorXd::Zero(8);
    EXPECT_EQ(gravity->energy(x), 0.0);
    // With the state equal to the prediction the difference is exactly zero, so energy and
    // gradient can be compared without a tolerance.
    x.segment(2, 4) = rt.z_tilde;
    EXPECT_EQ(inertia->energy(x), 0.0);
    EXPECT_EQ(term_gradient(*inertia, x), Eigen::VectorXd::Zero(8));
    // Changed after the term was built: the term refers to the record instead of copying it, so
    // the new value counts at once.
    rt.reduced_gravity.setZero();
    EXPECT_EQ(gravity->energy(state_vector(8)), 0.0);
    EXPECT_EQ(term_gradient(*gravity, x), Eigen::VectorXd::Zero(8));
}

TEST(SubspaceTerms, ScaledMassIsCachedPerStepSize) {
    SubspaceBodyRuntime rt = make_runtime(5, 0.01);
    subspace::SubspaceInertiaTerm term(0, &rt);
    // Marks a cache that has not been built. A real key is 1 / h^2 and thus positive, so it can
    // never equal -1.
    EXPECT_EQ(term.scaled_mass_key(), -1.0);
    const Eigen::VectorXd x = state_vector(5);
    const double e1 = term.energy(x);
    term_gradient(term, x);
    scalar_hessian(term, 5);
    term.energy(x);
    // Energy, gradient, Hessian and energy again ran at one step size and must have shared a
    // single scaled matrix.
    EXPECT_EQ(term.cache_builds(), 1);
    EXPECT_EQ(term.scaled_mass_key(), 1.0 / (0.01 * 0.01));
    // The same change of h that BDF2 makes when it leaves its first step. The cache has to notice
    // it through the key, as nothing tells the term.
    rt.h = 2.0 / 3.0 * 0.01;
    const double e2 = term.energy(x);
    EXPECT_EQ(term.cache_builds(), 2);
    // Energy scales with 1 / h^2, so a step of 2/3 the size multiplies it by (3/2)^2 = 9/4.
    EXPECT_NEAR(e2 / e1, 9.0 / 4.0, 1e-12);
    term.energy(x);
    EXPECT_EQ(term.cache_builds(), 2);
}

TEST(SubspaceTerms, GenericInertiaPushesRSquaredEntriesRowByRow) {
    SubspaceBodyRuntime rt = make_runtime(7, 0.05);
    subspace::SubspaceInertiaTerm term(10, &rt);
    EXPECT_EQ(term.hessian_nnz_estimate(), 49);
    TestAssembler a(true, false);
    a.begin(0);
    term.hessian(Eigen::VectorXd::Zero(17), a);
    ASSERT_EQ(a.acc1.count, 49);
    for (int i = 0; i < 7; ++i) {
        for (int j = 0; j < 7; ++j) {
            // Entry (i, j) sits at 7 * i + j: for i = 2, j = 3 that is entry 17, at row 12 and
            // column 13 of the full state.
            const HessianBlock1& b = a.acc1.blocks[static_cast<std::size_t>(7 * i + j)];
            EXPECT_EQ(b.row, 10 + i);
            EXPECT_EQ(b.col, 10 + j);
            // Exact equality holds only if the term forms 1 / h^2 first and then multiplies, as
            // done here.
            EXPECT_EQ(b.values[0], (1.0 / (0.05 * 0.05)) * rt.reduced_mass(i, j));
        }
    }
}

TEST(SubspaceTerms, HandlesInertiaPushesTwelveByTwelveBlocks) {
    // 24 coordinates are two handles, pushed as 2 * 2 blocks instead of 576 scalars. The offset 24
    // is a multiple of 12, so the body starts on a block boundary.
    SubspaceBodyRuntime rt = make_runtime(24, 0.05);
    subspace::SubspaceHandlesInertiaTerm term(24, &rt);
    EXPECT_EQ(term.hessian_nnz_estimate(), 4);
    TestAssembler a(false, true);
    a.begin(0);
    term.hessian(Eigen::VectorXd::Zero(48), a);
    expect_two_handle_blocks(a.acc12, (1.0 / (0.05 * 0.05)) * rt.reduced_mass);
}

TEST(SubspaceTerms, MissingAccumulatorNamesTheTerm) {
    // Size 12 suits both terms, which leaves the missing accumulator as the one reason to throw.
    // Both report the same name, so the block size in the message tells them apart.
    SubspaceBodyRuntime rt = make_runtime(12, 0.05);
    subspace::SubspaceInertiaTerm generic(0, &rt);
    subspace::SubspaceHandlesInertiaTerm handles(0, &rt);
    TestAssembler scalar_only(true, false), blocks_only(false, true);
    expect_throw_message<std::runtime_error>(
        [&] { generic.hessian(Eigen::VectorXd::Zero(12), blocks_only); },
        "EnergyTerm 'subspace_inertia' wants a BlockSize=1 accumulator but the active Assembler doesn't expose one");
    expect_throw_message<std::runtime_error>(
        [&] { handles.hessian(Eigen::VectorXd::Zero(12), scalar_only); },
        "EnergyTerm 'subspace_inertia' wants a BlockSize=12 accumulator but the active Assembler doesn't expose one");
}

TEST(DenseHessianPush, ConsecutivePushesEmptyMatricesAndInternalErrors) {
    BlockAccumulator1 acc1;
    Eigen::MatrixXd A = Eigen::MatrixXd::Constant(2, 2, 1.5);
    Eigen::MatrixXd B = Eigen::MatrixXd::Zero(3, 3);  // zeros are pushed too
    subspace::add_dense_hessian_scalar(acc1, A, 4);
    subspace::add_dense_hessian_scalar(acc1, B, 9);
    // The second push is appended: 2 * 2 + 3 * 3 = 13. Entry 3 is the last of A, at 4 + 1 = 5, and
    // entry 4 the first of B, at 9.
    ASSERT_EQ(acc1.count, 13);
    EXPECT_EQ(acc1.blocks[3].row, 5);
    EXPECT_EQ(acc1.blocks[3].col, 5);
    EXPECT_EQ(acc1.blocks[4].row, 9);
    EXPECT_EQ(acc1.blocks[4].col, 9);
    EXPECT_EQ(acc1.blocks[12].row, 11);
    // An empty matrix is accepted and adds nothing.
    subspace::add_dense_hessian_scalar(acc1, Eigen::MatrixXd(0, 0), 0);
    EXPECT_EQ(acc1.count, 13);
    EXPECT_THROW(subspace::add_dense_hessian_scalar(acc1, Eigen::MatrixXd::Zero(2, 3), 0), std::logic_error);

    BlockAccumulator12 acc12;
    // Offsets count blocks here, not DOFs. The 12 x 24 matrix is one block row of two, landing at
    // (1, 5) and (1, 6), so unlike the scalar push this one takes matrices that are not square.
    subspace::add_dense_hessian_blocks12(acc12, Eigen::MatrixXd::Ones(12, 24), 1, 5);
    ASSERT_EQ(acc12.count, 2);
    EXPECT_EQ(acc12.blocks[1].row, 1);
    EXPECT_EQ(acc12.blocks[1].col, 6);
    subspace::add_dense_hessian_blocks12(acc12, Eigen::MatrixXd(0, 0), 0, 0);
    EXPECT_EQ(acc12.count, 2);
    // A tail that is not a whole block is an internal error, never dropped silently.
    EXPECT_THROW(subspace::add_dense_hessian_blocks12(acc12, Eigen::MatrixXd::Ones(13, 24), 0, 0), std::logic_error);
    EXPECT_THROW(subspace::add_dense_hessian_blocks12(acc12, Eigen::MatrixXd::Ones(24, 11), 0, 0), std::logic_error);
    // The sizes are checked before anything is pushed, so a refused matrix leaves no partial
    // blocks behind.
    EXPECT_EQ(acc12.count, 2);
}

}  // namespace
}  // namespace quoril::test
