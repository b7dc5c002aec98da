#pragma once
// The inversion-free step bound: the first time t > t_min at which
// a + b t + c t^2 + d t^3 (typically det(F + t dF)) reaches zero.

namespace quoril {

// Smallest real root t with t_min < t <= DBL_MAX of a + b t + c t^2 + d t^3, or
// +infinity when there is none (also for all-zero or non-finite input). Roots are
// isolated between the critical points and refined by bracketed Newton steps, so
// the smallest root above t_min is never skipped; a double root (the polynomial
// touching zero at a critical point) counts as a root.
double smallest_positive_cubic_root(double a, double b, double c, double d, double t_min);

}  // namespace quoril
