// Telling a saddle of the energy from a minimum where a static solve passed
// its convergence test.
//
// Newton's method stops at any stationary state. Its matrices are made
// positive definite term by term, so they show no way down from a saddle
// (a column standing straight under a load that buckles it). Without inertia
// nothing else curves the energy up, and a static solve can pass there. The
// exact Hessian is never assembled; its products with a vector are
// differences of the gradient. A few Lanczos steps of the exact Hessian over
// the matrix the linear solver holds (the Rayleigh-Ritz values of the pencil
// on its Krylov space) find a direction of negative curvature where one
// stands out, and the energy along it decides: where it falls beyond its
// rounding, the state moves there and the solve goes on.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <Eigen/Eigenvalues>

#include "core/newton_solver.hpp"

namespace quoril {

namespace {

// The Krylov space's start, the same on every run and thread count: entries
// in [-1, 1) with no pattern a body's modes would share.
double start_entry(std::uint64_t i) {
    std::uint64_t z = i + 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * 0x1.0p-52 - 1.0;
}

}  // namespace

bool NewtonSolver::leave_saddle(Eigen::VectorXd& x, IterReport& it) {
    if (mask_ == nullptr) return false;
    const std::vector<std::uint8_t>& mask = *mask_;
    const Eigen::Index n = x.size();
    constexpr double eps = std::numeric_limits<double>::epsilon();
    constexpr std::int32_t K = saddle_probe_steps;

    // The inverse of the Newton matrix at x (positive definite), which the
    // linear solver kept; the basis is orthonormal in its inner product: z_i
    // is the matrix times q_i, as the folded right-hand sides see it.
    // Conjugate gradients keep nothing to solve with again: they solve anew,
    // and one stopped at its cap still spans a space to search. The Ritz
    // values are then Rayleigh quotients of the exact Hessian in a measure
    // a little off the matrix's, but a negative one is still a direction
    // along which the energy bends down, and the energy decides.
    auto apply_inverse = [&](const Eigen::VectorXd& b, Eigen::VectorXd& out) {
        if (!system_->solve_again(b, out)) {
            system_->solve(b, out);
            if (system_->linear_indefinite()) return false;
        }
        zero_masked(out, mask);
        return out.allFinite();
    };
    krylov_q_.resize(K);
    krylov_z_.resize(K);
    krylov_hq_.resize(K);
    Eigen::VectorXd& z0 = krylov_z_[0];
    z0.resize(n);
    for (Eigen::Index i = 0; i < n; ++i) z0[i] = start_entry(static_cast<std::uint64_t>(i));
    zero_masked(z0, mask);
    if (!apply_inverse(z0, krylov_q_[0])) return false;
    const double norm0 = krylov_q_[0].dot(z0);
    if (!(norm0 > 0.0) || !std::isfinite(norm0)) return false;
    krylov_q_[0] /= std::sqrt(norm0);
    z0 /= std::sqrt(norm0);

    // The step of the gradient's differences (hessian_times), for the least
    // step along a direction found.
    const double h_state = difference_step(x);
    Eigen::MatrixXd T = Eigen::MatrixXd::Zero(K, K);
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> ritz;
    double e0 = std::numeric_limits<double>::quiet_NaN();
    double magnitude0 = 0.0;
    bool left = false;
    std::int32_t steps = 0;

    // Along v (unit in the Newton matrix's norm, curvature theta < 0): from
    // where the quadratic model's fall is well above the energy's rounding,
    // doubling while the energy keeps falling, within every term's bound.
    auto descend = [&](Eigen::VectorXd& v, double theta) {
        update_terms(x);
        if (std::isnan(e0)) {
            e0 = total_energy(x, nullptr);
            magnitude0 = energy_magnitude_;
        }
        if (!std::isfinite(e0)) return false;
        if (g_.dot(v) > 0.0) v = -v;
        const double roundoff = energy_sum_roundoff(magnitude0);
        // 64 roundings (eight times the least fall accepted below), and no
        // shorter than the differences that measured theta.
        double a = std::max(std::sqrt(2.0 * 64.0 * roundoff / -theta), h_state / v.lpNorm<Eigen::Infinity>());
        const double a_start = a;
        double best_e = e0, best_a = 0.0;
        std::int32_t falls = 0, trials = 0;
        saddle_dx_ = dx_;
        while (std::isfinite(a) && a > 0.0) {
            dx_ = a * v;
            if (trials > 0) update_terms(x);  // the bounds are taken from x
            const double bound = chained_step_bound(x);
            const double at = a * bound;
            saddle_x_ = x + at * v;
            update_terms(saddle_x_);
            const double e = total_energy(saddle_x_, nullptr);
            ++trials;
            if (!(e < best_e)) break;
            best_e = e;
            best_a = at;
            ++falls;
            if (bound < 1.0) break;
            a += a;
        }
        dx_ = saddle_dx_;
        // Two falls in a row, the last well beyond the rounding: the energy
        // bends down, where noise would rise and fall at random.
        if (falls < 2 || !(e0 - best_e > 8.0 * energy_sum_roundoff(std::max(magnitude0, energy_magnitude_)))) {
            update_terms(x);
            return false;
        }
        prev_x_ = x;
        x.noalias() += best_a * v;
        update_terms(x);
        dx_ = v;
        it.energy = e0;
        it.accepted_energy = best_e;
        it.step_size = best_a;
        it.initial_step_size = a_start;
        it.bt_iters = trials;
        return true;
    };

    // The Newton step of this iteration met negative curvature: first along
    // that direction (the energy decides, as for a Ritz vector).
    if (refine_down_curvature_ < 0.0 && refine_down_.size() == n) {
        const double norm2 = refine_down_.squaredNorm();
        Eigen::VectorXd v = refine_down_ / std::sqrt(norm2);
        if (norm2 > 0.0 && descend(v, refine_down_curvature_ / norm2)) {
            it.linear_iters = 0;
            return true;
        }
    }
    for (std::int32_t j = 0; j < K; ++j) {
        const Eigen::VectorXd& q = krylov_q_[j];
        Eigen::VectorXd& hq = krylov_hq_[j];
        if (!hessian_times(x, q, hq)) break;
        steps = j + 1;
        for (std::int32_t i = 0; i <= j; ++i) {
            const double t = 0.5 * (krylov_q_[i].dot(hq) + q.dot(krylov_hq_[i]));
            T(i, j) = t;
            T(j, i) = t;
        }
        ritz.compute(T.topLeftCorner(steps, steps));
        if (ritz.info() != Eigen::Success) break;
        const double theta = ritz.eigenvalues()[0];
        if (theta < 0.0) {
            Eigen::VectorXd v = Eigen::VectorXd::Zero(n);
            for (std::int32_t i = 0; i < steps; ++i) v.noalias() += ritz.eigenvectors()(i, 0) * krylov_q_[i];
            if (descend(v, theta)) {
                left = true;
                break;
            }
        }
        if (j + 1 == K) break;
        // The next basis vector: the inverse Newton matrix times the exact
        // Hessian's image, orthogonal to the basis in the matrix's norm
        // (twice, for the rounding of the first).
        Eigen::VectorXd& w = krylov_q_[j + 1];
        Eigen::VectorXd& zw = krylov_z_[j + 1];
        if (!apply_inverse(hq, w)) break;
        zw = hq;
        const double before = w.dot(zw);
        for (int pass = 0; pass < 2; ++pass)
            for (std::int32_t i = 0; i <= j; ++i) {
                const double c = w.dot(krylov_z_[i]);
                w.noalias() -= c * krylov_q_[i];
                zw.noalias() -= c * krylov_z_[i];
            }
        const double norm = w.dot(zw);
        // Nothing left beyond the basis but rounding: the space is invariant.
        if (!(norm > eps * std::abs(before)) || !std::isfinite(norm)) break;
        w /= std::sqrt(norm);
        zw /= std::sqrt(norm);
    }
    it.linear_iters = steps;
    if (!left) update_terms(x);
    return left;
}

}  // namespace quoril
