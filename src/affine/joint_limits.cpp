/*
 * Turns joint limits into energy terms. Compilation checks each limit, resolves its bodies to
 * slots and stores one record per limit in the host. For a state x, a term gathers both bodies'
 * DOFs, reduces them to one scalar z (hinge angle or slide), feeds z to the barrier and applies
 * the chain rule for the gradient and Hessian. max_step finds the first step fraction that reaches
 * a bound and shortens the step. Compilation must come before the terms are made, since they read
 * the host's lists.
 */
#include "affine/joint_limits.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "affine/affine_components.hpp"
#include "affine/affine_host.hpp"
#include "affine/joint_compilation.hpp"
#include "affine/joint_coordinates.hpp"
#include "affine/joint_terms.hpp"
#include "affine/pair_term_loops.hpp"
#include "core/registry.hpp"
#include "core/world.hpp"
#include "geometry/cubic_root.hpp"

namespace quoril::affine {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPi = 3.141592653589793;
// Roots at or below this count as the starting point itself, so a coordinate that begins on a
// bound reports no crossing at t = 0.
constexpr double kMinStep = 1e-12;

// g / 4 picks the body's row and g % 4 the 3-vector in it: g = 5 reads row 1, columns 3 to 5, the
// first column of A_j.
inline Eigen::Vector3d group(const PairStates& q, int g) {
    return Eigen::Vector3d(q(g / 4, 3 * (g % 4)), q(g / 4, 3 * (g % 4) + 1), q(g / 4, 3 * (g % 4) + 2));
}

inline Eigen::Matrix3d linear_of(const PairStates& q, int row) {
    Eigen::Matrix3d A;
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r) A(r, c) = q(row, 3 + r + 3 * c);
    return A;
}

// One barrier side at distance d: adds its energy and derivatives (in d).
// Returns false when the side is crossed.
inline bool barrier_side(double d, double dhat, double& b, double& db, double& d2b) {
    // Cleared first so that both early returns leave zeros: neither an inactive nor a crossed side
    // adds a derivative.
    b = db = d2b = 0.0;
    if (d >= dhat) return true;
    if (d <= 0.0) return false;
    clamped_log_barrier(d, dhat, b, db, d2b);
    return true;
}

// A root t of the angle reaching beta is valid when it lies in
// (1e-12, DBL_MAX] and the angle there is beta, not beta + pi.
struct AngleCrossing {
    double c0, c1, c2, y0, y1, y2;

    // With c = R cos(theta) and y = R sin(theta), y cos(beta) - c sin(beta) is R sin(theta -
    // beta), so its roots are the steps where theta is beta or beta + pi. For beta = pi/2, c = 1 -
    // t and y = 1 this gives a0 = -1, a1 = 1 and t = 1. Returns +inf when no root is valid.
    double first(double beta) const {
        const double cb = std::cos(beta);
        const double sb = std::sin(beta);
        const auto valid = [&](double t) {
            // Negated comparisons, so that a NaN root is rejected too.
            if (!(t > kMinStep) || !(t <= std::numeric_limits<double>::max())) return false;
            const double c = c0 + t * (c1 + t * c2);
            const double y = y0 + t * (y1 + t * y2);
            return c * cb + y * sb > 0.0;
        };
        const double a2 = y2 * cb - c2 * sb;
        const double a1 = y1 * cb - c1 * sb;
        const double a0 = y0 * cb - c0 * sb;
        // With almost no quadratic part, dividing by 2 a2 would be ill-conditioned, so the
        // equation is solved as linear. Grounded hinges come here because their c2 and y2 are
        // zero.
        if (std::abs(a2) < 1e-14) {
            if (std::abs(a1) > 0.0) {
                const double t = -a0 / a1;
                if (valid(t)) return t;
            }
            return kInf;
        }
        const double disc = a1 * a1 - 4.0 * a2 * a0;
        if (disc < 0.0) return kInf;
        const double sq = std::sqrt(disc);
        // The order of the roots depends on the sign of a2: for a2 = -1, a1 = 3, a0 = -2, r1 is 2
        // and r2 is 1. So r1 cannot be returned as the first crossing before it is compared with
        // r2.
        double r1 = (-a1 - sq) / (2.0 * a2);
        if (!valid(r1)) r1 = kInf;
        const double r2 = (sq - a1) / (2.0 * a2);
        // r1 is valid or +inf here. Past this line r2 is the earlier root, but it may still belong
        // to beta + pi.
        if (r2 <= kMinStep || r1 <= r2) return r1;
        if (valid(r2)) return r2;
        return r1;
    }
};

// Minimum of f(k) over [0, n), starting from init; chunks of grain.
template <class F>
double record_min(std::int32_t n, std::int32_t grain, double init, std::vector<double>& partial, F&& f) {
    if (n <= 0) return init;
    const std::int32_t g = std::max<std::int32_t>(grain, 1);
    // Rounds up, so the last chunk may be short: n = 5000 with grain 2048 gives 3 chunks, the last
    // covering 4096 to 4999. Each chunk writes only its own slot of partial and starts from init,
    // so the result cannot exceed init.
    const std::int32_t chunks = (n + g - 1) / g;
    partial.assign(static_cast<std::size_t>(chunks), init);
    detail::record_loop(chunks, 1, [&](std::int32_t c) {
        const std::int32_t end = std::min(n, (c + 1) * g);
        double m = init;
        for (std::int32_t k = c * g; k < end; ++k) m = std::min(m, f(k));
        partial[static_cast<std::size_t>(c)] = m;
    });
    double m = init;
    for (double v : partial) m = std::min(m, v);
    return m;
}

}  // namespace

// ---- compilation -----------------------------------------------------------

void compile_affine_joint_limits(Registry& registry, AffineHost& host) {
    // Slot pairs are pushed together with their records, so entry k of each list belongs to record
    // k; the terms rely on that pairing.
    std::vector<std::array<std::int32_t, 2>> revolute, prismatic;
    const Storage<AffineJointLimit>* pool = registry.find_storage<AffineJointLimit>();
    if (pool != nullptr) {
        const std::string context = "affine joint limit references";
        // Newest limit first: the pool read from its last entry.
        for (auto it = pool->begin(); it != pool->end(); ++it) {
            const AffineJointLimit& L = pool->get(*it);
            const AffineJoint& J = component_or_throw<AffineJoint>(registry, L.joint);
            const std::int32_t slot_i = resolve_affine_body(host.bodies, J.body_i, context + "body_i");
            const std::int32_t slot_j =
                J.grounded ? slot_i : resolve_affine_body(host.bodies, J.body_j, context + "body_j");
            // The negated test also rejects NaN bounds.
            if (!(L.lo < L.hi)) throw std::runtime_error("affine joint limit: require lo < hi");
            // 0.49 keeps the activation zones of the two bounds apart.
            const double dhat = std::min(0.49 * (L.hi - L.lo), L.margin);
            // With lo = -0.5, hi = 0.5 and margin = 1, dhat is 0.49, so the zones end at -0.01 and
            // 0.01 and at most one side of the barrier is active at a time.
            if (dhat <= 0.0) throw std::runtime_error("affine joint limit: margin must be > 0");
            switch (J.kind) {
                case AffineJointKind::Prismatic: {
                    PrismaticLimitRecord r;
                    r.frame = prismatic_joint_frame(J, host, slot_i, slot_j);
                    r.lo = L.lo;
                    r.hi = L.hi;
                    r.dhat = dhat;
                    r.stiffness = L.stiffness;
                    host.prismatic_limits.push_back(r);
                    prismatic.push_back({slot_i, slot_j});
                    break;
                }
                case AffineJointKind::Revolute: {
                    // The angle is a single-chart principal value.
                    if (L.lo <= -kPi || L.hi >= kPi)
                        throw std::runtime_error(
                            "affine revolute joint limit: lo/hi must lie in (-pi, pi) (single-chart angle)");
                    const double len = J.u.norm();
                    // The axis is divided by len next, so a near-zero axis has to stop here.
                    if (len < 1e-12) throw std::runtime_error("affine revolute joint limit: degenerate joint axis");
                    const auto [ref_a, ref_b] = orthonormal_complement(J.u / len);
                    RevoluteLimitRecord r;
                    for (int c = 0; c < 3; ++c) {
                        r.cos_row.segment<3>(3 + 3 * c) = ref_a[c] * ref_a;
                        r.sin_row.segment<3>(3 + 3 * c) = ref_a[c] * ref_b;
                    }
                    r.ref_a = ref_a;
                    r.ref_b = ref_b;
                    // Zero marks a grounded hinge; the angle, crossing and Hessian code branch on
                    // it.
                    r.pair_sign = J.grounded ? 0.0 : -1.0;
                    r.lo = L.lo;
                    r.hi = L.hi;
                    r.dhat = dhat;
                    r.stiffness = L.stiffness;
                    host.revolute_limits.push_back(r);
                    revolute.push_back({slot_i, slot_j});
                    break;
                }
                default:
                    throw std::runtime_error(
                        "affine joint limit: spherical and fixed joints have no scalar coordinate; limits are not "
                        "supported");
            }
        }
    }
    host.revolute_limit_slots = body_slot_pairs(revolute);
    host.prismatic_limit_slots = body_slot_pairs(prismatic);
}

// ---- kernels ----------------------------------------------------------------

void clamped_log_barrier(double d, double dhat, double& b, double& db, double& d2b) {
    // All three results are zero at d = dhat, so the barrier meets the inactive zone with a
    // continuous second derivative; b grows without bound as d goes to 0. For d = 0.5 and dhat =
    // 1: b = 0.173, db = -1.193, d2b = 6.386.
    const double delta = d - dhat;
    const double L = std::log(d / dhat);
    b = -delta * delta * L;
    db = -2.0 * delta * L - delta * delta / d;
    d2b = -2.0 * L - 4.0 * delta / d + delta * delta / (d * d);
}

JointLimitBarrier joint_limit_barrier(double z, double lo, double hi, double dhat, double stiffness) {
    JointLimitBarrier out;
    double b_lo, db_lo, d2b_lo, b_hi, db_hi, d2b_hi;
    const bool ok_lo = barrier_side(z - lo, dhat, b_lo, db_lo, d2b_lo);
    const bool ok_hi = barrier_side(hi - z, dhat, b_hi, db_hi, d2b_hi);
    out.energy = (ok_lo && ok_hi) ? stiffness * (b_lo + b_hi) : kInf;
    // The distance hi - z shrinks as z grows, so the upper side's first derivative changes sign
    // and its second does not. With lo = 0, hi = 2, dhat = 0.5, stiffness 1 and z = 1.75, db_hi =
    // -0.597 gives w1 = 0.597: energy rises toward hi.
    out.w1 = stiffness * (db_lo - db_hi);
    out.w2 = stiffness * (d2b_lo + d2b_hi);
    return out;
}

double revolute_limit_angle(const RevoluteLimitRecord& record, const PairStates& states, Vector24d* gradient,
                            Matrix24d* hessian) {
    const Vector12d q_i = states.row(0).transpose();
    const Vector12d q_j = record.pair_sign != 0.0 ? Vector12d(states.row(1).transpose()) : q_i;
    return revolute_pair_angle(record.pair_sign, record.ref_a, record.ref_b, record.cos_row, record.sin_row, q_i, q_j,
                               gradient, hessian);
}

std::pair<Eigen::Vector3d, Eigen::Vector3d> prismatic_slide_vectors(const PairStates& states,
                                                                    const PrismaticRailFrame& frame,
                                                                    const Eigen::Vector3d& e) {
    const auto [S, P] = joint_anchor_stencil(frame, e);
    Eigen::Vector3d d = Eigen::Vector3d::Zero();
    Eigen::Vector3d g = Eigen::Vector3d::Zero();
    for (int k = 0; k < 8; ++k) {
        const Eigen::Vector3d Q = group(states, k);
        g += S[k] * Q;
        d += P[k] * Q;
    }
    // When grounded, the sum so far is x_i(anchor) alone, so the fixed anchor point is taken off
    // here, and d, left at zero by P = 0, becomes the constant rail direction.
    if (frame.grounded) {
        g -= frame.anchor;
        d = e;
    }
    return {d, g};
}

double revolute_limit_crossing(const RevoluteLimitRecord& record, const PairStates& states,
                               const PairStates& dstates) {
    AngleCrossing a{};
    // Both bodies move linearly in t, so each dot product of two carried vectors is quadratic: (ri
    // + t dri) . (rj + t drj) expands to c0 + c1 t + c2 t^2.
    if (record.pair_sign != 0.0) {
        const Eigen::Matrix3d Ai = linear_of(states, 0), Aj = linear_of(states, 1);
        const Eigen::Matrix3d dAi = linear_of(dstates, 0), dAj = linear_of(dstates, 1);
        const Eigen::Vector3d ri = Ai * record.ref_a, rj = Aj * record.ref_a, nj = Aj * record.ref_b;
        const Eigen::Vector3d dri = dAi * record.ref_a, drj = dAj * record.ref_a, dnj = dAj * record.ref_b;
        a.c0 = ri.dot(rj);
        a.c1 = ri.dot(drj) + dri.dot(rj);
        a.c2 = dri.dot(drj);
        a.y0 = ri.dot(nj);
        a.y1 = ri.dot(dnj) + dri.dot(nj);
        a.y2 = dri.dot(dnj);
    } else {
        const Vector12d q = states.row(0).transpose();
        const Vector12d dq = dstates.row(0).transpose();
        a.c0 = record.cos_row.dot(q);
        a.c1 = record.cos_row.dot(dq);
        a.y0 = record.sin_row.dot(q);
        a.y1 = record.sin_row.dot(dq);
        a.c2 = a.y2 = 0.0;
    }
    return std::min(a.first(record.lo), a.first(record.hi));
}

double prismatic_limit_crossing(const PrismaticLimitRecord& record, const PairStates& states,
                                const PairStates& dstates) {
    const PrismaticRailFrame& F = record.frame;
    const auto [d0, g0] = prismatic_slide_vectors(states, F, F.axis);
    // The step's own coefficient sums, without the constant parts.
    const auto [S, P] = joint_anchor_stencil(F, F.axis);
    Eigen::Vector3d dd = Eigen::Vector3d::Zero();
    Eigen::Vector3d dg = Eigen::Vector3d::Zero();
    for (int k = 0; k < 8; ++k) {
        const Eigen::Vector3d Q = group(dstates, k);
        dg += S[k] * Q;
        dd += P[k] * Q;
    }
    if (F.grounded) dd.setZero();
    // Coefficients of the slide (d0 + t dd) . (g0 + t dg) along the step.
    const double s0 = d0.dot(g0);
    const double s1 = d0.dot(dg) + dd.dot(g0);
    const double s2 = dd.dot(dg);
    // The bound moves into the constant coefficient and the cubic one is zero. A slide at 0.2 with
    // s1 = 2, s2 = 0 and hi = 1 solves -0.8 + 2t = 0, so t_hi = 0.4.
    const double t_lo = smallest_positive_cubic_root(s0 - record.lo, s1, s2, 0.0, kMinStep);
    const double t_hi = smallest_positive_cubic_root(s0 - record.hi, s1, s2, 0.0, kMinStep);
    return std::min(t_lo, t_hi);
}

// ---- the term family ------------------------------------------------------

template <class Record>
AffineJointLimitTerm<Record>::AffineJointLimitTerm(std::int32_t block_offset, std::string name,
                                                   std::int32_t body_count, const BodySlotPairs& slots,
                                                   const std::vector<Record>& records, bool project_psd)
    : block_offset_(block_offset),
      name_(std::move(name)),
      body_count_(body_count),
      slots_(&slots),
      records_(&records),
      project_psd_(project_psd ? 1 : 0) {}

// Also applied to a step dx, which shares the layout of x.
template <class Record>
PairStates AffineJointLimitTerm<Record>::pair_states(const Eigen::VectorXd& x, std::int32_t k) const {
    PairStates q;
    q.row(0) = detail::body_dofs(x, block_offset_, (*slots_)(0, k)).transpose();
    q.row(1) = detail::body_dofs(x, block_offset_, (*slots_)(1, k)).transpose();
    return q;
}

template <class Record>
double AffineJointLimitTerm<Record>::coordinate(const Record& r, const PairStates& q, Vector24d* gradient,
                                                Matrix24d* hessian) const {
    if constexpr (std::is_same_v<Record, RevoluteLimitRecord>) {
        return revolute_limit_angle(r, q, gradient, hessian);
    } else {
        (void)hessian;  // the slide's Hessian is the constant stencil product
        const PrismaticRailFrame& F = r.frame;
        const auto [d, g] = prismatic_slide_vectors(q, F, F.axis);
        // Product rule on d . g: group k moves g by S[k] and d by P[k].
        if (gradient) {
            const auto [S, P] = joint_anchor_stencil(F, F.axis);
            for (int k = 0; k < 8; ++k) gradient->segment<3>(3 * k) = P[k] * g + S[k] * d;
        }
        return d.dot(g);
    }
}

template <class Record>
double AffineJointLimitTerm<Record>::energy(const Eigen::VectorXd& x) {
    // partial_ is scratch shared with max_step, so the two must not run at once on the same term.
    return detail::record_sum(static_cast<std::int32_t>(slots_->cols()), energy_grain_, partial_,
                              [&](std::int32_t k) {
                                  const Record& r = (*records_)[static_cast<std::size_t>(k)];
                                  const double z = coordinate(r, pair_states(x, k), nullptr, nullptr);
                                  return joint_limit_barrier(z, r.lo, r.hi, r.dhat, r.stiffness).energy;
                              });
}

template <class Record>
void AffineJointLimitTerm<Record>::gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) {
    detail::pair_gradient(*slots_, energy_grain_, block_offset_, scratch_, g, [&](std::int32_t k, Vector24d& out) {
        const Record& r = (*records_)[static_cast<std::size_t>(k)];
        Vector24d dz = Vector24d::Zero();
        const double z = coordinate(r, pair_states(x, k), &dz, nullptr);
        // Outside the activation zones w1 is zero and the record contributes nothing. A grounded
        // record has zeros in body_j's half, so body_i is not counted twice although both slots
        // name it.
        out = joint_limit_barrier(z, r.lo, r.hi, r.dhat, r.stiffness).w1 * dz;
    });
}

// Hessian of E(z(q)): w2 dz dz^T plus w1 times the Hessian of z. The second part can be
// indefinite, and project_psd_ selects whether it is kept exactly or replaced by a semidefinite
// one.
template <class Record>
void AffineJointLimitTerm<Record>::limit_hessian(std::int32_t k, const Eigen::VectorXd& x, Matrix24d& H) const {
    const Record& r = (*records_)[static_cast<std::size_t>(k)];
    const PairStates q = pair_states(x, k);
    Vector24d dz = Vector24d::Zero();
    if constexpr (std::is_same_v<Record, RevoluteLimitRecord>) {
        Matrix24d Hz;
        const double z = revolute_limit_angle(r, q, &dz, &Hz);
        const JointLimitBarrier w = joint_limit_barrier(z, r.lo, r.hi, r.dhat, r.stiffness);
        H.noalias() = w.w2 * (dz * dz.transpose());
        if (!project_psd_) {
            H.noalias() += w.w1 * Hz;
        } else if (r.pair_sign != 0.0) {
            // This call overwrites H, so it takes w2 as well, and the outer product stored above
            // is not added twice.
            revolute_angle_hessian_psd(H, q.row(0).transpose(), q.row(1).transpose(), r.ref_a, r.ref_b, w.w2, w.w1);
        } else {
            // The positive part of w1 times the grounded angle's curvature.
            const Vector12d gz = dz.head<12>();
            // In the plane of the orthonormal cos_row and sin_row, the angle's Hessian has
            // eigenvalues +1/R^2 and -1/R^2, and |gz|^2 is 1/R^2. Adding half of |w1| / R^2 times
            // the plane's projector to half of w1 Hz keeps the positive eigenvalue and cancels the
            // negative one: for w1 = 2 and R = 1, the pair 2, -2 becomes 2, 0.
            H.topLeftCorner<12, 12>() +=
                (0.5 * w.w1) * Hz.topLeftCorner<12, 12>() +
                (0.5 * std::abs(w.w1) * gz.squaredNorm()) *
                    (r.cos_row * r.cos_row.transpose() + r.sin_row * r.sin_row.transpose());
        }
    } else {
        const PrismaticRailFrame& F = r.frame;
        const double z = coordinate(r, q, &dz, nullptr);
        const JointLimitBarrier w = joint_limit_barrier(z, r.lo, r.hi, r.dhat, r.stiffness);
        H.noalias() = w.w2 * (dz * dz.transpose());
        // A grounded slide is linear in q_i, so it has no curvature to add.
        if (!F.grounded && w.w1 != 0.0) {
            if (project_psd_) {
                joint_anchor_pair_direction(F, F.axis, H, w.w1);
            } else {
                const auto [S, P] = joint_anchor_stencil(F, F.axis);
                for (int m = 0; m < 8; ++m)
                    for (int n = 0; n < 8; ++n) {
                        // Second derivative of d . g between groups m and n. It is a multiple of
                        // I_3, so only the diagonal of each 3x3 block changes.
                        const double c = w.w1 * (P[m] * S[n] + S[m] * P[n]);
                        if (c == 0.0) continue;
                        for (int e = 0; e < 3; ++e) H(3 * m + e, 3 * n + e) += c;
                    }
            }
        }
    }
}

template <class Record>
void AffineJointLimitTerm<Record>::hessian(const Eigen::VectorXd& x, Assembler& assembler) {
    detail::pair_hessian(assembler, name_, *slots_, hessian_grain_, block_offset_,
                         [&](std::int32_t k, Matrix24d& H) { limit_hessian(k, x, H); });
}

template <class Record>
double AffineJointLimitTerm<Record>::max_step(const Eigen::VectorXd& x, const Eigen::VectorXd& dx, double alpha) {
    return record_min(static_cast<std::int32_t>(slots_->cols()), energy_grain_, alpha, partial_,
                      [&](std::int32_t k) {
                          const Record& r = (*records_)[static_cast<std::size_t>(k)];
                          const PairStates q = pair_states(x, k);
                          const PairStates dq = pair_states(dx, k);
                          double t;
                          if constexpr (std::is_same_v<Record, RevoluteLimitRecord>) {
                              t = revolute_limit_crossing(r, q, dq);
                          } else {
                              t = prismatic_limit_crossing(r, q, dq);
                          }
                          // Stops short of the bound, where the energy would be +inf: a crossing
                          // at t = 0.5 allows 0.45. A missing crossing stays +inf and leaves alpha
                          // as it is.
                          return 0.9 * t;
                      });
}

// The header declares these instantiations extern, so they have to be emitted here for other files
// to link.
template class AffineJointLimitTerm<RevoluteLimitRecord>;
template class AffineJointLimitTerm<PrismaticLimitRecord>;

// The terms store pointers to the host's slot matrices and record vectors, so the host must
// outlive them, and slots and records must stay in step.
std::vector<std::unique_ptr<EnergyTerm>> make_affine_joint_limit_terms(const AffineHost& host,
                                                                       std::int32_t block_offset, bool project) {
    std::vector<std::unique_ptr<EnergyTerm>> terms;
    if (!host.revolute_limits.empty()) {
        terms.push_back(std::make_unique<AffineRevoluteLimitTerm>(block_offset, "affine_revolute_limit",
                                                                  host.body_count, host.revolute_limit_slots,
                                                                  host.revolute_limits, project));
    }
    if (!host.prismatic_limits.empty()) {
        terms.push_back(std::make_unique<AffinePrismaticLimitTerm>(block_offset, "affine_prismatic_limit",
                                                                   host.body_count, host.prismatic_limit_slots,
                                                                   host.prismatic_limits, project));
    }
    return terms;
}

}  // namespace quoril::affine
