/*
 * Checks the inertia and gravity energies of affine bodies against finite differences, closed
 * forms and direct integration over a solid. Each body has twelve unknowns, three for translation
 * and then the columns of A, and the terms read masses, predictions and the effective timestep
 * from a shared host. Most tests put a padding block before the bodies, which reveals a term that
 * ignores its DOF offset. Host data has to be in place before a term is evaluated, since a change
 * to it shows in the next call.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>

#include <Eigen/Dense>
#include <tbb/global_control.h>

#include "affine/affine_api.hpp"
#include "affine/affine_host.hpp"
#include "affine/affine_inertia_terms.hpp"
#include "affine/affine_term_test_support.hpp"
#include "core/block_spmat_assembler.hpp"
#include "core/simulator_factory.hpp"
#include "core/world.hpp"
#include "test_support/finite_difference.hpp"

namespace quoril::affine {
namespace {

using test::assembled_hessian;
using test::padded_affine_layout;
using test::padded_state;
using test::random_host;
using test::term_gradient;

TEST(AffineInertiaTerms, NamesFlagsAndFactories) {
    AffineHost host;
    // The 12 is the DOF where the first body would start. The x below has just twelve entries, so
    // an access to a body that is not there would run past its end.
    const auto inertia = make_affine_inertia_term(host, 12);
    const auto gravity = make_affine_gravity_term(host, 12);
    EXPECT_EQ(inertia->name(), "affine_inertia");
    EXPECT_EQ(gravity->name(), "affine_gravity");
    EXPECT_EQ(inertia->capability_flag(), 1);
    EXPECT_EQ(gravity->capability_flag(), 0);
    const Eigen::VectorXd x = Eigen::VectorXd::Zero(12);
    // Neither term limits the step, so the proposed length comes back unchanged.
    EXPECT_EQ(inertia->max_step(x, x, 0.37), 0.37);
    EXPECT_EQ(gravity->max_step(x, x, 0.37), 0.37);
    // No body: zero energies, nothing added.
    EXPECT_EQ(inertia->energy(x), 0.0);
    EXPECT_EQ(gravity->energy(x), 0.0);
    EXPECT_TRUE(term_gradient(*inertia, x).isZero());
    EXPECT_TRUE(term_gradient(*gravity, x).isZero());
    EXPECT_EQ(inertia->hessian_nnz_estimate(), 0);
}

TEST(AffineInertiaTerms, InertiaGradientAndHessianMatchFiniteDifferences) {
    std::mt19937 rng(41);
    const std::int32_t n = 3;
    AffineHost host = random_host(n, rng);
    const StateLayout layout = padded_affine_layout(n);
    const auto term = make_affine_inertia_term(host, layout.block_offset("affine"));
    const Eigen::VectorXd x = padded_state(n, rng, 0.3);
    auto f = [&](const Eigen::VectorXd& y) { return term->energy(y); };
    auto grad = [&](const Eigen::VectorXd& y) { return term_gradient(*term, y); };
    const Eigen::VectorXd g = grad(x);
    // The tolerance is relative to the largest entry, because the random masses divided by the
    // squared timestep make the gradient large.
    EXPECT_LT((quoril::test::fd_gradient(f, x, 1e-5) - g).cwiseAbs().maxCoeff(), 1e-6 * g.cwiseAbs().maxCoeff());
    EXPECT_TRUE(g.head(12).isZero());  // the padding block is not touched
    const Eigen::MatrixXd H = assembled_hessian(*term, layout, x);
    const Eigen::MatrixXd Hfd = quoril::test::fd_jacobian(grad, x, 1e-5);
    EXPECT_LT((H - Hfd).cwiseAbs().maxCoeff(), 1e-6 * H.cwiseAbs().maxCoeff());
    // A second check that bypasses the gradient code. Second differences divide by the step
    // squared, which magnifies rounding, hence the larger step of 1e-3 and the looser bound.
    const Eigen::MatrixXd Hfd2 = quoril::test::fd_hessian(f, x, 1e-3);
    EXPECT_LT((H - Hfd2).cwiseAbs().maxCoeff(), 1e-5 * H.cwiseAbs().maxCoeff());
}

TEST(AffineInertiaTerms, AtThePredictionOnlyTheHessianRemains) {
    std::mt19937 rng(5);
    const std::int32_t n = 2;
    AffineHost host = random_host(n, rng);
    const StateLayout layout = padded_affine_layout(n);
    const auto term = make_affine_inertia_term(host, 12);
    Eigen::VectorXd x = Eigen::VectorXd::Zero(12 + 12 * n);
    // Copying the prediction makes the difference x - x_hat exactly zero, so the energy can be
    // compared with 0.0 without a tolerance.
    for (int b = 0; b < n; ++b) x.segment<12>(12 + 12 * b) = host.predicted_state.col(b);
    EXPECT_EQ(term->energy(x), 0.0);
    EXPECT_TRUE(term_gradient(*term, x).isZero());
    const double h = 0.1;
    // The scale is one over the squared effective timestep. With h = 0.1 backward Euler gives 100,
    // while BDF2 has 0.2/3 as its effective step and gives 225.
    struct Case {
        const char* what;
        double effective;
        double scale;
    };
    // Under BDF2 with a history the predictor stores 2/3 h.
    for (const Case& c : {Case{"backward Euler", h, 1.0 / (h * h)}, Case{"BDF2", 2.0 / 3.0 * h, 9.0 / (4.0 * h * h)}}) {
        SCOPED_TRACE(c.what);
        host.effective_timestep = c.effective;  // read afresh at every call
        const Eigen::MatrixXd H = assembled_hessian(*term, layout, x);
        for (int b = 0; b < n; ++b) {
            const Eigen::MatrixXd expected = c.scale * host.mass_matrices[static_cast<std::size_t>(b)];
            EXPECT_LT((H.block(12 + 12 * b, 12 + 12 * b, 12, 12) - expected).cwiseAbs().maxCoeff(),
                      1e-12 * expected.cwiseAbs().maxCoeff());
            // No coupling of translation with the linear part; A_ia couples only with A_ib.
            EXPECT_TRUE(H.block(12 + 12 * b, 12 + 12 * b + 3, 3, 9).isZero(0.0));
            // Within a body, A_ia sits at 3 + 3a + i. Row i of A moves only coordinate i of the
            // points, so entries from different rows never mix. For example, DOF 4 (a = 0, i = 1)
            // and DOF 6 (a = 1, i = 0) must have a zero between them.
            for (int a = 0; a < 3; ++a)
                for (int i = 0; i < 3; ++i)
                    for (int bb = 0; bb < 3; ++bb)
                        for (int j = 0; j < 3; ++j)
                            if (i != j) {
                                EXPECT_EQ(H(12 + 12 * b + 3 + 3 * a + i, 12 + 12 * b + 3 + 3 * bb + j), 0.0);
                            }
        }
        EXPECT_TRUE(H.topRows(12).isZero(0.0));
        EXPECT_TRUE(H.block(12, 24, 12, 12).isZero(0.0));  // bodies do not couple
    }
}

TEST(AffineInertiaTerms, BlocksFillConsecutiveSlotsAfterEarlierOnes) {
    std::mt19937 rng(8);
    AffineHost host = random_host(2, rng);
    const auto term = make_affine_inertia_term(host, 24);  // node base 2
    Block12SpMatAssembler a;
    a.analyze(padded_affine_layout(3));
    a.begin(5);
    BlockAccumulator12& acc = *a.accumulator12();
    // The reservation takes slots 0 to 2, so the two bodies must land in slots 3 and 4 and bring
    // the count to 5. A term that wrote from slot 0 would overwrite the blocks of another term.
    acc.reserve_hessian_blocks(3);  // another term's blocks
    const Eigen::VectorXd x = Eigen::VectorXd::Zero(48);
    term->hessian(x, a);
    ASSERT_EQ(acc.count, 5);
    // This relies on random_host setting an effective timestep of 0.05, which makes the factor
    // 400.
    const double s = 1.0 / (0.05 * 0.05);
    for (int b = 0; b < 2; ++b) {
        const auto& blk = acc.blocks[static_cast<std::size_t>(3 + b)];
        // Rows and columns count 12-DOF nodes, not single DOFs: offset 24 is node 2, so the bodies
        // are nodes 2 and 3.
        EXPECT_EQ(blk.row, 2 + b);
        EXPECT_EQ(blk.col, 2 + b);
        const Matrix12d& M = host.mass_matrices[static_cast<std::size_t>(b)];
        // Block values are stored row by row, entry (i, j) at 12 * i + j.
        for (int i = 0; i < 12; ++i)
            for (int j = 0; j < 12; ++j) EXPECT_DOUBLE_EQ(blk.values[static_cast<std::size_t>(12 * i + j)], s * M(i, j));
    }
}

TEST(AffineInertiaTerms, InertiaNeedsTheTwelveBlockAccumulatorEvenWithoutBodies) {
    AffineHost host;
    const auto inertia = make_affine_inertia_term(host, 0);
    const auto gravity = make_affine_gravity_term(host, 0);
    BlockSpMatAssembler three;
    const Eigen::VectorXd x;
    try {
        // The accumulator is requested before the body count matters, so a mismatched assembler is
        // reported even for an empty host.
        inertia->hessian(x, three);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "EnergyTerm 'affine_inertia' wants a BlockSize=12 accumulator but the active Assembler doesn't "
                  "expose one");
    }
    // Gravity energy is linear in x, so its Hessian is zero and it has no need of an accumulator.
    EXPECT_NO_THROW(gravity->hessian(x, three));  // gravity pushes nothing
    EXPECT_EQ(gravity->hessian_nnz_estimate(), 0);
}

TEST(AffineInertiaTerms, GravityIsTheWeightAtTheTranslation) {
    AffineHost host;
    host.body_count = 1;
    host.mass_matrices.push_back(test::affine_mass(2.0, Eigen::Matrix3d::Identity()));
    host.gravity = Eigen::Vector3d(0.0, 0.0, -9.81);
    const auto term = make_affine_gravity_term(host, 0);
    Eigen::VectorXd x = Eigen::VectorXd::Zero(12);
    // Raising a mass of 2 by one metre against gravity costs 2 * 9.81 * 1 = 19.62.
    x[2] = 1.0;
    EXPECT_NEAR(term->energy(x), 19.62, 1e-12);
    // The translation is that of the centre of mass, so stretching or turning the body about it
    // does not change the potential energy.
    x.tail<9>() << 2, 0.3, -1, 4, 5, 6, -7, 8, 0.5;  // A does not enter
    EXPECT_NEAR(term->energy(x), 19.62, 1e-12);

    std::mt19937 rng(2);
    const std::int32_t n = 3;
    AffineHost many = random_host(n, rng);
    const auto g3 = make_affine_gravity_term(many, 12);
    const Eigen::VectorXd y = padded_state(n, rng, 0.5);
    const Eigen::VectorXd g = term_gradient(*g3, y);
    auto f = [&](const Eigen::VectorXd& z) { return g3->energy(z); };
    EXPECT_LT((quoril::test::fd_gradient(f, y, 1e-5) - g).cwiseAbs().maxCoeff(), 1e-8);
    for (int b = 0; b < n; ++b) {
        EXPECT_TRUE(g.segment<9>(12 + 12 * b + 3).isZero(0.0));
        // Any of the first three diagonal entries of the mass matrix is the total mass.
        const double m = many.mass_matrices[static_cast<std::size_t>(b)](0, 0);
        // The gradient is minus the weight and does not depend on the state.
        for (int k = 0; k < 3; ++k) EXPECT_DOUBLE_EQ(g[12 + 12 * b + k], -m * many.gravity[k]);
    }
    EXPECT_TRUE(g.head(12).isZero(0.0));
}

// Exact integrals over the solid by fanning each surface triangle into a
// tetrahedron with a reference point: for a tet of signed volume v and
// vertices p_0..p_3, int x = v/4 sum p_i and
// int x x^T = v/20 (sum p_i p_i^T + (sum p_i)(sum p_i)^T).
struct SolidIntegrals {
    double volume = 0.0;
    // Integral of x over the solid; dividing it by the volume gives the centroid.
    Eigen::Vector3d first = Eigen::Vector3d::Zero();
    // Integral of x x^T about the origin, which callers must shift to the centroid themselves.
    Eigen::Matrix3d second = Eigen::Matrix3d::Zero();
};

SolidIntegrals integrate_solid(const RowMatX3d& V, const AffineTriangles& F, const Eigen::Vector3d& ref) {
    SolidIntegrals out;
    for (Eigen::Index t = 0; t < F.rows(); ++t) {
        const Eigen::Vector3d p[4] = {ref, V.row(F(t, 0)).transpose(), V.row(F(t, 1)).transpose(),
                                      V.row(F(t, 2)).transpose()};
        // The volume is signed. Tetrahedra on faces turned towards the reference point count
        // negative and cancel the excess, so the point may lie outside the solid. This needs a
        // closed surface with consistent outward winding.
        const double v = (p[1] - p[0]).dot((p[2] - p[0]).cross(p[3] - p[0])) / 6.0;
        Eigen::Vector3d sum = Eigen::Vector3d::Zero();
        Eigen::Matrix3d outer = Eigen::Matrix3d::Zero();
        for (const auto& q : p) {
            sum += q;
            outer += q * q.transpose();
        }
        out.volume += v;
        out.first += v / 4.0 * sum;
        out.second += v / 20.0 * (outer + sum * sum.transpose());
    }
    return out;
}

// A skewed hexahedron (a sheared, stretched and shifted box): no symmetry
// makes its second moments diagonal.
std::pair<RowMatX3d, AffineTriangles> skewed_box() {
    RowMatX3d V(8, 3);
    V << 0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1;
    Eigen::Matrix3d L;
    // The determinant is 1.632, which is also the volume of the box. Being positive, it keeps the
    // outward winding of the triangles.
    L << 2.0, 0.4, 0.1, 0.0, 1.2, -0.3, 0.2, 0.0, 0.7;
    const Eigen::RowVector3d shift(0.5, -1.0, 2.0);
    for (int i = 0; i < 8; ++i) V.row(i) = (L * V.row(i).transpose()).transpose() + shift;
    AffineTriangles F(12, 3);
    F << 0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4, 2, 3, 7, 2, 7, 6, 0, 4, 7, 0, 7, 3, 1, 2, 6, 1, 6, 5;
    return {V, F};
}

TEST(AffineInertiaTerms, MassMatrixIsTheDensityIntegralOfTheBody) {
    World world = make_world(WorldConfig{});
    const auto [V, F] = skewed_box();
    const double rho = 750.0;
    add_affine_body(world, V, F, rho, 1e6);
    AffineHost host;
    ASSERT_EQ(gather_affine_bodies(world.registry, host), 1);

    // This reference point lies outside the box, whose lowest y is -1.3, so the signed
    // cancellation is exercised too.
    const SolidIntegrals I = integrate_solid(V, F, Eigen::Vector3d(3.0, -2.0, 1.0));
    ASSERT_GT(I.volume, 0.0);
    const Eigen::Vector3d c = I.first / I.volume;
    // Shifts the second moment from the origin to the centroid. For a unit cube with a corner at
    // the origin, the diagonal goes from 1/3 to 1/3 - 1/4 = 1/12.
    const Eigen::Matrix3d S = rho * (I.second - I.volume * c * c.transpose());
    const Matrix12d expected = test::affine_mass(rho * I.volume, S);

    const double h = 0.02;
    host.effective_timestep = h;
    const auto term = make_affine_inertia_term(host, 0);
    StateLayout layout;
    layout.add_block({"affine", 1, 12, BlockKind::Nodal, 1.0});
    layout.allocate_state();
    const Eigen::VectorXd x = host.rest_state.col(0);
    // The term measures the distance from the prediction. Setting it to the rest state makes the
    // displacement used further down exactly h * qdot.
    host.predicted_state = host.rest_state;
    // The inertia Hessian is M / h^2, so multiplying by h^2 leaves the bare mass matrix for
    // comparison.
    const Eigen::MatrixXd H = assembled_hessian(*term, layout, x) * (h * h);
    EXPECT_LT((H - expected).cwiseAbs().maxCoeff(), 1e-10 * expected.cwiseAbs().maxCoeff());
    EXPECT_LT((host.centers_of_mass[0] - c).norm(), 1e-12);

    // Kinetic energy of a random affine motion, integrated pointwise over the
    // solid: 1/2 rho int |tdot + Adot (X - c)|^2 = 1/2 qdot^T M qdot.
    std::mt19937 rng(3);
    const Eigen::Matrix3d Adot = test::random_matrix(rng);
    const Eigen::Vector3d tdot(0.3, -1.1, 0.6);
    Eigen::Matrix<double, 12, 1> qdot;
    // Eigen stores Adot column by column, the same order as the A entries of the state.
    qdot << tdot, Eigen::Map<const Eigen::Matrix<double, 9, 1>>(Adot.data());
    const Eigen::Matrix3d second_c = I.second - I.volume * c * c.transpose();  // int (X-c)(X-c)^T
    // The cross term between tdot and Adot drops out because X - c integrates to zero over the
    // solid.
    const double ke = 0.5 * rho * (I.volume * tdot.squaredNorm() + (Adot * second_c * Adot.transpose()).trace());
    // At x - x_hat = h qdot the inertia energy is exactly that kinetic energy.
    const Eigen::VectorXd moved = x + h * qdot;
    // The 1/h^2 in the energy cancels the h^2 from the squared displacement, leaving 1/2 qdot^T M
    // qdot.
    EXPECT_NEAR(term->energy(moved), ke, 1e-10 * ke);
}

TEST(AffineInertiaTerms, SameResultsOnOneAndEightThreads) {
    std::mt19937 rng(17);
    const std::int32_t n = 5000;  // several energy chunks and gradient ranges
    AffineHost host = random_host(n, rng);
    const StateLayout layout = padded_affine_layout(n);
    const Eigen::VectorXd x = padded_state(n, rng, 0.2);
    const auto inertia = make_affine_inertia_term(host, 12);
    const auto gravity = make_affine_gravity_term(host, 12);
    struct Result {
        double ei, eg;
        Eigen::VectorXd g;
        Eigen::MatrixXd H;
    };
    auto run = [&](int threads) {
        // The limit holds only while this object lives, so it covers everything up to the return
        // of the lambda.
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
        Result r;
        r.ei = inertia->energy(x);
        r.eg = gravity->energy(x);
        r.g = term_gradient(*inertia, x);
        gravity->gradient(x, r.g);
        Block12SpMatAssembler a;
        a.analyze(layout);
        a.begin(n);
        inertia->hessian(x, a);
        a.finalize(std::vector<std::uint8_t>(static_cast<std::size_t>(layout.num_dofs()), 0));
        // Only the first ten bodies are copied to a dense matrix. All 60012 DOFs would need about
        // 29 GB.
        r.H = Eigen::MatrixXd(a.matrix.block(12, 12, 120, 120));
        return r;
    };
    const Result one = run(1);
    const Result eight = run(8);
    // Exact equality is intended. Floating-point addition is not associative, so the sums agree
    // only if the work is split and combined in the same way for every thread count.
    EXPECT_EQ(one.ei, eight.ei);
    EXPECT_EQ(one.eg, eight.eg);
    EXPECT_EQ(one.g, eight.g);
    EXPECT_EQ(one.H, eight.H);
}

}  // namespace
}  // namespace quoril::affine
