#pragma once
// Merges several DOF-elimination records (hanging nodes, stitches) into the
// one record the simulator applies.

#include <vector>

#include "core/dof_constraint.hpp"

namespace quoril::boundary_conditions {

// Merges the records, read only, in order: the first record that eliminates
// an index keeps its row and later rows for that index are dropped whole.
// Anchors that are themselves eliminated are then replaced by their rows'
// anchors, weights multiplied along the chain and summed per anchor, weights
// of magnitude <= 1e-14 dropped; a cycle is left unresolved after
// rows + 2 passes. Both the scalar and the node view are merged this way;
// the maps take the longest input length. has_eliminations is set when some
// scalar row keeps an anchor.
DofConstraint merge_dof_eliminations(const std::vector<const DofConstraint*>& inputs);

}  // namespace quoril::boundary_conditions
