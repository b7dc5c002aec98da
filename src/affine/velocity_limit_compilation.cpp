/*
 * Sorts the world's joint velocity limits by joint kind into the host's record lists, and measures
 * the hinge angle or rail slide that such a record refers to. Each limit is checked, its joint's
 * bodies are resolved to slots, and a record and a slot pair are pushed together, so record k and
 * column k of the slot matrix describe the same joint. The measuring functions are thin adapters
 * that unpack a record and reorder body states for the shared joint coordinate code.
 */
#include "affine/velocity_limit_compilation.hpp"

#include <array>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "affine/affine_components.hpp"
#include "affine/affine_host.hpp"
#include "affine/joint_compilation.hpp"
#include "affine/joint_coordinates.hpp"
#include "affine/joint_terms.hpp"
#include "core/registry.hpp"
#include "core/world.hpp"

namespace quoril::affine {

// Records are appended to the host's lists while the slot matrices are replaced at the end, so the
// two line up only if the lists are empty on entry. An exception leaves the records pushed so far
// in the host and the slot matrices as they were.
void compile_affine_velocity_limits(Registry& registry, AffineHost& host) {
    std::vector<std::array<std::int32_t, 2>> revolute, prismatic, spherical;
    const std::string context = "affine joint velocity limit references";
    if (const Storage<AffineJointVelocityLimit>* pool = registry.find_storage<AffineJointVelocityLimit>()) {
        // Newest first, as the pool iterates.
        for (Entity e : *pool) {
            const AffineJointVelocityLimit& L = pool->get(e);
            const AffineJoint& J = component_or_throw<AffineJoint>(registry, L.joint);
            const std::int32_t s_i = resolve_affine_body(host.bodies, J.body_i, context + "body_i");
            // A grounded joint has no second body, so its own slot is repeated to keep the pair
            // valid. Loops that scatter by slot pair then add body_j's part onto body_i, which is
            // harmless only while that part is zero.
            const std::int32_t s_j = J.grounded ? s_i : resolve_affine_body(host.bodies, J.body_j, context + "body_j");
            // Written as a negated comparison so that NaN is rejected along with zero and negative
            // caps.
            if (!(L.omega_max > 0.0))
                throw std::runtime_error("affine joint velocity limit: omega_max must be > 0");
            const std::array<std::int32_t, 2> pair{s_i, s_j};
            switch (J.kind) {
                case AffineJointKind::Revolute: {
                    const double len = J.u.norm();
                    if (len < 1e-12) throw std::runtime_error("affine revolute velocity limit: degenerate joint axis");
                    // The axis is normalized first; a and b are the two reference directions
                    // across it, from which the hinge angle is read.
                    const auto [a, b] = orthonormal_complement(J.u / len);
                    RevoluteVelocityLimitRecord r;
                    for (int c = 0; c < 3; ++c) {
                        // A body's DOFs 3 to 11 hold its linear part A column by column, so these
                        // rows give cos_row . q = a . (A a) and sin_row . q = b . (A a). The
                        // grounded angle is thus the atan2 of two linear functions of q_i.
                        r.cos_row.segment<3>(3 + 3 * c) = a[c] * a;
                        r.sin_row.segment<3>(3 + 3 * c) = a[c] * b;
                    }
                    r.ref_a = a;
                    r.ref_b = b;
                    r.pair_sign = J.grounded ? 0.0 : -1.0;
                    r.omega_max = L.omega_max;
                    // The band is a fraction of the cap: a fraction of 0.1 with omega_max = 10
                    // gives a width of 1, so a barrier acts from a rate of 9 upward.
                    r.barrier_width = L.barrier_width_fraction * L.omega_max;
                    r.stiffness = L.stiffness;
                    r.mode = L.mode;
                    host.revolute_velocity_limits.push_back(r);
                    revolute.push_back(pair);
                    break;
                }
                case AffineJointKind::Prismatic: {
                    PrismaticVelocityLimitRecord r;
                    r.frame = prismatic_joint_frame(J, host, s_i, s_j);
                    r.omega_max = L.omega_max;
                    r.barrier_width = L.barrier_width_fraction * L.omega_max;
                    r.stiffness = L.stiffness;
                    r.mode = L.mode;
                    host.prismatic_velocity_limits.push_back(r);
                    prismatic.push_back(pair);
                    break;
                }
                case AffineJointKind::Spherical: {
                    SphericalVelocityLimitRecord r;
                    r.omega_max = L.omega_max;
                    r.barrier_width = L.barrier_width_fraction * L.omega_max;
                    r.stiffness = L.stiffness;
                    r.grounded = J.grounded ? 1 : 0;
                    r.mode = L.mode;
                    host.spherical_velocity_limits.push_back(r);
                    spherical.push_back(pair);
                    break;
                }
                case AffineJointKind::Fixed:
                    throw std::runtime_error(
                        "affine joint velocity limit: fixed (weld) joints have no free DOF; velocity limits are not "
                        "supported");
                default:
                    break;  // unknown kind: nothing to limit
            }
        }
    }
    // Assigned even when no limits exist, so a kind without records gets a slot matrix built from
    // an empty list.
    host.revolute_velocity_limit_slots = body_slot_pairs(revolute);
    host.prismatic_velocity_limit_slots = body_slot_pairs(prismatic);
    host.spherical_velocity_limit_slots = body_slot_pairs(spherical);
}

double revolute_record_angle(const Vector24d& states, const RevoluteVelocityLimitRecord& record,
                             Vector24d* gradient, Matrix24d* hessian) {
    Vector12d q_i, q_j;
    // Undoes the interleaving, since the angle function takes one 12-vector per body.
    for (int m = 0; m < 12; ++m) {
        q_i[m] = states[2 * m];
        q_j[m] = states[2 * m + 1];
    }
    return revolute_joint_angle(q_i, q_j, record.ref_a, record.ref_b, gradient, hessian);
}

double revolute_velocity_angle(const RevoluteVelocityLimitRecord& record, const Vector12d& q_i, const Vector12d& q_j,
                               Vector24d* gradient, Matrix24d* hessian) {
    return revolute_pair_angle(record.pair_sign, record.ref_a, record.ref_b, record.cos_row, record.sin_row, q_i, q_j,
                               gradient, hessian);
}

double prismatic_velocity_slide(const PrismaticVelocityLimitRecord& record, const Vector12d& q_i,
                                const Vector12d& q_j, Vector24d* gradient) {
    // Goes the opposite way to the hinge adapter: the two states are interleaved here because the
    // gap function takes them in that layout.
    return joint_anchor_gap(interleave_pair_states(q_i, q_j), record.frame, record.frame.axis, gradient);
}

}  // namespace quoril::affine
