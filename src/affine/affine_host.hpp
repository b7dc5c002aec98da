#pragma once
// The solver-side record of every affine body of a world: the bodies in
// creation order, their 12-DOF states and histories, mass data, and the
// compiled joints, actuators, limits, velocity limits and line muscles. The
// affine module owns it; terms and stages hold references into it. Nothing
// resizes its lists after the simulator is built.
//
// Body b is node b of the "affine" block; its 12 DOFs are the translation t,
// then the linear part A column by column. A rest point X is at
// t + A (X - c), c the rest centre of mass; the rest state is t = c, A = I.

#include <array>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "affine/affine_compiled_records.hpp"
#include "affine/entity_slot_map.hpp"
#include "affine/surface_mass_properties.hpp"
#include "core/world_config.hpp"

namespace quoril {
class Registry;
}

namespace quoril::affine {

// One column of 12 DOFs per body, in body order.
using AffineStates = Eigen::Matrix<double, 12, Eigen::Dynamic>;

struct AffineHost {
    std::int32_t body_count = 0;
    EntitySlotMap bodies;
    Eigen::Matrix<std::int32_t, Eigen::Dynamic, 1> body_slots;
    AffineStates rest_state;
    AffineStates state;
    AffineStates previous_state;
    AffineStates velocity;
    AffineStates previous_velocity;
    AffineStates predicted_state;
    AffineStates base_state;
    bool has_history = false;
    std::vector<Matrix12d> mass_matrices;
    std::vector<Eigen::Vector3d> centers_of_mass;
    std::vector<double> orthogonality_weights;  // rest volume x stiffness (J)
    std::vector<Eigen::VectorXd> rest_offsets;  // per body: rest vertices minus c, 3 per vertex

    BodySlotPairs spherical_joint_slots;
    std::vector<SphericalJointRecord> spherical_joints;
    BodySlotPairs revolute_joint_slots;
    std::vector<RevoluteJointRecord> revolute_joints;
    BodySlotPairs fixed_joint_slots;
    std::vector<FixedJointRecord> fixed_joints;
    BodySlotPairs prismatic_joint_slots;
    std::vector<PrismaticJointRail> prismatic_joints;

    BodySlotPairs spherical_actuator_slots;
    std::vector<SphericalActuatorRecord> spherical_actuators;
    BodySlotPairs revolute_actuator_slots;
    std::vector<RevoluteActuatorRecord> revolute_actuators;
    BodySlotPairs prismatic_actuator_slots;
    std::vector<PrismaticActuatorRecord> prismatic_actuators;
    std::vector<ActuatorRef> actuator_refs;

    BodySlotPairs revolute_limit_slots;
    std::vector<RevoluteLimitRecord> revolute_limits;
    BodySlotPairs prismatic_limit_slots;
    std::vector<PrismaticLimitRecord> prismatic_limits;

    BodySlotPairs revolute_velocity_limit_slots;
    std::vector<RevoluteVelocityLimitRecord> revolute_velocity_limits;
    BodySlotPairs prismatic_velocity_limit_slots;
    std::vector<PrismaticVelocityLimitRecord> prismatic_velocity_limits;
    BodySlotPairs spherical_velocity_limit_slots;
    std::vector<SphericalVelocityLimitRecord> spherical_velocity_limits;

    std::vector<CompiledLineMuscle> line_muscles;
    EntitySlotMap line_muscle_map;

    double timestep = 1.0 / 60.0;
    double effective_timestep = 1.0 / 60.0;
    Eigen::Vector3d gravity{0.0, 0.0, -9.81};
    TimeStepping time_stepping = TimeStepping::BackwardEuler;
};

// Fills body_count, bodies (creation order), body_slots, rest_state,
// mass_matrices, centers_of_mass, orthogonality_weights and rest_offsets.
// Returns the body count.
std::int32_t gather_affine_bodies(Registry& registry, AffineHost& host);

// The affine mass matrix of a body from the ten surface sums of its rest
// surface (see surface_mass_properties) and its density: m I_3 on the
// translation, S kron I_3 on the linear part.
Matrix12d affine_mass_matrix(const SurfaceMassSums& sums, double density);

}  // namespace quoril::affine
