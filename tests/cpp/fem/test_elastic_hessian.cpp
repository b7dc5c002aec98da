// Hessians of the thirty elastic term classes: the exact Hessian against
// central differences of the gradient, the projected Hessian against an
// independent per-point eigen-clamp, the block-slot layout, the accumulator
// contract and thread-count independence.

#include <cmath>
#include <random>

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <Eigen/Eigenvalues>

#include "elastic_term_cases.hpp"
#include "fem/constitutive_law.hpp"
#include "fem/fem_elastic_term.hpp"

namespace quoril {
namespace {

using test::TestAssembler;
using test::TestMesh;

// Holds only the mesh and the element records. The tests build their own terms over them, because
// they need exact and projected versions side by side, sometimes at another offset or over other
// records.
template <class Case>
class ElasticHessian : public ::testing::Test {
protected:
    using Term = FemElasticTerm<Case::kind, Case::model>;
    using Law = typename ConstitutiveLaw<Case::model>::type;
    using Params = typename Case::Params;

    void SetUp() override {
        mesh = test::small_mesh<Case::kind>();
        data = test::make_element_data<Case::kind, Params>(mesh, test::random_params<Params>(13));
    }
    // The term receives raw pointers into the fixture's mesh and data. dof_offset counts scalars,
    // not nodes, and project selects the eigen-clamped Hessian instead of the exact one.
    std::unique_ptr<Term> make(bool project, std::int32_t dof_offset = 0) const {
        return std::make_unique<Term>(dof_offset, "t", mesh.nodes(), mesh.conn.data(), mesh.elements(), data.data(),
                                      project);
    }
    // A new assembler for each call keeps blocks of an earlier evaluation out of the matrix, so
    // one term can be evaluated repeatedly and the results compared.
    Eigen::MatrixXd dense_hessian(Term& term, const Eigen::VectorXd& x) const {
        TestAssembler assembler;
        assembler.begin(term.hessian_nnz_estimate());
        term.hessian(x, assembler);
        return assembler.dense(x.size());
    }
    Eigen::VectorXd gradient(Term& term, const Eigen::VectorXd& x) const {
        // Must start at zero because the term adds its contribution to whatever is already there.
        Eigen::VectorXd g = Eigen::VectorXd::Zero(x.size());
        term.gradient(x, g);
        return g;
    }
    // Somewhat stronger than a small perturbation of rest, yet meant to keep elements uninverted,
    // so it can be used with all the laws.
    Eigen::VectorXd mild_state(unsigned seed) const {
        std::mt19937 rng(seed);
        const Eigen::Matrix3d A = Eigen::Matrix3d::Identity() + test::random_matrix(rng, 0.25);
        return test::deformed_state(mesh, A, Eigen::Vector3d(0.1, 0.2, 0.3), 0.08, seed);
    }
    // Identity with no shift and no noise gives F = I, the state in which clamping should find
    // nothing to remove.
    Eigen::VectorXd rest_state() const {
        return test::deformed_state(mesh, Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero(), 0.0, 0);
    }

    // Sum over points of w B^T clamp(D_exact) B, with the clamp done by a
    // general symmetric eigen-solver.
    Eigen::MatrixXd clamped_reference(const Eigen::VectorXd& x) const {
        // Built without any of the term's own projection code: only the law's exact derivative is
        // shared, so agreement checks both the clamp and the element assembly.
        constexpr int n = Case::n;
        Eigen::MatrixXd H = Eigen::MatrixXd::Zero(x.size(), x.size());
        for (int e = 0; e < mesh.elements(); ++e) {
            const std::int32_t* nodes = mesh.conn.data() + std::size_t(e) * n;
            Eigen::Matrix<double, 3, n> X;
            for (int a = 0; a < n; ++a) X.col(a) = x.segment<3>(3 * nodes[a]);
            for (int q = 0; q < Case::Q; ++q) {
                const auto G = data[std::size_t(e)].grad(q);
                // X holds the node positions as columns (3 by n) and G the shape gradients as rows
                // (n by 3), so the product is the sum over nodes of position times gradient.
                const Mat3 F = X * G;
                Mat9 D;
                // The false asks for the unclamped derivative; the clamp has to be done here for
                // the reference to be independent.
                Law::stress_derivative(F, data[std::size_t(e)].params[q], false, D);
                Eigen::SelfAdjointEigenSolver<Mat9> eig(D);
                // Negative eigenvalues become zero and the matrix is put together again from the
                // same eigenvectors, which gives the nearest positive semidefinite matrix in the
                // Frobenius norm.
                const Mat9 Dp = eig.eigenvectors() * eig.eigenvalues().cwiseMax(0.0).asDiagonal() *
                                eig.eigenvectors().transpose();
                // B maps the element DOFs (3a + i) to vec(F) (i + 3j).
                Eigen::Matrix<double, 9, 3 * n> B = Eigen::Matrix<double, 9, 3 * n>::Zero();
                // F(i, j) depends on component i of node a with factor G(a, j). For a = 1, i = 2,
                // j = 1 that is row 2 + 3 = 5, column 3 + 2 = 5.
                for (int a = 0; a < n; ++a)
                    for (int i = 0; i < 3; ++i)
                        for (int j = 0; j < 3; ++j) B(i + 3 * j, 3 * a + i) = G(a, j);
                const Eigen::MatrixXd Ke = data[std::size_t(e)].w_detJ[q] * B.transpose() * Dp * B;
                // Nodes are shared between elements, so the blocks are added and not assigned.
                for (int a = 0; a < n; ++a)
                    for (int b = 0; b < n; ++b)
                        H.block<3, 3>(3 * nodes[a], 3 * nodes[b]) += Ke.block<3, 3>(3 * a, 3 * b);
            }
        }
        return H;
    }

    TestMesh mesh;
    std::vector<typename Case::Data> data;
};

TYPED_TEST_SUITE(ElasticHessian, test::AllTermCases, test::TermCaseNames);

// The gradient is verified against the energy in its own test, so differencing it here ties the
// Hessian to the energy too. One perturbed DOF gives a whole column of the matrix.
TYPED_TEST(ElasticHessian, ExactHessianMatchesCentralDifferencesOfTheGradient) {
    auto term = this->make(false);
    std::vector<Eigen::VectorXd> states{this->mild_state(5)};
    constexpr MaterialModel M = TypeParam::model;
    if constexpr (M == MaterialModel::StableNeoHookean || M == MaterialModel::StableFung ||
                  M == MaterialModel::QuadraticVolume) {
        // Inverted elements: these laws are polynomial in F there.
        states.push_back(test::deformed_state(this->mesh, Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero(),
                                              0.45, 21));
    }
    for (const Eigen::VectorXd& x0 : states) {
        const Eigen::MatrixXd H = this->dense_hessian(*term, x0);
        // The floor of 1 keeps the tolerance from shrinking below the round-off of the difference
        // quotient when the entries are small.
        const double scale = std::max(1.0, H.cwiseAbs().maxCoeff());
        Eigen::VectorXd x = x0;
        const double h = 1e-6;
        for (Eigen::Index k = 0; k < x.size(); ++k) {
            x[k] = x0[k] + h;
            const Eigen::VectorXd gp = this->gradient(*term, x);
            x[k] = x0[k] - h;
            const Eigen::VectorXd gm = this->gradient(*term, x);
            // Restored from x0, so each column is differenced around the same state.
            x[k] = x0[k];
            const Eigen::VectorXd col = (gp - gm) / (2 * h);
            ASSERT_LT((col - H.col(k)).cwiseAbs().maxCoeff(), 2e-6 * scale) << "column " << k;
        }
    }
}

// The projection is done per quadrature point, before assembly. A sum of positive semidefinite
// contributions stays so, while clamping the assembled matrix would give a different result from
// this reference.
TYPED_TEST(ElasticHessian, ProjectedHessianIsThePointwiseEigenClampAndNeverIndefinite) {
    auto term = this->make(true);
    for (unsigned seed : {6u, 7u}) {
        const Eigen::VectorXd x = this->mild_state(seed);
        const Eigen::MatrixXd H = this->dense_hessian(*term, x);
        const Eigen::MatrixXd ref = this->clamped_reference(x);
        const double scale = ref.cwiseAbs().maxCoeff();
        EXPECT_LT((H - ref).cwiseAbs().maxCoeff(), 1e-10 * scale);
        // Exact equality: the two mirrored halves must hold the same bits, not merely close
        // values.
        EXPECT_TRUE(H == H.transpose());
        // Eigen sorts the eigenvalues in increasing order, so entry 0 is the smallest.
        const double lo = Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(H, Eigen::EigenvaluesOnly).eigenvalues()[0];
        // A clamped matrix has true zero eigenvalues, rigid translations among them, and round-off
        // can push these slightly below zero.
        EXPECT_GT(lo, -1e-10 * scale);
    }
}

TYPED_TEST(ElasticHessian, AtRestBothPathsGiveTheSameMatrix) {
    const Eigen::VectorXd x = this->rest_state();
    auto exact = this->make(false);
    auto projected = this->make(true);
    const Eigen::MatrixXd He = this->dense_hessian(*exact, x);
    const Eigen::MatrixXd Hp = this->dense_hessian(*projected, x);
    EXPECT_LT((He - Hp).cwiseAbs().maxCoeff(), 1e-10 * He.cwiseAbs().maxCoeff());
}

// Fixes the slot order: element e, then row node a, then column node b. With 4 nodes, e = 1, a =
// 2, b = 3 the slot is 5 + 16 + 8 + 3 = 32, and its mirror is 5 + 16 + 12 + 2 = 35.
TYPED_TEST(ElasticHessian, BlocksFillTheReservedSlotsElementByElement) {
    constexpr int n = TypeParam::n;
    // The block starts at scalar offset 6: node offset 2.
    auto term = this->make(false, 6);
    Eigen::VectorXd x(6 + this->mesh.nodes() * 3);
    // Filler that belongs to no node of this term; reading it would shift the element positions.
    x.head(6).setConstant(-7.0);
    x.tail(3 * this->mesh.nodes()) = this->mild_state(9);
    TestAssembler assembler;
    assembler.begin(0);
    // Reserving five slots first makes the term start at 5, so a term that wrote from slot 0 would
    // be caught.
    const std::int64_t first = assembler.acc.reserve_hessian_blocks(5);  // another term's slots
    ASSERT_EQ(first, 0);
    term->hessian(x, assembler);
    const std::int64_t m = this->mesh.elements();
    ASSERT_EQ(assembler.acc.count, 5 + m * n * n);
    // The estimate counts 3 by 3 blocks, not scalars, and leaves out the slots of other terms.
    ASSERT_EQ(term->hessian_nnz_estimate(), m * n * n);
    for (std::int64_t e = 0; e < m; ++e) {
        for (int a = 0; a < n; ++a) {
            for (int b = 0; b < n; ++b) {
                const HessianBlock3& ab = assembler.acc.blocks[std::size_t(5 + e * n * n + a * n + b)];
                const HessianBlock3& ba = assembler.acc.blocks[std::size_t(5 + e * n * n + b * n + a)];
                ASSERT_EQ(ab.row, 2 + this->mesh.conn[std::size_t(e * n + a)]);
                ASSERT_EQ(ab.col, 2 + this->mesh.conn[std::size_t(e * n + b)]);
                // Values are stored row by row, so the mirrored block must be the transpose: entry
                // 3 i + k here equals entry 3 k + i there, bit for bit.
                for (int i = 0; i < 3; ++i)
                    for (int k = 0; k < 3; ++k) ASSERT_EQ(ab.values[3 * i + k], ba.values[3 * k + i]);
            }
        }
    }
    // Row -1 is what a reserved slot holds until someone writes it, so the other term's slots must
    // still show it.
    for (int s = 0; s < 5; ++s) EXPECT_EQ(assembler.acc.blocks[std::size_t(s)].row, -1);
}

// Compares the raw blocks slot by slot, which is stricter than comparing assembled matrices: a
// changed block order fails even if the sums agree.
TYPED_TEST(ElasticHessian, SameBlocksOnAnyThreadCount) {
    const TestMesh mesh = TypeParam::n <= 8 ? test::make_box_mesh<TypeParam::kind>(5, 5, 5, 0.1, 3)
                                            : test::make_box_mesh<TypeParam::kind>(3, 2, 2, 0.04, 3);
    const auto data = test::make_element_data<TypeParam::kind, typename TypeParam::Params>(
        mesh, test::random_params<typename TypeParam::Params>(2));
    std::mt19937 rng(8);
    const Eigen::Matrix3d A = Eigen::Matrix3d::Identity() + test::random_matrix(rng, 0.2);
    const Eigen::VectorXd x = test::deformed_state(mesh, A, Eigen::Vector3d::Zero(), 0.05, 4);
    for (bool project : {false, true}) {
        typename TestFixture::Term term(0, "t", mesh.nodes(), mesh.conn.data(), mesh.elements(), data.data(), project);
        auto run = [&](int threads) {
            tbb::global_control cap(tbb::global_control::max_allowed_parallelism, std::size_t(threads));
            TestAssembler assembler;
            assembler.begin(term.hessian_nnz_estimate());
            term.hessian(x, assembler);
            // Returns a copy, because the assembler ends with this scope.
            return assembler.acc.blocks;
        };
        const auto one = run(1);
        const auto many = run(64);
        // Asserted before the loop, which indexes both arrays with the size of the first.
        ASSERT_EQ(one.size(), many.size());
        for (std::size_t s = 0; s < one.size(); ++s) {
            ASSERT_EQ(one[s].row, many[s].row);
            ASSERT_EQ(one[s].col, many[s].col);
            ASSERT_TRUE(one[s].values == many[s].values) << "slot " << s;
        }
    }
}

TYPED_TEST(ElasticHessian, MissingAccumulatorIsReportedWithTheTermName) {
    const std::string name = "elastic_" + std::string(ElementKindTraits<TypeParam::kind>::word) + "_" +
                             std::string(material_model_word<TypeParam::model>);
    typename TestFixture::Term full(0, name, this->mesh.nodes(), this->mesh.conn.data(), this->mesh.elements(),
                                    this->data.data(), true);
    // No elements and null arrays: the missing accumulator must be reported here as well, so the
    // check has to come before any early exit for an empty group.
    typename TestFixture::Term empty(0, name, this->mesh.nodes(), nullptr, 0, nullptr, true);
    const Eigen::VectorXd x = this->rest_state();
    for (auto* term : {&full, &empty}) {
        // Built without an accumulator to hand out, which is the condition the term has to report.
        TestAssembler assembler(false);
        try {
            term->hessian(x, assembler);
            FAIL() << "expected std::runtime_error";
        } catch (const std::runtime_error& e) {
            // The whole message is compared, so any change to its wording or to how the name is
            // quoted has to be made here too.
            EXPECT_EQ(std::string(e.what()), "EnergyTerm '" + name +
                                                 "' wants a BlockSize=3 accumulator but the active Assembler "
                                                 "doesn't expose one");
        }
        // The error must come before any slot is reserved.
        EXPECT_EQ(assembler.acc.count, 0);
    }
    // An empty group with an accumulator reserves and writes nothing.
    TestAssembler assembler;
    assembler.begin(0);
    empty.hessian(x, assembler);
    EXPECT_EQ(assembler.acc.count, 0);
    EXPECT_EQ(empty.hessian_nnz_estimate(), 0);
}

// Nearly incompressible points in a world that lets its elastic terms take
// the exact tangent: lam / mu sets each point's ratio (2 mu + lam) / (2 mu).
template <class Params>
std::function<Params(int, int)> params_with_lam_over_mu(unsigned seed, std::function<double(int)> lam_over_mu) {
    // Only lam is replaced; the random shear parameter of each point stays. With lam = 2 mu, for
    // example, the ratio is (2 + 2) / 2 = 2.
    const auto base = test::random_params<Params>(seed);
    // Both functions are captured by value because the returned closure outlives this call.
    return [base, lam_over_mu](int e, int q) {
        Params p = base(e, q);
        // Chosen at compile time: parameter types with a mu0 member are scaled by it, the others
        // by mu.
        if constexpr (requires { p.mu0; })
            p.lam = lam_over_mu(e) * p.mu0;
        else
            p.lam = lam_over_mu(e) * p.mu;
        return p;
    };
}

// Splits the mesh into a stiff and a softer half, evaluates each half alone as exact and as
// projected, and uses sums of these parts as the expected matrix of a term over the whole mesh
// before and after its fallback.
TYPED_TEST(ElasticHessian, NearlyIncompressiblePointsTakeTheExactTangentUntilTheMatrixIsIndefinite) {
    using Term = typename TestFixture::Term;
    using Params = typename TypeParam::Params;
    constexpr int n = TypeParam::n;
    // For laws without an exact tangent the switch must change nothing, so the expectations below
    // depend on this flag.
    constexpr bool exact_law = Term::has_exact_tangent;
    const TestMesh& mesh = this->mesh;
    const std::int32_t m = mesh.elements();
    const std::int32_t half = m / 2;
    // With at least one element in the first half the second has one too, since m - half is never
    // smaller than half.
    ASSERT_GE(half, 1);
    // Stretched along x and swollen: the twist and flip curvatures of the
    // stiff points are negative, so projecting them changes the matrix.
    std::mt19937 rng(3);
    const Eigen::Matrix3d A =
        Eigen::Vector3d(1.8, 0.8, 0.8).asDiagonal().toDenseMatrix() + test::random_matrix(rng, 0.03);
    // Both the state and the parts below use the full node numbering, so their matrices have equal
    // size and can be added.
    const Eigen::VectorXd x = test::deformed_state(mesh, A, Eigen::Vector3d(0.1, -0.2, 0.05), 0.02, 4);
    // Elements [0, half): lam 20 mu (ratio 11, above the onset); the rest
    // lam 9 mu (ratio 5.5, nu 0.45: below it).
    const auto data = test::make_element_data<TypeParam::kind, Params>(
        mesh, params_with_lam_over_mu<Params>(13, [half](int e) { return e < half ? 20.0 : 9.0; }));
    auto dense = [&](Term& term) {
        TestAssembler assembler;
        assembler.begin(term.hessian_nnz_estimate());
        term.hessian(x, assembler);
        return assembler.dense(x.size());
    };
    // A sub-range shifts the connectivity by first times n entries but the records by first only.
    // The node count stays that of the whole mesh, which keeps the DOF numbering unchanged.
    auto term_over = [&](std::int32_t first, std::int32_t count, bool project) {
        return std::make_unique<Term>(0, "t", mesh.nodes(), mesh.conn.data() + std::size_t(first) * n, count,
                                      data.data() + first, project);
    };
    // The parts: each element range on its exact or its projected tangent.
    const Eigen::MatrixXd hi_exact = dense(*term_over(0, half, false));
    const Eigen::MatrixXd hi_projected = dense(*term_over(0, half, true));
    const Eigen::MatrixXd lo_exact = dense(*term_over(half, m - half, false));
    const Eigen::MatrixXd lo_projected = dense(*term_over(half, m - half, true));
    const Eigen::MatrixXd projected = hi_projected + lo_projected;
    const double scale = projected.cwiseAbs().maxCoeff();
    if (exact_law) {
        // Makes sure that the state really separates the two tangents; otherwise the checks below
        // could not tell which one a term used.
        ASSERT_GT((hi_exact - hi_projected).cwiseAbs().maxCoeff(), 1e-3 * scale);
    }

    // The exact tangent is the gradient's derivative.
    {
        // Done on the stiff half alone, so hi_exact is itself verified before it serves as a
        // reference.
        auto exact = term_over(0, half, false);
        Eigen::VectorXd y = x;
        const double h = 1e-6;
        for (Eigen::Index k = 0; k < y.size(); ++k) {
            y[k] = x[k] + h;
            const Eigen::VectorXd gp = this->gradient(*exact, y);
            y[k] = x[k] - h;
            const Eigen::VectorXd gm = this->gradient(*exact, y);
            y[k] = x[k];
            ASSERT_LT(((gp - gm) / (2 * h) - hi_exact.col(k)).cwiseAbs().maxCoeff(), 2e-6 * scale) << "column " << k;
        }
    }

    // A term no world switched (the subspace precomputation's) projects every point, bit for bit.
    auto whole = term_over(0, m, true);
    const Eigen::MatrixXd untold = dense(*whole);
    EXPECT_LT((untold - projected).cwiseAbs().maxCoeff(), 1e-12 * scale);
    EXPECT_FALSE(whole->has_exact_points());
    // With no exact points there is nothing to fall back from, so the request is refused.
    EXPECT_FALSE(whole->project_after_indefinite(x));

    {
        auto term = term_over(0, m, true);
        // The argument tells whether the world is static; false selects the stepping world's
        // onset.
        term->take_exact_tangent(false);
        EXPECT_EQ(term->has_exact_points(), exact_law);
        // True before any Hessian has been evaluated: points above the onset are exact whatever
        // the state, so a fallback is available from the start.
        EXPECT_EQ(term->can_project_after_indefinite(), exact_law);
        // The points below the onset as a term over them alone has them:
        // exact only where the projection clamps (the test below).
        auto lo = term_over(half, m - half, true);
        lo->take_exact_tangent(false);
        // The stiff half counts as exact only if the law has such a tangent; the softer half goes
        // through a switched term of its own, since its points decide by state.
        const Eigen::MatrixXd want = (exact_law ? hi_exact : hi_projected) + dense(*lo);
        const Eigen::MatrixXd H = dense(*term);
        EXPECT_LT((H - want).cwiseAbs().maxCoeff(), 1e-12 * scale);
        EXPECT_TRUE(H == H.transpose());
        // An indefinite matrix: this state's matrix is the projected one,
        // asked once; the next state tries the exact tangent again.
        EXPECT_EQ(term->project_after_indefinite(x), exact_law);
        EXPECT_FALSE(term->can_project_after_indefinite());
        EXPECT_FALSE(term->project_after_indefinite(x));
        EXPECT_LT((dense(*term) - projected).cwiseAbs().maxCoeff(), 1e-12 * scale);
        term->update(x);
        // Bit for bit the matrix from before the fallback, so update must clear the fallback
        // completely and leave no other trace.
        EXPECT_TRUE(dense(*term) == H);
        // The gradient and energy never depend on the tangent.
        EXPECT_TRUE(this->gradient(*term, x) == this->gradient(*whole, x));
        // Exact comparison, since the choice of tangent may act on the Hessian only; a line search
        // would otherwise see a different energy after a fallback.
        EXPECT_EQ(term->energy(x), whole->energy(x));
    }

    // Without projection every point is exact already: nothing to fall back to.
    auto exact = term_over(0, m, false);
    // Switching a term that does not project must have no effect: it reports no exact points and
    // keeps its matrix.
    exact->take_exact_tangent(false);
    EXPECT_FALSE(exact->has_exact_points());
    EXPECT_FALSE(exact->project_after_indefinite(x));
    EXPECT_LT((dense(*exact) - (hi_exact + lo_exact)).cwiseAbs().maxCoeff(), 1e-12 * scale);
}

// Below the onset (nu 0.451 in a stepping world, 0.4 in a static one) a
// switched term's points keep the projected matrix where the projection
// clamps nothing (at rest, bit for bit) and take the exact tangent where it
// clamps (a stretched layer); above it every point is exact.
TYPED_TEST(ElasticHessian, BelowTheOnsetTheSwitchedTermIsExactWhereTheProjectionClamps) {
    using Term = typename TestFixture::Term;
    using Params = typename TypeParam::Params;
    constexpr bool exact_law = Term::has_exact_tangent;
    struct Case {
        double nu;
        bool static_world;
        bool exact;
    };
    // Poisson ratios on both sides of each onset. The ratio is (1 - nu) / (1 - 2 nu): 0.4 gives
    // 0.6 / 0.2 = 3 and 0.45 gives 0.55 / 0.1 = 5.5, so 0.45 lies below the stepping onset but
    // above the static one.
    for (const Case c : {Case{0.0, false, exact_law}, Case{0.3, false, exact_law}, Case{0.4, false, exact_law},
                         Case{0.45, false, exact_law}, Case{0.0, true, exact_law}, Case{0.3, true, exact_law},
                         Case{0.39, true, exact_law}, Case{0.45, true, exact_law}}) {
        const double nu = c.nu;
        const auto data = test::make_element_data<TypeParam::kind, Params>(this->mesh, [nu](int e, int q) {
            // Young's modulus varies with element and point while nu stays fixed, so all points
            // lie on the same side of the onset. Element 2, point 1 gets 1000 (1 + 0.74 + 0.011) =
            // 1751.
            return Params::from_young_poisson(1e3 * (1.0 + 0.37 * e + 0.011 * q), nu);
        });
        const Eigen::VectorXd x = this->mild_state(8);
        // Never switched, so it supplies the purely projected matrix for the comparisons below.
        Term plain(0, "t", this->mesh.nodes(), this->mesh.conn.data(), this->mesh.elements(), data.data(), true);
        Term term(0, "t", this->mesh.nodes(), this->mesh.conn.data(), this->mesh.elements(), data.data(), true);
        term.take_exact_tangent(c.static_world);
        // Below the ratio a term can fall back only from a matrix in which
        // something clamped.
        const bool by_clamp = c.exact && nu < (c.static_world ? 0.4 : 0.451);
        EXPECT_EQ(term.has_exact_points(), c.exact) << "nu " << nu << " static " << c.static_world;
        // Asked before any evaluation. Above the onset the answer is already yes; below it no
        // matrix exists yet in which something clamped.
        EXPECT_EQ(term.can_project_after_indefinite(), c.exact && !by_clamp)
            << "nu " << nu << " static " << c.static_world;
        if (by_clamp) {
            const Eigen::VectorXd rest = this->rest_state();
            // Exact equality shows that below the onset unclamped points run through the projected
            // path itself, not through an exact path that agrees up to round-off.
            EXPECT_TRUE(this->dense_hessian(term, rest) == this->dense_hessian(plain, rest)) << "nu " << nu;
            EXPECT_FALSE(term.can_project_after_indefinite()) << "nu " << nu;
            EXPECT_FALSE(term.project_after_indefinite(rest)) << "nu " << nu;
            // Squeezed to 0.6 in two directions and stretched to 3 in the third; the determinant
            // is 1.08, so the volume hardly changes while the shape does strongly.
            const Eigen::Matrix3d A = Eigen::Vector3d(0.6, 0.6, 3.0).asDiagonal();
            const Eigen::VectorXd xs = test::deformed_state(this->mesh, A, Eigen::Vector3d::Zero(), 0.0, 0);
            Term exact(0, "t", this->mesh.nodes(), this->mesh.conn.data(), this->mesh.elements(), data.data(),
                       false);
            const Eigen::MatrixXd he = this->dense_hessian(exact, xs);
            const double scale = he.cwiseAbs().maxCoeff();
            // This evaluation also matters for the fallback checks below, because it leaves the
            // term at a state where points have clamped.
            EXPECT_LT((this->dense_hessian(term, xs) - he).cwiseAbs().maxCoeff(), 1e-10 * scale) << "nu " << nu;
            // At nu 0.45 this stretch clamps nothing: the two matrices are one.
            if (!((this->dense_hessian(plain, xs) - he).cwiseAbs().maxCoeff() > 1e-3 * scale)) {
                // Only the two larger Poisson ratios may skip the rest; with a smaller one the
                // stretch has to clamp, or the case would prove nothing.
                EXPECT_GE(nu, 0.4);
                continue;
            }
            EXPECT_TRUE(term.can_project_after_indefinite()) << "nu " << nu;
            // Granting the request changes what the next evaluation returns, so the comparison
            // with the plain term has to follow it.
            EXPECT_TRUE(term.project_after_indefinite(xs)) << "nu " << nu;
            EXPECT_TRUE(this->dense_hessian(term, xs) == this->dense_hessian(plain, xs)) << "nu " << nu;
        }
        // What remains is for laws without an exact tangent: they refuse the fallback, and
        // switching leaves their matrix bit for bit the projected one.
        if (c.exact) continue;
        EXPECT_FALSE(term.project_after_indefinite(x));
        EXPECT_TRUE(this->dense_hessian(term, x) == this->dense_hessian(plain, x))
            << "nu " << nu << " static " << c.static_world;
    }
}

// The tet_p1 quadratic-volume kernel on hand-made records.
class TetP1QuadraticVolumeHessian : public ::testing::Test {
protected:
    using Term = FemElasticTerm<SolidDiscretization::tet_p1, MaterialModel::QuadraticVolume>;
    using Data = Term::ElementData;

    void SetUp() override {
        // Three tets on six nodes, each with its own rest shape.
        rest << 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1.2, 1.1, 0.9, -0.3, 0.8, 1.4;
        conn = {0, 1, 2, 3, 1, 2, 3, 4, 5, 0, 3, 2};
        for (int e = 0; e < 3; ++e) {
            Eigen::Matrix<double, 4, 3> X;
            for (int a = 0; a < 4; ++a) X.row(a) = rest.row(conn[std::size_t(4 * e + a)]);
            Eigen::Matrix3d E;
            for (int k = 0; k < 3; ++k) E.col(k) = (X.row(k + 1) - X.row(0)).transpose();
            // Exchanging two nodes flips the sign of the determinant. Connectivity, X and E must
            // be swapped together, or the gradients would belong to other nodes than the
            // connectivity names.
            if (E.determinant() < 0.0) {
                std::swap(conn[std::size_t(4 * e + 1)], conn[std::size_t(4 * e + 2)]);
                X.row(1).swap(X.row(2));
                E.col(0).swap(E.col(1));
            }
            // Also rules out a flat tet, for which E could not be inverted below.
            ASSERT_GT(E.determinant(), 0.0);
            Data d;
            // Chain rule: the reference gradients times the inverse edge matrix give gradients
            // with respect to rest coordinates, one row per node.
            d.grad(0) = tet_p1_shape_gradients() * E.inverse();
            d.w_detJ[0] = E.determinant() / 6.0;
            d.params[0] = LameParams{50.0 + e, 3.0 + e};  // mu must not matter
            data.push_back(d);
        }
    }
    Eigen::VectorXd state(double s) const {
        Eigen::VectorXd x(18);
        for (int i = 0; i < 6; ++i) x.segment<3>(3 * i) = s * rest.row(i).transpose();
        return x;
    }
    Eigen::Matrix<double, 6, 3, Eigen::RowMajor> rest;
    std::vector<std::int32_t> conn;
    std::vector<Data> data;
};

// At J = 1 only the outer product of the volume gradient is left. With a positive factor it is
// positive semidefinite of rank one, so the projected and the exact matrix must both equal it.
TEST_F(TetP1QuadraticVolumeHessian, UndeformedElementIsVolumeTimesLamTimesGradientOuterProduct) {
    for (bool project : {false, true}) {
        Term term(0, "elastic_tet_p1_quadratic_volume", 6, conn.data(), 3, data.data(), project);
        TestAssembler assembler;
        // Three tets with 4 by 4 node pairs each make 48 blocks.
        assembler.begin(48);
        term.hessian(state(1.0), assembler);
        for (int e = 0; e < 3; ++e) {
            const auto G = data[std::size_t(e)].grad(0);
            const double V = data[std::size_t(e)].w_detJ[0];
            const double lam = data[std::size_t(e)].params[0].lam;
            for (int a = 0; a < 4; ++a)
                for (int b = 0; b < 4; ++b) {
                    const HessianBlock3& blk = assembler.acc.blocks[std::size_t(16 * e + 4 * a + b)];
                    for (int i = 0; i < 3; ++i)
                        for (int j = 0; j < 3; ++j)
                            EXPECT_NEAR(blk.values[3 * i + j], V * lam * G(a, i) * G(b, j), 1e-12 * lam)
                                << "project " << project;
                }
        }
    }
}

TEST_F(TetP1QuadraticVolumeHessian, ScaledElementIsIndefiniteUnlessProjected) {
    // One state on each side of rest: J is 0.512 for 0.8 and 2.197 for 1.3. The second derivative
    // of J has eigenvalues of both signs, so compression and expansion each leave a negative
    // direction.
    for (double s : {0.8, 1.3}) {
        for (bool project : {false, true}) {
            Term term(0, "q", 6, conn.data(), 3, data.data(), project);
            TestAssembler assembler;
            assembler.begin(48);
            term.hessian(state(s), assembler);
            for (int e = 0; e < 3; ++e) {
                // Each element is checked alone, because in an assembled matrix a neighbour's
                // stiffness could cover a negative direction.
                Eigen::Matrix<double, 12, 12> K;
                for (int a = 0; a < 4; ++a)
                    for (int b = 0; b < 4; ++b)
                        for (int i = 0; i < 3; ++i)
                            for (int j = 0; j < 3; ++j)
                                K(3 * a + i, 3 * b + j) =
                                    assembler.acc.blocks[std::size_t(16 * e + 4 * a + b)].values[3 * i + j];
                EXPECT_TRUE(K == K.transpose());
                const double lo = Eigen::SelfAdjointEigenSolver<Eigen::Matrix<double, 12, 12>>(K).eigenvalues()[0];
                if (project) {
                    EXPECT_GT(lo, -1e-12 * K.cwiseAbs().maxCoeff());
                } else {
                    // Asks for a clearly negative eigenvalue, well beyond round-off, so the
                    // projected case is known to have had something to remove.
                    EXPECT_LT(lo, -1e-3 * K.cwiseAbs().maxCoeff()) << "s = " << s;
                }
            }
        }
    }
}

// The scalar offset 9 is three nodes, so rows and columns start at 3. With seven slots taken
// first, element 2 with a = 1, b = 3 lands in slot 7 + 32 + 4 + 3 = 46.
TEST_F(TetP1QuadraticVolumeHessian, ElementsLandInTheirOwnRecordsWhateverTheSubRange) {
    Term term(9, "q", 6, conn.data(), 3, data.data(), false);
    Eigen::VectorXd x = Eigen::VectorXd::Zero(9 + 18);
    x.tail(18) = state(1.1);
    TestAssembler assembler;
    assembler.begin(0);
    const std::int64_t before = assembler.acc.reserve_hessian_blocks(7);
    ASSERT_EQ(before, 0);
    term.hessian(x, assembler);
    ASSERT_EQ(assembler.acc.count, 7 + 48);
    for (int e = 0; e < 3; ++e)
        for (int a = 0; a < 4; ++a)
            for (int b = 0; b < 4; ++b) {
                const HessianBlock3& blk = assembler.acc.blocks[std::size_t(7 + 16 * e + 4 * a + b)];
                // Read from conn after SetUp, which may have swapped two nodes of a tet, and not
                // from the literal list there.
                EXPECT_EQ(blk.row, 3 + conn[std::size_t(4 * e + a)]);
                EXPECT_EQ(blk.col, 3 + conn[std::size_t(4 * e + b)]);
            }
}

}  // namespace
}  // namespace quoril
