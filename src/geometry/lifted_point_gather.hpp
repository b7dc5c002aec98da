#pragma once
// Positions of lifted points from the DOF vector, and point gradients carried
// back onto the DOFs, through a StackedLift. Shared by every term whose
// points ride on lifts (contact, cables, cavities, bonds).

#include <Eigen/Core>

#include "geometry/stacked_lift.hpp"

namespace quoril {

// Points per parallel chunk of the gather.
inline constexpr std::int32_t kLiftedPointGrain = 8000;

// out[3i .. 3i + 2] = position of point i (out holds 3n doubles, point-major).
// Parallel over points; each point is written by one task.
void gather_lifted_points(const StackedLift& lift, const Eigen::Ref<const Eigen::VectorXd>& x,
                          Eigen::Ref<Eigen::VectorXd> out);

// Adds the transpose of the lift times the point gradient G (3n doubles,
// point-major) into g, on the calling thread in point order. Points whose
// gradient is exactly zero are skipped; constants contribute nothing.
void scatter_point_gradient(const StackedLift& lift, const Eigen::Ref<const Eigen::VectorXd>& G,
                            Eigen::Ref<Eigen::VectorXd> g);

}  // namespace quoril
