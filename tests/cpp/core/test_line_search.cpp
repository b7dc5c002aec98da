// The Newton solver's convergence test, energy sum and bisecting line search.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/newton_solver.hpp"
#include "core/state_layout.hpp"
#include "simulation_test_support.hpp"

namespace quoril::test {
namespace {

using Terms = std::vector<std::unique_ptr<EnergyTerm>>;
constexpr double inf = std::numeric_limits<double>::infinity();
// NaN is unequal even to itself, so results are checked with std::isnan, whereas inf can be
// compared with EXPECT_EQ.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Ties a state layout, the terms and a solver together for one Newton iteration. The solver is
// handed the address of layout, so a Rig should stay where it was built. layout is declared first
// and therefore outlives the solver on destruction.
struct Rig {
    StateLayout layout;
    std::unique_ptr<NewtonSolver> solver;
    // Non-owning views of the terms, kept so that a test can read the updates a term saw.
    // Ownership goes to the solver, so use them only while the solver lives.
    std::vector<FunctionTerm*> raw;

    // blocks: (node count, scale) of 3-DOF blocks; terms built over the state.
    Rig(std::vector<std::pair<std::int32_t, double>> blocks, std::vector<std::unique_ptr<FunctionTerm>> terms,
        NewtonConfig newton = {}, double h = 0.5) {
        int k = 0;
        for (auto [count, scale] : blocks)
            layout.add_block({"b" + std::to_string(k++), count, 3, BlockKind::Nodal, scale});
        // Has to follow the add_block calls, since the size of x comes from the blocks: two blocks
        // of one node each give 6 entries.
        layout.allocate_state();
        WorldConfig cfg;
        cfg.timestep = h;
        cfg.newton = newton;
        Terms owned;
        for (auto& t : terms) {
            // The raw pointer must be taken before the move on the next line, which leaves t null.
            raw.push_back(t.get());
            owned.push_back(std::move(t));
        }
        solver = std::make_unique<NewtonSolver>(std::move(owned), cfg, &layout, nullptr);
    }

    // Runs the first iteration's step computation and returns the test.
    bool test(double& residual, std::int32_t num_dofs = -1) {
        // The linear system is analysed for this layout before compute_step uses it, and converged
        // comes last because it judges the step just computed.
        solver->linear_system().analyze(layout);
        solver->compute_step(layout.x, 0, layout.fixed_mask, nullptr);
        // A negative num_dofs stands for the layout's own count. Passing another value changes
        // only what the test is told, not the system that was solved.
        return solver->converged(num_dofs < 0 ? layout.num_dofs() : num_dofs, residual);
    }

    // Same preparation as test(), but then lets the line search move layout.x. Tests set their
    // start point in layout.x after construction and read the accepted state from it afterwards.
    IterReport search(SolverObserver* observer = nullptr) {
        solver->linear_system().analyze(layout);
        solver->compute_step(layout.x, 0, layout.fixed_mask, observer);
        IterReport r;
        solver->line_search(layout.x, r, observer);
        return r;
    }
};

// A braced initialiser list would copy its elements and unique_ptr cannot be copied, so the single
// term is pushed by move.
std::vector<std::unique_ptr<FunctionTerm>> one(std::unique_ptr<FunctionTerm> t) {
    std::vector<std::unique_ptr<FunctionTerm>> v;
    v.push_back(std::move(t));
    return v;
}

// g = d (x - t) and, exactly, dx = t - x.
TEST(ConvergenceCriteria, ResidualOfEachCriterion) {
    // With a diagonal Hessian d cancels out of the step: entry 3 has g = -4 * 2 = -8 and dx = 8 /
    // 4 = 2. Distinct values of d keep the gradient and velocity residuals apart.
    Eigen::VectorXd d(6), t(6);
    d << 1, 2, 3, 4, 5, 6;
    t << 0.5, -1.0, 0.25, 2.0, 0.0, -0.125;
    struct Case {
        ConvergenceCriterion criterion;
        double scale;  // of the second block (node 1)
        double expected;
    };
    // x = 0: g = -d t = (-0.5, 2, -0.75, -8, 0, 0.75); dx = t; h = 0.5.
    const double l2_unit = std::sqrt(t.squaredNorm()) / (2 * 0.5);
    Eigen::VectorXd scaled = t;
    // Only node 1 belongs to the second block, so its scale of 2 doubles the last three entries.
    // The largest step, 2.0 at entry 3, lies there, which turns 2 / 0.5 = 4 into 4 / 0.5 = 8. The
    // average divides the norm by the number of nodes times h, here 2 * 0.5 = 1.
    scaled.tail<3>() *= 2.0;
    const double l2_scaled = std::sqrt(scaled.squaredNorm()) / (2 * 0.5);
    const Case cases[] = {
        {ConvergenceCriterion::GradientInfNorm, 1.0, 8.0},
        {ConvergenceCriterion::GradientInfNorm, 2.0, 8.0},  // ignores the scale
        {ConvergenceCriterion::VelocityInfNorm, 1.0, 2.0 / 0.5},
        {ConvergenceCriterion::VelocityInfNorm, 2.0, 4.0 / 0.5},
        {ConvergenceCriterion::VelocityAvgL2, 1.0, l2_unit},
        {ConvergenceCriterion::VelocityAvgL2, 2.0, l2_scaled},
        {static_cast<ConvergenceCriterion>(7), 1.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.criterion));
        NewtonConfig cfg;
        cfg.criterion = c.criterion;
        Rig rig({{1, 1.0}, {1, c.scale}}, one(make_diagonal_quadratic("q", 0, d, t)), cfg);
        // Starts at a value no criterion yields, so a residual that was never written shows up,
        // also for the unknown criterion that expects 0.
        double r = -1.0;
        rig.test(r);
        // The bound is relative to the expected value. For the unknown criterion it becomes zero,
        // so the residual must be exactly 0.
        EXPECT_NEAR(r, c.expected, 1e-14 * c.expected);
    }
}

// The comparison is residual < tolerance, so equality fails. The inputs are chosen to hit equality
// exactly: 0.125 / 0.5 is 0.25 with no rounding, while 0.99e-5 / 0.01 falls just below 1e-3.
TEST(ConvergenceCriteria, PassesOnlyStrictlyBelowTheTolerance) {
    struct Case {
        ConvergenceCriterion criterion;
        double tolerance;
        bool passes;
        double dx0 = 0.125;  // the direction's one non-zero entry
        double h = 0.5;
    };
    // dx = (0.125, 0, ...), h = 0.5: velocity residual exactly 0.25.
    const Case cases[] = {
        {ConvergenceCriterion::VelocityInfNorm, 0.25, false},
        {ConvergenceCriterion::VelocityInfNorm, 0.2500001, true},
        // 1e-5 / 0.01 is 1e-3 to the last bit: equal to the tolerance.
        {ConvergenceCriterion::VelocityInfNorm, 1e-3, false, 1e-5, 0.01},
        {ConvergenceCriterion::VelocityInfNorm, 1e-3, true, 0.99e-5, 0.01},
        {static_cast<ConvergenceCriterion>(-1), 0.0, false},  // residual 0 against tolerance 0
        {static_cast<ConvergenceCriterion>(-1), -1.0, false},
        {static_cast<ConvergenceCriterion>(-1), 1e-300, true},
    };
    for (const Case& c : cases) {
        NewtonConfig cfg;
        cfg.criterion = c.criterion;
        cfg.tolerance = c.tolerance;
        Eigen::VectorXd t = Eigen::VectorXd::Zero(3);
        // With a unit Hessian and x = 0 the Newton step equals t, so dx0 is the only velocity
        // entry that counts.
        t[0] = c.dx0;
        Rig rig({{1, 1.0}}, one(make_diagonal_quadratic("q", 0, Eigen::VectorXd::Ones(3), t)), cfg, c.h);
        double r = -1.0;
        // An unknown criterion leaves a residual of 0, which is still compared: 0 < 0 and 0 < -1
        // fail, but 0 < 1e-300 passes.
        EXPECT_EQ(rig.test(r), c.passes) << c.tolerance << " " << c.dx0;
    }
}

// Two DOFs make zero whole nodes of three, so the average divides by zero. A step of length 1 then
// gives 1 / 0 = inf and a zero step gives 0 / 0 = NaN. Neither is below even a tolerance of 1e300.
TEST(ConvergenceCriteria, AverageVelocityWithFewerThanThreeDofsNeverPasses) {
    NewtonConfig cfg;
    cfg.criterion = ConvergenceCriterion::VelocityAvgL2;
    cfg.tolerance = 1e300;
    {
        Rig rig({{1, 1.0}}, one(make_diagonal_quadratic("q", 0, Eigen::VectorXd::Ones(3), Eigen::Vector3d(1, 0, 0))),
                cfg);
        double r = 0.0;
        // The layout still has 3 DOFs and the step is computed for all of them; only the count
        // given to the convergence test is 2.
        EXPECT_FALSE(rig.test(r, 2));
        EXPECT_TRUE(std::isinf(r));
    }
    {
        Rig rig({{1, 1.0}}, one(make_diagonal_quadratic("q", 0, Eigen::VectorXd::Ones(3), Eigen::Vector3d(0, 0, 0))),
                cfg);
        double r = 0.0;
        EXPECT_FALSE(rig.test(r, 2));
        EXPECT_TRUE(std::isnan(r));
    }
}

// A maximum built on plain comparisons can silently drop a NaN, because every ordered comparison
// with it is false. The residual must come out as NaN, so that it fails against any tolerance.
TEST(ConvergenceCriteria, NanGradientNeverPasses) {
    NewtonConfig cfg;
    cfg.criterion = ConvergenceCriterion::GradientInfNorm;
    cfg.tolerance = 1e300;
    auto t = std::make_unique<FunctionTerm>(
        "nan", 0, 6, [](const Eigen::VectorXd&) { return 0.0; },
        [](const Eigen::VectorXd&) {
            Eigen::VectorXd g = Eigen::VectorXd::Zero(6);
            g[2] = nan;
            return g;
        },
        [](const Eigen::VectorXd&) { return Eigen::VectorXd(Eigen::VectorXd::Ones(6)); });
    Rig rig({{2, 1.0}}, one(std::move(t)), cfg);
    double r = 0.0;
    rig.solver->linear_system().analyze(rig.layout);
    Eigen::VectorXd g(6);
    // Checks first that assembly carries the NaN through to entry 2; otherwise the convergence
    // check below would prove nothing.
    rig.solver->gradient(rig.layout.x, rig.layout.fixed_mask, g);
    EXPECT_TRUE(std::isnan(g[2]));
    // The direction is NaN as well; only the gradient test is asked here.
    try {
        // Solving with a NaN right-hand side may throw, and either outcome is accepted. The
        // gradient has to be in place by then, because converged is asked about it next.
        rig.solver->compute_step(rig.layout.x, 0, rig.layout.fixed_mask, nullptr);
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(rig.solver->converged(6, r));
    EXPECT_TRUE(std::isnan(r));
}

TEST(TotalEnergy, SumsTermsInOrderAndRecordsThem) {
    std::vector<std::unique_ptr<FunctionTerm>> terms;
    terms.push_back(make_diagonal_quadratic("a", 0, Eigen::VectorXd::Ones(3), Eigen::Vector3d(1, 0, 0)));
    terms.push_back(make_diagonal_quadratic("b", 3, Eigen::VectorXd::Ones(3), Eigen::Vector3d(0, 2, 0)));
    Rig rig({{2, 1.0}}, std::move(terms));
    TermEnergies rec;
    // Each term is half its squared distance from x = 0 to its target: 0.5 * 1 = 0.5 and 0.5 * 4 =
    // 2. These values are exact in binary, so the sum can be compared with ==.
    EXPECT_EQ(rig.solver->total_energy(rig.layout.x, &rec), 2.5);
    EXPECT_EQ(rig.solver->total_energy(rig.layout.x, nullptr), 2.5);
    // One call with a recorder appends one entry holding a name and energy per term; the call with
    // a null recorder adds nothing.
    ASSERT_EQ(rec.size(), 1u);
    ASSERT_EQ(rec[0].size(), 2u);
    EXPECT_EQ(rec[0][0], (std::pair<std::string, double>{"a", 0.5}));
    EXPECT_EQ(rec[0][1], (std::pair<std::string, double>{"b", 2.0}));
}

TEST(TotalEnergy, EmptyTermListGivesZeroAndAFullFirstStep) {
    StateLayout layout;
    layout.add_block({"p", 1, 3, BlockKind::Nodal, 1.0});
    layout.allocate_state();
    WorldConfig cfg;
    NewtonSolver solver({}, cfg, &layout, nullptr);
    EXPECT_EQ(solver.total_energy(layout.x, nullptr), 0.0);
    // Filled with 7 beforehand, so the check passes only if gradient overwrites the vector even
    // when no term contributes to it.
    Eigen::VectorXd g = Eigen::VectorXd::Constant(3, 7.0);
    solver.gradient(layout.x, layout.fixed_mask, g);
    EXPECT_TRUE(g.isZero(0.0));
}

// E = x^2 per DOF with a Hessian reported five times too small: the Newton
// step overshoots to -4x, so the trials are 1 (E x16), 1/2 (E x2.25) and
// 1/4 (E x1/16).
std::unique_ptr<FunctionTerm> overshooting(std::int32_t size) {
    // The step is -2x / 0.4 = -5x, so a trial at alpha lands on (1 - 5 alpha) x: -4x, then -1.5x,
    // then -0.25x.
    return std::make_unique<FunctionTerm>(
        "overshoot", 0, size, [](const Eigen::VectorXd& x) { return x.squaredNorm(); },
        [](const Eigen::VectorXd& x) { return Eigen::VectorXd(2.0 * x); },
        [](const Eigen::VectorXd& x) { return Eigen::VectorXd(Eigen::VectorXd::Constant(x.size(), 0.4)); });
}

TEST(LineSearch, HalvesUntilTheEnergyDecreases) {
    Rig rig({{1, 1.0}}, one(overshooting(3)));
    // The start has to be away from zero, which is the minimum of this energy and would give a
    // zero step. Three ones give E = 3.
    rig.layout.x.setOnes();
    CallLog log;
    RecordingObserver obs(&log, false, true);
    const IterReport r = rig.search(&obs);
    EXPECT_EQ(r.energy, 3.0);
    EXPECT_NEAR(r.accepted_energy, 3.0 / 16.0, 1e-12);
    EXPECT_EQ(r.step_size, 0.25);
    EXPECT_EQ(r.initial_step_size, 1.0);
    // Counts the rejected trials, not all of them: 1 and 1/2 fail and 1/4 is accepted, so the step
    // is 1 * 0.5 * 0.5.
    EXPECT_EQ(r.bt_iters, 2);
    EXPECT_FALSE(r.line_search_failed);
    EXPECT_TRUE(rig.layout.x.isApprox(Eigen::VectorXd::Constant(3, -0.25)));
    // Start energy plus three trials.
    ASSERT_EQ(r.term_energies.size(), 4u);
    EXPECT_NEAR(r.term_energies[1][0].second, 48.0, 1e-12);
    EXPECT_NEAR(r.term_energies[2][0].second, 6.75, 1e-12);
    // One update per trial and none after acceptance, so the term is already at the accepted state
    // when the search returns.
    ASSERT_EQ(rig.raw[0]->updates.size(), 3u);
    EXPECT_EQ(rig.raw[0]->updates.back(), rig.layout.x);
}

TEST(LineSearch, WithoutLineSearchTakesTheFullStepWhateverTheEnergy) {
    NewtonConfig cfg;
    cfg.line_search = false;
    auto t = overshooting(3);
    // A bound of half the step makes the reported initial step differ from the one taken: 0.5 is
    // still recorded, but without line search the full step 1.0 is applied.
    t->max_step_ = [](const Eigen::VectorXd&, const Eigen::VectorXd&, double a) { return 0.5 * a; };
    Rig rig({{1, 1.0}}, one(std::move(t)), cfg);
    rig.layout.x.setOnes();
    CallLog log;
    RecordingObserver obs(&log, false, true);
    const IterReport r = rig.search(&obs);
    EXPECT_EQ(r.energy, 3.0);
    EXPECT_NEAR(r.accepted_energy, 48.0, 1e-12);
    EXPECT_EQ(r.step_size, 1.0);
    EXPECT_EQ(r.initial_step_size, 0.5);
    EXPECT_EQ(r.bt_iters, 0);
    EXPECT_FALSE(r.line_search_failed);
    // The start energy and the energy after the step; the latter is evaluated for the report
    // although it decides nothing.
    EXPECT_EQ(r.term_energies.size(), 2u);
    EXPECT_TRUE(rig.layout.x.isApprox(Eigen::VectorXd::Constant(3, -4.0)));
}

TEST(LineSearch, ChainsMaxStepThroughTheTermsInOrder) {
    std::vector<std::unique_ptr<FunctionTerm>> terms;
    terms.push_back(make_diagonal_quadratic("a", 0, Eigen::VectorXd::Ones(3), Eigen::Vector3d(1, 1, 1)));
    terms.push_back(make_diagonal_quadratic("b", 3, Eigen::VectorXd::Ones(3), Eigen::Vector3d(1, 1, 1)));
    std::vector<double> seen;
    // Each term receives the bound left by the one before it: a gets 1.0 and returns 0.5, then b
    // gets 0.5 and returns min(0.5, 0.25) = 0.25. Swapped terms would show as a different sequence
    // in seen.
    terms[0]->max_step_ = [&](const Eigen::VectorXd&, const Eigen::VectorXd&, double a) {
        seen.push_back(a);
        return 0.5 * a;
    };
    terms[1]->max_step_ = [&](const Eigen::VectorXd&, const Eigen::VectorXd&, double a) {
        seen.push_back(a);
        return std::min(a, 0.25);
    };
    Rig rig({{2, 1.0}}, std::move(terms));
    const IterReport r = rig.search();
    EXPECT_EQ(seen, (std::vector<double>{1.0, 0.5}));
    EXPECT_EQ(r.initial_step_size, 0.25);
    EXPECT_EQ(r.step_size, 0.25);
    // The bounded step already lowers the energy, from 3 to 6 * 0.5 * 0.75^2 = 1.6875, so nothing
    // is halved.
    EXPECT_EQ(r.bt_iters, 0);
    EXPECT_TRUE(rig.layout.x.isApprox(Eigen::VectorXd::Constant(6, 0.25)));
}

// With an initial step of 0 every trial repeats the start point, and halving 0 stays 0. The energy
// never drops, so all allowed trials are used up. With no trials allowed, the initial step is
// still reported as 1 but the search fails at once.
TEST(LineSearch, FailsWhenNoTrialDecreasesTheEnergy) {
    struct Case {
        double max_step;  // returned by the term
        std::int32_t trials;
        double expected_alpha0;
    };
    // A bound of zero, below zero or NaN sits at the start point; so does any
    // start when no trial is allowed.
    const Case cases[] = {{0.0, 32, 0.0}, {-0.5, 32, 0.0}, {-inf, 5, 0.0}, {nan, 5, 0.0}, {1.0, 0, 1.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.max_step);
        NewtonConfig cfg;
        cfg.max_line_search_iterations = c.trials;
        auto t = make_diagonal_quadratic("q", 0, Eigen::VectorXd::Ones(3), Eigen::Vector3d(1, 2, 3));
        // Copied into a local so that the callback holds its own value instead of referring to the
        // loop's case.
        const double m = c.max_step;
        t->max_step_ = [m](const Eigen::VectorXd&, const Eigen::VectorXd&, double) { return m; };
        Rig rig({{1, 1.0}}, one(std::move(t)), cfg);
        LogCapture capture;
        const IterReport r = rig.search();
        EXPECT_TRUE(r.line_search_failed);
        EXPECT_EQ(r.bt_iters, c.trials);
        EXPECT_EQ(r.step_size, 0.0);
        // A failed search reports the start energy as accepted, matching the position it goes back
        // to.
        EXPECT_EQ(r.accepted_energy, r.energy);
        EXPECT_EQ(r.initial_step_size, c.expected_alpha0);
        EXPECT_TRUE(rig.layout.x.isZero(0.0));
        // Every trial state the term saw was the start point, then the restore.
        ASSERT_EQ(rig.raw[0]->updates.size(), static_cast<std::size_t>(c.trials) + 1);
        for (const auto& u : rig.raw[0]->updates) EXPECT_TRUE(u.isZero(0.0));
        // The start energy in the message is 0.5 * (1 + 4 + 9) = 7. The text is matched literally,
        // so a change of wording or number format in the solver must be repeated here.
        const std::string expected = "[warning] NewtonSolver: line search found no descent in " + std::to_string(c.trials) +
                                     " bisections (E=7.000000e+00, alpha0=" +
                                     (c.expected_alpha0 == 0.0 ? "0.000e+00" : "1.000e+00") +
                                     "); holding position";
        EXPECT_NE(capture.text().find(expected), std::string::npos) << capture.text();
    }
}

TEST(LineSearch, UnboundedFirstStepStartsAtTheFullStep) {
    auto t = make_diagonal_quadratic("q", 0, Eigen::VectorXd::Ones(3), Eigen::Vector3d(1, 2, 3));
    // An infinite bound must be capped at 1 before the first trial, because halving infinity never
    // gives a finite step.
    t->max_step_ = [](const Eigen::VectorXd&, const Eigen::VectorXd&, double) { return inf; };
    Rig rig({{1, 1.0}}, one(std::move(t)));
    const IterReport r = rig.search();
    EXPECT_EQ(r.initial_step_size, 1.0);
    EXPECT_EQ(r.step_size, 1.0);
    EXPECT_FALSE(r.line_search_failed);
    EXPECT_TRUE(rig.layout.x.isApprox(Eigen::Vector3d(1, 2, 3)));
}

TEST(LineSearch, NonFiniteEnergiesAreRejectedAndInfiniteStartAcceptsAnyFiniteTrial) {
    // Energy infinite beyond x0 > 0.6 (a barrier), quadratic pull towards 1.
    auto barrier = std::make_unique<FunctionTerm>(
        "barrier", 0, 3,
        [](const Eigen::VectorXd& x) { return x[0] > 0.6 ? inf : 0.5 * (x.array() - 1.0).square().sum(); },
        [](const Eigen::VectorXd& x) { return Eigen::VectorXd(x.array() - 1.0); },
        [](const Eigen::VectorXd& x) { return Eigen::VectorXd(Eigen::VectorXd::Ones(x.size())); });
    {
        // From x = 0 the step is (1, 1, 1). The full step has x0 = 1 > 0.6 and infinite energy;
        // the half step gives 0.5 * 3 * 0.25 = 0.375, below the starting 1.5.
        Rig rig({{1, 1.0}}, one(std::move(barrier)));
        const IterReport r = rig.search();
        EXPECT_EQ(r.step_size, 0.5);  // the full step hits the barrier
        EXPECT_EQ(r.bt_iters, 1);
        EXPECT_TRUE(rig.layout.x.isApprox(Eigen::Vector3d(0.5, 0.5, 0.5)));
    }
    {
        // Starting inside the barrier: E0 = +inf, the first finite trial wins.
        auto t = std::make_unique<FunctionTerm>(
            "barrier", 0, 3,
            [](const Eigen::VectorXd& x) { return x[0] > 0.6 ? inf : 100.0; },
            [](const Eigen::VectorXd& x) { return Eigen::VectorXd(x.array() - 0.0); },
            [](const Eigen::VectorXd& x) { return Eigen::VectorXd(Eigen::VectorXd::Ones(x.size())); });
        Rig rig({{1, 1.0}}, one(std::move(t)));
        // Set beyond 0.6 so that the start energy is infinite. The step is -x, so the full step
        // lands on 0, where the energy is 100; that is high but still less than infinity.
        rig.layout.x.setConstant(2.0);
        const IterReport r = rig.search();
        EXPECT_EQ(r.energy, inf);
        EXPECT_EQ(r.accepted_energy, 100.0);
        EXPECT_EQ(r.step_size, 1.0);
    }
    {
        // A NaN start energy makes every comparison fail.
        auto t = std::make_unique<FunctionTerm>(
            "nan", 0, 3, [](const Eigen::VectorXd& x) { return x.isZero(0.0) ? nan : 0.0; },
            [](const Eigen::VectorXd& x) { return Eigen::VectorXd(x.array() - 1.0); },
            [](const Eigen::VectorXd& x) { return Eigen::VectorXd(Eigen::VectorXd::Ones(x.size())); });
        NewtonConfig cfg;
        cfg.max_line_search_iterations = 4;
        Rig rig({{1, 1.0}}, one(std::move(t)), cfg);
        LogCapture quiet;
        const IterReport r = rig.search();
        // Only the exact start point has a NaN energy. The trials are finite at 0.0, yet 0.0 < NaN
        // is false, so all four are refused.
        EXPECT_TRUE(r.line_search_failed);
        EXPECT_EQ(r.bt_iters, 4);
    }
}

// 1/2 |x - t|^2 plus a rounding noise of amplitude 1e-10 that any change of
// the bits of x redraws, like the round-off of a sum with cancellation.
double noise_of(const Eigen::VectorXd& x) {
    // Hashes the bits of every entry into h. The result depends on x alone, so evaluating the same
    // state twice gives the same noise and the test stays repeatable.
    std::uint64_t h = 0x9E3779B97F4A7C15ull;
    for (Eigen::Index i = 0; i < x.size(); ++i) {
        std::uint64_t bits;
        // Copying the bytes reads the double's bit pattern without breaking the aliasing rules, as
        // a pointer cast would.
        std::memcpy(&bits, &x[i], sizeof bits);
        // Unsigned multiplication wraps by definition, so the overflow here is well defined. The
        // shift below feeds high bits back into the low ones.
        h = (h ^ bits) * 0xBF58476D1CE4E5B9ull;
        h ^= h >> 31;
    }
    // Dropping 11 bits leaves 53, which a double holds exactly. Scaling by 2^-53 gives [0, 1), so
    // the noise lies in [-5e-11, 5e-11).
    return 1e-10 * (static_cast<double>(h >> 11) * 0x1.0p-53 - 0.5);
}

std::unique_ptr<FunctionTerm> noisy_quadratic(const Eigen::Vector3d& t) {
    // The lambdas capture t by value because the term outlives the reference passed in.
    return std::make_unique<FunctionTerm>(
        "noisy", 0, 3, [t](const Eigen::VectorXd& x) { return 0.5 * (x - t).squaredNorm() + noise_of(x); },
        [t](const Eigen::VectorXd& x) { return Eigen::VectorXd(x - t); },
        [](const Eigen::VectorXd& x) { return Eigen::VectorXd(Eigen::VectorXd::Ones(x.size())); });
}

// Near the minimum the true decrease (5e-15) drowns in the energy's noise:
// the Newton step is still taken when the gradient confirms it.
TEST(LineSearch, AcceptsAnEnergyRiseWithinRoundOffWhenTheGradientShrinks) {
    const Eigen::Vector3d t(0.3, -0.7, 0.2);
    // Start points whose full step happens to raise the noisy energy.
    int checked = 0;
    for (int k = 0; k < 40 && checked < 3; ++k) {
        // Each k stretches the offset by another 1%, which changes the bits of x0 and so draws new
        // noise while the true energy stays near 1e-14.
        const Eigen::Vector3d x0 = t + Eigen::Vector3d(1e-7, -0.5e-7, 0.2e-7) * (1.0 + 0.01 * k);
        Eigen::VectorXd tv = t;
        // Predicts the change over the full step from x0 to t with the same formula as
        // noisy_quadratic, so the two must be kept in step. At t the quadratic part is zero and
        // only noise remains.
        const double rise = (0.5 * (tv - tv).squaredNorm() + noise_of(tv)) - (0.5 * (x0 - t).squaredNorm() + noise_of(x0));
        // Where the noise happens to lower the energy, the ordinary decrease test would accept the
        // step and the gradient check would not be exercised.
        if (rise <= 0.0) continue;
        ++checked;
        SCOPED_TRACE(k);
        Rig rig({{1, 1.0}}, one(noisy_quadratic(t)));
        rig.layout.x = x0;
        LogCapture quiet;
        const IterReport r = rig.search();
        EXPECT_FALSE(r.line_search_failed);
        EXPECT_EQ(r.step_size, 1.0);
        EXPECT_EQ(r.bt_iters, 0);
        EXPECT_GT(r.accepted_energy, r.energy);
        EXPECT_TRUE(rig.layout.x.isApprox(tv, 1e-15));
        // The last update the term saw is the accepted state.
        EXPECT_EQ(rig.raw[0]->updates.back(), rig.layout.x);
    }
    // Without this the test would pass with nothing checked if no start point produced a rise.
    EXPECT_EQ(checked, 3);
}

// A rise far above the energy's round-off is refused even though the
// gradient shrinks: here the term's gradient points to a maximum.
TEST(LineSearch, RefusesARealEnergyRiseWhateverTheGradient) {
    const Eigen::Vector3d t(1.0, 2.0, 3.0);
    // The gradient's sign is the reverse of the energy's slope, so the step from 0 leads to t, the
    // maximum. The energy along it is -7 (1 - alpha)^2: -7 at the start, 0 at the full step and
    // about -6.57 at the sixth trial, alpha = 1/32. Every trial is a rise far larger than
    // round-off.
    auto uphill = std::make_unique<FunctionTerm>(
        "uphill", 0, 3, [t](const Eigen::VectorXd& x) { return -0.5 * (x - t).squaredNorm(); },
        [t](const Eigen::VectorXd& x) { return Eigen::VectorXd(x - t); },
        [](const Eigen::VectorXd& x) { return Eigen::VectorXd(Eigen::VectorXd::Ones(x.size())); });
    NewtonConfig cfg;
    cfg.max_line_search_iterations = 6;
    Rig rig({{1, 1.0}}, one(std::move(uphill)), cfg);
    LogCapture quiet;
    const IterReport r = rig.search();
    EXPECT_TRUE(r.line_search_failed);
    EXPECT_EQ(r.bt_iters, 6);
    // After the refusals x must be back at the start exactly, not at the last and smallest trial.
    EXPECT_TRUE(rig.layout.x.isZero(0.0));
}

}  // namespace
}  // namespace quoril::test
