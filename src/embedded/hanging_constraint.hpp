#pragma once
// The hanging nodes of adaptive embedded bodies as eliminated DOFs: each
// hanging node's three DOFs follow the weighted sum of its masters' DOFs.

#include "core/dof_constraint.hpp"
#include "core/registry.hpp"
#include "core/state_layout.hpp"

namespace quoril::embedded {

// One record over the layout for every embedded body with hanging nodes, the
// bodies in EmbeddedSurface storage order (most recently added first), each
// node as one node row and three DOF rows, weights copied as recorded. Needs
// every such body's BodyDofLocation (std::runtime_error otherwise). A
// hanging node with a DOF the layout's fixed_mask fixes (a pinned face) gets
// no row: the masters that carry it lie on the pinned plane with it.
DofConstraint build_hanging_constraint(const Registry& registry, const StateLayout& layout);

}  // namespace quoril::embedded
