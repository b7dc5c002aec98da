#pragma once

#include "core/module_spec.hpp"

namespace quoril {

// "shells": builds a ShellsModule for the CPU backend.
ModuleSpec make_shells_module_spec();

}  // namespace quoril
