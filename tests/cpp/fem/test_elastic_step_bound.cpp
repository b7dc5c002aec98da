// The inversion-free step bound of the log-volume elastic terms: the cubic
// of det(F + t dF), the bound against an independent root search, the cases
// that must leave the step alone, and a compressive Newton solve in which no
// trial state ever reaches det F <= 0.

#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include "elastic_term_cases.hpp"
#include "fem/elastic_step_bound.hpp"
#include "fem/fem_elastic_term.hpp"

namespace quoril {
namespace {

using test::TestMesh;

// Pins the coefficient order: c[k] multiplies t^k, so c[0] is det F and c[3] is det dF. The
// expected value comes from a direct determinant at each t, one of them negative and one zero, so
// an error in a middle coefficient cannot hide behind the end terms. The tolerance scales with the
// determinant but keeps an absolute floor for values near zero.
TEST(DetStepCubic, ReproducesTheDeterminantAlongTheStep) {
    std::mt19937 rng(4);
    for (int k = 0; k < 50; ++k) {
        const Mat3 F = test::random_matrix(rng, 1.5), dF = test::random_matrix(rng, 2.0);
        const auto c = det_step_cubic(F, dF);
        for (double t : {-1.3, 0.0, 0.4, 2.7}) {
            const double want = (F + t * dF).determinant();
            EXPECT_NEAR(c[0] + t * (c[1] + t * (c[2] + t * c[3])), want, 1e-12 * (1 + std::abs(want)));
        }
    }
}

// First t in (1e-12, t_max] with det(F + t dF) = 0, by scanning and
// bisection; +infinity when none.
double first_root_by_bisection(const Mat3& F, const Mat3& dF, double t_max) {
    // The interval is sampled at t_max / 20000, which is 2e-4 for t_max = 4. Starting at 1e-12
    // rather than 0 keeps a point that is already collapsed at t = 0 from being reported as its
    // own first root.
    auto f = [&](double t) { return (F + t * dF).determinant(); };
    const int steps = 20000;
    double a = 1e-12, fa = f(a);
    for (int s = 1; s <= steps; ++s) {
        const double b = t_max * s / steps, fb = f(b);
        if (fa == 0.0) return a;
        // A root shows up as a sign change between neighbouring samples or as an exact zero at the
        // right one. Since the samples are visited in increasing t, the first bracket found holds
        // the smallest root the scan can see.
        if ((fa < 0) != (fb < 0) || fb == 0.0) {
            double lo = a, hi = b;
            for (int it = 0; it < 200; ++it) {
                const double mid = 0.5 * (lo + hi);
                // lo keeps the sign of fa and hi stays at the other sign or at zero, so the root
                // remains bracketed. 200 halvings take the bracket down to the resolution of a
                // double, after which further passes change nothing.
                if ((f(mid) < 0) == (fa < 0) && f(mid) != 0.0) lo = mid; else hi = mid;
            }
            return hi;
        }
        a = b;
        fa = fb;
    }
    return std::numeric_limits<double>::infinity();
}

// Compares max_step with the smallest root over the quadrature points of the whole mesh. The
// reference rebuilds F and dF from nodal columns and uses just the determinant, so it shares no
// root-finding code with the term under test.
template <SolidDiscretization K>
void check_bound_against_bisection(unsigned seed) {
    using Term = FemElasticTerm<K, MaterialModel::NeohookeanBW>;
    constexpr int n = ElementKindTraits<K>::n;
    const TestMesh mesh = test::small_mesh<K>(seed);
    const auto data = test::make_element_data<K, LameParams>(mesh, test::random_params<LameParams>(seed));
    Term term(3, "t", mesh.nodes(), mesh.conn.data(), mesh.elements(), data.data(), false);
    std::mt19937 rng(seed);
    const Eigen::Matrix3d A = Eigen::Matrix3d::Identity() + test::random_matrix(rng, 0.2);
    const Eigen::VectorXd xb = test::deformed_state(mesh, A, Eigen::Vector3d::Zero(), 0.05, seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Eigen::VectorXd dxb(xb.size());
    for (Eigen::Index i = 0; i < dxb.size(); ++i) dxb[i] = u(rng);
    // The term is built with offset 3, so its unknowns start at entry 3 of the global vectors. The
    // three leading entries belong to nothing here; filling them with 9.0 in dx makes a read that
    // ignores the offset change the result.
    Eigen::VectorXd x = Eigen::VectorXd::Zero(xb.size() + 3), dx = Eigen::VectorXd::Constant(xb.size() + 3, 9.0);
    x.tail(xb.size()) = xb;
    dx.tail(xb.size()) = dxb;

    double t_star = std::numeric_limits<double>::infinity();
    for (int e = 0; e < mesh.elements(); ++e) {
        Eigen::Matrix<double, 3, n> X, dX;
        for (int a = 0; a < n; ++a) {
            X.col(a) = xb.segment<3>(3 * mesh.conn[std::size_t(e * n + a)]);
            dX.col(a) = dxb.segment<3>(3 * mesh.conn[std::size_t(e * n + a)]);
        }
        for (int q = 0; q < ElementKindTraits<K>::Q; ++q) {
            // F = X * G is linear in the nodal positions, so the same gradients applied to the
            // nodal directions give dF, and F + t dF is exactly the deformation gradient of x + t
            // dx.
            const auto G = data[std::size_t(e)].grad(q);
            t_star = std::min(t_star, first_root_by_bisection(X * G, dX * G, 4.0));
        }
    }
    // With an infinite t_star the expected value below would be alpha itself, and the comparison
    // would say nothing about roots.
    ASSERT_TRUE(std::isfinite(t_star)) << "the direction should collapse some point within t = 4";
    // The three ceilings reach both branches of the minimum. t_star is at most 4, so 0.9 * t_star
    // is at most 3.6 and alpha = 10 always tests the root; alpha = 0.05 wins as soon as t_star
    // exceeds about 0.056.
    for (double alpha : {1.0, 0.05, 10.0}) {
        const double want = std::min(alpha, 0.9 * t_star);
        EXPECT_NEAR(term.max_step(x, dx, alpha), want, 1e-9 * want) << "alpha " << alpha;
    }
}

TEST(ElasticStepBound, EqualsNineTenthsOfTheFirstRootOnEveryKind) {
    for (unsigned seed : {1u, 2u, 3u}) {
        check_bound_against_bisection<SolidDiscretization::hex_q1>(seed);
        check_bound_against_bisection<SolidDiscretization::tet_p1>(seed);
        check_bound_against_bisection<SolidDiscretization::tet_p2>(seed);
        check_bound_against_bisection<SolidDiscretization::hex_q2_serendipity>(seed);
        check_bound_against_bisection<SolidDiscretization::hex_q2>(seed);
    }
}

// Shares one small hex mesh at offset 0 between checks on hand-picked directions. The term is
// declared after mesh and data, so it is destroyed before the arrays whose pointers it was built
// from.
class NeohookeanBwHexBound : public ::testing::Test {
protected:
    using Term = FemElasticTerm<SolidDiscretization::hex_q1, MaterialModel::NeohookeanBW>;
    void SetUp() override {
        mesh = test::make_box_mesh<SolidDiscretization::hex_q1>(2, 2, 2, 0.1, 5);
        data = test::make_element_data<SolidDiscretization::hex_q1, LameParams>(mesh, test::random_params<LameParams>(1));
        term = std::make_unique<Term>(0, "t", mesh.nodes(), mesh.conn.data(), mesh.elements(), data.data(), true);
        rest = test::deformed_state(mesh, Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero(), 0.0, 0);
    }
    TestMesh mesh;
    std::vector<ElasticElementDataOf<SolidDiscretization::hex_q1, MaterialModel::NeohookeanBW>> data;
    std::unique_ptr<Term> term;
    Eigen::VectorXd rest;
};

TEST_F(NeohookeanBwHexBound, DirectionsThatCannotCollapseLeaveTheStepAlone) {
    const Eigen::VectorXd zero = Eigen::VectorXd::Zero(rest.size());
    EXPECT_EQ(term->max_step(rest, zero, 1.0), 1.0);
    Eigen::VectorXd shift(rest.size());
    // Each node moves by the same vector (2, -1, -1). Shape gradients sum to zero over an element,
    // so dF vanishes up to rounding, and that rounding must not produce a root that shortens the
    // step.
    for (Eigen::Index i = 0; i < shift.size(); ++i) shift[i] = (i % 3 == 0) ? 2.0 : -1.0;
    EXPECT_EQ(term->max_step(rest, shift, 0.8), 0.8);
    // Moving along +rest gives det((1 + t) F) = (1 + t)^3 det F, whose root is at t = -1, behind
    // the start of the step.
    EXPECT_EQ(term->max_step(rest, rest, 1.0), 1.0);  // uniform expansion
    // Everything towards the origin: a threefold root at t = 1.
    EXPECT_NEAR(term->max_step(rest, -rest, 1.0), 0.9, 2e-5);  // a triple root: ill-conditioned to eps^(1/3)
    // The ceiling 0.1 lies below 0.9 times the root, so it must come back unchanged, hence the
    // exact comparison despite the ill-conditioned root.
    EXPECT_EQ(term->max_step(rest, -rest, 0.1), 0.1);
    // The empty group admits anything.
    Term empty(0, "t", mesh.nodes(), nullptr, 0, nullptr, true);
    EXPECT_EQ(empty.max_step(rest, -rest, 0.37), 0.37);
}

// A single tetrahedron whose numbers can be followed by hand. The element coincides with the
// reference one, so its reference gradients serve as physical gradients and the weight is its
// volume, 1/6. The bound is 0.9 * 0.25 = 0.225, which limits a ceiling of 1 but not one of 0.2.
TEST(ElasticStepBoundTetP1, SinglePointLinearRoot) {
    // F = I and dF = diag(-4, 0, 0): det = 1 - 4 t, root 0.25.
    using Term = FemElasticTerm<SolidDiscretization::tet_p1, MaterialModel::NeohookeanBW>;
    Term::ElementData d;
    d.grad(0) = tet_p1_shape_gradients();
    d.w_detJ[0] = 1.0 / 6.0;
    d.params[0] = LameParams{1, 1};
    const std::int32_t conn[4] = {0, 1, 2, 3};
    Term term(0, "t", 4, conn, 1, &d, false);
    Eigen::VectorXd x(12), dx(12);
    const Eigen::Vector3d corner[4] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    for (int a = 0; a < 4; ++a) {
        x.segment<3>(3 * a) = corner[a];
        // Node 1 alone has a nonzero x, so it alone moves, by -4 per unit t. It starts at x = 1
        // and crosses the plane of the other three corners at t = 0.25.
        dx.segment<3>(3 * a) = Eigen::Vector3d(-4 * corner[a].x(), 0, 0);
    }
    EXPECT_NEAR(term.max_step(x, dx, 1.0), 0.225, 1e-15);
    EXPECT_EQ(term.max_step(x, dx, 0.2), 0.2);
    // A point already at det F = 0 does not stop the step that leaves it.
    x.segment<3>(9) = Eigen::Vector3d(0.3, 0.3, 0.0);
    dx.setZero();
    // Node 3 now lies in the plane z = 0 and entry 11 is its z component, so det(F + t dF) = t.
    // The root at t = 0 is the starting point and must not count; a bound of zero would trap the
    // solve there.
    dx[11] = 1.0;
    EXPECT_EQ(term.max_step(x, dx, 1.0), 1.0);
}

template <class Case>
class ElasticStepBoundPassThrough : public ::testing::Test {};
TYPED_TEST_SUITE(ElasticStepBoundPassThrough, test::AllTermCases, test::TermCaseNames);

// Uses the collapsing direction x -> (1 - t) x for each kind and material in the list.
// NeohookeanBW shortens a unit step to 0.9, while the other models hand back their ceiling bit for
// bit. A ceiling of 0.37 is under 0.9 and passes through for all of them; the tolerance 0.0 makes
// that check exact too.
TYPED_TEST(ElasticStepBoundPassThrough, OnlyTheLogVolumeClassesBoundTheStep) {
    const TestMesh mesh = test::small_mesh<TypeParam::kind>();
    const auto data = test::make_element_data<TypeParam::kind, typename TypeParam::Params>(
        mesh, test::random_params<typename TypeParam::Params>(3));
    FemElasticTerm<TypeParam::kind, TypeParam::model> term(0, "t", mesh.nodes(), mesh.conn.data(), mesh.elements(),
                                                          data.data(), false);
    const Eigen::VectorXd x = test::deformed_state(mesh, Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero(), 0.0, 0);
    const double got = term.max_step(x, -x, 0.37);
    if constexpr (TypeParam::model == MaterialModel::NeohookeanBW) {
        EXPECT_NEAR(got, 0.37, 0.0);
        EXPECT_NEAR(term.max_step(x, -x, 1.0), 0.9, 2e-5);  // a triple root: ill-conditioned to eps^(1/3)
    } else {
        EXPECT_EQ(got, 0.37);
    }
    EXPECT_EQ(term.capability_flag(), 1);
}

// Newton with a bisecting line search on a pinned cube crushed by a load on
// its top face; counts the trial states in which some point has det F <= 0.
struct CrushResult {
    // Counts rejected trials as well as accepted ones, since a collapsed state is already
    // evaluated before it can be rejected. iterations excludes the pass that detects convergence,
    // and min_J is taken at the final state, not over the history.
    int inverted_trials = 0;
    int iterations = 0;
    bool converged = false;
    double min_J = std::numeric_limits<double>::infinity();
};

// Runs the same solve with or without max_step, so the two results differ by the starting step
// length alone. The load is applied in full to each node of the top face rather than shared among
// them, and the nodes at z = 0 are held in all three components.
CrushResult crush(bool use_bound, double load) {
    using Term = FemElasticTerm<SolidDiscretization::hex_q1, MaterialModel::NeohookeanBW>;
    const TestMesh mesh = test::make_box_mesh<SolidDiscretization::hex_q1>(3, 3, 3, 0.0, 1);
    const auto data = test::make_element_data<SolidDiscretization::hex_q1, LameParams>(
        mesh, [](int, int) { return LameParams{1.0, 4.0}; });
    Term term(0, "t", mesh.nodes(), mesh.conn.data(), mesh.elements(), data.data(), true);
    const int N = mesh.nodes();
    Eigen::VectorXd f = Eigen::VectorXd::Zero(3 * N);
    std::vector<bool> fixed(std::size_t(3 * N), false);
    for (int i = 0; i < N; ++i) {
        if (mesh.rest(i, 2) < 1e-9) fixed[std::size_t(3 * i)] = fixed[std::size_t(3 * i + 1)] = fixed[std::size_t(3 * i + 2)] = true;
        if (mesh.rest(i, 2) > 3 - 1e-9) f[3 * i + 2] = -load;  // pushes the top down
    }
    auto min_J = [&](const Eigen::VectorXd& x) {
        double m = std::numeric_limits<double>::infinity();
        for (int e = 0; e < mesh.elements(); ++e) {
            Eigen::Matrix<double, 3, 8> X;
            for (int a = 0; a < 8; ++a) X.col(a) = x.segment<3>(3 * mesh.conn[std::size_t(8 * e + a)]);
            for (int q = 0; q < 8; ++q) m = std::min(m, (X * data[std::size_t(e)].grad(q)).determinant());
        }
        return m;
    };
    auto total = [&](const Eigen::VectorXd& x) { return term.energy(x) - f.dot(x); };
    Eigen::VectorXd x = test::deformed_state(mesh, Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero(), 0.0, 0);
    CrushResult result;
    for (int it = 0; it < 100; ++it) {
        // The gradient of the total energy is the elastic gradient minus f. Starting from -f
        // relies on gradient() adding into g.
        Eigen::VectorXd g = -f;
        term.gradient(x, g);
        test::TestAssembler assembler;
        assembler.begin(term.hessian_nnz_estimate());
        term.hessian(x, assembler);
        Eigen::MatrixXd H = assembler.dense(x.size());
        // Zeroing the row and the column with a unit diagonal keeps H symmetric for the LDLT solve
        // and makes dx exactly zero at held components. This has to come before the convergence
        // test, because the support reactions in g never vanish under load.
        for (int k = 0; k < 3 * N; ++k) {
            if (!fixed[std::size_t(k)]) continue;
            g[k] = 0.0;
            H.row(k).setZero();
            H.col(k).setZero();
            H(k, k) = 1.0;
        }
        if (g.cwiseAbs().maxCoeff() < 1e-6) {
            result.converged = true;
            break;
        }
        const Eigen::VectorXd dx = H.ldlt().solve(-g);
        const double E0 = total(x);
        // With the bound the search starts at min(1, 0.9 t*), so a full Newton step survives when
        // the first collapse lies beyond about t = 1.11.
        double alpha = use_bound ? term.max_step(x, dx, 1.0) : 1.0;
        bool accepted = false;
        for (int ls = 0; ls < 40 && !accepted; ++ls, alpha *= 0.5) {
            const Eigen::VectorXd trial = x + alpha * dx;
            if (min_J(trial) <= 0.0) ++result.inverted_trials;
            const double E = total(trial);
            // A NaN fails the comparison anyway; the finiteness test is what keeps out an energy
            // of minus infinity, which would otherwise look like a decrease.
            if (std::isfinite(E) && E < E0) {
                x = trial;
                accepted = true;
            }
        }
        ++result.iterations;
        if (!accepted) break;
    }
    result.min_J = min_J(x);
    return result;
}

// The bounded run starts with det F > 0 and its first trial stops short of the first root. Halving
// only moves closer to the start, so no later trial can collapse either, which is why the count
// must be exactly zero. The limit of 0.4 on min_J shows the load is severe enough for that to mean
// something.
TEST(ElasticStepBoundSolve, CompressedBlockNeverReachesCollapseInAnyTrial) {
    const double load = 3.0;
    const CrushResult bounded = crush(true, load);
    EXPECT_TRUE(bounded.converged);
    EXPECT_EQ(bounded.inverted_trials, 0);
    EXPECT_GT(bounded.min_J, 0.0);
    EXPECT_LT(bounded.min_J, 0.4) << "the load should compress the block strongly";
    // Without the bound the same solve tries collapsed states.
    EXPECT_GT(crush(false, load).inverted_trials, 0);
}

}  // namespace
}  // namespace quoril
