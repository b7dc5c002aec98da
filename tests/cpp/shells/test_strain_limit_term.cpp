/*
 * Checks a shell energy that is zero while a triangle's principal stretches stay at or below 1 and
 * grows to infinity as one of them reaches the body's limit ratio. Fixture builds a world with one
 * shell per ratio, extracts the host data, makes terms over it and packs scaled rest positions
 * into state vectors. The tests feed these states to the term's energy, derivatives and step
 * bound, and compare the results with closed forms, finite differences or stretches recomputed by
 * SVD. The scalar barrier and the quartic root finder are also tested on their own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "shell_term_test_support.hpp"
#include "shells/strain_limit_term.hpp"

namespace quoril::shells {
namespace {

using namespace test;

// The shell's vertices start after six other state entries, so a term that ignores its offset
// gives wrong results. The value must stay a multiple of 3, because the Hessian is checked in 3 x
// 3 blocks: 6 / 3 = 2 is the first shell block row.
constexpr std::int32_t kOffset = 6;

struct Fixture {
    World world = make_shell_world();
    ShellHost host;
    explicit Fixture(bool curved, int n = 2, std::vector<double> ratios = {1.1}) {
        for (double ratio : ratios) {
            const auto m = grid_mesh(n, curved);
            ShellConfig c;
            c.strain_limit = true;
            c.strain_limit_ratio = ratio;
            add_shell(world, m.V, m.F, c);
        }
        host = extract_shell_host(world.registry);
    }
    std::unique_ptr<EnergyTerm> term(bool project) const {
        return make_shell_strain_limit_term(project, *host.strain_limit, host.vertex_count(), kOffset);
    }
    Eigen::VectorXd scaled(double k, double noise = 0.0, unsigned seed = 1) const {
        // Eigen's Random draws from std::rand, so seeding here makes the noise repeatable. Each
        // coordinate moves by at most noise.
        std::srand(seed);
        RowMatX3d x = k * host.rest_positions;
        x.array() += noise * RowMatX3d::Random(x.rows(), 3).array();
        return pack_state(kOffset, x);
    }
};

// The principal stretches of every strain-limited triangle at state x.
std::vector<double> stretches(const ShellHost& host, const Eigen::VectorXd& x) {
    std::vector<double> out;
    const auto& d = *host.strain_limit;
    for (Eigen::Index e = 0; e < d.triangles.rows(); ++e) {
        Eigen::Matrix<double, 3, 2> E;
        const Eigen::Vector3d x0 = x.segment<3>(kOffset + 3 * d.triangles(e, 0));
        E.col(0) = x.segment<3>(kOffset + 3 * d.triangles(e, 1)) - x0;
        E.col(1) = x.segment<3>(kOffset + 3 * d.triangles(e, 2)) - x0;
        // The four numbers fill Minv row by row. E * Minv is the 3 x 2 deformation gradient, so a
        // state of k times the rest positions gives two singular values of k.
        const auto& m = d.rest[std::size_t(e)].rest_shape_inverse;
        Eigen::Matrix2d Minv;
        Minv << m[0], m[1], m[2], m[3];
        Eigen::JacobiSVD<Eigen::Matrix<double, 3, 2>> svd(E * Minv);
        out.push_back(svd.singularValues()[0]);
        out.push_back(svd.singularValues()[1]);
    }
    return out;
}

TEST(StrainLimitTerm, BarrierValuesAndDerivatives) {
    EXPECT_EQ(stretch_barrier(0.7, 1.0, 1.1).value, 0.0);
    EXPECT_EQ(stretch_barrier(1.0, 1.0, 1.1).d1, 0.0);
    EXPECT_TRUE(std::isinf(stretch_barrier(1.1, 1.0, 1.1).value));
    EXPECT_EQ(stretch_barrier(1.2, 1.0, 1.1).d1, 0.0);
    // K = (1 - 1.05) / 0.1 = -0.5, and -K^2 log(1 + K) = 0.25 log 2.
    EXPECT_NEAR(stretch_barrier(1.05, 1.0, 1.1).value, 0.25 * std::log(2.0), 1e-15);
    for (double s : {1.01, 1.05, 1.09, 1.0999}) {
        // The closest sample, 1.0999, is 1e-4 from the limit, or a thousand steps of h, so s + h
        // still has a finite value. The tolerances are relative because the derivatives grow
        // steeply there.
        const double h = 1e-7;
        const auto b = stretch_barrier(s, 1.0, 1.1);
        const auto bp = stretch_barrier(s + h, 1.0, 1.1), bm = stretch_barrier(s - h, 1.0, 1.1);
        EXPECT_NEAR(b.d1, (bp.value - bm.value) / (2 * h), 1e-5 * std::abs(b.d1) + 1e-9);
        EXPECT_NEAR(b.d2, (bp.d1 - bm.d1) / (2 * h), 1e-5 * std::abs(b.d2) + 1e-7);
    }
}

TEST(StrainLimitTerm, UniformStretchEnergyPerBody) {
    Fixture f(false, 2, {1.1, 1.3});
    auto term = f.term(true);
    EXPECT_EQ(term->name(), "shell_strain_limit");
    // Each body: total stiffness 1000 * thickness * area = 1; two stretches of 1.05.
    const double K2 = (1.0 - 1.05) / 0.3;
    // The first body has K = -0.5 and the second K = -1/6, and each factor 2 counts a body's two
    // equal stretches. A term that used one ratio for both bodies would miss this sum.
    const double expected = 2 * 0.25 * std::log(2.0) + 2 * (-K2 * K2 * std::log1p(K2));
    EXPECT_NEAR(term->energy(f.scaled(1.05)), expected, 1e-12);
    // Beyond the first body's limit only.
    EXPECT_TRUE(std::isinf(term->energy(f.scaled(1.2))));
}

TEST(StrainLimitTerm, InactiveWithinTheOnset) {
    Fixture f(true);
    auto term = f.term(false);
    const Eigen::VectorXd x = f.scaled(0.9, 0.01);
    EXPECT_EQ(term->energy(x), 0.0);
    EXPECT_EQ(term_gradient(*term, x).norm(), 0.0);
    RecordingAssembler a;
    term->hessian(x, a);
    // The mesh has 8 triangles and each pushes 3 x 3 vertex blocks, 72 in all. They are pushed
    // even when zero, so the count agrees with the estimate whatever the state.
    EXPECT_EQ(a.acc3.count, 9 * 8);
    EXPECT_EQ(term->hessian_nnz_estimate(), 9 * 8);
    EXPECT_EQ(a.dense(x.size()).norm(), 0.0);
    EXPECT_EQ(a.acc3.blocks[0].row, kOffset / 3 + f.host.strain_limit->triangles(0, 0));
}

TEST(StrainLimitTerm, GradientAndExactHessianMatchCentralDifferences) {
    for (bool curved : {false, true}) {
        SCOPED_TRACE(curved ? "curved" : "flat");
        Fixture f(curved);
        auto term = f.term(false);
        const Eigen::VectorXd x = f.scaled(1.04, 0.004, 3);
        int active = 0;
        for (double s : stretches(f.host, x)) {
            // Keeps the sampled state clear of the limit of 1.1, where the barrier is too steep
            // for finite differences.
            ASSERT_LT(s, 1.095);
            active += s > 1.0;
        }
        // Without enough stretches above the onset, out of 16, the comparison below would mostly
        // match zeros with zeros.
        ASSERT_GT(active, 4);
        const Eigen::VectorXd g = term_gradient(*term, x);
        EXPECT_LT(relative_error(g, fd_gradient(*term, x, 1e-7)), 1e-6);
        // The entries before the offset are not the term's, so it must leave their gradient at
        // zero.
        EXPECT_EQ(g.head(kOffset).norm(), 0.0);
        const Eigen::MatrixXd H = term_hessian(*term, x);
        EXPECT_LT(relative_error(H, fd_hessian(*term, x, 1e-7)), 1e-5);
    }
}

TEST(StrainLimitTerm, ProjectedHessianIsPositiveSemidefinite) {
    Fixture f(true);
    auto term = f.term(true);
    for (unsigned seed : {1u, 2u, 3u, 4u}) {
        const Eigen::MatrixXd H = term_hessian(*term, f.scaled(1.04, 0.01, seed));
        // A zero matrix would pass the eigenvalue check, so the barrier has to be active first.
        EXPECT_GT(H.norm(), 0.0);
        EXPECT_GE(min_eigenvalue(H), -1e-9 * H.norm());
    }
}

TEST(StrainLimitTerm, SmallestPositiveQuartic) {
    struct Case {
        std::vector<double> real_roots;  // together with a complex pair when complex_re is set
        std::optional<double> complex_re;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {{1, 2, 3, 4}, {}, 1.0},
        {{-1, 0.5, 0.5, 3}, {}, 0.5},            // double root
        {{0.3, 5}, 2.0, 0.3},                     // complex pair 2 +- i
        {{-0.3, -5}, 0.7, std::nullopt},          // only a complex pair above zero
        {{-1, -2, -3, -4}, {}, std::nullopt},
        {{-2, -1, 1, 2}, {}, 1.0},                // biquadratic
        {{0.0, 0.25, 7, 9}, {}, 0.25},            // a root at zero does not count
        {{1e-3, 1e3, 2e3, -5}, {}, 1e-3},
    };
    for (const Case& c : cases) {
        // Coefficients of prod (t - r) times (t^2 - 2 re t + re^2 + 1).
        std::vector<double> poly{1.0};  // ascending
        auto mul = [&](const std::vector<double>& q) {
            std::vector<double> out(poly.size() + q.size() - 1, 0.0);
            for (std::size_t i = 0; i < poly.size(); ++i)
                for (std::size_t j = 0; j < q.size(); ++j) out[i + j] += poly[i] * q[j];
            poly = out;
        };
        for (double r : c.real_roots) mul({-r, 1.0});
        if (c.complex_re) mul({*c.complex_re * *c.complex_re + 1.0, -2.0 * *c.complex_re, 1.0});
        // The coefficients go in from the highest power down, while poly is ascending. The common
        // factor 2 leaves the roots alone but shows that the leading coefficient need not be 1.
        const auto t = smallest_positive_quartic_root(2 * poly[4], 2 * poly[3], 2 * poly[2], 2 * poly[1], 2 * poly[0]);
        ASSERT_EQ(t.has_value(), c.expected.has_value());
        if (t) {
            EXPECT_NEAR(*t, *c.expected, 1e-6 * *c.expected);
        }
    }
    // Degenerate leading coefficient: the cubic (t - 2)(t - 3)(t + 1).
    const auto cubic = smallest_positive_quartic_root(0.0, 1.0, -4.0, 1.0, 6.0);
    ASSERT_TRUE(cubic.has_value());
    EXPECT_NEAR(*cubic, 2.0, 1e-9);
    // With all coefficients zero every t is a root, and the answer is none rather than an
    // arbitrary step.
    EXPECT_FALSE(smallest_positive_quartic_root(0, 0, 0, 0, 0).has_value());
}

TEST(StrainLimitTerm, StepBoundStopsJustShortOfTheLimit) {
    Fixture f(false);
    auto term = f.term(true);
    const Eigen::VectorXd x = f.scaled(1.0);
    const Eigen::VectorXd dx = f.scaled(0.2);  // stretch 1 + 0.2 t
    // Equal stretches make a double root, which the closed form resolves to
    // about the square root of the rounding error.
    EXPECT_NEAR(term->max_step(x, dx, 1.0), (1.0999 - 1.0) / 0.2, 1e-6);
    // The bound near 0.4995 lies beyond the offered 0.3, so the offer must come back exactly, with
    // no tolerance.
    EXPECT_NEAR(term->max_step(x, dx, 0.3), 0.3, 0.0);
    // Root at t = 1.998: the step is not bounded.
    EXPECT_EQ(term->max_step(x, f.scaled(0.05), 1.0), 1.0);
    // Nor does a root just beyond t = 1.
    EXPECT_EQ(term->max_step(x, f.scaled(0.0998), 1.0), 1.0);
    ShellStrainLimitData empty;
    auto none = make_shell_strain_limit_term(true, empty, 0, 0);
    EXPECT_EQ(none->max_step(x, dx, 0.25), 0.25);
    EXPECT_EQ(none->energy(x), 0.0);
}

TEST(StrainLimitTerm, SampledTrajectoriesStayBelowTheLimit) {
    Fixture f(true, 3);
    auto term = f.term(true);
    int bounded = 0;
    for (unsigned seed = 1; seed <= 40; ++seed) {
        const Eigen::VectorXd x = f.scaled(1.02, 0.005, seed);
        // Reseeds because scaled has just seeded the generator with the same small number; the
        // direction then comes from its own sequence.
        std::srand(1000 + seed);
        Eigen::VectorXd dx = 0.3 * Eigen::VectorXd::Random(x.size());
        dx.head(kOffset).setZero();
        const double alpha = term->max_step(x, dx, 1.0);
        bounded += alpha < 1.0;
        // Walks the whole step, both ends included, since a stretch could cross the limit midway
        // and be back below it at the end.
        for (int k = 0; k <= 400; ++k) {
            const Eigen::VectorXd y = x + (alpha * k / 400.0) * dx;
            for (double s : stretches(f.host, y)) ASSERT_LT(s, 1.1) << "seed " << seed << " t " << alpha * k / 400;
            ASSERT_TRUE(std::isfinite(term->energy(y)));
        }
    }
    // Ensures that the bound really cut the step in more than a quarter of the 40 runs; otherwise
    // the loop would prove little.
    EXPECT_GT(bounded, 10);
}

TEST(StrainLimitTerm, MissingAccumulatorAndThreadInvariance) {
    Fixture f(true, 12);
    auto term = f.term(true);
    RecordingAssembler none(false, true);
    try {
        term->hessian(f.scaled(1.0), none);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "EnergyTerm 'shell_strain_limit' wants a BlockSize=3 accumulator but the "
                                         "active Assembler doesn't expose one");
    }
    const Eigen::VectorXd x = f.scaled(1.04, 0.004, 8);
    expect_thread_independent(*term, x);
    Eigen::VectorXd dx = Eigen::VectorXd::Random(x.size());
    // The step must be the same to the last bit on 1 and 8 threads, so the equality has no
    // tolerance.
    EXPECT_EQ(on_threads(1, [&] { return term->max_step(x, dx, 1.0); }),
              on_threads(8, [&] { return term->max_step(x, dx, 1.0); }));
}

}  // namespace
}  // namespace quoril::shells
