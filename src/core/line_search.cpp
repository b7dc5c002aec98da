// The convergence test, the energy sum and the bisecting line search of the
// Newton solver.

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

double NewtonSolver::reduced_gradient_inf_norm() {
    // The gradient as the linear solve sees it: eliminated entries folded
    // into their anchors, fixed entries dropped.
    reduced_g_ = g_;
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
    if (mask_ != nullptr) {
        const std::size_t m = std::min(static_cast<std::size_t>(reduced_g_.size()), mask_->size());
        for (std::size_t i = 0; i < m; ++i) {
            if ((*mask_)[i]) reduced_g_[static_cast<Eigen::Index>(i)] = 0.0;
        }
    }
    return inf_norm(reduced_g_, nullptr);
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
            for (Eigen::Index i = 0; i < dx_.size(); ++i) {
                const double s = i < dof_scale_.size() ? dof_scale_[i] : 1.0;
                const double v = dx_[i] * s;
                sum += v * v;
            }
            const double q = static_cast<double>(num_dofs / 3);
            residual = std::sqrt(sum) / (q * h);
            break;
        }
        case ConvergenceCriterion::VelocityInfNorm:
            velocity = true;
            residual = inf_norm(dx_, &dof_scale_) / h;
            break;
        default:
            break;
    }
    if (!(residual < config_.tolerance)) return false;
    return !(velocity && !linear_solve_converged_);
}

double NewtonSolver::total_energy(const Eigen::VectorXd& x, TermEnergies* term_energies) {
    double sum = 0.0;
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
    }
    return sum;
}

void NewtonSolver::line_search(Eigen::VectorXd& x, IterReport& report, SolverObserver* observer) {
    TermEnergies* record = (observer && observer->wants_term_energy()) ? &report.term_energies : nullptr;

    const double e0 = total_energy(x, record);
    report.energy = e0;
    x0_ = x;

    double alpha0 = 1.0;
    for (auto& t : terms_) alpha0 = t->max_step(x, dx_, alpha0);
    // A bound below zero or not a number would send the terms trial states
    // off the direction; an unbounded one means the full step.
    if (std::isnan(alpha0) || alpha0 < 0.0) {
        alpha0 = 0.0;
    } else if (std::isinf(alpha0)) {
        alpha0 = 1.0;
    }
    report.initial_step_size = alpha0;

    if (!config_.line_search) {
        x.noalias() = x0_ + dx_;
        update_terms(x);
        report.accepted_energy = total_energy(x, record);
        report.step_size = 1.0;
        report.bt_iters = 0;
        report.line_search_failed = false;
        return;
    }

    const std::int32_t max_trials = config_.max_line_search_iterations;
    std::int32_t n = 0;
    double alpha = alpha0;
    while (n < max_trials) {
        x.noalias() = x0_ + alpha * dx_;
        update_terms(x);
        const double e = total_energy(x, record);
        if (std::abs(e) <= std::numeric_limits<double>::max() && e < e0) {
            report.accepted_energy = e;
            report.step_size = alpha;
            report.bt_iters = n;
            report.line_search_failed = false;
            return;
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
}

}  // namespace quoril
