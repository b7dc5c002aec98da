#pragma once
// Components of affine bodies and of the objects that join and drive them:
// joints, actuators, joint limits, velocity limits and line muscles. Plain
// records owned by the world's registry; the affine module reads them when the
// simulator is built, and the sync stages move live commands in and results
// out every step.

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "core/entity.hpp"
#include "geometry/mesh.hpp"

namespace quoril {

enum class AffineJointKind : std::int32_t { Spherical = 0, Revolute = 1, Fixed = 2, Prismatic = 3 };

enum class MuscleModel : std::int32_t { Hill = 0, Polynomial = 1 };

enum class VelocityPenaltyMode : std::int32_t { Cubic = 0, Quadratic = 1, Barrier = 2 };

// Triangles keep the column count they were supplied with.
using AffineTriangles = Eigen::Matrix<std::int32_t, Eigen::Dynamic, Eigen::Dynamic>;

// The rest surface: closed, outward-wound triangles in rest world coordinates.
struct AffineBody {
    RowMatX3d V;
    AffineTriangles F;
};

struct AffineBodyMaterial {
    double density = 0.0;    // kg/m^3
    double stiffness = 0.0;  // Pa, orthogonality rigidity
};

// Centre of mass of the rest solid; the body's 12 DOFs are taken about it.
struct AffineCenterOfMass {
    Eigen::Vector3d value = Eigen::Vector3d::Zero();
};

// The current map [A | t]: a rest point X is at A X + t.
struct AffineBodyTransform {
    Eigen::Matrix3d A = Eigen::Matrix3d::Identity();
    Eigen::Vector3d t = Eigen::Vector3d::Zero();
};

// A body's 12 coordinates (centre of mass, then the columns of A) and their
// rates after its last accepted step, for a simulator built anew after the
// world has stepped; absent before the first step.
struct AffineBodyState {
    Eigen::Matrix<double, 12, 1> state = Eigen::Matrix<double, 12, 1>::Zero();
    Eigen::Matrix<double, 12, 1> velocity = Eigen::Matrix<double, 12, 1>::Zero();
};

// Applied once by the next step's sync-in when pending.
struct AffineVelocityCommand {
    Eigen::Vector3d v = Eigen::Vector3d::Zero();      // m/s
    Eigen::Vector3d omega = Eigen::Vector3d::Zero();  // rad/s
    bool pending = false;
};

struct AffineJoint {
    AffineJointKind kind = AffineJointKind::Spherical;
    Entity body_i = null_entity;
    Eigen::Vector3d p0 = Eigen::Vector3d::Zero();  // anchor / axis_p0 / origin
    Eigen::Vector3d u = Eigen::Vector3d::Zero();   // revolute axis_p1 - axis_p0, fixed axis_u, prismatic axis
    Eigen::Vector3d w = Eigen::Vector3d::Zero();   // fixed axis_v
    bool grounded = true;                          // no body_j: tied to the world
    Entity body_j = null_entity;
    double stiffness = 0.0;
};

struct AffineActuator {
    Entity joint = null_entity;
    double stiffness = 0.0;
    double target = 0.0;  // rad (revolute) or m (prismatic)
    Eigen::Matrix3d target_rotation = Eigen::Matrix3d::Identity();  // spherical target
};

// The actuated joint's coordinate in the last accepted state.
struct AffineActuatorValue {
    double value = 0.0;
};

struct AffineJointLimit {
    Entity joint = null_entity;
    double lo = 0.0;
    double hi = 0.0;
    double margin = 0.05;
    double stiffness = 1000.0;
};

struct AffineJointVelocityLimit {
    Entity joint = null_entity;
    double omega_max = 0.0;
    double stiffness = 1e6;
    VelocityPenaltyMode mode = VelocityPenaltyMode::Barrier;
    double barrier_width_fraction = 0.25;
};

struct AffineLineMuscle {
    std::vector<Entity> bodies;             // one affine body per via-point
    std::vector<Eigen::Vector3d> points;    // via-points, rest world coordinates, path order
    double f_max = 1.0;                     // N
    double l_opt = 0.1;                     // m
    double l_tendon_slack = 0.1;            // m
    double pennation = 0.0;                 // rad
    double activation = 0.0;                // live command, never clamped
    MuscleModel model = MuscleModel::Hill;
};

struct AffineLineMuscleState {
    double length = 0.0;  // m, path length
    double force = 0.0;   // N
    RowMatX3d path;       // via-points in world coordinates
};

}  // namespace quoril
