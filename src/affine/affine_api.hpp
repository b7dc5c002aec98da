#pragma once
// The world side of affine bodies: creating bodies, joints, actuators, joint
// limits, velocity limits and line muscles, setting the live commands and
// reading the published results back. Nothing here simulates.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "affine/affine_components.hpp"
#include "core/entity.hpp"
#include "geometry/mesh.hpp"

namespace quoril {
class World;
}

namespace quoril::affine {

// Throws std::runtime_error when the enclosed volume is not positive and
// std::invalid_argument for a malformed F, density <= 0, stiffness < 0 or
// friction_mu < 0; a refused body leaves the world unchanged.
Entity add_affine_body(World& world, const RowMatX3d& V, const AffineTriangles& F, double density = 1000.0,
                       double stiffness = 1e8, double friction_mu = 0.0);

// Every adder and setter below refuses, with std::invalid_argument and before
// it changes anything, a value that cannot give a finite, well-posed energy:
// non-finite points, vectors, targets and activations, negative or non-finite
// stiffnesses, degenerate axes, handles of the wrong kind, and bodies that are
// not affine bodies.

// Creates the joint entity; a joint with a body_j also bars contact between
// its two bodies.
Entity add_joint(World& world, const AffineJoint& joint);
Entity add_spherical_joint(World& world, Entity body_i, const Eigen::Vector3d& anchor,
                           std::optional<Entity> body_j = std::nullopt, double stiffness = 1e8);
Entity add_revolute_joint(World& world, Entity body_i, const Eigen::Vector3d& axis_p0, const Eigen::Vector3d& axis_p1,
                          std::optional<Entity> body_j = std::nullopt, double stiffness = 1e8);
Entity add_fixed_joint(World& world, Entity body_i, const Eigen::Vector3d& origin, const Eigen::Vector3d& axis_u,
                       const Eigen::Vector3d& axis_v, std::optional<Entity> body_j = std::nullopt,
                       double stiffness = 1e6);
Entity add_prismatic_joint(World& world, Entity body_i, const Eigen::Vector3d& anchor, const Eigen::Vector3d& axis,
                           std::optional<Entity> body_j = std::nullopt, double stiffness = 1e8);

Entity add_actuator(World& world, Entity joint, double stiffness = 1e6);
// The range must hold the joint's coordinate in the bodies' current poses.
Entity add_joint_limit(World& world, Entity joint, double lo, double hi, double margin = 0.05,
                       double stiffness = 1000.0);
Entity add_joint_velocity_limit(World& world, Entity joint, double omega_max, double stiffness = 1e6,
                                VelocityPenaltyMode mode = VelocityPenaltyMode::Barrier,
                                double barrier_width_fraction = 0.25);
Entity add_line_muscle(World& world, const AffineLineMuscle& muscle);

std::int32_t num_bodies(World& world);
std::int32_t num_actuators(World& world);
std::int32_t num_muscles(World& world);
// Newest first (the component pool read from its last entry).
std::vector<Entity> bodies(World& world);

// Current surface: rows A X + t of the rest vertices, and the stored triangles.
std::pair<RowMatX3d, AffineTriangles> surface(World& world, Entity body);
Eigen::Vector3d center_of_mass(World& world, Entity body);
void set_velocity(World& world, Entity body, const Eigen::Vector3d& v,
                  const Eigen::Vector3d& omega = Eigen::Vector3d::Zero());

void set_actuator_target(World& world, Entity actuator, double value);
void set_actuator_rotation(World& world, Entity actuator, const Eigen::Matrix3d& R);
double actuator_target(World& world, Entity actuator);
double actuator_value(World& world, Entity actuator);

void set_muscle_activation(World& world, Entity muscle, double activation);
double muscle_activation(World& world, Entity muscle);
double muscle_length(World& world, Entity muscle);
double muscle_force(World& world, Entity muscle);
const RowMatX3d& muscle_path(World& world, Entity muscle);

}  // namespace quoril::affine
