#pragma once
// Compiling the joint velocity limits of a world into the host's per-kind
// record lists, and the hinge angle those records measure.

#include "affine/affine_compiled_records.hpp"

namespace quoril {
class Registry;
}

namespace quoril::affine {

struct AffineHost;

// Turns every AffineJointVelocityLimit into a revolute, prismatic or
// spherical record with its slot pair (the host's bodies must be gathered).
// Throws std::runtime_error for an unresolved body, omega_max <= 0, a
// degenerate hinge or rail axis and a fixed joint.
void compile_affine_velocity_limits(Registry& registry, AffineHost& host);

// Hinge angle of a revolute record from the two bodies' interleaved states
// (body_i's DOF m at 2m, body_j's at 2m + 1); derivatives over (q_i, q_j).
double revolute_record_angle(const Vector24d& states, const RevoluteVelocityLimitRecord& record,
                             Vector24d* gradient = nullptr, Matrix24d* hessian = nullptr);

// The hinge angle of a record for the two bodies' states: the two-body angle,
// or atan2(sin_row . q_i, cos_row . q_i) for a grounded joint. Derivatives
// over (q_i, q_j); a grounded joint leaves body_j's entries zero.
double revolute_velocity_angle(const RevoluteVelocityLimitRecord& record, const Vector12d& q_i, const Vector12d& q_j,
                               Vector24d* gradient = nullptr, Matrix24d* hessian = nullptr);

// Slide of a prismatic record: the anchor gap along the rail axis carried by
// body_j (fixed for a grounded joint); gradient over (q_i, q_j).
double prismatic_velocity_slide(const PrismaticVelocityLimitRecord& record, const Vector12d& q_i,
                                const Vector12d& q_j, Vector24d* gradient = nullptr);

}  // namespace quoril::affine
