// The Newton step of a static solve on the exact Hessian.
//
// Terms make their Hessians positive definite one by one, and a sum of
// projected parts can overestimate the energy's curvature many-fold along a
// few directions (stretched elements whose negative parts cancelled their
// neighbours' positive ones). With inertia, the mass matrix bounds what that
// costs; without it a static solve steps a small fraction of the way along
// those directions each iteration and its residual falls by a fraction of a
// percent an iteration. Conjugate gradients on the exact Hessian (its
// products are differences of the gradient), preconditioned by the factor
// the linear solver holds, take those directions in as many iterations as
// there are of them; where the projected step is already accurate the first
// test keeps it (one gradient and one solve with the held factor). This is
// the field's truncated (inexact) Newton step: its accuracy follows the
// gradient down (the forcing term), and it stops at a direction of
// non-positive curvature, where the model has no minimiser.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/newton_solver.hpp"

namespace quoril {

namespace {

// Dembo and Steihaug's bound on the forcing term: the step's residual, in
// the preconditioner's norm, at most half the gradient's (a contraction of
// at least 2 however far from the minimiser).
constexpr double max_forcing = 0.5;

}  // namespace

double NewtonSolver::difference_step(const Eigen::VectorXd& x) {
    return std::sqrt(std::numeric_limits<double>::epsilon()) * (1.0 + x.lpNorm<Eigen::Infinity>());
}

bool NewtonSolver::hessian_times(const Eigen::VectorXd& x, const Eigen::VectorXd& v, Eigen::VectorXd& out) {
    const double h = difference_step(x) / v.lpNorm<Eigen::Infinity>();
    if (!(h > 0.0) || !std::isfinite(h)) return false;
    saddle_x_ = x + h * v;
    update_terms(saddle_x_);
    out.resize(x.size());
    gradient(saddle_x_, *mask_, out);
    out -= g_;
    out /= h;
    return out.allFinite();
}

bool NewtonSolver::refine_on_exact_hessian(const Eigen::VectorXd& x) {
    refine_down_curvature_ = 0.0;
    // Conjugate gradients as the linear solver hold no factor to precondition with.
    if (config_.linear_solver == LinearSolverType::Pcg) return false;
    if (mask_ == nullptr || !linear_solve_converged_) return false;
    const std::vector<std::uint8_t>& mask = *mask_;

    // The gradient's squared norm in the inverse Newton matrix, -g . dx.
    const double gmg = -g_.dot(dx_);
    if (!(gmg > 0.0) || !std::isfinite(gmg)) return false;
    if (!(refine_gmg0_ > 0.0)) refine_gmg0_ = gmg;
    // Superlinear: the residual allowed falls as the square root of the
    // gradient, relative to where the pass started.
    const double eta2 = std::min(max_forcing * max_forcing, std::sqrt(gmg / refine_gmg0_));

    auto apply_inverse = [&](const Eigen::VectorXd& b, Eigen::VectorXd& out) {
        if (!system_->solve_again(b, out)) return false;
        zero_masked(out, mask);
        return out.allFinite();
    };
    auto keep_down = [&](const Eigen::VectorXd& v, double curvature) {
        if (!(curvature < 0.0) || !std::isfinite(curvature)) return;
        refine_down_ = v;
        refine_down_curvature_ = curvature;
    };
    bool changed = false;
    [&] {
        Eigen::VectorXd& p = refine_p_;
        Eigen::VectorXd& r = refine_r_;
        Eigen::VectorXd& z = refine_z_;
        Eigen::VectorXd& d = refine_d_;
        Eigen::VectorXd& hd = refine_hd_;
        p = dx_;
        if (!hessian_times(x, p, hd)) return;
        // The projected step itself curves down (the matrix times it is -g):
        // the model has no minimiser along it to refine towards.
        if (!(p.dot(hd) > 0.0)) {
            keep_down(p, p.dot(hd));
            return;
        }
        r = -g_ - hd;
        if (!apply_inverse(r, z)) return;
        double rz = r.dot(z);
        if (!(rz > eta2 * gmg)) return;
        d = z;
        for (std::int32_t j = 0; j < saddle_probe_steps; ++j) {
            if (!hessian_times(x, d, hd)) return;
            const double kappa = d.dot(hd);
            if (!(kappa > 0.0)) {
                keep_down(d, kappa);
                break;
            }
            const double alpha = rz / kappa;
            p.noalias() += alpha * d;
            r.noalias() -= alpha * hd;
            changed = true;
            if (!apply_inverse(r, z)) break;
            const double rz_next = r.dot(z);
            if (!(rz_next > eta2 * gmg)) break;
            d = z + (rz_next / rz) * d;
            rz = rz_next;
        }
    }();
    update_terms(x);
    if (!changed || !refine_p_.allFinite() || !(g_.dot(refine_p_) < 0.0)) return false;
    dx_ = refine_p_;
    return true;
}

}  // namespace quoril
