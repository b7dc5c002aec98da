#pragma once
// The DOF-elimination contributions of a simulator's modules: published
// empty before any module initializes; modules append to it (the embedded
// module its hanging nodes), and the boundary_conditions module merges the
// list into the one DofConstraint it publishes.

#include <vector>

#include "core/dof_constraint.hpp"

namespace quoril {

using DofConstraintRequests = std::vector<DofConstraint>;

}  // namespace quoril
