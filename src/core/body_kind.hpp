#pragma once
// A body's kind in a user's words, for messages that name a body.

#include "core/entity.hpp"
#include "core/registry.hpp"

namespace quoril {

// "a FEM solid", "an embedded solid", "a subspace body", "an affine body",
// "a rod", "a shell" or "an MPM body"; nullptr for an entity no module made.
const char* body_kind_words(const Registry& registry, Entity body);

}  // namespace quoril
