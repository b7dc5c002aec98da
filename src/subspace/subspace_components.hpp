#pragma once
// The components that mark and carry a subspace body: a FEM solid of linear
// elements whose motion is confined to x = x0 + B z.

#include <vector>

#include <Eigen/Core>

#include "subspace/basis.hpp"

namespace quoril {

// The body's own copy of its basis; project_positive_definite decides, per
// body, whether its reduced elastic Hessian is projected.
struct SubspaceBody {
    Basis basis;
    bool project_positive_definite = true;
};

// Tag on the FEM solid behind a subspace body: the subspace module simulates
// it, not the fem module.
struct SubspaceOwned {};

// The reduced coordinates z of the last accepted step (zeros before the first).
struct ReducedState {
    Eigen::VectorXd z;
};

// The reduced velocity of the last accepted step beside its z, for a
// simulator built anew after the world has stepped; absent before the first
// step.
struct ReducedStepState {
    Eigen::VectorXd z;
    Eigen::VectorXd v;
};

// A fibre field on a subspace body (named by the entity's ParentBody) driven by
// one actuation: E = (alpha k / 2) sum_q w_q |F_q d|^2.
struct SubspaceMuscle {
    // One direction for every element, or one per element; normalised where used.
    std::vector<Eigen::Vector3d> directions{Eigen::Vector3d(1.0, 0.0, 0.0)};
    double stiffness = 1.0;  // the fixed gain k
    double actuation = 0.0;  // alpha; read before every step
};

}  // namespace quoril
