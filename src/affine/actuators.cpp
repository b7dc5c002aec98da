/*
 * Turns actuators on affine joints into quadratic springs on the bodies' 12 DOFs and evaluates
 * their energy, gradient and Hessian. Compilation comes first: it needs the host's bodies and
 * fills, per joint kind, an array of records and a matching array of body slot pairs. The term
 * factory then makes one term for each kind that has records. Record k and slot column k describe
 * the same actuator, and every evaluation relies on that match. Local results have 24 entries,
 * body i in 0 to 11 and body j in 12 to 23, with the translation first and then the columns of A;
 * the shared pair loops carry them to the global vector and the assembler.
 */
#include "affine/actuators.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "affine/affine_components.hpp"
#include "affine/affine_host.hpp"
#include "affine/joint_compilation.hpp"
#include "affine/joint_coordinates.hpp"
#include "affine/joint_terms.hpp"
#include "affine/pair_term_loops.hpp"
#include "core/registry.hpp"
#include "core/world.hpp"

namespace quoril::affine {

namespace {

using detail::body_dofs;

// Position of A(p, c) among a body's 12 DOFs.
constexpr int lin(int p, int c) { return 3 + p + 3 * c; }

// D = A_i - A_j R, or A_i - R when grounded.
Eigen::Matrix3d spherical_residual(const SphericalActuatorRecord& r, const Vector12d& q_i, const Vector12d& q_j) {
    // A grounded record carries body i's slot in both places, so q_j is then a copy of q_i and
    // must not enter the residual. The explicit Matrix3d gives both branches of the conditional
    // the same type, which a bare Eigen product would not.
    const Eigen::Matrix3d B = r.grounded ? r.target_rotation : Eigen::Matrix3d(linear_part(q_j) * r.target_rotation);
    return linear_part(q_i) - B;
}

}  // namespace

double revolute_actuator_angle(const RevoluteActuatorRecord& record, const Vector12d& q_i, const Vector12d& q_j) {
    // pair_sign serves as a flag here: 0 marks a grounded joint, whose angle needs q_i and the two
    // precomputed rows but not q_j.
    if (record.pair_sign != 0.0) return revolute_joint_angle(q_i, q_j, record.ref_a, record.ref_b);
    return grounded_revolute_angle(q_i, record.cos_row, record.sin_row);
}

double prismatic_actuator_slide(const PrismaticActuatorRecord& record, const Vector12d& q_i, const Vector12d& q_j) {
    return joint_anchor_gap(interleave_pair_states(q_i, q_j), record.frame, record.frame.axis);
}

// ---- compilation -----------------------------------------------------------

void compile_affine_actuators(Registry& registry, AffineHost& host) {
    std::vector<std::array<std::int32_t, 2>> spherical, revolute, prismatic;
    std::vector<std::pair<std::uint64_t, Entity>> order;
    // The pool pointer is null when the registry has no storage for actuators; the order then
    // stays empty and no records are added.
    if (const Storage<AffineActuator>* pool = registry.find_storage<AffineActuator>()) {
        order.reserve(pool->size());
        for (Entity e : pool->packed()) order.emplace_back(component_or_throw<CreationOrder>(registry, e).value, e);
    }
    // Sorting by creation order makes the record order, and with it the order of floating-point
    // sums, independent of how the pool happens to be packed.
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    const std::string context = "affine actuator references";
    for (const auto& [ordinal, e] : order) {
        const AffineActuator& act = registry.get<AffineActuator>(e);
        const AffineJoint& J = component_or_throw<AffineJoint>(registry, act.joint);
        const std::int32_t slot_i = resolve_affine_body(host.bodies, J.body_i, context + "body_i");
        // A grounded joint has no second body, so slot_i is stored twice to keep the pair a valid
        // index. Code that reads the pair has to check the grounded mark before it gives the
        // second half a meaning.
        const std::int32_t slot_j =
            J.grounded ? slot_i : resolve_affine_body(host.bodies, J.body_j, context + "body_j");
        const std::array<std::int32_t, 2> pair{slot_i, slot_j};
        switch (J.kind) {
            case AffineJointKind::Revolute: {
                const double len = J.u.norm();
                // The axis may have any length, since it is normalized below; a near-zero one is
                // rejected before the division.
                if (len < 1e-12) throw std::runtime_error("affine revolute actuator: degenerate joint axis");
                const auto [ref_a, ref_b] = orthonormal_complement(J.u / len);
                RevoluteActuatorRecord r;
                for (int c = 0; c < 3; ++c) {
                    r.cos_row.segment<3>(3 + 3 * c) = ref_a[c] * ref_a;
                    r.sin_row.segment<3>(3 + 3 * c) = ref_a[c] * ref_b;
                }
                r.ref_a = ref_a;
                r.ref_b = ref_b;
                r.pair_sign = J.grounded ? 0.0 : -1.0;
                r.stiffness = act.stiffness;
                r.target = act.target;
                // The reference stores the array size as the record's index, so it must be pushed
                // before the record itself; the other way round it would point one past it. The
                // other kinds follow the same order.
                host.actuator_refs.push_back(
                    {AffineJointKind::Revolute, static_cast<std::int32_t>(host.revolute_actuators.size()), e});
                host.revolute_actuators.push_back(r);
                revolute.push_back(pair);
                break;
            }
            case AffineJointKind::Spherical: {
                SphericalActuatorRecord r;
                r.target_rotation = act.target_rotation;
                r.stiffness = act.stiffness;
                r.grounded = J.grounded ? 1 : 0;
                host.actuator_refs.push_back(
                    {AffineJointKind::Spherical, static_cast<std::int32_t>(host.spherical_actuators.size()), e});
                host.spherical_actuators.push_back(r);
                spherical.push_back(pair);
                break;
            }
            case AffineJointKind::Fixed:
                throw std::runtime_error("affine actuator: fixed (weld) joints have no free DOF to drive");
            case AffineJointKind::Prismatic: {
                PrismaticActuatorRecord r;
                r.frame = prismatic_joint_frame(J, host, slot_i, slot_j);
                r.stiffness = act.stiffness;
                r.target = act.target;
                host.actuator_refs.push_back(
                    {AffineJointKind::Prismatic, static_cast<std::int32_t>(host.prismatic_actuators.size()), e});
                host.prismatic_actuators.push_back(r);
                prismatic.push_back(pair);
                break;
            }
            default:
                break;  // unknown kind: nothing to drive
        }
    }
    host.spherical_actuator_slots = body_slot_pairs(spherical);
    host.revolute_actuator_slots = body_slot_pairs(revolute);
    host.prismatic_actuator_slots = body_slot_pairs(prismatic);
}

// ---- the term family ------------------------------------------------------

template <class Record>
AffineActuatorTerm<Record>::AffineActuatorTerm(std::int32_t block_offset, std::string name, std::int32_t body_count,
                                               const BodySlotPairs& slots, const std::vector<Record>& actuators,
                                               bool project_psd)
    : block_offset_(block_offset),
      name_(std::move(name)),
      body_count_(body_count),
      slots_(slots),
      actuators_(actuators),
      project_psd_(project_psd) {}

template <class Record>
double AffineActuatorTerm<Record>::energy(const Eigen::VectorXd& x) {
    // The loop count comes from the slot columns, while actuators_ is indexed with the same k, so
    // the two must have equal length.
    return detail::record_sum(static_cast<std::int32_t>(slots_.cols()), energy_grain_, partial_,
                              [&](std::int32_t k) { return actuator_energy(k, x); });
}

template <class Record>
void AffineActuatorTerm<Record>::gradient(const Eigen::VectorXd& x, Eigen::VectorXd& g) {
    detail::pair_gradient(slots_, energy_grain_, block_offset_, scratch_, g,
                          [&](std::int32_t k, Vector24d& out) { actuator_gradient(k, x, out); });
}

template <class Record>
void AffineActuatorTerm<Record>::hessian(const Eigen::VectorXd& x, Assembler& assembler) {
    detail::pair_hessian(assembler, name_, slots_, hessian_grain_, block_offset_,
                         [&](std::int32_t k, Matrix24d& H) { actuator_hessian(k, x, H); });
}

template <class Record>
double AffineActuatorTerm<Record>::actuator_energy(std::int32_t k, const Eigen::VectorXd& x) const {
    const Vector12d q_i = body_dofs(x, block_offset_, slots_(0, k));
    const Vector12d q_j = body_dofs(x, block_offset_, slots_(1, k));
    const Record& r = actuators_[static_cast<std::size_t>(k)];
    if constexpr (std::is_same_v<Record, SphericalActuatorRecord>) {
        return 0.5 * r.stiffness * spherical_residual(r, q_i, q_j).squaredNorm();
    } else if constexpr (std::is_same_v<Record, RevoluteActuatorRecord>) {
        // A plain difference with no wrapping, so the target has to be given in the same range as
        // the angle: 3.1 against -3.1 counts as 6.2, not as a small turn.
        const double d = revolute_actuator_angle(r, q_i, q_j) - r.target;
        return 0.5 * r.stiffness * d * d;
    } else {
        const double d = prismatic_actuator_slide(r, q_i, q_j) - r.target;
        return 0.5 * r.stiffness * d * d;
    }
}

template <class Record>
void AffineActuatorTerm<Record>::actuator_gradient(std::int32_t k, const Eigen::VectorXd& x, Vector24d& out) const {
    const Vector12d q_i = body_dofs(x, block_offset_, slots_(0, k));
    const Vector12d q_j = body_dofs(x, block_offset_, slots_(1, k));
    const Record& r = actuators_[static_cast<std::size_t>(k)];
    // The grounded spherical and revolute branches write just the first half. The rest must be
    // zero, because slot j is then body i again and leftover values would be added to it.
    out.setZero();
    if constexpr (std::is_same_v<Record, SphericalActuatorRecord>) {
        const Eigen::Matrix3d D = r.stiffness * spherical_residual(r, q_i, q_j);
        // Eigen stores D by columns, the same order as A within the DOFs, so its nine values can
        // be copied straight to entries 3 to 11.
        out.segment<9>(3) = Eigen::Map<const Eigen::Matrix<double, 9, 1>>(D.data());
        if (!r.grounded) {
            // Chain rule through -A_j R: the derivative with respect to A_j is -k D R^T, and D
            // already holds the stiffness.
            const Eigen::Matrix3d Dj = -D * r.target_rotation.transpose();
            out.segment<9>(15) = Eigen::Map<const Eigen::Matrix<double, 9, 1>>(Dj.data());
        }
    } else if constexpr (std::is_same_v<Record, RevoluteActuatorRecord>) {
        if (r.pair_sign != 0.0) {
            Vector24d g;
            const double theta = revolute_joint_angle(q_i, q_j, r.ref_a, r.ref_b, &g);
            out = r.stiffness * (theta - r.target) * g;
        } else {
            Vector12d g;
            const double theta = grounded_revolute_angle(q_i, r.cos_row, r.sin_row, &g);
            out.head<12>() = r.stiffness * (theta - r.target) * g;
        }
    } else {
        Vector24d J;
        const double s = joint_anchor_gap(interleave_pair_states(q_i, q_j), r.frame, r.frame.axis, &J);
        out = r.stiffness * (s - r.target) * J;
    }
}

template <class Record>
void AffineActuatorTerm<Record>::actuator_hessian(std::int32_t k, const Eigen::VectorXd& x, Matrix24d& H) const {
    const Record& r = actuators_[static_cast<std::size_t>(k)];
    H.setZero();
    const double kk = r.stiffness;
    if constexpr (std::is_same_v<Record, SphericalActuatorRecord>) {
        (void)x;
        const Eigen::Matrix3d& R = r.target_rotation;
        // D is linear in both states, so this Hessian is constant and x is not needed. It has the
        // form k J^T J, which is positive semidefinite for a stiffness of zero or more, so
        // project_psd_ is not consulted.
        for (int e = 0; e < 9; ++e) H(3 + e, 3 + e) = kk;
        if (!r.grounded) {
            // Computed rather than taken as the identity, so the block stays consistent with the
            // gradient even if R is not exactly orthonormal.
            const Eigen::Matrix3d RRt = R * R.transpose();
            for (int p = 0; p < 3; ++p)
                for (int c = 0; c < 3; ++c)
                    for (int c2 = 0; c2 < 3; ++c2) {
                        // Rows p of A do not couple; only columns c and c2 do. For p = 1, c = 0,
                        // c2 = 2 the cross entry is H(4, 22) = -k R(2, 0), and the next line
                        // writes its mirror to keep H symmetric.
                        H(12 + lin(p, c), 12 + lin(p, c2)) = kk * RRt(c, c2);
                        H(lin(p, c), 12 + lin(p, c2)) = -kk * R(c2, c);
                        H(12 + lin(p, c2), lin(p, c)) = -kk * R(c2, c);
                    }
        }
    } else if constexpr (std::is_same_v<Record, RevoluteActuatorRecord>) {
        const Vector12d q_i = body_dofs(x, block_offset_, slots_(0, k));
        const Vector12d q_j = body_dofs(x, block_offset_, slots_(1, k));
        if (r.pair_sign != 0.0) {
            if (project_psd_) {
                const double theta = revolute_joint_angle(q_i, q_j, r.ref_a, r.ref_b);
                revolute_angle_hessian_psd(H, q_i, q_j, r.ref_a, r.ref_b, kk, kk * (theta - r.target));
            } else {
                Vector24d g;
                Matrix24d Ht;
                const double theta = revolute_joint_angle(q_i, q_j, r.ref_a, r.ref_b, &g, &Ht);
                // The exact Hessian. Its second part changes sign with the side of the target the
                // angle is on, so H can be indefinite away from the target; the projected branch
                // is for solvers that cannot accept that.
                H = kk * (g * g.transpose()) + (kk * (theta - r.target)) * Ht;
            }
        } else {
            Vector12d g;
            Matrix12d Ht;
            const double theta = grounded_revolute_angle(q_i, r.cos_row, r.sin_row, &g, &Ht);
            const double rr = kk * (theta - r.target);
            if (project_psd_) {
                // Projects the curvature part in closed form. In the plane of the two orthonormal
                // rows, Ht has eigenvalues +|g|^2 and -|g|^2, so half of rr Ht plus half of its
                // absolute value keeps the positive part. With |g|^2 = 1 and rr = 2, the
                // eigenvalues 2 and -2 become 2 and 0. The g g^T part needs no projection for a
                // nonnegative stiffness.
                H.topLeftCorner<12, 12>() = kk * (g * g.transpose()) + (0.5 * rr) * Ht +
                                            (0.5 * std::abs(rr) * g.squaredNorm()) *
                                                (r.cos_row * r.cos_row.transpose() + r.sin_row * r.sin_row.transpose());
            } else {
                H.topLeftCorner<12, 12>() = kk * (g * g.transpose()) + rr * Ht;
            }
        }
    } else {
        const Vector12d q_i = body_dofs(x, block_offset_, slots_(0, k));
        const Vector12d q_j = body_dofs(x, block_offset_, slots_(1, k));
        Vector24d J;
        const double s = joint_anchor_gap(interleave_pair_states(q_i, q_j), r.frame, r.frame.axis, &J);
        H.noalias() = kk * (J * J.transpose());
        const double rr = kk * (s - r.target);
        // The second derivative of the gap matters only for a pair, where the gap is a product of
        // two expressions in the state. With a grounded frame it is linear, and exactly at the
        // target the factor rr is zero, so k J J^T is then the whole Hessian.
        if (!r.frame.grounded && rr != 0.0) {
            if (project_psd_) {
                joint_anchor_pair_direction(r.frame, r.frame.axis, H, rr);
            } else {
                const auto [u, v] = joint_anchor_stencil(r.frame, r.frame.axis);
                for (int m = 0; m < 8; ++m)
                    for (int m2 = 0; m2 < 8; ++m2) {
                        // The gap behaves as the dot product of two weighted sums of the eight
                        // 3-vectors of the pair, with weights u and v. Its Hessian is therefore (u
                        // v^T + v u^T) times a 3x3 identity: m = 1, m2 = 5, e = 2 lands on H(5,
                        // 17). Zero weights are skipped.
                        const double c = rr * (u[m] * v[m2] + v[m] * u[m2]);
                        if (c == 0.0) continue;
                        for (int e = 0; e < 3; ++e) H(3 * m + e, 3 * m2 + e) += c;
                    }
            }
        }
    }
}

// The member templates are defined in this source file, so other sources link against these
// instantiations. A new record type needs its own line here and its own branches above, since the
// final else treats anything unknown as prismatic.
template class AffineActuatorTerm<SphericalActuatorRecord>;
template class AffineActuatorTerm<RevoluteActuatorRecord>;
template class AffineActuatorTerm<PrismaticActuatorRecord>;

// Expects a host that has already been compiled. Kinds without actuators get no term, so the
// result may be empty; otherwise the order is spherical, revolute, prismatic. block_offset is
// where the affine bodies' DOFs begin in the global state vector.
std::vector<std::unique_ptr<EnergyTerm>> make_affine_actuator_terms(const AffineHost& host,
                                                                    std::int32_t block_offset, bool project) {
    std::vector<std::unique_ptr<EnergyTerm>> terms;
    const std::int32_t n = host.body_count;
    if (!host.spherical_actuators.empty()) {
        terms.push_back(std::make_unique<AffineSphericalActuatorTerm>(block_offset, "affine_spherical_actuator", n,
                                                                      host.spherical_actuator_slots,
                                                                      host.spherical_actuators, project));
    }
    if (!host.revolute_actuators.empty()) {
        terms.push_back(std::make_unique<AffineRevoluteActuatorTerm>(block_offset, "affine_revolute_actuator", n,
                                                                     host.revolute_actuator_slots,
                                                                     host.revolute_actuators, project));
    }
    if (!host.prismatic_actuators.empty()) {
        terms.push_back(std::make_unique<AffinePrismaticActuatorTerm>(block_offset, "affine_prismatic_actuator", n,
                                                                      host.prismatic_actuator_slots,
                                                                      host.prismatic_actuators, project));
    }
    return terms;
}

}  // namespace quoril::affine
