#pragma once
// The contact barrier on a shifted squared distance x (squared distance minus
// the squared offset) with squared activation distance xhat, and the
// mollifier that fades edge-edge barriers out for nearly parallel edges.
//
//   b(x)   = -(x - xhat)^2 ln(x / xhat)               0 < x < xhat
//   b'(x)  = (xhat - x) (2 ln(x / xhat) - xhat / x + 1)
//   b''(x) = (2 + xhat / x) (xhat / x) - 2 ln(x / xhat) - 3
//
// b is +infinity for x <= 0 and 0 for x >= xhat; both derivatives are 0
// outside (0, xhat). The logarithm is always taken of x / xhat.

#include <cmath>
#include <limits>

namespace quoril::contact {

inline double barrier(double x, double xhat) {
    if (x <= 0.0) return std::numeric_limits<double>::infinity();
    if (x >= xhat) return 0.0;
    const double t = x - xhat;
    return -t * t * std::log(x / xhat);
}

inline double barrier_first_derivative(double x, double xhat) {
    if (x <= 0.0 || x >= xhat) return 0.0;
    return (xhat - x) * (2.0 * std::log(x / xhat) - xhat / x + 1.0);
}

inline double barrier_second_derivative(double x, double xhat) {
    if (x <= 0.0 || x >= xhat) return 0.0;
    const double u = xhat / x;
    return (2.0 + u) * u - 2.0 * std::log(x / xhat) - 3.0;
}

// b, b' and b'' sharing one logarithm; all zero outside (0, xhat) except b,
// which is +infinity at x <= 0.
struct BarrierValues {
    double b = 0.0;
    double d1 = 0.0;
    double d2 = 0.0;
};

inline BarrierValues barrier_values(double x, double xhat) {
    BarrierValues r;
    if (x <= 0.0) {
        r.b = std::numeric_limits<double>::infinity();
        return r;
    }
    if (x >= xhat) return r;
    const double L = std::log(x / xhat);
    const double u = xhat / x;
    const double t = x - xhat;
    r.b = -t * t * L;
    r.d1 = (xhat - x) * (2.0 * L - u + 1.0);
    r.d2 = (2.0 + u) * u - 2.0 * L - 3.0;
    return r;
}

// m(c) and its first two derivatives for threshold eps; m = 1 (flat) when
// eps <= 0 or c >= eps.
struct Mollifier {
    double m = 1.0;
    double d1 = 0.0;
    double d2 = 0.0;
};

inline Mollifier mollifier(double c, double eps) {
    Mollifier r;
    if (eps > 0.0 && c < eps) {
        const double q = c / eps;
        r.m = q * (2.0 - q);
        r.d1 = (1.0 - q) * (2.0 / eps);
        r.d2 = -2.0 / (eps * eps);
    }
    return r;
}

}  // namespace quoril::contact
