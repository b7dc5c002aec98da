#pragma once
// Solver-side records the affine module compiles from the components when the
// simulator is built: joints, actuators, joint limits, velocity limits and
// line muscles. Each record list in the AffineHost is paired with a
// BodySlotPairs matrix, column k belonging to record k.

#include <array>
#include <cstdint>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "affine/affine_components.hpp"
#include "core/entity.hpp"

namespace quoril::affine {

using Vector12d = Eigen::Matrix<double, 12, 1>;
using Matrix12d = Eigen::Matrix<double, 12, 12>;
using Vector24d = Eigen::Matrix<double, 24, 1>;
using Matrix24d = Eigen::Matrix<double, 24, 24>;

// Column k: (slot of body_i, slot of body_j); a grounded record repeats
// body_i's slot.
using BodySlotPairs = Eigen::Matrix<std::int32_t, 2, Eigen::Dynamic>;

// One point pinned between two bodies (or to the world). Gap
// d = sum_g w_g G_g - offset over the eight 3-vector groups
// (t_i, a_i0, a_i1, a_i2, t_j, a_j0, a_j1, a_j2); row 0 of weights holds
// w_0..w_3, row 1 w_4..w_7.
struct JointAnchor {
    Eigen::Matrix<double, 2, 4> weights = Eigen::Matrix<double, 2, 4>::Zero();
    Eigen::Vector3d offset = Eigen::Vector3d::Zero();
    Eigen::Matrix3d projection = Eigen::Matrix3d::Identity();
    double stiffness = 0.0;
};

// Frame of a prismatic joint in rest world coordinates.
struct PrismaticRailFrame {
    Eigen::Matrix<double, 2, 4> weights = Eigen::Matrix<double, 2, 4>::Zero();  // row 0 (1, p - c_i), row 1 (1, p - c_j)
    Eigen::Vector3d anchor = Eigen::Vector3d::Zero();
    Eigen::Vector3d axis = Eigen::Vector3d::Zero();
    Eigen::Vector3d transverse_1 = Eigen::Vector3d::Zero();
    Eigen::Vector3d transverse_2 = Eigen::Vector3d::Zero();
    bool grounded = false;
};

struct PrismaticJointRail {
    PrismaticRailFrame frame;
    double stiffness = 0.0;
};

// Compiled joints of the kinds built from anchors.
using SphericalJointRecord = JointAnchor;                 // the anchor
using RevoluteJointRecord = std::array<JointAnchor, 2>;   // axis_p0, axis_p1
using FixedJointRecord = std::array<JointAnchor, 3>;      // origin, origin + axis_u, origin + axis_v

struct SphericalActuatorRecord {
    Eigen::Matrix3d target_rotation = Eigen::Matrix3d::Identity();
    double stiffness = 0.0;
    std::uint8_t grounded = 0;
};

struct RevoluteActuatorRecord {
    Vector12d cos_row = Vector12d::Zero();
    Vector12d sin_row = Vector12d::Zero();
    Eigen::Vector3d ref_a = Eigen::Vector3d::Zero();
    Eigen::Vector3d ref_b = Eigen::Vector3d::Zero();
    double pair_sign = 0.0;  // -1 between two bodies, 0 grounded
    double stiffness = 0.0;
    double target = 0.0;
};

struct PrismaticActuatorRecord {
    PrismaticRailFrame frame;
    double stiffness = 0.0;
    double target = 0.0;
};

struct ActuatorRef {
    AffineJointKind kind = AffineJointKind::Spherical;
    std::int32_t index = 0;  // into that kind's compiled actuators
    Entity actuator = null_entity;
};

struct RevoluteLimitRecord {
    Vector12d cos_row = Vector12d::Zero();
    Vector12d sin_row = Vector12d::Zero();
    Eigen::Vector3d ref_a = Eigen::Vector3d::Zero();
    Eigen::Vector3d ref_b = Eigen::Vector3d::Zero();
    double pair_sign = 0.0;
    double lo = 0.0;
    double hi = 0.0;
    double dhat = 0.0;
    double stiffness = 0.0;
};

struct PrismaticLimitRecord {
    PrismaticRailFrame frame;
    double lo = 0.0;
    double hi = 0.0;
    double dhat = 0.0;
    double stiffness = 0.0;
};

struct RevoluteVelocityLimitRecord {
    Vector12d cos_row = Vector12d::Zero();
    Vector12d sin_row = Vector12d::Zero();
    Eigen::Vector3d ref_a = Eigen::Vector3d::Zero();
    Eigen::Vector3d ref_b = Eigen::Vector3d::Zero();
    double pair_sign = 0.0;
    double omega_max = 0.0;
    double barrier_width = 0.0;
    double stiffness = 0.0;
    double q_ref = 0.0;
    double bdf2_offset = 0.0;
    double h_eff = 1.0;
    VelocityPenaltyMode mode = VelocityPenaltyMode::Barrier;
    // The compiled cap; a barrier's begin_solve may widen omega_max for one
    // solve (see the velocity-limit terms). 0 until the first solve.
    double cap = 0.0;
};

struct PrismaticVelocityLimitRecord {
    PrismaticRailFrame frame;
    double omega_max = 0.0;
    double barrier_width = 0.0;
    double stiffness = 0.0;
    double q_ref = 0.0;
    double bdf2_offset = 0.0;
    double h_eff = 1.0;
    VelocityPenaltyMode mode = VelocityPenaltyMode::Barrier;
    // The compiled cap; a barrier's begin_solve may widen omega_max for one
    // solve (see the velocity-limit terms). 0 until the first solve.
    double cap = 0.0;
};

struct SphericalVelocityLimitRecord {
    Eigen::Matrix3d rot_ref = Eigen::Matrix3d::Identity();
    Eigen::Vector3d bdf2_offset = Eigen::Vector3d::Zero();
    double omega_max = 0.0;
    double barrier_width = 0.0;
    double stiffness = 0.0;
    double h_eff = 1.0;
    std::uint8_t grounded = 0;
    VelocityPenaltyMode mode = VelocityPenaltyMode::Barrier;
    // The compiled cap; a barrier's begin_solve may widen omega_max for one
    // solve (see the velocity-limit terms). 0 until the first solve.
    double cap = 0.0;
};

struct CompiledLineMuscle {
    std::vector<std::int32_t> via_slots;
    std::vector<Eigen::Vector3d> via_offsets;  // rest via-point minus its body's centre of mass
    std::vector<std::int32_t> via_locals;      // position of the body in distinct_slots
    std::vector<std::int32_t> distinct_slots;  // first-appearance order, at least two
    double f_max = 0.0;
    double l_opt = 0.0;
    double l_tendon_slack = 0.0;
    double cos_pennation = 1.0;
    MuscleModel model = MuscleModel::Hill;
    double activation = 0.0;
};

}  // namespace quoril::affine
