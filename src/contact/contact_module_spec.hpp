#pragma once
// The ModuleSpecs of the two contact modules, listed by the world's simulator
// factory: "contact" when contact is enabled, "static_wall" when walls exist
// and something consumes them.

#include "core/module_spec.hpp"

namespace quoril {

ModuleSpec make_contact_module_spec();
ModuleSpec make_static_wall_module_spec();

}  // namespace quoril
