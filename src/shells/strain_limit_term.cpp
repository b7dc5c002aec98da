/*
 * Turns the stretch of shell triangles into an energy, a gradient, a Hessian and a bound on the
 * step length. element_state forms two edge vectors, maps their metric through the rest shape
 * inverse to C and takes its eigenvalues, whose square roots are the principal stretches. The
 * energy applies stretch_barrier to those stretches, while the derivatives work in the eigenvalues
 * and reach the corner positions through metric_pullback. max_step evaluates no barrier: it solves
 * a quartic for the moment a stretch comes close to the limit. The gradient and Hessian loops run
 * in parallel, with a separate output slot for each triangle.
 */
#include "shells/strain_limit_term.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include "core/accumulator_access.hpp"
#include "core/assembler.hpp"
#include "core/task_grain.hpp"
#include "geometry/cubic_root.hpp"
#include "geometry/psd_projection.hpp"
#include "shells/shell_chunked_sum.hpp"

namespace quoril::shells {
namespace {

constexpr std::int32_t kEnergyChunk = 64;  // fixed: the sum does not depend on the thread count

// Both off-diagonal entries are stored, so readers add a01 and a10 instead of doubling one of
// them.
struct Sym2 {
    double a00, a01, a10, a11;
};

// m^T G m for m stored row by row.
Sym2 congruence_t(const std::array<double, 4>& m, double g00, double g01, double g10, double g11) {
    // G m
    const double t00 = g00 * m[0] + g01 * m[2];
    const double t01 = g00 * m[1] + g01 * m[3];
    const double t10 = g10 * m[0] + g11 * m[2];
    const double t11 = g10 * m[1] + g11 * m[3];
    return {m[0] * t00 + m[2] * t10, m[0] * t01 + m[2] * t11, m[1] * t00 + m[3] * t10, m[1] * t01 + m[3] * t11};
}

// m A m^T.
Sym2 congruence(const std::array<double, 4>& m, double a00, double a01, double a10, double a11) {
    const double t00 = m[0] * a00 + m[1] * a10;
    const double t01 = m[0] * a01 + m[1] * a11;
    const double t10 = m[2] * a00 + m[3] * a10;
    const double t11 = m[2] * a01 + m[3] * a11;
    return {t00 * m[0] + t01 * m[1], t00 * m[2] + t01 * m[3], t10 * m[0] + t11 * m[1], t10 * m[2] + t11 * m[3]};
}

// State of one triangle: edges from corner 0, C = m^T (E^T E) m with m the rest shape inverse, and
// its eigenpairs. l1 is the larger eigenvalue. u1 and u2 are orthonormal, but they are
// eigenvectors only when element_state was asked for vectors.
struct Element {
    Eigen::Vector3d e1, e2;
    Sym2 C;
    double l1, l2;  // unclamped eigenvalues of C
    double u1x, u1y, u2x, u2y;
};

Element element_state(const double* x0, const double* x1, const double* x2, const StrainLimitTriangle& r,
                      bool vectors) {
    Element el;
    el.e1 = Eigen::Vector3d(x1[0] - x0[0], x1[1] - x0[1], x1[2] - x0[2]);
    el.e2 = Eigen::Vector3d(x2[0] - x0[0], x2[1] - x0[1], x2[2] - x0[2]);
    const double g00 = el.e1.dot(el.e1), g01 = el.e1.dot(el.e2), g11 = el.e2.dot(el.e2);
    el.C = congruence_t(r.rest_shape_inverse, g00, g01, g01, g11);
    // Closed form for a symmetric 2x2 matrix: the eigenvalues are the mean of the diagonal plus
    // and minus a radius. For C = diag(1, 4), mean is 2.5 and rad is 1.5, giving l1 = 4 and l2 =
    // 1. Rounding can push l2 slightly below zero, so users clamp before taking the root.
    const double mean = 0.5 * (el.C.a00 + el.C.a11);
    const double half = 0.5 * (el.C.a00 - el.C.a11);
    const double off = 0.5 * (el.C.a01 + el.C.a10);
    const double rad = std::sqrt(half * half + off * off);
    el.l1 = mean + rad;
    el.l2 = mean - rad;
    el.u1x = 1.0;
    el.u1y = 0.0;
    if (vectors) {
        const double px = el.l1 - el.C.a11, py = off;
        const double qx = off, qy = el.l1 - el.C.a00;
        const double pp = px * px + py * py, qq = qx * qx + qy * qy;
        double cx = px, cy = py, len2 = pp;
        if (qq > pp) {
            cx = qx;
            cy = qy;
            len2 = qq;
        }
        const double len = std::sqrt(len2);
        // With nearly equal eigenvalues both candidates are close to zero and dividing would
        // amplify noise. Any orthonormal pair serves there, so the default (1, 0) stays. The
        // threshold scales with C, and the added 1 keeps it positive for C = 0.
        if (len >= 1e-12 * (std::abs(el.C.a00) + std::abs(el.C.a11) + 1.0)) {
            el.u1x = cx / len;
            el.u1y = cy / len;
        }
    }
    el.u2x = -el.u1y;
    el.u2y = el.u1x;
    return el;
}

// B'(lambda), B''(lambda) of the barrier as a function of lambda = s^2.
void barrier_in_lambda(double lambda, const StrainLimitTriangle& r, double& b1, double& b2) {
    const double s = std::sqrt(std::max(lambda, 0.0));
    b1 = 0.0;
    b2 = 0.0;
    // A fully collapsed direction has s = 0, where the divisions by s below would fail; it gets
    // zero derivatives.
    if (s <= 0.0) return;
    const StretchBarrier b = stretch_barrier(s, r.onset_ratio, r.limit_ratio);
    // Chain rule with ds/dlambda = 1 / (2s). For s = 2, d1 = 4 and d2 = 6, b1 is 1 and b2 is (6 -
    // 2) / 16 = 0.25.
    b1 = b.d1 / (2.0 * s);
    b2 = (b.d2 - b.d1 / s) / (4.0 * s * s);
}

// 9-vector d<A, E^T E>/d(x0, x1, x2) for a 2x2 weight A.
void metric_pullback(const Element& el, const Sym2& A, double* out) {
    const double s = A.a01 + A.a10;
    const Eigen::Vector3d g1 = 2.0 * A.a00 * el.e1 + s * el.e2;
    const Eigen::Vector3d g2 = s * el.e1 + 2.0 * A.a11 * el.e2;
    for (int c = 0; c < 3; ++c) {
        out[3 + c] = g1[c];
        out[6 + c] = g2[c];
        // Moving all three corners together leaves the edges unchanged, so corner 0 takes minus
        // the sum of the other two and the nine entries carry no net force.
        out[c] = -(g1[c] + g2[c]);
    }
}

// Derivative of the barrier sum with respect to the metric E^T E. The sum of B'(lambda_i) u_i
// u_i^T is the derivative in C; since C = m^T G m, moving it to G gives m (...) m^T. Needs an
// Element built with vectors, and leaves out the stiffness, which callers multiply in.
Sym2 stress_in_metric(const Element& el, const StrainLimitTriangle& r) {
    double b1a, b2a, b1b, b2b;
    barrier_in_lambda(el.l1, r, b1a, b2a);
    barrier_in_lambda(el.l2, r, b1b, b2b);
    const double f00 = b1a * el.u1x * el.u1x + b1b * el.u2x * el.u2x;
    const double f01 = b1a * el.u1x * el.u1y + b1b * el.u2x * el.u2y;
    const double f11 = b1a * el.u1y * el.u1y + b1b * el.u2y * el.u2y;
    return congruence(r.rest_shape_inverse, f00, f01, f01, f11);
}

double element_energy(const double* x0, const double* x1, const double* x2, const StrainLimitTriangle& r) {
    // The eigenvalues are enough for the energy, so the eigenvector work is skipped.
    const Element el = element_state(x0, x1, x2, r, false);
    const double s1 = std::sqrt(std::max(el.l1, 0.0));
    const double s2 = std::sqrt(std::max(el.l2, 0.0));
    return r.stiffness * (stretch_barrier(s1, r.onset_ratio, r.limit_ratio).value +
                          stretch_barrier(s2, r.onset_ratio, r.limit_ratio).value);
}

}  // namespace

// With K = (onset - s) / (limit - onset), K is 0 at the onset and -1 at the limit, and b = -K^2
// log(1 + K) in between. For onset 1.0, limit 1.2 and s = 1.1, K = -0.5 and b = 0.25 * 0.693 =
// 0.173. Value, d1 and d2 all tend to zero at the onset, so the barrier switches on without a jump
// in curvature. The limit must exceed the onset.
StretchBarrier stretch_barrier(double s, double onset, double limit) {
    const double delta = limit - onset;
    const double K = (onset - s) / delta;
    StretchBarrier b;
    if (K >= 0.0) return b;
    // log1p has no finite value here. Only the value becomes infinite; d1 and d2 keep their zero
    // defaults.
    if (K <= -1.0) {
        b.value = std::numeric_limits<double>::infinity();
        return b;
    }
    const double lg = std::log1p(K);
    b.value = -K * K * lg;
    b.d1 = (2.0 * K * lg + K * K / (1.0 + K)) / delta;
    b.d2 = (-2.0 * lg - 2.0 * K / (1.0 + K) - K * (2.0 + K) / ((1.0 + K) * (1.0 + K))) / (delta * delta);
    return b;
}

// Ferrari's method on the depressed quartic. Example: t^4 - 10t^3 + 35t^2 - 50t + 24 gives p =
// -2.5, q = 0 and r = 0.5625, so z is 2.25 or 0.25 and y is +-1.5 or +-0.5. Adding back 2.5 gives
// roots 1, 2, 3 and 4, and 1 is returned.
std::optional<double> smallest_positive_quartic_root(double a4, double a3, double a2, double a1, double a0) {
    constexpr double kMin = 1e-12;
    const double mx = std::max({std::abs(a4), std::abs(a3), std::abs(a2), std::abs(a1), std::abs(a0)});
    // The negated test also refuses an all-zero polynomial, for which every t would be a root.
    if (!(mx > 0.0)) return std::nullopt;
    // Dividing by a leading coefficient this small would swamp the others, so it is dropped and
    // the cubic is solved. The cubic solver takes its coefficients from the constant term upwards.
    if (std::abs(a4) < 1e-14 * mx) {
        const double t = smallest_positive_cubic_root(a0, a1, a2, a3, kMin);
        if (std::isfinite(t)) return t;
        return std::nullopt;
    }
    // Make the quartic monic and substitute t = y - b3 / 4, which removes the cubic term: y^4 + p
    // y^2 + q y + r.
    const double b3 = a3 / a4, b2 = a2 / a4, b1 = a1 / a4, b0 = a0 / a4;
    const double p = b2 - 3.0 * b3 * b3 / 8.0;
    const double q = b1 - b2 * b3 / 2.0 + b3 * b3 * b3 / 8.0;
    const double r = b0 - b1 * b3 / 4.0 + b2 * b3 * b3 / 16.0 - 3.0 * b3 * b3 * b3 * b3 / 256.0;
    double ys[4];
    int ny = 0;
    // Without a linear term this is a quadratic in z = y^2. Treating it apart also keeps Ferrari's
    // branch away from m = 0, where it would divide by zero.
    if (std::abs(q) < 1e-12 * (std::abs(r) + std::abs(p) + 1.0)) {
        const double disc = p * p - 4.0 * r;
        if (disc < 0.0) return std::nullopt;
        const double sq = std::sqrt(disc);
        for (double z : {(-p + sq) / 2.0, (-p - sq) / 2.0}) {
            if (z < 0.0) continue;
            const double y = std::sqrt(z);
            ys[ny++] = y;
            ys[ny++] = -y;
        }
    } else {
        // Resolvent cubic m^3 + p m^2 + (p^2/4 - r) m - q^2/8 = 0, depressed by m = u - p/3. It
        // equals -q^2/8 at m = 0, so a nonzero q guarantees a positive root.
        const double c1 = p * p / 4.0 - r;
        const double P = c1 - p * p / 3.0;
        const double Q = 2.0 * p * p * p / 27.0 - p * c1 / 3.0 - q * q / 8.0;
        const double D = Q * Q / 4.0 + P * P * P / 27.0;
        const double W = std::max(std::abs(P * P * P / 27.0), Q * Q / 4.0);
        double u;
        // A clearly positive D means one real root, found with Cardano's formula. Otherwise the
        // roots are real and the cosine form gives all three; the largest is kept so that m is
        // positive.
        if (D > 1e-12 * W) {
            const double sd = std::sqrt(D);
            u = std::cbrt(-Q / 2.0 + sd) + std::cbrt(-Q / 2.0 - sd);
        } else {
            // Keeps Pp strictly negative when rounding brings P to zero or above, so the root and
            // the division below stay defined.
            const double Pp = std::min(P, -1e-30 * (W + 1.0));
            const double Z = 2.0 * std::sqrt(-Pp / 3.0);
            const double phi = std::acos(std::clamp(3.0 * Q / (Pp * Z), -1.0, 1.0));
            u = std::max({Z * std::cos(phi / 3.0), Z * std::cos(phi / 3.0 - 2.0943951023931953),
                          Z * std::cos(phi / 3.0 - 4.1887902047863905)});
        }
        const double m = u - p / 3.0;
        const double X = std::sqrt(std::max(2.0 * m, 0.0));
        if (X <= 1e-300) return std::nullopt;
        // The quartic splits into (y^2 - X y + k1)(y^2 + X y + k2), with X^2 = 2m. Each pass of
        // the loop solves one of these quadratics.
        const double k1 = m + p / 2.0 + q / (2.0 * X);
        const double k2 = m + p / 2.0 - q / (2.0 * X);
        for (int side = 0; side < 2; ++side) {
            const double k = side == 0 ? k1 : k2;
            const double sgn = side == 0 ? 1.0 : -1.0;
            double disc = X * X - 4.0 * k;
            // A double root can give a slightly negative discriminant through rounding. Within the
            // tolerance it counts as zero, so that the root is kept.
            if (disc < -1e-12 * (X * X + std::abs(4.0 * k) + 1.0)) continue;
            if (disc <= 0.0) disc = 0.0;
            const double sq = std::sqrt(disc);
            ys[ny++] = (sgn * X + sq) / 2.0;
            ys[ny++] = (sgn * X - sq) / 2.0;
        }
    }
    double best = std::numeric_limits<double>::infinity();
    for (int i = 0; i < ny; ++i) {
        // Undo the shift before comparing: the sign of y says nothing about the sign of t.
        const double t = ys[i] - b3 / 4.0;
        if (t > kMin && t < best) best = t;
    }
    if (std::isfinite(best)) return best;
    return std::nullopt;
}

void strain_limit_element_hessian(const double* x0, const double* x1, const double* x2,
                                  const StrainLimitTriangle& r, bool project, double* H81) {
    const Element el = element_state(x0, x1, x2, r, true);
    double b1a, b2a, b1b, b2b;
    barrier_in_lambda(el.l1, r, b1a, b2a);
    barrier_in_lambda(el.l2, r, b1b, b2b);
    // Divided difference of B' for the mode that rotates the eigenvectors. When the eigenvalues
    // meet it becomes 0/0, so its limit, B'', is used as the mean of both sides.
    const double c12 = std::abs(el.l1 - el.l2) > 1e-9 ? (b1a - b1b) / (el.l1 - el.l2) : 0.5 * (b2a + b2b);

    Mat9 H = Mat9::Zero();
    const double it = 0.7071067811865476;
    // Directions in C carried over to the metric: stretch along u1, stretch along u2, and the
    // mixed direction (u1 u2^T + u2 u1^T) scaled to unit norm. The scale matters because each
    // direction enters squared below.
    const Sym2 dirs[3] = {
        congruence(r.rest_shape_inverse, el.u1x * el.u1x, el.u1x * el.u1y, el.u1y * el.u1x, el.u1y * el.u1y),
        congruence(r.rest_shape_inverse, el.u2x * el.u2x, el.u2x * el.u2y, el.u2y * el.u2x, el.u2y * el.u2y),
        congruence(r.rest_shape_inverse, 2.0 * el.u1x * el.u2x * it, (el.u1x * el.u2y + el.u2x * el.u1y) * it,
                   (el.u1y * el.u2x + el.u2y * el.u1x) * it, 2.0 * el.u1y * el.u2y * it)};
    const double coef[3] = {b2a, b2b, c12};
    for (int k = 0; k < 3; ++k) {
        // Below the onset all three coefficients are zero, so an inactive triangle skips the outer
        // products.
        if (coef[k] == 0.0) continue;
        Eigen::Matrix<double, 9, 1> j;
        metric_pullback(el, dirs[k], j.data());
        H.noalias() += coef[k] * j * j.transpose();
    }
    // The second part comes from the curvature of the metric itself: its entries are quadratic in
    // the positions, so the stress contributes even where B'' is zero.
    const Sym2 gb = stress_in_metric(el, r);
    const double g00 = gb.a00, g11 = gb.a11, g01 = gb.a01 + gb.a10;
    // Second derivative over the corners, the same for x, y and z. Each row sums to zero because a
    // translation changes nothing: g00 = 1 with the rest zero gives rows (2, -2, 0), (-2, 2, 0)
    // and (0, 0, 0).
    const double diag[3][3] = {{2 * g00 + 2 * g11 + 2 * g01, -2 * g00 - g01, -2 * g11 - g01},
                               {-2 * g00 - g01, 2 * g00, g01},
                               {-2 * g11 - g01, g01, 2 * g11}};
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b)
            for (int c = 0; c < 3; ++c) H(3 * a + c, 3 * b + c) += diag[a][b];
    H *= r.stiffness;
    // The geometric part can be indefinite, so the projection has to see the complete sum.
    if (project) project_psd_9x9(H);
    // Mat9 is symmetric here, so storage order does not matter; write row by row.
    for (int i = 0; i < 9; ++i)
        for (int k = 0; k < 9; ++k) H81[9 * i + k] = H(i, k);
}

// Keeps pointers into data without copying, so data must outlive the term and stay at its address.
// rest needs an entry for each triangle row.
ShellStrainLimitTerm::ShellStrainLimitTerm(bool project_psd, const ShellStrainLimitData& data,
                                           std::int32_t vertex_count, std::int32_t position_offset)
    : position_offset_(position_offset),
      vertex_count_(vertex_count),
      triangles_(&data.triangles),
      rest_(&data.rest),
      project_psd_(project_psd) {}

double ShellStrainLimitTerm::energy(const Eigen::VectorXd& x) {
    const std::int32_t T = element_count();
    if (T == 0) return 0.0;
    // Vertex v of the shells has its coordinates at position_offset_ + 3v in the global vector.
    const double* p = x.data() + position_offset_;
    return detail::chunked_sum(T, kEnergyChunk, partial_, [&](std::int32_t e) {
        const auto tri = triangles_->row(e);
        return element_energy(p + 3 * std::int64_t(tri[0]), p + 3 * std::int64_t(tri[1]),
                              p + 3 * std::int64_t(tri[2]), (*rest_)[std::size_t(e)]);
    });
}

void ShellStrainLimitTerm::gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) {
    const std::int32_t T = element_count();
    if (T == 0) return;
    // Built on the first call with triangles and then kept, so the triangle indices must not
    // change afterwards.
    if (!incidence_.built()) incidence_.build(triangles_->data(), T, 3, vertex_count_);
    const double* p = x.data() + position_offset_;
    // Triangles share vertices, so adding to g inside the parallel loop would race. Each one fills
    // its own nine entries and incidence_ combines them after the loop. The buffer is a member, so
    // two gradient calls on one term must not overlap.
    forces_.resize(std::size_t(T) * 9);
    tbb::parallel_for(tbb::blocked_range<std::int32_t>(0, T, costly_grain(T)),
                      [&](const tbb::blocked_range<std::int32_t>& rg) {
                          for (std::int32_t e = rg.begin(); e != rg.end(); ++e) {
                              const auto tri = triangles_->row(e);
                              const StrainLimitTriangle& r = (*rest_)[std::size_t(e)];
                              const Element el =
                                  element_state(p + 3 * std::int64_t(tri[0]), p + 3 * std::int64_t(tri[1]),
                                                p + 3 * std::int64_t(tri[2]), r, true);
                              double* f = forces_.data() + 9 * std::int64_t(e);
                              metric_pullback(el, stress_in_metric(el, r), f);
                              for (int i = 0; i < 9; ++i) f[i] *= r.stiffness;
                          }
                      });
    incidence_.add_to(forces_.data(), g.data() + position_offset_);
}

void ShellStrainLimitTerm::hessian(const Eigen::VectorXd& x, Assembler& assembler) {
    // Comes before the empty check, so an unsuitable assembler is reported even when there are no
    // triangles.
    BlockAccumulator3& acc = accumulator3_or_throw(assembler, name_);
    const std::int32_t T = element_count();
    if (T == 0) return;
    const std::int64_t start = acc.reserve_hessian_blocks(9 * std::int64_t(T));
    const double* p = x.data() + position_offset_;
    // Block rows and columns count nodes, not coordinates, so position_offset_ must be a multiple
    // of 3.
    const std::int32_t node0 = position_offset_ / 3;
    tbb::parallel_for(tbb::blocked_range<std::int32_t>(0, T, costly_grain(T)),
                      [&](const tbb::blocked_range<std::int32_t>& rg) {
                          double H[81];
                          for (std::int32_t e = rg.begin(); e != rg.end(); ++e) {
                              const auto tri = triangles_->row(e);
                              strain_limit_element_hessian(p + 3 * std::int64_t(tri[0]), p + 3 * std::int64_t(tri[1]),
                                                           p + 3 * std::int64_t(tri[2]), (*rest_)[std::size_t(e)],
                                                           project_psd_, H);
                              for (int a = 0; a < 3; ++a)
                                  for (int b = 0; b < 3; ++b) {
                                      // Nine consecutive blocks per triangle, so threads write to
                                      // disjoint places. Triangle 2 with a = 1 and b = 2 writes to
                                      // start + 18 + 3 + 2 = start + 23.
                                      auto& blk = acc.blocks[std::size_t(start + 9 * std::int64_t(e) + 3 * a + b)];
                                      blk.row = node0 + tri[a];
                                      blk.col = node0 + tri[b];
                                      for (int i = 0; i < 3; ++i)
                                          for (int k = 0; k < 3; ++k)
                                              blk.values[std::size_t(3 * i + k)] = H[9 * (3 * a + i) + 3 * b + k];
                                  }
                          }
                      });
}

double ShellStrainLimitTerm::max_step(const Eigen::VectorXd& x, const Eigen::VectorXd& dx, double alpha) {
    const std::int32_t T = element_count();
    if (T == 0) return alpha;
    const double* p = x.data() + position_offset_;
    const double* d = dx.data() + position_offset_;
    return tbb::parallel_reduce(
        tbb::blocked_range<std::int32_t>(0, T, costly_grain(T)), alpha,
        [&](const tbb::blocked_range<std::int32_t>& rg, double best) {
            for (std::int32_t e = rg.begin(); e != rg.end(); ++e) {
                const auto tri = triangles_->row(e);
                const StrainLimitTriangle& r = (*rest_)[std::size_t(e)];
                const std::int64_t i0 = 3 * std::int64_t(tri[0]), i1 = 3 * std::int64_t(tri[1]),
                                   i2 = 3 * std::int64_t(tri[2]);
                const Eigen::Vector3d e1(p[i1] - p[i0], p[i1 + 1] - p[i0 + 1], p[i1 + 2] - p[i0 + 2]);
                const Eigen::Vector3d e2(p[i2] - p[i0], p[i2 + 1] - p[i0 + 1], p[i2 + 2] - p[i0 + 2]);
                const Eigen::Vector3d d1(d[i1] - d[i0], d[i1 + 1] - d[i0 + 1], d[i1 + 2] - d[i0 + 2]);
                const Eigen::Vector3d d2(d[i2] - d[i0], d[i2 + 1] - d[i0 + 1], d[i2 + 2] - d[i0 + 2]);
                const double x01 = e1.dot(d2) + d1.dot(e2);
                const Sym2 C0 = congruence_t(r.rest_shape_inverse, e1.dot(e1), e1.dot(e2), e1.dot(e2), e2.dot(e2));
                const Sym2 C1 = congruence_t(r.rest_shape_inverse, 2.0 * e1.dot(d1), x01, x01, 2.0 * e2.dot(d2));
                const Sym2 C2 = congruence_t(r.rest_shape_inverse, d1.dot(d1), d1.dot(d2), d1.dot(d2), d2.dot(d2));
                // Aims slightly inside the limit, where the barrier is still finite: onset 1.0 and
                // limit 1.2 give 1.2 - 0.0002 = 1.1998.
                const double sigma = r.limit_ratio - 0.001 * (r.limit_ratio - r.onset_ratio);
                const double s2 = sigma * sigma;
                const double a4 = C2.a00 * C2.a11 - C2.a01 * C2.a01;
                const double a3 = C1.a00 * C2.a11 + C2.a00 * C1.a11 - 2.0 * C1.a01 * C2.a01;
                const double a2 = C0.a00 * C2.a11 + C1.a00 * C1.a11 + C2.a00 * C0.a11 - C1.a01 * C1.a01 -
                                  2.0 * C0.a01 * C2.a01 - s2 * (C2.a00 + C2.a11);
                const double a1 = C0.a00 * C1.a11 + C1.a00 * C0.a11 - 2.0 * C0.a01 * C1.a01 - s2 * (C1.a00 + C1.a11);
                const double a0 = C0.a00 * C0.a11 - C0.a01 * C0.a01 - s2 * (C0.a00 + C0.a11) + s2 * s2;
                const std::optional<double> t = smallest_positive_quartic_root(a4, a3, a2, a1, a0);
                // No root means this triangle sets no bound. Starting from alpha and taking minima
                // keeps the result at or below alpha, however the range is split.
                if (t && *t < 1.0) best = std::min(best, *t);
            }
            return best;
        },
        [](double a, double b) { return std::min(a, b); });
}

std::unique_ptr<EnergyTerm> make_shell_strain_limit_term(bool project_psd, const ShellStrainLimitData& data,
                                                         std::int32_t vertex_count, std::int32_t position_offset) {
    return std::make_unique<ShellStrainLimitTerm>(project_psd, data, vertex_count, position_offset);
}

}  // namespace quoril::shells
