#include "core/newton_solver.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <Eigen/Dense>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/dof_constraint.hpp"
#include "core/nonlinear_solve_stage.hpp"
#include "core/state_layout.hpp"
#include "core/step_context.hpp"
#include "simulation_test_support.hpp"
#include "test_support/exception_message.hpp"

namespace quoril::test {
namespace {

using Terms = std::vector<std::unique_ptr<EnergyTerm>>;

template <class... T>
Terms make_terms(std::unique_ptr<T>... t) {
    Terms out;
    (out.push_back(std::move(t)), ...);
    return out;
}

// One block "p" of `nodes` 3-DOF nodes and a solver over it.
struct Rig {
    StateLayout layout;
    std::unique_ptr<NewtonSolver> solver;

    Rig(std::int32_t nodes, Terms terms, NewtonConfig newton = {}, double h = 0.01,
        const DofConstraint* constraint = nullptr, TimeStepping stepping = TimeStepping::BackwardEuler) {
        layout.add_block({"p", nodes, 3, BlockKind::Nodal, 1.0});
        layout.allocate_state();
        WorldConfig cfg;
        cfg.timestep = h;
        cfg.newton = newton;
        cfg.time_stepping = stepping;
        solver = std::make_unique<NewtonSolver>(std::move(terms), cfg, &layout, constraint);
    }
    SolveReport solve(SolverObserver* observer = nullptr) {
        return solver->solve(layout.x, layout.num_dofs(), layout.fixed_mask, observer);
    }
};

std::unique_ptr<FunctionTerm> quartic(std::int32_t size) {
    return std::make_unique<FunctionTerm>(
        "quartic", 0, size, [](const Eigen::VectorXd& x) { return x.array().pow(4).sum(); },
        [](const Eigen::VectorXd& x) { return Eigen::VectorXd(4.0 * x.array().cube()); },
        [](const Eigen::VectorXd& x) { return Eigen::VectorXd(12.0 * x.array().square()); });
}

// The quadratic 0.5 x^T A x - b^T x with A = M M^T + shift I, M and b drawn
// from a standard normal distribution (M first).
struct RandomQuadratic {
    Eigen::MatrixXd A;
    Eigen::VectorXd b;
};
RandomQuadratic random_quadratic(unsigned seed, int n, double shift) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> nd;
    Eigen::MatrixXd M(n, n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) M(i, j) = nd(rng);
    RandomQuadratic q{M * M.transpose() + shift * Eigen::MatrixXd::Identity(n, n), Eigen::VectorXd(n)};
    for (int i = 0; i < n; ++i) q.b[i] = nd(rng);
    return q;
}

TEST(NewtonSolver, QuadraticConvergesInOneFullStepToTheLinearSolution) {
    const int n = 12;
    const auto [A, b] = random_quadratic(7, n, n);

    Rig rig(n / 3, make_terms(std::make_unique<DenseQuadraticTerm>(A, b)));
    const SolveReport r = rig.solve();

    const Eigen::VectorXd expected = A.ldlt().solve(b);
    EXPECT_TRUE(r.converged);
    ASSERT_EQ(r.iterations, 1);
    EXPECT_EQ(r.per_iteration[0].step_size, 1.0);
    EXPECT_EQ(r.per_iteration[0].initial_step_size, 1.0);
    EXPECT_EQ(r.per_iteration[0].bt_iters, 0);
    EXPECT_EQ(r.per_iteration[0].linear_iters, 1);
    EXPECT_EQ(r.per_iteration[0].energy, 0.0);
    EXPECT_NEAR(r.per_iteration[0].accepted_energy, -0.5 * b.dot(expected), 1e-10);
    EXPECT_LT((rig.layout.x - expected).norm(), 1e-10 * expected.norm());
    EXPECT_LT(r.final_residual, 1e-3);
}

TEST(NewtonSolver, QuarticFollowsTheClosedFormIterates) {
    NewtonConfig cfg;
    cfg.criterion = ConvergenceCriterion::GradientInfNorm;
    cfg.tolerance = 1e-6;
    Rig rig(2, make_terms(quartic(6)), cfg);
    rig.layout.x.setOnes();
    CallLog log;
    RecordingObserver obs(&log, /*linear_system=*/true);
    const SolveReport r = rig.solve(&obs);

    // x_k = (2/3)^k; the gradient 4 x^3 first drops below 1e-6 at k = 13.
    ASSERT_TRUE(r.converged);
    ASSERT_EQ(r.iterations, 13);
    ASSERT_EQ(obs.systems.size(), 14u);
    for (int k = 0; k < 14; ++k) {
        const double xk = std::pow(2.0 / 3.0, k);
        EXPECT_EQ(obs.systems[static_cast<std::size_t>(k)].iter, k);
        for (int i = 0; i < 6; ++i) EXPECT_NEAR(obs.systems[static_cast<std::size_t>(k)].x[i], xk, 1e-14 * xk + 1e-300);
    }
    for (int k = 0; k < 13; ++k) {
        const IterReport& it = r.per_iteration[static_cast<std::size_t>(k)];
        EXPECT_EQ(it.iter, k);
        EXPECT_EQ(it.step_size, 1.0);
        EXPECT_NEAR(it.energy, 6.0 * std::pow(2.0 / 3.0, 4 * k), 1e-13 * std::pow(2.0 / 3.0, 4 * k));
        EXPECT_NEAR(it.accepted_energy, 6.0 * std::pow(2.0 / 3.0, 4 * (k + 1)), 1e-13 * std::pow(2.0 / 3.0, 4 * k));
        EXPECT_NEAR(it.residual, 4.0 * std::pow(2.0 / 3.0, 3 * k), 1e-13);
    }
    EXPECT_NEAR(r.final_residual, 4.0 * std::pow(2.0 / 3.0, 39), 1e-18);
    // The gradient criterion tested the state itself, which stays as it is.
    EXPECT_NEAR(rig.layout.x[0], std::pow(2.0 / 3.0, 13), 1e-16);
}

TEST(NewtonSolver, CallsTermsAndObserverInOrder) {
    CallLog log;
    Eigen::Vector3d ta(1, 2, 3), tb(-1, 0, 4);
    Rig rig(2, make_terms(std::make_unique<RecordingTerm>("a", &log, 0, ta),
                          std::make_unique<RecordingTerm>("b", &log, 3, tb)));
    RecordingObserver obs(&log, /*linear_system=*/true, /*term_energy=*/true);
    const SolveReport r = rig.solve(&obs);

    const CallLog expected = {
        "a:update", "b:update", "a:begin_solve", "b:begin_solve",
        // iteration 0
        "a:gradient", "b:gradient", "a:hessian_nnz_estimate", "b:hessian_nnz_estimate", "a:hessian", "b:hessian",
        "obs:wants_linear_system", "obs:on_linear_system", "obs:wants_term_energy", "a:energy", "b:energy",
        "a:max_step", "b:max_step", "a:update", "b:update", "a:energy", "b:energy", "obs:on_iteration",
        // iteration 1 converges at its test; its direction is still applied
        "a:gradient", "b:gradient", "a:hessian_nnz_estimate", "b:hessian_nnz_estimate", "a:hessian", "b:hessian",
        "obs:wants_linear_system", "obs:on_linear_system", "a:max_step", "b:max_step", "a:update", "b:update",
        "a:end_solve", "b:end_solve"};
    EXPECT_EQ(log, expected);

    ASSERT_EQ(r.iterations, 1);
    EXPECT_TRUE(r.converged);
    const auto& te = r.per_iteration[0].term_energies;
    ASSERT_EQ(te.size(), 2u);
    EXPECT_EQ(te[0][0].first, "a");
    EXPECT_DOUBLE_EQ(te[0][0].second, 0.5 * ta.squaredNorm());
    EXPECT_EQ(te[0][1].first, "b");
    EXPECT_DOUBLE_EQ(te[0][1].second, 0.5 * tb.squaredNorm());
    EXPECT_DOUBLE_EQ(te[1][0].second, 0.0);
    EXPECT_DOUBLE_EQ(te[1][1].second, 0.0);
    EXPECT_EQ(obs.iterations.size(), 1u);

    // The exported system: identity matrix, b = -g at the start state.
    const Eigen::MatrixXd K0 = Eigen::MatrixXd(obs.systems[0].K);
    EXPECT_TRUE(K0.isApprox(Eigen::MatrixXd::Identity(6, 6)));
    Eigen::VectorXd t(6);
    t << ta, tb;
    EXPECT_TRUE(obs.systems[0].b.isApprox(t));
    EXPECT_TRUE(obs.systems[0].x.isZero(0.0));
    EXPECT_TRUE(rig.layout.x.isApprox(t));
}

TEST(NewtonSolver, ZeroIterationCapOnlyBracketsTheSolve) {
    CallLog log;
    NewtonConfig cfg;
    cfg.max_iters = 0;
    Rig rig(1, make_terms(std::make_unique<RecordingTerm>("a", &log, 0, Eigen::Vector3d(1, 1, 1))), cfg);
    const SolveReport r = rig.solve();
    EXPECT_EQ(log, (CallLog{"a:update", "a:begin_solve", "a:end_solve"}));
    EXPECT_EQ(r.iterations, 0);
    EXPECT_EQ(r.final_residual, 0.0);
    EXPECT_TRUE(r.per_iteration.empty());
    EXPECT_FALSE(r.converged);
    EXPECT_TRUE(rig.layout.x.isZero(0.0));
}

TEST(NewtonSolver, StateThatMeetsTheCriterionIsReportedWithoutIterations) {
    CallLog log;
    const Eigen::Vector3d t(0.5, -2, 3);
    Rig rig(1, make_terms(std::make_unique<RecordingTerm>("a", &log, 0, t)));
    rig.layout.x = t;
    RecordingObserver obs(&log, /*linear_system=*/true);
    const SolveReport r = rig.solve(&obs);
    EXPECT_TRUE(r.converged);
    EXPECT_EQ(r.iterations, 0);
    EXPECT_TRUE(r.per_iteration.empty());
    EXPECT_EQ(r.final_residual, 0.0);
    ASSERT_EQ(obs.systems.size(), 1u);
    EXPECT_EQ(obs.systems[0].iter, 0);
    EXPECT_TRUE(obs.iterations.empty());
    EXPECT_EQ(rig.layout.x, Eigen::VectorXd(t));
}

TEST(NewtonSolver, FailedLineSearchRestoresTheIterationStartAndEndsTheSolve) {
    NewtonConfig cfg;
    cfg.criterion = ConvergenceCriterion::GradientInfNorm;
    cfg.tolerance = 1e-12;
    auto term = quartic(6);
    int calls = 0;
    term->max_step_ = [&calls](const Eigen::VectorXd&, const Eigen::VectorXd&, double a) {
        return ++calls == 2 ? 0.0 : a;
    };
    FunctionTerm* raw = term.get();
    Rig rig(2, make_terms(std::move(term)), cfg);
    rig.layout.x.setOnes();

    LogCapture capture;
    const SolveReport r = rig.solve();

    ASSERT_EQ(r.iterations, 2);
    EXPECT_FALSE(r.converged);
    const IterReport& last = r.per_iteration[1];
    EXPECT_TRUE(last.line_search_failed);
    EXPECT_EQ(last.step_size, 0.0);
    EXPECT_EQ(last.initial_step_size, 0.0);
    EXPECT_EQ(last.bt_iters, 32);
    EXPECT_EQ(last.accepted_energy, last.energy);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(rig.layout.x[i], 2.0 / 3.0, 1e-15);
    // The last update the term saw is the restored state.
    EXPECT_EQ(raw->updates.back(), rig.layout.x);
    EXPECT_NE(capture.text().find("[warning] NewtonSolver: line search found no descent in 32 bisections (E=1.185185e+00, "
                                  "alpha0=0.000e+00); holding position"),
              std::string::npos)
        << capture.text();
}

// A solve whose last allowed step lands on the minimum has converged: the
// state is tested after that step, without another, where the step started
// within last_state_test_residual tolerances (farther out it is not tested).
TEST(NewtonSolver, LastAllowedStepThatConvergesIsReportedConverged) {
    const auto [A, b] = random_quadratic(1, 6, 0.5);
    const Eigen::VectorXd minimum = A.ldlt().solve(b);
    const double tolerance = 1e-9;
    for (const double start : {10.0, 1e4}) {
        SCOPED_TRACE(start);
        NewtonConfig cfg;
        cfg.max_iters = 1;
        cfg.criterion = ConvergenceCriterion::GradientInfNorm;
        cfg.tolerance = tolerance;
        Rig rig(2, make_terms(std::make_unique<DenseQuadraticTerm>(A, b)), cfg);
        // Off the minimum along one coordinate, where the gradient is start
        // tolerances.
        rig.layout.x = minimum;
        rig.layout.x[0] += start * tolerance / A.col(0).cwiseAbs().maxCoeff();
        const SolveReport r = rig.solve();
        EXPECT_EQ(r.iterations, 1);
        EXPECT_NEAR(r.per_iteration[0].residual, start * tolerance, 1e-6 * start * tolerance);
        EXPECT_LT((A * rig.layout.x - b).cwiseAbs().maxCoeff(), tolerance);
        const bool tested = start < NewtonSolver::last_state_test_residual;
        EXPECT_EQ(r.converged, tested);
        if (tested) {
            EXPECT_LT(r.final_residual, tolerance);
        } else {
            EXPECT_EQ(r.final_residual, r.per_iteration[0].residual);
        }
    }
}

TEST(NewtonSolver, IterationCapEndsUnconverged) {
    NewtonConfig cfg;
    cfg.max_iters = 3;
    cfg.criterion = ConvergenceCriterion::GradientInfNorm;
    cfg.tolerance = 1e-12;
    Rig rig(1, make_terms(quartic(3)), cfg);
    rig.layout.x.setOnes();
    const SolveReport r = rig.solve();
    EXPECT_EQ(r.iterations, 3);
    EXPECT_FALSE(r.converged);
    EXPECT_EQ(r.final_residual, r.per_iteration[2].residual);
    EXPECT_TRUE(r.per_iteration[0].term_energies.empty());  // no observer, no record
    EXPECT_NEAR(rig.layout.x[0], 8.0 / 27.0, 1e-15);
}

TEST(NewtonSolver, FixedDofsNeverMove) {
    const Eigen::VectorXd d = Eigen::VectorXd::LinSpaced(6, 1.0, 2.0);
    const Eigen::VectorXd t = Eigen::VectorXd::LinSpaced(6, -3.0, 3.0);
    Rig rig(2, make_terms(make_diagonal_quadratic("q", 0, d, t)));
    rig.layout.x.setConstant(0.25);
    rig.layout.fixed_mask[1] = 1;
    rig.layout.fixed_mask[4] = 1;
    CallLog log;
    RecordingObserver obs(&log, true);
    const SolveReport r = rig.solve(&obs);
    EXPECT_TRUE(r.converged);
    for (int i = 0; i < 6; ++i) {
        if (i == 1 || i == 4) {
            EXPECT_EQ(rig.layout.x[i], 0.25);
            for (const auto& s : obs.systems) {
                EXPECT_EQ(s.b[i], 0.0);
                EXPECT_EQ(Eigen::MatrixXd(s.K)(i, i), 1.0);
            }
        } else {
            EXPECT_NEAR(rig.layout.x[i], t[i], 1e-14);
        }
    }
}

TEST(NewtonSolver, ShortMaskAppliesToItsLeadingEntriesOnly) {
    const Eigen::VectorXd t = Eigen::VectorXd::Constant(6, 2.0);
    Rig rig(2, make_terms(make_diagonal_quadratic("q", 0, Eigen::VectorXd::Ones(6), t)));
    const std::vector<std::uint8_t> mask = {0, 1};
    const SolveReport r = rig.solver->solve(rig.layout.x, 6, mask, nullptr);
    EXPECT_TRUE(r.converged);
    EXPECT_EQ(rig.layout.x[1], 0.0);
    for (int i : {0, 2, 3, 4, 5}) EXPECT_NEAR(rig.layout.x[i], 2.0, 1e-14);
}

TEST(NewtonSolver, SizeMismatchLogsAndReturnsTheDefaultReport) {
    CallLog log;
    Rig rig(2, make_terms(std::make_unique<RecordingTerm>("a", &log, 0, Eigen::VectorXd::Ones(6))));
    LogCapture capture;
    const SolveReport r = rig.solver->solve(rig.layout.x, 7, rig.layout.fixed_mask, nullptr);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(r.iterations, 0);
    EXPECT_FALSE(r.converged);
    EXPECT_TRUE(rig.layout.x.isZero(0.0));
    EXPECT_NE(capture.text().find("[error] NewtonSolver: x.size()=6 but num_dofs=7"), std::string::npos);
}

TEST(NewtonSolver, EmptyStateStillBracketsTheSolveAndConverges) {
    CallLog log;
    StateLayout layout;
    layout.allocate_state();
    WorldConfig cfg;
    NewtonSolver solver(make_terms(std::make_unique<RecordingTerm>("contact", &log, 0, Eigen::VectorXd())), cfg,
                        &layout, nullptr);
    RecordingObserver obs(&log, true, true);
    const SolveReport r = solver.solve(layout.x, 0, layout.fixed_mask, &obs);
    EXPECT_EQ(log, (CallLog{"contact:update", "contact:begin_solve", "contact:end_solve"}));
    EXPECT_TRUE(r.converged);
    EXPECT_EQ(r.iterations, 0);
    EXPECT_EQ(r.final_residual, 0.0);
}

TEST(NewtonSolver, DofScaleFollowsBlockScalesAndRelayout) {
    CallLog log;
    StateLayout layout;
    layout.add_block({"p", 2, 3, BlockKind::Nodal, 1.0});
    layout.add_block({"q", 1, 3, BlockKind::Nodal, 0.5});
    layout.add_block({"r", 1, 3, BlockKind::Nodal, std::numeric_limits<double>::quiet_NaN()});
    layout.allocate_state();
    WorldConfig cfg;
    NewtonSolver solver(make_terms(std::make_unique<RecordingTerm>("a", &log, 0, Eigen::VectorXd::Zero(3)),
                                   std::make_unique<RecordingTerm>("b", &log, 3, Eigen::VectorXd::Zero(3))),
                        cfg, &layout, nullptr);
    const Eigen::VectorXd& s = solver.dof_scale();
    ASSERT_EQ(s.size(), 12);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(s[i], 1.0);
    for (int i = 6; i < 9; ++i) EXPECT_EQ(s[i], 0.5);
    for (int i = 9; i < 12; ++i) EXPECT_TRUE(std::isnan(s[i]));

    layout.relayout_state("p", 3);
    solver.on_layout_resized(layout);
    EXPECT_EQ(log, (CallLog{"a:on_dofs_resized", "b:on_dofs_resized"}));
    ASSERT_EQ(solver.dof_scale().size(), 15);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(solver.dof_scale()[i], 1.0);
    for (int i = 9; i < 12; ++i) EXPECT_EQ(solver.dof_scale()[i], 0.5);
}

// Node 1 eliminated onto node 0: its DOFs follow node 0's one for one.
DofConstraint follower_constraint() {
    DofConstraint c;
    c.eliminated_dofs = {3, 4, 5};
    c.row_offsets = {0, 1, 2, 3};
    c.entries = {{0, 1.0}, {1, 1.0}, {2, 1.0}};
    c.dof_row = {-1, -1, -1, 0, 1, 2};
    c.eliminated_nodes = {1};
    c.node_row_offsets = {0, 1};
    c.node_entries = {{0, 1.0}};
    c.node_row = {-1, 0};
    c.has_eliminations = true;
    return c;
}

// Two nodes, the second eliminated onto the first (x1 = x0): the constrained
// optimum of k0/2 |x0 - a|^2 + k1/2 |x1 - b|^2 has a non-zero full gradient.
TEST(NewtonSolver, GradientNormMeasuresTheConstrainedGradient) {
    const DofConstraint c = follower_constraint();

    const double k0 = 2.0, k1 = 6.0;
    const Eigen::Vector3d a(1, 0, -1), b(5, 4, 3);
    Eigen::VectorXd d(6), t(6);
    d << k0, k0, k0, k1, k1, k1;
    t << a, b;

    NewtonConfig cfg;
    cfg.criterion = ConvergenceCriterion::GradientInfNorm;
    cfg.tolerance = 1e-9;
    Rig rig(2, make_terms(make_diagonal_quadratic("q", 0, d, t)), cfg, 0.01, &c);
    const SolveReport r = rig.solve();

    const Eigen::Vector3d expected = (k0 * a + k1 * b) / (k0 + k1);
    EXPECT_TRUE(r.converged);
    EXPECT_EQ(r.iterations, 1);
    EXPECT_LT(r.final_residual, 1e-9);
    EXPECT_TRUE(rig.layout.x.head<3>().isApprox(expected, 1e-13));
    EXPECT_TRUE(rig.layout.x.tail<3>().isApprox(expected, 1e-13));
    // The full gradient at the optimum is far from zero.
    EXPECT_GT(rig.solver->gradient_vector().lpNorm<Eigen::Infinity>(), 1.0);
}

// A conjugate-gradient solve cut off at its cap says nothing about how far the
// state still is from the solution, however small the direction looks.
TEST(NewtonSolver, CappedConjugateGradientNeverConvergesAVelocityCriterion) {
    const int n = 12;
    const auto [A, b] = random_quadratic(3, n, 0.1);

    struct Case {
        std::int32_t pcg_max_iters;
        bool converges_at_first_test;
    };
    for (const Case& c : {Case{1, false}, Case{200, true}, Case{-1, true}}) {
        NewtonConfig cfg;
        cfg.linear_solver = LinearSolverType::Pcg;
        cfg.pcg_max_iters = c.pcg_max_iters;
        cfg.pcg_tolerance = 1e-10;
        cfg.max_iters = 3;
        cfg.tolerance = 1e12;  // any direction passes on its size alone
        Rig rig(n / 3, make_terms(std::make_unique<DenseQuadraticTerm>(A, b)), cfg);
        const SolveReport r = rig.solve();
        SCOPED_TRACE(c.pcg_max_iters);
        if (c.converges_at_first_test) {
            EXPECT_TRUE(r.converged);
            EXPECT_EQ(r.iterations, 0);
        } else {
            EXPECT_FALSE(r.converged);
            EXPECT_EQ(r.iterations, 3);
            EXPECT_EQ(r.per_iteration[0].linear_iters, 1);
            // The residual reported is the one the test refused.
            EXPECT_FALSE(r.final_residual < cfg.tolerance) << r.final_residual;
            for (const IterReport& it : r.per_iteration) EXPECT_FALSE(it.residual < cfg.tolerance);
        }
    }
}

// A conjugate-gradient solve that stops before its first iteration returns
// dx = 0; only a zero gradient makes that the Newton step.
TEST(NewtonSolver, ZeroDirectionOfAnUnfinishedLinearSolveIsNeverConvergence) {
    const Eigen::VectorXd d = Eigen::VectorXd::LinSpaced(6, 1.0, 2.0);
    const Eigen::VectorXd t = Eigen::VectorXd::LinSpaced(6, -3.0, 2.0);
    struct Case {
        const char* what;
        double pcg_tolerance;  // 1.5: the zero vector meets it before any iteration
        bool start_at_minimum;
        bool converged;
    };
    for (const Case& c : {Case{"unfinished solve, gradient not zero", 1.5, false, false},
                          Case{"no solve needed, gradient zero", 1.5, true, true},
                          Case{"finished solve, gradient not zero", 1e-10, false, true}}) {
        SCOPED_TRACE(c.what);
        NewtonConfig cfg;
        cfg.linear_solver = LinearSolverType::Pcg;
        cfg.pcg_tolerance = c.pcg_tolerance;
        Rig rig(2, make_terms(make_diagonal_quadratic("q", 0, d, t)), cfg);
        if (c.start_at_minimum) rig.layout.x = t;
        LogCapture quiet;
        const SolveReport r = rig.solve();
        EXPECT_EQ(r.converged, c.converged);
        if (c.converged) {
            EXPECT_LT((rig.layout.x - t).lpNorm<Eigen::Infinity>(), 1e-12);
        } else {
            EXPECT_FALSE(r.final_residual < cfg.tolerance) << r.final_residual;
            EXPECT_TRUE(rig.layout.x.isZero(0.0));  // nothing moved, and nothing claims it did
        }
    }
}

// Runs one step of the solver through the simulator's own stage, as step
// `step` (1 = the first).
SolveReport run_step(NonlinearSolveStage& stage, StateLayout& layout, std::int32_t step) {
    StepContext context;
    context.state = &layout;
    context.step_index = step - 1;
    stage.run(context);
    return context.report;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        out.push_back(text.substr(at, nl - at));
    return out;
}

// A step that ends unconverged says so in one warning, with its residual
// against the tolerance, and names the conjugate-gradient cap only when its
// linear solves ran into it.
TEST(NewtonSolver, UnconvergedStepWarnsOnceNamingThePcgCapOnlyWhenReached) {
    struct Case {
        const char* what;
        LinearSolverType solver;
        std::int32_t pcg_max_iters;
        bool quartic;  // else the ill-conditioned quadratic
        std::int32_t max_iters;
        bool converged;
        bool capped;
        double pcg_tolerance = 1e-10;
        int n = 12;
    };
    const std::vector<Case> cases = {
        {"direct, converges", LinearSolverType::Direct, 200, false, 20, true, false},
        {"direct, Newton cap", LinearSolverType::Direct, 200, true, 2, false, false},
        {"pcg, converges", LinearSolverType::Pcg, -1, false, 20, true, false},
        {"pcg within its cap, Newton cap", LinearSolverType::Pcg, 200, true, 2, false, false},
        {"pcg at its cap", LinearSolverType::Pcg, 1, false, 3, false, true},
        {"pcg at a cap of 5", LinearSolverType::Pcg, 5, false, 4, false, true},
        // A tolerance below round-off: even the lifted cap is not enough. On
        // 12 DOFs the recurrence's residual underflows within the least
        // ceiling of 1000 iterations; on 504 it runs into twice the DOF count.
        {"pcg at the lifted cap", LinearSolverType::Pcg, -1, false, 2, false, true, 1e-300, 504},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int n = c.n;
        const auto [A, b] = random_quadratic(3, n, 0.1);
        NewtonConfig cfg;
        cfg.linear_solver = c.solver;
        cfg.pcg_max_iters = c.pcg_max_iters;
        cfg.pcg_tolerance = c.pcg_tolerance;
        cfg.max_iters = c.max_iters;
        Terms terms;
        if (c.quartic) {
            cfg.criterion = ConvergenceCriterion::GradientInfNorm;
            cfg.tolerance = 1e-12;
            terms = make_terms(quartic(n));
        } else {
            terms = make_terms(std::make_unique<DenseQuadraticTerm>(A, b));
        }
        Rig rig(n / 3, std::move(terms), cfg);
        if (c.quartic) rig.layout.x.setOnes();
        NonlinearSolveStage stage(std::move(rig.solver));

        LogCapture log;
        const SolveReport r = run_step(stage, rig.layout, 7);
        ASSERT_EQ(r.converged, c.converged);
        const std::vector<std::string> lines = lines_of(log.text());
        if (c.converged) {
            EXPECT_TRUE(lines.empty()) << log.text();
            continue;
        }
        EXPECT_FALSE(r.final_residual < cfg.tolerance) << r.final_residual;
        ASSERT_EQ(lines.size(), 1u) << log.text();
        const std::string expected =
            fmt::format("[warning] NewtonSolver: step 7 ended unconverged after {} Newton iterations, residual {:.3e} "
                        "against tolerance {:.3e}",
                        c.max_iters, r.final_residual, cfg.tolerance);
        EXPECT_EQ(lines[0].rfind(expected, 0), 0u) << lines[0];
        const std::string cap =
            c.pcg_max_iters < 0
                ? fmt::format("; its linear solves stopped at {} iterations (pcg_max_iters=-1: twice the DOF count, "
                              "at least 1000) before their tolerance",
                              std::max(2 * n, 1000))
                : fmt::format("; its linear solves stopped at pcg_max_iters={} before their tolerance: lift the cap "
                              "with NewtonConfig(linear_solver=LinearSolverType.Pcg, pcg_max_iters=-1)",
                              c.pcg_max_iters);
        // Without the cap the remedy is more iterations or a smaller step.
        const std::string cure =
            fmt::format("; raise NewtonConfig(max_iters=...) above {} or take a smaller time step", c.max_iters);
        EXPECT_EQ(lines[0], c.capped ? expected + cap : expected + cure);
        EXPECT_EQ(lines[0].find("pcg_max_iters") != std::string::npos, c.capped);
    }
}

// A term whose lagged target follows the state: at a converged state x it
// takes the target a = k x + c anew (c = 1 on every DOF), and its energy is
// 1/2 |x - a|^2 + |x - a|^4 so that Newton's method takes a few iterations to
// each pass's minimiser x = a. For k < 1 the passes close in on the fixed
// point x = a = c / (1 - k).
class FollowingTerm : public FunctionTerm {
public:
    explicit FollowingTerm(double k, std::shared_ptr<Eigen::VectorXd> target = std::make_shared<Eigen::VectorXd>(
                                         Eigen::VectorXd::Zero(3)))
        : FunctionTerm(
              "following", 0, 3,
              [target](const Eigen::VectorXd& x) {
                  const Eigen::ArrayXd d = (x - *target).array();
                  return 0.5 * d.square().sum() + d.pow(4).sum();
              },
              [target](const Eigen::VectorXd& x) {
                  const Eigen::ArrayXd d = (x - *target).array();
                  return Eigen::VectorXd(d + 4.0 * d.cube());
              },
              [target](const Eigen::VectorXd& x) {
                  const Eigen::ArrayXd d = (x - *target).array();
                  return Eigen::VectorXd(1.0 + 12.0 * d.square());
              }),
          k_(k),
          target_(std::move(target)) {}
    void begin_solve(const Eigen::VectorXd& x) override { *target_ = (k_ * x.array() + 1.0).matrix(); }
    bool refresh_lagged(const Eigen::VectorXd& x) override {
        seen.push_back(x);
        *target_ = (k_ * x.array() + 1.0).matrix();
        return true;
    }
    bool refresh_lagged_unconverged(const Eigen::VectorXd& x) override {
        return retakes_anywhere && refresh_lagged(x);
    }
    bool retakes_anywhere = true;
    const Eigen::VectorXd& target() const { return *target_; }
    std::vector<Eigen::VectorXd> seen;  // the states it was asked at

private:
    double k_;
    std::shared_ptr<Eigen::VectorXd> target_;
};

// Each pass solves with the target frozen; a pass that converges retakes it
// and the next pass starts there with its own budget. The lag has settled
// when a pass converges where it started.
TEST(NewtonSolver, PassesRetakeTheLagUntilAPassConvergesWhereItStarted) {
    struct Case {
        const char* what;
        double k;
        std::int32_t max_lag_passes;
        bool settles;
    };
    for (const Case& c : {Case{"contracting, enough passes", 0.05, 8, true},
                          Case{"contracting, one pass", 0.05, 1, false},
                          Case{"never settles", 1.0, 4, false}}) {
        SCOPED_TRACE(c.what);
        NewtonConfig cfg;
        cfg.max_lag_passes = c.max_lag_passes;
        auto term = std::make_unique<FollowingTerm>(c.k);
        FollowingTerm* raw = term.get();
        Rig rig(1, make_terms(std::move(term)), cfg, 0.01);
        NonlinearSolveStage stage(std::move(rig.solver));
        LogCapture log;
        const SolveReport r = run_step(stage, rig.layout, 4);
        // Newton converged on every pass's function.
        EXPECT_TRUE(r.converged);
        EXPECT_EQ(r.lag_converged, c.settles);
        EXPECT_LE(r.lag_passes, c.max_lag_passes);
        // Every pass that converged was asked to retake, at its own state.
        ASSERT_FALSE(raw->seen.empty());
        if (c.settles) {
            EXPECT_LT(r.lag_passes, c.max_lag_passes);
            EXPECT_TRUE(log.text().empty()) << log.text();
            // The settling test's direction is kept, as a converged
            // Newton step's is: the state moved on from where the lag was
            // last taken, to the fixed point well within the tolerance.
            EXPECT_NE(raw->seen.back(), rig.layout.x);
            const double fixed = 1.0 / (1.0 - c.k);
            EXPECT_LT((rig.layout.x.array() - fixed).abs().maxCoeff(), 0.1 * cfg.tolerance * 0.01);
        } else {
            EXPECT_EQ(r.lag_passes, c.max_lag_passes);
            // Out of passes, the state the last one converged to stands.
            EXPECT_EQ(raw->seen.back(), rig.layout.x);
            const std::vector<std::string> lines = lines_of(log.text());
            ASSERT_EQ(lines.size(), 1u) << log.text();
            EXPECT_EQ(lines[0], fmt::format("[warning] NewtonSolver: step 4 ended with the lagged quantities of "
                                            "\"following\" still changing after {} pass{} ({} Newton iterations); "
                                            "raise NewtonConfig(max_lag_passes=...) above {} or take a smaller "
                                            "time step",
                                            c.max_lag_passes, c.max_lag_passes == 1 ? "" : "es", r.iterations,
                                            c.max_lag_passes));
        }
    }
}

// Each pass has max_iters iterations of its own, so the cap decides nothing
// where every pass converges: the same passes, iterations and state.
TEST(NewtonSolver, TheIterationCapDecidesNothingWhereEveryPassConverges) {
    std::vector<SolveReport> reports;
    std::vector<Eigen::VectorXd> states;
    for (std::int32_t cap : {20, 30, 40}) {
        NewtonConfig cfg;
        cfg.max_iters = cap;
        cfg.max_lag_passes = 16;
        Rig rig(1, make_terms(std::make_unique<FollowingTerm>(0.3)), cfg);
        reports.push_back(rig.solve());
        states.push_back(rig.layout.x);
        ASSERT_TRUE(reports.back().converged);
        ASSERT_TRUE(reports.back().lag_converged);
    }
    for (std::size_t i = 1; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].iterations, reports[0].iterations);
        EXPECT_EQ(reports[i].lag_passes, reports[0].lag_passes);
        EXPECT_EQ(states[i], states[0]);
    }
}

// Fewer iterations than a pass needs: the pass hands its state on, with the
// lag retaken there, to the next pass and its own budget. The step ends
// unconverged only when the last pass runs out, or when no term retakes its
// lag at a state short of convergence.
TEST(NewtonSolver, APassThatRunsOutHandsItsStateToTheNext) {
    struct Case {
        const char* what;
        bool lags;
        std::int32_t max_iters;
        std::int32_t max_lag_passes;
        bool converged;
        std::int32_t passes;
    };
    for (const Case& c : {Case{"one pass", true, 1, 1, false, 1}, Case{"passes to spare", true, 2, 16, true, -1},
                          Case{"nothing lags", false, 1, 16, false, 1},
                          Case{"retaken at converged states only", false, 1, 16, false, 1}}) {
        SCOPED_TRACE(c.what);
        NewtonConfig cfg;
        cfg.max_iters = c.max_iters;
        cfg.max_lag_passes = c.max_lag_passes;
        auto term = std::make_unique<FollowingTerm>(0.3);
        FollowingTerm* raw = term.get();
        const bool converged_only = std::string(c.what) == "retaken at converged states only";
        raw->retakes_anywhere = !converged_only;
        std::vector<std::unique_ptr<EnergyTerm>> terms;
        if (c.lags || converged_only)
            terms.push_back(std::move(term));
        else
            terms = make_terms(quartic(3));
        Rig rig(1, std::move(terms), cfg);
        if (!c.lags && !converged_only) rig.layout.x.setConstant(0.5);
        const SolveReport r = rig.solve();
        EXPECT_EQ(r.converged, c.converged);
        if (c.passes > 0) EXPECT_EQ(r.lag_passes, c.passes);
        if (!c.converged) EXPECT_FALSE(r.lag_converged);
        if (c.converged) {
            // More passes than one, each bounded by the cap, and at the
            // fixed point the passes close in on.
            EXPECT_GT(r.lag_passes, 1);
            EXPECT_LE(r.iterations, static_cast<std::int32_t>(r.lag_passes) * (c.max_iters + 1));
            EXPECT_TRUE(r.lag_converged);
            EXPECT_LT((rig.layout.x.array() - 1.0 / 0.7).abs().maxCoeff(), 10.0 * cfg.tolerance * 0.01);
            ASSERT_FALSE(raw->seen.empty());
        }
    }
}

// The velocity criteria measure the velocity each DOF's integrator carries:
// a DOF the step base updates over 2/3 h (BDF2) reads its dx over that step,
// one and a half times dx / h; the others read dx / h.
TEST(NewtonSolver, VelocityCriteriaMeasureEachDofOverItsVelocityStep) {
    const double h = 0.01;
    for (ConvergenceCriterion criterion : {ConvergenceCriterion::VelocityInfNorm, ConvergenceCriterion::VelocityAvgL2}) {
        SCOPED_TRACE(static_cast<int>(criterion));
        auto first_residual = [&](const StepBase* base) {
            NewtonConfig cfg;
            cfg.criterion = criterion;
            cfg.max_iters = 1;
            Rig rig(2, make_terms(quartic(6)), cfg, h);
            rig.layout.x << 0.5, 0.5, 0.5, 0.5, 0.5, 0.5;
            rig.solver->set_step_base(base);
            const SolveReport r = rig.solve();
            EXPECT_FALSE(r.per_iteration.empty());
            return r.per_iteration.empty() ? 0.0 : r.per_iteration[0].residual;
        };
        const double plain = first_residual(nullptr);
        ASSERT_GT(plain, 0.0);
        StepBase bdf2;
        const Eigen::VectorXd zero = Eigen::VectorXd::Zero(6);
        bdf2.set(0, zero.data(), zero.data(), 6, 2.0 * h / 3.0, h, 6);
        EXPECT_NEAR(first_residual(&bdf2), 1.5 * plain, 1e-12 * plain);
        // Written by no predictor this step: every DOF reads dx / h.
        StepBase idle;
        EXPECT_EQ(first_residual(&idle), plain);
        // One node over 2/3 h, the other over h: the inf norm takes the larger.
        StepBase half;
        half.set(0, zero.data(), zero.data(), 3, 2.0 * h / 3.0, h, 6);
        const double mixed = first_residual(&half);
        if (criterion == ConvergenceCriterion::VelocityInfNorm)
            EXPECT_NEAR(mixed, 1.5 * plain, 1e-12 * plain);
        else
            EXPECT_NEAR(mixed, std::sqrt(0.5 * (1.5 * 1.5 + 1.0)) * plain, 1e-12 * plain);
    }
}

// A term that lags nothing keeps the Parts' single solve: one pass, settled.
TEST(NewtonSolver, WithNothingLaggedOnePassSettles) {
    NewtonConfig cfg;
    cfg.max_iters = 60;
    Rig rig(1, make_terms(quartic(3)), cfg);
    rig.layout.x.setConstant(0.5);
    const SolveReport r = rig.solve();
    EXPECT_TRUE(r.converged);
    EXPECT_TRUE(r.lag_converged);
    EXPECT_EQ(r.lag_passes, 1);
}

// Under the gradient criterion a state that meets the tolerance is left as
// it is, and its residual is the reported one; the velocity criteria move
// it by the remaining direction they measured.
TEST(NewtonSolver, AStateThatMeetsTheGradientCriterionStaysWhereItIs) {
    for (ConvergenceCriterion criterion : {ConvergenceCriterion::GradientInfNorm, ConvergenceCriterion::VelocityInfNorm}) {
        const bool gradient = criterion == ConvergenceCriterion::GradientInfNorm;
        SCOPED_TRACE(gradient ? "gradient" : "velocity");
        NewtonConfig cfg;
        cfg.criterion = criterion;
        cfg.tolerance = gradient ? 1e-2 : 1e-3;
        // 1/2 (x - t)^2: from x0 the gradient is x0 - t, the direction t - x0.
        const Eigen::VectorXd t = Eigen::VectorXd::Constant(3, 1.0);
        Rig rig(1, make_terms(make_diagonal_quadratic("q", 0, Eigen::Vector3d::Ones(), t)), cfg, 1.0);
        const Eigen::VectorXd x0 = Eigen::VectorXd::Constant(3, 1.0 - 5e-4);
        rig.layout.x = x0;
        const SolveReport r = rig.solve();
        ASSERT_TRUE(r.converged);
        EXPECT_EQ(r.iterations, 0);
        if (gradient) {
            EXPECT_EQ(rig.layout.x, x0);
            EXPECT_NEAR(r.final_residual, 5e-4, 1e-15);
        } else {
            EXPECT_LT((rig.layout.x - t).cwiseAbs().maxCoeff(), 1e-12);
        }
    }
}

// Every unconverged step gets its own line at first; after five, one summary
// at the 10th, 20th, 40th, ... of them, counted over this solver's steps.
TEST(NewtonSolver, UnconvergedWarningsThinOutToSummaries) {
    NewtonConfig cfg;
    cfg.criterion = ConvergenceCriterion::GradientInfNorm;
    cfg.tolerance = 1e-12;
    cfg.max_iters = 1;
    // x^4 + x^2 per DOF: gradient 6 at x = 1, zero at the minimum x = 0.
    auto term = std::make_unique<FunctionTerm>(
        "quartic_quadratic", 0, 3, [](const Eigen::VectorXd& x) { return (x.array().pow(4) + x.array().square()).sum(); },
        [](const Eigen::VectorXd& x) { return Eigen::VectorXd(4.0 * x.array().cube() + 2.0 * x.array()); },
        [](const Eigen::VectorXd& x) { return Eigen::VectorXd(12.0 * x.array().square() + 2.0); });
    Rig rig(1, make_terms(std::move(term)), cfg);
    NonlinearSolveStage stage(std::move(rig.solver));
    LogCapture log;
    std::int32_t unconverged = 0;
    for (std::int32_t step = 1; step <= 60; ++step) {
        // Every third step starts at the minimum and converges at once.
        if (step % 3 == 0) {
            rig.layout.x.setZero();
        } else {
            rig.layout.x.setOnes();
        }
        const SolveReport r = run_step(stage, rig.layout, step);
        EXPECT_EQ(r.converged, step % 3 == 0);
        if (!r.converged) ++unconverged;
    }
    EXPECT_EQ(unconverged, 40);
    const std::vector<std::string> lines = lines_of(log.text());
    // Unconverged steps 1, 2, 4, 5, 7 are the first five; the 10th, 20th and
    // 40th unconverged steps are steps 14, 29 and 59.
    ASSERT_EQ(lines.size(), 8u) << log.text();
    const std::string detail = " ended unconverged after 1 Newton iterations, residual 6.000e+00 against tolerance "
                               "1.000e-12; raise NewtonConfig(max_iters=...) above 1 or take a smaller time step";
    const std::int32_t first[] = {1, 2, 4, 5, 7};
    for (int k = 0; k < 5; ++k)
        EXPECT_EQ(lines[static_cast<std::size_t>(k)].rfind(
                      fmt::format("[warning] NewtonSolver: step {}{}", first[k], detail), 0),
                  0u)
            << lines[static_cast<std::size_t>(k)];
    EXPECT_NE(lines[4].find("further unconverged steps are only counted"), std::string::npos) << lines[4];
    const std::int32_t counts[] = {10, 20, 40};
    const std::int32_t steps[] = {14, 29, 59};
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(lines[static_cast<std::size_t>(5 + k)],
                  fmt::format("[warning] NewtonSolver: {} of {} steps so far ended unconverged; the latest: step {}{}",
                              counts[k], steps[k], steps[k], detail));
}

// A term's own condition on converged states (a pin's hold) that the
// tolerance does not reach leaves the step unconverged, warned in the term's
// words; met, the step converges as before.
TEST(NewtonSolver, ATermsConditionOnConvergedStatesDecidesConvergence) {
    class HeldBelow final : public FunctionTerm {
    public:
        explicit HeldBelow(double bound)
            : FunctionTerm(
                  "held", 0, 3, [](const Eigen::VectorXd& x) { return (x.array() - 1.0).square().sum(); },
                  [](const Eigen::VectorXd& x) { return Eigen::VectorXd(2.0 * (x.array() - 1.0)); },
                  [](const Eigen::VectorXd& x) { return Eigen::VectorXd::Constant(x.size(), 2.0); }),
              bound_(bound) {}
        std::string unmet_at_converged(const Eigen::VectorXd& x) override {
            const double off = (x.array() - 1.0).abs().maxCoeff();
            return off > bound_ ? fmt::format("the point is {:.3g} from its target (tighten the tolerance)", off)
                                : std::string();
        }

    private:
        double bound_;
    };
    for (const double bound : {1.0, -1.0}) {
        SCOPED_TRACE(bound);
        Rig rig(1, make_terms(std::make_unique<HeldBelow>(bound)));
        NonlinearSolveStage stage(std::move(rig.solver));
        LogCapture log;
        const SolveReport r = run_step(stage, rig.layout, 1);
        // The quadratic converges in one step, at its minimiser either way.
        EXPECT_LT((rig.layout.x.array() - 1.0).abs().maxCoeff(), 1e-12);
        EXPECT_EQ(r.converged, bound > 0.0);
        EXPECT_EQ(r.lag_converged, bound > 0.0);
        if (bound > 0.0) {
            EXPECT_EQ(log.text(), "");
        } else {
            EXPECT_NE(log.text().find("NewtonSolver: step 1 ended within the tolerance, but the point is "),
                      std::string::npos)
                << log.text();
            EXPECT_NE(log.text().find("from its target (tighten the tolerance)"), std::string::npos) << log.text();
        }
    }
}

// A term whose condition fails at a converged state may retake what it lags
// (a pin raised) and the solve goes on with another pass, even where the
// state met the tolerance at once; with one pass allowed it cannot, and the
// step is unconverged in the term's words.
TEST(NewtonSolver, ATermsUnmetConditionRetakesItsLagWhilePassesRemain) {
    // Minimiser 1 + slack; the point is held within 0.3 of 1; a retake halves
    // the slack while the state is not held.
    class Slack final : public FunctionTerm {
    public:
        explicit Slack(std::shared_ptr<double> slack)
            : FunctionTerm(
                  "slack", 0, 3, [s = slack](const Eigen::VectorXd& x) { return (x.array() - 1.0 - *s).square().sum(); },
                  [s = slack](const Eigen::VectorXd& x) { return Eigen::VectorXd(2.0 * (x.array() - 1.0 - *s)); },
                  [](const Eigen::VectorXd& x) { return Eigen::VectorXd::Constant(x.size(), 2.0); }),
              slack_(std::move(slack)) {}
        std::string unmet_at_converged(const Eigen::VectorXd& x) override {
            return off(x) > 0.3 ? fmt::format("the point is {:.3g} from its target", off(x)) : std::string();
        }
        bool refresh_lagged(const Eigen::VectorXd& x) override {
            if (!(off(x) > 0.3)) return false;
            *slack_ *= 0.5;
            return true;
        }

    private:
        static double off(const Eigen::VectorXd& x) { return (x.array() - 1.0).abs().maxCoeff(); }
        std::shared_ptr<double> slack_;
    };
    for (const std::int32_t passes : {12, 1}) {
        SCOPED_TRACE(passes);
        auto slack = std::make_shared<double>(0.8);
        NewtonConfig cfg;
        cfg.max_lag_passes = passes;
        Rig rig(1, make_terms(std::make_unique<Slack>(slack)), cfg);
        rig.layout.x.setConstant(1.8);  // the start is the minimiser: its first test passes
        NonlinearSolveStage stage(std::move(rig.solver));
        LogCapture log;
        const SolveReport r = run_step(stage, rig.layout, 1);
        const double off = (rig.layout.x.array() - 1.0).abs().maxCoeff();
        if (passes > 1) {
            EXPECT_TRUE(r.converged && r.lag_converged);
            EXPECT_EQ(r.lag_passes, 3);  // slack 0.8 -> 0.4 -> 0.2
            EXPECT_NEAR(off, 0.2, 1e-12);
            EXPECT_EQ(log.text(), "");
        } else {
            EXPECT_FALSE(r.converged || r.lag_converged);
            EXPECT_EQ(r.lag_passes, 1);
            EXPECT_NEAR(off, 0.8, 1e-12);
            EXPECT_NE(log.text().find("ended within the tolerance, but the point is 0.8 from its target"),
                      std::string::npos)
                << log.text();
        }
    }
}

// A retake that softens the function: the pass's last matrix still carries
// the old stiffness and shortens the step the retaken function calls for by
// the ratio, so a test on that direction alone passes far from the retaken
// minimiser. The spring 1/2 s |x|^2 - f x (f = 1 N, a 0.01 s step) takes
// s = 1e7 N/m at the solve's start and 1 N/m at every retake (friction's
// stiffness where a contact's normal force fell): the minimiser moves from
// 1e-7 m to 1 m, and the last matrix's direction there is 1e-7 m, 1e-5 m/s,
// within the 1e-3 tolerance. Its second chord step is as long as its first,
// so the lag has not settled: another pass reaches 1 m.
TEST(NewtonSolver, ARetakeThatSoftensTheFunctionIsNotSettledOnTheStifferLastMatrix) {
    class LaggedSpring final : public FunctionTerm {
    public:
        explicit LaggedSpring(std::shared_ptr<double> s)
            : FunctionTerm(
                  "spring", 0, 3, [s](const Eigen::VectorXd& x) { return 0.5 * *s * x.squaredNorm() - x.sum(); },
                  [s](const Eigen::VectorXd& x) { return Eigen::VectorXd((*s * x.array() - 1.0).matrix()); },
                  [s](const Eigen::VectorXd& x) { return Eigen::VectorXd::Constant(x.size(), *s); }),
              s_(std::move(s)) {}
        void begin_solve(const Eigen::VectorXd&) override { *s_ = 1e7; }
        bool refresh_lagged(const Eigen::VectorXd&) override {
            *s_ = 1.0;
            return true;
        }

    private:
        std::shared_ptr<double> s_;
    };
    Rig rig(1, make_terms(std::make_unique<LaggedSpring>(std::make_shared<double>(1e7))));
    rig.layout.x.setConstant(0.5);  // off the first pass's minimiser: that pass converges away from its start
    const SolveReport r = rig.solve();
    EXPECT_TRUE(r.converged && r.lag_converged);
    EXPECT_GT(r.lag_passes, 2);
    EXPECT_LT((rig.layout.x.array() - 1.0).abs().maxCoeff(), 1e-3 * 0.01);
}

// A retake that changes nothing settles at its first test, also where the
// minimiser is found to the state's rounding: there the chord iteration's
// steps are rounding noise (here a gradient term of 1e-15 N that varies from
// one representable state to the next) and their ratio says nothing of a
// rate. The quadratic 1/2 |x - 2|^2 from x = 1.
TEST(NewtonSolver, ALagTestWhoseStepsAreRoundingNoiseSettles) {
    class Noisy final : public FunctionTerm {
    public:
        Noisy()
            : FunctionTerm(
                  "noisy", 0, 3,
                  [](const Eigen::VectorXd& x) {
                      return 0.5 * (x.array() - 2.0).square().sum() + 1e-32 * (1e17 * x.array()).sin().sum();
                  },
                  [](const Eigen::VectorXd& x) {
                      return Eigen::VectorXd(x.array() - 2.0 + 1e-15 * (1e17 * x.array()).cos());
                  },
                  [](const Eigen::VectorXd& x) { return Eigen::VectorXd::Ones(x.size()); }) {}
        bool refresh_lagged(const Eigen::VectorXd&) override { return true; }
    };
    Rig rig(1, make_terms(std::make_unique<Noisy>()));
    rig.layout.x.setConstant(1.0);
    const SolveReport r = rig.solve();
    EXPECT_TRUE(r.converged && r.lag_converged);
    EXPECT_EQ(r.lag_passes, 2);
    EXPECT_LT((rig.layout.x.array() - 2.0).abs().maxCoeff(), 1e-12);
}

// The summary counts the steps whose linear solves ran into the cap.
TEST(NewtonSolver, UnconvergedSummaryCountsTheStepsAtThePcgCap) {
    const auto [A, b] = random_quadratic(3, 12, 0.1);
    NewtonConfig cfg;
    cfg.linear_solver = LinearSolverType::Pcg;
    cfg.pcg_max_iters = 1;
    cfg.max_iters = 2;
    Rig rig(4, make_terms(std::make_unique<DenseQuadraticTerm>(A, b)), cfg);
    NonlinearSolveStage stage(std::move(rig.solver));
    LogCapture log;
    SolveReport last;
    for (std::int32_t step = 1; step <= 10; ++step) {
        rig.layout.x.setZero();
        last = run_step(stage, rig.layout, step);
        EXPECT_FALSE(last.converged);
    }
    const std::vector<std::string> lines = lines_of(log.text());
    ASSERT_EQ(lines.size(), 6u) << log.text();
    EXPECT_EQ(lines[5].rfind("[warning] NewtonSolver: 10 of 10 steps so far ended unconverged (10 of them at the "
                             "pcg_max_iters cap); the latest: step 10 ended unconverged after 2 Newton iterations, "
                             "residual inf against tolerance 1.000e-03; its linear solves stopped at pcg_max_iters=1",
                             0),
              0u)
        << lines[5];
}

// A factorisation whose fill makes it slow can take minutes: the solver says
// so once, from the symbolic analysis before the first, and names the
// setting that avoids it; a large system whose factor stays sparse costs
// little and gets no word.
TEST(NewtonSolver, ACostlyFactorisationIsNamedOnceWithThePcgSetting) {
    struct Case {
        const char* what;
        std::int32_t nodes;
        bool dense;
        LinearSolverType solver;
        bool noted;
    };
    for (const Case& c : {Case{"30k DOFs, diagonal", 10001, false, LinearSolverType::Direct, false},
                          Case{"1920 DOFs, dense", 640, true, LinearSolverType::Direct, true},
                          Case{"1920 DOFs, dense, Pcg", 640, true, LinearSolverType::Pcg, false}}) {
        SCOPED_TRACE(c.what);
        const std::int32_t dofs = 3 * c.nodes;
        NewtonConfig cfg;
        cfg.linear_solver = c.solver;
        cfg.pcg_max_iters = -1;
        Terms terms;
        if (c.dense) {
            const auto [A, b] = random_quadratic(3, dofs, 1.0);
            terms = make_terms(std::make_unique<DenseQuadraticTerm>(A, b));
        } else {
            terms = make_terms(make_diagonal_quadratic("q", 0, Eigen::VectorXd::Ones(dofs), Eigen::VectorXd::Ones(dofs)));
        }
        Rig rig(c.nodes, std::move(terms), cfg);
        LogCapture log;
        for (int step = 0; step < 2; ++step) {
            rig.layout.x.setZero();
            rig.solve();
        }
        const std::string text = log.text();
        if (!c.noted) {
            EXPECT_EQ(text, "");
            continue;
        }
        EXPECT_EQ(text.rfind(fmt::format("[info] NewtonSolver: the direct linear solver's factor of these {} DOFs fills "
                                         "to {} non-zeros",
                                         dofs, static_cast<std::int64_t>(dofs) * (dofs + 1) / 2),
                             0),
                  0u)
            << text;
        EXPECT_NE(text.find("redone at every Newton iteration; NewtonConfig(linear_solver=LinearSolverType.Pcg) solves "
                            "such systems much faster\n"),
                  std::string::npos)
            << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    }
}

TEST(NewtonSolver, TermExceptionsPropagateWithoutEndSolve) {
    CallLog log;
    auto throwing = std::make_unique<FunctionTerm>(
        "bad", 0, 3, [](const Eigen::VectorXd&) -> double { throw std::runtime_error("bad energy"); },
        [](const Eigen::VectorXd& x) { return Eigen::VectorXd(x); },
        [](const Eigen::VectorXd& x) { return Eigen::VectorXd(Eigen::VectorXd::Ones(x.size())); });
    Rig rig(1, make_terms(std::make_unique<RecordingTerm>("a", &log, 0, Eigen::Vector3d(1, 1, 1)), std::move(throwing)));
    EXPECT_THROW(
        {
            try {
                rig.solve();
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "bad energy");
                throw;
            }
        },
        std::runtime_error);
    for (const std::string& s : log) EXPECT_NE(s, "a:end_solve");
}

// A term that reshapes its function within a solve is asked between
// iterations only, at the accepted iterate, and the solve ends at the
// minimiser of the function it holds last: here 1/2 |x - t|^2 whose target t
// moves from 1 to 3 once x has passed 0.5 (x starts at 0), and then stays.
TEST(NewtonSolver, ATermThatReshapesItsFunctionWithinASolveEndsAtTheNewMinimiser) {
    auto target = std::make_shared<double>(1.0);
    auto term = std::make_unique<FunctionTerm>(
        "reshaped", 0, 3,
        [target](const Eigen::VectorXd& x) { return 0.5 * (x.array() - *target).square().sum(); },
        [target](const Eigen::VectorXd& x) { return Eigen::VectorXd(x.array() - *target); },
        [](const Eigen::VectorXd& x) { return Eigen::VectorXd::Ones(x.size()); });
    std::vector<Eigen::VectorXd> asked;
    term->refresh_ = [&asked, target](const Eigen::VectorXd& x) {
        asked.push_back(x.head(3));
        if (*target == 3.0 || x[0] < 0.5) return false;
        *target = 3.0;
        return true;
    };
    Rig rig(1, make_terms(std::move(term)));
    const SolveReport report = rig.solve();
    EXPECT_TRUE(report.converged);
    EXPECT_EQ(rig.solver->function_refreshes(), 1);
    EXPECT_TRUE(rig.layout.x.isApprox(Eigen::Vector3d::Constant(3.0), 1e-12));
    // Newton lands on 1 in one step, is asked there, reshapes, and lands on 3;
    // never asked at the start state.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_TRUE(asked[0].isApprox(Eigen::Vector3d::Ones(), 1e-12));
    EXPECT_TRUE(asked[1].isApprox(Eigen::Vector3d::Constant(3.0), 1e-12));
    EXPECT_EQ(report.iterations, 2);
    for (const IterReport& it : report.per_iteration) EXPECT_FALSE(it.line_search_failed);
    // The second line search starts from the reshaped function's energy at 1.
    EXPECT_DOUBLE_EQ(report.per_iteration[1].energy, 6.0);
}

// f(x) = x^4 / 4 - x^2 + (x - 1)^2 / 2 on each of one node's DOFs plus
// (x0 + x1 + x2)^2 / 20, minimised where x^3 - 0.7 x - 1 = 0 on every DOF
// (1.2300...). Its exact curvature 3 x^2 - 1 is negative for |x| < 0.577; its
// projected one drops the -x^2 part: 3 x^2 + 1. The coupling keeps conjugate
// gradients from solving the system in their first pass. The term pushes the
// exact one until asked to project at a state, and tries it again at the next
// state; it may also decline to project.
class TangentSwitchTerm final : public EnergyTerm {
public:
    explicit TangentSwitchTerm(bool can_project) : can_project_(can_project) {}
    std::string_view name() const override { return "tangent_switch"; }
    double energy(const Eigen::VectorXd& x) override {
        const Eigen::Array3d a = x.head<3>().array();
        return (0.25 * a.pow(4) - a.square() + 0.5 * (a - 1.0).square()).sum() + a.sum() * a.sum() / 20.0;
    }
    void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) override {
        const Eigen::Array3d a = x.head<3>().array();
        g.head<3>() += (a.cube() - a - 1.0 + a.sum() / 10.0).matrix();
    }
    std::int64_t hessian_nnz_estimate() const override { return 1; }
    void hessian(const Eigen::VectorXd& x, Assembler& assembler) override {
        const Eigen::Array3d a = x.head<3>().array();
        const bool exact = !projected_here_;
        modes.push_back(exact);
        BlockAccumulator<3, 3>& acc = accumulator3_or_throw(assembler, "tangent_switch");
        HessianBlock3& b = acc.blocks[static_cast<std::size_t>(acc.reserve_hessian_blocks(1))];
        b.row = b.col = 0;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                b.values[static_cast<std::size_t>(3 * i + j)] =
                    0.1 + (i == j ? 3.0 * a[i] * a[i] + (exact ? -1.0 : 1.0) : 0.0);
    }
    void update(const Eigen::VectorXd& /*x*/) override { projected_here_ = false; }
    bool project_after_indefinite(const Eigen::VectorXd& x) override {
        asked.push_back(x);
        if (!can_project_ || projected_here_) return false;
        projected_here_ = true;
        return true;
    }
    bool can_project_after_indefinite() const override { return can_project_ && !projected_here_; }
    bool stiffen_after_indefinite(const Eigen::VectorXd& /*x*/) override {
        ++stiffen_calls;
        return false;
    }
    std::vector<bool> modes;           // per hessian() call: exact?
    std::vector<Eigen::VectorXd> asked;  // states project_after_indefinite saw
    int stiffen_calls = 0;

private:
    bool can_project_;
    bool projected_here_ = false;
};

// An indefinite Newton matrix, met by the factorisation or by conjugate
// gradients, is first handed to the terms that can project theirs, once per
// iteration: the same state is assembled and solved again, the next state
// tries the exact tangent again, and stiffen_after_indefinite is not asked.
TEST(NewtonSolver, AnIndefiniteMatrixIsProjectedForThatIterationOnly) {
    const double root = 1.2300346550;  // x^3 = 0.7 x + 1
    for (LinearSolverType solver : {LinearSolverType::Direct, LinearSolverType::Pcg}) {
        SCOPED_TRACE(solver == LinearSolverType::Pcg ? "pcg" : "direct");
        NewtonConfig cfg;
        cfg.linear_solver = solver;
        cfg.pcg_max_iters = -1;
        cfg.max_iters = 50;
        auto owned = std::make_unique<TangentSwitchTerm>(true);
        TangentSwitchTerm& term = *owned;
        Rig rig(1, make_terms(std::move(owned)), cfg);
        rig.layout.x = Eigen::Vector3d(0.1, 0.2, 0.3);  // every curvature negative
        const SolveReport r = rig.solve();
        ASSERT_TRUE(r.converged);
        EXPECT_TRUE(rig.layout.x.isApprox(Eigen::Vector3d::Constant(root), 1e-6)) << rig.layout.x.transpose();
        EXPECT_EQ(term.stiffen_calls, 0);
        // The first iteration: exact, then projected at the same state; later
        // iterations at states where the exact one is definite stay exact.
        ASSERT_GE(term.modes.size(), 3u);
        EXPECT_TRUE(term.modes[0]);
        EXPECT_FALSE(term.modes[1]);
        ASSERT_GE(term.asked.size(), 1u);
        EXPECT_TRUE(term.asked[0] == Eigen::Vector3d(0.1, 0.2, 0.3));
        EXPECT_TRUE(term.modes.back());
        const std::size_t projections = std::count(term.modes.begin(), term.modes.end(), false);
        EXPECT_EQ(projections, term.asked.size());
        EXPECT_EQ(term.modes.size(), std::size_t(r.iterations) + projections + (r.iterations > 0 ? 1 : 0));
    }
}

// Either linear solver, conjugate gradients uncapped and tight.
NewtonConfig tight_config(LinearSolverType solver) {
    NewtonConfig cfg;
    cfg.linear_solver = solver;
    cfg.pcg_max_iters = -1;
    cfg.pcg_tolerance = 1e-12;
    cfg.max_iters = 50;
    return cfg;
}

// Where the matrix was projected after an indefinite one and the energy
// bends down along the direction (the full step fell by more than the slope
// g . dx), the step is doubled once while the energy keeps falling; steps on
// an exact matrix stay within the full one.
TEST(NewtonSolver, AProjectedStepWhereTheEnergyBendsDownIsDoubled) {
    const double root = 1.2300346550;  // x^3 = 0.7 x + 1
    for (LinearSolverType solver : {LinearSolverType::Direct, LinearSolverType::Pcg}) {
        SCOPED_TRACE(solver == LinearSolverType::Pcg ? "pcg" : "direct");
        const NewtonConfig cfg = tight_config(solver);
        auto owned = std::make_unique<TangentSwitchTerm>(true);
        TangentSwitchTerm& term = *owned;
        const Eigen::Vector3d x0(-0.2, -0.1, 0.0);  // every curvature negative
        // The first direction, from the projected matrix 0.1 + (3 x^2 + 1) I.
        const Eigen::Array3d a = x0.array();
        Eigen::Matrix3d Hp = Eigen::Matrix3d::Constant(0.1);
        Hp.diagonal() += (3.0 * a.square() + 1.0).matrix();
        const Eigen::Vector3d g = (a.cube() - a - 1.0 + a.sum() / 10.0).matrix();
        const Eigen::Vector3d dx = -Hp.llt().solve(g);
        Eigen::VectorXd probe(3);
        auto energy_at = [&](double alpha) {
            probe = x0 + alpha * dx;
            return term.energy(probe);
        };
        const double e0 = energy_at(0.0), e1 = energy_at(1.0), e2 = energy_at(2.0);
        ASSERT_LT(e1 - e0, g.dot(dx));  // bends down along dx
        ASSERT_LT(e2, e1);

        Rig rig(1, make_terms(std::move(owned)), cfg);
        rig.layout.x = x0;
        const SolveReport r = rig.solve();
        ASSERT_TRUE(r.converged);
        EXPECT_TRUE(rig.layout.x.isApprox(Eigen::Vector3d::Constant(root), 1e-6)) << rig.layout.x.transpose();
        ASSERT_GE(r.per_iteration.size(), 2u);
        EXPECT_FALSE(term.modes[1]);
        EXPECT_EQ(r.per_iteration[0].step_size, 2.0);
        EXPECT_NEAR(r.per_iteration[0].accepted_energy, e2, 1e-9 * std::abs(e2));
        // Only projected iterations step past the full step, by one doubling at most.
        std::size_t k = 0;
        for (const IterReport& it : r.per_iteration) {
            const bool projected = k + 1 < term.modes.size() && term.modes[k] && !term.modes[k + 1];
            k += projected ? 2 : 1;
            EXPECT_LE(it.step_size, projected ? 2.0 : 1.0) << "iteration " << it.iter;
        }
    }
}

// Conjugate gradients on an indefinite matrix that no term can project or
// stiffen: the direction stands as the solve left it, climbing, and the term
// is asked once per iteration for each.
TEST(NewtonSolver, ConjugateGradientsOnAnIndefiniteMatrixNoTermCuresKeepTheirDirection) {
    NewtonConfig cfg;
    cfg.linear_solver = LinearSolverType::Pcg;
    cfg.pcg_max_iters = -1;
    cfg.max_iters = 1;
    auto owned = std::make_unique<TangentSwitchTerm>(false);
    TangentSwitchTerm& term = *owned;
    Rig rig(1, make_terms(std::move(owned)), cfg);
    rig.layout.x = Eigen::Vector3d(0.1, 0.2, 0.3);
    const SolveReport r = rig.solve();
    EXPECT_EQ(r.iterations, 1);
    EXPECT_EQ(term.modes, std::vector<bool>{true});
    EXPECT_EQ(term.asked.size(), 1u);
    EXPECT_EQ(term.stiffen_calls, 1);
    // The exact Newton step -g / f'' points away from the minimiser here: the
    // state never moves towards it.
    for (int i = 0; i < 3; ++i) EXPECT_LE(rig.layout.x[i], 0.1 * (i + 1));
}

// One 3 x 3 block of node 0 with the given diagonal, for the one-node terms below.
void add_node0_diagonal(Assembler& assembler, const char* name, const Eigen::Array3d& diagonal) {
    BlockAccumulator<3, 3>& acc = accumulator3_or_throw(assembler, name);
    HessianBlock3& b = acc.blocks[static_cast<std::size_t>(acc.reserve_hessian_blocks(1))];
    b.row = b.col = 0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) b.values[static_cast<std::size_t>(3 * i + j)] = i == j ? diagonal[i] : 0.0;
}

// A penalty too soft for the state (a weak pin near its bound): the energy
// sum_i a^4 / 4 - a^2 + k a^2 / 2 - a bends down near 0 at k = 1, and
// stiffen_after_indefinite raises k to 4, where it bends up everywhere.
class SoftPenaltyTerm final : public EnergyTerm {
public:
    std::string_view name() const override { return "soft_penalty"; }
    double energy(const Eigen::VectorXd& x) override {
        const Eigen::Array3d a = x.head<3>().array();
        return (0.25 * a.pow(4) - a.square() + 0.5 * k_ * a.square() - a).sum();
    }
    void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) override {
        const Eigen::Array3d a = x.head<3>().array();
        g.head<3>() += (a.cube() - 2.0 * a + k_ * a - 1.0).matrix();
    }
    std::int64_t hessian_nnz_estimate() const override { return 1; }
    void hessian(const Eigen::VectorXd& x, Assembler& assembler) override {
        const Eigen::Array3d a = x.head<3>().array();
        add_node0_diagonal(assembler, "soft_penalty", 3.0 * a.square() - 2.0 + k_);
    }
    bool stiffen_after_indefinite(const Eigen::VectorXd& /*x*/) override {
        ++stiffen_calls;
        if (k_ >= 4.0) return false;
        k_ = 4.0;
        return true;
    }
    int stiffen_calls = 0;

private:
    double k_ = 1.0;
};

// An indefinite matrix that no term projects goes to the terms that can
// stiffen where the factorisation fails, and where conjugate gradients went
// on past non-positive curvature to a direction that climbs (here every
// curvature is negative, so -H^-1 g climbs): on either solver the penalty is
// raised once and the solve ends at the stiffened energy's minimiser. Along
// such a direction the line search held a static weak-pinned column in place.
TEST(NewtonSolver, AnIndefiniteMatrixNoTermProjectsIsStiffenedOnEitherSolver) {
    const double root = 0.4533976515164037;  // a^3 + 2 a = 1
    for (LinearSolverType solver : {LinearSolverType::Direct, LinearSolverType::Pcg}) {
        SCOPED_TRACE(solver == LinearSolverType::Pcg ? "pcg" : "direct");
        const NewtonConfig cfg = tight_config(solver);
        auto owned = std::make_unique<SoftPenaltyTerm>();
        SoftPenaltyTerm& term = *owned;
        Rig rig(1, make_terms(std::move(owned)), cfg);
        rig.layout.x = Eigen::Vector3d(0.1, 0.2, 0.3);  // every curvature negative at k = 1
        const SolveReport r = rig.solve();
        ASSERT_TRUE(r.converged);
        EXPECT_EQ(term.stiffen_calls, 1);
        EXPECT_TRUE(rig.layout.x.isApprox(Eigen::Vector3d::Constant(root), 1e-6)) << rig.layout.x.transpose();
        for (const IterReport& it : r.per_iteration) EXPECT_FALSE(it.line_search_failed) << "iteration " << it.iter;
    }
}

// A penalty that stiffens within the solve for the stretch a state makes (a
// weak pin's): soft (k = 1, energy k a^2 / 2 - f a) it lets the first Newton
// step run out to a = f; once a state stretches past 1 it is stiff (energy
// K a^4 / 4 - f a), which puts that state far uphill of where the step
// started.
class StretchStiffenedTerm final : public EnergyTerm {
public:
    static constexpr double f = 5.0, K = 100.0;
    std::string_view name() const override { return "stretch_stiffened"; }
    double energy(const Eigen::VectorXd& x) override {
        const Eigen::Array3d a = x.head<3>().array();
        return stiff_ ? (0.25 * K * a.pow(4) - f * a).sum() : (0.5 * a.square() - f * a).sum();
    }
    void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) override {
        const Eigen::Array3d a = x.head<3>().array();
        const Eigen::Array3d d = stiff_ ? Eigen::Array3d(K * a.cube() - f) : Eigen::Array3d(a - f);
        g.head<3>() += d.matrix();
    }
    std::int64_t hessian_nnz_estimate() const override { return 1; }
    void hessian(const Eigen::VectorXd& x, Assembler& assembler) override {
        const Eigen::Array3d a = x.head<3>().array();
        add_node0_diagonal(assembler, "stretch_stiffened",
                           stiff_ ? Eigen::Array3d(3.0 * K * a.square()) : Eigen::Array3d::Ones());
    }
    bool refresh_within_solve(const Eigen::VectorXd& x) override {
        if (stiff_ || !(x.head<3>().cwiseAbs().maxCoeff() > 1.0)) return false;
        stiff_ = true;
        return true;
    }

private:
    bool stiff_ = false;
};

// The soft function's Newton step from a = 0.5 runs out to a = 5, where the
// penalty stiffens: from there Newton on K a^4 / 4 crawls in by about a third
// a step (10 iterations to the root); from where the step started it takes 4.
// The step the stiffened function puts uphill is taken back, and the solve
// ends at its minimiser within a budget of 8.
TEST(NewtonSolver, AStepTheReshapedFunctionPutsUphillIsTakenBack) {
    NewtonConfig cfg;
    cfg.criterion = ConvergenceCriterion::GradientInfNorm;
    cfg.tolerance = 1e-9;
    cfg.max_iters = 8;
    cfg.max_lag_passes = 1;
    Rig rig(1, make_terms(std::make_unique<StretchStiffenedTerm>()), cfg);
    rig.layout.x = Eigen::Vector3d::Constant(0.5);
    const SolveReport r = rig.solve();
    ASSERT_TRUE(r.converged);
    const double root = std::cbrt(StretchStiffenedTerm::f / StretchStiffenedTerm::K);
    EXPECT_TRUE(rig.layout.x.isApprox(Eigen::Vector3d::Constant(root), 1e-9)) << rig.layout.x.transpose();
    ASSERT_GE(r.per_iteration.size(), 2u);
    // The iteration after the reshape starts where the first one did.
    EXPECT_NEAR(r.per_iteration[1].energy, 3.0 * (0.25 * StretchStiffenedTerm::K * std::pow(0.5, 4) - 2.5), 1e-12);
}

// An indefinite quadratic 1/2 a^T H a + c . a (H's eigenvalues -1.38, -1.06,
// 1.15) whose Jacobi-preconditioned conjugate gradients from a = 0 meet
// negative curvature on the way and still end at a direction that descends
// (-c . dx = 1.199): that direction is taken and no term is asked to stiffen;
// the direct solver's factorisation fails, and goes to stiffening.
class SaddleTerm final : public EnergyTerm {
public:
    SaddleTerm() {
        H_ << 0.9, -0.55, 0.5, -0.55, -1.2, 0.0, 0.5, 0.0, -1.0;
        c_ << 1.1, -0.2, 0.5;
    }
    std::string_view name() const override { return "saddle"; }
    double energy(const Eigen::VectorXd& x) override {
        const Eigen::Vector3d a = x.head<3>();
        return 0.5 * a.dot(H_ * a) + c_.dot(a);
    }
    void gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) override {
        g.head<3>() += H_ * x.head<3>() + c_;
    }
    std::int64_t hessian_nnz_estimate() const override { return 1; }
    void hessian(const Eigen::VectorXd& /*x*/, Assembler& assembler) override {
        BlockAccumulator<3, 3>& acc = accumulator3_or_throw(assembler, "saddle");
        HessianBlock3& b = acc.blocks[static_cast<std::size_t>(acc.reserve_hessian_blocks(1))];
        b.row = b.col = 0;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) b.values[static_cast<std::size_t>(3 * i + j)] = H_(i, j);
    }
    bool stiffen_after_indefinite(const Eigen::VectorXd& /*x*/) override {
        ++stiffen_calls;
        return false;
    }
    int stiffen_calls = 0;

private:
    Eigen::Matrix3d H_;
    Eigen::Vector3d c_;
};

TEST(NewtonSolver, ADescendingDirectionPastNegativeCurvatureIsTakenWithoutStiffening) {
    NewtonConfig cfg;
    cfg.linear_solver = LinearSolverType::Pcg;
    cfg.pcg_max_iters = -1;
    cfg.max_iters = 1;
    auto owned = std::make_unique<SaddleTerm>();
    SaddleTerm& term = *owned;
    Rig rig(1, make_terms(std::move(owned)), cfg);
    rig.layout.x = Eigen::Vector3d::Zero();
    const SolveReport r = rig.solve();
    EXPECT_EQ(term.stiffen_calls, 0);
    ASSERT_EQ(r.per_iteration.size(), 1u);
    EXPECT_FALSE(r.per_iteration[0].line_search_failed);
    EXPECT_EQ(r.per_iteration[0].step_size, 1.0);
    EXPECT_TRUE(rig.layout.x.isApprox(Eigen::Vector3d(-1.0282318, 0.30460624, -0.0141159), 1e-6))
        << rig.layout.x.transpose();

    auto direct_owned = std::make_unique<SaddleTerm>();
    SaddleTerm& direct_term = *direct_owned;
    Rig direct(1, make_terms(std::move(direct_owned)));
    direct.layout.x = Eigen::Vector3d::Zero();
    EXPECT_THROW(direct.solve(), std::runtime_error);
    EXPECT_EQ(direct_term.stiffen_calls, 1);
}

// Under the direct solver a term that cannot project leaves the failure to
// stiffen_after_indefinite, and the world raises as before.
TEST(NewtonSolver, AFailedFactorisationNoTermProjectsGoesOnToStiffening) {
    auto owned = std::make_unique<TangentSwitchTerm>(false);
    TangentSwitchTerm& term = *owned;
    Rig rig(1, make_terms(std::move(owned)));
    rig.layout.x = Eigen::Vector3d(0.1, 0.2, 0.3);
    EXPECT_THROW(rig.solve(), std::runtime_error);
    EXPECT_EQ(term.asked.size(), 1u);
    EXPECT_EQ(term.stiffen_calls, 1);
}

TEST(NewtonSolver, IndefiniteHessianUnderDirectSolverFails) {
    Rig rig(1, make_terms(make_diagonal_quadratic("neg", 0, Eigen::Vector3d(1, -1, 1), Eigen::Vector3d(1, 1, 1))));
    try {
        rig.solve();
        FAIL() << "expected the factorisation to fail";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "EigenLLTSolver: factorize failed (not SPD?) -- the system is singular or indefinite; take a "
                     "smaller time step (a body too stiff for its mass at this step rounds its matrix to a singular "
                     "one)");
    }
}

// The message points at what this world holds and how it is set: the causes
// its terms report (a muscle only while actuated below zero), projection
// only when it is off, pins only for a static step; the solver names no
// term by itself.
TEST(NewtonSolver, FailedFactorisationNamesOnlyTheCausesThatApply) {
    const std::string failed = "EigenLLTSolver: factorize failed (not SPD?) -- ";
    const std::string smaller =
        "take a smaller time step (a body too stiff for its mass at this step rounds its matrix to a singular one)";
    const std::string pins =
        "pin every body against rigid motion (a static step has no inertia to hold a free body, nor one pinned at a "
        "single point, which can still turn about it)";
    struct Case {
        const char* what;
        std::vector<const char*> extra_terms;  // zero-stiffness terms that only lend their names
        bool negative_actuation;               // one more such term reports a muscle actuated below zero
        bool own_cause;                        // and one reports a cause of its own
        bool projection;
        TimeStepping stepping;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"nothing applies", {}, false, false, true, TimeStepping::BackwardEuler,
         "the system is singular or indefinite; " + smaller},
        {"static step", {}, false, false, true, TimeStepping::Static, "the system is singular or indefinite; " + pins},
        {"projection off", {}, false, false, false, TimeStepping::BackwardEuler,
         "the Hessian is not positive definite, as a material without positive-definite projection can make it; "
         "switch project_positive_definite on or " + smaller},
        {"names alone say nothing", {"affine_muscle", "embedded_nitsche_weak_pin"}, false, false, true,
         TimeStepping::BDF2, "the system is singular or indefinite; " + smaller},
        {"a muscle below zero", {}, true, false, true, TimeStepping::BDF2,
         "the Hessian is not positive definite, as a negative muscle actuation can make it; keep muscle actuations "
         ">= 0 or " + smaller},
        {"a term's own cause", {}, false, true, true, TimeStepping::QuasiStatic,
         "the Hessian is not positive definite, as a soft thing (moving) can make it; stiffen it or " + smaller},
        {"everything", {}, true, true, false, TimeStepping::Static,
         "the Hessian is not positive definite, as a negative muscle actuation, a soft thing (static) or a material "
         "without positive-definite projection can make it; keep muscle actuations >= 0, stiffen it, switch "
         "project_positive_definite on or " + pins},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StateLayout layout;
        layout.add_block({"p", 1, 3, BlockKind::Nodal, 1.0});
        layout.allocate_state();
        WorldConfig cfg;
        cfg.time_stepping = c.stepping;
        cfg.newton.project_positive_definite = c.projection;
        Terms terms = make_terms(make_diagonal_quadratic("elastic", 0, Eigen::Vector3d(1, 0, 1), Eigen::Vector3d(1, 1, 1)));
        for (const char* name : c.extra_terms)
            terms.push_back(make_diagonal_quadratic(name, 0, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero()));
        if (c.negative_actuation) {
            auto muscle = make_diagonal_quadratic("muscle", 0, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero());
            muscle->negative_actuation = true;
            terms.push_back(std::move(muscle));
        }
        if (c.own_cause) {
            auto soft = make_diagonal_quadratic("soft", 0, Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero());
            soft->cause_ = [](bool static_steps) {
                return EnergyTerm::IndefiniteCause{
                    std::string("a soft thing (") + (static_steps ? "static" : "moving") + ")", "stiffen it"};
            };
            terms.push_back(std::move(soft));
        }
        NewtonSolver solver(std::move(terms), cfg, &layout, nullptr);
        EXPECT_EQ(message_of([&] { solver.solve(layout.x, layout.num_dofs(), layout.fixed_mask, nullptr); }),
                  failed + c.message);
    }
    // The Pcg solver factorises nothing.
    StateLayout layout;
    layout.add_block({"p", 1, 3, BlockKind::Nodal, 1.0});
    layout.allocate_state();
    WorldConfig cfg;
    cfg.newton.linear_solver = LinearSolverType::Pcg;
    NewtonSolver pcg(make_terms(make_diagonal_quadratic("elastic", 0, Eigen::Vector3d(1, 0, 1), Eigen::Vector3d(1, 1, 1))),
                     cfg, &layout, nullptr);
    EXPECT_NO_THROW(pcg.solve(layout.x, layout.num_dofs(), layout.fixed_mask, nullptr));
}

}  // namespace
}  // namespace quoril::test

namespace quoril::test {
namespace {

// Per coordinate the double well x^4/4 - x^2/2 (least energy -1/4 at
// x = +-1), whose matrix is |3 x^2 - 1|: positive definite everywhere, as a
// projected Hessian is, so that Newton's method stands still on the hump at
// x = 0, a stationary state.
std::unique_ptr<FunctionTerm> double_well(std::int32_t offset, std::int32_t size) {
    return std::make_unique<FunctionTerm>(
        "double_well", offset, size,
        [](const Eigen::VectorXd& x) { return (0.25 * x.array().pow(4) - 0.5 * x.array().square()).sum(); },
        [](const Eigen::VectorXd& x) { return Eigen::VectorXd(x.array().cube() - x.array()); },
        [](const Eigen::VectorXd& x) { return Eigen::VectorXd((3.0 * x.array().square() - 1.0).abs()); });
}

// The quadratic |x - 1|^2 / 2 on DOFs [offset, offset + size).
std::unique_ptr<FunctionTerm> bowl(std::int32_t offset, std::int32_t size) {
    return std::make_unique<FunctionTerm>(
        "bowl", offset, size,
        [](const Eigen::VectorXd& x) { return 0.5 * (x.array() - 1.0).square().sum(); },
        [](const Eigen::VectorXd& x) { return Eigen::VectorXd(x.array() - 1.0); },
        [](const Eigen::VectorXd& x) { return Eigen::VectorXd::Ones(x.size()); });
}

// Uncapped conjugate gradients where the solver is Pcg, and the gradient's
// criterion, which the start of a static solve does not change.
NewtonConfig gradient_config(LinearSolverType solver, double tolerance, std::int32_t max_iters) {
    NewtonConfig cfg;
    cfg.linear_solver = solver;
    cfg.pcg_max_iters = -1;
    cfg.criterion = ConvergenceCriterion::GradientInfNorm;
    cfg.tolerance = tolerance;
    cfg.max_iters = max_iters;
    return cfg;
}

TEST(NewtonSolver, AStaticSolveStepsOffASaddleItsMatricesHide) {
    struct Case {
        const char* what;
        LinearSolverType solver;
        ConvergenceCriterion criterion;
    };
    const std::vector<Case> cases = {
        {"direct, velocity", LinearSolverType::Direct, ConvergenceCriterion::VelocityInfNorm},
        {"direct, gradient", LinearSolverType::Direct, ConvergenceCriterion::GradientInfNorm},
        {"pcg, velocity", LinearSolverType::Pcg, ConvergenceCriterion::VelocityAvgL2},
        {"pcg, gradient", LinearSolverType::Pcg, ConvergenceCriterion::GradientInfNorm},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NewtonConfig cfg;
        cfg.linear_solver = c.solver;
        cfg.pcg_max_iters = -1;
        cfg.criterion = c.criterion;
        cfg.tolerance = 1e-8;
        cfg.max_iters = 100;
        // Two wells and a bowl, all at rest on the hump: the start passes.
        Rig rig(3, make_terms(double_well(0, 6), bowl(6, 3)), cfg, 0.01, nullptr, TimeStepping::Static);
        rig.layout.x.setZero();
        rig.layout.x.tail<3>().setOnes();
        const SolveReport r = rig.solve();
        ASSERT_TRUE(r.converged);
        ASSERT_FALSE(r.per_iteration.empty());
        EXPECT_EQ(r.per_iteration[0].energy, 0.0);
        EXPECT_LT(r.per_iteration[0].accepted_energy, 0.0);
        for (int i = 0; i < 6; ++i) EXPECT_NEAR(std::abs(rig.layout.x[i]), 1.0, 1e-6) << i;
        for (int i = 6; i < 9; ++i) EXPECT_EQ(rig.layout.x[i], 1.0);
        EXPECT_NEAR(r.per_iteration.back().accepted_energy, -1.5, 1e-10);
    }
}

// With a node eliminated onto another (an attachment), the search runs in
// the reduced coordinates: the follower steps off the hump with its anchor.
TEST(NewtonSolver, AStaticSolveStepsOffASaddleWithEliminatedDofs) {
    const DofConstraint c = follower_constraint();
    for (const LinearSolverType solver : {LinearSolverType::Direct, LinearSolverType::Pcg}) {
        SCOPED_TRACE(solver == LinearSolverType::Direct ? "direct" : "pcg");
        Rig rig(2, make_terms(double_well(0, 6)), gradient_config(solver, 1e-8, 100), 0.01, &c, TimeStepping::Static);
        rig.layout.x.setZero();
        const SolveReport r = rig.solve();
        ASSERT_TRUE(r.converged);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(std::abs(rig.layout.x[i]), 1.0, 1e-8) << i;
            EXPECT_EQ(rig.layout.x[i + 3], rig.layout.x[i]) << i;
        }
        EXPECT_NEAR(r.per_iteration.back().accepted_energy, -1.5, 1e-12);
    }
}

// Where a static solve passes at a minimum, looking for a saddle changes
// nothing: the iterates and the report are those of the same solve under an
// integrator that does not look.
TEST(NewtonSolver, AStaticSolveAtAMinimumEndsAsWithoutTheSaddleTest) {
    const int n = 12;
    const auto [A, b] = random_quadratic(5, n, 0.5);
    for (const LinearSolverType solver : {LinearSolverType::Direct, LinearSolverType::Pcg}) {
        for (const bool quadratic : {true, false}) {
            SCOPED_TRACE(fmt::format("{} {}", solver == LinearSolverType::Direct ? "direct" : "pcg",
                                     quadratic ? "quadratic" : "quartic"));
            const NewtonConfig cfg = gradient_config(solver, 1e-6, 50);
            auto run = [&](TimeStepping stepping) {
                Terms terms = quadratic ? make_terms(std::make_unique<DenseQuadraticTerm>(A, b)) : make_terms(quartic(n));
                Rig rig(n / 3, std::move(terms), cfg, 0.01, nullptr, stepping);
                if (!quadratic) rig.layout.x.setOnes();
                const SolveReport r = rig.solve();
                return std::make_pair(r, Eigen::VectorXd(rig.layout.x));
            };
            const auto [rs, xs] = run(TimeStepping::Static);
            const auto [rd, xd] = run(TimeStepping::BackwardEuler);
            EXPECT_TRUE(rs.converged);
            EXPECT_EQ(rs.iterations, rd.iterations);
            EXPECT_EQ(rs.final_residual, rd.final_residual);
            for (int i = 0; i < n; ++i) EXPECT_EQ(xs[i], xd[i]) << i;
        }
    }
}

// Two terms whose sum curves 200-fold less than their matrices: a spring
// (x - 1)^2 and a compressed part -0.995 x^2 whose matrix is projected to
// zero, as a compressed element's is. Projected Newton shortens every step
// 200-fold along that direction (its residual falls 0.5 % an iteration); a
// static solve takes the exact Hessian's step, by conjugate gradients on its
// products preconditioned by the projected matrix, and reaches the minimiser
// at x = 200 in a few iterations, also with a node eliminated onto another.
TEST(NewtonSolver, AStaticSolveStepsOnTheExactCurvatureWhereProjectionOverestimatesIt) {
    const DofConstraint follower = follower_constraint();
    for (const bool eliminated : {false, true}) {
        SCOPED_TRACE(eliminated ? "eliminated" : "plain");
        auto run = [&](TimeStepping stepping) {
            const NewtonConfig cfg = gradient_config(LinearSolverType::Direct, 1e-8, 100);
            auto spring = std::make_unique<FunctionTerm>(
                "spring", 0, 6, [](const Eigen::VectorXd& x) { return (x.array() - 1.0).square().sum(); },
                [](const Eigen::VectorXd& x) { return Eigen::VectorXd(2.0 * (x.array() - 1.0)); },
                [](const Eigen::VectorXd& x) { return Eigen::VectorXd::Constant(x.size(), 2.0); });
            auto compressed = std::make_unique<FunctionTerm>(
                "compressed", 0, 6, [](const Eigen::VectorXd& x) { return -0.995 * x.squaredNorm(); },
                [](const Eigen::VectorXd& x) { return Eigen::VectorXd(-1.99 * x); },
                [](const Eigen::VectorXd& x) { return Eigen::VectorXd::Zero(x.size()); });
            Rig rig(2, make_terms(std::move(spring), std::move(compressed)), cfg, 0.01,
                    eliminated ? &follower : nullptr, stepping);
            const SolveReport r = rig.solve();
            return std::make_pair(r, Eigen::VectorXd(rig.layout.x));
        };
        const auto [rs, xs] = run(TimeStepping::Static);
        const auto [rd, xd] = run(TimeStepping::BackwardEuler);  // no inertia here either, but projected steps
        ASSERT_TRUE(rs.converged);
        EXPECT_LE(rs.iterations, 4);
        for (int i = 0; i < 6; ++i) EXPECT_NEAR(xs[i], 200.0, 1e-5) << i;
        EXPECT_FALSE(rd.converged);
        EXPECT_LT(xd.maxCoeff(), 200.0 * (1.0 - std::pow(0.995, 100)) * 1.01);
    }
}

// Each coordinate starts on the double well's hump side of its inflection
// (x = 0.3, curvature -0.73), where the projected step, 0.37, is below a
// loose position tolerance (0.5). Where it leads (0.67) the energy already
// curves up, so no direction there bends down; but the exact curvature
// along the step was negative, so its smallness certified no minimum: the
// solve goes on down to the wells.
TEST(NewtonSolver, AStaticStepAlongNegativeCurvatureCertifiesNoMinimum) {
    NewtonConfig cfg;
    cfg.criterion = ConvergenceCriterion::VelocityInfNorm;
    cfg.tolerance = 0.5;
    cfg.max_iters = 20;
    Rig rig(1, make_terms(double_well(0, 3)), cfg, 1.0, nullptr, TimeStepping::Static);
    rig.layout.x.setConstant(0.3);
    const SolveReport r = rig.solve();
    ASSERT_TRUE(r.converged);
    ASSERT_GE(r.iterations, 1);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(rig.layout.x[i], 1.0, 0.05) << i;  // stopped short: 0.67
}

// The last allowed iteration passes at a saddle and steps off it: the step
// is not converged, and its warning says why.
TEST(NewtonSolver, ASaddleLeftAtTheIterationCapEndsUnconverged) {
    NewtonConfig cfg;
    cfg.criterion = ConvergenceCriterion::GradientInfNorm;
    cfg.tolerance = 0.5;
    cfg.max_iters = 1;
    // The bowl's one step brings its DOFs to rest; the wells stay on the hump.
    Rig rig(2, make_terms(double_well(0, 3), bowl(3, 3)), cfg, 0.01, nullptr, TimeStepping::Static);
    rig.layout.x.setZero();
    NonlinearSolveStage stage(std::move(rig.solver));
    LogCapture log;
    const SolveReport r = run_step(stage, rig.layout, 4);
    EXPECT_FALSE(r.converged);
    ASSERT_EQ(r.iterations, 2);
    EXPECT_LT(r.per_iteration[1].accepted_energy, r.per_iteration[1].energy);
    EXPECT_GT(rig.layout.x.head<3>().cwiseAbs().minCoeff(), 0.0);
    const std::vector<std::string> lines = lines_of(log.text());
    ASSERT_EQ(lines.size(), 1u) << log.text();
    EXPECT_EQ(lines[0],
              "[warning] NewtonSolver: step 4 ended unconverged after 2 Newton iterations: the last passed the test at "
              "a saddle of the energy and stepped off it; raise NewtonConfig(max_iters=...) above 1");
}

}  // namespace
}  // namespace quoril::test
