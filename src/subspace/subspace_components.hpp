#pragma once
// The components that mark and carry a subspace body: a FEM solid of linear
// elements whose motion is confined to x = x0 + B z.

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

}  // namespace quoril
