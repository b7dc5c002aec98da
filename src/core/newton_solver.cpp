#include "core/newton_solver.hpp"

#include "core/factorization_note.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/dof_constraint.hpp"
#include "core/factorization_note.hpp"
#include "core/linear_solver.hpp"
#include "core/logger.hpp"
#include "core/solver_observer.hpp"
#include "core/state_layout.hpp"

namespace quoril {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Adds the time of its scope to a phase counter.
class PhaseTimer {
public:
    explicit PhaseTimer(double& slot) : slot_(slot), t0_(Clock::now()) {}
    ~PhaseTimer() { slot_ += seconds_since(t0_); }
    PhaseTimer(const PhaseTimer&) = delete;
    PhaseTimer& operator=(const PhaseTimer&) = delete;

private:
    double& slot_;
    Clock::time_point t0_;
};

// Floating-point operations of one numeric factorisation above which its
// cost (a few tenths of a second on one core, by supernodes, and growing
// faster than the mesh) is worth a word before the first.
constexpr double large_factor_flops = 2e9;

// Unconverged steps that each get their own warning; later ones are summed up
// at 10, 20, 40, ... of them.
constexpr std::int64_t unconverged_lines = 5;
constexpr std::int64_t first_summary = 10;

bool is_summary_count(std::int64_t n) {
    if (n < first_summary || n % first_summary != 0) return false;
    const std::int64_t k = n / first_summary;
    return (k & (k - 1)) == 0;
}

}  // namespace

NewtonSolver::NewtonSolver(std::vector<std::unique_ptr<EnergyTerm>> terms, const WorldConfig& config,
                           StateLayout* layout, const DofConstraint* constraint)
    : terms_(std::move(terms)), layout_(layout) {
    if (layout_ == nullptr) throw std::invalid_argument("NewtonSolver: needs the simulator's StateLayout");
    system_ = make_assembled_system(config, *layout_, constraint);
    timestep_ = config.timestep;
    config_ = config.newton;
    static_steps_ = config.time_stepping == TimeStepping::Static;
    if (constraint != nullptr && constraint->has_eliminations)
        constraint_ = std::make_unique<DofConstraint>(*constraint);
    rebuild_dof_scale();
    for (auto& t : terms_)
        if (auto* c = dynamic_cast<StepCheckpoint*>(t.get())) term_checkpoints_.push_back(c);
    // The factorisation's cost follows its fill, not the DOF count: said
    // once, from the symbolic analysis, so a long first step does not look hung.
    system_->linear_solver().set_analysis_listener([this](const FactorCost& c) {
        if (large_direct_noted_ || c.flops < large_factor_flops) return;
        large_direct_noted_ = true;
        logger()->info(
            "NewtonSolver: the direct linear solver's factor of these {} DOFs fills to {} non-zeros ({:.0f} MB) and "
            "costs {:.3g} floating-point operations, redone at every Newton iteration; "
            "NewtonConfig(linear_solver=LinearSolverType.Pcg) solves such systems much faster",
            c.rows, c.factor_nonzeros, static_cast<double>(c.factor_bytes()) / 1e6, c.flops);
    });
}

NewtonSolver::~NewtonSolver() {
    // Terms first, in list order; they may point into the linear system's data.
    for (auto& t : terms_) t.reset();
}

void NewtonSolver::rebuild_dof_scale() {
    const std::int32_t n = layout_->num_dofs();
    dof_scale_.setOnes(n);
    for (const StateBlock& b : layout_->blocks) {
        if (b.scale == 1.0) continue;  // a NaN scale is written like any other
        const std::int64_t size = static_cast<std::int64_t>(b.count) * b.dofs_per_node;
        if (size <= 0) continue;
        const std::int32_t offset = layout_->block_offset(b.name);
        dof_scale_.segment(offset, static_cast<Eigen::Index>(size)).setConstant(b.scale);
    }
}

void NewtonSolver::on_layout_resized(const StateLayout& layout) {
    for (auto& t : terms_) t->on_dofs_resized(layout);
    rebuild_dof_scale();
}

void NewtonSolver::save_step_state() {
    saved_unconverged_steps_ = unconverged_steps_;
    saved_capped_steps_ = capped_steps_;
    saved_start_uncertified_ = start_uncertified_;
    for (StepCheckpoint* c : term_checkpoints_) c->save_step_state();
}

void NewtonSolver::restore_step_state() {
    unconverged_steps_ = saved_unconverged_steps_;
    capped_steps_ = saved_capped_steps_;
    start_uncertified_ = saved_start_uncertified_;
    for (StepCheckpoint* c : term_checkpoints_) c->restore_step_state();
}

void NewtonSolver::update_terms(const Eigen::VectorXd& x) {
    for (auto& t : terms_) t->update(x);
}

SolveReport NewtonSolver::solve(Eigen::VectorXd& x, std::int32_t num_dofs, const std::vector<std::uint8_t>& fixed_mask,
                                SolverObserver* observer) {
    PhaseTimer total(times_.total);
    SolveReport report;
    if (static_cast<std::int32_t>(x.size()) != num_dofs) {
        logger()->error("NewtonSolver: x.size()={} but num_dofs={}", static_cast<std::int32_t>(x.size()), num_dofs);
        return report;
    }
    unsettled_terms_.clear();
    unmet_.clear();
    saddle_at_cap_ = false;

    if (num_dofs == 0) {
        // Nothing to move: the terms still see the solve, and the empty state
        // is trivially the minimiser.
        update_terms(x);
        for (auto& t : terms_) t->begin_solve(x);
        for (auto& t : terms_) t->end_solve(x);
        report.converged = true;
        report.lag_passes = 1;
        report.lag_converged = true;
        return report;
    }

    g_.resize(num_dofs);
    dx_.resize(num_dofs);
    x0_.resize(num_dofs);
    rhs_.resize(num_dofs);
    if (dof_scale_.size() != num_dofs) rebuild_dof_scale();
    // A change dx of a DOF whose velocity is updated over step s changes that
    // velocity by dx / s: BDF2's 2/3 h makes it half as much again as dx / h.
    velocity_scale_ = dof_scale_;
    if (step_base_ != nullptr && step_base_->active && step_base_->dt.size() == num_dofs)
        for (Eigen::Index i = 0; i < num_dofs; ++i)
            if (step_base_->dt[i] > 0.0) velocity_scale_[i] *= timestep_ / step_base_->dt[i];
    // The mask is the caller's: forget it when the solve ends, also by an exception.
    struct ForgetMask {
        const std::vector<std::uint8_t>*& mask;
        ~ForgetMask() { mask = nullptr; }
    } forget{mask_};
    mask_ = &fixed_mask;

    system_->analyze(*layout_);
    pcg_cap_reached_ = false;
    function_refreshes_ = 0;

    // Kept to give the state back when the solve meets a state that is not finite.
    x_start_ = x;

    update_terms(x);
    for (auto& t : terms_) t->begin_solve(x);

    // The energy at the current state when it is already known (the accepted
    // energy of the previous iteration).
    bool start_energy_known = false;
    double start_energy = 0.0;
    auto fail_non_finite = [&](std::int32_t i) {
        std::string message = non_finite_message(x, i);
        x = x_start_;
        throw std::runtime_error(message);
    };

    // Passes: each is a Newton solve with max_iters iterations of its own
    // over the quantities the terms lag, frozen at the pass's start. A pass
    // that converges retakes them at its state and the next pass starts
    // there; the lag has settled when a pass converges where it started.
    // Out of passes, the state the last one converged to is tested once more
    // with the quantities retaken there, without a step. The last iteration
    // of a pass is followed by a test of the state it reached (see
    // last_state_test_residual): a pass whose last step converged is
    // reported so.
    std::int32_t pass_start = 0;  // the iteration the running pass began at
    bool lag_test = false;        // the running iteration only tests the lag
    report.lag_passes = 1;
    report.lag_converged = true;
    // A pass that ran out of iterations is an inexact inner solve: while
    // passes remain, the next one retakes the lag at its state and goes on
    // from there with a budget of its own.
    auto hand_on = [&](std::int32_t i) {
        if (report.lag_passes == config_.max_lag_passes || !refresh_lagged(x, false)) return false;
        ++report.lag_passes;
        pass_start = i;
        start_energy_known = false;
        return true;
    };
    // For the rate test: the last step as taken, in the convergence measure
    // (negative: lost in the energy's rounding, or none since the function
    // last changed), whether the line search shortened it or any step since
    // the function last changed, the contraction over the step before it
    // (0: none measured), and the smallest direction since the function last
    // changed.
    double taken = -1.0, prev_theta = 0.0, least = std::numeric_limits<double>::infinity();
    bool cut = false, shortened = false;
    auto forget_steps = [&] {
        taken = -1.0;
        prev_theta = 0.0;
        least = std::numeric_limits<double>::infinity();
        cut = false;
        shortened = false;
    };
    for (std::int32_t i = 0;; ++i) {
        const std::int32_t k = i - pass_start;
        if (k == config_.max_iters &&
            (k == 0 || !(report.final_residual < last_state_test_residual * config_.tolerance))) {
            report.converged = false;
            if (k > 0 && hand_on(i)) {
                --i;  // this index begins the next pass
                continue;
            }
            break;
        }
        if (start_energy_known && !std::isfinite(start_energy)) fail_non_finite(i);
        if (k > 0) {
            // A term that reshaped its function: the energy the last line
            // search accepted belongs to the old one.
            bool changed = false;
            for (auto& t : terms_) changed = t->refresh_within_solve(x) || changed;
            if (changed) {
                ++function_refreshes_;
                if (have_prev_) take_back_if_uphill(x);
                start_energy_known = false;
                forget_steps();
            }
        } else {
            forget_steps();
            have_prev_ = false;
        }
        gradient(x, fixed_mask, g_);
        if (!g_.allFinite()) fail_non_finite(i);
        double r = 0.0;
        bool tested_on_last_matrix = false;
        if (k == 0 && i > 0) {
            // The lag was retaken where the last pass converged: first the
            // test with that pass's last matrix, which a direct solver still
            // holds factorised; settled if the chord iteration it begins
            // passes.
            const std::optional<bool> settled = lag_settled_on_last_matrix(x, num_dofs, r);
            if (settled.value_or(false)) {
                // Passed, its direction is kept as a converged Newton step's
                // is: the test left the terms at the state it reaches.
                x = chord_x_;
                report.converged = true;
                report.lag_converged = true;
                unsettled_terms_.clear();
                break;
            }
            if (settled.has_value() && lag_test) {
                report.converged = true;
                report.lag_converged = false;
                break;
            }
            // Failed, that direction is the pass's first step, as any
            // Newton direction that fails its test is.
            tested_on_last_matrix = settled.has_value();
        }
        if (k == 0) refine_gmg0_ = 0.0;
        refine_down_curvature_ = 0.0;
        if (tested_on_last_matrix) {
            function_changed_ = false;
            projected_after_indefinite_ = false;
        } else {
            compute_direction(x, i, fixed_mask, observer);
            if (static_steps_) {
                PhaseTimer t(times_.linear_solve);
                refine_on_exact_hessian(x);
            }
        }
        if (function_changed_) {
            start_energy_known = false;
            forget_steps();
        }
        // The last solve stopped here unconverged: its directions here did
        // not contract (a creep along a curved valley, as a thin sheet's
        // straight steps make), and the first one of this solve, which has no
        // step before it to measure its rate by, certifies nothing where they
        // did not. The rate decides this solve's first pass, as after a
        // shortened step.
        if (i == 0 && start_uncertified_) shortened = true;
        const bool small = !tested_on_last_matrix && converged(num_dofs, r);  // sets r
        const double theta = taken > 0.0 ? r / taken : 0.0;
        // Once the line search has shortened a step of this function, the
        // rate decides for as long as the function stands: whole steps
        // between shortened ones creep too. Its theta needs two measured
        // contractions: one ratio alone can be small by chance. And the
        // iteration must have contracted at all: a direction no smaller than
        // one before it of this function shows none over the iterations
        // between (directions that rise and fall), whatever the last two
        // ratios say. Nor does a direction right after a shortened step
        // pass: the line search stopped that step near the least energy
        // along it, and in a creep the direction from there is the short one
        // (halved steps, after which directions are short, alternate with
        // whole ones, after which they are long).
        double rate = -1.0;
        if (shortened && (taken > 0.0 || i == 0))
            rate = prev_theta > 0.0 && taken > 0.0 && !cut && r < least
                       ? std::max(theta, prev_theta)
                       : std::numeric_limits<double>::infinity();
        if (!tested_on_last_matrix) least = std::min(least, r);
        const bool passed = small && (r == 0.0 || contracted(r, rate));
        if (lag_test) {
            report.lag_converged = passed;
            if (passed) unsettled_terms_.clear();
            break;
        }
        if (k == config_.max_iters && !passed) {
            // Tested, not stepped: the state stays where the last iteration
            // left it. Passed, it ends the pass as any convergence does, so
            // the cap decides nothing a larger one would not.
            report.converged = false;
            report.final_residual = r;
            if (hand_on(i + 1)) continue;
            break;
        }
        if (passed && static_steps_) {
            // No inertia curves the energy up: the state may be a saddle.
            IterReport it;
            it.iter = i;
            it.residual = r;
            bool left = false;
            {
                PhaseTimer t(times_.line_search);
                // Asked where the solve would end, the converged direction
                // taken: a first step that passes at rest has not yet loaded
                // the body, and nothing bends down there.
                saddle_from_ = x;
                saddle_g_ = g_;
                apply_converged_direction(x);
                if (x != saddle_from_) gradient(x, fixed_mask, g_);
                left = g_.allFinite() && leave_saddle(x, it);
                if (!left) {
                    x = saddle_from_;
                    g_ = saddle_g_;
                    update_terms(x);
                }
            }
            if (left) {
                have_prev_ = true;
                if (observer) observer->on_iteration(it);
                start_energy_known = true;
                start_energy = it.accepted_energy;
                report.per_iteration.push_back(std::move(it));
                report.iterations = i + 1;
                report.final_residual = r;
                forget_steps();
                if (k < config_.max_iters) continue;
                // Stepped off at the cap: no longer where the test passed.
                report.converged = false;
                if (hand_on(i + 1)) continue;
                saddle_at_cap_ = true;
                break;
            }
        }
        if (passed) {
            if (!start_energy_known && !std::isfinite(total_energy(x, nullptr))) fail_non_finite(i);
            {
                PhaseTimer t(times_.line_search);
                apply_converged_direction(x);
            }
            report.converged = true;
            report.final_residual = r;
            // Converged where its lag was taken, or nothing lags: settled.
            // Where it was taken, only a term whose own condition on the state
            // is unmet retakes (a weak pin held past its bound, raised), while
            // a pass remains to hold it with; out of passes, the term says so.
            if (k == 0 ? report.lag_passes == config_.max_lag_passes || !refresh_unmet(x)
                       : !refresh_lagged(x, true))
                break;
            pass_start = i + 1;
            start_energy_known = false;
            if (report.lag_passes == config_.max_lag_passes) {
                lag_test = true;
                continue;
            }
            ++report.lag_passes;
            report.converged = false;
            continue;
        }
        IterReport it;
        it.iter = i;
        it.residual = r;
        it.linear_iters = system_->linear_report();
        prev_x_ = x;
        have_prev_ = true;
        {
            PhaseTimer t(times_.line_search);
            if (!line_search_impl(x, it, observer, true)) fail_non_finite(i);
        }
        if (observer) observer->on_iteration(it);
        const bool failed = it.line_search_failed;
        taken = step_in_roundoff_ ? -1.0 : it.step_size * r;
        cut = it.step_size < it.initial_step_size;
        shortened = shortened || cut;
        prev_theta = theta;
        start_energy_known = true;
        start_energy = it.accepted_energy;
        report.per_iteration.push_back(std::move(it));
        report.iterations = i + 1;
        report.final_residual = r;
        if (failed) break;
    }
    // A pass that did not converge leaves its lag unsettled too.
    if (!report.converged) report.lag_converged = false;
    start_uncertified_ = !report.converged;
    // A term's own condition on a converged state that the tolerance did not
    // reach (a pin held within less than the position tolerance) leaves the
    // step unconverged, in the term's words.
    if (report.converged && report.lag_converged)
        for (auto& t : terms_) {
            unmet_ = t->unmet_at_converged(x);
            if (unmet_.empty()) continue;
            report.converged = false;
            report.lag_converged = false;
            break;
        }

    for (auto& t : terms_) t->end_solve(x);
    return report;
}

void NewtonSolver::gradient(const Eigen::VectorXd& x, const std::vector<std::uint8_t>& fixed_mask,
                            Eigen::VectorXd& g) {
    PhaseTimer timer(times_.gradient);
    g.setZero();
    for (auto& t : terms_) t->gradient(x, g);
    zero_masked(g, fixed_mask);
}

void NewtonSolver::assemble_hessian(const Eigen::VectorXd& x, const std::vector<std::uint8_t>& fixed_mask,
                                    LinearSystem& system) {
    std::int64_t blocks = 0;
    for (auto& t : terms_) blocks += t->hessian_nnz_estimate();
    {
        PhaseTimer timer(times_.assembly);
        system.begin(blocks);
    }
    {
        PhaseTimer timer(times_.hessian);
        Assembler& assembler = system.assembler();
        for (auto& t : terms_) t->hessian(x, assembler);
    }
    PhaseTimer timer(times_.assembly);
    system.finalize(std::span<const std::uint8_t>(fixed_mask.data(), fixed_mask.size()));
}

void NewtonSolver::compute_step(const Eigen::VectorXd& x, std::int32_t iter,
                                const std::vector<std::uint8_t>& fixed_mask, SolverObserver* observer) {
    mask_ = &fixed_mask;
    g_.resize(x.size());  // no-op inside solve(), which sized it already
    gradient(x, fixed_mask, g_);
    compute_direction(x, iter, fixed_mask, observer);
}

void NewtonSolver::compute_direction(const Eigen::VectorXd& x, std::int32_t iter,
                                     const std::vector<std::uint8_t>& fixed_mask, SolverObserver* observer) {
    function_changed_ = false;
    projected_after_indefinite_ = false;
    // Terms asked to project their Hessian at x (project_after_indefinite).
    bool projected = false;
    auto project = [&]() {
        if (projected) return false;
        projected = true;
        bool any = false;
        for (auto& t : terms_) any = t->project_after_indefinite(x) || any;
        projected_after_indefinite_ = any;
        return any;
    };
    for (std::int32_t attempt = 0;;) {
        assemble_hessian(x, fixed_mask, *system_);
        // Conjugate gradients need not finish a system some term will project
        // (asked after assembly: a term may know only then).
        bool can_project = false;
        if (!projected)
            for (const auto& t : terms_) can_project = can_project || t->can_project_after_indefinite();
        system_->linear_solver().set_stop_at_negative_curvature(can_project);
        rhs_ = -g_;
        if (observer && observer->wants_linear_system()) {
            LinearSystemReport sys;
            sys.iter = iter;
            system_->export_system(sys.K);
            sys.b = rhs_;
            sys.x = x;
            observer->on_linear_system(sys);
        }
        // A matrix that is not positive definite: a term on an unprojected
        // Hessian first takes its projected one (the function stays); then a
        // term that can stiffen its own part gets the chance.
        auto stiffen = [&]() {
            bool changed = false;
            if (attempt < max_indefinite_retries)
                for (auto& t : terms_) changed = t->stiffen_after_indefinite(x) || changed;
            if (changed) ++attempt;
            return changed;
        };
        {
            PhaseTimer timer(times_.linear_solve);
            try {
                system_->solve(rhs_, dx_);
                // Conjugate gradients past a direction of non-positive
                // curvature return a direction that need not descend. One
                // that descends stands; one that does not would hold the
                // state where it is, and goes to the terms as a failed
                // factorisation does (it stands where none can stiffen).
                if (!system_->linear_indefinite()) break;
                if (project()) continue;
                if (rhs_.dot(dx_) > 0.0 || !stiffen()) break;
            } catch (const FactorizationError& e) {
                // The world raises only when no term can cure the matrix.
                if (project()) continue;
                if (!stiffen()) throw FactorizationFailure(factorization_message(e.what()));
            }
        }
        ++function_refreshes_;
        function_changed_ = true;
        gradient(x, fixed_mask, g_);
    }
    zero_masked(dx_, fixed_mask);

    // Conjugate gradients that ran into their cap leave a direction that says
    // nothing about how far the state still has to move.
    linear_solve_converged_ = system_->linear_converged();
    // A solve that stopped before its first iteration leaves dx = 0 whatever
    // the gradient; only a gradient the solve sees as zero makes that the answer.
    if (linear_solve_converged_ && system_->linear_report() == 0 && residual_norm(g_) != 0.0)
        linear_solve_converged_ = false;
    if (!linear_solve_converged_ && config_.linear_solver == LinearSolverType::Pcg) {
        const std::int64_t cap = config_.pcg_max_iters < 0 ? pcg_uncapped_ceiling(static_cast<std::int64_t>(dx_.size()))
                                                            : config_.pcg_max_iters;
        if (system_->linear_report() >= cap) pcg_cap_reached_ = true;
    }
}

void NewtonSolver::after_step_solve(const SolveReport& report, std::int32_t step_index) {
    if (report.converged && report.lag_converged) return;
    ++unconverged_steps_;
    if (pcg_cap_reached_) ++capped_steps_;
    const std::int64_t n = unconverged_steps_;
    if (n > unconverged_lines && !is_summary_count(n)) return;

    const bool held = !report.per_iteration.empty() && report.per_iteration.back().line_search_failed;
    // Newton converged, but what its terms lag did not settle in the passes.
    const bool unsettled = report.converged && !report.lag_converged;
    std::string what;
    if (!unmet_.empty()) {
        what = fmt::format("step {} ended within the tolerance, but {}", static_cast<std::int64_t>(step_index) + 1,
                           unmet_);
    } else if (saddle_at_cap_) {
        what = fmt::format("step {} ended unconverged after {} Newton iterations: the last passed the test at a "
                           "saddle of the energy and stepped off it",
                           static_cast<std::int64_t>(step_index) + 1, report.iterations);
    } else if (unsettled) {
        std::string names;
        for (const std::string& n : unsettled_terms_) names += (names.empty() ? "\"" : ", \"") + n + "\"";
        what = fmt::format("step {} ended with the lagged quantities of {} still changing after {} pass{} ({} Newton "
                           "iterations)",
                           static_cast<std::int64_t>(step_index) + 1, names.empty() ? "a term" : names,
                           report.lag_passes, report.lag_passes == 1 ? "" : "es", report.iterations);
    } else {
        what = fmt::format("step {} ended unconverged after {} Newton iterations{}, residual {:.3e} against "
                           "tolerance {:.3e}",
                           static_cast<std::int64_t>(step_index) + 1, report.iterations,
                           held ? " (the line search found no descent)" : "", report.final_residual,
                           config_.tolerance);
    }
    if (!unmet_.empty()) {
        // The term's words carry their cure.
    } else if (saddle_at_cap_) {
        what += fmt::format("; raise NewtonConfig(max_iters=...) above {}", config_.max_iters);
    } else if (unsettled) {
        what += fmt::format("; raise NewtonConfig(max_lag_passes=...) above {} or take a smaller time step",
                            config_.max_lag_passes);
    } else if (pcg_cap_reached_ && config_.pcg_max_iters >= 0) {
        what += fmt::format("; its linear solves stopped at pcg_max_iters={} before their tolerance: lift the cap "
                            "with NewtonConfig(linear_solver=LinearSolverType.Pcg, pcg_max_iters=-1)",
                            config_.pcg_max_iters);
    } else if (pcg_cap_reached_) {
        // Already lifted: conjugate gradients that need more than that meet a
        // system that is barely positive definite.
        what += fmt::format("; its linear solves stopped at {} iterations (pcg_max_iters={}: twice the DOF count, at "
                            "least {}) before their tolerance",
                            pcg_uncapped_ceiling(static_cast<std::int64_t>(dx_.size())), config_.pcg_max_iters,
                            pcg_least_ceiling);
    } else if (static_steps_) {
        // No inertia for a smaller step to add: in a static world dt only sets the
        // velocity criteria's position tolerance, which a smaller one tightens.
        const std::string looser =
            config_.criterion == ConvergenceCriterion::GradientInfNorm
                ? std::string("loosen NewtonConfig(tolerance=...)")
                : fmt::format("loosen the position tolerance, tolerance x dt = {:.3g} m here, with a larger time "
                              "step or NewtonConfig(tolerance=...) (a static step has no inertia: a smaller time "
                              "step only tightens it)",
                              config_.tolerance * timestep_);
        what += held ? "; " + looser : fmt::format("; raise NewtonConfig(max_iters=...) above {} or {}",
                                                   config_.max_iters, looser);
    } else if (held) {
        what += "; take a smaller time step";
    } else {
        what += fmt::format("; raise NewtonConfig(max_iters=...) above {} or take a smaller time step",
                            config_.max_iters);
    }
    if (n <= unconverged_lines) {
        logger()->warn("NewtonSolver: {}{}", what,
                       n == unconverged_lines ? "; further unconverged steps are only counted, in a summary at 10, "
                                                "20, 40, ... of them"
                                              : "");
        return;
    }
    std::string capped;
    if (capped_steps_ > 0) capped = fmt::format(" ({} of them at the pcg_max_iters cap)", capped_steps_);
    logger()->warn("NewtonSolver: {} of {} steps so far ended unconverged{}; the latest: {}", n,
                   static_cast<std::int64_t>(step_index) + 1, capped, what);
}

bool NewtonSolver::refresh_lagged(const Eigen::VectorXd& x, bool converged) {
    unsettled_terms_.clear();
    for (auto& t : terms_)
        if (converged ? t->refresh_lagged(x) : t->refresh_lagged_unconverged(x))
            unsettled_terms_.emplace_back(t->name());
    return !unsettled_terms_.empty();
}

bool NewtonSolver::refresh_unmet(const Eigen::VectorXd& x) {
    unsettled_terms_.clear();
    for (auto& t : terms_)
        if (!t->unmet_at_converged(x).empty() && t->refresh_lagged(x)) unsettled_terms_.emplace_back(t->name());
    return !unsettled_terms_.empty();
}

std::optional<bool> NewtonSolver::lag_settled_on_last_matrix(const Eigen::VectorXd& x, std::int32_t num_dofs,
                                                              double& residual) {
    rhs_ = -g_;
    if (!system_->solve_again(rhs_, dx_)) return std::nullopt;
    if (mask_ != nullptr) zero_masked(dx_, *mask_);
    linear_solve_converged_ = true;
    if (!converged(num_dofs, residual)) return false;
    // The last matrix was built before the retake. Where the retake softened
    // the function (a lagged stiffness that fell), that matrix shortens the
    // step the retaken function calls for, by as much as it is stiffer. Its
    // direction is the first step of the chord iteration on the retaken
    // function; the second, from where the first ends, gives the iteration's
    // contraction theta, and the steps sum to about residual / (1 - theta):
    // the step to the retaken minimiser, which the test judges. The gradient
    // criterion tests the state itself.
    chord_x_ = x;
    if (config_.criterion == ConvergenceCriterion::GradientInfNorm) return true;
    if (dx_.allFinite()) {
        const double bound = chained_step_bound(x);
        if (bound > 0.0) chord_x_.noalias() += bound * dx_;
    }
    update_terms(chord_x_);
    if (!(residual > 0.0)) return true;
    chord_g_.resize(g_.size());
    gradient(chord_x_, *mask_, chord_g_);
    double next = std::numeric_limits<double>::infinity();
    if (chord_g_.allFinite()) {
        rhs_ = -chord_g_;
        chord_dx_.swap(dx_);
        if (system_->solve_again(rhs_, dx_)) {
            if (mask_ != nullptr) zero_masked(dx_, *mask_);
            converged(num_dofs, next);
        }
        chord_dx_.swap(dx_);
    }
    // A second step lost in the state's rounding says nothing of the rate.
    if (next <= velocity_rounding(chord_x_)) return true;
    const double theta = next / residual;
    if (theta < 1.0 && residual < (1.0 - theta) * config_.tolerance) return true;
    // Failed: the next pass starts where the test started, with its direction.
    update_terms(x);
    return false;
}

void NewtonSolver::take_back_if_uphill(Eigen::VectorXd& x) {
    // The line search accepted the last step on the function before the
    // reshape; the solve minimises the reshaped one. Where that puts the step
    // uphill of where it started (a penalty stiffened for the stretch the
    // step made), the iteration starts again from there, so that every
    // iterate descends the function the solve ends on.
    update_terms(x);
    const double here = total_energy(x, nullptr);
    update_terms(prev_x_);
    const double before = total_energy(prev_x_, nullptr);
    if (std::isfinite(before) && !(here <= before)) {
        x = prev_x_;
        return;
    }
    update_terms(x);
}

void NewtonSolver::apply_converged_direction(Eigen::VectorXd& x) {
    // The gradient criterion tests the state itself.
    if (config_.criterion == ConvergenceCriterion::GradientInfNorm) return;
    // A direction that is not finite carries no motion to keep.
    if (!dx_.allFinite()) return;
    const double bound = chained_step_bound(x);
    if (!(bound > 0.0)) return;
    x.noalias() += bound * dx_;
    update_terms(x);
}

std::string NewtonSolver::non_finite_message(const Eigen::VectorXd& x, std::int32_t iter) {
    std::string terms;
    Eigen::VectorXd g(x.size());
    for (auto& t : terms_) {
        const double e = t->energy(x);
        g.setZero();
        t->gradient(x, g);
        if (mask_ != nullptr) zero_masked(g, *mask_);
        const bool energy_ok = std::isfinite(e);
        const bool gradient_ok = g.allFinite();
        if (energy_ok && gradient_ok) continue;
        if (!terms.empty()) terms += "; ";
        terms += "\"" + std::string(t->name()) + "\":";
        if (!energy_ok) terms += fmt::format(" energy {}", e);
        if (!energy_ok && !gradient_ok) terms += ",";
        if (!gradient_ok) terms += " gradient not finite";
    }
    if (terms.empty()) terms = "every term is finite, their sum is not";
    return fmt::format(
        "NewtonSolver: the energy or its gradient is not finite at the start of iteration {} ({}); the step was not "
        "taken and the state is that of the last completed step",
        iter, terms);
}

std::string NewtonSolver::factorization_message(const std::string& what) const {
    // Only causes this world holds are named, each as its term words it.
    std::vector<std::string> causes;
    std::vector<std::string> remedies;
    for (const auto& t : terms_) {
        EnergyTerm::IndefiniteCause c = t->indefinite_cause(static_steps_);
        if (c.cause.empty()) continue;
        causes.push_back(std::move(c.cause));
        if (!c.remedy.empty()) remedies.push_back(std::move(c.remedy));
    }
    if (!config_.project_positive_definite) {
        causes.emplace_back("a material without positive-definite projection");
        remedies.emplace_back("switch project_positive_definite on");
    }
    if (static_steps_)
        remedies.emplace_back(
            "pin every body against rigid motion (a static step has no inertia to hold a free body, nor one pinned at "
            "a single point, which can still turn about it)");
    else
        remedies.emplace_back("take a smaller time step (a body too stiff for its mass at this step rounds its "
                              "matrix to a singular one)");
    auto join_or = [](const std::vector<std::string>& items) {
        std::string out;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i > 0) out += i + 1 == items.size() ? " or " : ", ";
            out += items[i];
        }
        return out;
    };
    if (causes.empty()) return what + " -- the system is singular or indefinite; " + join_or(remedies);
    return what + " -- the Hessian is not positive definite, as " + join_or(causes) + " can make it; " +
           join_or(remedies);
}

}  // namespace quoril
