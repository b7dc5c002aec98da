#pragma once
// The shell body components the simulator factory tests.

#include "core/registry.hpp"

namespace quoril {

struct ShellConfig {};

inline bool world_has_shell_bodies(const Registry& registry) { return registry.any_of_type<ShellConfig>(); }

}  // namespace quoril
