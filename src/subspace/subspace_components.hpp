#pragma once
// The subspace body components the simulator factory tests.

namespace quoril {

struct SubspaceBody {};

// Tag on the FEM solid behind a subspace body: the subspace module simulates
// it, not the fem module.
struct SubspaceOwned {};

}  // namespace quoril
