/*
 * Turns revolute, prismatic and spherical velocity limits into energy terms. Overloads for each
 * record type give one limit's energy, gradient, Hessian and largest step. The penalty term runs
 * them over its records, reading each body's 12 coordinates from the solver's vector. The
 * wrapper's begin_solve must run before a solve is evaluated, because it writes the time step,
 * start reference, BDF2 offset and working cap that the kernels read from the records. The factory
 * at the end splits the host's limits by kind and penalty mode and makes a term only for
 * combinations that occur.
 */
#include "affine/velocity_limit_terms.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <type_traits>
#include <utility>

#include "affine/affine_host.hpp"
#include "affine/joint_coordinates.hpp"
#include "affine/joint_terms.hpp"
#include "affine/pair_term_loops.hpp"
#include "affine/velocity_limit_compilation.hpp"
#include "affine/velocity_limit_penalty.hpp"
#include "affine/velocity_limit_spherical.hpp"
#include "geometry/cubic_root.hpp"

namespace quoril::affine {

namespace {

using detail::body_dofs;

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr double kInf = std::numeric_limits<double>::infinity();
// Upper test for computed roots: a quotient that overflowed to infinity is above it and so is
// rejected.
constexpr double kMaxFinite = std::numeric_limits<double>::max();

// Signed rate of a revolute limit: the angle change since the start of the
// step, taken the short way round, minus the BDF2 correction.
double revolute_rate(const RevoluteVelocityLimitRecord& r, double theta) {
    // The offset is taken off after wrapping, so only the angle change is confined to [-pi, pi].
    // With q_ref = -3.1 and theta = 3.1 the raw change 6.2 becomes about -0.083, a small backward
    // turn across the seam.
    return (std::remainder(theta - r.q_ref, kTwoPi) - r.bdf2_offset) / r.h_eff;
}

// A slide has no period, so the change since the start of the step is used without wrapping.
double prismatic_rate(const PrismaticVelocityLimitRecord& r, double slide) {
    return (slide - r.q_ref - r.bdf2_offset) / r.h_eff;
}

// First alpha > 1e-12 at which atan2(Y, X) reaches phi (on its ray, not the
// opposite one), X and Y quadratic in alpha.
double ray_crossing(double phi, const double X[3], const double Y[3]) {
    const double c = std::cos(phi);
    const double s = std::sin(phi);
    const double I = c * Y[2] - s * X[2];
    const double J = c * Y[1] - s * X[1];
    const double K = c * Y[0] - s * X[0];
    // The parallel condition also holds at phi + pi. A positive dot product with (c, s) keeps only
    // roots on the wanted half line.
    auto on_ray = [&](double a) {
        return c * (X[0] + a * (X[1] + a * X[2])) + s * (Y[0] + a * (Y[1] + a * Y[2])) > 0.0;
    };
    // With a vanishing leading coefficient the quadratic formula would divide by nearly zero, so
    // the linear equation is solved instead. Grounded limits come this way because their X[2] and
    // Y[2] are zero. For X = 1, Y = alpha and phi = pi/4, J = 0.707 and K = -0.707 give alpha = 1.
    if (std::abs(I) < 1e-14) {
        if (std::abs(J) > 0.0) {
            const double a = -K / J;
            if (a > 1e-12 && a <= kMaxFinite && on_ray(a)) return a;
        }
        return kInf;
    }
    const double D = J * J - 4.0 * I * K;
    // No real root means that the path never meets the line through the origin at angle phi.
    if (D < 0.0) return kInf;
    const double sd = std::sqrt(D);
    double r1 = (-J - sd) / (2.0 * I);
    if (!(r1 > 1e-12 && r1 <= kMaxFinite && on_ray(r1))) r1 = kInf;
    const double r2 = (sd - J) / (2.0 * I);
    if (r2 > 1e-12 && on_ray(r2)) return std::min(r1, r2);
    return r1;
}

}  // namespace

// ---- revolute kernels ------------------------------------------------------

double velocity_limit_energy(const RevoluteVelocityLimitRecord& r, const Vector12d& q_i, const Vector12d& q_j) {
    // The energy is h k Phi(rate). The factor h cancels the 1/h that differentiating the rate
    // brings in, which is why the gradient below carries only the stiffness.
    const double t = revolute_rate(r, revolute_velocity_angle(r, q_i, q_j));
    return r.h_eff * r.stiffness * two_sided_rate_penalty(r.mode, t, r.omega_max, r.barrier_width).value;
}

void velocity_limit_gradient(const RevoluteVelocityLimitRecord& r, const Vector12d& q_i, const Vector12d& q_j,
                             Vector24d& out) {
    Vector24d g;
    const double t = revolute_rate(r, revolute_velocity_angle(r, q_i, q_j, &g));
    // Chain rule: h k Phi' times d(rate)/d(angle) = 1/h leaves k Phi', which then scales the
    // angle's gradient g.
    const double gq = r.stiffness * two_sided_rate_penalty(r.mode, t, r.omega_max, r.barrier_width).d1;
    out = gq * g;
}

void velocity_limit_hessian(const RevoluteVelocityLimitRecord& r, const Vector12d& q_i, const Vector12d& q_j,
                            bool project, Matrix24d& H) {
    Vector24d g;
    Matrix24d T;
    const double t = revolute_rate(r, revolute_velocity_angle(r, q_i, q_j, &g, &T));
    const PenaltyValue p = two_sided_rate_penalty(r.mode, t, r.omega_max, r.barrier_width);
    const double gq = r.stiffness * p.d1;
    // The second derivative picks up 1/h twice against one factor h, so one division by h_eff
    // remains. hq weights the outer product g g^T and gq weights the angle's own curvature T.
    const double hq = r.stiffness * p.d2 / r.h_eff;
    if (!project) {
        H = hq * g * g.transpose() + gq * T;
        return;
    }
    // A nonzero pair_sign marks a limit between two moving bodies, whose angle depends on both
    // linear parts. The closed form further down holds only for the grounded case, so this branch
    // has to return first.
    if (r.pair_sign != 0.0) {
        revolute_angle_hessian_psd(H, q_i, q_j, r.ref_a, r.ref_b, hq, gq);
        return;
    }
    // Grounded: the angle's curvature in the (cos_row, sin_row) plane has the
    // eigenvalues +/- |g|^2, so its positive part is half of it plus half of
    // |g|^2 times the projector onto that plane.
    H = hq * g * g.transpose();
    const double g2 = g.head<12>().squaredNorm();
    // For gq = 2 and |g|^2 = 3, half of gq T has eigenvalues +3 and -3 in the plane, and the
    // projector term adds 3 to both, leaving 6 and 0. The absolute value of gq makes this work for
    // either sign of the penalty slope. Only the first body's block is touched, since the grounded
    // angle depends on q_i alone.
    H.topLeftCorner<12, 12>() += 0.5 * gq * T.topLeftCorner<12, 12>() +
                                 0.5 * std::abs(gq) * g2 *
                                     (r.cos_row * r.cos_row.transpose() + r.sin_row * r.sin_row.transpose());
}

// Writes the angle along q + alpha dq as atan2(Y, X) with polynomial X and Y, then finds where it
// first reaches either end of the allowed band.
double velocity_limit_step_bound(const RevoluteVelocityLimitRecord& r, const Vector12d& q_i, const Vector12d& q_j,
                                 const Vector12d& dq_i, const Vector12d& dq_j) {
    double X[3] = {0.0, 0.0, 0.0};
    double Y[3] = {0.0, 0.0, 0.0};
    if (r.pair_sign == 0.0) {
        // Against the ground both coordinates are fixed rows applied to q_i, hence linear in
        // alpha; the quadratic coefficients stay zero.
        X[0] = r.cos_row.dot(q_i);
        X[1] = r.cos_row.dot(dq_i);
        Y[0] = r.sin_row.dot(q_i);
        Y[1] = r.sin_row.dot(dq_i);
    } else {
        const Eigen::Vector3d ia = linear_part(q_i) * r.ref_a;
        const Eigen::Vector3d dia = linear_part(dq_i) * r.ref_a;
        const Eigen::Vector3d ja = linear_part(q_j) * r.ref_a;
        const Eigen::Vector3d jb = linear_part(q_j) * r.ref_b;
        const Eigen::Vector3d dja = linear_part(dq_j) * r.ref_a;
        const Eigen::Vector3d djb = linear_part(dq_j) * r.ref_b;
        X[0] = ia.dot(ja);
        // Both factors of each dot product move with alpha, so the linear coefficient holds the
        // two cross terms and the quadratic one the product of the two increments.
        X[1] = ja.dot(dia) + ia.dot(dja);
        X[2] = dia.dot(dja);
        Y[0] = ia.dot(jb);
        Y[1] = jb.dot(dia) + ia.dot(djb);
        Y[2] = djb.dot(dia);
    }
    // The rate is at its cap where the angle equals q_ref + offset plus or minus h omega_max. With
    // q_ref = 1, offset 0.1, h = 0.01 and omega_max = 20 the two walls are at 0.9 and 1.3.
    const double centre = r.q_ref + r.bdf2_offset;
    const double reach = r.h_eff * r.omega_max;
    const double lo = ray_crossing(centre - reach, X, Y);
    const double hi = ray_crossing(centre + reach, X, Y);
    // The factor 0.9 stops the step short of the wall itself. If neither wall is met, the infinity
    // passes through and sets no bound.
    return 0.9 * std::min(lo, hi);
}

// ---- prismatic kernels -----------------------------------------------------

double velocity_limit_energy(const PrismaticVelocityLimitRecord& r, const Vector12d& q_i, const Vector12d& q_j) {
    const double t = prismatic_rate(r, prismatic_velocity_slide(r, q_i, q_j));
    return r.h_eff * r.stiffness * two_sided_rate_penalty(r.mode, t, r.omega_max, r.barrier_width).value;
}

void velocity_limit_gradient(const PrismaticVelocityLimitRecord& r, const Vector12d& q_i, const Vector12d& q_j,
                             Vector24d& out) {
    Vector24d g;
    const double t = prismatic_rate(r, prismatic_velocity_slide(r, q_i, q_j, &g));
    const double gq = r.stiffness * two_sided_rate_penalty(r.mode, t, r.omega_max, r.barrier_width).d1;
    out = gq * g;
    // The ground has no degrees of freedom, so the second half of the gradient must not push on
    // whatever body the second slot names.
    if (r.frame.grounded) out.tail<12>().setZero();
}

void velocity_limit_hessian(const PrismaticVelocityLimitRecord& r, const Vector12d& q_i, const Vector12d& q_j,
                            bool project, Matrix24d& H) {
    Vector24d g;
    const double t = prismatic_rate(r, prismatic_velocity_slide(r, q_i, q_j, &g));
    // Cleared before the outer product is formed, so the second body's block and both coupling
    // blocks come out zero in a single step.
    if (r.frame.grounded) g.tail<12>().setZero();
    const PenaltyValue p = two_sided_rate_penalty(r.mode, t, r.omega_max, r.barrier_width);
    const double gq = r.stiffness * p.d1;
    const double hq = r.stiffness * p.d2 / r.h_eff;
    H = hq * g * g.transpose();
    // H already holds the rank-one penalty part here. The curvature of the slide, weighted by gq,
    // is left to joint_anchor_pair_direction, and the exact bilinear loop below must not run as
    // well.
    if (project) {
        joint_anchor_pair_direction(r.frame, r.frame.axis, H, gq);
        return;
    }
    // With a fixed axis the slide is linear in q_i and has no second derivative, so the outer
    // product is already the whole Hessian.
    if (gq == 0.0 || r.frame.grounded) return;
    // The slide n . d is bilinear: its Hessian couples group g and h by
    // (u_g v_h + v_g u_h) I3.
    const auto [u, v] = joint_anchor_stencil(r.frame, r.frame.axis);
    // The 24 coordinates form eight groups of three, four for each body. Group 5, for example,
    // covers rows 15 to 17, in the second body. Each pair of groups couples only equal components,
    // so only the diagonals of the 3x3 blocks are written.
    for (int a = 0; a < 8; ++a)
        for (int b = 0; b < 8; ++b) {
            const double w = gq * (u[a] * v[b] + v[a] * u[b]);
            if (w == 0.0) continue;
            for (int k = 0; k < 3; ++k) H(3 * a + k, 3 * b + k) += w;
        }
}

double velocity_limit_step_bound(const PrismaticVelocityLimitRecord& r, const Vector12d& q_i, const Vector12d& q_j,
                                 const Vector12d& dq_i, const Vector12d& dq_j) {
    const auto [u, v] = joint_anchor_stencil(r.frame, r.frame.axis);
    Eigen::Vector3d n = Eigen::Vector3d::Zero(), d = Eigen::Vector3d::Zero();
    Eigen::Vector3d dn = Eigen::Vector3d::Zero(), dd = Eigen::Vector3d::Zero();
    // Builds the separation d and the axis n at the current point, and their increments dd and dn
    // along the step. Groups 0 to 3 read the first body and 4 to 7 the second; group 5 reads q_j
    // from offset 3.
    for (int grp = 0; grp < 8; ++grp) {
        const Vector12d& q = grp < 4 ? q_i : q_j;
        const Vector12d& dq = grp < 4 ? dq_i : dq_j;
        const int o = 3 * (grp % 4);
        d += u[grp] * q.segment<3>(o);
        dd += u[grp] * dq.segment<3>(o);
        n += v[grp] * q.segment<3>(o);
        dn += v[grp] * dq.segment<3>(o);
    }
    // For a grounded limit the axis and the anchor are constants. The sums gathered for n and dn
    // are replaced, and d becomes the separation from the fixed anchor.
    if (r.frame.grounded) {
        d -= r.frame.anchor;
        n = r.frame.axis;
        dn.setZero();
    }
    // Expands (n + t dn) . (d + t dd) into s0 + s1 t + s2 t^2, the exact slide along the step.
    const double s0 = n.dot(d);
    const double s1 = n.dot(dd) + dn.dot(d);
    const double s2 = dn.dot(dd);
    const double centre = r.q_ref + r.bdf2_offset;
    const double reach = r.h_eff * r.omega_max;
    // The slide is quadratic in t, so the cubic solver gets a zero cubic coefficient, and 1e-12 as
    // the lower end of the search. With s0 = q_ref = 1, no offset, reach 0.02, s1 = 0.1 and s2 =
    // 0, the upper wall is met at t = 0.2 and the returned bound is 0.18.
    const double lo = smallest_positive_cubic_root(s0 - (centre - reach), s1, s2, 0.0, 1e-12);
    const double hi = smallest_positive_cubic_root(s0 - (centre + reach), s1, s2, 0.0, 1e-12);
    return 0.9 * std::min(lo, hi);
}

// ---- spherical kernels -----------------------------------------------------

double velocity_limit_energy(const SphericalVelocityLimitRecord& r, const Vector12d& q_i, const Vector12d& q_j) {
    Eigen::Vector4d q;
    spherical_relative_rotation(q_i, q_j, r, q);
    return spherical_velocity_energy(q, r);
}

// The penalty is differentiated in the four numbers of the rotation pair and pulled back to the 24
// body coordinates through J^T. An inactive limit skips the product and writes zeros, so out is
// set on both paths.
void velocity_limit_gradient(const SphericalVelocityLimitRecord& r, const Vector12d& q_i, const Vector12d& q_j,
                             Vector24d& out) {
    Eigen::Vector4d q, g4;
    Matrix4x24d J;
    spherical_relative_rotation(q_i, q_j, r, q, &J);
    if (spherical_velocity_penalty_eval(q, r, g4))
        out.noalias() = J.transpose() * g4;
    else
        out.setZero();
}

void velocity_limit_hessian(const SphericalVelocityLimitRecord& r, const Vector12d& q_i, const Vector12d& q_j,
                            bool project, Matrix24d& H) {
    spherical_velocity_hessian(r, q_i, q_j, project, H);
}

double velocity_limit_step_bound(const SphericalVelocityLimitRecord& r, const Vector12d& q_i, const Vector12d& q_j,
                                 const Vector12d& dq_i, const Vector12d& dq_j) {
    return spherical_velocity_step_bound(r, q_i, q_j, dq_i, dq_j);
}

// ---- the penalty term ------------------------------------------------------

template <class Record, VelocityPenaltyMode Mode>
AffineVelocityPenaltyTerm<Record, Mode>::AffineVelocityPenaltyTerm(std::int32_t block_offset, std::string name,
                                                                   std::int32_t body_count,
                                                                   const BodySlotPairs& slots,
                                                                   const std::vector<Record>& records,
                                                                   bool project_psd)
    : block_offset_(block_offset),
      name_(std::move(name)),
      body_count_(body_count),
      slots_(slots),
      records_(records),
      project_psd_(project_psd) {}

template <class Record, VelocityPenaltyMode Mode>
double AffineVelocityPenaltyTerm<Record, Mode>::energy(const Eigen::VectorXd& x) {
    return detail::record_sum(static_cast<std::int32_t>(slots_.cols()), energy_grain_, partial_, [&](std::int32_t k) {
        return velocity_limit_energy(records_[std::size_t(k)], body_dofs(x, block_offset_, slots_(0, k)),
                                     body_dofs(x, block_offset_, slots_(1, k)));
    });
}

template <class Record, VelocityPenaltyMode Mode>
void AffineVelocityPenaltyTerm<Record, Mode>::gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) {
    detail::pair_gradient(slots_, energy_grain_, block_offset_, scratch_, g, [&](std::int32_t k, Vector24d& out) {
        velocity_limit_gradient(records_[std::size_t(k)], body_dofs(x, block_offset_, slots_(0, k)),
                                body_dofs(x, block_offset_, slots_(1, k)), out);
    });
}

template <class Record, VelocityPenaltyMode Mode>
void AffineVelocityPenaltyTerm<Record, Mode>::hessian(const Eigen::VectorXd& x, Assembler& assembler) {
    detail::pair_hessian(assembler, name_, slots_, hessian_grain_, block_offset_, [&](std::int32_t k, Matrix24d& H) {
        velocity_limit_hessian(records_[std::size_t(k)], body_dofs(x, block_offset_, slots_(0, k)),
                               body_dofs(x, block_offset_, slots_(1, k)), project_psd_, H);
    });
}

// Only barrier terms shorten the step; the cubic and quadratic modes hand alpha back unchanged.
template <class Record, VelocityPenaltyMode Mode>
double AffineVelocityPenaltyTerm<Record, Mode>::max_step(const Eigen::VectorXd& x, const Eigen::VectorXd& dx,
                                                         double alpha) {
    if constexpr (Mode != VelocityPenaltyMode::Barrier) {
        (void)x;
        (void)dx;
        return alpha;
    } else {
        const std::int32_t n = static_cast<std::int32_t>(slots_.cols());
        // Reset on every call, with one entry for each record. An iteration of the loop writes
        // only its own entry, and the minimum is taken afterwards, so the result does not depend
        // on the order in which records are visited.
        bounds_.assign(static_cast<std::size_t>(n), kInf);
        detail::record_loop(n, energy_grain_, [&](std::int32_t k) {
            const std::int32_t si = slots_(0, k), sj = slots_(1, k);
            bounds_[std::size_t(k)] =
                velocity_limit_step_bound(records_[std::size_t(k)], body_dofs(x, block_offset_, si),
                                          body_dofs(x, block_offset_, sj), body_dofs(dx, block_offset_, si),
                                          body_dofs(dx, block_offset_, sj));
        });
        // Starting from alpha means that the result never exceeds the requested step, and that a
        // term without records returns alpha itself.
        double m = alpha;
        for (double b : bounds_) m = std::min(m, b);
        return m;
    }
}

// ---- the wrapper -----------------------------------------------------------

namespace {

// This overload and the prismatic one let begin_solve handle both scalar kinds with the same code.
double start_coordinate(const RevoluteVelocityLimitRecord& r, const AffineStates& s, std::int32_t si,
                        std::int32_t sj) {
    return revolute_velocity_angle(r, s.col(si), s.col(sj));
}
double start_coordinate(const PrismaticVelocityLimitRecord& r, const AffineStates& s, std::int32_t si,
                        std::int32_t sj) {
    return prismatic_velocity_slide(r, s.col(si), s.col(sj));
}
// Change of the coordinate over the previous step (the angle the short way).
double coordinate_change(const RevoluteVelocityLimitRecord&, double now, double before) {
    // Wrapped like the rate itself: going from 3.1 to -3.1 counts as about +0.083, not -6.2, which
    // would otherwise enter the BDF2 offset as a huge false speed.
    return std::remainder(now - before, kTwoPi);
}
double coordinate_change(const PrismaticVelocityLimitRecord&, double now, double before) { return now - before; }

// Relative linear part A_j^T A_i (A_i when grounded) of a host state.
Eigen::Matrix3d relative_linear_part(const SphericalVelocityLimitRecord& r, const AffineStates& s, std::int32_t si,
                                     std::int32_t sj) {
    const Eigen::Matrix3d Ai = linear_part(s.col(si));
    if (r.grounded) return Ai;
    return linear_part(s.col(sj)).transpose() * Ai;
}

// A history faster than twice the cap (a velocity command, a soft-capped
// past) puts the solve's first iterate beyond the barrier's backward wall,
// where the energy is infinite and no step is accepted. For that solve only,
// the wall on the start's side is moved out until the start sits halfway into
// its band; the other wall, the one the step moves towards, stays at the cap.
// The two-sided band [lo, hi] of the rate is then centred again, as a shift
// of the history offset and a half-width.
void widen_for_start(double moved, double& offset, double& omega, double delta, double h) {
    // Rate that the barrier would see at the start. For omega = 1, delta = 0.2, h = 0.1, offset =
    // 0.3 and moved = 0 it is -3, so lo becomes -3.1 while hi stays 1.
    const double rate0 = (moved - offset) / h;
    // An infinite or NaN rate would spoil the offset and the cap, so both are left as they are.
    if (!std::isfinite(rate0)) return;
    double lo = -omega, hi = omega;
    if (rate0 < -omega + 0.5 * delta)
        lo = rate0 - 0.5 * delta;
    else if (rate0 > omega - 0.5 * delta)
        hi = rate0 + 0.5 * delta;
    else
        return;
    // In the same example the offset becomes 0.195 and omega 2.05. The forward wall stays at 0.195
    // + 0.1 * 2.05 = 0.4, as it was at 0.3 + 0.1 * 1, and the start is now 0.1 of rate, half the
    // band, inside the other wall.
    offset += h * 0.5 * (lo + hi);
    omega = 0.5 * (hi - lo);
}

void keep_start_inside_cap(RevoluteVelocityLimitRecord& r, const Vector12d& q_i, const Vector12d& q_j) {
    // Wrapped as in revolute_rate, so the widening judges the same rate that the energy will use.
    const double moved = std::remainder(revolute_velocity_angle(r, q_i, q_j) - r.q_ref, kTwoPi);
    widen_for_start(moved, r.bdf2_offset, r.omega_max, r.barrier_width, r.h_eff);
}

void keep_start_inside_cap(PrismaticVelocityLimitRecord& r, const Vector12d& q_i, const Vector12d& q_j) {
    const double moved = prismatic_velocity_slide(r, q_i, q_j) - r.q_ref;
    widen_for_start(moved, r.bdf2_offset, r.omega_max, r.barrier_width, r.h_eff);
}

// The spherical band is a ball of radius h omega_max about the offset; it
// grows about the point opposite the start, which stays on the cap.
void keep_start_inside_cap(SphericalVelocityLimitRecord& r, const Vector12d& q_i, const Vector12d& q_j) {
    Eigen::Vector4d q;
    spherical_relative_rotation(q_i, q_j, r, q);
    const Eigen::Vector3d v = q.head<3>();
    const Eigen::Vector3d moved = quat_log_factor(v.squaredNorm(), q[3]).g * v;
    const Eigen::Vector3d d = moved - r.bdf2_offset;
    const double rate0 = d.norm() / r.h_eff;
    // A start at least half a band inside the ball needs no change. This return also catches d = 0
    // before the divisions by its norm below, as long as half the band is no wider than the cap.
    if (!std::isfinite(rate0) || rate0 <= r.omega_max - 0.5 * r.barrier_width) return;
    // Half the distance from the fixed far point to half a band beyond the start. For omega_max =
    // 1, width 0.2 and a start rate of 3 this is 2.05; the centre moves by 1.05 h towards the
    // start, which then has rate 1.95.
    const double widened = 0.5 * (rate0 + r.omega_max + 0.5 * r.barrier_width);
    // The shift uses the old omega_max, so the offset must be updated before the cap is
    // overwritten.
    r.bdf2_offset += (r.h_eff * (widened - r.omega_max) / d.norm()) * d;
    r.omega_max = widened;
}

}  // namespace

template <class Record, VelocityPenaltyMode Mode>
AffineVelocityLimitTerm<Record, Mode>::AffineVelocityLimitTerm(std::int32_t block_offset, const AffineHost* host,
                                                               BodySlotPairs slots, std::vector<Record> records,
                                                               std::string name, bool project_psd)
    : block_offset_(block_offset), host_(host), slots_(std::move(slots)), records_(std::move(records)) {
    // Built from the members because the slots and records arguments have already been moved from.
    // The host is kept as a plain pointer and read again at each solve, so it must outlive this
    // term.
    penalty_ = std::make_unique<Penalty>(block_offset_, std::move(name), host_->body_count, slots_, records_,
                                         project_psd);
}

template <class Record, VelocityPenaltyMode Mode>
void AffineVelocityLimitTerm<Record, Mode>::begin_solve(const Eigen::VectorXd& x) {
    const AffineHost& H = *host_;
    // The correction needs the state before the last accepted one. Other schemes, and a BDF2 run
    // that has no history yet, use a zero offset.
    const bool history = H.time_stepping == TimeStepping::BDF2 && H.has_history;
    for (std::size_t k = 0; k < records_.size(); ++k) {
        Record& r = records_[k];
        const std::int32_t si = slots_(0, Eigen::Index(k)), sj = slots_(1, Eigen::Index(k));
        r.h_eff = H.effective_timestep;
        if constexpr (Mode == VelocityPenaltyMode::Barrier) {
            // The widening below overwrites omega_max, so the configured value is saved in cap on
            // the first solve and restored at the start of each later one. Without this a cap
            // widened for one fast start would carry over into the following solves.
            if (!(r.cap > 0.0)) r.cap = r.omega_max;
            r.omega_max = r.cap;
        }
        if constexpr (std::is_same_v<Record, SphericalVelocityLimitRecord>) {
            // Each step measures the rotation from its own start, so nothing
            // needs unwrapping from one step to the next.
            r.rot_ref = relative_linear_part(r, H.state, si, sj);
            r.bdf2_offset.setZero();
            if (history)
                r.bdf2_offset =
                    rotation_vector_of(relative_linear_part(r, H.previous_state, si, sj).transpose() * r.rot_ref) /
                    3.0;
        } else {
            const double now = start_coordinate(r, H.state, si, sj);
            r.q_ref = now;
            // BDF2 gives the rate as (change - previous change / 3) / (2h / 3). For steady motion
            // of 0.03 in steps of 0.03 that is (0.03 - 0.01) / 0.02 = 1, the true speed, so the
            // division by 3 matches an effective timestep of 2h / 3.
            r.bdf2_offset =
                history ? coordinate_change(r, now, start_coordinate(r, H.previous_state, si, sj)) / 3.0 : 0.0;
        }
        // Comes last because the widening reads the time step, reference, offset and restored cap
        // written above.
        if constexpr (Mode == VelocityPenaltyMode::Barrier) {
            // The solve starts from x; without the affine block there, from the accepted state.
            if (x.size() >= block_offset_ + 12 * std::int64_t(H.body_count))
                keep_start_inside_cap(r, body_dofs(x, block_offset_, si), body_dofs(x, block_offset_, sj));
            else
                keep_start_inside_cap(r, H.state.col(si), H.state.col(sj));
        }
    }
    // Called once all the records carry this solve's values.
    penalty_->begin_solve(x);
}

template <class Record, VelocityPenaltyMode Mode>
void make_affine_velocity_limit_term(std::vector<std::unique_ptr<EnergyTerm>>& out, const std::string& name,
                                     const AffineHost& host, const BodySlotPairs& slots,
                                     const std::vector<Record>& records, bool project, std::int32_t block_offset) {
    // Indices of the records with this mode. Slots and records are both copied through this list,
    // so column c of the slots still belongs to record c.
    std::vector<Eigen::Index> picked;
    for (std::size_t k = 0; k < records.size(); ++k)
        if (records[k].mode == Mode) picked.push_back(Eigen::Index(k));
    // A mode that no record uses adds no term.
    if (picked.empty()) return;
    BodySlotPairs s(2, Eigen::Index(picked.size()));
    std::vector<Record> r;
    r.reserve(picked.size());
    for (std::size_t c = 0; c < picked.size(); ++c) {
        s.col(Eigen::Index(c)) = slots.col(picked[c]);
        r.push_back(records[std::size_t(picked[c])]);
    }
    out.push_back(std::make_unique<AffineVelocityLimitTerm<Record, Mode>>(block_offset, &host, std::move(s),
                                                                          std::move(r), name, project));
}

namespace {

template <class Record>
void make_kind_terms(std::vector<std::unique_ptr<EnergyTerm>>& out, const std::string& kind, const AffineHost& host,
                     const BodySlotPairs& slots, const std::vector<Record>& records, bool project,
                     std::int32_t block_offset) {
    // Gives names such as affine_revolute_velocity_limit_barrier. The three calls filter the same
    // list by mode, so a record ends up in at most one of the terms.
    const std::string stem = "affine_" + kind + "_velocity_limit_";
    make_affine_velocity_limit_term<Record, VelocityPenaltyMode::Barrier>(out, stem + "barrier", host, slots, records,
                                                                          project, block_offset);
    make_affine_velocity_limit_term<Record, VelocityPenaltyMode::Cubic>(out, stem + "cubic", host, slots, records,
                                                                        project, block_offset);
    make_affine_velocity_limit_term<Record, VelocityPenaltyMode::Quadratic>(out, stem + "quadratic", host, slots,
                                                                            records, project, block_offset);
}

}  // namespace

// Terms come out by kind, then by mode, in the order barrier, cubic, quadratic: at most nine, and
// none when the host has no limits.
std::vector<std::unique_ptr<EnergyTerm>> make_affine_velocity_limit_terms(const AffineHost& host,
                                                                          std::int32_t block_offset, bool project) {
    std::vector<std::unique_ptr<EnergyTerm>> out;
    make_kind_terms(out, "revolute", host, host.revolute_velocity_limit_slots, host.revolute_velocity_limits, project,
                    block_offset);
    make_kind_terms(out, "prismatic", host, host.prismatic_velocity_limit_slots, host.prismatic_velocity_limits,
                    project, block_offset);
    make_kind_terms(out, "spherical", host, host.spherical_velocity_limit_slots, host.spherical_velocity_limits,
                    project, block_offset);
    return out;
}

// The template bodies are defined in this source file, so other translation units can link only to
// combinations instantiated here. A new record type or penalty mode needs its own lines below.
#define QUORIL_VELOCITY_LIMIT_INSTANCES(Record, Mode)                                                               \
    template class AffineVelocityPenaltyTerm<Record, Mode>;                                                         \
    template class AffineVelocityLimitTerm<Record, Mode>;                                                           \
    template void make_affine_velocity_limit_term<Record, Mode>(std::vector<std::unique_ptr<EnergyTerm>>&,          \
                                                                const std::string&, const AffineHost&,              \
                                                                const BodySlotPairs&, const std::vector<Record>&,   \
                                                                bool, std::int32_t);

QUORIL_VELOCITY_LIMIT_INSTANCES(RevoluteVelocityLimitRecord, VelocityPenaltyMode::Barrier)
QUORIL_VELOCITY_LIMIT_INSTANCES(RevoluteVelocityLimitRecord, VelocityPenaltyMode::Cubic)
QUORIL_VELOCITY_LIMIT_INSTANCES(RevoluteVelocityLimitRecord, VelocityPenaltyMode::Quadratic)
QUORIL_VELOCITY_LIMIT_INSTANCES(PrismaticVelocityLimitRecord, VelocityPenaltyMode::Barrier)
QUORIL_VELOCITY_LIMIT_INSTANCES(PrismaticVelocityLimitRecord, VelocityPenaltyMode::Cubic)
QUORIL_VELOCITY_LIMIT_INSTANCES(PrismaticVelocityLimitRecord, VelocityPenaltyMode::Quadratic)
QUORIL_VELOCITY_LIMIT_INSTANCES(SphericalVelocityLimitRecord, VelocityPenaltyMode::Barrier)
QUORIL_VELOCITY_LIMIT_INSTANCES(SphericalVelocityLimitRecord, VelocityPenaltyMode::Cubic)
QUORIL_VELOCITY_LIMIT_INSTANCES(SphericalVelocityLimitRecord, VelocityPenaltyMode::Quadratic)

#undef QUORIL_VELOCITY_LIMIT_INSTANCES

}  // namespace quoril::affine
