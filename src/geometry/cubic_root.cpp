#include "geometry/cubic_root.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

namespace quoril {

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();

// Polynomial sum c[i] t^i of degree n (1..3) with c[n] != 0.
struct Poly {
    double c[4];
    int n;
};

// The polynomial at t, scaled by t^-n when |t| > 1 so that nothing overflows:
// value v, magnitude m (the same scaling of sum |c_i t^i|), sign of p(t), and the
// Newton step p/p'.
struct Eval {
    double v;
    double m;
    int sign;
    double step;
};

Eval evaluate(const Poly& p, double t) {
    Eval e{};
    double dv = 0.0;
    if (std::abs(t) <= 1.0) {
        e.v = p.c[p.n];
        e.m = std::abs(p.c[p.n]);
        dv = p.n * p.c[p.n];
        for (int i = p.n - 1; i >= 0; --i) {
            e.v = e.v * t + p.c[i];
            e.m = e.m * std::abs(t) + std::abs(p.c[i]);
            if (i >= 1) dv = dv * t + i * p.c[i];
        }
        e.step = e.v / dv;
        e.sign = (e.v > 0.0) - (e.v < 0.0);
    } else {
        // q(t) = p(t) / t^n and r(t) = p'(t) / t^(n-1), by Horner in 1/t.
        e.v = p.c[0];
        e.m = std::abs(p.c[0]);
        for (int i = 1; i <= p.n; ++i) {
            e.v = e.v / t + p.c[i];
            e.m = e.m / std::abs(t) + std::abs(p.c[i]);
        }
        dv = p.c[1];
        for (int i = 2; i <= p.n; ++i) dv = dv / t + i * p.c[i];
        e.step = t * e.v / dv;
        int s = (e.v > 0.0) - (e.v < 0.0);
        if (t < 0.0 && (p.n & 1)) s = -s;
        e.sign = s;
    }
    return e;
}

// Real roots of c2 t^2 + c1 t + c0 (c2 != 0) without cancellation; returns the count.
int quadratic_roots(double c0, double c1, double c2, double out[2]) {
    const double D = c1 * c1 - 4.0 * c2 * c0;
    if (!(D >= 0.0)) return 0;
    const double q = -0.5 * (c1 + std::copysign(std::sqrt(D), c1));
    if (q == 0.0) {  // c1 = 0 and c0 = 0: double root at 0
        out[0] = out[1] = 0.0;
        return 2;
    }
    out[0] = q / c2;
    out[1] = c0 / q;
    if (out[0] > out[1]) std::swap(out[0], out[1]);
    return 2;
}

// Closed-form real roots of a monic-normalisable cubic, used as starting guesses
// only (they are refined by bracketed Newton steps); returns the count.
int cubic_guesses(const Poly& p, double out[3]) {
    const double B = p.c[2] / p.c[3], C = p.c[1] / p.c[3], D = p.c[0] / p.c[3];
    const double P = C - B * B / 3.0;
    const double Q = 2.0 * B * B * B / 27.0 - B * C / 3.0 + D;
    const double delta = Q * Q / 4.0 + P * P * P / 27.0;
    if (delta > 0.0) {
        const double sd = std::sqrt(delta);
        out[0] = std::cbrt(-Q / 2.0 + sd) + std::cbrt(-Q / 2.0 - sd) - B / 3.0;
        return 1;
    }
    const double Pm = std::min(P, -1e-300);
    const double m = 2.0 * std::sqrt(-Pm / 3.0);
    const double x = std::clamp(3.0 * Q / (Pm * m), -1.0, 1.0);
    const double theta = std::acos(x) / 3.0;
    out[0] = m * std::cos(theta) - B / 3.0;
    out[1] = m * std::cos(theta - 2.0943951023931953) - B / 3.0;
    out[2] = m * std::cos(theta - 4.1887902047863905) - B / 3.0;
    return 3;
}

// The one root of p in (lo, hi), where p is monotone and changes sign:
// Newton steps from the guess, falling back to bisection whenever a step leaves
// the bracket or fails to halve the previous one.
double refine_root(const Poly& p, double lo, double hi, int sign_lo, double guess) {
    double x = (guess > lo && guess < hi) ? guess : lo + 0.5 * (hi - lo);
    double prev_step = hi - lo;
    for (int it = 0; it < 400; ++it) {
        const Eval e = evaluate(p, x);
        if (e.sign == 0) return x;
        if (e.sign == sign_lo) lo = x; else hi = x;
        const double xn = x - e.step;
        // Converged: the step is at the rounding level of x.
        if (std::abs(e.step) <= 4.0 * DBL_EPSILON * std::abs(x)) return (xn > lo && xn < hi) ? xn : x;
        double next;
        if (xn > lo && xn < hi && std::abs(e.step) <= 0.5 * std::abs(prev_step)) {
            next = xn;
            prev_step = e.step;
        } else {
            // Geometric midpoint across orders of magnitude, arithmetic otherwise.
            next = (lo > 0.0 && hi > 4.0 * lo) ? std::sqrt(lo) * std::sqrt(hi) : lo + 0.5 * (hi - lo);
            prev_step = hi - lo;
        }
        if (next <= lo || next >= hi) break;  // bracket down to adjacent doubles
        x = next;
    }
    const Eval elo = evaluate(p, lo), ehi = evaluate(p, hi);
    return std::abs(elo.v) <= std::abs(ehi.v) ? lo : hi;
}

double smallest_root_above(const Poly& p, double t_min) {
    // Cauchy bound: every root has |t| < R.
    double R = 0.0;
    for (int i = 0; i < p.n; ++i) R = std::max(R, std::abs(p.c[i]) / std::abs(p.c[p.n]));
    R = 1.0 + R;
    if (!(R < DBL_MAX / 2.0)) R = DBL_MAX / 2.0;
    const double top = std::min(2.0 * R, DBL_MAX);
    if (!(t_min < top)) return inf;

    // Breakpoints: the start, the critical points above it, the end; p is monotone between.
    double crit[2];
    int ncrit = 0;
    if (p.n == 3) {
        ncrit = quadratic_roots(p.c[1], 2.0 * p.c[2], 3.0 * p.c[3], crit);
    } else if (p.n == 2) {
        crit[0] = -p.c[1] / (2.0 * p.c[2]);
        ncrit = 1;
    }
    double guesses[3];
    int nguess = 0;
    if (p.n == 3) {
        nguess = cubic_guesses(p, guesses);
    } else if (p.n == 2) {
        nguess = quadratic_roots(p.c[0], p.c[1], p.c[2], guesses);
    } else {
        guesses[0] = -p.c[0] / p.c[1];
        nguess = 1;
    }

    double xl = std::max(t_min, -top);
    Eval el = evaluate(p, xl);
    // A root exactly at the start only counts when the start is not the bound.
    if (el.sign == 0 && xl > t_min) return xl;
    for (int k = 0; k <= ncrit; ++k) {
        const bool is_crit = k < ncrit;
        const double xr = is_crit ? crit[k] : top;
        if (!(xr > xl)) continue;
        const Eval er = evaluate(p, xr);
        if (el.sign != 0 && er.sign != 0 && el.sign != er.sign) {
            double guess = std::numeric_limits<double>::quiet_NaN();
            for (int g = 0; g < nguess; ++g)
                if (guesses[g] > xl && guesses[g] < xr) guess = guesses[g];
            const double t = refine_root(p, xl, xr, el.sign, guess);
            return t > t_min ? t : std::nextafter(t_min, inf);
        }
        if (er.sign == 0) return xr;
        // The polynomial touching zero at an extremum: a double root up to rounding.
        if (is_crit && std::abs(er.v) <= 1e-12 * er.m) return xr;
        xl = xr;
        el = er;
    }
    return inf;
}

}  // namespace

double smallest_positive_cubic_root(double a, double b, double c, double d, double t_min) {
    if (!(std::isfinite(a) && std::isfinite(b) && std::isfinite(c) && std::isfinite(d))) return inf;
    if (std::isnan(t_min)) return inf;
    Poly p{{a, b, c, d}, 3};
    while (p.n > 0 && p.c[p.n] == 0.0) --p.n;
    if (p.n == 0) return inf;  // a non-zero constant or the zero polynomial
    return smallest_root_above(p, t_min);
}

}  // namespace quoril
