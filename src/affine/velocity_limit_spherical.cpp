/*
 * Limits the relative rotation rate of two bodies joined by a ball joint. The bodies' linear parts
 * are reduced to a 4-vector (v, w), a logarithm turns that into a rotation vector, and the penalty
 * acts on the vector's distance from a stored offset divided by the step length. Derivatives are
 * taken in the four reduced variables and carried back to the 24 body DOFs through a Jacobian,
 * plus a term for the product of the two linear parts. A separate bound solves a quartic for the
 * step at which the rotation angle reaches a limit.
 */
#include "affine/velocity_limit_spherical.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <Eigen/Eigenvalues>

#include "affine/joint_coordinates.hpp"
#include "affine/velocity_limit_penalty.hpp"
#include "geometry/cubic_root.hpp"

namespace quoril::affine {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// (v, w) of a 3x3 matrix; `one` is subtracted from the trace (1 for a
// matrix, 0 for the higher coefficients of a matrix polynomial).
Eigen::Vector4d rotation_pair(const Eigen::Matrix3d& P, double one = 1.0) {
    // For a rotation by theta about a unit axis this gives v = sin(theta) axis and w = cos(theta),
    // with the full angle and not half of it. The map is affine in P, so derivative matrices go
    // through it with `one` set to 0.
    return {0.5 * (P(2, 1) - P(1, 2)), 0.5 * (P(0, 2) - P(2, 0)), 0.5 * (P(1, 0) - P(0, 1)),
            0.5 * (P.trace() - one)};
}

Eigen::Matrix3d cross_matrix(const Eigen::Vector3d& g) {
    Eigen::Matrix3d m;
    m << 0.0, -g.z(), g.y(), g.z(), 0.0, -g.x(), -g.y(), g.x(), 0.0;
    return m;
}

// Intermediate results shared by the energy and its derivatives: the logarithm factor f, the
// rotation vector minus the offset in delta, and its length d.
struct RateParts {
    QuatLogFactor f;
    Eigen::Vector3d delta;
    double d = 0.0;
    double a = 0.0;  // rate excess over the cap
};

RateParts rate_parts(const Eigen::Vector4d& q, const SphericalVelocityLimitRecord& r) {
    RateParts p;
    const Eigen::Vector3d v = q.head<3>();
    p.f = quat_log_factor(v.squaredNorm(), q[3]);
    p.delta = p.f.g * v - r.bdf2_offset;
    p.d = p.delta.norm();
    // d / h_eff is the rate, so a is negative below the cap. With d = 0.3, h_eff = 0.1 and
    // omega_max = 5 the excess is -2.
    p.a = p.d / r.h_eff - r.omega_max;
    return p;
}

}  // namespace

// Computes g(a, x) = atan2(sqrt(a), x) / sqrt(a) and its partial derivatives, where a is |v|^2 and
// x is w, so that g v is the rotation vector. Using the squared length keeps g smooth at v = 0 for
// positive x.
QuatLogFactor quat_log_factor(double a, double x) {
    // The floor keeps the divisions by a and by its root finite when v is zero.
    a = std::max(a, 1e-20);
    const double b = 1.0 / (x * x + a);
    QuatLogFactor f;
    f.g_x = -b;
    f.g_ax = b * b;
    f.g_xx = 2.0 * x * b * b;
    // For small a the closed forms below subtract nearly equal numbers and then divide by a,
    // losing digits. The series avoids that, and with s below 0.05 the terms it drops are under
    // double rounding. It needs x > 0, because the arctangent of y / x is the angle only there.
    if (x > 0.0 && a < 0.05 * x * x) {
        // Arctangent series in s = a / x^2, sixteen terms.
        const double s = a / (x * x);
        const double c = 1.0 / x;
        double g = 0.0, ga = 0.0, gaa = 0.0;
        double sk = 1.0;  // s^k
        for (int k = 0; k <= 15; ++k) {
            const double sign = (k % 2 == 0) ? 1.0 : -1.0;
            const double den = 2.0 * k + 1.0;
            g += sign * sk / den;
            sk *= s;
        }
        double skm1 = 1.0;  // s^(k-1)
        for (int k = 1; k <= 15; ++k) {
            const double sign = (k % 2 == 0) ? 1.0 : -1.0;
            ga += sign * k * skm1 / (2.0 * k + 1.0);
            skm1 *= s;
        }
        double skm2 = 1.0;  // s^(k-2)
        for (int k = 2; k <= 15; ++k) {
            const double sign = (k % 2 == 0) ? 1.0 : -1.0;
            gaa += sign * k * (k - 1) * skm2 / (2.0 * k + 1.0);
            skm2 *= s;
        }
        f.g = c * g;
        // Each derivative in a brings a factor ds/da = 1 / x^2, hence c cubed here and c to the
        // fifth below.
        f.g_a = c * c * c * ga;
        f.g_aa = c * c * c * c * c * gaa;
        return f;
    }
    const double y = std::sqrt(a);
    // atan2 keeps the right quadrant for x <= 0, where the angle is a quarter turn or more.
    const double theta = std::atan2(y, x);
    f.g = theta / y;
    f.g_a = (x * b - f.g) / (2.0 * a);
    f.g_aa = -x * b * b / (2.0 * a) - 1.5 * f.g_a / a;
    return f;
}

// Returns the smallest finite root of c0 + c1 t + c2 t^2 + c3 t^3 + c4 t^4 above lower, or +inf if
// none is found. It removes the cubic term, splits the quartic into two quadratics and filters the
// real roots. For 4 - 5 t^2 + t^4 the roots are -2, -1, 1 and 2, and lower = 0 gives 1.
double smallest_positive_quartic_root(double c0, double c1, double c2, double c3, double c4, double lower) {
    const double scale = std::max({std::abs(c0), std::abs(c1), std::abs(c2), std::abs(c3), std::abs(c4)});
    if (scale == 0.0) return kInf;
    // Dividing by a leading coefficient that is tiny beside the others would blow up the rest, so
    // the polynomial is treated as a cubic.
    if (std::abs(c4) < 1e-14 * scale) return smallest_positive_cubic_root(c0, c1, c2, c3, lower);
    const double B = c3 / c4, C = c2 / c4, D = c1 / c4, E = c0 / c4;
    // P, Q and R are the coefficients after substituting t = y - B / 4, which cancels the cubic
    // term; the shift is taken back when the roots are filtered.
    const double P = C - 3.0 * B * B / 8.0;
    const double Q = D - B * C / 2.0 + B * B * B / 8.0;
    const double R = E - D * B / 4.0 + C * B * B / 16.0 - 3.0 * B * B * B * B / 256.0;
    std::array<double, 4> ys{};
    int count = 0;
    // With Q near zero the general path would divide by an S that can vanish, so the equation is
    // solved as a quadratic in y^2. The tolerance grows with P and R.
    if ((std::abs(R) + std::abs(P) + 1.0) * 1e-12 > std::abs(Q)) {
        // Biquadratic: y^4 + P y^2 + R = 0.
        const double disc = P * P - 4.0 * R;
        if (!(disc >= 0.0)) return kInf;
        const double sd = std::sqrt(disc);
        const double z1 = (sd - P) / 2.0, z2 = (-P - sd) / 2.0;
        if (z1 >= 0.0) {
            ys[std::size_t(count++)] = std::sqrt(z1);
            ys[std::size_t(count++)] = -std::sqrt(z1);
        }
        if (z2 >= 0.0) {
            ys[std::size_t(count++)] = std::sqrt(z2);
            ys[std::size_t(count++)] = -std::sqrt(z2);
        }
        if (count == 0) return kInf;
    } else {
        // Largest real root of the resolvent cubic m^3 + P m^2 + (P^2/4 - R) m - Q^2/8.
        const double e = P * P / 4.0 - R;
        const double p = e - P * P / 3.0;
        const double q = 2.0 * P * P * P / 27.0 - e * P / 3.0 - Q * Q / 8.0;
        const double C2 = q * q / 4.0, D3 = p * p * p / 27.0, E3 = std::max(std::abs(D3), C2);
        double m;
        // A clearly positive discriminant means one real root, given by Cardano's formula;
        // otherwise there are three real roots, and the largest of the cosine forms is taken.
        if (C2 + D3 > 1e-12 * E3) {
            const double sq = std::sqrt(C2 + D3);
            m = std::cbrt(-q / 2.0 + sq) + std::cbrt(-q / 2.0 - sq) - P / 3.0;
        } else {
            // Forces pp below zero so that H is positive and the division in c is defined even
            // when p is zero or slightly positive; the clamp then keeps acos in its domain.
            const double pp = std::min(-1e-30 * (E3 + 1.0), p);
            const double H = 2.0 * std::sqrt(-pp / 3.0);
            const double c = std::clamp(3.0 * q / (pp * H), -1.0, 1.0);
            const double phi = std::acos(c);
            m = std::max({H * std::cos(phi / 3.0), H * std::cos(phi / 3.0 - 2.0943951023931953),
                          H * std::cos(phi / 3.0 - 4.1887902047863905)}) -
                P / 3.0;
        }
        const double S2 = std::max(0.0, 2.0 * m);
        const double S = std::sqrt(S2);
        if (!(S > 1e-300)) return kInf;
        // With S^2 = 2m the quartic factors into y^2 - S y + (P/2 + m + beta) and y^2 + S y + (P/2
        // + m - beta). disc1 and disc2 are the discriminants of these two quadratics.
        const double beta = Q / (2.0 * S);
        const double H1 = 4.0 * (P / 2.0 + m + beta), disc1 = S2 - H1;
        const double H2 = 4.0 * (P / 2.0 + m - beta), disc2 = S2 - H2;
        // A slightly negative discriminant is accepted and clamped to zero below, so that rounding
        // does not lose a double root, where the curve only touches zero.
        const bool first = disc1 >= -(std::abs(H1) + S2 + 1.0) * 1e-12;
        const bool second = disc2 >= -(std::abs(H2) + S2 + 1.0) * 1e-12;
        if (first) {
            const double s1 = std::sqrt(std::max(disc1, 0.0));
            ys[std::size_t(count++)] = (S + s1) / 2.0;
            ys[std::size_t(count++)] = (S - s1) / 2.0;
        }
        if (second) {
            const double s2 = std::sqrt(std::max(disc2, 0.0));
            ys[std::size_t(count++)] = (s2 - S) / 2.0;
            ys[std::size_t(count++)] = (-S - s2) / 2.0;
        }
        if (count == 0) return kInf;
    }
    double best = kInf;
    for (int k = 0; k < count; ++k) {
        const double t = ys[std::size_t(k)] - B / 4.0;
        // The upper comparison drops infinite roots, and NaN fails both tests.
        if (t > lower && t <= std::numeric_limits<double>::max()) best = std::min(best, t);
    }
    return best;
}

// Forms P = K^T A_j^T A_i and reduces it to (v, w). The optional Jacobian has body_i's DOFs in
// columns 0 to 11 and body_j's in 12 to 23. Translation columns stay zero, as do all of body_j's
// for a grounded joint, where A_j is the identity.
void spherical_relative_rotation(const Vector12d& q_i, const Vector12d& q_j, const SphericalVelocityLimitRecord& r,
                                 Eigen::Vector4d& q, Matrix4x24d* jacobian) {
    const Eigen::Matrix3d Ai = linear_part(q_i);
    const Eigen::Matrix3d Aj = r.grounded ? Eigen::Matrix3d::Identity() : linear_part(q_j);
    const Eigen::Matrix3d& K = r.rot_ref;
    q = rotation_pair(K.transpose() * Aj.transpose() * Ai);
    if (!jacobian) return;
    jacobian->setZero();
    // dP for A_i(row, col) = K^T A_j^T e_row e_col^T: column `col` of dP is
    // row `row` of A_j, carried by K^T.
    const Eigen::Matrix3d KtAjt = K.transpose() * Aj.transpose();
    for (int c = 0; c < 3; ++c)
        for (int row = 0; row < 3; ++row) {
            Eigen::Matrix3d dP = Eigen::Matrix3d::Zero();
            dP.col(c) = KtAjt.col(row);
            jacobian->col(3 + row + 3 * c) = rotation_pair(dP, 0.0);
        }
    if (r.grounded) return;
    // dP for A_j(row, col) = K^T e_col e_row^T A_i.
    const Eigen::Matrix3d Kt = K.transpose();
    for (int c = 0; c < 3; ++c)
        for (int row = 0; row < 3; ++row) {
            const Eigen::Matrix3d dP = Kt.col(c) * Ai.row(row);
            jacobian->col(12 + 3 + row + 3 * c) = rotation_pair(dP, 0.0);
        }
}

// The matrix logarithm as a rotation vector, built from the same reduction and factor as the
// penalty so that the two measure angles alike.
Eigen::Vector3d rotation_vector_of(const Eigen::Matrix3d& M) {
    const Eigen::Vector4d q = rotation_pair(M);
    const Eigen::Vector3d v = q.head<3>();
    return quat_log_factor(v.squaredNorm(), q[3]).g * v;
}

double spherical_velocity_energy(const Eigen::Vector4d& q, const SphericalVelocityLimitRecord& r) {
    const RateParts p = rate_parts(q, r);
    // The factor h_eff cancels against the 1 / h_eff in the rate's derivative, which is why the
    // gradient weight e1 below carries no step length.
    return r.h_eff * r.stiffness * velocity_penalty(r.mode, p.a, r.barrier_width).value;
}

// Returns false with zero outputs when there is nothing to add. That includes a barrier at or past
// the cap: the energy is infinite there, but its derivatives are reported as zero.
bool spherical_velocity_penalty_eval(const Eigen::Vector4d& q, const SphericalVelocityLimitRecord& r,
                                     Eigen::Vector4d& gradient, Eigen::Matrix4d* hessian) {
    gradient.setZero();
    if (hessian) hessian->setZero();
    const RateParts p = rate_parts(q, r);
    // At zero distance the direction delta / d is undefined.
    if (p.d == 0.0) return false;
    const PenaltyValue phi = velocity_penalty(r.mode, p.a, r.barrier_width);
    if (r.mode == VelocityPenaltyMode::Barrier ? (phi.d1 == 0.0 && phi.d2 == 0.0) : !(p.a > 0.0)) return false;
    const double e1 = r.stiffness * phi.d1;
    const double e2 = r.stiffness * phi.d2 / r.h_eff;
    const Eigen::Vector3d v = q.head<3>();
    const QuatLogFactor& f = p.f;
    Eigen::Matrix<double, 3, 4> Jr;
    // Jr is the derivative of g v with respect to (v, w). The factor 2 comes from a = |v|^2, whose
    // gradient is 2 v.
    Jr.leftCols<3>() = f.g * Eigen::Matrix3d::Identity() + 2.0 * f.g_a * v * v.transpose();
    Jr.col(3) = f.g_x * v;
    const Eigen::Vector3d n = p.delta / p.d;
    const Eigen::Vector4d grad_d = Jr.transpose() * n;
    gradient = e1 * grad_d;
    if (!hessian) return true;
    const Eigen::Vector3d& D = p.delta;
    const double vD = v.dot(D);
    Eigen::Matrix4d W;
    // W is the second derivative of g v contracted with delta, the part of the curvature that Jr
    // alone does not capture.
    W.topLeftCorner<3, 3>() = 4.0 * f.g_aa * vD * v * v.transpose() + 2.0 * f.g_a * (D * v.transpose() + v * D.transpose()) +
                              2.0 * f.g_a * vD * Eigen::Matrix3d::Identity();
    const Eigen::Vector3d vw = 2.0 * f.g_ax * vD * v + f.g_x * D;
    W.block<3, 1>(0, 3) = vw;
    W.block<1, 3>(3, 0) = vw.transpose();
    W(3, 3) = f.g_xx * vD;
    // The Hessian of the length d is (Jr^T Jr + W) / d minus grad_d grad_d^T / d. Weighting it by
    // e1 and adding e2 grad_d grad_d^T for the penalty's own curvature gives l1 and l2.
    const double l1 = e2 - e1 / p.d;
    const double l2 = e1 / p.d;
    *hessian = l1 * grad_d * grad_d.transpose() + l2 * (Jr.transpose() * Jr + W);
    return true;
}

// Clamps negative eigenvalues to zero after averaging with the transpose, since the solver expects
// a symmetric matrix.
void project_psd_4x4(Eigen::Matrix4d& H) {
    const Eigen::Matrix4d S = 0.5 * (H + H.transpose());
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix4d> es(S);
    const Eigen::Vector4d lambda = es.eigenvalues().cwiseMax(0.0);
    H = es.eigenvectors() * lambda.asDiagonal() * es.eigenvectors().transpose();
}

Eigen::Matrix3d psd_sqrt_3x3(const Eigen::Matrix3d& S) {
    const Eigen::Matrix3d sym = 0.5 * (S + S.transpose());
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> es(sym);
    // Rounding can leave tiny negative eigenvalues, which would turn the root into NaN without the
    // clamp.
    const Eigen::Vector3d root = es.eigenvalues().cwiseMax(0.0).cwiseSqrt();
    return es.eigenvectors() * root.asDiagonal() * es.eigenvectors().transpose();
}

// Entry (m, n) of A_j^T A_i sums A_j(k, m) A_i(k, n) over the rows k, so C(m, n) couples exactly
// those two entries for each k. Both mirrored positions are filled to keep H symmetric.
void add_rotation_cross_block(const Eigen::Matrix3d& C, Matrix24d& H, double s) {
    for (int k = 0; k < 3; ++k)
        for (int m = 0; m < 3; ++m)
            for (int n = 0; n < 3; ++n) {
                const double v = s * C(m, n);
                H(3 + k + 3 * n, 15 + k + 3 * m) += v;
                H(15 + k + 3 * m, 3 + k + 3 * n) += v;
            }
}

// Adds the curvature of the reduced variables, J^T H4 J, to the part caused by P being a product.
// With project set, each part is made positive semidefinite on its own, so their sum is too,
// without an eigenvalue solve on the 24x24 matrix.
void spherical_velocity_hessian(const SphericalVelocityLimitRecord& r, const Vector12d& q_i, const Vector12d& q_j,
                                bool project, Matrix24d& H) {
    Eigen::Vector4d q;
    Matrix4x24d J;
    spherical_relative_rotation(q_i, q_j, r, q, &J);
    Eigen::Vector4d g4;
    Eigen::Matrix4d H4;
    H.setZero();
    if (!spherical_velocity_penalty_eval(q, r, g4, &H4)) return;
    if (project) project_psd_4x4(H4);
    const Matrix4x24d T = H4 * J;
    H.noalias() = T.transpose() * J;
    // For a grounded joint P is linear in A_i, so J^T H4 J is already the whole Hessian.
    if (r.grounded) return;
    // P = K^T A_j^T A_i is bilinear in the two linear parts: the remaining
    // curvature couples them through C = dE/d(A_j^T A_i).
    const Eigen::Vector3d gv = g4.head<3>();
    const double gw = g4[3];
    const Eigen::Matrix3d C = 0.5 * r.rot_ref * (cross_matrix(gv) + gw * Eigen::Matrix3d::Identity());
    if (!project) {
        add_rotation_cross_block(C, H, 1.0);
        return;
    }
    // The positive part of [[0, X], [X^T, 0]], X = C^T the coupling block,
    // is 1/2 [[(X X^T)^1/2, X], [X^T, (X^T X)^1/2]] for any K.
    add_rotation_cross_block(C, H, 0.5);
    // In one dimension with X = 3 the coupling has eigenvalues 3 and -3, and its positive part has
    // 1.5 in all four entries: half the coupling plus these diagonal blocks.
    const Eigen::Matrix3d Ni = 0.5 * psd_sqrt_3x3(C.transpose() * C);
    const Eigen::Matrix3d Nj = 0.5 * psd_sqrt_3x3(C * C.transpose());
    for (int k = 0; k < 3; ++k)
        for (int t = 0; t < 3; ++t)
            for (int c = 0; c < 3; ++c) {
                H(3 + k + 3 * t, 3 + k + 3 * c) += Ni(t, c);
                H(15 + k + 3 * t, 15 + k + 3 * c) += Nj(t, c);
            }
}

// Along the step t the reduced pair is p0 + t p1 + t^2 p2. The result is 0.9 times the first t at
// which its angle reaches U, or +inf when the search finds no crossing or the angle already starts
// at or beyond U.
double spherical_velocity_step_bound(const SphericalVelocityLimitRecord& r, const Vector12d& q_i,
                                     const Vector12d& q_j, const Vector12d& dq_i, const Vector12d& dq_j) {
    const Eigen::Matrix3d Ai = linear_part(q_i);
    const Eigen::Matrix3d dAi = linear_part(dq_i);
    const Eigen::Matrix3d Aj = r.grounded ? Eigen::Matrix3d::Identity() : linear_part(q_j);
    const Eigen::Matrix3d dAj = r.grounded ? Eigen::Matrix3d::Zero() : linear_part(dq_j);
    const Eigen::Matrix3d Kt = r.rot_ref.transpose();
    const Eigen::Vector4d p0 = rotation_pair(Kt * Aj.transpose() * Ai);
    const Eigen::Vector4d p1 = rotation_pair(Kt * (Aj.transpose() * dAi + dAj.transpose() * Ai), 0.0);
    const Eigen::Vector4d p2 = rotation_pair(Kt * dAj.transpose() * dAi, 0.0);
    const Eigen::Vector3d v0 = p0.head<3>(), v1 = p1.head<3>(), v2 = p2.head<3>();
    const double w0 = p0[3], w1 = p1[3], w2 = p2[3];
    const double theta0 = std::atan2(v0.norm(), w0);
    const double R = r.h_eff * r.omega_max;
    const double s = r.bdf2_offset.norm();
    // An angle below R - s keeps the distance to the offset under R by the triangle inequality. If
    // the start is already past that, R + s is used, the largest angle that could still meet the
    // cap. R = 0.2 and s = 0.05 give U = 0.15 from theta0 = 0.1, but 0.25 from 0.18.
    double U = R - s;
    if (theta0 >= U) U = R + s;
    // Staying below a quarter turn keeps the cosine positive, so the first crossing of the squared
    // equation is at U and not at its mirror angle.
    U = std::min(1.5, U);
    if (theta0 >= U) return kInf;
    const double sn = std::sin(U), cs = std::cos(U);
    const double s2 = sn * sn, c2 = cs * cs;
    // The coefficients expand sin^2(U) w(t)^2 - cos^2(U) |v(t)|^2, which is zero when the angle
    // equals U. The constant term is positive here because theta0 < U.
    const double c0 = s2 * w0 * w0 - c2 * v0.squaredNorm();
    const double k1 = 2.0 * (s2 * w0 * w1 - c2 * v0.dot(v1));
    const double k2 = s2 * (w1 * w1 + 2.0 * w0 * w2) - c2 * (v1.squaredNorm() + 2.0 * v0.dot(v2));
    const double k3 = 2.0 * (s2 * w1 * w2 - c2 * v1.dot(v2));
    const double k4 = s2 * w2 * w2 - c2 * v2.squaredNorm();
    return 0.9 * smallest_positive_quartic_root(c0, k1, k2, k3, k4, 1e-12);
}

}  // namespace quoril::affine
