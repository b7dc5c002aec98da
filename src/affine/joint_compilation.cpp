/*
 * Turns joint components into solver records expressed in body slots and offsets from rest centres
 * of mass. For each joint, compile_affine_joints resolves the bodies, builds anchors or a rail,
 * and notes the slot pair in a local list of the same kind; the lists become slot matrices at the
 * end. The host's bodies, their slot index and centers_of_mass must therefore be ready first.
 * Records are appended while slot matrices are replaced, so starting with non-empty lists would
 * break the match between record k and column k.
 */
#include "affine/joint_compilation.hpp"

#include <cmath>
#include <stdexcept>
#include <vector>

#include <Eigen/Geometry>

#include "affine/affine_components.hpp"
#include "affine/affine_host.hpp"
#include "core/registry.hpp"

namespace quoril::affine {

BodySlotPairs body_slot_pairs(const std::vector<std::array<std::int32_t, 2>>& pairs) {
    BodySlotPairs out(2, static_cast<Eigen::Index>(pairs.size()));
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        out(0, static_cast<Eigen::Index>(k)) = pairs[k][0];
        out(1, static_cast<Eigen::Index>(k)) = pairs[k][1];
    }
    return out;
}

std::int32_t resolve_affine_body(const EntitySlotMap& bodies, Entity e, const std::string& text) {
    const std::int32_t s = bodies.find(e);
    if (s < 0) throw std::runtime_error(text + ": " + entity_to_string(e) + " is not a body of this module");
    return s;
}

std::pair<Eigen::Vector3d, Eigen::Vector3d> orthonormal_complement(const Eigen::Vector3d& a) {
    // The helper axis must not be nearly parallel to a, or the subtraction below would leave
    // almost nothing to normalise. For a = (1, 0, 0) the Y axis is taken, giving n1 = (0, 1, 0)
    // and n2 = (0, 0, 1).
    const Eigen::Vector3d h = std::abs(a.x()) < 0.9 ? Eigen::Vector3d::UnitX() : Eigen::Vector3d::UnitY();
    Eigen::Vector3d n1 = h - h.dot(a) * a;
    const double len2 = n1.squaredNorm();
    if (len2 > 0.0) n1 /= std::sqrt(len2);
    const Eigen::Vector3d n2 = a.cross(n1);
    return {n1, n2};
}

PrismaticRailFrame prismatic_joint_frame(const AffineJoint& joint, const AffineHost& host, std::int32_t slot_i,
                                         std::int32_t slot_j) {
    const Eigen::Vector3d u = joint.u;
    const double len = u.norm();
    if (len < 1e-12) throw std::runtime_error("affine prismatic joint: degenerate joint axis");
    PrismaticRailFrame frame;
    frame.axis = u / len;
    std::tie(frame.transverse_1, frame.transverse_2) = orthonormal_complement(frame.axis);
    frame.anchor = joint.p0;
    frame.grounded = joint.grounded;
    const Eigen::Vector3d& p = joint.p0;
    // A row (1, p - c) applied to a body's translation and the columns of A gives t + A (p - c).
    // With c = (0, 0, 1) and p = (0, 0, 3) the row is (1, 0, 0, 2).
    frame.weights(0, 0) = 1.0;
    frame.weights.block<1, 3>(0, 1) = (p - host.centers_of_mass[static_cast<std::size_t>(slot_i)]).transpose();
    if (!joint.grounded) {
        // Both rail rows keep a positive sign; joint_anchor_stencil negates this one when it forms
        // the difference.
        frame.weights(1, 0) = 1.0;
        frame.weights.block<1, 3>(1, 1) = (p - host.centers_of_mass[static_cast<std::size_t>(slot_j)]).transpose();
    }
    return frame;
}

JointAnchor make_joint_anchor(const AffineHost& host, std::int32_t slot_i, std::int32_t slot_j,
                              const Eigen::Vector3d& p, double stiffness) {
    JointAnchor anchor;
    anchor.weights(0, 0) = 1.0;
    anchor.weights.block<1, 3>(0, 1) = (p - host.centers_of_mass[static_cast<std::size_t>(slot_i)]).transpose();
    anchor.projection.setIdentity();
    anchor.stiffness = stiffness;
    if (slot_j < 0) {
        anchor.offset = p;
    } else {
        // Negated weights make the weighted sum x_i(p) - x_j(p), which is zero at rest, so no
        // offset is needed.
        anchor.weights(1, 0) = -1.0;
        anchor.weights.block<1, 3>(1, 1) = -(p - host.centers_of_mass[static_cast<std::size_t>(slot_j)]).transpose();
        anchor.offset.setZero();
    }
    return anchor;
}

void compile_affine_joints(Registry& registry, AffineHost& host) {
    std::vector<std::array<std::int32_t, 2>> spherical, revolute, fixed, prismatic;
    const Storage<AffineJoint>* pool = registry.find_storage<AffineJoint>();
    if (pool != nullptr) {
        const std::string context = "affine joint references";
        // Newest joint first: the pool read from its last entry.
        for (auto it = pool->begin(); it != pool->end(); ++it) {
            const AffineJoint& J = pool->get(*it);
            // Bodies are resolved before the kind is looked at, so even a joint of unknown kind
            // throws if its body is not listed.
            const std::int32_t slot_i = resolve_affine_body(host.bodies, J.body_i, context + "body_i");
            std::int32_t slot_j = -1;
            // A grounded joint repeats slot_i, which keeps both rows of its column valid slots;
            // slot_j = -1 is what tells make_joint_anchor that it is grounded.
            std::array<std::int32_t, 2> pair{slot_i, slot_i};
            if (!J.grounded) {
                slot_j = resolve_affine_body(host.bodies, J.body_j, context + "body_j");
                pair[1] = slot_j;
            }
            const double k = J.stiffness;
            switch (J.kind) {
                case AffineJointKind::Spherical:
                    host.spherical_joints.push_back(make_joint_anchor(host, slot_i, slot_j, J.p0, k));
                    spherical.push_back(pair);
                    break;
                case AffineJointKind::Revolute:
                    // Holding two points of the hinge line leaves the relative turn about it free.
                    // J.u is not normalised, so its length sets the distance between the anchors.
                    host.revolute_joints.push_back({make_joint_anchor(host, slot_i, slot_j, J.p0, k),
                                                    make_joint_anchor(host, slot_i, slot_j, J.p0 + J.u, k)});
                    revolute.push_back(pair);
                    break;
                case AffineJointKind::Fixed: {
                    const double nu = J.u.norm();
                    const double nw = J.w.norm();
                    // The last test is relative: it rejects axes whose angle has a sine below
                    // 1e-9, whatever their lengths. u = (1, 0, 0) with w = (1, 1e-10, 0) fails.
                    if (nu < 1e-12 || nw < 1e-12 || 1e-9 * nu * nw > J.u.cross(J.w).norm()) {
                        throw std::runtime_error(
                            "affine fixed joint: axis_u and axis_v must be nonzero and non-collinear (they span the "
                            "weld frame)");
                    }
                    host.fixed_joints.push_back({make_joint_anchor(host, slot_i, slot_j, J.p0, k),
                                                 make_joint_anchor(host, slot_i, slot_j, J.p0 + J.u, k),
                                                 make_joint_anchor(host, slot_i, slot_j, J.p0 + J.w, k)});
                    fixed.push_back(pair);
                    break;
                }
                case AffineJointKind::Prismatic:
                    host.prismatic_joints.push_back({prismatic_joint_frame(J, host, slot_i, slot_j), k});
                    prismatic.push_back(pair);
                    break;
                default:
                    break;  // unknown kind: no record
            }
        }
    }
    // Done even when no joint pool exists, which leaves 2 x 0 matrices.
    host.spherical_joint_slots = body_slot_pairs(spherical);
    host.revolute_joint_slots = body_slot_pairs(revolute);
    host.fixed_joint_slots = body_slot_pairs(fixed);
    host.prismatic_joint_slots = body_slot_pairs(prismatic);
}

}  // namespace quoril::affine
