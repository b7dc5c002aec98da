#pragma once
// Per-point motion measures over a step, the input of the rigid-motion
// pruning of collision candidates: how far each point moves, and how far it
// ends from where its surface's best-fit rigid motion carries it.

#include <cstdint>
#include <span>

#include <Eigen/Core>

#include "contact/broadphase.hpp"

namespace quoril::contact {

// Rigid motion of one surface over a step: x -> R (x - c0) + c1.
struct SurfaceRigidFit {
    Eigen::Matrix3d R = Eigen::Matrix3d::Identity();
    Eigen::Vector3d c0 = Eigen::Vector3d::Zero();
    Eigen::Vector3d c1 = Eigen::Vector3d::Zero();
};

// For every point i (rows of X0 and X1): displacement[i] = |X1_i - X0_i|;
// when rigid_fit, rigid_residual[i] = |X1_i - (R_s (X0_i - c0_s) + c1_s)| with
// s = vertex_surface[i]; otherwise rigid_residual is left as it is.
void measure_vertex_motion(const PositionsView& X0, const PositionsView& X1,
                           std::span<const std::int32_t> vertex_surface, std::span<const SurfaceRigidFit> fits,
                           bool rigid_fit, std::span<double> displacement, std::span<double> rigid_residual);

}  // namespace quoril::contact
