// The convergence test, the energy sum and the bisecting line search of the
// Newton solver.

#include <algorithm>
#include <cmath>
#include <limits>

#include <spdlog/spdlog.h>

#include "core/dof_constraint.hpp"
#include "core/logger.hpp"
#include "core/newton_solver.hpp"
#include "core/solver_observer.hpp"

namespace quoril {

namespace {

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();

// Largest |v_i * s_i| (s_i = 1 beyond s); NaN when any product is NaN.
double inf_norm(const Eigen::VectorXd& v, const Eigen::VectorXd* s) {
    double m = 0.0;
    const Eigen::Index n = v.size();
    for (Eigen::Index i = 0; i < n; ++i) {
        const double scale = (s != nullptr && i < s->size()) ? (*s)[i] : 1.0;
        const double a = std::abs(v[i] * scale);
        if (std::isnan(a)) return nan_value;
        if (a > m) m = a;
    }
    return m;
}

}  // namespace

void NewtonSolver::fold_reduced(const Eigen::VectorXd& g) {
    reduced_g_ = g;
    if (constraint_) {
        const DofConstraint& c = *constraint_;
        for (std::size_t r = 0; r < c.eliminated_dofs.size(); ++r) {
            const std::int32_t e = c.eliminated_dofs[r];
            if (e < 0 || e >= reduced_g_.size()) continue;
            const double v = reduced_g_[e];
            for (std::int32_t k = c.row_offsets[r]; k < c.row_offsets[r + 1]; ++k) {
                const DofConstraint::Entry& en = c.entries[static_cast<std::size_t>(k)];
                if (en.dof >= 0 && en.dof < reduced_g_.size()) reduced_g_[en.dof] += en.weight * v;
            }
            reduced_g_[e] = 0.0;
        }
    }
    if (mask_ != nullptr) {
        const std::size_t m = std::min(static_cast<std::size_t>(reduced_g_.size()), mask_->size());
        for (std::size_t i = 0; i < m; ++i) {
            if ((*mask_)[i]) reduced_g_[static_cast<Eigen::Index>(i)] = 0.0;
        }
    }
}

double NewtonSolver::reduced_gradient_inf_norm() {
    fold_reduced(g_);
    return inf_norm(reduced_g_, nullptr);
}

double NewtonSolver::residual_norm(const Eigen::VectorXd& g) {
    if (!constraint_ && mask_ == nullptr) return g.norm();
    fold_reduced(g);
    return reduced_g_.norm();
}

bool NewtonSolver::converged(std::int32_t num_dofs, double& residual) {
    residual = 0.0;
    const double h = timestep_;
    bool velocity = false;
    switch (config_.criterion) {
        case ConvergenceCriterion::GradientInfNorm:
            residual = constraint_ ? reduced_gradient_inf_norm() : inf_norm(g_, nullptr);
            break;
        case ConvergenceCriterion::VelocityAvgL2: {
            velocity = true;
            double sum = 0.0;
            const Eigen::VectorXd& scale = velocity_scale_.size() == dx_.size() ? velocity_scale_ : dof_scale_;
            for (Eigen::Index i = 0; i < dx_.size(); ++i) {
                const double s = i < scale.size() ? scale[i] : 1.0;
                const double v = dx_[i] * s;
                sum += v * v;
            }
            const double q = static_cast<double>(num_dofs / 3);
            residual = std::sqrt(sum) / (q * h);
            break;
        }
        case ConvergenceCriterion::VelocityInfNorm:
            velocity = true;
            residual = inf_norm(dx_, velocity_scale_.size() == dx_.size() ? &velocity_scale_ : &dof_scale_) / h;
            break;
        default:
            break;
    }
    // A direction the linear solve did not finish bounds nothing: the velocity
    // criteria read it as unbounded, so the reported residual is the one tested.
    if (velocity && !linear_solve_converged_) residual = std::numeric_limits<double>::infinity();
    return residual < config_.tolerance;
}

double NewtonSolver::velocity_rounding(const Eigen::VectorXd& x) const {
    // A few roundings of the state itself, in the velocity criteria's measure.
    const Eigen::VectorXd& scale = velocity_scale_.size() == x.size() ? velocity_scale_ : dof_scale_;
    return 8.0 * std::numeric_limits<double>::epsilon() * inf_norm(x, &scale) / timestep_;
}

bool NewtonSolver::contracted(double residual, double theta) const {
    // A direction stands for the distance to the solution where Newton takes
    // whole steps. Once the line search has shortened a step, Newton's model
    // overreached, and a short direction can be a creep along a curved
    // valley (a thin sheet swinging on its pins, whose straight steps stretch
    // it, shortened and whole steps in turn). There the rate decides: where
    // steps shrink by theta each, what remains after this one is about
    // theta / (1 - theta) of it, the error estimate of a linearly converging
    // iteration. Theta is the slower of the last two contractions (this
    // direction over the step just taken, and the one before): one ratio
    // alone can be small by chance where the creep turns. The gradient
    // criterion tests the state itself.
    if (config_.criterion == ConvergenceCriterion::GradientInfNorm || theta < 0.0) return true;
    if (!(theta < 1.0)) return false;
    return residual * theta / (1.0 - theta) < config_.tolerance;
}

double NewtonSolver::total_energy(const Eigen::VectorXd& x, TermEnergies* term_energies) {
    double sum = 0.0;
    double magnitude = 0.0;
    std::vector<std::pair<std::string, double>>* record = nullptr;
    if (term_energies != nullptr) {
        term_energies->emplace_back();
        record = &term_energies->back();
        record->reserve(terms_.size());
    }
    for (auto& t : terms_) {
        const double e = t->energy(x);
        if (record != nullptr) record->emplace_back(std::string(t->name()), e);
        sum += e;
        magnitude += std::abs(e);
    }
    energy_magnitude_ = magnitude;
    return sum;
}

double NewtonSolver::chained_step_bound(const Eigen::VectorXd& x) {
    double alpha0 = 1.0;
    for (auto& t : terms_) alpha0 = t->max_step(x, dx_, alpha0);
    // A bound below zero or not a number would send the terms trial states
    // off the direction; an unbounded one means the full step.
    if (std::isnan(alpha0) || alpha0 < 0.0) {
        alpha0 = 0.0;
    } else if (std::isinf(alpha0)) {
        alpha0 = 1.0;
    }
    return alpha0;
}

void NewtonSolver::line_search(Eigen::VectorXd& x, IterReport& report, SolverObserver* observer) {
    line_search_impl(x, report, observer, false);
}

double NewtonSolver::energy_sum_roundoff(double magnitude0) const {
    // Summing the terms rounds at most this much, relative to their sizes
    // at the start (magnitude0) and at the last energy evaluated.
    return 4.0 * std::numeric_limits<double>::epsilon() * static_cast<double>(terms_.size() + 1) *
           std::max(magnitude0, energy_magnitude_);
}

bool NewtonSolver::accept_within_roundoff(Eigen::VectorXd& x, double e, double e0, double magnitude0, double alpha,
                                          std::int32_t trial, double g0_norm) {
    if (!std::isfinite(e) || !std::isfinite(e0)) return false;
    constexpr double eps = std::numeric_limits<double>::epsilon();
    const double change = e - e0;
    const double sum_roundoff = energy_sum_roundoff(magnitude0);
    // Inside a term, cancellation can round far more than its size shows;
    // that is measured below, on the first trial only, since only a step the
    // gradient confirms is worth the extra evaluations.
    if (change > sum_roundoff && trial != 0) return false;

    if (mask_ == nullptr) return false;
    g_trial_.resize(x.size());
    gradient(x, *mask_, g_trial_);
    if (!g_trial_.allFinite()) return false;
    const double g1_norm = residual_norm(g_trial_);
    if (!(g1_norm < g0_norm)) return false;
    if (change <= sum_roundoff) return true;

    // The gradients must agree that the energy went down along the step, and
    // the gradient must have shrunk as a quadratic model says it would.
    if (!(0.5 * alpha * (g_ + g_trial_).dot(dx_) < 0.0)) return false;
    if (!(g1_norm <= (1.0 - 0.5 * alpha) * g0_norm)) return false;

    // The energy's own round-off next to the start: a shift of every free
    // coordinate by about a thousand units in its last place changes the
    // energy by g.dx to first order; the rest is rounding.
    const Eigen::Index n = x0_.size();
    probe_.resize(n);
    double predicted = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
        const bool fixed = static_cast<std::size_t>(i) < mask_->size() && (*mask_)[static_cast<std::size_t>(i)];
        const double d = fixed ? 0.0 : ((i & 1) ? 1024.0 : -1024.0) * eps * std::abs(x0_[i]);
        probe_[i] = x0_[i] + d;
        predicted += g_[i] * (probe_[i] - x0_[i]);
    }
    update_terms(probe_);
    const double e_probe = total_energy(probe_, nullptr);
    update_terms(x);
    if (!std::isfinite(e_probe)) return false;
    const double noise = std::abs(e_probe - e0 - predicted);
    return change <= 8.0 * std::max(noise, sum_roundoff);
}

bool NewtonSolver::line_search_impl(Eigen::VectorXd& x, IterReport& report, SolverObserver* observer,
                                    bool check_start) {
    TermEnergies* record = (observer && observer->wants_term_energy()) ? &report.term_energies : nullptr;

    const double e0 = total_energy(x, record);
    if (check_start && !std::isfinite(e0)) return false;
    const double magnitude0 = energy_magnitude_;
    report.energy = e0;
    x0_ = x;

    const double alpha0 = chained_step_bound(x);
    report.initial_step_size = alpha0;
    step_in_roundoff_ = false;

    if (!config_.line_search) {
        x.noalias() = x0_ + dx_;
        update_terms(x);
        report.accepted_energy = total_energy(x, record);
        report.step_size = 1.0;
        report.bt_iters = 0;
        report.line_search_failed = false;
        return true;
    }

    // A direction from the projected matrix of an indefinite state: where
    // the energy bends down along it, the projected matrix does not, and full
    // steps creep off the saddle. How far the step may then be lengthened,
    // within every term's bound along the longer direction, is taken here,
    // where the terms stand at the start. A static solve, whose early
    // matrices are indefinite for many iterations, keeps its steps.
    double reach = 1.0;
    double slope = 0.0;  // the energy's first-order change along the full step
    if (projected_after_indefinite_ && !static_steps_ && alpha0 == 1.0) {
        slope = g_.dot(dx_);
        if (slope < 0.0) {
            // Scaling by a power of two and back leaves dx_ bit for bit.
            dx_ *= max_step_extension;
            reach = max_step_extension * chained_step_bound(x0_);
            dx_ /= max_step_extension;
        }
    }
    const std::int32_t max_trials = config_.max_line_search_iterations;
    std::int32_t n = 0;
    double alpha = alpha0;
    double g0_norm = -1.0;  // computed when first needed
    while (n < max_trials) {
        x.noalias() = x0_ + alpha * dx_;
        update_terms(x);
        double e = total_energy(x, record);
        bool accept = std::abs(e) <= std::numeric_limits<double>::max() && e < e0;
        if (!accept && alpha > 0.0 && std::isfinite(e)) {
            if (g0_norm < 0.0) g0_norm = residual_norm(g_);
            accept = accept_within_roundoff(x, e, e0, magnitude0, alpha, n, g0_norm);
        }
        if (accept) {
            // The full step fell by more than the energy's slope says: it
            // bends down along the direction, so go on while it keeps falling.
            if (n == 0 && reach >= 2.0 && e < e0 && e - e0 < slope) {
                double a = alpha;
                while (a + a <= reach) {
                    x.noalias() = x0_ + (a + a) * dx_;
                    update_terms(x);
                    const double e2 = total_energy(x, record);
                    if (!(e2 < e)) break;
                    a += a;
                    e = e2;
                }
                alpha = a;
                x.noalias() = x0_ + alpha * dx_;
                update_terms(x);
            }
            report.accepted_energy = e;
            report.step_size = alpha;
            report.bt_iters = n;
            report.line_search_failed = false;
            step_in_roundoff_ = !(e0 - e > energy_sum_roundoff(magnitude0));
            return true;
        }
        ++n;
        alpha *= 0.5;
    }

    logger()->warn("NewtonSolver: line search found no descent in {} bisections (E={:.6e}, alpha0={:.3e}); holding position",
                   max_trials, e0, alpha0);
    x = x0_;
    update_terms(x);
    report.accepted_energy = e0;
    report.step_size = 0.0;
    report.bt_iters = n;
    report.line_search_failed = true;
    return true;
}

}  // namespace quoril
