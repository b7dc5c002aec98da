/*
 * Penalty energies that hold two bodies together at a joint. Records made of anchors have
 * projected linear residuals, so their energy is quadratic and their Hessian constant. The
 * prismatic record instead penalizes two transverse gaps, which are products of DOFs for a body
 * pair, plus the difference of the linear parts. energy, gradient and hessian loop over the slot
 * pairs and call the matching per-joint function, whose derivatives are ordered q_i then q_j. The
 * rail functions supply the gaps and the semidefinite part of their curvature.
 */
#include "affine/joint_terms.hpp"

#include <cmath>

#include "affine/affine_host.hpp"
#include "affine/joint_coordinates.hpp"
#include "affine/pair_term_loops.hpp"

namespace quoril::affine {

namespace {

using detail::body_dofs;

// Adds s * I_3 to the 3x3 block of groups (g, h).
inline void add_group_diag(Matrix24d& H, int g, int h, double s) {
    for (int e = 0; e < 3; ++e) H(3 * g + e, 3 * h + e) += s;
}

// Groups 0 to 3 come from q_i and 4 to 7 from q_j: g = 6 reads q_j from entry 6, the second column
// of A_j.
inline Eigen::Vector3d group(const Vector12d& q_i, const Vector12d& q_j, int g) {
    return g < 4 ? Eigen::Vector3d(q_i.segment<3>(3 * g)) : Eigen::Vector3d(q_j.segment<3>(3 * (g - 4)));
}

template <class F>
void for_each_anchor(const JointAnchor& a, F&& f) {
    f(a);
}
// Overload resolution picks this for a record holding several anchors and the one above for a
// single anchor, so the same lambda serves both.
template <std::size_t N, class F>
void for_each_anchor(const std::array<JointAnchor, N>& anchors, F&& f) {
    for (const JointAnchor& a : anchors) f(a);
}

// Group weight w_g of an anchor (row 0 holds w_0..w_3, row 1 w_4..w_7).
inline double anchor_weight_of(const JointAnchor& a, int g) { return a.weights(g / 4, g % 4); }

// r = P d for one anchor.
Eigen::Vector3d anchor_residual(const JointAnchor& a, const Vector12d& q_i, const Vector12d& q_j) {
    Eigen::Vector3d d = -a.offset;
    for (int g = 0; g < 8; ++g) d += anchor_weight_of(a, g) * group(q_i, q_j, g);
    return a.projection * d;
}

}  // namespace

// ---- rail functions --------------------------------------------------------

Vector24d interleave_pair_states(const Vector12d& q_i, const Vector12d& q_j) {
    // q_i goes to the even entries and q_j to the odd ones, the layout joint_anchor_gap reads
    // back. Gradients do not use it: they keep q_i's twelve entries before q_j's.
    Vector24d s;
    for (int m = 0; m < 12; ++m) {
        s[2 * m] = q_i[m];
        s[2 * m + 1] = q_j[m];
    }
    return s;
}

// Returns n . d, where d is the anchor gap and n is the direction u as carried by body_j.
double joint_anchor_gap(const Vector24d& states, const PrismaticRailFrame& rail, const Eigen::Vector3d& u,
                        Vector24d* gradient) {
    const auto [a, q] = joint_anchor_stencil(rail, u);
    Eigen::Vector3d d = Eigen::Vector3d::Zero();
    Eigen::Vector3d n = Eigen::Vector3d::Zero();
    for (int g = 0; g < 8; ++g) {
        const int body = g < 4 ? 0 : 1;
        const int base = 3 * (g % 4);
        // Undoes the interleaving: g = 5 has body 1 and base 3, and reads states 7, 9 and 11.
        const Eigen::Vector3d G(states[2 * base + body], states[2 * (base + 1) + body], states[2 * (base + 2) + body]);
        d += a[g] * G;
        n += q[g] * G;
    }
    // Has to come before the gradient and the return value, which use the final d and n. For a
    // grounded rail the q weights are zero, so the loop leaves n at zero.
    if (rail.grounded) {
        d -= rail.anchor;
        n = u;
    }
    if (gradient) {
        for (int g = 0; g < 8; ++g) gradient->segment<3>(3 * g) = a[g] * n + q[g] * d;
    }
    return n.dot(d);
}

// Adds the positive part of x (a q^T + q a^T), taken over groups and repeated on each axis. That
// matrix has a nonnegative eigenvalue along a/|a| + sigma q/|q|; the other direction, with an
// eigenvalue of at most zero, is dropped. For orthogonal unit a and q with x = 1 the eigenvalues
// are 1 and -1; c is 0.25 and |v|^2 is 2, so 2c v v^T has eigenvalue 1. u must be nonzero, since q
// is divided by its norm.
void joint_anchor_pair_direction(const PrismaticRailFrame& rail, const Eigen::Vector3d& u, Matrix24d& H, double x) {
    if (rail.grounded || x == 0.0) return;
    const auto [a, q] = joint_anchor_stencil(rail, u);
    const double ma = a.norm();
    const double mq = q.norm();
    const double sigma = x > 0.0 ? 1.0 : -1.0;
    GroupWeights v;
    for (int g = 0; g < 8; ++g) v[g] = a[g] / ma + sigma * q[g] / mq;
    const double c = 0.25 * std::abs(x) * ma * mq;
    for (int g = 0; g < 8; ++g)
        for (int h = 0; h < 8; ++h) add_group_diag(H, g, h, 2.0 * c * v[g] * v[h]);
}

// ---- the term family ------------------------------------------------------

template <class Record>
AffineJointTerm<Record>::AffineJointTerm(std::int32_t block_offset, std::string name, std::int32_t body_count,
                                         const BodySlotPairs& slots, const std::vector<Record>& joints,
                                         bool project_psd)
    : block_offset_(block_offset),
      name_(std::move(name)),
      body_count_(body_count),
      slots_(slots),
      joints_(joints),
      project_psd_(project_psd) {}

template <class Record>
double AffineJointTerm<Record>::energy(const Eigen::VectorXd& x) {
    return detail::record_sum(static_cast<std::int32_t>(slots_.cols()), energy_grain_, partial_,
                              [&](std::int32_t k) { return joint_energy(k, x); });
}

template <class Record>
void AffineJointTerm<Record>::gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) {
    detail::pair_gradient(slots_, energy_grain_, block_offset_, scratch_, g,
                          [&](std::int32_t k, Vector24d& out) { joint_gradient(k, x, out); });
}

template <class Record>
void AffineJointTerm<Record>::hessian(const Eigen::VectorXd& x, Assembler& assembler) {
    detail::pair_hessian(assembler, name_, slots_, hessian_grain_, block_offset_,
                         [&](std::int32_t k, Matrix24d& H) { joint_hessian(k, x, H); });
}

template <class Record>
double AffineJointTerm<Record>::joint_energy(std::int32_t k, const Eigen::VectorXd& x) const {
    const Vector12d q_i = body_dofs(x, block_offset_, slots_(0, k));
    const Vector12d q_j = body_dofs(x, block_offset_, slots_(1, k));
    const Record& rec = joints_[static_cast<std::size_t>(k)];
    if constexpr (std::is_same_v<Record, PrismaticJointRail>) {
        const PrismaticRailFrame& R = rec.frame;
        const Vector24d states = interleave_pair_states(q_i, q_j);
        const double s1 = joint_anchor_gap(states, R, R.transverse_1);
        const double s2 = joint_anchor_gap(states, R, R.transverse_2);
        // The squared difference penalizes body_i's linear part drifting from body_j's, or from
        // the identity when grounded, with the same stiffness as the two gaps.
        const Eigen::Matrix3d B = R.grounded ? Eigen::Matrix3d::Identity() : linear_part(q_j);
        const double f = (linear_part(q_i) - B).squaredNorm();
        return 0.5 * rec.stiffness * (s1 * s1 + s2 * s2 + f);
    } else {
        double e = 0.0;
        for_each_anchor(rec, [&](const JointAnchor& a) {
            const Eigen::Vector3d r = anchor_residual(a, q_i, q_j);
            e += 0.5 * a.stiffness * r.squaredNorm();
        });
        return e;
    }
}

template <class Record>
void AffineJointTerm<Record>::joint_gradient(std::int32_t k, const Eigen::VectorXd& x, Vector24d& out) const {
    const Vector12d q_i = body_dofs(x, block_offset_, slots_(0, k));
    const Vector12d q_j = body_dofs(x, block_offset_, slots_(1, k));
    const Record& rec = joints_[static_cast<std::size_t>(k)];
    out.setZero();
    if constexpr (std::is_same_v<Record, PrismaticJointRail>) {
        const PrismaticRailFrame& R = rec.frame;
        const double kk = rec.stiffness;
        const Vector24d states = interleave_pair_states(q_i, q_j);
        Vector24d g1, g2;
        const double s1 = joint_anchor_gap(states, R, R.transverse_1, &g1);
        const double s2 = joint_anchor_gap(states, R, R.transverse_2, &g2);
        // A plain assignment, so it has to precede the additions to the linear parts below.
        out = kk * (s1 * g1 + s2 * g2);
        const Eigen::Matrix3d Ai = linear_part(q_i);
        const Eigen::Matrix3d B = R.grounded ? Eigen::Matrix3d::Identity() : linear_part(q_j);
        const Eigen::Matrix3d D = kk * (Ai - B);
        // D is stored by columns, the order of the nine matrix DOFs, so it can be added as a flat
        // vector: at offset 3 for body_i and 12 + 3 = 15 for body_j.
        out.segment<9>(3) += Eigen::Map<const Eigen::Matrix<double, 9, 1>>(D.data());
        if (!R.grounded) out.segment<9>(15) -= Eigen::Map<const Eigen::Matrix<double, 9, 1>>(D.data());
    } else {
        for_each_anchor(rec, [&](const JointAnchor& a) {
            const Eigen::Vector3d r = anchor_residual(a, q_i, q_j);
            // Using r = P d as it stands for the derivative of 0.5 |P d|^2 needs a projection that
            // is symmetric and idempotent.
            for (int g = 0; g < 8; ++g) out.segment<3>(3 * g) += a.stiffness * anchor_weight_of(a, g) * r;
        });
    }
}

template <class Record>
void AffineJointTerm<Record>::joint_hessian(std::int32_t k, const Eigen::VectorXd& x, Matrix24d& H) const {
    const Record& rec = joints_[static_cast<std::size_t>(k)];
    H.setZero();
    if constexpr (std::is_same_v<Record, PrismaticJointRail>) {
        const Vector12d q_i = body_dofs(x, block_offset_, slots_(0, k));
        const Vector12d q_j = body_dofs(x, block_offset_, slots_(1, k));
        const PrismaticRailFrame& R = rec.frame;
        const double kk = rec.stiffness;
        const Vector24d states = interleave_pair_states(q_i, q_j);
        Vector24d g1, g2;
        const double s1 = joint_anchor_gap(states, R, R.transverse_1, &g1);
        const double s2 = joint_anchor_gap(states, R, R.transverse_2, &g2);
        // The g g^T products are semidefinite on their own. The remaining curvature, kk s times
        // the gap's Hessian, can be indefinite and is handled next.
        H.noalias() += kk * (g1 * g1.transpose());
        H.noalias() += kk * (g2 * g2.transpose());
        if (project_psd_) {
            // Adds nothing for a grounded rail, whose gaps are linear in q_i.
            joint_anchor_pair_direction(R, R.transverse_1, H, kk * s1);
            joint_anchor_pair_direction(R, R.transverse_2, H, kk * s2);
        } else if (!R.grounded) {
            const double s[2] = {s1, s2};
            const Eigen::Vector3d* dirs[2] = {&R.transverse_1, &R.transverse_2};
            for (int m = 0; m < 2; ++m) {
                const double ks = kk * s[m];
                if (ks == 0.0) continue;
                const auto [a, q] = joint_anchor_stencil(R, *dirs[m]);
                // Exact second derivative of n . d between groups g and h, scaled by ks; it may
                // leave H indefinite.
                for (int g = 0; g < 8; ++g)
                    for (int h = 0; h < 8; ++h) add_group_diag(H, g, h, ks * (a[g] * q[h] + q[g] * a[h]));
            }
        }
        // Hessian of 0.5 kk |A_i - A_j|^2: kk on both diagonals and -kk across. When grounded, the
        // identity replaces A_j and only body_i's diagonal remains.
        for (int e = 0; e < 9; ++e) H(3 + e, 3 + e) += kk;
        if (!R.grounded) {
            for (int e = 0; e < 9; ++e) {
                H(15 + e, 15 + e) += kk;
                H(3 + e, 15 + e) -= kk;
                H(15 + e, 3 + e) -= kk;
            }
        }
    } else {
        (void)x;
        // The residual is linear in the DOFs, so each block is stiffness w_g w_h P whatever x is.
        // Zero weights can be skipped because their blocks are zero.
        for_each_anchor(rec, [&](const JointAnchor& a) {
            for (int g = 0; g < 8; ++g) {
                const double wg = anchor_weight_of(a, g);
                if (wg == 0.0) continue;
                for (int h = 0; h < 8; ++h) {
                    const double wh = anchor_weight_of(a, h);
                    if (wh == 0.0) continue;
                    H.block<3, 3>(3 * g, 3 * h) += (a.stiffness * wg * wh) * a.projection;
                }
            }
        });
    }
}

template class AffineJointTerm<SphericalJointRecord>;
template class AffineJointTerm<RevoluteJointRecord>;
template class AffineJointTerm<FixedJointRecord>;
template class AffineJointTerm<PrismaticJointRail>;

// Only the prismatic term receives project: the anchor branch of joint_hessian has no
// state-dependent curvature to project and does not read the flag.
std::vector<std::unique_ptr<EnergyTerm>> make_affine_joint_terms(const AffineHost& host, std::int32_t block_offset,
                                                                 bool project) {
    std::vector<std::unique_ptr<EnergyTerm>> terms;
    const std::int32_t n = host.body_count;
    if (!host.spherical_joints.empty()) {
        terms.push_back(std::make_unique<AffineSphericalJointTerm>(block_offset, "affine_spherical", n,
                                                                   host.spherical_joint_slots, host.spherical_joints,
                                                                   false));
    }
    if (!host.revolute_joints.empty()) {
        terms.push_back(std::make_unique<AffineRevoluteJointTerm>(block_offset, "affine_revolute", n,
                                                                  host.revolute_joint_slots, host.revolute_joints,
                                                                  false));
    }
    if (!host.fixed_joints.empty()) {
        terms.push_back(std::make_unique<AffineFixedJointTerm>(block_offset, "affine_fixed", n, host.fixed_joint_slots,
                                                               host.fixed_joints, false));
    }
    if (!host.prismatic_joints.empty()) {
        terms.push_back(std::make_unique<AffinePrismaticJointTerm>(block_offset, "affine_prismatic", n,
                                                                   host.prismatic_joint_slots, host.prismatic_joints,
                                                                   project));
    }
    return terms;
}

}  // namespace quoril::affine
